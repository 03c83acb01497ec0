// The record checksum (carry-less folding where the processor has it) against zlib's CRC-32, for every
// length and for starts at each alignment within 16 bytes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "common/hash.h"
#include "fuzz_check.h"
#include "storage/log/checksum.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);
  for (size_t offset = 0; offset < 16 && offset <= size; ++offset) {
    const BytesView part = input.substr(offset);
    const uint32_t want = static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    FUZZ_CHECK(storage::record_crc32(part) == want);
    FUZZ_CHECK(crc32(part) == want);
    const size_t split = part.size() / 2;
    FUZZ_CHECK(crc32_update(crc32(part.substr(0, split)), part.substr(split)) == want);
  }
  return 0;
}
