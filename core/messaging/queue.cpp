/*
 * Holds a named queue as one counter record and one record per message, both under a namespace
 * built from the name. A push takes the next id from the counter inside a transaction and writes a
 * Ready message. A claim asks the in-memory QueueState from find_queue for the best due message,
 * then rewrites it as Leased with one more attempt. That attempt count is the lease generation
 * that ack, nack and dead_letter must present through find_lease. Ack deletes the message, nack
 * makes it Ready again, and dead_letter marks it Dead. purge_dead deletes every Dead message in
 * one transaction. stats reads the index, while aggregate_stats walks every queue's records.
 */
#include "messaging/queue.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "common/names.h"
#include "messaging/queue_index.h"

namespace orvane::queue {

using messaging::StagedWriteError;
using queue_detail::queue_namespace;

std::string_view error_text(QueueErrorKind kind) {
  using Kind = QueueErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyName:
      return "queue name cannot be empty";
    case Kind::NameTooLong:
      return "queue name is too long";
    case Kind::PayloadTooLarge:
      return "queue payload is too large";
    case Kind::InvalidEncoding:
      return "queue record has invalid encoding";
    case Kind::IdSpaceExhausted:
      return "queue message id space is exhausted";
    case Kind::AttemptsExhausted:
      return "queue delivery attempt counter is exhausted";
    case Kind::TimeOverflow:
      return "queue time value overflowed";
    case Kind::CountOverflow:
      return "queue count overflowed";
    case Kind::MessageNotFound:
      // The placeholders are filled from with_values: the id here, and the id, the stored attempts
      // and the caller's generation in the mismatch text.
      return "queue message {0} was not found";
    case Kind::NotLeased:
      return "queue message {0} is not currently leased";
    case Kind::GenerationMismatch:
      return "lease generation mismatch for message {0}: expected {1}, provided {2}";
  }
  return "queue error";
}

namespace {

// The queue error of a failed push body. Under push_with_options only Store
// and PayloadTooLarge can arise (the name and the counter were checked first);
// the rest map to their queue meaning all the same.
QueueError from_staged(const StagedWriteError& e) {
  using K = QueueError::Kind;
  return messaging::own_error<QueueError>(e, {K::Store, K::EmptyName, K::NameTooLong, K::PayloadTooLarge,
                                              K::InvalidEncoding, K::IdSpaceExhausted});
}

}  // namespace

// ---- Queue -------------------------------------------------------------------------

Queue::Queue(storage::Store& store, BytesView name)
    : store_(&store),
      name_(name),
      next_key_(queue_namespace(name, kCounterSuffix.size())),
      message_prefix_(queue_namespace(name, kMessageInfix.size() + 8)) {
  next_key_.append(kCounterSuffix);
  message_prefix_.append(kMessageInfix);
}

QueueResult<Queue> Queue::make(storage::Store& store, BytesView name) {
  // Name checks run before any key is built, so no handle exists for an empty or too-long name.
  if (auto bad = check_name(name, QueueError::of(QueueError::Kind::EmptyName),
                            QueueError::of(QueueError::Kind::NameTooLong))) {
    return err(std::move(*bad));
  }
  return Queue(store, name);
}

Bytes Queue::message_key(uint64_t id) const { return queue::message_key(name_, id); }

QueueResult<uint64_t> Queue::next_id() const {
  const auto stored = store_->get(next_key_);
  // A queue that was never pushed to starts at id 1.
  if (!stored) return uint64_t{1};
  // The counter must be exactly 8 little-endian bytes; any other length is InvalidEncoding rather
  // than a guess.
  if (stored->size() != 8) return fail(QueueError::Kind::InvalidEncoding);
  return get_u64_le(stored->data());
}

QueueResult<uint64_t> Queue::push_with_options(BytesView payload, int64_t available_at_ms, int32_t priority) {
  // The committed counter is judged before the transaction begins, so that a
  // refused push begins none; push_in then reads the same counter through it.
  ORVANE_ASSIGN(const uint64_t id, next_id());
  // An id at the u64 maximum is refused, because the counter could not advance past it.
  if (!checked_next(id)) return fail(QueueError::Kind::IdSpaceExhausted);
  auto tx = store_->begin();
  if (!tx) return fail_store(std::move(tx).error());
  // A payload too long to encode drops the begun transaction uncommitted.
  auto pushed = push_in(*tx, payload, available_at_ms, priority);
  if (!pushed) return err(from_staged(pushed.error()));
  if (auto done = tx->commit(); !done) return fail_store(std::move(done).error());
  return *pushed;
}

