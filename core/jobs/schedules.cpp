#include "jobs/schedules.h"

#include <limits>
#include <utility>
#include <vector>

#include "common/names.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/history.h"
#include "storage/derived/record_index.h"
#include "storage/derived/timed_keys.h"

namespace orvane::jobs {

using storage::Store;

namespace {

constexpr size_t kOnceHeader = 27;      // through the mode byte
constexpr size_t kIntervalHeader = 35;  // and every_ms

// The committed schedule records: how many there are, which do not decode, and
// the enabled ones by next run, those due at the latest tick's time also by key.
class ScheduleIndex final : public storage::RecordIndex {
 public:
  explicit ScheduleIndex(const Store& store) : RecordIndex(Bytes(kSchedulePrefix)) { build(store); }

  // The keys of the enabled schedules with next_run_ms <= now_ms, the first
  // `limit` of them in key order. Costs the schedules returned and those whose
  // next runs lie between the previous call's now_ms and this one's.
  std::vector<Bytes> due(int64_t now_ms, uint64_t limit) {
    enabled_.advance_to(now_ms);
    return enabled_.first_due(limit);
  }

 private:
  bool stored(BytesView key, BytesView value) override {
    auto schedule = decode_schedule(value);
    if (!schedule.ok()) return false;
    if (schedule->enabled) {
      enabled_.set(key, schedule->next_run_ms);
    } else {
      enabled_.erase(key);
    }
    return true;
  }

  void removed(BytesView key) noexcept override { enabled_.erase(key); }

