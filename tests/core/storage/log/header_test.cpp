/*
 * Pins the 64-byte store header: its field offsets, an encode and decode round trip, the order in
 * which decode reports faults, the text of its error messages, and what Store::open does with a
 * new file or with a header it cannot read. Each bad case edits one byte of an encoded sample
 * header. Where only that field should be wrong, it also reseals the CRC over the first 60 bytes.
 */
#include "storage/log/header.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "core/storage/store_file_fixture.h"

namespace orvane::storage {
namespace {

using testing::ScratchDir;

// These values show up at known offsets. Store id bytes 1 to 16 land at offsets 12 to 27, and the
// distinct bytes of created_at_ms make a wrong byte order visible at offset 28. The format
// versions keep their defaults, which the layout test expects to encode as major 1 and minor 0.
StoreHeader sample_header() {
  StoreHeader h;
  for (size_t i = 0; i < 16; ++i) h.store_id[i] = static_cast<unsigned char>(i + 1);
  h.created_at_ms = 0x0102030405060708ull;
  h.reserved = 0;
  return h;
}

// Rewrites the CRC at offset 60 so that only the field under test is wrong.
void reseal(Bytes& b) {
  // Cutting the buffer at offset 60 removes the old CRC, so the append below puts the new CRC back
  // at offset 60 and the buffer ends at 64 bytes again.
  b.resize(60);
  put_u32_le(b, crc32(b));
}

TEST(StoreHeader, LayoutIsByteExact) {
  const Bytes b = StoreHeader::encode(sample_header());
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b.substr(0, 8), "OSTORE01");
  EXPECT_EQ(get_u16_le(b.data() + 8), 1);
  EXPECT_EQ(get_u16_le(b.data() + 10), 0);
  EXPECT_EQ(static_cast<unsigned char>(b[12]), 1);
  EXPECT_EQ(static_cast<unsigned char>(b[27]), 16);
  EXPECT_EQ(get_u64_le(b.data() + 28), 0x0102030405060708ull);
  // Offsets 36 to 43 hold reserved and offsets 44 to 59 are zero; the CRC at 60 covers all of
  // bytes 0 to 59, zero bytes included.
  EXPECT_EQ(get_u64_le(b.data() + 36), 0u);
  EXPECT_EQ(b.substr(44, 16), Bytes(16, '\0'));
  EXPECT_EQ(get_u32_le(b.data() + 60), crc32(BytesView(b).substr(0, 60)));
}

TEST(StoreHeader, RoundTripCarriesMinorAndReserved) {
  StoreHeader h = sample_header();
  h.format_minor = 7;
  h.reserved = 0xDEADBEEF;
  const Bytes b = StoreHeader::encode(h);
  // Decode reads only the first 64 bytes, so appended data neither fails it nor changes the
  // result.
  auto d = StoreHeader::decode(b + "trailing bytes are ignored");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), h);
  EXPECT_EQ(StoreHeader::encode(d.value()), b);
}

TEST(StoreHeader, DecodeChecksInOrder) {
  const Bytes good = StoreHeader::encode(sample_header());
  struct Case {
    const char* name;
    Bytes bytes;
    HeaderError::Kind kind;
  };
  Bytes bad_magic = good;
  bad_magic[0] = 'X';  // checksum now wrong too: magic still wins
  Bytes bad_version_and_crc = good;
  bad_version_and_crc[8] = 2;  // checksum not resealed: checksum wins over version
  Bytes version2 = good;
  version2[8] = 2;
  reseal(version2);
  // Offset 50 lies in the zero area, which decode maps to no field, so the only check this byte
  // trips is the CRC.
  Bytes zero_area = good;
  zero_area[50] = 1;
  // The order these cases prove: length first (anything under 64 bytes is Truncated), then magic,
  // then CRC, then major version.
  const Case cases[] = {
      {"empty", Bytes(), HeaderError::Kind::Truncated},
      {"63 bytes", good.substr(0, 63), HeaderError::Kind::Truncated},
      {"magic before checksum", bad_magic, HeaderError::Kind::InvalidMagic},
      {"checksum before version", bad_version_and_crc, HeaderError::Kind::ChecksumMismatch},
      {"version 2 sealed", version2, HeaderError::Kind::UnsupportedVersion},
      {"unread zero bytes are checksummed", zero_area, HeaderError::Kind::ChecksumMismatch},
  };
  for (const Case& c : cases) {
    auto d = StoreHeader::decode(c.bytes);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind, c.kind) << c.name;
  }
}

