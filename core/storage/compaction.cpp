#include "storage/compaction.h"

#include <cerrno>

#include "storage/checkpoint.h"
#include "storage/log.h"
#include "storage/platform.h"

namespace orvane::storage {

namespace compaction {

EngineResult<uint64_t> write_live_pairs(const Store& source, Store& destination) {
  const KvMap& map = source.map();
  uint64_t pairs = 0;
  if (!map.empty()) {
    // The transaction only hands out the id: the records are appended straight
    // from the source map, so the copy never holds a second image of the store
    // (an operation list and a replayed map) in memory.
    ORVANE_ASSIGN(Transaction tx, destination.begin_without_cdc());
    for (auto it = map.begin(); it != map.end(); ++it) {
      ORVANE_ASSIGN(Bytes payload, encode_put(it->first, it->second));
      ORVANE_TRY(destination.append(static_cast<uint8_t>(RecordKind::Put), tx.tx_id(), payload));
      ++pairs;
    }
    ORVANE_TRY(destination.append(static_cast<uint8_t>(RecordKind::Commit), tx.tx_id(), BytesView()));
  }
  ORVANE_TRY(destination.flush());
  return pairs;
}

}  // namespace compaction

namespace {

EngineError already_exists() { return EngineError::io("compaction destination already exists", EEXIST); }

}  // namespace

EngineResult<CompactionReport> compact_copy_to(Store& store, const std::string& destination) {
  ORVANE_TRY(store.ensure_opener_process());
  if (maintenance::same_path_components(store.path(), destination)) {
    return err(EngineError::io("compaction destination must differ from source store", EINVAL));
  }
  if (platform::stat_path(destination).ok()) return err(already_exists());
  // The open descriptor, not the path: the path may name another file by now.
  auto source_info = platform::stat_fd(store.fd());
  if (!source_info.ok()) return err(EngineError::from_errno(source_info.error()));
  const uint64_t source_bytes = source_info->size;

  // The destination is created exclusively before it is opened as a store, so a
  // file that appeared after the test above is never written.
  auto created = maintenance::create_exclusive(destination);
  if (!created.ok()) {
    return err(created.error() == EEXIST ? already_exists() : EngineError::from_errno(created.error()));
  }
  auto id = maintenance::file_id(*created);
  if (!id.ok()) {
    platform::close_file(*created);
    maintenance::remove_path(destination);
    return err(EngineError::from_errno(id.error()));
  }

  uint64_t pairs = 0;
  {
    auto opened = Store::open(destination);
    platform::close_file(*created);
    if (!opened.ok()) return opened.take_error();
    std::unique_ptr<Store> copy = std::move(opened).value();
    auto copy_id = maintenance::file_id(copy->fd());
    if (!copy_id.ok()) return err(EngineError::from_errno(copy_id.error()));
    if (*copy_id != *id) return err(already_exists());
    ORVANE_ASSIGN(pairs, compaction::write_live_pairs(store, *copy));
  }  // closing the copy releases its lock before it is verified

  ORVANE_ASSIGN(VerifyReport report, Store::verify(destination));
  if (report.valid_bytes < report.file_bytes || report.keys != pairs) {
    maintenance::remove_if_same(destination, *id);
    return err(EngineError::io("compacted store failed verification", 0));
  }
  return CompactionReport{source_bytes, report.file_bytes, pairs};
}

}  // namespace orvane::storage
