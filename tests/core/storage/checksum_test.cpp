// The record checksum gives zlib's CRC-32 for every length and alignment, on
// both sides of the sizes where the folding path takes over; the checksums by
// length field find exactly the lengths whose checksum follows them.

#include "storage/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/hash.h"

namespace orvane::storage {
namespace {

TEST(RecordChecksum, EqualsCrc32) {
  std::mt19937_64 rng(5);
  Bytes data(3 * 4096 + 64, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 16; offset += 3) {
    for (size_t n = 0; n <= 600; ++n) {
      const BytesView v = BytesView(data).substr(offset, n);
      ASSERT_EQ(record_crc32(v), crc32(v)) << "length " << n << " at offset " << offset;
    }
  }
  const BytesView all(data);
  EXPECT_EQ(record_crc32(all), crc32(all));
  EXPECT_EQ(record_crc32(Bytes(1000, '\0')), crc32(Bytes(1000, '\0')));
  EXPECT_EQ(record_crc32(Bytes(1000, '\xFF')), crc32(Bytes(1000, '\xFF')));
  EXPECT_EQ(record_crc32("123456789"), 0xCBF43926u);
}

// The bytes after every fourth length n (from `phase`) are made the checksum a
// record of that length would carry, so every candidate length is tried,
// across the length field's carries into its second and third byte and the
// rare steps that are multiplied out. next_match must give exactly those
// lengths: a missed one is a wrong checksum, an extra one a false match.
TEST(LengthFieldCrc, FindsExactlyTheLengthsWhoseChecksumFollows) {
  std::mt19937_64 rng(11);
  Bytes head(25, '\0');
  for (char& c : head) c = static_cast<char>(rng());
  for (size_t phase : {0, 1, 2, 3}) {
    Bytes body(70000 + phase, '\0');
    for (char& c : body) c = static_cast<char>(rng());
    std::vector<uint64_t> planted;
    uLong body_crc = ::crc32(0L, Z_NULL, 0);
    uint64_t summed = 0;
    for (uint64_t n = phase; n + 4 <= body.size(); n += 4) {
      body_crc = ::crc32(body_crc, reinterpret_cast<const Bytef*>(body.data() + summed),
                         static_cast<uInt>(n - summed));
      summed = n;
      Bytes with_length = head;
      with_length.resize(21);
      put_u32_le(with_length, static_cast<uint32_t>(n));
      const uLong head_crc = ::crc32(0L, reinterpret_cast<const Bytef*>(with_length.data()), 25);
      const auto want = static_cast<uint32_t>(crc32_combine(head_crc, body_crc, static_cast<z_off_t>(n)));
      for (int i = 0; i < 4; ++i) body[n + i] = static_cast<char>(want >> (8 * i));
      planted.push_back(n);
    }
    LengthFieldCrc crc(head);
    std::vector<uint64_t> found;
    while (auto n = crc.next_match(body)) found.push_back(*n);
    EXPECT_EQ(found, planted) << "phase " << phase;
    EXPECT_FALSE(crc.next_match(body).has_value()) << "stays at the end";
  }
}

TEST(LengthFieldCrc, ShortOrUnmatchedBodies) {
  const Bytes head = "MLX1" + Bytes(21, '\x07');
  for (const Bytes& body : {Bytes(), Bytes("abc"), Bytes(1000, 'z')}) {
    LengthFieldCrc crc(head);
    EXPECT_FALSE(crc.next_match(body).has_value()) << body.size();
  }
  // A whole record matches at its own length, whatever its field says.
  Bytes record = head.substr(0, 21);
  put_u32_le(record, 5);
  record += "hello";
  put_u32_le(record, record_crc32(record));
  record += "trailing bytes";
  LengthFieldCrc crc(BytesView(record).substr(0, 25));
  EXPECT_EQ(crc.next_match(BytesView(record).substr(25)), std::optional<uint64_t>(5));
}

}  // namespace
}  // namespace orvane::storage
