/*
 * Stores workflow instances and their numbered history, and moves instances between states. Each
 * transition is a body run over a ReadView. A body checks its inputs and the stored instance, then
 * builds a Write with the new instance and one history entry already encoded. The Store form reads
 * the committed map and commits the Write in a transaction of its own. The Transaction form reads
 * through the caller's transaction and only stages the Write there. A derived index gives due
 * timers and children, whose records are loaded and decoded from the store.
 */
#include "workflow/workflow.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/names.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/read_view.h"
#include "workflow/workflow_index.h"

namespace orvane::workflow {

using storage::CommittedView;
using storage::ReadView;
using storage::Store;
using storage::Transaction;
using storage::TransactionView;
using Kind = WorkflowError::Kind;

// Fixed text for each kind; the final return covers values outside the listed kinds.
std::string_view error_text(WorkflowErrorKind kind) {
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyType:
      return "workflow type cannot be empty";
    case Kind::EmptyStep:
      return "workflow step cannot be empty";
    case Kind::EmptySignal:
      return "signal name cannot be empty";
    case Kind::NotFound:
      return "workflow was not found";
    case Kind::AlreadyTerminal:
      return "workflow is already terminal";
    case Kind::FieldTooLarge:
      return "workflow field is too large";
    case Kind::CorruptRecord:
      return "workflow record is corrupt or unsupported";
    case Kind::HistoryExhausted:
      return "workflow history sequence exhausted";
    case Kind::Entropy:
      return "operating-system entropy is unavailable";
  }
  return "workflow error";
}

