// The record checksum gives zlib's CRC-32 for every length and alignment, on
// both sides of the sizes where the folding path takes over; the checksums by
// length field find exactly the lengths whose checksum follows them.

#include "storage/log/checksum.h"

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

// crc_at against zlib, over lengths asked for in increasing order: every length
// for a while, gaps on both sides of where moving the length field's share
// switches from byte steps to multiplications, and the length field's carries
// into its second and third byte. The head's own length field is garbage: it
// must not count.
TEST(LengthFieldCrc, EqualsCrc32OfTheRecordWithThatLength) {
  std::mt19937_64 rng(11);
  Bytes head(25, '\0');
  for (char& c : head) c = static_cast<char>(rng());
  Bytes body(70001, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  std::vector<uint64_t> lengths;
  for (uint64_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (uint64_t gap : {15, 16, 17, 31, 100, 1000}) lengths.push_back(lengths.back() + gap);
  for (uint64_t n : {65535, 65536, 65537, 70001}) lengths.push_back(n);
  LengthFieldCrc crc(head);
  uLong body_crc = ::crc32(0L, Z_NULL, 0);
  uint64_t summed = 0;
  for (uint64_t n : lengths) {
    body_crc = ::crc32(body_crc, reinterpret_cast<const Bytef*>(body.data() + summed), static_cast<uInt>(n - summed));
    summed = n;
    Bytes with_length = head.substr(0, 21);
    put_u32_le(with_length, static_cast<uint32_t>(n));
    const uLong head_crc = ::crc32(0L, reinterpret_cast<const Bytef*>(with_length.data()), 25);
    const auto want = static_cast<uint32_t>(crc32_combine(head_crc, body_crc, static_cast<z_off_t>(n)));
    ASSERT_EQ(crc.crc_at(body, n), want) << "length " << n;
  }
}

TEST(LengthFieldCrc, FindsTheLengthOfAWholeRecord) {
  Bytes record = "MLX1" + Bytes(17, '\x07');
  put_u32_le(record, 5);
  record += "hello";
  put_u32_le(record, record_crc32(record));
  Bytes head = record.substr(0, 25);
  head[21] = '\x7F';  // whatever the field says
  const BytesView body = BytesView(record).substr(25);
  LengthFieldCrc crc(head);
  EXPECT_EQ(crc.crc_at(body, 0), record_crc32(record.substr(0, 21) + Bytes(4, '\0')));
  EXPECT_EQ(crc.crc_at(body, 5), get_u32_le(record.data() + 30));
}

}  // namespace
}  // namespace orvane::storage
