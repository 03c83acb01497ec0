// The outbox methods of the Python Store (emit, list, acknowledge, count) and
// the staged Transaction.emit_event. Store methods convert their arguments,
// check the nonce length, run one engine operation under the slot lock (copying
// what it returns), and build the Python result or raise the OutboxError as
// OrvaneStoreError after the unlock.

#include <memory>
#include <optional>
#include <utility>

#include "messaging/outbox.h"
#include "methods.h"

namespace orvane::py {
namespace {

using outbox::EventId;
using outbox::OutboxEvent;

// Error text for require_length in ack_outbox_event. emit_outbox_event takes no nonce argument,
// because the engine supplies the nonce.
constexpr std::string_view kNonceLengthText = "outbox nonce must be exactly 16 bytes";

// Builds the event dict. "id" holds the same (tx_id, nonce) tuple that emit_outbox_event returns,
// next to the separate "tx_id" and "nonce" entries. set_item fails on a null value, so a failed
// tuple, int or bytes build stops here with its error set. The partly filled dict is then freed
// when `dict` goes out of scope.
PyObject* py_event(const OutboxEvent& e) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", Ref::steal(tx_nonce_tuple(e.tx_id, e.nonce))) ||
      !set_item(dict.get(), "tx_id", u64_object(e.tx_id)) || !set_item(dict.get(), "nonce", bytes_object(e.nonce)) ||
      !set_item(dict.get(), "topic", bytes_object(e.topic)) ||
      !set_item(dict.get(), "payload", bytes_object(e.payload)) ||
      !set_item(dict.get(), "created_at_ms", i64_object(e.created_at_ms))) {
    return nullptr;
  }
  return dict.release();
}

// An empty `r` means with_open_store could not run the operation and has already set the Python
// error. Otherwise the count comes back as a non-negative int.
PyObject* outbox_len(PyStore& self, const Args&) {
  auto r = with_open_store(self, [](storage::Store& store) { return outbox::outbox_len(store); });
  if (!r) return nullptr;
  return PyLong_FromUnsignedLongLong(*r);
}

// Topic and payload are borrowed views, not copies. The lambda captures them by reference and runs
// inside this call, so the caller's objects outlive every use. created_at_ms starts at 0 only as a
// placeholder, because conversion overwrites it or fails.
PyObject* emit_outbox_event(PyStore& self, const Args& args) {
  BytesView topic, payload;
  int64_t created_at_ms = 0;
  if (!args.convert("topic", topic, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("created_at_ms", created_at_ms, to_i64)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return outbox::emit_outbox_event(store, topic, payload, created_at_ms); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // The result has the same (tx_id, nonce) shape as the "id" entry of py_event.
  return tx_nonce_tuple(r->value().tx_id, r->value().nonce);
}

// The nonce length is checked before the store is touched, so a wrong-sized nonce raises without
// taking the slot lock. The engine's boolean is returned to Python as True or False.
PyObject* ack_outbox_event(PyStore& self, const Args& args) {
  uint64_t tx_id = 0;
  BytesView nonce;
  if (!args.convert("tx_id", tx_id, to_u64) || !args.convert("nonce", nonce, to_bytes) ||
      !require_length(nonce, outbox::kNonceSize, kNonceLengthText)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) { return outbox::ack_outbox_event(store, tx_id, nonce); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return boolean(r->value());
}

// When the caller omits them, after_tx_id stays absent (None → nullopt) and limit keeps its
// default of 100.
PyObject* outbox_events_after(PyStore& self, const Args& args) {
  std::optional<uint64_t> after;
  uint64_t limit = 100;
  if (!args.convert("after_tx_id", after, to_optional(to_u64)) || !args.convert("limit", limit, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return outbox::outbox_events_after(store, after, limit); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // The events are already copied out of the store, so their dicts are built after the unlock. If
  // one event fails, the whole list is dropped and null is returned.
  return py_list(r->value(), py_event);
}

// ---- Staged emit_event ---------------------------------------------------------------

class EmitEventOperation final : public PendingOperation {
 public:
  // Owns Bytes copies of topic and payload, because apply runs at commit, after this staging call
  // has returned.
  EmitEventOperation(Bytes topic, Bytes payload, int64_t created_at_ms)
      : PendingOperation(OperationKind::EmitEvent),
        topic_(std::move(topic)),
        payload_(std::move(payload)),
        created_at_ms_(created_at_ms) {}
  // Runs inside the commit's engine transaction. A failure becomes a domain error carrying the
  // engine error's message text, and it is raised only after the commit. Success yields {"kind":
  // "outbox", "tx_id": n, "nonce": 16 bytes}.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = outbox::emit_event(tx, topic_, payload_, created_at_ms_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::outbox(id->tx_id, id->nonce));
  }

 private:
  Bytes topic_, payload_;
  int64_t created_at_ms_;
};

// Uses to_bytes_copy rather than to_bytes as the store methods do, because the values must live
// until commit.
PyObject* tx_emit_event(PyTransaction& self, const Args& args) {
  Bytes topic, payload;
  int64_t created_at_ms = 0;
  if (!args.convert("topic", topic, to_bytes_copy) || !args.convert("payload", payload, to_bytes_copy) ||
      !args.convert("created_at_ms", created_at_ms, to_i64)) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<EmitEventOperation>(std::move(topic), std::move(payload), created_at_ms));
}

// Each docstring starts with "name($self, …)\n--\n\n", the form CPython reads as the method's text
// signature.
const MethodRegistrar store_methods(
    MethodOwner::Store, "outbox",
    {
        store_method<"outbox_len($self)\n--\n\n", outbox_len, ArgumentCause::Original>(),
        store_method<"emit_outbox_event($self, topic, payload, created_at_ms)\n--\n\n",
                     emit_outbox_event, ArgumentCause::Original>(),
        store_method<"ack_outbox_event($self, tx_id, nonce)\n--\n\n", ack_outbox_event, ArgumentCause::Original>(),
        store_method<"outbox_events_after($self, after_tx_id=None, limit=100)\n--\n\n",
                     outbox_events_after, ArgumentCause::Original>(),
    });

const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "outbox",
    {
        transaction_method<"emit_event($self, topic, payload, created_at_ms)\n--\n\n",
                           tx_emit_event, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
