#pragma once
// Replay of a store's log into the map at open (and for verify).

#include <cstddef>
#include <cstdint>

#include "storage/base/errors.h"
#include "storage/memory/change_log.h"
#include "storage/memory/kvmap.h"
#include "storage/memory/quota.h"

namespace orvane::storage {

// The content of a log after replay.
struct RecoveredState {
  KvMap state;
  // The change records that runs of them took out of `state`.
  ChangeLog changes;
  uint64_t high_water_tx_id = 0;
  uint64_t high_water_sequence = 0;
  uint64_t valid_bytes = 64;
  uint64_t records = 0;
  uint64_t committed_transactions = 0;
  uint64_t pending_transactions = 0;
  // Committed value bytes per quota namespace of `state`.
  NamespaceBytes namespace_bytes;
};

// The size of the buffer that replay reads the log through, refilled in place.
inline constexpr size_t kReplayReadBlock = size_t{2} << 20;

// Replays the log of an open store file from offset 64. Never writes. Runs of
// change records go to the change log when `is_change_record` accepts their
// values (see ChangeLog); without it every record goes to the map, which then
// holds the same pairs as the map and change log together would. The log is
// read through one buffer of `read_block` bytes (at least one), grown only for
// a record larger than it; the result is the same for every size.
EngineResult<RecoveredState> recover(int fd, ChangeLog::RecordCheck is_change_record = nullptr,
                                     size_t read_block = kReplayReadBlock);

}  // namespace orvane::storage
