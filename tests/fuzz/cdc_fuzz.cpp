// The change-record decoder on arbitrary bytes: no read past the input, and a record it accepts encodes
// back to the same bytes, and so does its compact form expanded with its tx id and sequence.

#include <cstddef>
#include <cstdint>

#include <vector>

#include "fuzz_check.h"
#include "storage/engine/cdc.h"
#include "storage/memory/change_value.h"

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

  const auto view = cdc::parse_change(input);
  FUZZ_CHECK(view.has_value());
  const size_t compact_size = cdc::compact_change_size(*view);
  FUZZ_CHECK(compact_size + cdc::kCompactSaving <= input.size());
  std::vector<char> compact(compact_size);
  FUZZ_CHECK(cdc::write_compact_change(*view, compact.data()) == compact.data() + compact_size);
  FUZZ_CHECK(cdc::expanded_change_size(compact.data()) == input.size());
  Bytes expanded = "stale";
  cdc::expand_change(view->tx_id, view->sequence, compact.data(), expanded);
  FUZZ_CHECK(expanded == input);
  return 0;
}
