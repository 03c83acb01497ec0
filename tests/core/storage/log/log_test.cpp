/*
 * Pins the log record format. A 25-byte head holds magic, a kind byte, two u64 fields and a u32
 * payload length. The payload follows, then a CRC-32 of everything before it. The tests check the
 * byte layout, how put and delete payloads are encoded, the order in which decode reports faults,
 * that every single-bit flip is caught, and the text of the checksum error.
 */
#include "storage/log/log.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "core/storage/store_file_fixture.h"

namespace orvane::storage {
namespace {

using testing::record_bytes;

TEST(LogRecord, CommitRecordLayout) {
  const Bytes b = record_bytes(RecordKind::Commit, 7, 9, {});
  // An empty payload gives the smallest record: 25 bytes of head plus the 4-byte CRC.
  ASSERT_EQ(b.size(), 29u);
  EXPECT_EQ(b.substr(0, 4), "MLX1");
  EXPECT_EQ(b[4], 3);
  EXPECT_EQ(get_u64_le(b.data() + 5), 7u);
  EXPECT_EQ(get_u64_le(b.data() + 13), 9u);
  EXPECT_EQ(get_u32_le(b.data() + 21), 0u);
  EXPECT_EQ(get_u32_le(b.data() + 25), crc32(BytesView(b).substr(0, 25)));
}

TEST(LogRecord, PutPayloadAndRoundTrip) {
  const Bytes payload = encode_put("k", "v").value();
  // A put payload is the key length as little-endian u32, then the key, then the value, which has
  // no length of its own. So "k" and "v" give 4 + 1 + 1 = 6 bytes, and the record is 29 + 6 = 35
  // bytes.
  EXPECT_EQ(payload, Bytes("\x01\x00\x00\x00kv", 6));
  LogRecord r{payload, 3, 4, RecordKind::Put};
  const Bytes b = LogRecord::encode(r).value();
  EXPECT_EQ(b.size(), 35u);
  auto d = LogRecord::decode(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), r);
}

TEST(LogRecord, OperationPayloads) {
  struct Case {
    const char* name;
    RecordKind kind;
    Bytes payload;
    bool ok;
    Bytes key, value;
  };
  const Bytes put_k = encode_put("key", "").value();
  // A put's value is whatever follows the key, so extra bytes make it longer. A delete must end
  // exactly at its key. Every rejection carries the same message.
  const Case cases[] = {
      {"put with empty value", RecordKind::Put, put_k, true, "key", ""},
      {"put with extra bytes has a longer value", RecordKind::Put, put_k + "xy", true, "key", "xy"},
      {"empty key", RecordKind::Put, encode_put("", "v").value(), true, "", "v"},
      {"delete", RecordKind::Delete, encode_delete("key").value(), true, "key", ""},
      {"delete with one byte after the key", RecordKind::Delete, encode_delete("key").value() + "x", false, "", ""},
      {"key length past the payload", RecordKind::Put, Bytes("\x09\x00\x00\x00" "ab", 6), false, "", ""},
      {"shorter than the length field", RecordKind::Delete, Bytes("\x00\x00\x00", 3), false, "", ""},
  };
  for (const Case& c : cases) {
    auto op = decode_operation(c.kind, c.payload);
    ASSERT_EQ(op.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(op.error().message(), "invalid operation payload") << c.name;
      continue;
    }
    EXPECT_EQ(op->key, c.key) << c.name;
    EXPECT_EQ(op->value, c.value) << c.name;
  }
}

TEST(LogRecord, DecodeChecksInOrder) {
  const Bytes good = record_bytes(RecordKind::Put, 1, 2, encode_put("k", "v").value());
  struct Case {
    const char* name;
    Bytes bytes;
    StoreError::Kind kind;
  };
  // At 29 bytes a record is long enough to pass the size check, so its bad magic is what gets
  // reported; 28 bytes are Truncated whatever they hold.
  Bytes magic29 = record_bytes(RecordKind::Commit, 1, 1, {});
  magic29[0] = 'X';
  Bytes kind4_bad_len = good;
  kind4_bad_len[4] = 4;
  // Kind 4 is outside the valid range 1 to 3. Setting the length to 99 as well shows that the kind
  // is checked before the length.
  kind4_bad_len[21] = 99;
  Bytes len_mismatch = good;
  // The payload is 6 bytes, so a length field of 3 disagrees with the input, and decode reports
  // Truncated before it ever reaches the checksum.
  len_mismatch[21] = 3;
  Bytes crc = good;
  crc.back() ^= 1;
  const Case cases[] = {
      {"28 bytes with a wrong magic are truncated", Bytes(28, 'X'), StoreError::Kind::Truncated},
      {"29 bytes with a wrong magic report the magic", magic29, StoreError::Kind::InvalidMagic},
      {"kind 4 wins over a wrong length", kind4_bad_len, StoreError::Kind::UnknownKind},
      {"length field disagrees with the input", len_mismatch, StoreError::Kind::Truncated},
      {"checksum", crc, StoreError::Kind::ChecksumMismatch},
  };
  for (const Case& c : cases) {
    auto d = LogRecord::decode(c.bytes);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(LogRecord::decode(kind4_bad_len).error().message(), "unknown record kind 4");
}

// Every single-bit flip is caught, and by the first check it breaks.
TEST(LogRecord, EveryBitFlipIsReported) {
  const Bytes good = record_bytes(RecordKind::Put, 5, 6, encode_put("key", "value").value());
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = good;
      b[i] = static_cast<char>(b[i] ^ (1 << bit));
      auto d = LogRecord::decode(b);
      ASSERT_FALSE(d.ok()) << i << ":" << bit;
      StoreError::Kind want = StoreError::Kind::ChecksumMismatch;
      // The expected error comes from the first check the flip breaks. Flips in bytes 0 to 3 hit
      // the magic. A flip in the kind byte counts only if it leaves the range 1 to 3; flipping the
      // top bit makes the char negative, which falls below 1. Flips at 21 to 24 hit the length
      // field, which then no longer matches the input size. Flips in the u64 fields, the payload
      // or the CRC itself reach the checksum.
      if (i < 4) {
        want = StoreError::Kind::InvalidMagic;
      } else if (i == 4 && (b[4] < 1 || b[4] > 3)) {
        want = StoreError::Kind::UnknownKind;
      } else if (i >= 21 && i < 25) {
        want = StoreError::Kind::Truncated;
      }
      EXPECT_EQ(d.error().kind, want) << i << ":" << bit;
    }
  }
}

TEST(LogRecord, ChecksumMessageShowsStoredThenComputed) {
  Bytes b = record_bytes(RecordKind::Commit, 1, 1, {});
  const uint32_t computed = get_u32_le(b.data() + 25);
  // Flipping a bit of the stored CRC leaves the covered bytes intact, so decode recomputes the
  // original value. The message gives the value read from the record first and the recomputed one
  // second.
  b[25] ^= 0x10;
  const uint32_t stored = get_u32_le(b.data() + 25);
  auto d = LogRecord::decode(b);
  char want[128];
  std::snprintf(want, sizeof want, "record checksum mismatch: expected 0x%08x, got 0x%08x", stored, computed);
  EXPECT_EQ(d.error().message(), want);
  // EngineError::from_log puts "log error: " in front of the record error's message.
  EXPECT_EQ(EngineError::from_log(d.error()).message(), std::string("log error: ") + want);
}

}  // namespace
}  // namespace orvane::storage
