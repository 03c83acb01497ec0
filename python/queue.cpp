// The queue methods of the Python Store: push, claim, ack, nack, dead-letter,
// statistics and purge of dead messages; and Transaction.push_queue.
//
// Each Store method converts its arguments in signature order, builds the queue
// handle and makes one queue call under the slot lock (copying the answer into
// C++ values), and after the unlock builds the Python result or raises the
// QueueError text as OrvaneStoreError. Engine failures inside a queue call keep
// that class too ("store error: ..."). Transaction.push_queue only stages the
// push; the commit runs it through the engine transaction.

#include <memory>
#include <optional>
#include <utility>

#include "common/checked.h"
#include "messaging/queue.h"
#include "methods.h"

namespace orvane::py {
namespace {

using queue::ClaimedMessage;
using queue::Queue;
using queue::QueueError;
using queue::QueueStats;
template <class T>
using QueueResult = queue::QueueResult<T>;


// Builds the handle of `name` and runs `call(Queue&)` on it.
template <class F>
auto on_queue(storage::Store& store, BytesView name, F&& call) -> decltype(call(std::declval<Queue&>())) {
  auto q = Queue::make(store, name);
  if (!q) return q.take_error();
  return call(*q);
}

// ---- Python results ----------------------------------------------------------------

// {"id", "payload", "attempts", "priority", "available_at_ms", "lease_until_ms", "lease_generation"}.
PyObject* py_message(const ClaimedMessage& m) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", u64_object(m.id)) ||
      !set_item(dict.get(), "payload", bytes_object(m.payload)) ||
      !set_item(dict.get(), "attempts", u64_object(m.attempts)) ||
      !set_item(dict.get(), "priority", i64_object(m.priority)) ||
      !set_item(dict.get(), "available_at_ms", i64_object(m.available_at_ms)) ||
      !set_item(dict.get(), "lease_until_ms", i64_object(m.lease_until_ms)) ||
      !set_item(dict.get(), "lease_generation", u64_object(m.lease_generation))) {
    return nullptr;
  }
  return dict.release();
}

// How far `now_ms` is past the oldest ready message: none without a ready
// message or when the difference passes the i64 maximum, 0 when not past.
// Nothing is clamped.
std::optional<int64_t> ready_lag_ms(int64_t now_ms, const std::optional<int64_t>& oldest) {
  if (!oldest) return std::nullopt;
  if (now_ms <= *oldest) return 0;
  return checked_sub(now_ms, *oldest);
}

// {"ready", "leased", "dead", "total"} and, when now_ms was given, "ready_lag_ms".
PyObject* py_stats(const QueueStats& s, const std::optional<int64_t>& now_ms) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "ready", u64_object(s.ready)) ||
      !set_item(dict.get(), "leased", u64_object(s.leased)) || !set_item(dict.get(), "dead", u64_object(s.dead)) ||
      !set_item(dict.get(), "total", u64_object(s.total))) {
    return nullptr;
  }
  if (now_ms) {
    const std::optional<int64_t> lag = ready_lag_ms(*now_ms, s.oldest_ready_at_ms);
    if (!set_item(dict.get(), "ready_lag_ms", lag ? i64_object(*lag) : Ref::steal(none()))) return nullptr;
  }
  return dict.release();
}

PyObject* none_result(std::optional<QueueResult<Unit>>& r) {
  return answer(r, [](Unit) { return none(); });
}

// ---- Methods ------------------------------------------------------------------------

PyObject* store_push_queue(PyStore& self, const Args& args) {
  BytesView name, payload;
  int64_t available_at_ms = 0;
  int32_t priority = 0;
  if (!args.convert("name", name, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("available_at_ms", available_at_ms, to_i64) || !args.convert("priority", priority, to_i32)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return q.push_with_options(payload, available_at_ms, priority); });
  });
  return answer(r, [](uint64_t id) { return u64_object(id).release(); });
}

PyObject* store_claim_queue(PyStore& self, const Args& args) {
  BytesView name;
  int64_t now_ms = 0;
  uint64_t lease_duration_ms = 0;
  if (!args.convert("name", name, to_bytes) || !args.convert("now_ms", now_ms, to_i64) ||
      !args.convert("lease_duration_ms", lease_duration_ms, to_u64)) {
    return nullptr;
  }
  // A duration of 2^63 or more arrives negative and is refused as an overflow.
  const int64_t lease = as_signed_bits(lease_duration_ms);
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return q.claim(now_ms, lease); });
  });
  return answer(r, [](const std::optional<ClaimedMessage>& claimed) { return claimed ? py_message(*claimed) : none(); });
}