namespace {

// Store faults keep their engine error, which is read from fault.engine; Corrupt maps to
// CorruptRecord.
WorkflowError from_history(history::HistoryFault fault) {
  switch (fault.kind) {
    case history::HistoryFault::Kind::Store:
      return WorkflowError::store(std::move(*fault.engine));
    case history::HistoryFault::Kind::FieldTooLarge:
      return WorkflowError::of(Kind::FieldTooLarge);
    case history::HistoryFault::Kind::Exhausted:
      return WorkflowError::of(Kind::HistoryExhausted);
    case history::HistoryFault::Kind::Corrupt:
      break;
  }
  return WorkflowError::of(Kind::CorruptRecord);
}

template <class T>
WorkflowResult<T> from_history(history::HistoryResult<T> r) {
  // Converts the history module's result type, passing the value through and mapping a fault with
  // the overload above.
  if (r.ok()) return std::move(r).value();
  return err(from_history(std::move(r).error()));
}

// ---- Writing a transition ----------------------------------------------------------

// The two records one transition writes, keyed and encoded before anything is
// written: the instance, and its history entry under `sequence`.
struct Write {
  WorkflowId id{};
  Bytes instance_key;
  Bytes instance_value;
  Bytes entry_key;
  Bytes entry_value;
};

// Both values are encoded before any key is built or anything is put, so a FieldTooLarge from
// either encoding leaves the target untouched.
WorkflowResult<Write> encode_write(const WorkflowInstance& instance, uint64_t sequence, int64_t at_ms,
                                   WorkflowHistoryKind kind, BytesView detail) {
  Write w;
  w.id = instance.id;
  ORVANE_ASSIGN(w.instance_value, encode_instance(instance));
  ORVANE_ASSIGN(w.entry_value,
                encode_history(WorkflowHistoryEntry{sequence, at_ms, static_cast<uint8_t>(kind), Bytes(detail)}));
  w.instance_key = instance_key(instance.id);
  w.entry_key = history_key(instance.id, sequence);
  return w;
}

// `instance` with its next history entry, numbered after the greatest history
// key `view` holds for it.
WorkflowResult<Write> next_write(const ReadView& view, const WorkflowInstance& instance, int64_t at_ms,
                                 WorkflowHistoryKind kind, BytesView detail) {
  // Because the sequence is read through the same view the Write goes into, a second transition in
  // one transaction numbers after the entry staged by the first.
  ORVANE_ASSIGN(uint64_t sequence, from_history(history::next_sequence(view, history_prefix(instance.id))));
  return encode_write(instance, sequence, at_ms, kind, detail);
}

WorkflowResult<Unit> stage(Transaction& tx, const Write& w) {
  // The instance is put before its entry; if the second put fails, the first is already in the
  // transaction, and the Store form then returns before commit.
  if (auto put = tx.put_internal(w.instance_key, w.instance_value); !put.ok()) return fail_store(put.error());
  if (auto put = tx.put_internal(w.entry_key, w.entry_value); !put.ok()) return fail_store(put.error());
  return Unit{};
}

// One engine transaction holding the write, committed.
WorkflowResult<Unit> commit(Store& store, const Write& w) {
  auto tx = store.begin();
  // An engine failure from begin, staging or commit returns as a Store error, and nothing is
  // committed.
  if (!tx.ok()) return fail_store(tx.error());
  ORVANE_TRY(stage(*tx, w));
  if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
  return Unit{};
}

// ---- Transition bodies --------------------------------------------------------------
//
// Each computes its transition from a read view: the committed map for the Store
// form, the transaction's view for its twin. A body that answers without a
// write gives no Write.

WorkflowResult<std::optional<WorkflowInstance>> read_instance(const ReadView& view, const WorkflowId& id) {
  // A missing record gives an empty optional, not an error; a record that is present but does not
  // decode gives CorruptRecord.
  const auto value = view.get(instance_key(id));
  if (!value) return std::optional<WorkflowInstance>{};
  ORVANE_ASSIGN(WorkflowInstance instance, decode_instance(value->view()));
  return std::optional<WorkflowInstance>{std::move(instance)};
}

WorkflowResult<WorkflowInstance> require_instance(const ReadView& view, const WorkflowId& id) {
  ORVANE_ASSIGN(std::optional<WorkflowInstance> instance, read_instance(view, id));
  if (!instance) return fail(Kind::NotFound);
  return std::move(*instance);
}

// The open instance `id`: NotFound, then AlreadyTerminal.
WorkflowResult<WorkflowInstance> require_open(const ReadView& view, const WorkflowId& id) {
  ORVANE_ASSIGN(WorkflowInstance instance, require_instance(view, id));
  // Terminal instances are refused, so the step, wait and finish transitions cannot reopen them.
  if (is_terminal(instance.status)) return fail(Kind::AlreadyTerminal);
  return instance;
}

WorkflowResult<Write> create_body(BytesView type, BytesView step, BytesView state,
                                  const std::optional<WorkflowId>& parent, int64_t now_ms) {
  // The names are checked before random_id, so bad input never asks the system for entropy.
  if (type.empty()) return fail(Kind::EmptyType);
  if (step.empty()) return fail(Kind::EmptyStep);
  WorkflowInstance instance;
  ORVANE_ASSIGN(instance.id, random_id());
  instance.workflow_type.assign(type);
  instance.current_step.assign(step);
  instance.state.assign(state);
  instance.parent_id = parent;
  // A new instance has equal created and updated times, a Running or default status as
  // WorkflowInstance sets it, and no wait.
  instance.created_at_ms = instance.updated_at_ms = now_ms;
  // A fresh id has no history: the created entry takes sequence 0 unread.
  return encode_write(instance, 0, now_ms, WorkflowHistoryKind::Created, {});
}

WorkflowResult<Write> step_body(const ReadView& view, const WorkflowId& id, BytesView step, BytesView state,
                                int64_t now_ms) {
  // EmptyStep is tested before the read, so it is reported even for an id that does not exist.
  if (step.empty()) return fail(Kind::EmptyStep);
  ORVANE_ASSIGN(WorkflowInstance w, require_open(view, id));
  w.status = WorkflowStatus::Running;
  // Moving to a step ends any wait, whether on a signal or a timer, and sets the instance back to
  // Running.
  w.wait = WorkflowWait::none();
  w.current_step.assign(step);
  w.state.assign(state);
  w.updated_at_ms = now_ms;
  // The history detail is the new step name.
  return next_write(view, w, now_ms, WorkflowHistoryKind::StepChanged, step);
}

WorkflowResult<Write> wait_signal_body(const ReadView& view, const WorkflowId& id, BytesView signal,
                                       int64_t now_ms) {
  if (signal.empty()) return fail(Kind::EmptySignal);
  ORVANE_ASSIGN(WorkflowInstance w, require_open(view, id));
  w.status = WorkflowStatus::Waiting;
  // The signal name is saved in the wait; it must match exactly when signal_body later compares
  // it.
  w.wait = WorkflowWait::signal(signal);
  w.updated_at_ms = now_ms;
  return next_write(view, w, now_ms, WorkflowHistoryKind::WaitingSignal, signal);
}

WorkflowResult<std::optional<Write>> signal_body(const ReadView& view, const WorkflowId& id, BytesView signal,
                                                 BytesView payload, int64_t now_ms) {
  // Unlike the other transitions, this uses require_instance, not require_open, so only the wait
  // decides whether anything happens; a missing id is still NotFound.
  ORVANE_ASSIGN(WorkflowInstance w, require_instance(view, id));
  // Example: an instance waiting on "approve" and signalled "approve" becomes Running with its
  // state replaced by the payload; signalled "deny", or not waiting on a signal at all, it gives
  // no write.
  if (w.wait.kind != WorkflowWait::Kind::Signal || w.wait.name != signal) {
    return std::optional<Write>{};
  }
  w.status = WorkflowStatus::Running;
  w.wait = WorkflowWait::none();
  w.state.assign(payload);
  w.updated_at_ms = now_ms;
  ORVANE_ASSIGN(Write write, next_write(view, w, now_ms, WorkflowHistoryKind::SignalReceived, signal));
  return std::optional<Write>{std::move(write)};
}

WorkflowResult<Write> wait_until_body(const ReadView& view, const WorkflowId& id, int64_t resume_at_ms,
                                      int64_t now_ms) {
  ORVANE_ASSIGN(WorkflowInstance w, require_open(view, id));
  w.status = WorkflowStatus::Waiting;
  w.wait = WorkflowWait::timer(resume_at_ms);
  w.updated_at_ms = now_ms;
  Bytes detail;
  // The history detail is the resume time as 8 little-endian bytes; it is not compared with now_ms
  // here.
  put_i64_le(detail, resume_at_ms);
  return next_write(view, w, now_ms, WorkflowHistoryKind::WaitingTimer, detail);
}

WorkflowResult<Write> finish_body(const ReadView& view, const WorkflowId& id, WorkflowStatus status,
                                  WorkflowHistoryKind kind, BytesView data, int64_t now_ms) {
  // The caller chooses the status and history kind, and neither is checked here; data becomes both
  // the new state and the history detail.
  ORVANE_ASSIGN(WorkflowInstance w, require_open(view, id));
  w.status = status;
  w.wait = WorkflowWait::none();
  w.state.assign(data);
  w.updated_at_ms = now_ms;
  return next_write(view, w, now_ms, kind, data);
}

// `missing_is_error`: NotFound for a missing id (the transaction form), else
// false (the Store form).
WorkflowResult<std::optional<Write>> cancel_body(const ReadView& view, const WorkflowId& id, BytesView reason,
                                                 int64_t now_ms, bool missing_is_error) {
  // A terminal instance gives no write in both forms; a missing id gives NotFound only when
  // missing_is_error is set.
  ORVANE_ASSIGN(std::optional<WorkflowInstance> found, read_instance(view, id));
  if (!found) {
    if (missing_is_error) return fail(Kind::NotFound);
    return std::optional<Write>{};
  }
  WorkflowInstance& w = *found;
  if (is_terminal(w.status)) return std::optional<Write>{};
  // Cancelling keeps the instance's state and records the reason only in the history detail.
  w.status = WorkflowStatus::Cancelled;
  w.wait = WorkflowWait::none();
  w.updated_at_ms = now_ms;
  ORVANE_ASSIGN(Write write, next_write(view, w, now_ms, WorkflowHistoryKind::Cancelled, reason));
  return std::optional<Write>{std::move(write)};
}

// Writes a body's optional write and answers whether there was one.
template <class Target, class Apply>
WorkflowResult<bool> write_if_any(Target& target, WorkflowResult<std::optional<Write>> planned, Apply&& apply) {
  // An error passes through, a body with no write answers false, and otherwise apply (commit or
  // stage) runs once.
  if (!planned.ok()) return planned.take_error();
  if (!planned->has_value()) return false;
  ORVANE_TRY(apply(target, **planned));
  return true;
}

// The indexes of `store`, built on first use.
WorkflowIndex& index_of(Store& store) { return storage::derived_index<WorkflowIndex>(store); }

// Decodes the committed records under `keys` (known to decode).
WorkflowResult<std::vector<WorkflowInstance>> load(const Store& store, const std::vector<Bytes>& keys) {
  // Every key came from the index, so a key whose record is gone means the index and the store
  // disagree, and that is reported as CorruptRecord.
  std::vector<WorkflowInstance> out;
  out.reserve(keys.size());
  for (const Bytes& key : keys) {
    const auto value = store.get(key);
    if (!value) return fail(Kind::CorruptRecord);
    ORVANE_ASSIGN(WorkflowInstance instance, decode_instance(value->view()));
    out.push_back(std::move(instance));
  }
  return out;
}

}  // namespace

