// The schedule, cron schedule and trigger methods of the Python Store.
//
// Each method converts its arguments in signature order, runs the checks that
// need no store (id lengths, the schedule mode, the trigger source) and builds
// the job template, makes one engine call under the slot lock (its answer is a
// plain C++ value), and after the unlock builds the Python result or raises
// the engine error's text as OrvaneStoreError. Cron expressions are parsed by
// the engine, after the lock.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job_options.h"
#include "jobs/cron_scheduler.h"
#include "jobs/jobs.h"
#include "jobs/schedules.h"
#include "jobs/triggers.h"
#include "methods.h"

namespace orvane::py {
namespace {

using cron_scheduler::DurableCronSchedule;
using jobs::JobId;
using jobs::JobSchedule;
using jobs::JobSpec;
using triggers::DurableTrigger;
using triggers::TriggerSource;

// ---- Shared helpers --------------------------------------------------------------

// The template of the jobs a schedule, cron schedule or trigger makes, its
// options converted already. Checks nothing: the engine refuses an empty
// handler or no attempts.
JobSpec job_spec(BytesView handler, BytesView payload, JobSpec options) {
  // assign copies the borrowed handler and payload bytes into the template, so it stays valid
  // after the argument views are gone. The options arrive by value and come back as the finished
  // template.
  options.handler.assign(handler);
  options.payload.assign(payload);
  return options;
}

// Copies an id after checking its length: OrvaneStoreError "{label} id must be
// exactly 16 bytes" otherwise.
bool parse_id(BytesView bytes, std::string_view label, JobId& id) {
  // For example, the label kCronSchedule gives "cron schedule id must be exactly 16 bytes". The
  // text is built on every call, even when the id is fine.
  return parse_fixed_id(bytes, cat({label, " id must be exactly 16 bytes"}), id);
}

// Small wrappers that take ownership of a new str or bool reference, for use inside the set_item
// chains below.
Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref flag(bool v) { return Ref::steal(boolean(v)); }

// The job template dict.
Ref py_job_template(const JobSpec& job_template) {
  // Returns an empty Ref if the dict cannot be made or any insertion fails, so callers that insert
  // it under "job" never get a partial template. An absent deadline_ms or idempotency_key becomes
  // None through optional_int and optional_bytes.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  const bool ok = set_item(d, "handler", bytes_object(job_template.handler)) &&
                  set_item(d, "payload", bytes_object(job_template.payload)) &&
                  set_item(d, "available_at_ms", i64_object(job_template.available_at_ms)) &&
                  set_item(d, "deadline_ms", optional_int(job_template.deadline_ms)) &&
                  set_item(d, "priority", i64_object(job_template.priority)) &&
                  set_item(d, "max_attempts", u64_object(job_template.max_attempts)) &&
                  set_item(d, "retry_backoff_ms", u64_object(job_template.retry_backoff_ms)) &&
                  set_item(d, "idempotency_key", optional_bytes(job_template.idempotency_key));
  return ok ? std::move(dict) : Ref();
}

// The 16-byte id as Python bytes, with ownership passed to the caller. The create methods and
// fire_trigger return it.
PyObject* py_id(const JobId& id) { return bytes_object(jobs::id_view(id)).release(); }

// Gives None when v is empty, otherwise make(*v). The get methods and fire_trigger use it to turn
// an absent record into None.
template <class T, class F>
PyObject* py_optional(const std::optional<T>& v, F&& make) {
  return v ? make(*v) : none();
}

// Builds the 2-tuple of counts returned by the tick methods. PyTuple_Pack takes its own
// references, so x and y still drop theirs when they go out of scope. Returns nullptr if either
// int or the tuple cannot be made.
PyObject* py_counts(uint64_t a, uint64_t b) {
  Ref x = u64_object(a);
  Ref y = u64_object(b);
  if (!x || !y) return nullptr;
  return PyTuple_Pack(2, x.get(), y.get());
}

// The common shape of the get and set-enabled methods: the id (and the flag)
// converted, then the id checked.
bool convert_id(const Args& args, std::string_view label, JobId& id) {
  BytesView bytes;
  return args.convert("id", bytes, to_bytes) && parse_id(bytes, label, id);
}

// Because both conversions come before the length check, a bad enabled value is reported ahead of
// a wrong-length id.
bool convert_id_and_flag(const Args& args, std::string_view label, JobId& id, bool& enabled) {
  BytesView bytes;
  return args.convert("id", bytes, to_bytes) && args.convert("enabled", enabled, to_bool) &&
         parse_id(bytes, label, id);
}

// Both tick arguments are required by their signatures, so the callers' zero initial values are
// overwritten whenever the call goes on to the engine.
bool convert_tick(const Args& args, int64_t& now_ms, uint64_t& limit) {
  return args.convert("now_ms", now_ms, to_i64) && args.convert("limit", limit, to_u64);
}

// ---- Once and interval schedules ---------------------------------------------------

constexpr std::string_view kSchedule = "schedule";

// "mode" is derived from the stored kind rather than stored as text. "every_ms" is filled only for
// interval schedules and is None for once schedules.
PyObject* py_schedule(const JobSchedule& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool interval = s.mode.kind == jobs::ScheduleKind::Interval;
  const bool ok = set_item(d, "id", bytes_object(jobs::id_view(s.id))) && set_item(d, "job", py_job_template(s.job)) &&
                  set_item(d, "mode", text(interval ? "interval" : "once")) &&
                  set_item(d, "every_ms", interval ? u64_object(s.mode.every_ms) : Ref::steal(none())) &&
                  set_item(d, "next_run_ms", i64_object(s.next_run_ms)) && set_item(d, "enabled", flag(s.enabled));
  return ok ? dict.release() : nullptr;
}

// The mode text: "once" (every_ms ignored) or "interval" (every_ms required).
bool schedule_mode(std::string_view mode, const std::optional<uint64_t>& every_ms, jobs::ScheduleMode& out) {
  // Matching is exact and case-sensitive, so "Once" falls through to the final error.
  if (mode == "once") {
    out = jobs::ScheduleMode::once();
    return true;
  }
  if (mode == "interval") {
    // every_ms only has to be present; its value, 0 included, is passed to the engine without a
    // check here.
    if (!every_ms) {
      raise_domain_error("interval schedule requires every_ms");
      return false;
    }
    out = jobs::ScheduleMode::interval(*every_ms);
    return true;
  }
  // Any other text, the empty string included, ends here.
  raise_domain_error("schedule mode must be 'once' or 'interval'");
  return false;
}

// mode starts as "once", matching the signature's default. schedule_mode runs last, after
// convert_job_options, so every conversion error is raised before a mode error. Returns the new
// schedule's id bytes.
PyObject* store_create_schedule(PyStore& self, const Args& args) {
  BytesView handler, payload;
  int64_t first_run_ms = 0;
  std::string mode_text = "once";
  std::optional<uint64_t> every_ms;
  JobSpec options;
  jobs::ScheduleMode mode;
  if (!args.convert("handler", handler, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("first_run_ms", first_run_ms, to_i64) || !args.convert("mode", mode_text, to_text) ||
      !args.convert("every_ms", every_ms, to_optional(to_u64)) || !convert_job_options(args, options) ||
      !schedule_mode(mode_text, every_ms, mode)) {
    return nullptr;
  }
  // The template is built before the lock, so the locked call does nothing but reach the engine.
  const JobSpec job_template = job_spec(handler, payload, std::move(options));
  auto r = with_open_store(
      self, [&](storage::Store& store) { return jobs::create_schedule(store, job_template, mode, first_run_ms); });
  return answer(r, py_id);
}

PyObject* store_get_schedule(PyStore& self, const Args& args) {
  JobId id;
  if (!convert_id(args, kSchedule, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::get_schedule(store, id); });
  // Returns None when no schedule has that id, otherwise the py_schedule dict.
  return answer(r, [](const std::optional<JobSchedule>& s) { return py_optional(s, py_schedule); });
}

PyObject* store_set_schedule_enabled(PyStore& self, const Args& args) {
  JobId id;
  bool enabled = false;
  if (!convert_id_and_flag(args, kSchedule, id, enabled)) return nullptr;
  // The engine's boolean answer is returned as True or False.
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::set_schedule_enabled(store, id, enabled); });
  return answer(r, boolean);
}

PyObject* store_tick_schedules(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  uint64_t limit = 0;
  if (!convert_tick(args, now_ms, limit)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::tick_schedules(store, now_ms, limit); });
  // The tick is returned as a (scanned, fired) tuple.
  return answer(r, [](const jobs::ScheduleTick& t) { return py_counts(t.scanned, t.fired); });
}

