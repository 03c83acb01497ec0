#pragma once
// Durable jobs: records made from a JobSpec, claimed by workers under leases
// proven by a generation number, and finished, failed, released, swept,
// cancelled or revived by the caller. Nothing runs by itself: every time is the
// caller's now_ms (milliseconds since the Unix epoch).
//
// A job is one record under kJobPrefix (its key ends in its 16-byte id); every
// change of its state adds one entry to its history (history.h) in the same
// engine transaction. Lookups other than by id go through an in-memory index of
// the committed records (job_index.h), which answers exactly as a walk of all
// records in key order would, but in time logarithmic in the number of jobs.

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

namespace orvane::jobs {

// Every job record lives under 0xFF "mlx:job:data:"; its key is this prefix and
// the 16 id bytes (30 bytes).
inline constexpr std::string_view kJobPrefix{"\xFFmlx:job:data:", 14};
// The history of job `id` lives under 0xFF "mlx:job:history:" and the id.
inline constexpr std::string_view kJobHistoryPrefix{"\xFFmlx:job:history:", 17};
inline constexpr size_t kJobIdSize = 16;
// The fixed part of a job value, before the handler bytes.
inline constexpr size_t kJobFixedSize = 70;

using JobId = std::array<char, kJobIdSize>;

inline BytesView id_view(const JobId& id) { return BytesView(id.data(), id.size()); }
// The id held by a 16-byte view.
JobId id_from_view(BytesView bytes16);

enum class JobState : uint8_t { Ready = 0, Leased = 1, Completed = 2, Dead = 3, Cancelled = 4 };
inline constexpr uint8_t kJobStateCount = 5;
// Whether a job in state `s` is open (ready or leased): only an open job holds
// its idempotency key or can be claimed.
inline bool is_open(JobState s) { return s == JobState::Ready || s == JobState::Leased; }

enum class JobHistoryKind : uint8_t {
  Submitted = 0,
  Claimed = 1,
  Completed = 2,
  RetryScheduled = 3,
  Dead = 4,
  Cancelled = 5,
};
inline constexpr uint8_t kTopHistoryKind = 5;

// One entry of a job's history; `kind` holds a JobHistoryKind.
using JobHistoryEntry = history::HistoryEntry;

// The defaults of a job template's options.
inline constexpr int64_t kDefaultAvailableAtMs = 0;
inline constexpr int32_t kDefaultPriority = 0;
inline constexpr uint32_t kDefaultMaxAttempts = 3;
inline constexpr uint64_t kDefaultRetryBackoffMs = 1000;

// The template of a job.
struct JobSpec {
  Bytes handler;
  Bytes payload;
  int64_t available_at_ms = kDefaultAvailableAtMs;
  std::optional<int64_t> deadline_ms;
  int32_t priority = kDefaultPriority;
  uint32_t max_attempts = kDefaultMaxAttempts;
  uint64_t retry_backoff_ms = kDefaultRetryBackoffMs;
  std::optional<Bytes> idempotency_key;

  bool operator==(const JobSpec&) const = default;
};

// Whether a job can be made from `job_template`: it names a handler and allows
// at least one attempt.
bool template_usable(const JobSpec& job_template);

// A stored job.
struct DurableJob {
  JobId id{};
  JobState state = JobState::Ready;
  Bytes handler;
  Bytes payload;
  int64_t available_at_ms = 0;
  std::optional<int64_t> deadline_ms;
  int32_t priority = 0;
  uint32_t attempts = 0;
  uint32_t max_attempts = 0;
  uint64_t retry_backoff_ms = 0;
  int64_t lease_until_ms = 0;
  // The generation of the current or last lease: 0 before the first claim,
  // then one more with every claim, never handed out twice.
  uint32_t lease_generation = 0;
  std::optional<Bytes> idempotency_key;