messaging::StagedResult<uint64_t> Queue::push_in(storage::Transaction& tx, BytesView payload, int64_t available_at_ms,
                                                 int32_t priority) const {
  // The counter is taken through `tx`, so its change commits or is dropped together with the
  // message.
  ORVANE_ASSIGN(const uint64_t id, messaging::take_counter(tx, next_key_, 1));
  QueueMessage m;
  m.id = id;
  m.priority = priority;
  m.available_at_ms = available_at_ms;
  m.payload = payload;
  auto value = encode_message(m);
  // encode_message fails only for a payload that does not fit its length field.
  if (!value) return fail(StagedWriteError::Kind::PayloadTooLarge);
  if (auto put = tx.put_internal(message_key(id), *value); !put) {
    return fail_store(std::move(put).error());
  }
  return id;
}

messaging::StagedResult<uint64_t> push_queue(storage::Transaction& tx, BytesView name, BytesView payload,
                                             int64_t available_at_ms, int32_t priority) {
  // The handle is made over the transaction's store only to reuse the name checks and keys; its
  // name errors map onto the staged kinds.
  auto q = Queue::make(tx.store(), name);
  if (!q) {
    const bool empty = q.error().kind == QueueError::Kind::EmptyName;
    return fail(empty ? StagedWriteError::Kind::EmptyName : StagedWriteError::Kind::NameTooLong);
  }
  // The message holds its id, so it is encoded once the id is taken; its one
  // failure, a payload too long, is found before the counter is read.
  if (!fits_u32_length(payload)) return fail(StagedWriteError::Kind::PayloadTooLarge);
  return q->push_in(tx, payload, available_at_ms, priority);
}

QueueResult<std::optional<ClaimedMessage>> Queue::claim(int64_t now_ms, int64_t lease_duration_ms) {
  // The lease end is computed first, so an overflowing duration fails before the index is
  // consulted.
  const auto lease_until = add_duration(now_ms, lease_duration_ms);
  if (!lease_until) return fail(QueueError::Kind::TimeOverflow);
  const QueueState* state = find_queue(*store_, name_, message_prefix_);
  if (state == nullptr) return std::optional<ClaimedMessage>{};
  // One bad record anywhere in the queue blocks every claim until it is dealt with.
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  const Bytes* suffix = state->best_due(now_ms);
  if (suffix == nullptr) return std::optional<ClaimedMessage>{};

  const Bytes key = message_prefix_ + *suffix;
  const auto stored = store_->get(key);
  // A key the index names but the store lacks, or cannot decode, is treated as InvalidEncoding.
  std::optional<QueueMessage> m = stored ? decode_message(stored->view()) : std::nullopt;
  if (!m) return fail(QueueError::Kind::InvalidEncoding);
  // Attempts at the u32 maximum cannot count one more delivery.
  if (m->attempts == UINT32_MAX) return fail(QueueError::Kind::AttemptsExhausted);
  m->state = MessageState::Leased;
  // Attempts double as the lease generation: a message claimed twice before has attempts 3 after
  // this claim, and ack must pass 3.
  m->attempts += 1;
  m->lease_until_ms = *lease_until;
  ORVANE_ASSIGN(Bytes value, encode_message(*m));
  if (auto put = store_->put_internal(key, value); !put) return fail_store(std::move(put).error());
  // The claim is counted only after the write succeeded.
  storage::StoreMetrics::add(store_->metrics().queue_claims, 1);

  ClaimedMessage out;
  out.id = m->id;
  out.attempts = m->attempts;
  out.priority = m->priority;
  out.available_at_ms = m->available_at_ms;
  out.lease_until_ms = m->lease_until_ms;
  out.lease_generation = m->attempts;
  value.erase(0, kMessageFixedSize);  // the stored payload, without a second copy
  out.payload = std::move(value);
  return std::optional<ClaimedMessage>(std::move(out));
}

QueueResult<Queue::Lease> Queue::find_lease(uint64_t id, uint32_t lease_generation) const {
  Lease lease{message_key(id), {}};
  const auto stored = store_->get(lease.key);
  // Checks run in order: not found, undecodable, not leased, then wrong generation. lease_until_ms
  // is never compared, so an expired lease can still be settled by its generation.
  if (!stored) return err(QueueError::with_values(QueueError::Kind::MessageNotFound, id));
  const std::optional<QueueMessage> m = decode_message(stored->view());
  if (!m) return fail(QueueError::Kind::InvalidEncoding);
  if (m->state != MessageState::Leased) return err(QueueError::with_values(QueueError::Kind::NotLeased, m->id));
  if (m->attempts != lease_generation) {
    return err(QueueError::with_values(QueueError::Kind::GenerationMismatch, m->id, m->attempts, lease_generation));
  }
  lease.message = *m;
  return lease;
}