// ---- Cron schedules ----------------------------------------------------------------

constexpr std::string_view kCronSchedule = "cron schedule";

// The expression is returned as bytes, although create_cron_schedule takes it as text.
// last_fired_at_ms is None when absent.
PyObject* py_cron(const DurableCronSchedule& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok = set_item(d, "id", bytes_object(jobs::id_view(s.id))) &&
                  set_item(d, "expression", bytes_object(s.expression)) && set_item(d, "job", py_job_template(s.job)) &&
                  set_item(d, "next_run_ms", i64_object(s.next_run_ms)) && set_item(d, "enabled", flag(s.enabled)) &&
                  set_item(d, "fire_count", u64_object(s.fire_count)) &&
                  set_item(d, "last_fired_at_ms", optional_int(s.last_fired_at_ms));
  return ok ? dict.release() : nullptr;
}

// Conversion follows the signature order: expression, handler, payload, after_ms, then the job
// options. The expression goes to the engine as given. Returns the new cron schedule's id bytes.
PyObject* store_create_cron_schedule(PyStore& self, const Args& args) {
  std::string expression;
  BytesView handler, payload;
  int64_t after_ms = 0;
  JobSpec options;
  if (!args.convert("expression", expression, to_text) || !args.convert("handler", handler, to_bytes) ||
      !args.convert("payload", payload, to_bytes) || !args.convert("after_ms", after_ms, to_i64) ||
      !convert_job_options(args, options)) {
    return nullptr;
  }
  const JobSpec job_template = job_spec(handler, payload, std::move(options));
  auto r = with_open_store(self, [&](storage::Store& store) {
    return cron_scheduler::create_cron_schedule(store, expression, job_template, after_ms);
  });
  return answer(r, py_id);
}

