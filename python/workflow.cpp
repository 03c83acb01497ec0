// The workflow methods of the Python Store and the workflow staging of the
// Python Transaction.
//
// A Store method converts its arguments in signature order, checks the length
// of every id ("workflow id must be exactly 16 bytes") before it touches the
// slot, runs one engine workflow call under the slot lock (its answer is a
// plain C++ value), and after the unlock builds the Python answer or raises the
// WorkflowError text as OrvaneStoreError ("store error: ..." included). A
// staging method converts, checks the ids, and stages a copy of its arguments;
// the commit applies it through the engine's transaction forms.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "methods.h"
#include "workflow/workflow.h"

namespace orvane::py {
namespace {

using workflow::WorkflowHistoryEntry;
using workflow::WorkflowHistoryKind;
using workflow::WorkflowId;
using workflow::WorkflowInstance;
using workflow::WorkflowStatus;
using workflow::WorkflowWait;
// Shorthand for the engine's workflow result type, used by no_answer.
template <class T>
using WorkflowResult = workflow::WorkflowResult<T>;

// The length error raised for every workflow id argument, parent ids included, by the Store
// methods and the staging methods alike.
constexpr std::string_view kIdLengthText = "workflow id must be exactly 16 bytes";

// Indexed by the numeric value of a WorkflowStatus, so each name must sit at the position of its
// status, and every status value must be below kStatusCount.
constexpr const char* kStatusNames[workflow::kStatusCount] = {"running", "waiting", "completed", "failed",
                                                               "cancelled"};
// Indexed directly by a history entry's kind, so entry kinds must lie between 0 and
// kTopHistoryKind.
constexpr const char* kHistoryKindNames[workflow::kTopHistoryKind + 1] = {
    "created", "step_changed", "waiting_signal", "signal_received", "waiting_timer",
    "timer_fired", "completed", "failed", "cancelled"};

// ---- Arguments ----------------------------------------------------------------------

// Checks the length of a converted id and copies it.
bool parse_id(BytesView bytes, WorkflowId& id) { return parse_fixed_id(bytes, kIdLengthText, id); }

// An absent parent passes and leaves `id` empty. A parent that is given must have exactly the id
// length; otherwise the length error is raised and false is returned.
bool parse_optional_id(const std::optional<Bytes>& bytes, std::optional<WorkflowId>& id) {
  if (!bytes) return true;
  WorkflowId parsed;
  if (!parse_id(*bytes, parsed)) return false;
  id = parsed;
  return true;
}

// A parent id given as a byte sequence: bytes or a bytearray copied whole, a
// str refused, any other sequence read item by item as integers 0 to 255. At
// most one item more than an id holds is read: that many already fail the
// length check, and a sequence without end cannot hang the call.
bool to_parent_bytes(PyObject* obj, Bytes& out) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return to_byte_like(obj, out);
  Ref it;
  if (!begin_sequence(obj, it)) return false;
  out.clear();
  // At most kIdSize + 1 items are read. Stopping at that size returns true with an oversized
  // result, which parse_optional_id then refuses with the length error.
  while (out.size() <= workflow::kIdSize) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    // PyIter_Next gives null both at the end of the sequence and on an error, so only a null with
    // no pending error counts as the end.
    if (!item) return !PyErr_Occurred();
    uint8_t byte = 0;
    // Each item must convert as an integer from 0 to 255. The first item that does not ends the
    // call with to_u8's failure.
    if (!to_u8(item.get(), byte)) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

// ---- Results ------------------------------------------------------------------------

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

Ref py_wait(const WorkflowWait& wait) {
  // A workflow that is not waiting gets None rather than a dict.
  if (wait.kind == WorkflowWait::Kind::None) return Ref::steal(none());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // A timer wait gives {"kind": "timer", "resume_at_ms": ...}. Any kind other than None and Timer
  // is shown as a signal wait carrying its name.
  const bool ok = wait.kind == WorkflowWait::Kind::Timer
                      ? set_item(dict.get(), "kind", text("timer")) &&
                            set_item(dict.get(), "resume_at_ms", i64_object(wait.resume_at_ms))
                      : set_item(dict.get(), "kind", text("signal")) &&
                            set_item(dict.get(), "name", bytes_object(wait.name));
  // If any insertion fails, null is returned and the partly filled dict is freed with its Ref.
  return ok ? std::move(dict) : nullptr;
}

// The instance dict, keys in the order of the record's fields.
PyObject* py_instance(const WorkflowInstance& w) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first failed insertion, returns null and frees the partial dict through
  // `dict`. parent_id is None when the record holds no parent.
  const bool ok =
      set_item(d, "id", bytes_object(workflow::id_view(w.id))) &&
      set_item(d, "workflow_type", bytes_object(w.workflow_type)) &&
      set_item(d, "status", text(kStatusNames[static_cast<size_t>(w.status)])) &&
      set_item(d, "current_step", bytes_object(w.current_step)) && set_item(d, "state", bytes_object(w.state)) &&
      set_item(d, "parent_id", w.parent_id ? bytes_object(workflow::id_view(*w.parent_id)) : Ref::steal(none())) &&
      set_item(d, "wait", py_wait(w.wait)) && set_item(d, "created_at_ms", i64_object(w.created_at_ms)) &&
      set_item(d, "updated_at_ms", i64_object(w.updated_at_ms));
  return ok ? dict.release() : nullptr;
}

// A workflow that does not exist answers None rather than raising.
PyObject* py_optional_instance(const std::optional<WorkflowInstance>& w) { return w ? py_instance(*w) : none(); }

// {"sequence", "at_ms", "kind", "detail"}
PyObject* py_history(const WorkflowHistoryEntry& entry) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The entry's kind indexes kHistoryKindNames directly.
  const bool ok = set_item(d, "sequence", u64_object(entry.sequence)) && set_item(d, "at_ms", i64_object(entry.at_ms)) &&
                  set_item(d, "kind", text(kHistoryKindNames[entry.kind])) &&
                  set_item(d, "detail", bytes_object(entry.detail));
  return ok ? dict.release() : nullptr;
}

