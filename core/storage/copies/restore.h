#pragma once
// Restores: a verified byte copy of a closed store file into a new file, accepted
// only when it matches the source in identity, size and content counts. The copy
// is made under a temporary sibling of the destination and published under the
// destination's name only once it is complete and accepted.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/copies/checkpoint.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

struct RestoreReport {
  StoreId store_id{};
  uint64_t bytes = 0;
  uint64_t keys = 0;
};

// Verifies the store file at `source` and copies it into `destination`, which
// must not exist (EEXIST). Needs no open store; the source must not be held by
// a writer, and a FIFO or socket is refused ("not a regular file"). Refusals are
// I/O errors: "restore destination must differ from source store" (same path,
// before anything is read), "restore source has a torn tail", and "restored
// store does not match verified source". A failure leaves no destination.
[[nodiscard]] EngineResult<RestoreReport> restore_copy(const std::string& source, const std::string& destination);

namespace restore {

// The copy of restore_copy once the source has verified as `source_report`:
// copied and synced under a temporary sibling, verified against the report,
// then published. The temporary is removed on every path.
[[nodiscard]] EngineResult<RestoreReport> restore_verified(const std::string& source, const std::string& destination,
                                                           const VerifyReport& source_report);

}  // namespace restore

}  // namespace orvane::storage