PyObject* store_get_cron_schedule(PyStore& self, const Args& args) {
  JobId id;
  if (!convert_id(args, kCronSchedule, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return cron_scheduler::get_cron_schedule(store, id); });
  return answer(r, [](const std::optional<DurableCronSchedule>& s) { return py_optional(s, py_cron); });
}

// Takes no arguments; each stored cron schedule becomes a py_cron dict in the list.
PyObject* store_list_cron_schedules(PyStore& self, const Args&) {
  auto r = with_open_store(self, [&](storage::Store& store) { return cron_scheduler::list_cron_schedules(store); });
  return answer(r, [](const std::vector<DurableCronSchedule>& list) { return py_list(list, py_cron); });
}

PyObject* store_set_cron_schedule_enabled(PyStore& self, const Args& args) {
  JobId id;
  bool enabled = false;
  if (!convert_id_and_flag(args, kCronSchedule, id, enabled)) return nullptr;
  auto r = with_open_store(
      self, [&](storage::Store& store) { return cron_scheduler::set_cron_schedule_enabled(store, id, enabled); });
  return answer(r, boolean);
}

PyObject* store_tick_cron_schedules(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  uint64_t limit = 0;
  if (!convert_tick(args, now_ms, limit)) return nullptr;
  auto r = with_open_store(
      self, [&](storage::Store& store) { return cron_scheduler::tick_cron_schedules(store, now_ms, limit); });
  // The cron tick reports (listed, fired), where the once and interval tick reports (scanned,
  // fired).
  return answer(r, [](const cron_scheduler::CronTick& t) { return py_counts(t.listed, t.fired); });
}

