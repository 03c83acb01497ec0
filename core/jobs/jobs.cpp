/*
 * Keeps durable job records in the store and moves them through their states, writing each state
 * change together with one history entry. Submission checks the JobSpec, asks find_open_job
 * whether an open job already holds the idempotency key, and otherwise builds and encodes a new
 * job. submit_job commits that job on its own, while enqueue_job_tx only stages it into the
 * caller's transaction. Claims, expiry sweeps and listings read the in-memory JobIndex and decode
 * every record they will touch before any write, then use one persist_job_with_history transaction
 * per job. Complete, fail, release and heartbeat load the record by id and act only when it is
 * leased under the caller's generation.
 */
#include "jobs/jobs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "common/checked.h"
#include "common/names.h"
#include "jobs/job_index.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/read_view.h"

namespace orvane::jobs {

using storage::CommittedView;
using storage::ReadView;
using storage::Store;
using storage::Transaction;
using storage::TransactionView;

// Gives the message format of each kind; the braces are where the error's values go, and for a
// mismatch {0} is the stored generation and {1} the caller's.
std::string_view error_text(JobErrorKind kind) {
  using Kind = JobErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyHandler:
      return "job handler cannot be empty";
    case Kind::ZeroMaxAttempts:
      return "max attempts must be at least one";
    case Kind::InvalidSchedule:
      return "schedule is invalid";
    case Kind::FieldTooLarge:
      return "job field is too large";
    case Kind::CorruptRecord:
      return "job record is corrupt or unsupported";
    case Kind::NotFound:
      return "job was not found";
    case Kind::NotLeased:
      return "job is not currently leased";
    case Kind::LeaseGenerationMismatch:
      return "job lease generation mismatch: expected {0}, provided {1}";
    case Kind::AttemptsExhausted:
      return "job attempt counter exhausted";
    case Kind::HistoryExhausted:
      return "job history sequence exhausted";
    case Kind::CountOverflow:
      return "job count overflowed";
    case Kind::TimeOverflow:
      return "time value overflowed";
    case Kind::Entropy:
      return "operating-system entropy is unavailable";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a stray byte.
  return "job error";
}

namespace {

// Stored in place of an absent deadline, so a deadline of exactly the smallest i64 reads back as
// absent.
constexpr int64_t kAbsentDeadline = std::numeric_limits<int64_t>::min();
// The empty detail, for history entries that carry no text.
constexpr std::string_view kNoDetail;

// Maps a history-layer fault to the job error of the same meaning; Corrupt, and any kind not
// listed, fall through to CorruptRecord.
JobError from_history(history::HistoryFault fault) {
  switch (fault.kind) {
    case history::HistoryFault::Kind::Store:
      return JobError::store(std::move(*fault.engine));
    case history::HistoryFault::Kind::FieldTooLarge:
      return JobError::of(JobError::Kind::FieldTooLarge);
    case history::HistoryFault::Kind::Exhausted:
      return JobError::of(JobError::Kind::HistoryExhausted);
    case history::HistoryFault::Kind::Corrupt:
      break;
  }
  return JobError::of(JobError::Kind::CorruptRecord);
}

// Passes a history result's value through unchanged and converts only its error.
template <class T>
JobResult<T> from_history(history::HistoryResult<T> r) {
  if (r.ok()) return std::move(r).value();
  return err(from_history(std::move(r).error()));
}

// Builds a history entry, storing the kind as its byte and copying the detail into owned bytes.
JobHistoryEntry entry_of(uint64_t sequence, int64_t at_ms, JobHistoryKind kind, BytesView detail) {
  return JobHistoryEntry{sequence, at_ms, static_cast<uint8_t>(kind), Bytes(detail)};
}

// The committed job `id`: none when absent, CorruptRecord when it does not decode.
JobResult<std::optional<DurableJob>> load(const Store& store, const JobId& id) {
  const auto value = store.get(job_key(id));
  // A missing key is not an error here: callers decide what absence means, as load_leased turns it
  // into NotFound and cancel_job into false.
  if (!value) return std::optional<DurableJob>{};
  ORVANE_ASSIGN(DurableJob job, decode_job(value->view()));
  return std::optional<DurableJob>{std::move(job)};
}

// Decodes the committed records behind index entries, before anything is written.
JobResult<std::vector<DurableJob>> load_records(const Store& store,
                                                const std::vector<const JobIndex::Record*>& records) {
  std::vector<DurableJob> jobs;
  jobs.reserve(records.size());
  for (const JobIndex::Record* r : records) {
    const auto value = store.get(r->first);
    // An index record whose committed value is gone means index and store disagree; it is reported
    // as CorruptRecord rather than skipped, so the caller gets every record or none.
    if (!value) return fail(JobError::Kind::CorruptRecord);
    ORVANE_ASSIGN(DurableJob job, decode_job(value->view()));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The index of the committed records of `store`, built on first use.
JobIndex& index_of(Store& store) { return storage::derived_index<JobIndex>(store); }

// The leased job `id` under `generation`, or the error complete and fail report.
JobResult<DurableJob> load_leased(const Store& store, const JobId& id, uint32_t generation) {
  // Checks run in this order: absence, then state, then generation; so a completed job gives
  // NotLeased even to the holder of its last generation.
  ORVANE_ASSIGN(std::optional<DurableJob> job, load(store, id));
  if (!job) return fail(JobError::Kind::NotFound);
  if (job->state != JobState::Leased) return fail(JobError::Kind::NotLeased);
  if (job->lease_generation != generation) {
    // Carries the stored generation first and the caller's second.
    return err(JobError::with_values(JobErrorKind::LeaseGenerationMismatch, job->lease_generation, generation));
  }
  return std::move(*job);
}

// The leased job `id` under `generation`, or none for a missing job, another
// state or another generation.
JobResult<std::optional<DurableJob>> find_leased(const Store& store, const JobId& id, uint32_t generation) {
  ORVANE_ASSIGN(std::optional<DurableJob> job, load(store, id));
  // Folds all three refusals into none, for the callers that answer false instead of an error.
  if (!job || job->state != JobState::Leased || job->lease_generation != generation) {
    return std::optional<DurableJob>{};
  }
  return job;
}

// ---- Submission ---------------------------------------------------------------

// A job ready to be staged: the record and its first history entry, encoded.
struct NewJob {
  DurableJob job;
  // The encoded record, stored under job_key(job.id).
  Bytes value;
  // The encoded Submitted entry, always with sequence 0.
  Bytes first_entry;
};

// The open job holding idempotency key `key` that a walk of every job record in
// key order through `view` meets first, or none; CorruptRecord when that walk
// meets a record that does not decode before it. Only the records that can stop
// that walk are read: those that the committed index and, for a transaction's
// view, the index of its own staged records (`staged`, null for the committed
// view) list as holding the key or as undecodable. Each is read through the
// view, which shows the transaction's latest write of it where there is one.
JobResult<std::optional<JobId>> find_open_job(const JobIndex& index, const StagedJobIndex* staged,
                                              const ReadView& view, BytesView key) {
  // The first candidate met so far whose value stops the walk: a match (with
  // its id) or a record that does not decode (without).
  std::optional<BytesView> stop_at;
  // Set only when the stop is a matching open job; stays empty when the stop is an undecodable
  // record.
  std::optional<JobId> match;
  // Reads one candidate; false once the candidates of its list can no longer
  // come before the stop already found.
  const auto consider = [&](BytesView candidate) {
    // A candidate at or after the current stop cannot be met first in the walk, and because each
    // list is sorted, nothing later in this list can either.
    if (stop_at && candidate >= *stop_at) return false;
    const auto value = view.get(candidate);
    if (!value) return true;  // deleted by the transaction
    auto job = decode_job(value->view());
    // An undecodable record stops the walk, because the lookup cannot tell whether it held the
    // key; any match found earlier in the lists but later in key order is dropped.
    if (!job.ok()) {
      stop_at = candidate;
      match.reset();
      return false;
    }
    // Through a transaction's view, a record listed under the key may have been rewritten to
    // another key or a finished state; such a candidate is passed over.
    if (!is_open(job->state) || !job->idempotency_key || *job->idempotency_key != key) return true;
    stop_at = candidate;
    match = job->id;
    return false;
  };
  // Each list is in key order, so the first stop of the union of the lists is
  // the smallest of their first stops.
  if (const JobIndex::RecordSet* holders = index.holding_key(key)) {
    for (const JobIndex::Record* r : *holders) {
      if (!consider(r->first)) break;
    }
  }
  // Undecodable committed records compete with the holders; one with a smaller key than every
  // matching holder turns the result into CorruptRecord.
  for (const Bytes& k : index.undecodable()) {
    if (!consider(k)) break;
  }
  if (staged != nullptr) {
    // Staged holders come as a range of entries whose second member is the record key.
    const auto [first, last] = staged->holding_key(key);
    for (auto h = first; h != last; ++h) {
      if (!consider(h->second)) break;
    }
    for (BytesView k : staged->undecodable()) {
      if (!consider(k)) break;
    }
  }
  // A stop without a match is an undecodable record met first. Example: with holder key B and
  // undecodable key A the result is CorruptRecord, but if the undecodable key is C instead, B's id
  // is returned.
  if (stop_at && !match) return fail(JobError::Kind::CorruptRecord);
  return match;
}

// The shared first half of a submission: checks of the template, then either the
// id of the open job holding its idempotency key, or the new job built
// and encoded.
JobResult<std::variant<JobId, NewJob>> prepare_submission(Store& store, const ReadView& view,
                                                          const StagedJobIndex* staged, const JobSpec& job_template,
                                                          int64_t now_ms, BytesView detail) {
  // Both template checks come before index_of, so a bad template is refused without building the
  // index or reading anything.
  if (job_template.handler.empty()) return fail(JobError::Kind::EmptyHandler);
  if (job_template.max_attempts == 0) return fail(JobError::Kind::ZeroMaxAttempts);
  // Without a key no lookup is made, and a new job is always built.
  if (job_template.idempotency_key) {
    ORVANE_ASSIGN(std::optional<JobId> existing,
                  find_open_job(index_of(store), staged, view, *job_template.idempotency_key));
    // An existing open job wins: no id is drawn and nothing is encoded.
    if (existing) return std::variant<JobId, NewJob>{*existing};
  }
  NewJob made;
  // build_job repeats the template checks and draws the random id; Entropy surfaces here.
  ORVANE_ASSIGN(made.job, build_job(job_template));
  ORVANE_ASSIGN(made.value, encode_job(made.job));
  // The first entry's sequence 0 matches the key stage_new_job writes it under.
  ORVANE_ASSIGN(made.first_entry,
                from_history(history::encode_entry(entry_of(0, now_ms, JobHistoryKind::Submitted, detail))));
  return std::variant<JobId, NewJob>{std::move(made)};
}

// Stages the record and then its first history entry into tx without committing; the first put
// that fails ends it with a Store error.
JobStatus stage_new_job(Transaction& tx, const NewJob& made) {
  if (auto put = tx.put_internal(job_key(made.job.id), made.value); !put.ok()) return fail_store(put.error());
  auto entry = tx.put_internal(history::entry_key(history_prefix(made.job.id), 0), made.first_entry);
  if (!entry.ok()) return fail_store(entry.error());
  return {};
}

}  // namespace

// ---- Records ------------------------------------------------------------------

JobId id_from_view(BytesView bytes16) { return fixed_id_from<JobId>(bytes16); }

Bytes job_key(const JobId& id) { return prefixed_key(kJobPrefix, id_view(id)); }

Bytes history_prefix(const JobId& id) { return prefixed_key(kJobHistoryPrefix, id_view(id), 8); }

JobResult<Bytes> encode_job(const DurableJob& job) {
  Bytes out;
  // The key costs its 4-byte length prefix plus its bytes, or nothing when absent.
  const uint64_t key_bytes = job.idempotency_key ? 4 + uint64_t{job.idempotency_key->size()} : 0;
  // The reserve counts kJobFixedSize (66 fixed-width bytes through lease_generation plus the
  // handler's 4-byte length), then 5 for the payload length and the key flag, then the variable
  // bytes.
  out.reserve(kJobFixedSize + 5 + job.handler.size() + job.payload.size() + key_bytes);
  // Format byte 1, the only one decode_job accepts.
  put_u8(out, 1);
  put_u8(out, static_cast<uint8_t>(job.state));
  out.append(id_view(job.id));
  put_i64_le(out, job.available_at_ms);
  put_i64_le(out, job.deadline_ms.value_or(kAbsentDeadline));
  put_i32_le(out, job.priority);
  put_u32_le(out, job.attempts);
  put_u32_le(out, job.max_attempts);
  put_u64_le(out, job.retry_backoff_ms);
  put_i64_le(out, job.lease_until_ms);
  put_u32_le(out, job.lease_generation);
  // Each length is checked before its field is written; a refusal drops the partly built buffer.
  if (!fits_u32_length(job.handler)) return fail(JobError::Kind::FieldTooLarge);
  put_lp_bytes(out, job.handler);
  if (!fits_u32_length(job.payload)) return fail(JobError::Kind::FieldTooLarge);
  put_lp_bytes(out, job.payload);
  if (!job.idempotency_key) {
    put_u8(out, 0);
    return out;
  }
  if (!fits_u32_length(*job.idempotency_key)) return fail(JobError::Kind::FieldTooLarge);
  put_u8(out, 1);
  put_lp_bytes(out, *job.idempotency_key);
  return out;
}

JobResult<BytesView> read_len(BytesView value, size_t& cursor) {
  // The bound check keeps substr from starting beyond the end of the value.
  if (cursor > value.size()) return fail(JobError::Kind::CorruptRecord);
  Reader r(value.substr(cursor));
  BytesView out;
  if (!r.lp_bytes(out)) return fail(JobError::Kind::CorruptRecord);
  // r.position() counts from the cursor, so it is added rather than assigned.
  cursor += r.position();
  return out;
}

JobResult<DurableJob> decode_job(BytesView value) {
  // Size, format byte and state byte are checked up front, so the state cast below never yields a
  // value outside JobState.
  if (value.size() < kJobFixedSize || static_cast<uint8_t>(value[0]) != 1 ||
      static_cast<uint8_t>(value[1]) >= kJobStateCount) {
    return fail(JobError::Kind::CorruptRecord);
  }
  // Reading starts after the format and state bytes, which were taken directly from the value.
  Reader r(value.substr(2));
  DurableJob job;
  job.state = static_cast<JobState>(static_cast<uint8_t>(value[1]));
  BytesView id, handler, payload;
  int64_t deadline = 0;
  bool has_key = false;
  if (!r.raw(kJobIdSize, id) || !r.i64(job.available_at_ms) || !r.i64(deadline) || !r.i32(job.priority) ||
      !r.u32(job.attempts) || !r.u32(job.max_attempts) || !r.u64(job.retry_backoff_ms) || !r.i64(job.lease_until_ms) ||
      !r.u32(job.lease_generation) || !r.lp_bytes(handler) || !r.lp_bytes(payload) || !r.flag(has_key)) {
    return fail(JobError::Kind::CorruptRecord);
  }
  // Turns the reader's position back into an offset in the whole value, which read_len needs.
  size_t cursor = 2 + r.position();
  if (has_key) {
    ORVANE_ASSIGN(BytesView key, read_len(value, cursor));
    job.idempotency_key.emplace(key);
  }
  // Any byte left after the last field makes the record corrupt.
  if (cursor != value.size()) return fail(JobError::Kind::CorruptRecord);
  // Fields are copied out only after the whole layout has passed, so a failure never returns a
  // partly filled job.
  job.id = id_from_view(id);
  job.handler.assign(handler);
  job.payload.assign(payload);
  if (deadline != kAbsentDeadline) job.deadline_ms = deadline;
  return job;
}

bool template_usable(const JobSpec& job_template) {
  // The same two checks that build_job and prepare_submission make, without drawing an id.
  return !job_template.handler.empty() && job_template.max_attempts != 0;
}

JobResult<DurableJob> build_job(const JobSpec& job_template) {
  if (job_template.handler.empty()) return fail(JobError::Kind::EmptyHandler);
  if (job_template.max_attempts == 0) return fail(JobError::Kind::ZeroMaxAttempts);
  const std::optional<JobId> id = storage::random_id_array();
  // An empty optional means the system's random source failed.
  if (!id) return fail(JobError::Kind::Entropy);
  DurableJob job = job_from_template(job_template);
  job.id = *id;
  return job;
}

DurableJob job_from_template(const JobSpec& job_template) {
  // id, attempts, lease_until_ms and lease_generation keep their zero defaults.
  DurableJob job;
  job.state = JobState::Ready;
  job.handler = job_template.handler;
  job.payload = job_template.payload;
  job.available_at_ms = job_template.available_at_ms;
  job.deadline_ms = job_template.deadline_ms;
  job.priority = job_template.priority;
  job.max_attempts = job_template.max_attempts;
  job.retry_backoff_ms = job_template.retry_backoff_ms;
  job.idempotency_key = job_template.idempotency_key;
  return job;
}

JobResult<uint64_t> retry_delay_ms(const DurableJob& job) {
  // Attempts of 0 count as 1, so a job that was never claimed still waits one backoff.
  const uint64_t a = job.attempts == 0 ? 1 : job.attempts;
  uint64_t base = 0;
  if (__builtin_mul_overflow(a, job.retry_backoff_ms, &base)) return fail(JobError::Kind::TimeOverflow);
  // s is the attempts plus every id byte read as unsigned.
  uint64_t s = job.attempts;
  for (char c : job.id) s += static_cast<unsigned char>(c);
  // (s % 256) % 20 lies in 0..19, so the factor runs from 91 to 110 percent. Example: attempts 2,
  // backoff 1000 and s % 256 = 45 give base 2000, factor 96, and a delay of 2000 * 96 / 100 =
  // 1920.
  const uint64_t factor = 91 + (s % 256) % 20;
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(base, factor, &scaled)) return fail(JobError::Kind::TimeOverflow);
  // Integer division rounds the delay down.
  return scaled / 100;
}

// ---- History ------------------------------------------------------------------

JobStatus append_history_tx(Transaction& tx, const JobId& id, uint64_t sequence, const JobHistoryEntry& entry) {
  // The entry is copied, so the caller's entry keeps its own sequence and the given sequence
  // always wins.
  JobHistoryEntry numbered = entry;
  numbered.sequence = sequence;
  ORVANE_TRY(from_history(history::append(tx, history_prefix(id), numbered)));
  return {};
}

JobStatus persist_job_with_history(Store& store, const DurableJob& job, int64_t now_ms, JobHistoryKind kind,
                                   BytesView detail) {
  const Bytes prefix = history_prefix(job.id);
  // The sequence comes from the committed history, read before the transaction begins.
  ORVANE_ASSIGN(uint64_t sequence, from_history(history::next_sequence(CommittedView(store), prefix)));
  // Both values are encoded before begin, so an encoding failure never leaves a transaction open.
  ORVANE_ASSIGN(Bytes value, encode_job(job));
  ORVANE_ASSIGN(Bytes entry, from_history(history::encode_entry(entry_of(sequence, now_ms, kind, detail))));
  auto tx = store.begin();
  if (!tx.ok()) return fail_store(tx.error());
  if (auto put = tx->put_internal(job_key(job.id), value); !put.ok()) return fail_store(put.error());
  if (auto put = tx->put_internal(history::entry_key(prefix, sequence), entry); !put.ok()) {
    return fail_store(put.error());
  }
  if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
  return {};
}

JobResult<std::vector<JobHistoryEntry>> job_history(const Store& store, const JobId& id) {
  return from_history(history::read(CommittedView(store), history_prefix(id), kTopHistoryKind));
}

// ---- Submission ---------------------------------------------------------------

JobResult<JobId> submit_job(Store& store, const JobSpec& job_template, int64_t now_ms) {
  // The committed view and a null staged index make the key lookup see committed records only.
  ORVANE_ASSIGN(auto prepared,
                prepare_submission(store, CommittedView(store), nullptr, job_template, now_ms, kNoDetail));
  // An idempotent hit returns the existing id without opening a transaction.
  if (const JobId* existing = std::get_if<JobId>(&prepared)) return *existing;
  const NewJob& made = std::get<NewJob>(prepared);
  auto tx = store.begin();
  if (!tx.ok()) return fail_store(tx.error());
  ORVANE_TRY(stage_new_job(tx.value(), made));
  if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
  return made.job.id;
}

JobResult<JobId> enqueue_job_tx(Transaction& tx, const JobSpec& job_template, int64_t now_ms, BytesView detail) {
  // Only a keyed template needs the transaction's staged index; without a key, none is attached to
  // tx.
  StagedJobIndex* staged = nullptr;
  if (job_template.idempotency_key) {
    staged = &storage::transaction_attachment<StagedJobIndex>(tx);
    staged->catch_up(tx);
  }
  ORVANE_ASSIGN(auto prepared,
                prepare_submission(tx.store(), TransactionView(tx), staged, job_template, now_ms, detail));
  if (const JobId* existing = std::get_if<JobId>(&prepared)) return *existing;
  const NewJob& made = std::get<NewJob>(prepared);
  // Staged only: the caller's commit decides whether the job ever becomes visible.
  ORVANE_TRY(stage_new_job(tx, made));
  return made.job.id;
}

// ---- Leases and outcomes --------------------------------------------------------

JobResult<std::optional<DurableJob>> claim_job_for_handlers(Store& store, int64_t now_ms, uint64_t lease_ms,
                                                            const std::vector<Bytes>& handlers) {
  // The lease end is computed before the index is read, so an overflowing lease_ms fails without
  // reading anything.
  const auto lease_end = add_duration(now_ms, as_signed_bits(lease_ms));
  if (!lease_end) return fail(JobError::Kind::TimeOverflow);
  std::vector<DurableJob> dead;
  std::optional<DurableJob> chosen;
  {
    const JobIndex& index = index_of(store);
    // A single undecodable record refuses the whole claim.
    if (!index.undecodable().empty()) return fail(JobError::Kind::CorruptRecord);
    JobIndex::ClaimPlan plan = index.plan_claim(now_ms, handlers);
    // Everything the claim writes is decoded before its first write, as the
    // index entries do not outlive a commit.
    ORVANE_ASSIGN(dead, load_records(store, plan.dead));
    if (plan.chosen != nullptr) {
      ORVANE_ASSIGN(std::vector<DurableJob> one, load_records(store, {plan.chosen}));
      chosen = std::move(one.front());
    }
  }
  // Deadline deaths are committed one transaction each before the chosen job is touched; a later
  // failure leaves them committed.
  for (DurableJob& job : dead) {
    job.state = JobState::Dead;
    job.lease_until_ms = 0;
    ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::Dead, "deadline exceeded"));
  }
  if (!chosen) return std::optional<DurableJob>{};
  DurableJob& job = *chosen;
  // The attempt counted at claim time is the run about to start. With max_attempts 3, a fourth
  // claim raises attempts to 4 and makes the job dead, storing that 4.
  const auto attempts = checked_next(job.attempts);
  if (!attempts) return fail(JobError::Kind::AttemptsExhausted);
  job.attempts = *attempts;
  if (job.attempts > job.max_attempts) {
    job.state = JobState::Dead;
    job.lease_until_ms = 0;
    ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::Dead, "max attempts exceeded"));
    return std::optional<DurableJob>{};
  }
  // A lease is proven by its generation alone, so a job never hands out one
  // twice: each claim takes the one after the last, also after a manual retry
  // has started the attempts over (which keeps the generation).
  const auto generation = checked_next(job.lease_generation);
  if (!generation) return fail(JobError::Kind::AttemptsExhausted);
  job.state = JobState::Leased;
  job.lease_until_ms = *lease_end;
  job.lease_generation = *generation;
  // The returned job carries the new generation, which the worker must present to heartbeat,
  // complete, fail and release.
  ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::Claimed, kNoDetail));
  return chosen;
}

