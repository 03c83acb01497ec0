#pragma once
// Operations staged by a Python Transaction and what their commit produces.
//
// How an area adds a staged kind (in its own binding file, no shared edit):
//
//   class PushQueueOperation final : public PendingOperation {
//    public:
//     PushQueueOperation(Bytes queue, Bytes payload, int64_t at, int32_t prio)
//         : PendingOperation(OperationKind::PushQueue), queue_(std::move(queue)), ... {}
//     OperationOutcome apply(storage::Transaction& tx) const override {
//       auto r = queue::push_queue(tx, queue_, payload_, at_, prio_);
//       if (!r.ok()) return err(OperationError::domain(r.error()));   // OrvaneStoreError + text
//       return result(OperationResult::queue(*r));                     // {"kind": "queue", "id": n}
//     }
//    private:
//     Bytes queue_, payload_; int64_t at_; int32_t prio_;
//   };
//
// and its staging method (see methods.h) converts the arguments, then
//
//   return stage_returning_index(self, std::make_unique<PushQueueOperation>(...));
//
// `apply` runs at commit, in staging order, inside the commit's one engine
// transaction, with no lock held and the interpreter lock kept. It must not
// touch Python objects: it returns a C++ OperationResult (or none) or an
// OperationError that the commit raises after the engine store is back in its
// slot. The first error abandons the whole engine transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <Python.h>

#include "common/bytes.h"
#include "common/result.h"
#include "py.h"
#include "storage/engine/engine.h"

namespace orvane::py {

// The 22 staged kinds, in declaration order; each is named after the
// Transaction method that stages it.
enum class OperationKind : uint8_t {
  Put = 0,
  Delete,
  UpsertRecord,
  DeleteRecord,
  EnqueueJob,
  PushQueue,
  AppendStream,
  PublishTopic,
  EmitEvent,
  PutObject,
  PutLinkedObject,
  LinkObject,
  UnlinkObject,
  RequestRpc,
  CreateWorkflow,
  SetWorkflowStep,
  WaitForSignal,
  SignalWorkflow,
  WaitUntil,
  CompleteWorkflow,
  FailWorkflow,
  CancelWorkflow,
};
inline constexpr int kOperationKindCount = 22;

// "put", "delete", "upsert_record", ... "cancel_workflow".
const char* operation_kind_name(OperationKind kind) noexcept;

// The value one committed operation produced. Build it with the factories;
// `py_operation_result` gives its dict, "kind" first.
struct OperationResult {
  enum class Kind : uint8_t {
    Job = 0,         // {"kind": "job", "id": 16 bytes}
    Queue,           // {"kind": "queue", "id": int}
    Stream,          // {"kind": "stream", "offset": int}
    Topic,           // {"kind": "topic", "offset": int}
    Outbox,          // {"kind": "outbox", "tx_id": int, "nonce": 16 bytes}
    Object,          // {"kind": "object", "id": 32 bytes}
    ObjectUnlink,    // {"kind": "object_unlink", "removed": bool}
    Rpc,             // {"kind": "rpc", "tx_id": int, "nonce": 16 bytes}
    Workflow,        // {"kind": "workflow", "id": 16 bytes}
    WorkflowSignal,  // {"kind": "workflow_signal", "signaled": bool}
    WorkflowCancel,  // {"kind": "workflow_cancel", "cancelled": bool}
  };
  Kind kind = Kind::Job;
  uint64_t number = 0;  // queue message id, stream/topic offset, outbox/rpc transaction id
  Bytes id;             // job/object/workflow id, outbox/rpc nonce
  bool answer = false;  // removed, signaled, cancelled

  static OperationResult job(BytesView id16) { return {Kind::Job, 0, Bytes(id16), false}; }
  static OperationResult queue(uint64_t message_id) { return {Kind::Queue, message_id, {}, false}; }
  static OperationResult stream(uint64_t offset) { return {Kind::Stream, offset, {}, false}; }
  static OperationResult topic(uint64_t offset) { return {Kind::Topic, offset, {}, false}; }
  static OperationResult outbox(uint64_t tx_id, BytesView nonce16) { return {Kind::Outbox, tx_id, Bytes(nonce16), false}; }
  static OperationResult object(BytesView id32) { return {Kind::Object, 0, Bytes(id32), false}; }
  static OperationResult object_unlink(bool removed) { return {Kind::ObjectUnlink, 0, {}, removed}; }
  static OperationResult rpc(uint64_t tx_id, BytesView nonce16) { return {Kind::Rpc, tx_id, Bytes(nonce16), false}; }
  static OperationResult workflow(BytesView id16) { return {Kind::Workflow, 0, Bytes(id16), false}; }
  static OperationResult workflow_signal(bool signaled) { return {Kind::WorkflowSignal, 0, {}, signaled}; }
  static OperationResult workflow_cancel(bool cancelled) { return {Kind::WorkflowCancel, 0, {}, cancelled}; }
};

// The result dict of one operation (new reference, or nullptr with an error).
PyObject* py_operation_result(const OperationResult& result) noexcept;

// Why a staged operation failed, kept as a C++ value until the commit has
// handed the engine store back; `raise` then makes the Python exception.
class OperationError {
 public:
  // An engine error of the core kinds: raised through map_engine_error.
  static OperationError engine(storage::EngineError error) { return OperationError(std::move(error)); }
  // A domain error: raised as OrvaneStoreError with its display text.
  static OperationError domain(std::string text) { return OperationError(std::move(text)); }
  // A domain error value with a `message()` giving its display text.
  template <class E>
    requires requires(const E& e) { e.message(); }
  static OperationError domain(const E& error) {
    return OperationError(std::string(error.message()));
  }

  PyObject* raise() const noexcept;

 private:
  explicit OperationError(storage::EngineError e) : v_(std::move(e)) {}
  explicit OperationError(std::string text) : v_(std::move(text)) {}
  std::variant<storage::EngineError, std::string> v_;
};

using OperationOutcome = Result<std::optional<OperationResult>, OperationError>;

inline OperationOutcome no_result() { return OperationOutcome(std::optional<OperationResult>()); }
inline OperationOutcome result(OperationResult r) { return OperationOutcome(std::optional<OperationResult>(std::move(r))); }

// One staged operation of a kind other than put and delete (those two are
// kept without an object of their own, see staged_operations.h). Payloads are
// owned copies made at staging. Operations are released with the interpreter
// lock held and no slot mutex held.
class PendingOperation {
 public:
  explicit PendingOperation(OperationKind kind) : kind_(kind) {}
  virtual ~PendingOperation() = default;
  PendingOperation(const PendingOperation&) = delete;
  PendingOperation& operator=(const PendingOperation&) = delete;

  OperationKind kind() const { return kind_; }
  uint8_t kind_index() const { return static_cast<uint8_t>(kind_); }
  const char* kind_name() const { return operation_kind_name(kind_); }

  // Carries the operation out inside the commit's engine transaction.
  virtual OperationOutcome apply(storage::Transaction& tx) const = 0;

 private:
  OperationKind kind_;
};

}  // namespace orvane::py