// ---- Records ------------------------------------------------------------------

WorkflowId id_from_view(BytesView bytes16) { return fixed_id_from<WorkflowId>(bytes16); }

// The instance key is the instance prefix followed by the id bytes.
Bytes instance_key(const WorkflowId& id) { return prefixed_key(kInstancePrefix, id_view(id)); }

Bytes history_prefix(const WorkflowId& id) { return prefixed_key(kHistoryPrefix, id_view(id), 8); }

Bytes history_key(const WorkflowId& id, uint64_t sequence) { return history::entry_key(history_prefix(id), sequence); }

WorkflowResult<Bytes> encode_instance(const WorkflowInstance& instance) {
  // Only a signal wait has a name to encode, so the name's length limit applies only in that case.
  const bool signal = instance.wait.kind == WorkflowWait::Kind::Signal;
  if (!fits_u32_length(instance.workflow_type) || !fits_u32_length(instance.current_step) ||
      !fits_u32_length(instance.state) || (signal && !fits_u32_length(instance.wait.name))) {
    return fail(Kind::FieldTooLarge);
  }
  Bytes out;
  // Only a capacity hint; the bytes written do not depend on it.
  out.reserve(kInstanceFixedSize + kIdSize + 12 + instance.workflow_type.size() + instance.current_step.size() +
              instance.state.size() + 1 + 4 + (signal ? instance.wait.name.size() : 8));
  // Layout: version 1 at byte 0, id at bytes 1 to 16, status at 17, created at 18, updated at 26
  // and the parent flag at 34, then the parent id when the flag is 1. parse_instance reads these
  // offsets.
  put_u8(out, 1);
  out.append(id_view(instance.id));
  put_u8(out, static_cast<uint8_t>(instance.status));
  put_i64_le(out, instance.created_at_ms);
  put_i64_le(out, instance.updated_at_ms);
  if (instance.parent_id) {
    put_u8(out, 1);
    out.append(id_view(*instance.parent_id));
  } else {
    put_u8(out, 0);
  }
  // Each variable field is a u32 little-endian length followed by that many bytes, the form
  // read_bytes reads back.
  put_lp_bytes(out, instance.workflow_type);
  put_lp_bytes(out, instance.current_step);
  put_lp_bytes(out, instance.state);
  // Wait tag: 0 has nothing after it, 1 is followed by a length-prefixed signal name, and 2 by an
  // 8-byte resume time, matching the tags parse_instance accepts.
  put_u8(out, static_cast<uint8_t>(instance.wait.kind));
  if (signal) put_lp_bytes(out, instance.wait.name);
  if (instance.wait.kind == WorkflowWait::Kind::Timer) put_i64_le(out, instance.wait.resume_at_ms);
  return out;
}

