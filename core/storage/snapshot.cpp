/*
 * Takes a compacted copy of an open store at a destination path, verifies that copy, and reports
 * both store ids with the key counts and byte sizes.
 */
#include "storage/snapshot.h"

#include "storage/compaction.h"

namespace orvane::storage {

std::string SnapshotError::message() const {
  switch (kind) {
    // Store errors carry the engine text after a fixed prefix.
    case Kind::Store:
      return "store error: " + engine.message();
    case Kind::VerificationFailed:
      return "snapshot verification failed";
  }
  return "snapshot error";
}

SnapshotResult<SnapshotReport> snapshot_to(Store& store, const std::string& destination) {
  auto compacted = compact_copy_to(store, destination);
  if (!compacted.ok()) return err(SnapshotError::of(SnapshotError::Kind::Store, std::move(compacted).error()));
  auto verified = Store::verify(destination);
  if (!verified.ok()) return err(SnapshotError::of(SnapshotError::Kind::Store, std::move(verified).error()));
  // The snapshot is rejected if the key count from verification differs from the key count
  // compaction reported, or if verification found a torn tail.
  if (verified->keys != compacted->keys || verified->valid_bytes < verified->file_bytes) {
    return err(SnapshotError::of(SnapshotError::Kind::VerificationFailed));
  }
  SnapshotReport report;
  report.destination = destination;
  report.source_store_id = store.header().store_id;
  report.snapshot_store_id = verified->header.store_id;
  report.keys = compacted->keys;
  // The sizes come from compaction, not from verification.
  report.source_bytes = compacted->source_bytes;
  report.snapshot_bytes = compacted->compacted_bytes;
  return report;
}

}  // namespace orvane::storage
