#pragma once
// Workflow instances: records of a caller's long-running processes, moved from
// step to step, made to wait for a named signal or a time, signalled, woken
// when their timer is due, and finished. The store runs no workflow code and
// has no clock: every time is the caller's now_ms, and a timer only takes
// effect when somebody calls resume_due_workflows.
//
// An instance is one record under kInstancePrefix (its key ends in its 16-byte
// id); every change adds one entry to its history (jobs/history.h, under
// kHistoryPrefix and the id, kinds 0 to 8) in the same engine transaction.
//
// Every transition exists twice: over a Store (it checks, reads and numbers the
// history entry from the committed map, then writes both records in one engine
// transaction of its own and commits it; a refusal begins no transaction), and
// over a caller's open Transaction (it reads through the transaction's own
// writes and writes into it, committing nothing). Both run the same body, so
// they differ only where stated: a cancel of a missing id is false over a Store
// and NotFound inside a transaction.
//
// Resume sweeps and child listings go through an in-memory index of the
// committed instance records (workflow_index.h): they answer as a walk of every
// record in key order would, without that walk.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/derived/history.h"
#include "storage/engine/engine.h"

namespace orvane::workflow {

// Every instance record lives under 0xFF "mlx:wf:instance:" (17 bytes); its
// key is this prefix and the 16 id bytes (33 bytes).
inline constexpr std::string_view kInstancePrefix{"\xFFmlx:wf:instance:", 17};
// The history of instance `id` lives under 0xFF "mlx:wf:history:" and the id
// (32 bytes); an entry key adds its sequence as a u64 big-endian (40 bytes).
inline constexpr std::string_view kHistoryPrefix{"\xFFmlx:wf:history:", 16};
inline constexpr size_t kIdSize = 16;
// The fixed part of an instance value: format, id, status, the two times and
// the parent flag.
inline constexpr size_t kInstanceFixedSize = 35;

using WorkflowId = std::array<char, kIdSize>;

inline BytesView id_view(const WorkflowId& id) { return BytesView(id.data(), id.size()); }
// The id held by the first 16 bytes of `bytes16` (zero-filled when shorter).
WorkflowId id_from_view(BytesView bytes16);

enum class WorkflowStatus : uint8_t { Running = 0, Waiting = 1, Completed = 2, Failed = 3, Cancelled = 4 };
inline constexpr uint8_t kStatusCount = 5;
inline bool is_terminal(WorkflowStatus s) { return static_cast<uint8_t>(s) >= 2; }

// What an instance waits for: nothing, a signal of a name, or a time.
struct WorkflowWait {
  enum class Kind : uint8_t { None = 0, Signal = 1, Timer = 2 };
  Kind kind = Kind::None;
  Bytes name;                // Signal only
  int64_t resume_at_ms = 0;  // Timer only

  static WorkflowWait none() { return {}; }
  static WorkflowWait signal(BytesView name) { return {Kind::Signal, Bytes(name), 0}; }
  static WorkflowWait timer(int64_t at) { return {Kind::Timer, {}, at}; }
  bool operator==(const WorkflowWait&) const = default;
};

enum class WorkflowHistoryKind : uint8_t {
  Created = 0,
  StepChanged = 1,
  WaitingSignal = 2,
  SignalReceived = 3,
  WaitingTimer = 4,
  TimerFired = 5,
  Completed = 6,
  Failed = 7,
  Cancelled = 8,
};
inline constexpr uint8_t kTopHistoryKind = 8;

// One entry of an instance's history; `kind` holds a WorkflowHistoryKind.
using WorkflowHistoryEntry = history::HistoryEntry;

struct WorkflowInstance {
  WorkflowId id{};
  Bytes workflow_type;
  WorkflowStatus status = WorkflowStatus::Running;
  Bytes current_step;
  Bytes state;
  std::optional<WorkflowId> parent_id;
  WorkflowWait wait;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;

