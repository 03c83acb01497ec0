#include "storage/memory/tx_keyed.h"

namespace orvane::storage {

std::optional<uint64_t> last_tx_id(const KvMap& map, const TxKeyedShape& shape) {
  const std::optional<Bytes> end = prefix_upper_bound(shape.prefix);
  auto it = end ? map.lower_bound(*end) : map.end();
  while (it != map.begin()) {
    --it;
    const BytesView key = it->first;
    if (!starts_with(key, shape.prefix)) break;
    if (key.size() != shape.key_size) continue;
    const uint64_t id = get_u64_be(key.data() + shape.id_offset);
    if (id != UINT64_MAX) return id;
  }
  return std::nullopt;
}

std::optional<Bytes> first_key_after(const TxKeyedShape& shape, std::optional<uint64_t> after) {
  Bytes key(shape.prefix);
  if (!after) return key;
  if (*after == UINT64_MAX) return std::nullopt;
  put_u64_be(key, *after + 1);
  return key;
}

uint64_t next_tx_id_above_records(const KvMap& map, uint64_t next) {
  for (const TxKeyedShape& shape : kTxKeyedRecords) {
    const std::optional<uint64_t> seen = last_tx_id(map, shape);
    if (seen && *seen >= next) next = *seen + 1;
  }
  return next;
}

uint64_t next_tx_id_above_changes(const ChangeLog& changes, uint64_t next) {
  ChangeLog::Key key;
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