  bool operator==(const DurableJob&) const = default;
};

// Job records by state; `total` is the sum of the five.
struct JobStats {
  uint64_t total = 0;
  uint64_t ready = 0;
  uint64_t leased = 0;
  uint64_t completed = 0;
  uint64_t dead = 0;
  uint64_t cancelled = 0;

  bool operator==(const JobStats&) const = default;
};

enum class JobErrorKind : uint8_t {
  Store = 0,
  EmptyHandler = 1,
  ZeroMaxAttempts = 2,
  InvalidSchedule = 3,
  FieldTooLarge = 4,
  CorruptRecord = 5,
  NotFound = 6,
  NotLeased = 7,
  LeaseGenerationMismatch = 8,  // values: the stored generation, then the caller's
  AttemptsExhausted = 9,
  HistoryExhausted = 10,
  CountOverflow = 11,
  TimeOverflow = 12,
  Entropy = 13,
};
std::string_view error_text(JobErrorKind kind);
using JobError = storage::DomainError<JobErrorKind>;

template <class T>
using JobResult = Result<T, JobError>;
using JobStatus = Status<JobError>;

// ---- Records ------------------------------------------------------------------

// The 30-byte key of job `id`.
Bytes job_key(const JobId& id);
// The 33-byte prefix of the history entries of job `id`.
Bytes history_prefix(const JobId& id);

// The stored value of `job` (format 1, integers little-endian): format, state,
// id, available_at_ms, deadline_ms (the smallest i64 when absent), priority,
// attempts, max_attempts, retry_backoff_ms, lease_until_ms, lease_generation,
// the handler and the payload each as a u32 length and bytes, then the key
// flag (0, or 1 followed by the key as a u32 length and bytes).
// FieldTooLarge when handler, payload or key is longer than a u32 allows.
JobResult<Bytes> encode_job(const DurableJob& job);

// The job stored in `value`; CorruptRecord unless the value has exactly that
// layout with format 1, a state below 5 and a key flag of 0 or 1. A deadline
// stored as the smallest i64 reads back as absent; nothing else is checked.
JobResult<DurableJob> decode_job(BytesView value);

// Reads a u32 little-endian length at `cursor` and that many bytes behind it,
// moving the cursor past both; CorruptRecord when either runs past the value.
JobResult<BytesView> read_len(BytesView value, size_t& cursor);

// A new ready job from `job_template` with a fresh random id: EmptyHandler (checked
// first), ZeroMaxAttempts, or Entropy when the system's source fails. Writes
// nothing.
JobResult<DurableJob> build_job(const JobSpec& job_template);
// The job `job_template` describes, as a ready job with id zero, no attempts
// and no lease (what a schedule stores as its template; build_job adds the id).
DurableJob job_from_template(const JobSpec& job_template);

// The wait before a failed job may run again: attempts (at least 1) times
// retry_backoff_ms, scaled by a factor from 91 to 110 percent drawn from the
// id bytes and the attempts. TimeOverflow when a product leaves the u64 range.
JobResult<uint64_t> retry_delay_ms(const DurableJob& job);

// ---- History ------------------------------------------------------------------

// Stages history entry `entry` of job `id` under sequence `sequence` in `tx`
// (FieldTooLarge for an oversized detail, Store for the engine's refusal).
JobStatus append_history_tx(storage::Transaction& tx, const JobId& id, uint64_t sequence,
                            const JobHistoryEntry& entry);

// Writes `job` under its key together with its next history entry (kind,
// detail, at now_ms) in one engine transaction of its own, and commits it. The
// sequence follows the job's last stored entry: CorruptRecord when that key has
// the wrong length, HistoryExhausted after the u64 maximum. On any failure
// nothing of it becomes visible.
JobStatus persist_job_with_history(storage::Store& store, const DurableJob& job, int64_t now_ms,
                                   JobHistoryKind kind, BytesView detail);

// The committed history of job `id` in sequence order (empty when it has
// none); CorruptRecord when a stored entry does not decode.
JobResult<std::vector<JobHistoryEntry>> job_history(const storage::Store& store, const JobId& id);

// ---- Submission ---------------------------------------------------------------

// Creates a job from `job_template` and commits it with its "submitted" entry (empty
// detail), giving its id. When the template carries an idempotency key and a ready
// or leased job holds the same key, gives that job's id (the lowest such key)
// instead and writes nothing. EmptyHandler and ZeroMaxAttempts are reported
// before anything is read; a record met by the key lookup that does not decode
// is CorruptRecord.
JobResult<JobId> submit_job(storage::Store& store, const JobSpec& job_template, int64_t now_ms);

// As submit_job inside the caller's open transaction: the key lookup sees the
// transaction's own writes, the job record and its "submitted" entry carrying
// `detail` are staged there, and nothing is committed.
JobResult<JobId> enqueue_job_tx(storage::Transaction& tx, const JobSpec& job_template, int64_t now_ms,
                                BytesView detail);

// ---- Leases and outcomes --------------------------------------------------------

// Claims the best job for `handlers` (every handler when empty): ready and
// available at now_ms, or leased with a lease that has ended by then; the
// highest priority, then the smallest available_at_ms, then the lowest key.
// First every such job whose deadline has passed (available or not) is made
// dead, one transaction each, in key order. The chosen job is leased until
// now_ms + lease_ms under the generation after its last one, or made dead (and
// none returned) when it has used up its attempts. TimeOverflow before anything
// is read when the lease end leaves the i64 range; CorruptRecord before any
// write when any job record does not decode; AttemptsExhausted, with the chosen
// job unchanged, when its attempts or its generation are at the u32 maximum.
JobResult<std::optional<DurableJob>> claim_job_for_handlers(storage::Store& store, int64_t now_ms, uint64_t lease_ms,
                                                            const std::vector<Bytes>& handlers);

// Extends the lease of generation `generation` to now_ms + lease_ms, without a
// history entry; false when the job is missing, not leased or leased under
// another generation (the duration is then not examined).
JobResult<bool> heartbeat_job(storage::Store& store, const JobId& id, uint32_t generation, int64_t now_ms,
                              uint64_t lease_ms);

// Completes the leased job: NotFound, NotLeased, LeaseGenerationMismatch.
JobStatus complete_job(storage::Store& store, const JobId& id, uint32_t generation, int64_t now_ms);

// Fails the leased job (errors as complete_job): dead when its attempts are used
// up, else ready again after retry_delay_ms; the detail goes to the history.
// Gives the new state.
JobResult<JobState> fail_job(storage::Store& store, const JobId& id, uint32_t generation, int64_t now_ms,
                             BytesView detail);

// Gives the leased job back (ready, available at now_ms); false when it is
// missing, not leased or leased under another generation.
JobResult<bool> release_job(storage::Store& store, const JobId& id, uint32_t generation, int64_t now_ms);

// Releases every leased job whose lease has ended by now_ms (dead when its
// attempts are used up), one transaction each, in key order; gives how many.
// CorruptRecord before any write when any job record does not decode.
JobResult<uint64_t> release_expired_jobs(storage::Store& store, int64_t now_ms);

// Cancels a ready or leased job; false for a missing or finished one.
JobResult<bool> cancel_job(storage::Store& store, const JobId& id, int64_t now_ms);

// Makes a dead job ready again with its attempts reset; it keeps its
// generation, so that no later claim hands out one an earlier lease had. None
// for a missing job or one in another state.
JobResult<std::optional<DurableJob>> retry_job(storage::Store& store, const JobId& id, int64_t now_ms);

// ---- Queries --------------------------------------------------------------------

// The committed job `id`, or none.
JobResult<std::optional<DurableJob>> get_job(const storage::Store& store, const JobId& id);

// Every job, ordered by available_at_ms and then id.
JobResult<std::vector<DurableJob>> list_jobs(storage::Store& store);

// The number of jobs in each state.
JobResult<JobStats> job_stats(storage::Store& store);

}  // namespace orvane::jobs