PyObject* py_resume_counts(const workflow::ResumeCounts& counts) {
  Ref dict = Ref::steal(PyDict_New());
  // Any failed step returns null and frees the dict through its Ref.
  if (!dict || !set_item(dict.get(), "scanned", u64_object(counts.scanned)) ||
      !set_item(dict.get(), "resumed", u64_object(counts.resumed))) {
    return nullptr;
  }
  return dict.release();
}

// Adapts a Unit answer to None, so transitions that have no answer can share run's answer path.
PyObject* py_none(Unit) { return none(); }

// Runs `call(store)` under the slot lock and gives the Python answer after the
// unlock: the slot's refusal or the WorkflowError raised, else `make(value)`.
template <class Call, class Make>
PyObject* run(PyStore& self, Call&& call, Make&& make) {
  // The lambdas passed in capture the converted views by reference. Those views stay valid because
  // the engine call completes inside this call.
  auto r = with_open_store(self, std::forward<Call>(call));
  return answer(r, std::forward<Make>(make));
}

// ---- Store methods ----------------------------------------------------------------------

PyObject* store_create_workflow(PyStore& self, const Args& args) {
  // Views are enough here because the engine call finishes inside this call. The staged form
  // copies its arguments instead.
  BytesView type, step, state;
  int64_t now_ms = 0;
  std::optional<Bytes> parent_bytes;
  std::optional<WorkflowId> parent;
  // Conversion follows signature order, and the parent's length is checked last. A conversion
  // error on any argument is therefore raised before a bad parent id. An absent parent leaves both
  // optionals empty.
  if (!args.convert("workflow_type", type, to_bytes) || !args.convert("initial_step", step, to_bytes) ||
      !args.convert("initial_state", state, to_bytes) || !args.convert("now_ms", now_ms, to_i64) ||
      !args.convert("parent_id", parent_bytes, to_optional(to_parent_bytes)) ||
      !parse_optional_id(parent_bytes, parent)) {
    return nullptr;
  }
  // The new id is handed back to Python as bytes.
  return run(
      self,
      [&](storage::Store& store) { return workflow::create_workflow(store, type, step, state, parent, now_ms); },
      [](const WorkflowId& id) { return bytes_object(workflow::id_view(id)).release(); });
}