// Example: for a 10-byte value with cursor at 4, a stored length of 2 gives bytes 8 and 9 and
// moves the cursor to 10; a stored length of 3 exceeds the 2 bytes left and is corrupt.
WorkflowResult<BytesView> read_bytes(BytesView value, size_t& cursor) {
  // Lengths are summed in 64 bits: a stored length near the u32 maximum cannot
  // wrap past the end of the value.
  if (cursor > value.size() || uint64_t{value.size()} - cursor < 4) return fail(Kind::CorruptRecord);
  const uint64_t n = get_u32_le(value.data() + cursor);
  if (n > uint64_t{value.size()} - cursor - 4) return fail(Kind::CorruptRecord);
  const BytesView field = value.substr(cursor + 4, static_cast<size_t>(n));
  cursor += 4 + static_cast<size_t>(n);
  return field;
}

std::optional<InstanceView> parse_instance(BytesView value) {
  // A record is rejected if it is shorter than the fixed part, has a version other than 1, or has
  // a status byte at or above kStatusCount, before any field is read.
  if (value.size() < kInstanceFixedSize || static_cast<uint8_t>(value[0]) != 1 ||
      static_cast<uint8_t>(value[17]) >= kStatusCount) {
    return std::nullopt;
  }
  InstanceView v;
  v.id = value.substr(1, kIdSize);
  v.status = static_cast<WorkflowStatus>(static_cast<uint8_t>(value[17]));
  v.created_at_ms = get_i64_le(value.data() + 18);
  v.updated_at_ms = get_i64_le(value.data() + 26);
  size_t cursor = kInstanceFixedSize;
  // Only 0 and 1 are valid parent flags; any other byte rejects the record.
  switch (static_cast<uint8_t>(value[34])) {
    case 0:
      break;
    case 1:
      // The fixed-size check did not include the parent id, so its 16 bytes are checked here.
      if (value.size() < kInstanceFixedSize + kIdSize) return std::nullopt;
      v.parent_id = value.substr(kInstanceFixedSize, kIdSize);
      cursor += kIdSize;
      break;
    default:
      return std::nullopt;
  }
  // The three fields are read in the order encode_instance writes them.
  for (BytesView* field : {&v.workflow_type, &v.current_step, &v.state}) {
    auto read = read_bytes(value, cursor);
    if (!read.ok()) return std::nullopt;
    *field = read.value();
  }
  // At least the wait tag byte must follow the three fields.
  if (cursor >= value.size()) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(value[cursor++]);
  switch (tag) {
    case 0:
      break;
    case 1: {
      auto name = read_bytes(value, cursor);
      if (!name.ok()) return std::nullopt;
      v.signal = name.value();
      break;
    }
    case 2:
      // A timer needs 8 bytes left, which the cursor guarantees is a safe subtraction since cursor
      // never passes the size here.
      if (value.size() - cursor < 8) return std::nullopt;
      v.resume_at_ms = get_i64_le(value.data() + cursor);
      cursor += 8;
      break;
    default:
      return std::nullopt;
  }
  // Trailing bytes make the record invalid, so only exact encodings parse.
  if (cursor != value.size()) return std::nullopt;
  // The accepted tag is cast back to the wait kind, which assumes each tag equals its kind's
  // value.
  v.wait = static_cast<WorkflowWait::Kind>(tag);
  return v;
}

