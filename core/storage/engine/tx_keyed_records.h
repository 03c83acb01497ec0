#pragma once
// The record kinds whose keys carry the id of the transaction that wrote them
// (change records, outbox events, RPC requests, and RPC responses, which keep
// the id of the request they answer), and the open path's policy for them.
//
// A store whose log restarts its ids (a compacted copy or a snapshot, written
// by a transaction of its own) still holds records keyed by the ids of the
// original, so opening a store raises its next transaction id above every id
// found under these prefixes; otherwise new records could land at or below a
// reader's position and never be listed.

#include <array>
#include <cstdint>

#include "storage/memory/change_log.h"
#include "storage/memory/kvmap.h"
#include "storage/memory/tx_keyed.h"

namespace orvane::storage {

inline constexpr TxKeyedShape kOutboxEventKeys{{"\xFFmlx:outbox:event:", 18}, 42, 18};
inline constexpr TxKeyedShape kRpcRequestKeys{{"\xFFmlx:rpc:req:", 13}, 37, 13};
inline constexpr TxKeyedShape kRpcResponseKeys{{"\xFFmlx:rpc:resp:", 14}, 38, 14};

inline constexpr std::array<TxKeyedShape, 4> kTxKeyedRecords{kChangeKeys, kOutboxEventKeys, kRpcRequestKeys,
                                                             kRpcResponseKeys};

// `next`, raised where needed so that it is greater than every id that
// last_tx_id finds for the shapes of kTxKeyedRecords.
uint64_t next_tx_id_above_records(const KvMap& map, uint64_t next);
// The same for the change records that `changes` holds.
uint64_t next_tx_id_above_changes(const ChangeLog& changes, uint64_t next);

}  // namespace orvane::storage
