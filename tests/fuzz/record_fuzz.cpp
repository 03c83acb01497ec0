// The log record decoder and the operation payload decoder on arbitrary bytes: no read past the input,
// the copying and the viewing decoder agree, and what they accept encodes back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "storage/log/log.h"

using namespace orvane;
using namespace orvane::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);

  auto record = LogRecord::decode(input);
  auto view = decode_record_view(input);
  FUZZ_CHECK(record.ok() == view.ok());
  if (!record) {
    FUZZ_CHECK(record.error() == view.error());
    (void)record.error().message();
  } else {
    const LogRecord& r = record.value();
    FUZZ_CHECK(view->kind == r.kind && view->tx_id == r.tx_id && view->sequence == r.sequence &&
               view->payload == r.payload);
    auto encoded = LogRecord::encode(r);
    FUZZ_CHECK(encoded.ok() && encoded.value() == input);
  }

  // The same bytes read as the payload of a put and of a delete.
  for (RecordKind kind : {RecordKind::Put, RecordKind::Delete}) {
    auto op = decode_operation(kind, input);
    if (!op) continue;
    auto payload = kind == RecordKind::Put ? encode_put(op->key, op->value) : encode_delete(op->key);
    FUZZ_CHECK(payload.ok() && payload.value() == input);
  }
  return 0;
}
