// The stream and topic methods of the Python Store: appends and publishes,
// reads by offset, the tail offset, and the subscription cursors of topics.
// Each converts its arguments, opens the stream or topic handle and runs one
// operation under the slot lock (copying what it returns), and after the
// unlock builds the Python result or raises the MessagingError text as
// OrvaneStoreError. Transaction.append_stream and Transaction.publish_topic
// only stage the append; the commit runs it through the engine transaction.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "messaging/stream.h"
#include "methods.h"

namespace orvane::py {
namespace {

using messaging::MessagingError;
using messaging::MessagingResult;
using messaging::StreamEntry;
using messaging::Topic;

// Runs `f(Topic&)` on the handle of `name` under the slot lock. A stream and
// a topic of one name are one log, so every method goes through a Topic.
template <class F>
auto with_topic(PyStore& self, BytesView name, F&& f) {
  using R = std::invoke_result_t<F&, Topic&>;
  return with_open_store(self, [&](storage::Store& store) -> R {
    auto topic = Topic::open(store, name);
    if (!topic) return topic.take_error();
    return f(*topic);
  });
}

// A list of (offset, payload) tuples in offset order.
PyObject* py_entries(const std::vector<StreamEntry>& entries) {
  return py_list(entries, [](const StreamEntry& e) { return pair_tuple(u64_object(e.offset), bytes_object(e.payload)); });
}

PyObject* py_offset(uint64_t offset) { return PyLong_FromUnsignedLongLong(offset); }

// ---- Methods --------------------------------------------------------------------

// append_stream and publish_topic: the same append.
PyObject* store_append(PyStore& self, const Args& args) {
  BytesView name, payload;
  if (!args.convert("name", name, to_bytes) || !args.convert("payload", payload, to_bytes)) return nullptr;
  auto r = with_topic(self, name, [&](Topic& t) { return t.append(payload); });
  return answer(r, py_offset);
}

// read_stream and read_topic: the same read.
PyObject* store_read(PyStore& self, const Args& args) {
  BytesView name;
  uint64_t offset = 0;
  uint64_t limit = 100;
  if (!args.convert("name", name, to_bytes) || !args.convert("offset", offset, to_u64) ||
      !args.convert("limit", limit, to_u64)) {
    return nullptr;
  }
  auto r = with_topic(self, name, [&](Topic& t) { return t.read_from(offset, limit); });
  return answer(r, py_entries);
}

PyObject* store_stream_tail_offset(PyStore& self, const Args& args) {
  BytesView name;
  if (!args.convert("name", name, to_bytes)) return nullptr;
  auto r = with_topic(self, name, [&](Topic& t) { return t.tail_offset(); });
  return answer(r, [](const std::optional<uint64_t>& tail) { return tail ? py_offset(*tail) : none(); });
}

PyObject* store_poll_topic(PyStore& self, const Args& args) {
  BytesView topic, subscription;
  uint64_t limit = 100;
  if (!args.convert("topic", topic, to_bytes) || !args.convert("subscription", subscription, to_bytes) ||
      !args.convert("limit", limit, to_u64)) {
    return nullptr;
  }
  auto r = with_topic(self, topic, [&](Topic& t) { return t.poll(subscription, limit); });
  return answer(r, py_entries);
}

PyObject* store_acknowledge_topic_through(PyStore& self, const Args& args) {
  BytesView topic, subscription;
  uint64_t offset = 0;
  if (!args.convert("topic", topic, to_bytes) || !args.convert("subscription", subscription, to_bytes) ||
      !args.convert("offset", offset, to_u64)) {
    return nullptr;
  }
  auto r = with_topic(self, topic, [&](Topic& t) { return t.acknowledge_through(subscription, offset); });
  return answer(r, py_offset);
}

PyObject* store_reset_topic_subscription(PyStore& self, const Args& args) {
  BytesView topic, subscription;
  uint64_t next_offset = 0;
  if (!args.convert("topic", topic, to_bytes) || !args.convert("subscription", subscription, to_bytes) ||
      !args.convert("next_offset", next_offset, to_u64)) {
    return nullptr;
  }
  auto r = with_topic(self, topic, [&](Topic& t) { return t.reset_subscription(subscription, next_offset); });
  return answer(r, [](Unit) { return none(); });
}

PyObject* store_topic_subscription_offset(PyStore& self, const Args& args) {
  BytesView topic, subscription;
  if (!args.convert("topic", topic, to_bytes) || !args.convert("subscription", subscription, to_bytes)) {
    return nullptr;
  }
  auto r = with_topic(self, topic, [&](Topic& t) { return t.subscription_state(subscription); });
  return answer(r, py_offset);
}

// ---- Transaction staging ---------------------------------------------------------------

// An append to the stream of `name`: staged as append_stream or publish_topic
// (a topic is the stream of its name), which differ only in their result.
class AppendEntryOperation final : public PendingOperation {
 public:
  AppendEntryOperation(OperationKind kind, Bytes name, Bytes payload)
      : PendingOperation(kind), name_(std::move(name)), payload_(std::move(payload)) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto offset = messaging::append_stream(tx, name_, payload_);
    if (!offset.ok()) return err(OperationError::domain(offset.error()));
    return result(kind() == OperationKind::PublishTopic ? OperationResult::topic(offset.value())
                                                        : OperationResult::stream(offset.value()));
  }

 private:
  Bytes name_, payload_;
};

template <OperationKind K>
PyObject* tx_append_entry(PyTransaction& self, const Args& args) {
  constexpr const char* name_arg = K == OperationKind::PublishTopic ? "topic" : "stream";
  Bytes name, payload;
  if (!args.convert(name_arg, name, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy)) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<AppendEntryOperation>(K, std::move(name), std::move(payload)));
}

const MethodRegistrar store_methods(
    MethodOwner::Store, "messaging",
    {
        store_method<"append_stream($self, name, payload)\n--\n\n", store_append, ArgumentCause::Original>(),
        store_method<"publish_topic($self, name, payload)\n--\n\n", store_append, ArgumentCause::Original>(),
        store_method<"read_stream($self, name, offset=0, limit=100)\n--\n\n", store_read, ArgumentCause::Original>(),
        store_method<"read_topic($self, name, offset=0, limit=100)\n--\n\n", store_read, ArgumentCause::Original>(),
        store_method<"stream_tail_offset($self, name)\n--\n\n", store_stream_tail_offset, ArgumentCause::Original>(),
        store_method<"poll_topic($self, topic, subscription, limit=100)\n--\n\n",
                     store_poll_topic, ArgumentCause::Original>(),
        store_method<"acknowledge_topic_through($self, topic, subscription, offset)\n--\n\n",
                     store_acknowledge_topic_through, ArgumentCause::Original>(),
        store_method<"reset_topic_subscription($self, topic, subscription, next_offset)\n--\n\n",
                     store_reset_topic_subscription, ArgumentCause::Original>(),
        store_method<"topic_subscription_offset($self, topic, subscription)\n--\n\n",
                     store_topic_subscription_offset, ArgumentCause::Original>(),
    });

// Under "staged_stream", after the staged queue writes (see python/objects.cpp).
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "staged_stream",
    {
        transaction_method<"append_stream($self, stream, payload)\n--\n\n",
                           tx_append_entry<OperationKind::AppendStream>, ArgumentCause::Original>(),
        transaction_method<"publish_topic($self, topic, payload)\n--\n\n",
                           tx_append_entry<OperationKind::PublishTopic>, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