// Converts the leading `id` argument alone.
bool convert_id(const Args& args, BytesView& id_bytes) { return args.convert("id", id_bytes, to_bytes); }

PyObject* store_get_workflow(PyStore& self, const Args& args) {
  BytesView id_bytes;
  WorkflowId id;
  // The id is converted and its length checked before the slot is touched, so an id of the wrong
  // length never reaches the engine.
  if (!convert_id(args, id_bytes) || !parse_id(id_bytes, id)) return nullptr;
  return run(
      self, [&](storage::Store& store) { return workflow::get_workflow(store, id); }, py_optional_instance);
}

PyObject* store_set_workflow_step(PyStore& self, const Args& args) {
  BytesView id_bytes, step, state;
  int64_t now_ms = 0;
  WorkflowId id;
  // Every argument is converted before the id's length is checked. For example, with a short id
  // and a non-integer now_ms, the now_ms conversion error is the one raised.
  if (!convert_id(args, id_bytes) || !args.convert("step", step, to_bytes) ||
      !args.convert("state", state, to_bytes) || !args.convert("now_ms", now_ms, to_i64) ||
      !parse_id(id_bytes, id)) {
    return nullptr;
  }
  return run(
      self, [&](storage::Store& store) { return workflow::set_workflow_step(store, id, step, state, now_ms); },
      py_none);
}

PyObject* store_wait_for_signal(PyStore& self, const Args& args) {
  BytesView id_bytes, signal;
  int64_t now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert("signal", signal, to_bytes) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, id)) {
    return nullptr;
  }
  // On success the Unit answer becomes None through py_none.
  return run(
      self, [&](storage::Store& store) { return workflow::wait_for_signal(store, id, signal, now_ms); }, py_none);
}

PyObject* store_signal_workflow(PyStore& self, const Args& args) {
  BytesView id_bytes, signal, payload;
  int64_t now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert("signal", signal, to_bytes) ||
      !args.convert("payload", payload, to_bytes) || !args.convert("now_ms", now_ms, to_i64) ||
      !parse_id(id_bytes, id)) {
    return nullptr;
  }
  // The engine's bool answer is returned as a Python bool.
  return run(
      self,
      [&](storage::Store& store) { return workflow::signal_workflow(store, id, signal, payload, now_ms); },
      boolean);
}

// Both times are plain int64 milliseconds, passed through unchanged; no order between resume_at_ms
// and now_ms is checked here.
PyObject* store_wait_until(PyStore& self, const Args& args) {
  BytesView id_bytes;
  int64_t resume_at_ms = 0, now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert("resume_at_ms", resume_at_ms, to_i64) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, id)) {
    return nullptr;
  }
  return run(
      self, [&](storage::Store& store) { return workflow::wait_until(store, id, resume_at_ms, now_ms); }, py_none);
}

PyObject* store_resume_due_workflows(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  // 100 matches the signature's default for limit. now_ms has no default in the signature, so a
  // caller always supplies it.
  uint64_t limit = 100;
  if (!args.convert("now_ms", now_ms, to_i64) || !args.convert("limit", limit, to_u64)) return nullptr;
  return run(
      self, [&](storage::Store& store) { return workflow::resume_due_workflows(store, now_ms, limit); },
      py_resume_counts);
}

