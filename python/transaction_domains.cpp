// The Transaction staging methods of the domain areas and their staged kinds.
// A staging method converts its arguments, copies them into a PendingOperation
// and stages it; the work happens at commit, inside the commit's engine
// transaction, through the transaction-scoped domain operations.

#include <memory>
#include <utility>

#include "methods.h"
#include "objects/objects.h"
#include "transaction_domains.h"

namespace orvane::py {
namespace {

namespace td = orvane::transaction_domains;
using objects::ObjectId;

// ---- Object kinds -----------------------------------------------------------------

class PutObjectOperation final : public PendingOperation {
 public:
  explicit PutObjectOperation(Bytes content)
      : PendingOperation(OperationKind::PutObject), content_(std::move(content)) {}
  // Runs inside the commit's engine transaction. A domain failure becomes this operation's error;
  // a success gives the new object's id as its result entry.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = td::put_object(tx, content_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::object(objects::id_view(id.value())));
  }

 private:
  Bytes content_;
};

class PutLinkedObjectOperation final : public PendingOperation {
 public:
  PutLinkedObjectOperation(Bytes content, Bytes ns, Bytes name)
      : PendingOperation(OperationKind::PutLinkedObject),
        content_(std::move(content)),
        ns_(std::move(ns)),
        name_(std::move(name)) {}
  // The content and both name parts go to one transaction-scoped call; as for a plain put, the
  // object id it returns is the result entry.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = td::put_linked_object(tx, content_, ns_, name_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::object(objects::id_view(id.value())));
  }

 private:
  Bytes content_, ns_, name_;
};

class LinkObjectOperation final : public PendingOperation {
 public:
  // The id arrives already length-checked and copied into an ObjectId, so the operation keeps no
  // view of the caller's bytes.
  LinkObjectOperation(Bytes ns, Bytes name, const ObjectId& id)
      : PendingOperation(OperationKind::LinkObject), ns_(std::move(ns)), name_(std::move(name)), id_(id) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto linked = td::link_object(tx, ns_, name_, id_);
    if (!linked.ok()) return err(OperationError::domain(linked.error()));
    // A successful link adds no result entry for this staging index.
    return no_result();
  }

 private:
  Bytes ns_, name_;
  ObjectId id_;
};

class UnlinkObjectOperation final : public PendingOperation {
 public:
  UnlinkObjectOperation(Bytes ns, Bytes name)
      : PendingOperation(OperationKind::UnlinkObject), ns_(std::move(ns)), name_(std::move(name)) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto removed = td::unlink_object(tx, ns_, name_);
    if (!removed.ok()) return err(OperationError::domain(removed.error()));
    // The value the domain call returns for the unlink is recorded as the result entry.
    return result(OperationResult::object_unlink(removed.value()));
  }

 private:
  Bytes ns_, name_;
};

// ---- Queue, stream and topic kinds --------------------------------------------------

class PushQueueOperation final : public PendingOperation {
 public:
  // available_at_ms and priority are stored exactly as the staging method converted them, as int64
  // and int32.
  PushQueueOperation(Bytes queue, Bytes payload, int64_t available_at_ms, int32_t priority)
      : PendingOperation(OperationKind::PushQueue),
        queue_(std::move(queue)),
        payload_(std::move(payload)),
        available_at_ms_(available_at_ms),
        priority_(priority) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = td::push_queue(tx, queue_, payload_, available_at_ms_, priority_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::queue(id.value()));
  }

 private:
  Bytes queue_, payload_;
  int64_t available_at_ms_;
  int32_t priority_;
};

// An append to the stream of `name`: staged as append_stream or publish_topic
// (a topic is the stream of its name), which differ only in their result.
class AppendEntryOperation final : public PendingOperation {
 public:
  AppendEntryOperation(OperationKind kind, Bytes name, Bytes payload)
      : PendingOperation(kind), name_(std::move(name)), payload_(std::move(payload)) {}
  // Both kinds make the same stream append. Only the result tag differs, and kind() picks it when
  // the operation is applied.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto offset = td::append_stream(tx, name_, payload_);
    if (!offset.ok()) return err(OperationError::domain(offset.error()));
    // PublishTopic tags the offset as a topic result, and any other kind tags it as a stream
    // result.
    return result(kind() == OperationKind::PublishTopic ? OperationResult::topic(offset.value())
                                                        : OperationResult::stream(offset.value()));
  }

 private:
  Bytes name_, payload_;
};

