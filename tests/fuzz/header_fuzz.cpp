// The store header decoder on arbitrary bytes: it never reads past its input, and a header it accepts
// encodes back to the same 64 bytes whenever the unused bytes 44 to 59 are zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "storage/log/header.h"

using namespace orvane;
using namespace orvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);
  auto decoded = StoreHeader::decode(input);
  if (!decoded) {
    (void)decoded.error().message();
    return 0;
  }
  FUZZ_CHECK(size >= kHeaderSize);
  const Bytes encoded = StoreHeader::encode(decoded.value());
  FUZZ_CHECK(encoded.size() == kHeaderSize);
  auto again = StoreHeader::decode(encoded);
  FUZZ_CHECK(again.ok() && again.value() == decoded.value());
  const bool unused_zero = std::all_of(input.begin() + 44, input.begin() + 60, [](char c) { return c == 0; });
  if (unused_zero) FUZZ_CHECK(encoded == input.substr(0, kHeaderSize));
  return 0;
}