// complete_workflow and fail_workflow: (id, data, now_ms), the data argument
// named `data_arg`, finishing with `status` and `kind`.
template <WorkflowStatus S, WorkflowHistoryKind K>
PyObject* store_finish_workflow(PyStore& self, const Args& args) {
  // The data argument's name follows the status: Completed reads "final_state" and any other
  // status reads "error", matching the two registrations below.
  constexpr const char* data_arg = S == WorkflowStatus::Completed ? "final_state" : "error";
  BytesView id_bytes, data;
  int64_t now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert(data_arg, data, to_bytes) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, id)) {
    return nullptr;
  }
  // S and K go to the engine unchanged. The registrations pair Completed with Completed and Failed
  // with Failed.
  return run(
      self, [&](storage::Store& store) { return workflow::finish_workflow(store, id, S, K, data, now_ms); },
      py_none);
}

PyObject* store_cancel_workflow(PyStore& self, const Args& args) {
  BytesView id_bytes, reason;
  int64_t now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert("reason", reason, to_bytes) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, id)) {
    return nullptr;
  }
  // The engine's bool answer to the cancel is returned as a Python bool.
  return run(
      self, [&](storage::Store& store) { return workflow::cancel_workflow(store, id, reason, now_ms); }, boolean);
}

PyObject* store_workflow_history(PyStore& self, const Args& args) {
  BytesView id_bytes;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !parse_id(id_bytes, id)) return nullptr;
  // Each history entry becomes one dict through py_list and py_history.
  return run(
      self, [&](storage::Store& store) { return workflow::workflow_history(store, id); },
      [](const std::vector<WorkflowHistoryEntry>& list) { return py_list(list, py_history); });
}

PyObject* store_workflow_children(PyStore& self, const Args& args) {
  BytesView parent_bytes;
  WorkflowId parent;
  // Here the id argument is named parent_id, so convert_id does not fit. The parent must be given
  // as bytes of the full id length, not as the general byte sequence that create_workflow accepts.
  if (!args.convert("parent_id", parent_bytes, to_bytes) || !parse_id(parent_bytes, parent)) return nullptr;
  return run(
      self, [&](storage::Store& store) { return workflow::workflow_children(store, parent); },
      [](const std::vector<WorkflowInstance>& list) { return py_list(list, py_instance); });
}

// ---- Staged kinds -------------------------------------------------------------------------

// The outcome of a transition that has no result entry.
OperationOutcome no_answer(const WorkflowResult<Unit>& r) {
  // Only the error matters. A successful Unit adds no result entry for the operation's staging
  // index.
  if (!r.ok()) return err(OperationError::domain(r.error()));
  return no_result();
}

class CreateWorkflowOperation final : public PendingOperation {
 public:
  CreateWorkflowOperation(Bytes type, Bytes step, Bytes state, int64_t now_ms, std::optional<WorkflowId> parent)
      : PendingOperation(OperationKind::CreateWorkflow),
        type_(std::move(type)),
        step_(std::move(step)),
        state_(std::move(state)),
        now_ms_(now_ms),
        parent_(parent) {}
  // Applied inside the commit's engine transaction through the transaction form of
  // create_workflow. The new id becomes this operation's result, keyed by its staging index in the
  // commit's results.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = workflow::create_workflow(tx, type_, step_, state_, parent_, now_ms_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::workflow(workflow::id_view(id.value())));
  }

 private:
  Bytes type_, step_, state_;
  int64_t now_ms_;
  // The parent is copied at staging, so it is fixed before the commit applies the operation.
  std::optional<WorkflowId> parent_;
};

class SetWorkflowStepOperation final : public PendingOperation {
 public:
  SetWorkflowStepOperation(const WorkflowId& id, Bytes step, Bytes state, int64_t now_ms)
      : PendingOperation(OperationKind::SetWorkflowStep),
        id_(id),
        step_(std::move(step)),
        state_(std::move(state)),
        now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    // A failure becomes the operation's domain error; a success adds no result entry.
    return no_answer(workflow::set_workflow_step(tx, id_, step_, state_, now_ms_));
  }

 private:
  WorkflowId id_;
  Bytes step_, state_;
  int64_t now_ms_;
};