JobResult<bool> heartbeat_job(Store& store, const JobId& id, uint32_t generation, int64_t now_ms, uint64_t lease_ms) {
  // A stale or missing lease is answered with false before the duration is examined.
  ORVANE_ASSIGN(std::optional<DurableJob> job, find_leased(store, id, generation));
  if (!job) return false;
  const auto lease_end = add_duration(now_ms, as_signed_bits(lease_ms));
  if (!lease_end) return fail(JobError::Kind::TimeOverflow);
  job->lease_until_ms = *lease_end;
  ORVANE_ASSIGN(Bytes value, encode_job(*job));
  // Written straight through the store rather than a persist transaction, so no history entry is
  // added and the history sequence does not move.
  if (auto put = store.put_internal(job_key(id), value); !put.ok()) return fail_store(put.error());
  return true;
}

JobStatus complete_job(Store& store, const JobId& id, uint32_t generation, int64_t now_ms) {
  // Any refusal from load_leased returns before anything is written.
  ORVANE_ASSIGN(DurableJob job, load_leased(store, id, generation));
  job.state = JobState::Completed;
  job.lease_until_ms = 0;
  return persist_job_with_history(store, job, now_ms, JobHistoryKind::Completed, kNoDetail);
}

JobResult<JobState> fail_job(Store& store, const JobId& id, uint32_t generation, int64_t now_ms, BytesView detail) {
  ORVANE_ASSIGN(DurableJob job, load_leased(store, id, generation));
  job.lease_until_ms = 0;
  // attempts already includes the run that just failed, so with max_attempts 3 the third failure
  // makes the job dead.
  if (job.attempts >= job.max_attempts) {
    job.state = JobState::Dead;
    ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::Dead, detail));
    return JobState::Dead;
  }
  ORVANE_ASSIGN(uint64_t delay, retry_delay_ms(job));
  const auto available_at = add_duration(now_ms, as_signed_bits(delay));
  if (!available_at) return fail(JobError::Kind::TimeOverflow);
  // Only availability moves; attempts stay, and the next claim counts one more.
  job.state = JobState::Ready;
  job.available_at_ms = *available_at;
  ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::RetryScheduled, detail));
  return JobState::Ready;
}

