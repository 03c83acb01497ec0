#pragma once
// Durable cron schedules: a cron expression, a job template and the next run.
// A tick submits one job (through jobs::submit_job) for every enabled schedule
// whose next run has come, and moves the schedule to the first matching minute
// after the run it fired, so a schedule that fell behind catches up one run
// per tick. Each job's idempotency key names its schedule and run, so a run is
// never open twice.
//
// A schedule is one record under kCronPrefix (its key ends in its 16-byte id).
// Listing and ticking go through an in-memory index of the committed records
// (by next run, with their parsed expressions), so a tick costs time in the
// schedules it fires, not in the schedules stored.
//
// This module also owns the job template encoding that cron schedules and
// triggers store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "jobs/cron.h"
#include "jobs/jobs.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::cron_scheduler {

inline constexpr std::string_view kCronPrefix{"\xFFmlx:cron:data:", 15};
// The head of the idempotency key of a cron job: then the schedule id and the
// run's due time as 8 bytes big-endian.
inline constexpr std::string_view kCronJobKeyHead{"mlx:cron:", 9};

struct DurableCronSchedule {
  jobs::JobId id{};
  Bytes expression;  // UTF-8, as given at creation
  jobs::JobSpec job;
  int64_t next_run_ms = 0;
  bool enabled = true;
  uint64_t fire_count = 0;
  std::optional<int64_t> last_fired_at_ms;

  bool operator==(const DurableCronSchedule&) const = default;
};

enum class CronSchedulerErrorKind : uint8_t {
  Store = 0,
  Job = 1,   // the text is the job error's
  Cron = 2,  // the text is the cron expression error's
  ExpressionNotUtf8 = 3,
  Corrupt = 4,
  FireCountOverflow = 5,
  Entropy = 6,
};
std::string_view error_text(CronSchedulerErrorKind kind);
using CronSchedulerError = storage::DomainError<CronSchedulerErrorKind>;

template <class T>
using CronSchedulerResult = Result<T, CronSchedulerError>;

// What a tick saw and did: cron schedules stored, schedules fired.
struct CronTick {
  uint64_t listed = 0;
  uint64_t fired = 0;

  bool operator==(const CronTick&) const = default;
};

// ---- Job template encoding --------------------------------------------------------

// Appends the stored form of `job_template`: handler and payload (u32 length and
// bytes), available_at_ms, a deadline flag and the deadline, priority,
// max_attempts, retry_backoff_ms, a key flag and the key (integers
// little-endian, flags 0 absent or 1 present). False, appending nothing,
// when a variable field is longer than a u32 length allows.
bool encode_job_template(Bytes& out, const jobs::JobSpec& job_template);

// Reads a template at the reader's position into `job_template`, moving past it.
// False when a field runs past the end or a flag is neither 0 nor 1.
bool decode_job_template(Reader& reader, jobs::JobSpec& job_template);

// ---- Records ----------------------------------------------------------------------

// The 31-byte key of cron schedule `id`.
Bytes cron_key(const jobs::JobId& id);

// The idempotency key of the job of run `due_ms` of schedule `id` (33 bytes).
Bytes cron_job_key(const jobs::JobId& id, int64_t due_ms);

// The stored value: format 1, id, expression (u32 length and bytes), the job
// template, next_run_ms, enabled, fire_count, a flag and last_fired_at_ms.
// Corrupt when a variable field is longer than a u32 length allows.
CronSchedulerResult<Bytes> encode_schedule(const DurableCronSchedule& schedule);

// The schedule stored in `value`. Corrupt for a value of another layout
// (format, a flag above 1, an enabled byte above 1, a short field, trailing
// bytes); then ExpressionNotUtf8, Cron when the expression does not parse, and
// Corrupt for an empty handler or max_attempts 0.
CronSchedulerResult<DurableCronSchedule> decode_schedule(BytesView value);

// ---- Store operations ---------------------------------------------------------------

// Stores a new enabled schedule whose first run is the first matching minute
// after after_ms, and gives its id. Corrupt for an empty handler or
// max_attempts 0, ExpressionNotUtf8, Cron (the expression does not parse, or
// no minute of the search matches), Entropy, Store.
CronSchedulerResult<jobs::JobId> create_cron_schedule(storage::Store& store, std::string_view expression,
                                                      const jobs::JobSpec& job_template, int64_t after_ms);

// The committed schedule `id`, or none.
CronSchedulerResult<std::optional<DurableCronSchedule>> get_cron_schedule(const storage::Store& store,
                                                                          const jobs::JobId& id);

// Every schedule, by next_run_ms and then id. A record that does not decode
// fails the listing with its error (the first in key order).
CronSchedulerResult<std::vector<DurableCronSchedule>> list_cron_schedules(storage::Store& store);

// Fires the schedules that are enabled with next_run_ms <= now_ms, at most
// `limit`, in listing order, each once however far behind it is: the job (the
// template, available at the due time, keyed by cron_job_key) through
// jobs::submit_job, then the schedule (fire_count + 1, last_fired_at_ms the due
// time, next_run_ms the next match after it) in a second transaction. The new
// count, next run and record are computed before the job is submitted, so a
// schedule that cannot move on fails the tick with nothing written for it. Any
// record that does not decode fails the tick before anything fires.
CronSchedulerResult<CronTick> tick_cron_schedules(storage::Store& store, int64_t now_ms, uint64_t limit);

// Rewrites schedule `id` with `enabled` (also when unchanged; next_run_ms
// stays); false, writing nothing, when there is none.
CronSchedulerResult<bool> set_cron_schedule_enabled(storage::Store& store, const jobs::JobId& id, bool enabled);

}  // namespace orvane::cron_scheduler