WorkflowResult<WorkflowInstance> decode_instance(BytesView value) {
  // The parsed views point into value, so each field is copied before value can go away.
  const std::optional<InstanceView> v = parse_instance(value);
  if (!v) return fail(Kind::CorruptRecord);
  WorkflowInstance instance;
  instance.id = id_from_view(v->id);
  instance.workflow_type.assign(v->workflow_type);
  instance.status = v->status;
  instance.current_step.assign(v->current_step);
  instance.state.assign(v->state);
  if (v->parent_id) instance.parent_id = id_from_view(*v->parent_id);
  instance.wait.kind = v->wait;
  if (v->wait == WorkflowWait::Kind::Signal) instance.wait.name.assign(v->signal);
  if (v->wait == WorkflowWait::Kind::Timer) instance.wait.resume_at_ms = v->resume_at_ms;
  instance.created_at_ms = v->created_at_ms;
  instance.updated_at_ms = v->updated_at_ms;
  return instance;
}

WorkflowResult<Bytes> encode_history(const WorkflowHistoryEntry& entry) {
  return from_history(history::encode_entry(entry));
}

WorkflowResult<WorkflowHistoryEntry> decode_history(BytesView value) {
  auto entry = history::decode_entry(value, kTopHistoryKind);
  // Any failure from the history decoder is reported as CorruptRecord.
  if (!entry) return fail(Kind::CorruptRecord);
  return std::move(*entry);
}

