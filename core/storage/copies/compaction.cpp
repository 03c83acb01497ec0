#include "storage/copies/compaction.h"

#include <cerrno>

#include "storage/base/platform.h"
#include "storage/copies/checkpoint.h"
#include "storage/log/log.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::storage {

namespace compaction {

EngineResult<uint64_t> write_live_pairs(const Store& source, Store& destination) {
  uint64_t pairs = 0;
  if (source.key_count() != 0) {
    // The transaction only hands out the id: the records are appended straight
    // from the source map, so the copy never holds a second image of the store
    // (an operation list and a replayed map) in memory.
    ORVANE_ASSIGN(Transaction tx, destination.begin_without_cdc());
    for (ForwardCursor c(source.map(), source.changes(), BytesView(), true); c.valid(); c.step()) {
      ORVANE_ASSIGN(Bytes payload, encode_put(c.key(), c.value()));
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

namespace compaction {

EngineResult<Staged> stage(Store& store, const std::string& destination, std::string_view infix,
                           std::string_view fallback_word) {
  ORVANE_TRY(store.ensure_opener_process());
  ORVANE_TRY(store.ensure_applied());
  if (maintenance::names_store_path(store.path(), destination)) {
    return err(EngineError::io("compaction destination must differ from source store", EINVAL));
  }
  if (platform::stat_path(destination).ok()) return err(already_exists());
  // The open descriptor, not the path: the path may name another file by now.
  auto source_info = platform::stat_fd(store.fd());
  if (!source_info.ok()) return err(EngineError::from_errno(source_info.error()));
  const uint64_t source_bytes = source_info->size;

  auto reserved = maintenance::reserve_sibling(destination, infix, fallback_word);
  if (!reserved.ok()) return err(maintenance::reserve_failure_engine_error(reserved.error(), fallback_word));
  maintenance::Temporary temporary(reserved->path);

  uint64_t pairs = 0;
  {
    ORVANE_ASSIGN(std::unique_ptr<Store> copy, Store::open(temporary.path()));
    // Only the file just reserved is written, never one that replaced it.
    auto copy_id = maintenance::file_id(copy->fd());
    if (!copy_id.ok()) return err(EngineError::from_errno(copy_id.error()));
    if (*copy_id != reserved->id) return err(EngineError::io("compaction temporary file was replaced", EEXIST));
    ORVANE_ASSIGN(pairs, write_live_pairs(store, *copy));
  }  // closing the copy releases its lock before it is verified

  ORVANE_ASSIGN(VerifyReport report, Store::verify(temporary.path()));
  if (report.valid_bytes < report.file_bytes || report.keys != pairs) {
    return err(EngineError::io("compacted store failed verification", 0));
  }
  return Staged{std::move(temporary), CompactionReport{source_bytes, report.file_bytes, pairs}};
}

EngineStatus publish(const Staged& staged, const std::string& destination) {
  auto published = maintenance::publish(staged.file.path(), destination);
  if (published.ok()) return {};
  return err(published.error() == EEXIST ? already_exists() : EngineError::from_errno(published.error()));
}

}  // namespace compaction

EngineResult<CompactionReport> compact_copy_to(Store& store, const std::string& destination) {
  ORVANE_ASSIGN(compaction::Staged staged, compaction::stage(store, destination, ".compact-", "compaction"));
  ORVANE_TRY(compaction::publish(staged, destination));
  return staged.report;
}

}  // namespace orvane::storage