// ---- Triggers ----------------------------------------------------------------------

constexpr std::string_view kTrigger = "trigger";

// The source name is read from kSourceNames by the numeric value of the kind, so the array's order
// has to follow TriggerSource::Kind. source_name is None for manual triggers, and operation is
// None for every source except collection.
PyObject* py_trigger(const DurableTrigger& t) {
  using K = TriggerSource::Kind;
  static constexpr const char* kSourceNames[] = {"manual", "collection", "stream", "topic"};
  const K kind = t.source.kind;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok =
      set_item(d, "id", bytes_object(jobs::id_view(t.id))) && set_item(d, "name", bytes_object(t.name)) &&
      set_item(d, "source", text(kSourceNames[static_cast<size_t>(kind)])) &&
      set_item(d, "source_name", kind == K::Manual ? Ref::steal(none()) : bytes_object(t.source.name)) &&
      set_item(d, "operation", kind == K::Collection ? bytes_object(t.source.operation) : Ref::steal(none())) &&
      set_item(d, "job", py_job_template(t.job)) && set_item(d, "enabled", flag(t.enabled)) &&
      set_item(d, "fire_count", u64_object(t.fire_count)) &&
      set_item(d, "last_fired_at_ms", optional_int(t.last_fired_at_ms));
  return ok ? dict.release() : nullptr;
}

// The source of a trigger from its text and the fields it needs; the fields a
// source does not use are dropped.
bool trigger_source(std::string_view source, std::optional<Bytes>& source_name, std::optional<Bytes>& operation,
                    TriggerSource& out) {
  // Raises the given text as OrvaneStoreError and returns false, so each branch can end with
  // return missing(...).
  const auto missing = [](std::string_view text) {
    raise_domain_error(text);
    return false;
  };
  if (source == "manual") {
    out = TriggerSource::manual();
  } else if (source == "collection") {
    // source_name is checked before operation, so a collection trigger missing both reports only
    // "collection trigger requires source_name".
    if (!source_name) return missing("collection trigger requires source_name");
    if (!operation) return missing("collection trigger requires operation");
    // The optionals are moved from; the caller does not read them afterwards.
    out = TriggerSource::collection(std::move(*source_name), std::move(*operation));
  } else if (source == "stream" || source == "topic") {
    if (!source_name) return missing(source == "stream" ? "stream trigger requires source_name"
                                                        : "topic trigger requires source_name");
    out = source == "stream" ? TriggerSource::stream(std::move(*source_name))
                             : TriggerSource::topic(std::move(*source_name));
  } else {
    return missing("trigger source must be one of: manual, collection, stream, topic");
  }
  return true;
}