// ---- Object staging methods ----------------------------------------------------------

PyObject* tx_put_object(PyTransaction& self, const Args& args) {
  // The content is converted into Bytes that the operation owns, because the operation is applied
  // only at commit, after this call has returned.
  Bytes content;
  if (!args.convert("content", content, to_bytes_copy)) return nullptr;
  return stage_returning_index(self, std::make_unique<PutObjectOperation>(std::move(content)));
}

PyObject* tx_put_linked_object(PyTransaction& self, const Args& args) {
  Bytes content, ns, name;
  // The arguments convert in signature order, and the first failure ends the call. The finished
  // test comes only afterwards, inside stage_returning_index, so a bad argument on a finished
  // transaction raises the conversion error.
  if (!args.convert("content", content, to_bytes_copy) || !args.convert("namespace", ns, to_bytes_copy) ||
      !args.convert("name", name, to_bytes_copy)) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<PutLinkedObjectOperation>(std::move(content), std::move(ns), std::move(name)));
}

PyObject* tx_link_object(PyTransaction& self, const Args& args) {
  Bytes ns, name;
  // The id is only viewed. It is checked against the object id size and copied into an ObjectId
  // before this call returns, so it needs no owned Bytes.
  BytesView id_bytes;
  if (!args.convert("namespace", ns, to_bytes_copy) || !args.convert("name", name, to_bytes_copy) ||
      !args.convert("id", id_bytes, to_bytes) ||
      !require_length(id_bytes, objects::kObjectIdSize, "object id must be exactly 32 bytes")) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<LinkObjectOperation>(std::move(ns), std::move(name), objects::id_from_view(id_bytes)));
}

PyObject* tx_unlink_object(PyTransaction& self, const Args& args) {
  Bytes ns, name;
  if (!args.convert("namespace", ns, to_bytes_copy) || !args.convert("name", name, to_bytes_copy)) return nullptr;
  return stage_returning_index(self, std::make_unique<UnlinkObjectOperation>(std::move(ns), std::move(name)));
}

// ---- Queue, stream and topic staging methods ------------------------------------------

PyObject* tx_push_queue(PyTransaction& self, const Args& args) {
  Bytes queue, payload;
  // These start at the signature's keyword-only defaults of 0.
  int64_t available_at_ms = 0;
  int32_t priority = 0;
  if (!args.convert("queue", queue, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy) ||
      !args.convert("available_at_ms", available_at_ms, to_i64) || !args.convert("priority", priority, to_i32)) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<PushQueueOperation>(std::move(queue), std::move(payload), available_at_ms, priority));
}

template <OperationKind K>
PyObject* tx_append_entry(PyTransaction& self, const Args& args) {
  // The name is chosen at compile time, so an error for the name argument names the parameter of
  // its own signature: publish_topic reads "topic" and append_stream reads "stream".
  constexpr const char* name_arg = K == OperationKind::PublishTopic ? "topic" : "stream";
  Bytes name, payload;
  if (!args.convert(name_arg, name, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy)) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<AppendEntryOperation>(K, std::move(name), std::move(payload)));
}

// Registers these staging methods on the Transaction type under the "transaction_domains" group.
// Each string is a CPython text signature: the part before "\n--\n\n" becomes the method's
// __text_signature__.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "transaction_domains",
    {
        transaction_method<"put_object($self, content)\n--\n\n", tx_put_object>(),
        transaction_method<"put_linked_object($self, content, namespace, name)\n--\n\n", tx_put_linked_object>(),
        transaction_method<"link_object($self, namespace, name, id)\n--\n\n", tx_link_object>(),
        transaction_method<"unlink_object($self, namespace, name)\n--\n\n", tx_unlink_object>(),
        transaction_method<"push_queue($self, queue, payload, *, available_at_ms=0, priority=0)\n--\n\n",
                           tx_push_queue, ArgumentCause::Original>(),
        transaction_method<"append_stream($self, stream, payload)\n--\n\n",
                           tx_append_entry<OperationKind::AppendStream>, ArgumentCause::Original>(),
        transaction_method<"publish_topic($self, topic, payload)\n--\n\n",
                           tx_append_entry<OperationKind::PublishTopic>, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
