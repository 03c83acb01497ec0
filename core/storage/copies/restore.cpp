/*
 * Restores a store by byte copy: restore_copy rejects matching paths and verifies the source, then
 * restore_verified copies through a kept-open temporary sibling, syncs and closes it, checks the
 * copy against the source's report and publishes it. The Temporary guard takes the sibling right
 * after reservation, so each later failing return leaves none behind.
 */
#include "storage/copies/restore.h"

#include <cerrno>

#include "storage/base/platform.h"

namespace orvane::storage {

EngineResult<RestoreReport> restore_copy(const std::string& source, const std::string& destination) {
  if (maintenance::same_path_components(source, destination)) {
    return err(EngineError::io("restore destination must differ from source store", EINVAL));
  }
  ORVANE_ASSIGN(VerifyReport source_report, Store::verify(source));
  // A source whose valid bytes stop short of its size is refused here, before anything is copied.
  if (source_report.valid_bytes < source_report.file_bytes) {
    return err(EngineError::io("restore source has a torn tail", 0));
  }
  return restore::restore_verified(source, destination, source_report);
}

namespace restore {

EngineResult<RestoreReport> restore_verified(const std::string& source, const std::string& destination,
                                             const VerifyReport& source_report) {
  // The source may have been replaced by a FIFO since it was verified.
  auto src = platform::open_file_without_waiting(source, platform::OpenMode::ReadOnly);
  if (!src.ok()) return err(EngineError::from_errno(src.error()));
  // An existing destination is refused before anything is copied; one that
  // appears later is refused when the copy is published.
  if (platform::stat_path(destination).ok()) {
    platform::close_file(*src);
    return err(EngineError::from_errno(EEXIST));
  }
  auto reserved = maintenance::reserve_sibling(destination, ".restore-", "restore", /*keep_open=*/true);
  if (!reserved.ok()) {
    platform::close_file(*src);
    return err(maintenance::reserve_failure_engine_error(reserved.error(), "restore"));
  }
  maintenance::Temporary temporary(reserved->path);

  // The source descriptor is closed whether or not the copy worked; a copy failure is carried into
  // `synced` so the temporary's descriptor also closes first.
  auto copied = maintenance::copy_contents(*src, reserved->fd);
  platform::close_file(*src);
  platform::SysStatus synced =
      copied.ok() ? platform::sync(reserved->fd, true) : platform::SysStatus(err(copied.error()));
  platform::close_file(reserved->fd);
  if (!synced.ok()) return err(EngineError::from_errno(synced.error()));

  ORVANE_ASSIGN(VerifyReport copy, Store::verify(temporary.path()));
  // Any difference from the verified source means it changed in between, e.g. 4096 verified bytes
  // against 4160 copied.
  const bool matches = copy.valid_bytes >= copy.file_bytes && copy.file_bytes == source_report.file_bytes &&
                       copy.valid_bytes == source_report.valid_bytes && copy.keys == source_report.keys &&
                       copy.header == source_report.header;
  if (!matches) return err(EngineError::io("restored store does not match verified source", 0));

  // EEXIST here is a destination that appeared after the early check.
  auto published = maintenance::publish(temporary.path(), destination);
  if (!published.ok()) return err(EngineError::from_errno(published.error()));
  return RestoreReport{copy.header.store_id, *copied, copy.keys};
}

}  // namespace restore

}  // namespace orvane::storage
