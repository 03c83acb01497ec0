// The job record and history entry decoders on arbitrary bytes (the first byte
// picks the decoder, and for history the greatest kind accepted): no read past
// the input, and a value a decoder accepts encodes back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "jobs/jobs.h"
#include "storage/derived/history.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const BytesView input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto job = jobs::decode_job(input);
    if (!job) {
      FUZZ_CHECK(job.error().kind == jobs::JobError::Kind::CorruptRecord);
      return 0;
    }
    auto encoded = jobs::encode_job(job.value());
    FUZZ_CHECK(encoded.ok() && encoded.value() == input);
    return 0;
  }
  const uint8_t top_kind = static_cast<uint8_t>(data[0] >> 1);
  auto entry = history::decode_entry(input, top_kind);
  if (!entry) return 0;
  FUZZ_CHECK(entry->kind <= top_kind);
  auto encoded = history::encode_entry(*entry);
  FUZZ_CHECK(encoded.ok() && encoded.value() == input);
  return 0;
}