  bool operator==(const WorkflowInstance&) const = default;
};

enum class WorkflowErrorKind : uint8_t {
  Store = 0,
  EmptyType = 1,
  EmptyStep = 2,
  EmptySignal = 3,
  NotFound = 4,
  AlreadyTerminal = 5,
  FieldTooLarge = 6,
  CorruptRecord = 7,
  HistoryExhausted = 8,
  Entropy = 9,
};
std::string_view error_text(WorkflowErrorKind kind);
using WorkflowError = storage::DomainError<WorkflowErrorKind>;

template <class T>
using WorkflowResult = Result<T, WorkflowError>;

// What a resume sweep saw and did: every instance record of the store, and the
// instances it woke.
struct ResumeCounts {
  uint64_t scanned = 0;
  uint64_t resumed = 0;
  bool operator==(const ResumeCounts&) const = default;
};

// ---- Records ------------------------------------------------------------------

Bytes instance_key(const WorkflowId& id);
Bytes history_prefix(const WorkflowId& id);
Bytes history_key(const WorkflowId& id, uint64_t sequence);

// The stored value of `instance` (integers little-endian): format 1, id,
// status, created_at_ms, updated_at_ms, the parent flag (and the parent),
// workflow_type, current_step and state each as a u32 length and bytes, then
// the wait tag (0 none, 1 signal and its name in the same form, 2 timer and
// resume_at_ms). FieldTooLarge for a field a u32 length cannot measure.
WorkflowResult<Bytes> encode_instance(const WorkflowInstance& instance);

// The fields of a stored instance value, as views into it.
struct InstanceView {
  BytesView id;
  WorkflowStatus status = WorkflowStatus::Running;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::optional<BytesView> parent_id;
  BytesView workflow_type;
  BytesView current_step;
  BytesView state;
  WorkflowWait::Kind wait = WorkflowWait::Kind::None;
  BytesView signal;          // wait Signal only
  int64_t resume_at_ms = 0;  // wait Timer only
};
// Reads `value` under the rules of decode_instance without copying anything;
// nothing when it breaks them.
std::optional<InstanceView> parse_instance(BytesView value);

// The instance stored in `value`, every field copied out; CorruptRecord unless
// the value has exactly that layout with format 1, a status below 5, a parent
// flag of 0 or 1 and a wait tag of 0 to 2. Neither empty names nor the relation
// of status and wait are checked.
WorkflowResult<WorkflowInstance> decode_instance(BytesView value);

// The stored value of a history entry; FieldTooLarge for an oversized detail.
WorkflowResult<Bytes> encode_history(const WorkflowHistoryEntry& entry);
// The entry stored in `value`; CorruptRecord unless it is the history layout
// with a kind of 8 or less. The sequence is taken from the value.
WorkflowResult<WorkflowHistoryEntry> decode_history(BytesView value);

// Reads one u32-length-prefixed field at `cursor` and moves the cursor past it;
// CorruptRecord when the length or the bytes it claims run past the value.
WorkflowResult<BytesView> read_bytes(BytesView value, size_t& cursor);

// 16 bytes from the system's entropy source, or Entropy. Never looked up.
WorkflowResult<WorkflowId> random_id();

// ---- Transitions over a Store -------------------------------------------------
//
// Each checks its arguments (before any read), reads the committed instance
// (CorruptRecord when it does not decode, NotFound when it is missing), applies
// its row of the transition table and commits the instance and one history
// entry numbered after the greatest stored one. Nothing is written unless every
// check passed; an engine failure (Store) leaves instance and history as they
// were.

// A running instance with a fresh id at `current_step` = step, its "created"
// entry at sequence 0. EmptyType, then EmptyStep, then Entropy. The parent is
// stored as given, never looked up.
WorkflowResult<WorkflowId> create_workflow(storage::Store& store, BytesView workflow_type, BytesView step,
                                           BytesView state, const std::optional<WorkflowId>& parent_id,
                                           int64_t now_ms);
// Running at `step` with `state`, no wait. EmptyStep first; AlreadyTerminal.
WorkflowResult<Unit> set_workflow_step(storage::Store& store, const WorkflowId& id, BytesView step, BytesView state,
                                       int64_t now_ms);
// Waiting for `signal`, replacing any wait. EmptySignal first; AlreadyTerminal.
WorkflowResult<Unit> wait_for_signal(storage::Store& store, const WorkflowId& id, BytesView signal, int64_t now_ms);
// Delivers the signal when the instance waits for exactly that name: running,
// `payload` as its state, true. False without a write otherwise (terminal
// instances included); NotFound for a missing id.
WorkflowResult<bool> signal_workflow(storage::Store& store, const WorkflowId& id, BytesView signal,
                                     BytesView payload, int64_t now_ms);
// Waiting for time `resume_at_ms` (compared with nothing here), replacing any
// wait. AlreadyTerminal.
WorkflowResult<Unit> wait_until(storage::Store& store, const WorkflowId& id, int64_t resume_at_ms, int64_t now_ms);
// Terminal `status` with `data` as its state and a `kind` entry carrying the
// data (completed/Completed and failed/Failed are the pairs in use).
// AlreadyTerminal.
WorkflowResult<Unit> finish_workflow(storage::Store& store, const WorkflowId& id, WorkflowStatus status,
                                     WorkflowHistoryKind kind, BytesView data, int64_t now_ms);
// Cancelled, state kept, the reason in the entry: true. False without a write
// for a missing or terminal instance.
WorkflowResult<bool> cancel_workflow(storage::Store& store, const WorkflowId& id, BytesView reason, int64_t now_ms);

// Wakes, in id order, the `limit` due instances (waiting on a timer whose
// resume_at_ms <= now_ms) with the smallest ids: each running again with a
// "timer_fired" entry, one engine transaction each; the first failure ends the
// sweep, the instances woken before it stay woken. CorruptRecord before any
// write when an instance record that a walk in key order would decode before
// it had collected `limit` instances does not decode. A limit of 0 wakes and
// decodes nothing. `scanned` counts every instance record.
WorkflowResult<ResumeCounts> resume_due_workflows(storage::Store& store, int64_t now_ms, uint64_t limit);

// Writes `instance` with its next history entry (kind, detail, at_ms) in one
// engine transaction of its own. The sequence follows the greatest stored key
// of its history: CorruptRecord when that key has the wrong length,
// HistoryExhausted after the u64 maximum; both before any transaction begins.
WorkflowResult<Unit> persist_instance_with_history(storage::Store& store, const WorkflowInstance& instance,
                                                   int64_t at_ms, WorkflowHistoryKind kind, BytesView detail);

// ---- Reads ----------------------------------------------------------------------

// The committed instance `id`, or none; CorruptRecord when it does not decode.
WorkflowResult<std::optional<WorkflowInstance>> get_workflow(const storage::Store& store, const WorkflowId& id);
// The committed history of `id` by ascending sequence (empty for an id without
// one); CorruptRecord when an entry does not decode.
WorkflowResult<std::vector<WorkflowHistoryEntry>> workflow_history(const storage::Store& store, const WorkflowId& id);
// The instances whose parent is `parent_id`, by created_at_ms and then id;
// CorruptRecord while any instance record does not decode.
WorkflowResult<std::vector<WorkflowInstance>> workflow_children(storage::Store& store, const WorkflowId& parent_id);

// ---- Transitions inside a caller's transaction -------------------------------------
//
// As the Store forms, reading through `tx` (its own writes first) and writing
// into it; nothing is begun or committed, and history entries are numbered
// after the greatest sequence the transaction sees, so several transitions of
// one instance in one transaction number on without collision.

WorkflowResult<WorkflowId> create_workflow(storage::Transaction& tx, BytesView workflow_type, BytesView step,
                                           BytesView state, const std::optional<WorkflowId>& parent_id,
                                           int64_t now_ms);
WorkflowResult<Unit> set_workflow_step(storage::Transaction& tx, const WorkflowId& id, BytesView step,
                                       BytesView state, int64_t now_ms);
WorkflowResult<Unit> wait_for_signal(storage::Transaction& tx, const WorkflowId& id, BytesView signal,
                                     int64_t now_ms);
WorkflowResult<bool> signal_workflow(storage::Transaction& tx, const WorkflowId& id, BytesView signal,
                                     BytesView payload, int64_t now_ms);
WorkflowResult<Unit> wait_until(storage::Transaction& tx, const WorkflowId& id, int64_t resume_at_ms,
                                int64_t now_ms);
WorkflowResult<Unit> finish_workflow(storage::Transaction& tx, const WorkflowId& id, WorkflowStatus status,
                                     WorkflowHistoryKind kind, BytesView data, int64_t now_ms);
// Unlike the Store form, a missing id is NotFound (it fails the caller's
// commit); a terminal instance is false.
WorkflowResult<bool> cancel_workflow(storage::Transaction& tx, const WorkflowId& id, BytesView reason,
                                     int64_t now_ms);

// The instance `id` as `tx` sees it: NotFound when absent, CorruptRecord when
// it does not decode.
WorkflowResult<WorkflowInstance> workflow_instance(const storage::Transaction& tx, const WorkflowId& id);
// Stages `instance` and its next history entry in `tx`.
WorkflowResult<Unit> persist_workflow_with_history(storage::Transaction& tx, const WorkflowInstance& instance,
                                                   int64_t at_ms, WorkflowHistoryKind kind, BytesView detail);

}  // namespace orvane::workflow
