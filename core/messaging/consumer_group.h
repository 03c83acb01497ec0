#pragma once
// Consumer groups: a named group of consumers working through one stream with
// a shared position and at most one entry in flight. A claim leases the entry
// at the position to one consumer until a time computed from the caller's
// clock; an acknowledgement moves the position past it; a negative
// acknowledgement gives it back for the next claim; a reset moves the position
// anywhere. A lease is checked by owner, generation and offset, never by the
// clock: an expired lease stays valid for its holder until a claim takes it
// over. One record per group:
//
//   0xFF "mlx:cg:state:" stream group (u32 BE length + bytes each)
//     -> 01, u64 next_offset, u8 lease flag, [u64 leased_offset if flag 1],
//        i64 lease_until_ms, u64 lease_generation, u32 n, the n owner bytes (LE)
//
// Every operation checks everything before its single write, a put committed
// on its own; a failed operation leaves the record as it was.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "messaging/stream.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::consumer_group {

inline constexpr std::string_view kStatePrefix{"\xFFmlx:cg:state:", 14};
// The value sizes without the owner bytes, without and with a lease.
inline constexpr size_t kStateSize = 30;
inline constexpr size_t kLeasedStateSize = 38;

// The state of one (stream, group); a group without a record reads as the
// defaults.
struct ConsumerGroupState {
  uint64_t next_offset = 0;
  // The offset in flight; present exactly while a lease is held.
  std::optional<uint64_t> leased_offset;
  int64_t lease_until_ms = 0;
  // Deliveries made so far; never reset.
  uint64_t lease_generation = 0;
  // The lease holder, empty without a lease.
  Bytes owner;
  bool operator==(const ConsumerGroupState&) const = default;
};

struct Delivery {
  uint64_t offset = 0;
  Bytes payload;
  uint64_t lease_generation = 0;
  int64_t lease_until_ms = 0;
  bool operator==(const Delivery&) const = default;
};

enum class ConsumerGroupErrorKind : uint8_t {
  Store = 0,
  Messaging = 1,           // the text is the stream error's
  EmptyName = 2,
  CorruptRecord = 3,
  GenerationOverflow = 4,
  TimeOverflow = 5,
  NoActiveLease = 6,
  OwnerMismatch = 7,
  GenerationMismatch = 8,  // values: the stored generation, then the caller's
  OffsetMismatch = 9,      // values: the leased offset, then the caller's
};
std::string_view error_text(ConsumerGroupErrorKind kind);
using ConsumerGroupError = storage::DomainError<ConsumerGroupErrorKind>;

template <class T>
using ConsumerGroupResult = Result<T, ConsumerGroupError>;
using ConsumerGroupStatus = Status<ConsumerGroupError>;

// The record key of (stream, group); CorruptRecord when a name does not fit a
// u32 length.
ConsumerGroupResult<Bytes> group_key(BytesView stream, BytesView group);
// The record value; the flag is 1 exactly when `leased_offset` is present.
// CorruptRecord for an owner past a u32 length.
ConsumerGroupResult<Bytes> encode_state(const ConsumerGroupState& state);
// CorruptRecord unless `value` is exactly an encoded state: format 1, a flag of
// 0 or 1, and the owner length matching the bytes after it.
ConsumerGroupResult<ConsumerGroupState> decode_state(BytesView value);
// The lease checks of ack and nack, first failure wins: NoActiveLease, then
// OwnerMismatch, GenerationMismatch and OffsetMismatch. The lease time is not
// looked at.
ConsumerGroupStatus validate_lease(const ConsumerGroupState& state, BytesView consumer, uint64_t offset,
                                   uint64_t lease_generation);

// Leases the entry at the group's position to `consumer` until now_ms +
// lease_duration_ms and gives it, or nothing when a lease is still running
// (lease_until_ms > now_ms, for any consumer) or no entry is at or after the
// position. A claim finding an expired lease and no entry clears the lease; a
// group without a record over an empty stream stays without one. The duration
// and the generation are checked only once an entry was found: a negative
// duration or an overflowing end is TimeOverflow, a generation at the u64
// maximum GenerationOverflow. The position does not move.
ConsumerGroupResult<std::optional<Delivery>> consumer_group_claim(storage::Store& store, BytesView stream,
                                                                   BytesView group, BytesView consumer,
                                                                   int64_t now_ms, int64_t lease_duration_ms);
// Moves the position to `offset` + 1 and ends the lease, for the lease holder
// with the lease's generation and offset (validate_lease). NoActiveLease for a
// group without a record; TimeOverflow when `offset` + 1 overflows.
ConsumerGroupStatus consumer_group_ack(storage::Store& store, BytesView stream, BytesView group, BytesView consumer,
                                       uint64_t offset, uint64_t lease_generation);
// Ends the lease without moving the position, under the checks of ack.
ConsumerGroupStatus consumer_group_nack(storage::Store& store, BytesView stream, BytesView group, BytesView consumer,
                                        uint64_t offset, uint64_t lease_generation);
// Sets the position and drops any lease unchecked; the generation stays. Makes
// the record when there is none.
ConsumerGroupStatus consumer_group_reset(storage::Store& store, BytesView stream, BytesView group,
                                         uint64_t next_offset);
// The group's state (the defaults without a record); writes nothing.
ConsumerGroupResult<ConsumerGroupState> consumer_group_state(const storage::Store& store, BytesView stream,
                                                             BytesView group);

}  // namespace orvane::consumer_group