TEST(StoreHeader, MessagesShowValues) {
  Bytes b = StoreHeader::encode(sample_header());
  const uint32_t stored = get_u32_le(b.data() + 60);
  // Byte 44 is in the zero area, so only the CRC fails. Field a carries the CRC stored at offset
  // 60, and field b carries the CRC decode computed over the altered bytes.
  b[44] = 1;
  const uint32_t computed = crc32(BytesView(b).substr(0, 60));
  auto d = StoreHeader::decode(b);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().a, stored);
  EXPECT_EQ(d.error().b, computed);
  char expect[128];
  std::snprintf(expect, sizeof expect, "store header checksum mismatch: expected 0x%08x, got 0x%08x", stored, computed);
  EXPECT_EQ(d.error().message(), expect);

  EXPECT_EQ((HeaderError{HeaderError::Kind::ChecksumMismatch, 0xAB, 0}).message(),
            "store header checksum mismatch: expected 0x000000ab, got 0x00000000");
  EXPECT_EQ((HeaderError{HeaderError::Kind::UnsupportedVersion, 2, 1}).message(),
            "unsupported store format major version 2; this engine supports 1");
  // EngineError::from_header puts "store header error: " in front of the header error's own
  // message.
  EXPECT_EQ(EngineError::from_header(HeaderError{HeaderError::Kind::Truncated}).message(),
            "store header error: store header is truncated");
}

TEST(LoadOrInitializeHeader, NewFileGetsFreshSyncedHeader) {
  ScratchDir dir;
  const auto before = wall_clock_ms().value();
  auto a = Store::open(dir.file("a"));
  auto b = Store::open(dir.file("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  const auto after = wall_clock_ms().value();
  const StoreHeader& h = a.value()->header();
  EXPECT_EQ(h.format_major, 1);
  EXPECT_EQ(h.format_minor, 0);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_GE(h.created_at_ms, before);
  EXPECT_LE(h.created_at_ms, after);
  // Each new store gets its own id: two files created back to back differ.
  EXPECT_NE(h.store_id, b.value()->header().store_id);
  // A freshly created file holds the 64-byte header and nothing after it.
  EXPECT_EQ(testing::file_size(dir.file("a")), 64u);
  EXPECT_EQ(testing::read_file(dir.file("a")), StoreHeader::encode(h));
}

TEST(LoadOrInitializeHeader, BadHeadersFailOpenAndLeaveFileAlone) {
  ScratchDir dir;
  const Bytes good = StoreHeader::encode(sample_header());
  Bytes minor7 = good;
  // Offset 10 is the minor version; after resealing, the minor is the only field that differs from
  // the good header.
  minor7[10] = 7;
  reseal(minor7);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // nullptr: the open succeeds
  };
  Bytes bad_magic = good;
  bad_magic[3] = '!';
  const Case cases[] = {
      {"one byte", Bytes(1, 'O'), "store header error: store header is truncated"},
      {"63 bytes", good.substr(0, 63), "store header error: store header is truncated"},
      {"bad magic", bad_magic, "store header error: store header has invalid magic bytes"},
      {"minor version 7 accepted", minor7, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    testing::write_file(path, c.bytes);
    auto s = Store::open(path);
    // A minor version of 7 does not stop the open, and the loaded header keeps the value as read.
    if (c.message == nullptr) {
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ(s.value()->header().format_minor, 7);
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    // A failed open leaves the file byte for byte as it was, so a bad header is not replaced by a
    // fresh one.
    EXPECT_EQ(testing::read_file(path), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace orvane::storage