// source_name and operation are converted with to_byte_like into owned Bytes because
// trigger_source moves them into the TriggerSource. trigger_source runs last, after the job
// options. name is copied into Bytes only inside the locked call.
PyObject* store_create_trigger(PyStore& self, const Args& args) {
  BytesView name, handler, payload;
  std::string source_text;
  std::optional<Bytes> source_name, operation;
  JobSpec options;
  TriggerSource source;
  if (!args.convert("name", name, to_bytes) || !args.convert("source", source_text, to_text) ||
      !args.convert("handler", handler, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("source_name", source_name, to_optional(to_byte_like)) ||
      !args.convert("operation", operation, to_optional(to_byte_like)) || !convert_job_options(args, options) ||
      !trigger_source(source_text, source_name, operation, source)) {
    return nullptr;
  }
  // Not const, because it is moved into create_trigger along with the source.
  JobSpec job_template = job_spec(handler, payload, std::move(options));
  auto r = with_open_store(self, [&](storage::Store& store) {
    return triggers::create_trigger(store, Bytes(name), std::move(source), std::move(job_template));
  });
  return answer(r, py_id);
}

PyObject* store_get_trigger(PyStore& self, const Args& args) {
  JobId id;
  if (!convert_id(args, kTrigger, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return triggers::get_trigger(store, id); });
  // Returns None when no trigger has that id, otherwise the py_trigger dict.
  return answer(r, [](const std::optional<DurableTrigger>& t) { return py_optional(t, py_trigger); });
}

PyObject* store_list_triggers(PyStore& self, const Args&) {
  auto r = with_open_store(self, [&](storage::Store& store) { return triggers::list_triggers(store); });
  return answer(r, [](const std::vector<DurableTrigger>& list) { return py_list(list, py_trigger); });
}

PyObject* store_set_trigger_enabled(PyStore& self, const Args& args) {
  JobId id;
  bool enabled = false;
  // Same shape as the schedule and cron variants; only the label in a length error differs.
  if (!convert_id_and_flag(args, kTrigger, id, enabled)) return nullptr;
  auto r =
      with_open_store(self, [&](storage::Store& store) { return triggers::set_trigger_enabled(store, id, enabled); });
  return answer(r, boolean);
}

// The id length is checked only after event_payload and now_ms are converted. Returns the id bytes
// of the job the engine reports, or None when it reports none.
PyObject* store_fire_trigger(PyStore& self, const Args& args) {
  BytesView id_bytes, event_payload;
  int64_t now_ms = 0;
  JobId id;
  if (!args.convert("id", id_bytes, to_bytes) || !args.convert("event_payload", event_payload, to_bytes) ||
      !args.convert("now_ms", now_ms, to_i64) || !parse_id(id_bytes, kTrigger, id)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return triggers::fire_trigger(store, id, event_payload, now_ms); });
  return answer(r, [](const std::optional<JobId>& job) { return py_optional(job, py_id); });
}

// Registers every schedule, cron and trigger method on Store under the "schedule" group. The three
// create signatures end in an open keyword list; ORVANE_JOB_OPTIONS is concatenated to finish it
// with the job option parameters that convert_job_options reads.
const MethodRegistrar store_methods(
    MethodOwner::Store, "schedule",
    {
        store_method<"create_schedule($self, handler, payload, first_run_ms, *, mode=\"once\", every_ms=None, "
                     ORVANE_JOB_OPTIONS, store_create_schedule, ArgumentCause::Original>(),
        store_method<"get_schedule($self, id)\n--\n\n", store_get_schedule, ArgumentCause::Original>(),
        store_method<"set_schedule_enabled($self, id, enabled)\n--\n\n",
                     store_set_schedule_enabled, ArgumentCause::Original>(),
        store_method<"tick_schedules($self, now_ms, limit)\n--\n\n", store_tick_schedules, ArgumentCause::Original>(),
        store_method<"create_cron_schedule($self, expression, handler, payload, after_ms, *, " ORVANE_JOB_OPTIONS,
                     store_create_cron_schedule, ArgumentCause::Original>(),
        store_method<"get_cron_schedule($self, id)\n--\n\n", store_get_cron_schedule, ArgumentCause::Original>(),
        store_method<"list_cron_schedules($self)\n--\n\n", store_list_cron_schedules, ArgumentCause::Original>(),
        store_method<"set_cron_schedule_enabled($self, id, enabled)\n--\n\n",
                     store_set_cron_schedule_enabled, ArgumentCause::Original>(),
        store_method<"tick_cron_schedules($self, now_ms, limit)\n--\n\n",
                     store_tick_cron_schedules, ArgumentCause::Original>(),
        store_method<"create_trigger($self, name, source, handler, payload, *, source_name=None, operation=None, "
                     ORVANE_JOB_OPTIONS, store_create_trigger, ArgumentCause::Original>(),
        store_method<"get_trigger($self, id)\n--\n\n", store_get_trigger, ArgumentCause::Original>(),
        store_method<"list_triggers($self)\n--\n\n", store_list_triggers, ArgumentCause::Original>(),
        store_method<"set_trigger_enabled($self, id, enabled)\n--\n\n",
                     store_set_trigger_enabled, ArgumentCause::Original>(),
        store_method<"fire_trigger($self, id, event_payload, now_ms)\n--\n\n",
                     store_fire_trigger, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
