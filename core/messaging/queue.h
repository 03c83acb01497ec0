#pragma once
// Named, durable priority queues in the store's internal namespace: the queue
// handle, the push staged in a caller's transaction, and the all-queue totals.
// The keys and the stored message are described in queue_record.h.
//
// Every state change of a handle is one engine transaction of its own with
// change capture on; push_queue stages a push in a caller's transaction. Times
// are caller-supplied signed milliseconds; the queue code reads no clock.
//
// Claims, statistics and purges are answered from a derived in-memory index
// (queue_index.h: built per queue on first use from that queue's message range
// and kept current by every commit), so each costs O(log n + k) instead of a
// walk of the queue; what they answer is exactly what a walk of the message
// range in key order, decoding every value, would answer.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "messaging/queue_record.h"
#include "messaging/staged_write.h"
#include "storage/engine/engine.h"

namespace orvane::queue {

// The answer of a successful claim; `lease_generation` equals `attempts`.
struct ClaimedMessage {
  uint64_t id = 0;
  Bytes payload;
  uint32_t attempts = 0;
  int32_t priority = 0;
  int64_t available_at_ms = 0;
  int64_t lease_until_ms = 0;
  uint32_t lease_generation = 0;
};

// The handle of one queue over an open store, for one call or a few. It holds
// the store by reference and keeps nothing else between calls.
class Queue {
 public:
  // EmptyName for an empty name, NameTooLong past a u32 length. Writes nothing.
  [[nodiscard]] static QueueResult<Queue> make(storage::Store& store, BytesView name);

  BytesView name() const { return name_; }
  const Bytes& next_key() const { return next_key_; }
  const Bytes& message_prefix() const { return message_prefix_; }
  Bytes message_key(uint64_t id) const;

  // The committed counter: the id the next push assigns, 1 when absent.
  // InvalidEncoding for a counter that is not 8 bytes.
  [[nodiscard]] QueueResult<uint64_t> next_id() const;

  // Adds a ready message and returns its id. The counter and the message are
  // written in one transaction, the counter first. InvalidEncoding and
  // IdSpaceExhausted (once the counter holds the u64 maximum) come from the
  // committed counter, before any transaction begins; PayloadTooLarge drops
  // the begun transaction uncommitted.
  [[nodiscard]] QueueResult<uint64_t> push_with_options(BytesView payload, int64_t available_at_ms, int32_t priority);

  // Leases the best eligible message until now_ms + lease_duration_ms: the
  // highest priority, then the lowest id, among ready messages whose
  // available_at_ms and leased messages whose lease_until_ms is at most now_ms.
  // TimeOverflow for a negative lease or an overflowing end, before anything
  // is read; InvalidEncoding while any record under the queue's message prefix
  // does not decode; AttemptsExhausted when the best message has been claimed
  // u32-maximum times. Nothing eligible: none, nothing written. The store's
  // queue_claims metric grows after the write succeeds.
  [[nodiscard]] QueueResult<std::optional<ClaimedMessage>> claim(int64_t now_ms, int64_t lease_duration_ms);

  // Finish a lease of generation `lease_generation` (the attempts of the
  // claim). Checked in order: MessageNotFound, InvalidEncoding, NotLeased,
  // GenerationMismatch. ack deletes the message (queue_acks grows after the
  // write); nack makes it ready again at `available_at_ms`; dead_letter makes
  // it dead for good. The lease end is never compared with a time.
  [[nodiscard]] QueueResult<Unit> ack(uint64_t id, uint32_t lease_generation);
  [[nodiscard]] QueueResult<Unit> nack(uint64_t id, uint32_t lease_generation, int64_t available_at_ms);
  [[nodiscard]] QueueResult<Unit> dead_letter(uint64_t id, uint32_t lease_generation);

  // Deletes every dead message in one transaction (none: no transaction) and
  // returns how many. InvalidEncoding while a record does not decode.
  [[nodiscard]] QueueResult<uint64_t> purge_dead();

  // Counts this queue's messages by state. InvalidEncoding while a record
  // does not decode. Writes nothing.
  [[nodiscard]] QueueResult<QueueStats> stats();

 private:
  friend messaging::StagedResult<uint64_t> push_queue(storage::Transaction& tx, BytesView name, BytesView payload,
                                                      int64_t available_at_ms, int32_t priority);

  Queue(storage::Store& store, BytesView name);
  // The push inside `tx`, of push_with_options and of push_queue: the id is
  // taken from the counter as `tx` sees it (its successor put first), then the
  // message is encoded and put. It reads and writes only through `tx`.
  [[nodiscard]] messaging::StagedResult<uint64_t> push_in(storage::Transaction& tx, BytesView payload,
                                                          int64_t available_at_ms, int32_t priority) const;
  // The one-key lookup of ack, nack and dead_letter: the decoded leased
  // message of generation `lease_generation`, with its key.
  struct Lease {
    Bytes key;
    QueueMessage message;
  };
  [[nodiscard]] QueueResult<Lease> find_lease(uint64_t id, uint32_t lease_generation) const;
  [[nodiscard]] QueueResult<Unit> rewrite(const Lease& lease, MessageState state, int64_t available_at_ms);

  storage::Store* store_;
  Bytes name_;
  Bytes next_key_;
  Bytes message_prefix_;
};

// Pushes a ready message to queue `name` inside the caller's `tx` and gives
// its id; nothing is committed. Checked in order: EmptyName, NameTooLong,
// PayloadTooLarge, then the counter as `tx` sees it (CorruptMetadata,
// CounterExhausted), so pushes to one queue in one transaction take
// consecutive ids. A refused push leaves `tx` untouched.
[[nodiscard]] messaging::StagedResult<uint64_t> push_queue(storage::Transaction& tx, BytesView name,
                                                           BytesView payload, int64_t available_at_ms,
                                                           int32_t priority);

// Counts the messages of every queue by state and finds the earliest
// available_at_ms among ready ones. Walks only the queue prefix range of the
// committed map (keys of message_key's shape) and writes nothing.
// InvalidEncoding for a message that does not decode; CountOverflow for a
// count past the u64 maximum.
[[nodiscard]] QueueResult<QueueStats> aggregate_stats(const storage::Store& store);

}  // namespace orvane::queue