JobResult<bool> release_job(Store& store, const JobId& id, uint32_t generation, int64_t now_ms) {
  ORVANE_ASSIGN(std::optional<DurableJob> job, find_leased(store, id, generation));
  if (!job) return false;
  job->state = JobState::Ready;
  // attempts is not lowered, so the released run still counts against max_attempts when the job is
  // claimed again.
  job->available_at_ms = now_ms;
  job->lease_until_ms = 0;
  ORVANE_TRY(persist_job_with_history(store, *job, now_ms, JobHistoryKind::RetryScheduled, "released"));
  return true;
}

JobResult<uint64_t> release_expired_jobs(Store& store, int64_t now_ms) {
  std::vector<DurableJob> expired;
  {
    const JobIndex& index = index_of(store);
    if (!index.undecodable().empty()) return fail(JobError::Kind::CorruptRecord);
    // As in a claim, every expired record is decoded before the first write, so a corrupt one
    // stops the sweep before anything changes.
    ORVANE_ASSIGN(expired, load_records(store, index.expired_leases(now_ms)));
  }
  for (DurableJob& job : expired) {
    job.lease_until_ms = 0;
    // Same rule as fail_job: the expired run already counted, so reaching max_attempts makes the
    // job dead.
    if (job.attempts >= job.max_attempts) {
      job.state = JobState::Dead;
      ORVANE_TRY(
          persist_job_with_history(store, job, now_ms, JobHistoryKind::Dead, "lease expired: max attempts exhausted"));
    } else {
      job.state = JobState::Ready;
      job.available_at_ms = now_ms;
      ORVANE_TRY(persist_job_with_history(store, job, now_ms, JobHistoryKind::RetryScheduled, "lease expired"));
    }
  }
  // Counts released and killed jobs alike.
  return uint64_t{expired.size()};
}