WorkflowResult<WorkflowId> random_id() {
  const std::optional<WorkflowId> id = storage::random_id_array();
  // A missing result from the system random source becomes an Entropy error.
  if (!id) return fail(Kind::Entropy);
  return *id;
}

// ---- Transitions over a Store ---------------------------------------------------

WorkflowResult<WorkflowId> create_workflow(Store& store, BytesView workflow_type, BytesView step, BytesView state,
                                           const std::optional<WorkflowId>& parent_id, int64_t now_ms) {
  // The new id is returned only after the commit succeeds.
  ORVANE_ASSIGN(Write w, create_body(workflow_type, step, state, parent_id, now_ms));
  ORVANE_TRY(commit(store, w));
  return w.id;
}

WorkflowResult<Unit> set_workflow_step(Store& store, const WorkflowId& id, BytesView step, BytesView state,
                                       int64_t now_ms) {
  // The Store forms compute the transition from the committed map before the commit transaction
  // begins.
  ORVANE_ASSIGN(Write w, step_body(CommittedView(store), id, step, state, now_ms));
  return commit(store, w);
}

WorkflowResult<Unit> wait_for_signal(Store& store, const WorkflowId& id, BytesView signal, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, wait_signal_body(CommittedView(store), id, signal, now_ms));
  return commit(store, w);
}

WorkflowResult<bool> signal_workflow(Store& store, const WorkflowId& id, BytesView signal, BytesView payload,
                                     int64_t now_ms) {
  // Answers false, with nothing committed, when the instance is not waiting on this signal.
  return write_if_any(store, signal_body(CommittedView(store), id, signal, payload, now_ms), commit);
}

WorkflowResult<Unit> wait_until(Store& store, const WorkflowId& id, int64_t resume_at_ms, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, wait_until_body(CommittedView(store), id, resume_at_ms, now_ms));
  return commit(store, w);
}

WorkflowResult<Unit> finish_workflow(Store& store, const WorkflowId& id, WorkflowStatus status,
                                     WorkflowHistoryKind kind, BytesView data, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, finish_body(CommittedView(store), id, status, kind, data, now_ms));
  return commit(store, w);
}

WorkflowResult<bool> cancel_workflow(Store& store, const WorkflowId& id, BytesView reason, int64_t now_ms) {
  // Answers false for a missing id as well as for a terminal instance.
  return write_if_any(store, cancel_body(CommittedView(store), id, reason, now_ms, false), commit);
}

WorkflowResult<Unit> persist_instance_with_history(Store& store, const WorkflowInstance& instance, int64_t at_ms,
                                                   WorkflowHistoryKind kind, BytesView detail) {
  // The caller's instance is written as given; only the history sequence is read from the store.
  ORVANE_ASSIGN(Write w, next_write(CommittedView(store), instance, at_ms, kind, detail));
  return commit(store, w);
}

// counts.scanned is the size of the index whether or not anything is due; a limit of 0 resumes
// nothing.
WorkflowResult<ResumeCounts> resume_due_workflows(Store& store, int64_t now_ms, uint64_t limit) {
  ResumeCounts counts;
  std::vector<WorkflowInstance> due;
  {
    // The index is used only inside this block, before any write starts.
    WorkflowIndex& index = index_of(store);
    counts.scanned = index.count();
    if (limit > 0) {
      const std::vector<Bytes> keys = index.due_keys(now_ms, limit);
      // A walk in key order stops after the limit-th due record; short of the
      // limit it meets every record.
      const std::optional<BytesView> walked_to =
          keys.size() == limit ? std::optional<BytesView>(keys.back()) : std::nullopt;
      // A record the index could not decode within the walked range fails the call before anything
      // is resumed.
      if (index.undecodable_before(walked_to)) return fail(Kind::CorruptRecord);
      // Decoded before the first write: the index follows every commit.
      ORVANE_ASSIGN(due, load(store, keys));
    }
  }
  // Each instance commits in its own transaction; a failure partway returns the error with the
  // earlier resumes already committed.
  for (WorkflowInstance& w : due) {
    w.status = WorkflowStatus::Running;
    w.wait = WorkflowWait::none();
    w.updated_at_ms = now_ms;
    // The TimerFired entry has empty detail and is numbered after the instance's latest committed
    // history entry.
    ORVANE_TRY(persist_instance_with_history(store, w, now_ms, WorkflowHistoryKind::TimerFired, {}));
  }
  // Reached only when every due instance has committed.
  counts.resumed = due.size();
  return counts;
}

