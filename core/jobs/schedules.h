#pragma once
// Once and interval schedules: a stored job template that becomes a job when
// the caller ticks the schedules with a time at or after its next run. A once
// schedule fires one job and disables itself; an interval schedule fires one
// job per tick that reaches its next run and then moves past that tick's time
// (runs missed while nobody ticked are skipped). Errors are JobError.
//
// A schedule is one record under kSchedulePrefix (its key ends in its 16-byte
// id). Ticks find the due schedules through an in-memory index of the committed
// records (enabled schedules by next run, and those due at the latest tick's
// time by key), and answer as a walk of every record in key order would. With
// a clock that moves forward, a tick costs the schedules it fires and those
// that fell due since the last tick, not every due one.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "jobs/jobs.h"
#include "storage/engine/engine.h"

namespace orvane::jobs {

inline constexpr std::string_view kSchedulePrefix{"\xFFmlx:schedule:data:", 19};

enum class ScheduleKind : uint8_t { Once = 0, Interval = 1 };

struct ScheduleMode {
  ScheduleKind kind = ScheduleKind::Once;
  uint64_t every_ms = 0;  // Interval only

  static ScheduleMode once() { return ScheduleMode{}; }
  static ScheduleMode interval(uint64_t every_ms) { return ScheduleMode{ScheduleKind::Interval, every_ms}; }
  bool operator==(const ScheduleMode&) const = default;
};

struct JobSchedule {
  JobId id{};
  JobSpec job;
  ScheduleMode mode;
  int64_t next_run_ms = 0;
  bool enabled = true;

  bool operator==(const JobSchedule&) const = default;
};

// What a tick saw and did: schedule records in the store, schedules fired.
struct ScheduleTick {
  uint64_t scanned = 0;
  uint64_t fired = 0;

  bool operator==(const ScheduleTick&) const = default;
};

// The 35-byte key of schedule `id`.
Bytes schedule_key(const JobId& id);

// The stored value (format 1, integers little-endian): format, id, enabled,
// next_run_ms, the mode byte and, for Interval, every_ms, then the template as
// a u32 length and a whole job value (encode_job) of id zero, state ready and
// no attempts or lease. FieldTooLarge when the template or a field of it is
// longer than a u32 length allows.
JobResult<Bytes> encode_schedule(const JobSchedule& schedule);

// The schedule stored in `value`; CorruptRecord unless it has exactly that
// layout with an enabled byte of 0 or 1, a mode of 0 or 1, a non-zero every_ms
// for Interval and a template that decode_job reads. Only the JobSpec fields
// of the template are kept.
JobResult<JobSchedule> decode_schedule(BytesView value);

// Stores a new enabled schedule due first at first_run_ms (compared with no
// clock) and gives its id: EmptyHandler, ZeroMaxAttempts, InvalidSchedule for
// an interval of 0, Entropy, FieldTooLarge or Store.
JobResult<JobId> create_schedule(storage::Store& store, const JobSpec& job_template, ScheduleMode mode,
                                 int64_t first_run_ms);

// The committed schedule `id`, or none.
JobResult<std::optional<JobSchedule>> get_schedule(const storage::Store& store, const JobId& id);

// Rewrites schedule `id` with `enabled` (also when unchanged; next_run_ms
// stays); false, writing nothing, when there is none.
JobResult<bool> set_schedule_enabled(storage::Store& store, const JobId& id, bool enabled);

// Fires the schedules due at now_ms (enabled, next_run_ms <= now_ms) in key
// order, at most `limit` of them, one engine transaction each: the job built
// from the template (available at the due time T; an idempotency key of the
// template gets the 8 bytes of T big-endian appended), its "submitted" entry
// with detail "scheduled", and the schedule moved on (Once: disabled; Interval:
// the first T + k * every_ms after now_ms). A record that does not decode fails
// the tick where a walk in key order that stops at the limit would meet it;
// the schedules fired before a failure stay fired.
JobResult<ScheduleTick> tick_schedules(storage::Store& store, int64_t now_ms, uint64_t limit);

// The first due_ms + k * every_ms (k >= 1) after now_ms, for due_ms <= now_ms:
// TimeOverflow when every_ms is above the i64 maximum or that time is.
JobResult<int64_t> next_interval_run(int64_t due_ms, uint64_t every_ms, int64_t now_ms);

}  // namespace orvane::jobs
