/*
 * Finds the newest transaction id stored under a tx-keyed prefix, and the key where a reader
 * resumes after a given id, using only the fixed key shape.
 */
#include "storage/memory/tx_keyed.h"

namespace orvane::storage {

std::optional<uint64_t> last_tx_id(const KvMap& map, const TxKeyedShape& shape) {
  const std::optional<Bytes> end = prefix_upper_bound(shape.prefix);
  // Without an upper bound for the prefix, the backward walk starts from the map's last key.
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
  // The id is appended after the prefix, so it lands at id_offset, and big-endian order keeps keys
  // sorted by id.
  put_u64_be(key, *after + 1);
  return key;
}

}  // namespace orvane::storage