// ---- Reads ----------------------------------------------------------------------

WorkflowResult<std::optional<WorkflowInstance>> get_workflow(const Store& store, const WorkflowId& id) {
  return read_instance(CommittedView(store), id);
}

WorkflowResult<std::vector<WorkflowHistoryEntry>> workflow_history(const Store& store, const WorkflowId& id) {
  // Reads the committed history entries under the instance's prefix, mapping any fault as
  // from_history does.
  return from_history(history::read(CommittedView(store), history_prefix(id), kTopHistoryKind));
}

WorkflowResult<std::vector<WorkflowInstance>> workflow_children(Store& store, const WorkflowId& parent_id) {
  const WorkflowIndex& index = index_of(store);
  // With no bound, any undecodable record anywhere in the index fails the lookup, even one that is
  // not a child.
  if (index.undecodable_before(std::nullopt)) return fail(Kind::CorruptRecord);
  return load(store, index.child_keys(parent_id));
}

// ---- Transitions inside a caller's transaction -------------------------------------

WorkflowResult<WorkflowId> create_workflow(Transaction& tx, BytesView workflow_type, BytesView step,
                                           BytesView state, const std::optional<WorkflowId>& parent_id,
                                           int64_t now_ms) {
  // The Transaction forms stage the same writes as the Store forms; they become visible only when
  // the caller commits.
  ORVANE_ASSIGN(Write w, create_body(workflow_type, step, state, parent_id, now_ms));
  ORVANE_TRY(stage(tx, w));
  return w.id;
}

WorkflowResult<Unit> set_workflow_step(Transaction& tx, const WorkflowId& id, BytesView step, BytesView state,
                                       int64_t now_ms) {
  ORVANE_ASSIGN(Write w, step_body(TransactionView(tx), id, step, state, now_ms));
  return stage(tx, w);
}

WorkflowResult<Unit> wait_for_signal(Transaction& tx, const WorkflowId& id, BytesView signal, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, wait_signal_body(TransactionView(tx), id, signal, now_ms));
  return stage(tx, w);
}

WorkflowResult<bool> signal_workflow(Transaction& tx, const WorkflowId& id, BytesView signal, BytesView payload,
                                     int64_t now_ms) {
  // Answers false with nothing staged when the wait does not match.
  return write_if_any(tx, signal_body(TransactionView(tx), id, signal, payload, now_ms), stage);
}

WorkflowResult<Unit> wait_until(Transaction& tx, const WorkflowId& id, int64_t resume_at_ms, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, wait_until_body(TransactionView(tx), id, resume_at_ms, now_ms));
  return stage(tx, w);
}

WorkflowResult<Unit> finish_workflow(Transaction& tx, const WorkflowId& id, WorkflowStatus status,
                                     WorkflowHistoryKind kind, BytesView data, int64_t now_ms) {
  ORVANE_ASSIGN(Write w, finish_body(TransactionView(tx), id, status, kind, data, now_ms));
  return stage(tx, w);
}

WorkflowResult<bool> cancel_workflow(Transaction& tx, const WorkflowId& id, BytesView reason, int64_t now_ms) {
  // Unlike the Store form, a missing id here is NotFound, while a terminal instance still answers
  // false.
  return write_if_any(tx, cancel_body(TransactionView(tx), id, reason, now_ms, true), stage);
}

WorkflowResult<WorkflowInstance> workflow_instance(const Transaction& tx, const WorkflowId& id) {
  // Reads through the transaction, so an instance created earlier in it is found; terminal
  // instances are returned too.
  return require_instance(TransactionView(tx), id);
}

WorkflowResult<Unit> persist_workflow_with_history(Transaction& tx, const WorkflowInstance& instance, int64_t at_ms,
                                                   WorkflowHistoryKind kind, BytesView detail) {
  // The sequence counts entries staged earlier in this transaction, through the transaction's
  // view.
  ORVANE_ASSIGN(Write w, next_write(TransactionView(tx), instance, at_ms, kind, detail));
  return stage(tx, w);
}

}  // namespace orvane::workflow