// ack_queue and dead_letter_queue: (name, id, lease_generation), ending the
// lease as `End` does.
template <QueueResult<Unit> (Queue::*End)(uint64_t, uint32_t)>
PyObject* store_end_lease(PyStore& self, const Args& args) {
  BytesView name;
  uint64_t id = 0;
  uint32_t lease_generation = 0;
  if (!args.convert("name", name, to_bytes) || !args.convert("id", id, to_u64) ||
      !args.convert("lease_generation", lease_generation, to_u32)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return (q.*End)(id, lease_generation); });
  });
  return none_result(r);
}

PyObject* store_nack_queue(PyStore& self, const Args& args) {
  BytesView name;
  uint64_t id = 0;
  uint32_t lease_generation = 0;
  int64_t available_at_ms = 0;
  if (!args.convert("name", name, to_bytes) || !args.convert("id", id, to_u64) ||
      !args.convert("lease_generation", lease_generation, to_u32) ||
      !args.convert("available_at_ms", available_at_ms, to_i64)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return q.nack(id, lease_generation, available_at_ms); });
  });
  return none_result(r);
}

PyObject* store_queue_stats(PyStore& self, const Args& args) {
  BytesView name;
  std::optional<int64_t> now_ms;
  if (!args.convert("name", name, to_bytes) || !args.convert("now_ms", now_ms, to_optional(to_i64))) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return q.stats(); });
  });
  return answer(r, [&](const QueueStats& stats) { return py_stats(stats, now_ms); });
}

PyObject* store_purge_dead_queue(PyStore& self, const Args& args) {
  BytesView name;
  if (!args.convert("name", name, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) {
    return on_queue(store, name, [&](Queue& q) { return q.purge_dead(); });
  });
  return answer(r, [](uint64_t id) { return u64_object(id).release(); });
}

// ---- Transaction staging ---------------------------------------------------------------

class PushQueueOperation final : public PendingOperation {
 public:
  PushQueueOperation(Bytes queue, Bytes payload, int64_t available_at_ms, int32_t priority)
      : PendingOperation(OperationKind::PushQueue),
        queue_(std::move(queue)),
        payload_(std::move(payload)),
        available_at_ms_(available_at_ms),
        priority_(priority) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = queue::push_queue(tx, queue_, payload_, available_at_ms_, priority_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::queue(id.value()));
  }

 private:
  Bytes queue_, payload_;
  int64_t available_at_ms_;
  int32_t priority_;
};

PyObject* tx_push_queue(PyTransaction& self, const Args& args) {
  Bytes queue, payload;
  int64_t available_at_ms = 0;
  int32_t priority = 0;
  if (!args.convert("queue", queue, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy) ||
      !args.convert("available_at_ms", available_at_ms, to_i64) || !args.convert("priority", priority, to_i32)) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<PushQueueOperation>(std::move(queue), std::move(payload), available_at_ms, priority));
}

const MethodRegistrar store_methods(
    MethodOwner::Store, "queue",
    {
        store_method<"push_queue($self, name, payload, *, available_at_ms=0, priority=0)\n--\n\n",
                     store_push_queue, ArgumentCause::Original>(),
        store_method<"claim_queue($self, name, now_ms, lease_duration_ms)\n--\n\n",
                     store_claim_queue, ArgumentCause::Original>(),
        store_method<"ack_queue($self, name, id, lease_generation)\n--\n\n",
                     store_end_lease<&Queue::ack>, ArgumentCause::Original>(),
        store_method<"nack_queue($self, name, id, lease_generation, available_at_ms)\n--\n\n",
                     store_nack_queue, ArgumentCause::Original>(),
        store_method<"dead_letter_queue($self, name, id, lease_generation)\n--\n\n",
                     store_end_lease<&Queue::dead_letter>, ArgumentCause::Original>(),
        store_method<"queue_stats($self, name, *, now_ms=None)\n--\n\n", store_queue_stats, ArgumentCause::Original>(),
        store_method<"purge_dead_queue($self, name)\n--\n\n", store_purge_dead_queue, ArgumentCause::Original>(),
    });

// Under "staged_queue", after the staged object writes (see python/objects.cpp).
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "staged_queue",
    {
        transaction_method<"push_queue($self, queue, payload, *, available_at_ms=0, priority=0)\n--\n\n",
                           tx_push_queue, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
