// The change-record decoder on arbitrary bytes: no read past the input, and a record it accepts encodes
// back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "storage/engine/cdc.h"

using namespace orvane;
using namespace orvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);
  auto record = cdc::decode_change(input);
  if (!record) {
    FUZZ_CHECK(record.error().kind == cdc::ChangeFeedError::Kind::Corrupt);
    (void)record.error().message();
    return 0;
  }
  FUZZ_CHECK(record->value_len.has_value() == record->value_sha256.has_value());
  FUZZ_CHECK(record->value_len.has_value() == (record->kind == cdc::ChangeKind::Put));
  auto encoded = cdc::encode_change(record.value());
  FUZZ_CHECK(encoded.ok() && encoded.value() == input);
  return 0;
}
