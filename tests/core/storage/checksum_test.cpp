// The record checksum gives zlib's CRC-32 for every length and alignment, on
// both sides of the sizes where the folding path takes over.

#include "storage/checksum.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace orvane::storage
