/*
 * Raises a candidate next transaction id past every id found in transaction-keyed records, first
 * from the map for each record shape, then from the change log.
 */
#include "storage/engine/tx_keyed_records.h"

#include "common/bytes.h"

namespace orvane::storage {

uint64_t next_tx_id_above_records(const KvMap& map, uint64_t next) {
  for (const TxKeyedShape& shape : kTxKeyedRecords) {
    const std::optional<uint64_t> seen = last_tx_id(map, shape);
    if (seen && *seen >= next) next = *seen + 1;
  }
  return next;
}

uint64_t next_tx_id_above_changes(const ChangeLog& changes, uint64_t next) {
  ChangeLog::Key key;
  // Walks back from the last change record, skipping ids equal to UINT64_MAX; the first other id
  // decides, and the loop stops there.
  for (std::optional<ChangeLog::Pos> p = changes.prev(changes.end()); p; p = changes.prev(*p)) {
    changes.key_at(*p, key);
    const uint64_t id = get_u64_be(key.data() + kChangeKeys.id_offset);
    if (id == UINT64_MAX) continue;
    if (id >= next) next = id + 1;
    break;
  }
  return next;
}

}  // namespace orvane::storage