class WaitForSignalOperation final : public PendingOperation {
 public:
  WaitForSignalOperation(const WorkflowId& id, Bytes signal, int64_t now_ms)
      : PendingOperation(OperationKind::WaitForSignal), id_(id), signal_(std::move(signal)), now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    return no_answer(workflow::wait_for_signal(tx, id_, signal_, now_ms_));
  }

 private:
  WorkflowId id_;
  Bytes signal_;
  int64_t now_ms_;
};

class SignalWorkflowOperation final : public PendingOperation {
 public:
  SignalWorkflowOperation(const WorkflowId& id, Bytes signal, Bytes payload, int64_t now_ms)
      : PendingOperation(OperationKind::SignalWorkflow),
        id_(id),
        signal_(std::move(signal)),
        payload_(std::move(payload)),
        now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    // The engine's bool answer is recorded as the result entry, just as the Store method returns
    // it.
    auto delivered = workflow::signal_workflow(tx, id_, signal_, payload_, now_ms_);
    if (!delivered.ok()) return err(OperationError::domain(delivered.error()));
    return result(OperationResult::workflow_signal(delivered.value()));
  }

 private:
  WorkflowId id_;
  Bytes signal_, payload_;
  int64_t now_ms_;
};

class WaitUntilOperation final : public PendingOperation {
 public:
  WaitUntilOperation(const WorkflowId& id, int64_t resume_at_ms, int64_t now_ms)
      : PendingOperation(OperationKind::WaitUntil), id_(id), resume_at_ms_(resume_at_ms), now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    return no_answer(workflow::wait_until(tx, id_, resume_at_ms_, now_ms_));
  }

 private:
  WorkflowId id_;
  int64_t resume_at_ms_, now_ms_;
};

// complete_workflow (status and kind completed) and fail_workflow (failed).
class FinishWorkflowOperation final : public PendingOperation {
 public:
  FinishWorkflowOperation(OperationKind kind, const WorkflowId& id, Bytes data, int64_t now_ms)
      : PendingOperation(kind), id_(id), data_(std::move(data)), now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    // CompleteWorkflow selects Completed; any other kind selects Failed. In this file that other
    // kind is only FailWorkflow.
    const bool completed = kind() == OperationKind::CompleteWorkflow;
    return no_answer(workflow::finish_workflow(tx, id_, completed ? WorkflowStatus::Completed : WorkflowStatus::Failed,
                                               completed ? WorkflowHistoryKind::Completed : WorkflowHistoryKind::Failed,
                                               data_, now_ms_));
  }

 private:
  WorkflowId id_;
  Bytes data_;
  int64_t now_ms_;
};

class CancelWorkflowOperation final : public PendingOperation {
 public:
  CancelWorkflowOperation(const WorkflowId& id, Bytes reason, int64_t now_ms)
      : PendingOperation(OperationKind::CancelWorkflow), id_(id), reason_(std::move(reason)), now_ms_(now_ms) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto cancelled = workflow::cancel_workflow(tx, id_, reason_, now_ms_);
    if (!cancelled.ok()) return err(OperationError::domain(cancelled.error()));
    // The engine's answer to the cancel is recorded as the result entry.
    return result(OperationResult::workflow_cancel(cancelled.value()));
  }

 private:
  WorkflowId id_;
  Bytes reason_;
  int64_t now_ms_;
};

// ---- Staging methods ------------------------------------------------------------------------

PyObject* tx_create_workflow(PyTransaction& self, const Args& args) {
  // Owned Bytes, unlike the Store form's views, because the operation outlives this call and runs
  // at commit.
  Bytes type, step, state;
  int64_t now_ms = 0;
  std::optional<Bytes> parent_bytes;
  std::optional<WorkflowId> parent;
  // Conversion and the parent check both run before stage_returning_index. A finished transaction
  // is therefore reported only when every argument is valid.
  if (!args.convert("workflow_type", type, to_bytes_copy) || !args.convert("initial_step", step, to_bytes_copy) ||
      !args.convert("initial_state", state, to_bytes_copy) || !args.convert("now_ms", now_ms, to_i64) ||
      !args.convert("parent_id", parent_bytes, to_optional(to_parent_bytes)) ||
      !parse_optional_id(parent_bytes, parent)) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<CreateWorkflowOperation>(std::move(type), std::move(step),
                                                                               std::move(state), now_ms, parent));
}

