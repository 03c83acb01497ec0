// The object decoders on arbitrary bytes. The first input byte picks the decoder, the rest is its input:
// data values, reference keys, metadata values and expiry texts. No read past the input, and what a
// decoder accepts encodes back to what it read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "objects/objects.h"

using namespace orvane;
using namespace orvane::objects;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto content = decode_object(input);
      if (content) FUZZ_CHECK(encode_object(content.value()) == input);
      break;
    }
    case 1: {
      const Bytes key = reference_namespace_prefix("ns").value() + Bytes(input);
      auto name = decode_reference_name(key, "ns");
      if (name && !name->empty()) FUZZ_CHECK(reference_key("ns", name.value()).value() == key);
      break;
    }
    case 2: {
      auto pairs = decode_metadata(input);
      if (pairs) {
        auto normal = normalize_metadata(pairs.value());
        FUZZ_CHECK(normal.ok() && normal.value() == pairs.value());
        auto again = decode_metadata(encode_metadata(pairs.value()).value());
        FUZZ_CHECK(again.ok() && again.value() == pairs.value());
      }
      break;
    }
    case 3: {
      auto when = parse_expiry(input);
      if (when) FUZZ_CHECK(parse_expiry(std::to_string(*when)) == when);
      break;
    }
  }
  return 0;
}
