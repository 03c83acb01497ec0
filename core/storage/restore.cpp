/*
 * Copies a verified store file to a new path and proves the copy matches it. restore_copy refuses
 * a destination that names the source, verifies the source and rejects a torn tail.
 * restore_verified then creates the destination, copies the bytes, syncs the file, verifies the
 * copy and compares its report with the source report. Each failure after the destination exists
 * removes it, but only while the path still names the file this call created.
 */
#include "storage/restore.h"

#include <cerrno>

#include "storage/platform.h"

namespace orvane::storage {

EngineResult<RestoreReport> restore_copy(const std::string& source, const std::string& destination) {
  // Checked before anything is opened, so a store is never copied onto itself.
  if (maintenance::same_path_components(source, destination)) {
    return err(EngineError::io("restore destination must differ from source store", EINVAL));
  }
  ORVANE_ASSIGN(VerifyReport source_report, Store::verify(source));
  // valid_bytes below file_bytes means the file ends in bytes that verification could not accept,
  // so such a source is refused instead of copied.
  if (source_report.valid_bytes < source_report.file_bytes) {
    return err(EngineError::io("restore source has a torn tail", 0));
  }
  return restore::restore_verified(source, destination, source_report);
}

namespace restore {

EngineResult<RestoreReport> restore_verified(const std::string& source, const std::string& destination,
                                             const VerifyReport& source_report) {
  auto src = platform::open_file(source, platform::OpenMode::ReadOnly);
  if (!src.ok()) return err(EngineError::from_errno(src.error()));
  auto dst = maintenance::create_exclusive(destination);
  if (!dst.ok()) {
    // Only the source is open at this point, so it is the only handle to close.
    platform::close_file(*src);
    return err(EngineError::from_errno(dst.error()));
  }
  // The created file's identity lets remove_if_same leave alone a different file that has since
  // taken the path.
  auto id = maintenance::file_id(*dst);
  if (!id.ok()) {
    platform::close_file(*dst);
    platform::close_file(*src);
    maintenance::remove_path(destination);
    return err(EngineError::from_errno(id.error()));
  }

  auto copied = maintenance::copy_contents(*src, *dst);
  platform::close_file(*src);
  // A failed copy skips the sync and sends the copy error down the same cleanup path as a failed
  // sync.
  platform::SysStatus synced = copied.ok() ? platform::sync(*dst, true) : platform::SysStatus(err(copied.error()));
  platform::close_file(*dst);
  if (!synced.ok()) {
    maintenance::remove_if_same(destination, *id);
    return err(EngineError::from_errno(synced.error()));
  }

  auto verified = Store::verify(destination);
  if (!verified.ok()) {
    maintenance::remove_if_same(destination, *id);
    return verified.take_error();
  }
  const VerifyReport& copy = *verified;
  // The copy must have no torn tail and must match the source in sizes, key count and header; any
  // difference discards it.
  const bool matches = copy.valid_bytes >= copy.file_bytes && copy.file_bytes == source_report.file_bytes &&
                       copy.valid_bytes == source_report.valid_bytes && copy.keys == source_report.keys &&
                       copy.header == source_report.header;
  if (!matches) {
    maintenance::remove_if_same(destination, *id);
    return err(EngineError::io("restored store does not match verified source", 0));
  }
  // The byte count comes from copy_contents, while the store id and key count come from verifying
  // the copy.
  return RestoreReport{copy.header.store_id, *copied, copy.keys};
}

}  // namespace restore

}  // namespace orvane::storage