  storage::TimedKeys enabled_;
};

ScheduleIndex& index_of(Store& store) { return storage::derived_index<ScheduleIndex>(store); }

JobSpec template_of(DurableJob&& job) {
  return JobSpec{std::move(job.handler), std::move(job.payload), job.available_at_ms, job.deadline_ms,
                 job.priority,           job.max_attempts,       job.retry_backoff_ms, std::move(job.idempotency_key)};
}

// Fires the due schedule stored under `key`: one transaction with the new job,
// its first history entry and the schedule moved on. Everything is built and
// encoded before the transaction begins.
JobStatus fire(Store& store, BytesView key, JobSchedule schedule, int64_t now_ms) {
  const int64_t due_ms = schedule.next_run_ms;
  JobSpec job_template = schedule.job;
  job_template.available_at_ms = due_ms;
  if (job_template.idempotency_key) put_i64_be(*job_template.idempotency_key, due_ms);
  ORVANE_ASSIGN(DurableJob job, build_job(job_template));
  if (schedule.mode.kind == ScheduleKind::Interval) {
    ORVANE_ASSIGN(schedule.next_run_ms, next_interval_run(due_ms, schedule.mode.every_ms, now_ms));
  } else {
    schedule.enabled = false;
  }
  ORVANE_ASSIGN(Bytes job_value, encode_job(job));
  auto entry = history::encode_entry(history::HistoryEntry{0, now_ms, static_cast<uint8_t>(JobHistoryKind::Submitted),
                                                           Bytes("scheduled")});
  if (!entry.ok()) return fail(JobError::Kind::FieldTooLarge);
  ORVANE_ASSIGN(Bytes schedule_value, encode_schedule(schedule));

  auto tx = store.begin();
  if (!tx.ok()) return fail_store(tx.error());
  if (auto put = tx->put_internal(job_key(job.id), job_value); !put.ok()) return fail_store(put.error());
  if (auto put = tx->put_internal(history::entry_key(history_prefix(job.id), 0), *entry); !put.ok()) {
    return fail_store(put.error());
  }
  if (auto put = tx->put_internal(key, schedule_value); !put.ok()) return fail_store(put.error());
  if (auto committed = tx->commit(); !committed.ok()) return fail_store(committed.error());
  return {};
}

}  // namespace

Bytes schedule_key(const JobId& id) { return prefixed_key(kSchedulePrefix, id_view(id)); }

JobResult<Bytes> encode_schedule(const JobSchedule& schedule) {
  ORVANE_ASSIGN(Bytes job, encode_job(jobs::job_from_template(schedule.job)));
  if (!fits_u32_length(job)) return fail(JobError::Kind::FieldTooLarge);
  Bytes out;
  out.reserve(kIntervalHeader + 4 + job.size());
  put_u8(out, 1);
  out.append(id_view(schedule.id));
  put_u8(out, schedule.enabled ? 1 : 0);
  put_i64_le(out, schedule.next_run_ms);
  put_u8(out, static_cast<uint8_t>(schedule.mode.kind));
  if (schedule.mode.kind == ScheduleKind::Interval) put_u64_le(out, schedule.mode.every_ms);
  put_lp_bytes(out, job);
  return out;
}

JobResult<JobSchedule> decode_schedule(BytesView value) {
  if (value.size() < kOnceHeader || static_cast<uint8_t>(value[0]) != 1) return fail(JobError::Kind::CorruptRecord);
  Reader r(value.substr(1));
  JobSchedule schedule;
  BytesView id, job;
  uint8_t enabled = 0, mode = 0;
  if (!r.raw(kJobIdSize, id) || !r.u8(enabled) || enabled > 1 || !r.i64(schedule.next_run_ms) || !r.u8(mode)) {
    return fail(JobError::Kind::CorruptRecord);
  }
  if (mode == static_cast<uint8_t>(ScheduleKind::Interval)) {
    if (!r.u64(schedule.mode.every_ms) || schedule.mode.every_ms == 0) return fail(JobError::Kind::CorruptRecord);
    schedule.mode.kind = ScheduleKind::Interval;
  } else if (mode != static_cast<uint8_t>(ScheduleKind::Once)) {
    return fail(JobError::Kind::CorruptRecord);
  }
  if (!r.lp_bytes(job) || !r.at_end()) return fail(JobError::Kind::CorruptRecord);
  ORVANE_ASSIGN(DurableJob stored, decode_job(job));
  schedule.id = id_from_view(id);
  schedule.enabled = enabled == 1;
  schedule.job = template_of(std::move(stored));
  return schedule;
}

JobResult<JobId> create_schedule(Store& store, const JobSpec& job_template, ScheduleMode mode, int64_t first_run_ms) {
  if (job_template.handler.empty()) return fail(JobError::Kind::EmptyHandler);
  if (job_template.max_attempts == 0) return fail(JobError::Kind::ZeroMaxAttempts);
  if (mode.kind == ScheduleKind::Interval && mode.every_ms == 0) return fail(JobError::Kind::InvalidSchedule);
  const std::optional<JobId> id = storage::random_id_array();
  if (!id) return fail(JobError::Kind::Entropy);
  JobSchedule schedule{*id, job_template, mode, first_run_ms, true};
  if (mode.kind == ScheduleKind::Once) schedule.mode.every_ms = 0;
  ORVANE_ASSIGN(Bytes value, encode_schedule(schedule));
  if (auto put = store.put_internal(schedule_key(schedule.id), value); !put.ok()) return fail_store(put.error());
  return schedule.id;
}

JobResult<std::optional<JobSchedule>> get_schedule(const Store& store, const JobId& id) {
  const auto value = store.get(schedule_key(id));
  if (!value) return std::optional<JobSchedule>{};
  ORVANE_ASSIGN(JobSchedule schedule, decode_schedule(value->view()));
  return std::optional<JobSchedule>{std::move(schedule)};
}

JobResult<bool> set_schedule_enabled(Store& store, const JobId& id, bool enabled) {
  const Bytes key = schedule_key(id);
  const auto value = store.get(key);
  if (!value) return false;
  ORVANE_ASSIGN(JobSchedule schedule, decode_schedule(value->view()));
  schedule.enabled = enabled;
  ORVANE_ASSIGN(Bytes encoded, encode_schedule(schedule));
  if (auto put = store.put_internal(key, encoded); !put.ok()) return fail_store(put.error());
  return true;
}

JobResult<int64_t> next_interval_run(int64_t due_ms, uint64_t every_ms, int64_t now_ms) {
  if (every_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(JobError::Kind::TimeOverflow);
  // The loop "add every_ms until past now_ms" in closed form: k additions,
  // where k = floor((now - due) / every) + 1. Every partial sum is smaller
  // than the last, so the loop overflows exactly when the last sum does.
  const __int128 behind = static_cast<__int128>(now_ms) - due_ms;
  const __int128 steps = behind / every_ms + 1;
  const __int128 next = static_cast<__int128>(due_ms) + steps * every_ms;
  if (next > std::numeric_limits<int64_t>::max()) return fail(JobError::Kind::TimeOverflow);
  return static_cast<int64_t>(next);
}

JobResult<ScheduleTick> tick_schedules(Store& store, int64_t now_ms, uint64_t limit) {
  ScheduleTick tick;
  tick.scanned = index_of(store).count();
  if (limit == 0) return tick;
  // Each schedule is fired once: the due ones are chosen before the first fires.
  const std::vector<Bytes> due = index_of(store).due(now_ms, limit);
  for (const Bytes& key : due) {
    // A walk in key order meets every record that does not decode before this
    // one. The index is looked up again after each commit, which may rebuild it.
    if (index_of(store).undecodable_before(key)) return fail(JobError::Kind::CorruptRecord);
    const auto value = store.get(key);
    if (!value) return fail(JobError::Kind::CorruptRecord);
    ORVANE_ASSIGN(JobSchedule schedule, decode_schedule(value->view()));
    ORVANE_TRY(fire(store, key, std::move(schedule), now_ms));
    ++tick.fired;
  }
  // Short of the limit, that walk went on to the end of the records.
  if (tick.fired < limit && index_of(store).undecodable_before(std::nullopt)) {
    return fail(JobError::Kind::CorruptRecord);
  }
  return tick;
}

}  // namespace orvane::jobs