JobResult<bool> cancel_job(Store& store, const JobId& id, int64_t now_ms) {
  ORVANE_ASSIGN(std::optional<DurableJob> job, load(store, id));
  // Completed, dead and cancelled jobs are left alone and answered with false.
  if (!job || (job->state != JobState::Ready && job->state != JobState::Leased)) return false;
  // Cancelling a leased job ends its lease; the worker's later complete or fail then gets
  // NotLeased.
  job->state = JobState::Cancelled;
  job->lease_until_ms = 0;
  ORVANE_TRY(persist_job_with_history(store, *job, now_ms, JobHistoryKind::Cancelled, kNoDetail));
  return true;
}

JobResult<std::optional<DurableJob>> retry_job(Store& store, const JobId& id, int64_t now_ms) {
  ORVANE_ASSIGN(std::optional<DurableJob> job, load(store, id));
  if (!job || job->state != JobState::Dead) return std::optional<DurableJob>{};
  job->state = JobState::Ready;
  job->available_at_ms = now_ms;
  // attempts restarts at 0, which gives the job max_attempts fresh claims.
  job->attempts = 0;
  job->lease_until_ms = 0;
  // The generation stays: a worker that still runs the lease the job died
  // under must not pass for the holder of the next claim.
  ORVANE_TRY(persist_job_with_history(store, *job, now_ms, JobHistoryKind::RetryScheduled, "manual retry"));
  return job;
}

// ---- Queries --------------------------------------------------------------------

JobResult<std::optional<DurableJob>> get_job(const Store& store, const JobId& id) { return load(store, id); }

JobResult<std::vector<DurableJob>> list_jobs(Store& store) {
  const JobIndex& index = index_of(store);
  // One undecodable record fails the whole listing rather than being left out.
  if (!index.undecodable().empty()) return fail(JobError::Kind::CorruptRecord);
  std::vector<const JobIndex::Record*> records;
  // Pointers are collected in the index's listing order and decoded in that order.
  index.for_each_listed([&](const JobIndex::Record& r) { records.push_back(&r); });
  return load_records(store, records);
}

JobResult<JobStats> job_stats(Store& store) {
  const JobIndex& index = index_of(store);
  if (!index.undecodable().empty()) return fail(JobError::Kind::CorruptRecord);
  // The counts come from the index alone; no record is read.
  return index.stats();
}

}  // namespace orvane::jobs
