#pragma once
// Keys that carry the id of the transaction that wrote them. A kind of such
// keys has one fixed length with the id as a u64 big-endian at a fixed offset,
// right after the kind's prefix, so the last key under a prefix holds the
// largest id of that kind. Readers page through such records by id.
//
// The one kind this layer keeps itself is the change record, which the change
// log holds; the kinds of the domains are listed by the engine, whose open
// path keeps new ids above all of them (see storage/engine/tx_keyed_records.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

struct TxKeyedShape {
  std::string_view prefix;
  size_t key_size;
  size_t id_offset;  // equal to prefix.size()
};

// Change records: the prefix, tx id u64 and sequence u32 (see change_value.h).
inline constexpr TxKeyedShape kChangeKeys{{"\xFFmlx:cdc:change:", 16}, 28, 16};

// The largest id below the u64 maximum carried by a key of `shape` in `map`:
// a walk back from the end of the prefix that passes over only keys of another
// length and keys holding the maximum (an id never handed out, so it cannot
// collide). Nothing when there is no such key.
std::optional<uint64_t> last_tx_id(const KvMap& map, const TxKeyedShape& shape);

// Where a reader positioned at transaction `after` goes on: the first possible
// key of transaction after + 1 (the prefix itself when there is no position).
// Nothing when `after` is the u64 maximum, after which no key can follow.
std::optional<Bytes> first_key_after(const TxKeyedShape& shape, std::optional<uint64_t> after);

}  // namespace orvane::storage
