#pragma once
// Snapshots: the compacted copy of an open store, verified a second time and
// reported with both identities and both sizes. Like the compacted copy it is
// built under a temporary sibling and appears under its name only complete.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/copies/checkpoint.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

struct SnapshotReport {
  std::string destination;  // as the caller gave it
  StoreId source_store_id{};
  StoreId snapshot_store_id{};
  uint64_t keys = 0;
  uint64_t source_bytes = 0;
  uint64_t snapshot_bytes = 0;
};

enum class SnapshotErrorKind : uint8_t { Store = 0, VerificationFailed = 1 };
std::string_view error_text(SnapshotErrorKind kind);
using SnapshotError = DomainError<SnapshotErrorKind>;

template <class T>
using SnapshotResult = Result<T, SnapshotError>;

// Makes the compacted copy of `store` for `destination` (see compact_copy_to;
// every error of it is SnapshotError::Store) and verifies it once more before
// publishing it. A second verification that disagrees with the pairs copied, or
// finds a torn tail, is VerificationFailed. The destination appears only
// complete and verified twice; a failure leaves none.
[[nodiscard]] SnapshotResult<SnapshotReport> snapshot_to(Store& store, const std::string& destination);

}  // namespace orvane::storage
