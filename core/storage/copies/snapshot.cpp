/*
 * Snapshots reuse the compacted copy: compaction::stage builds and verifies a temporary with
 * snapshot naming, snapshot_to verifies it once more and only then publishes, and every engine
 * error from staging, verifying or publishing becomes the Store kind.
 */
#include "storage/copies/snapshot.h"

#include "storage/copies/compaction.h"

namespace orvane::storage {

std::string_view error_text(SnapshotErrorKind kind) {
  using Kind = SnapshotErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::VerificationFailed:
      return "snapshot verification failed";
  }
  return "snapshot error";
}

SnapshotResult<SnapshotReport> snapshot_to(Store& store, const std::string& destination) {
  auto staged = compaction::stage(store, destination, ".snapshot-", "snapshot");
  if (!staged.ok()) return fail_store(std::move(staged).error());
  // Both verifications happen before the snapshot gets the destination's name.
  auto verified = Store::verify(staged->file.path());
  if (!verified.ok()) return fail_store(std::move(verified).error());
  // The staged pair count must match the fresh verification, and the file must end on a complete
  // record.
  if (verified->keys != staged->report.keys || verified->valid_bytes < verified->file_bytes) {
    return fail(SnapshotErrorKind::VerificationFailed);
  }
  auto published = compaction::publish(*staged, destination);
  if (!published.ok()) return fail_store(std::move(published).error());

  SnapshotReport report;
  report.destination = destination;
  report.source_store_id = store.header().store_id;
  // The two ids differ, since the copy is a brand-new store with its own identity.
  report.snapshot_store_id = verified->header.store_id;
  report.keys = staged->report.keys;
  report.source_bytes = staged->report.source_bytes;
  report.snapshot_bytes = staged->report.compacted_bytes;
  return report;
}

}  // namespace orvane::storage
