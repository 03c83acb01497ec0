#pragma once
// Records whose keys carry the id of the transaction that wrote them: change
// records, outbox events, RPC requests and RPC responses (a response keeps the
// id of the request it answers). Each kind has keys of one fixed length with
// the id as a u64 big-endian at a fixed offset, right after the kind's prefix,
// so the last key under a prefix holds the largest id of that kind.
//
// Readers page through these records by id. A store whose log restarts its ids
// (a compacted copy or a snapshot, written by a transaction of its own) still
// holds records keyed by the ids of the original, so opening a store raises its
// next transaction id above every id found here; otherwise new records could
// land at or below a reader's position and never be listed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "storage/memory/change_log.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

struct TxKeyedShape {
  std::string_view prefix;
  size_t key_size;
  size_t id_offset;  // equal to prefix.size()
};

inline constexpr TxKeyedShape kChangeKeys{{"\xFFmlx:cdc:change:", 16}, 28, 16};
inline constexpr TxKeyedShape kOutboxEventKeys{{"\xFFmlx:outbox:event:", 18}, 42, 18};
inline constexpr TxKeyedShape kRpcRequestKeys{{"\xFFmlx:rpc:req:", 13}, 37, 13};
inline constexpr TxKeyedShape kRpcResponseKeys{{"\xFFmlx:rpc:resp:", 14}, 38, 14};

inline constexpr std::array<TxKeyedShape, 4> kTxKeyedRecords{kChangeKeys, kOutboxEventKeys, kRpcRequestKeys,
                                                             kRpcResponseKeys};

// The largest id below the u64 maximum carried by a key of `shape` in `map`:
// a walk back from the end of the prefix that passes over only keys of another
// length and keys holding the maximum (an id never handed out, so it cannot
// collide). Nothing when there is no such key.
std::optional<uint64_t> last_tx_id(const KvMap& map, const TxKeyedShape& shape);

// Where a reader positioned at transaction `after` goes on: the first possible
// key of transaction after + 1 (the prefix itself when there is no position).
// Nothing when `after` is the u64 maximum, after which no key can follow.
std::optional<Bytes> first_key_after(const TxKeyedShape& shape, std::optional<uint64_t> after);

// `next`, raised where needed so that it is greater than every id that
// last_tx_id finds for the shapes of kTxKeyedRecords.
uint64_t next_tx_id_above_records(const KvMap& map, uint64_t next);
// The same for the change records that `changes` holds.
uint64_t next_tx_id_above_changes(const ChangeLog& changes, uint64_t next);

}  // namespace orvane::storage