QueueResult<Unit> Queue::rewrite(const Lease& lease, MessageState state, int64_t available_at_ms) {
  QueueMessage m = lease.message;
  m.state = state;
  // Ending a lease clears its end time; the attempts stay, so the next claim raises the generation
  // again.
  m.lease_until_ms = 0;
  m.available_at_ms = available_at_ms;
  ORVANE_ASSIGN(const Bytes value, encode_message(m));
  if (auto put = store_->put_internal(lease.key, value); !put) return fail_store(std::move(put).error());
  return Unit{};
}

QueueResult<Unit> Queue::ack(uint64_t id, uint32_t lease_generation) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  // The message is deleted outright. The counter only moves forward, so the id is not handed out
  // again.
  if (auto done = store_->delete_internal(lease.key); !done) return fail_store(std::move(done).error());
  storage::StoreMetrics::add(store_->metrics().queue_acks, 1);
  return Unit{};
}

QueueResult<Unit> Queue::nack(uint64_t id, uint32_t lease_generation, int64_t available_at_ms) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  return rewrite(lease, MessageState::Ready, available_at_ms);
}

QueueResult<Unit> Queue::dead_letter(uint64_t id, uint32_t lease_generation) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  // A dead message keeps its availability time and is no longer offered to claims once marked
  // Dead.
  return rewrite(lease, MessageState::Dead, lease.message.available_at_ms);
}

QueueResult<uint64_t> Queue::purge_dead() {
  const QueueState* state = find_queue(*store_, name_, message_prefix_);
  if (state == nullptr) return uint64_t{0};
  // As with claim, one undecodable record blocks the purge.
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  if (state->dead_suffixes().empty()) return uint64_t{0};
  // The keys are copied out first: the commit below changes the index.
  std::vector<Bytes> keys;
  keys.reserve(state->dead_suffixes().size());
  for (const Bytes& suffix : state->dead_suffixes()) keys.push_back(message_prefix_ + suffix);
  auto tx = store_->begin();
  if (!tx) return fail_store(std::move(tx).error());
  // An error returns before the commit, so a failed purge deletes no message.
  for (const Bytes& key : keys) {
    if (auto done = tx->delete_internal(key); !done) return fail_store(std::move(done).error());
  }
  if (auto done = tx->commit(); !done) return fail_store(std::move(done).error());
  // The count is of the keys the committed transaction deleted.
  return static_cast<uint64_t>(keys.size());
}

QueueResult<QueueStats> Queue::stats() {
  const QueueState* state = find_queue(*store_, name_, message_prefix_);
  if (state == nullptr) return QueueStats{};
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  // The counts come from the index without a walk.
  return state->stats();
}

QueueResult<QueueStats> aggregate_stats(const storage::Store& store) {
  QueueStats stats;
  std::optional<QueueError::Kind> failure;
  store.walk_prefix(kQueuePrefix, false, [&](BytesView key, BytesView value) {
    // Only message keys are counted; counters and any other records under the queue prefix are
    // skipped.
    if (!is_message_key(key)) return true;
    const std::optional<QueueMessage> m = decode_message(value);
    if (!m) {
      failure = QueueError::Kind::InvalidEncoding;
      return false;
    }
    // Any state other than Ready or Leased is counted as dead.
    uint64_t& by_state = m->state == MessageState::Ready    ? stats.ready
                         : m->state == MessageState::Leased ? stats.leased
                                                            : stats.dead;
    // The total is raised first. An overflow in either count stops the walk and fails the whole
    // call.
    if (!checked_increment(stats.total) || !checked_increment(by_state)) {
      failure = QueueError::Kind::CountOverflow;
      return false;
    }
    // oldest_ready_at_ms ends as the smallest availability time among Ready messages of all
    // queues, and stays empty when none is Ready.
    if (m->state == MessageState::Ready &&
        (!stats.oldest_ready_at_ms || m->available_at_ms < *stats.oldest_ready_at_ms)) {
      stats.oldest_ready_at_ms = m->available_at_ms;
    }
    return true;
  });
  // Only the first failure is reported, since the walk stops at it.
  if (failure) return err(QueueError::of(*failure));
  return stats;
}

}  // namespace orvane::queue