// Converts the leading id argument of a staging method and then, in order,
// each named byte argument into `bytes`, and `now_ms` last; checks the id.
template <size_t N>
bool convert_staged(const Args& args, WorkflowId& id, const char* const (&names)[N], Bytes (&bytes)[N],
                    int64_t& now_ms) {
  // The id is converted first but its length is checked last. Conversion errors for the other
  // arguments therefore come before the length error, and the first failure returns false.
  BytesView id_bytes;
  if (!convert_id(args, id_bytes)) return false;
  // Each name fills the Bytes at the same index: for {"step", "state"}, b[0] receives step and
  // b[1] receives state. N is deduced from both arrays, so their lengths always match.
  for (size_t i = 0; i < N; ++i) {
    if (!args.convert(names[i], bytes[i], to_bytes_copy)) return false;
  }
  return args.convert("now_ms", now_ms, to_i64) && parse_id(id_bytes, id);
}

PyObject* tx_set_workflow_step(PyTransaction& self, const Args& args) {
  WorkflowId id;
  Bytes b[2];
  int64_t now_ms = 0;
  if (!convert_staged(args, id, {"step", "state"}, b, now_ms)) return nullptr;
  // Returns the staging index as a Python int. commit_with_results uses the same index as the key
  // of this operation's result.
  return stage_returning_index(
      self, std::make_unique<SetWorkflowStepOperation>(id, std::move(b[0]), std::move(b[1]), now_ms));
}

PyObject* tx_wait_for_signal(PyTransaction& self, const Args& args) {
  WorkflowId id;
  Bytes b[1];
  int64_t now_ms = 0;
  if (!convert_staged(args, id, {"signal"}, b, now_ms)) return nullptr;
  return stage_returning_index(self, std::make_unique<WaitForSignalOperation>(id, std::move(b[0]), now_ms));
}

PyObject* tx_signal_workflow(PyTransaction& self, const Args& args) {
  WorkflowId id;
  Bytes b[2];
  int64_t now_ms = 0;
  if (!convert_staged(args, id, {"signal", "payload"}, b, now_ms)) return nullptr;
  return stage_returning_index(
      self, std::make_unique<SignalWorkflowOperation>(id, std::move(b[0]), std::move(b[1]), now_ms));
}

PyObject* tx_wait_until(PyTransaction& self, const Args& args) {
  // resume_at_ms is an integer, not bytes, so convert_staged does not fit here. The same order is
  // kept: id, resume_at_ms, now_ms, then the length check.
  BytesView id_bytes;
  int64_t resume_at_ms = 0, now_ms = 0;
  WorkflowId id;
  if (!convert_id(args, id_bytes) || !args.convert("resume_at_ms", resume_at_ms, to_i64) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, id)) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<WaitUntilOperation>(id, resume_at_ms, now_ms));
}

template <OperationKind K>
PyObject* tx_finish_workflow(PyTransaction& self, const Args& args) {
  WorkflowId id;
  Bytes b[1];
  int64_t now_ms = 0;
  // K fixes the argument name at compile time: CompleteWorkflow reads "final_state" and
  // FailWorkflow reads "error".
  if (!convert_staged(args, id, {K == OperationKind::CompleteWorkflow ? "final_state" : "error"}, b, now_ms)) {
    return nullptr;
  }
  // K also becomes the operation's kind, which apply uses to choose the status and the history
  // kind.
  return stage_returning_index(self, std::make_unique<FinishWorkflowOperation>(K, id, std::move(b[0]), now_ms));
}

PyObject* tx_cancel_workflow(PyTransaction& self, const Args& args) {
  WorkflowId id;
  Bytes b[1];
  int64_t now_ms = 0;
  if (!convert_staged(args, id, {"reason"}, b, now_ms)) return nullptr;
  return stage_returning_index(self, std::make_unique<CancelWorkflowOperation>(id, std::move(b[0]), now_ms));
}

// One signature shared by both registrations of create_workflow, so the Store and Transaction
// forms stay alike. It is undefined after its last use.
#define ORVANE_CREATE_WORKFLOW \
  "create_workflow($self, workflow_type, initial_step, initial_state, now_ms, parent_id=None)\n--\n\n"

// Registers the Store workflow methods under the "workflow" group. Each string is a CPython text
// signature.
const MethodRegistrar store_methods(
    MethodOwner::Store, "workflow",
    {
        store_method<ORVANE_CREATE_WORKFLOW, store_create_workflow, ArgumentCause::Original>(),
        store_method<"get_workflow($self, id)\n--\n\n", store_get_workflow, ArgumentCause::Original>(),
        store_method<"set_workflow_step($self, id, step, state, now_ms)\n--\n\n",
                     store_set_workflow_step, ArgumentCause::Original>(),
        store_method<"wait_for_signal($self, id, signal, now_ms)\n--\n\n",
                     store_wait_for_signal, ArgumentCause::Original>(),
        store_method<"signal_workflow($self, id, signal, payload, now_ms)\n--\n\n",
                     store_signal_workflow, ArgumentCause::Original>(),
        store_method<"wait_until($self, id, resume_at_ms, now_ms)\n--\n\n",
                     store_wait_until, ArgumentCause::Original>(),
        store_method<"resume_due_workflows($self, now_ms, limit=100)\n--\n\n",
                     store_resume_due_workflows, ArgumentCause::Original>(),
        store_method<"complete_workflow($self, id, final_state, now_ms)\n--\n\n",
                     store_finish_workflow<WorkflowStatus::Completed, WorkflowHistoryKind::Completed>,
                     ArgumentCause::Original>(),
        store_method<"fail_workflow($self, id, error, now_ms)\n--\n\n",
                     store_finish_workflow<WorkflowStatus::Failed, WorkflowHistoryKind::Failed>,
                     ArgumentCause::Original>(),
        store_method<"cancel_workflow($self, id, reason, now_ms)\n--\n\n",
                     store_cancel_workflow, ArgumentCause::Original>(),
        store_method<"workflow_history($self, id)\n--\n\n", store_workflow_history, ArgumentCause::Original>(),
        store_method<"workflow_children($self, parent_id)\n--\n\n", store_workflow_children, ArgumentCause::Original>(),
    });

// The staged forms. get_workflow, resume_due_workflows, workflow_history and workflow_children
// have no Transaction registration.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "workflow",
    {
        transaction_method<ORVANE_CREATE_WORKFLOW, tx_create_workflow, ArgumentCause::Original>(),
        transaction_method<"set_workflow_step($self, id, step, state, now_ms)\n--\n\n",
                           tx_set_workflow_step, ArgumentCause::Original>(),
        transaction_method<"wait_for_signal($self, id, signal, now_ms)\n--\n\n",
                           tx_wait_for_signal, ArgumentCause::Original>(),
        transaction_method<"signal_workflow($self, id, signal, payload, now_ms)\n--\n\n",
                           tx_signal_workflow, ArgumentCause::Original>(),
        transaction_method<"wait_until($self, id, resume_at_ms, now_ms)\n--\n\n",
                           tx_wait_until, ArgumentCause::Original>(),
        transaction_method<"complete_workflow($self, id, final_state, now_ms)\n--\n\n",
                           tx_finish_workflow<OperationKind::CompleteWorkflow>, ArgumentCause::Original>(),
        transaction_method<"fail_workflow($self, id, error, now_ms)\n--\n\n",
                           tx_finish_workflow<OperationKind::FailWorkflow>, ArgumentCause::Original>(),
        transaction_method<"cancel_workflow($self, id, reason, now_ms)\n--\n\n",
                           tx_cancel_workflow, ArgumentCause::Original>(),
    });

#undef ORVANE_CREATE_WORKFLOW

}  // namespace
}  // namespace orvane::py
