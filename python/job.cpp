// The job methods of the Python Store and the job staging of the Python
// Transaction. A Store method converts its arguments, checks the id length,
// runs one engine job operation under the slot lock (its answer is a plain C++
// value), and builds the Python answer or raises the JobError as
// OrvaneStoreError after the unlock. Transaction.enqueue_job only stages the
// job; the commit enqueues it through the engine transaction.

#include <optional>
#include <utility>
#include <vector>

#include "job_options.h"
#include "jobs/jobs.h"
#include "jobs/transactional.h"
#include "methods.h"

namespace orvane::py {
namespace {

using jobs::DurableJob;
using jobs::JobId;
using jobs::JobSpec;
using jobs::JobState;

// The one message every id argument in this file reports when its converted bytes are not a
// JobId's length; parse_job_id passes it to parse_fixed_id for get, heartbeat, complete, fail,
// release, retry, cancel and history.
constexpr std::string_view kIdLengthText = "job id must be exactly 16 bytes";

// Indexed by the numeric value of a JobState, so the names must stay in the enum's order. Both
// py_job and fail_job turn states into these strings. The size comes from kJobStateCount, so a new
// state needs its name added here at the enum's position.
constexpr const char* kStateNames[jobs::kJobStateCount] = {"ready", "leased", "completed", "dead", "cancelled"};
// Indexed directly by entry.kind in py_history. The size kTopHistoryKind + 1 covers every kind
// from 0 up to the top one, so a new kind needs its name appended in the same order.
constexpr const char* kHistoryKindNames[jobs::kTopHistoryKind + 1] = {
    "submitted", "claimed", "completed", "retry_scheduled", "dead", "cancelled"};

// Checks the length of a converted id and copies it.
bool parse_job_id(BytesView bytes, JobId& id) { return parse_fixed_id(bytes, kIdLengthText, id); }

// ---- Results ----------------------------------------------------------------------


// The job dict, keys in the order of the record's fields.
PyObject* py_job(const DurableJob& job) {
  // The Ref owns the new dict until release(). Any early return leaves the reference to the Ref,
  // so a half-filled dict is never handed to Python.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first set_item that fails and leaves that call's Python error set.
  // deadline_ms and idempotency_key are optionals, so they go through the optional converters
  // instead of i64_object and bytes_object.
  const bool ok =
      set_item(d, "id", bytes_object(jobs::id_view(job.id))) &&
      set_item(d, "state", Ref::steal(PyUnicode_FromString(kStateNames[static_cast<size_t>(job.state)]))) &&
      set_item(d, "handler", bytes_object(job.handler)) && set_item(d, "payload", bytes_object(job.payload)) &&
      set_item(d, "available_at_ms", i64_object(job.available_at_ms)) &&
      set_item(d, "deadline_ms", optional_int(job.deadline_ms)) && set_item(d, "priority", i64_object(job.priority)) &&
      set_item(d, "attempts", u64_object(job.attempts)) && set_item(d, "max_attempts", u64_object(job.max_attempts)) &&
      set_item(d, "retry_backoff_ms", u64_object(job.retry_backoff_ms)) &&
      set_item(d, "lease_until_ms", i64_object(job.lease_until_ms)) &&
      set_item(d, "lease_generation", u64_object(job.lease_generation)) &&
      set_item(d, "idempotency_key", optional_bytes(job.idempotency_key));
  // On success the caller gets the dict as a new reference. On failure it gets nullptr with the
  // conversion error still set.
  return ok ? dict.release() : nullptr;
}

// Shared by get_job, claim_job and retry_job, where the engine may find no job. An empty optional
// becomes none() instead of a dict.
PyObject* py_optional_job(const std::optional<DurableJob>& job) { return job ? py_job(*job) : none(); }

// (sequence, at_ms, kind, detail)
PyObject* py_history(const jobs::JobHistoryEntry& entry) {
  // Every item is converted before the tuple exists, and the loop checks each result. A null Ref
  // marks a converter that failed.
  Ref items[4] = {u64_object(entry.sequence), i64_object(entry.at_ms),
                  Ref::steal(PyUnicode_FromString(kHistoryKindNames[entry.kind])), bytes_object(entry.detail)};
  // If the tuple cannot be created, the item Refs still own their objects and drop them on return.
  Ref tuple = Ref::steal(PyTuple_New(4));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    // PyTuple_SetItem takes the item's reference even when it fails, which is why release() is
    // passed straight in. On a null item the loop stops, and the tuple Ref drops the partly filled
    // tuple.
    if (!items[i] || PyTuple_SetItem(tuple.get(), i, items[i].release()) != 0) return nullptr;
  }
  return tuple.release();
}

// The keys are the state names of kStateNames plus "total", each a plain unsigned count.
PyObject* py_stats(const jobs::JobStats& s) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok = set_item(d, "total", u64_object(s.total)) && set_item(d, "ready", u64_object(s.ready)) &&
                  set_item(d, "leased", u64_object(s.leased)) && set_item(d, "completed", u64_object(s.completed)) &&
                  set_item(d, "dead", u64_object(s.dead)) && set_item(d, "cancelled", u64_object(s.cancelled));
  return ok ? dict.release() : nullptr;
}

// ---- Job template -------------------------------------------------------------------

// Converts the arguments that Store.submit_job and Transaction.enqueue_job
// share, in signature order: the template and now_ms.
bool convert_job_arguments(const Args& args, JobSpec& job_template, int64_t& now_ms) {
  // These are only views into the Python argument objects. The assign calls below copy them into
  // the template's own storage. That copy matters because Transaction.enqueue_job keeps the
  // template in a staged operation until commit.
  BytesView handler, payload;
  // Conversions run in signature order: handler, payload, now_ms, then the keyword options. The
  // first one to fail stops the chain with its error set, and the template is left partly filled.
  if (!args.convert("handler", handler, to_bytes) || !args.convert("payload", payload, to_bytes) ||
      !args.convert("now_ms", now_ms, to_i64) || !convert_job_options(args, job_template)) {
    return false;
  }
  job_template.handler.assign(handler);
  job_template.payload.assign(payload);
  return true;
}

// ---- Store methods ------------------------------------------------------------------

PyObject* submit_job(PyStore& self, const JobSpec& job_template, int64_t now_ms) {
  // The lambda runs under the slot lock on the open store. r is an optional holding the engine
  // result, and answer handles both the empty case and the job error before calling the value
  // converter.
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::submit_job(store, job_template, now_ms); });
  // The new job's id goes back to Python as a bytes object of the id's length.
  return answer(r, [](const JobId& id) { return bytes_object(jobs::id_view(id)).release(); });
}

PyObject* store_submit_job(PyStore& self, const Args& args) {
  JobSpec job_template;
  int64_t now_ms = 0;
  // Shared with tx_enqueue_job, so Store.submit_job and Transaction.enqueue_job accept the same
  // arguments and defaults.
  if (!convert_job_arguments(args, job_template, now_ms)) return nullptr;
  return submit_job(self, job_template, now_ms);
}

PyObject* store_get_job(PyStore& self, const Args& args) {
  BytesView id_bytes;
  JobId id;
  // The id is converted and length-checked before with_open_store, so a malformed id fails without
  // taking the slot lock.
  if (!args.convert("id", id_bytes, to_bytes) || !parse_job_id(id_bytes, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::get_job(store, id); });
  return answer(r, py_optional_job);
}

PyObject* store_claim_job(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  uint64_t lease_ms = 0;
  // Each element of the handlers sequence is copied into an owned Bytes by to_byte_like. The
  // vector therefore stays valid inside the locked lambda.
  std::vector<Bytes> handlers;
  if (!args.convert("now_ms", now_ms, to_i64) || !args.convert("lease_duration_ms", lease_ms, to_u64) ||
      !args.convert("handlers", handlers, to_sequence(to_byte_like))) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return jobs::claim_job_for_handlers(store, now_ms, lease_ms, handlers); });
  return answer(r, py_optional_job);
}

// Argument parsing is kept apart from the locked call. The engine's bool answer is returned to
// Python as True or False through boolean.
PyObject* heartbeat_job(PyStore& self, const JobId& id, uint32_t generation, int64_t now_ms, uint64_t lease_ms) {
  auto r = with_open_store(
      self, [&](storage::Store& store) { return jobs::heartbeat_job(store, id, generation, now_ms, lease_ms); });
  return answer(r, boolean);
}

PyObject* store_heartbeat_job(PyStore& self, const Args& args) {
  BytesView id_bytes;
  uint32_t generation = 0;
  int64_t now_ms = 0;
  uint64_t lease_ms = 0;
  JobId id;
  // All four plain conversions run before parse_job_id. A bad lease_generation is therefore
  // reported even when the id also has the wrong length.
  if (!args.convert("id", id_bytes, to_bytes) || !args.convert("lease_generation", generation, to_u32) ||
      !args.convert("now_ms", now_ms, to_i64) || !args.convert("lease_duration_ms", lease_ms, to_u64) ||
      !parse_job_id(id_bytes, id)) {
    return nullptr;
  }
  // to_u32 has already narrowed lease_generation to 32 bits, the width the engine call takes.
  return heartbeat_job(self, id, generation, now_ms, lease_ms);
}

// The arguments (id, lease_generation, now_ms) of complete_job and release_job.
bool convert_lease_arguments(const Args& args, JobId& id, uint32_t& generation, int64_t& now_ms) {
  BytesView id_bytes;
  // Same order as the other lease methods: id bytes, generation and now_ms are converted first,
  // and the id length is checked last.
  return args.convert("id", id_bytes, to_bytes) && args.convert("lease_generation", generation, to_u32) &&
         args.convert("now_ms", now_ms, to_i64) && parse_job_id(id_bytes, id);
}

PyObject* store_complete_job(PyStore& self, const Args& args) {
  JobId id;
  uint32_t generation = 0;
  int64_t now_ms = 0;
  if (!convert_lease_arguments(args, id, generation, now_ms)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return jobs::complete_job(store, id, generation, now_ms); });
  // The engine's success value is Unit, which carries nothing, so Python gets None.
  return answer(r, [](Unit) { return none(); });
}

PyObject* fail_job(PyStore& self, const JobId& id, uint32_t generation, int64_t now_ms, BytesView detail) {
  auto r = with_open_store(
      self, [&](storage::Store& store) { return jobs::fail_job(store, id, generation, now_ms, detail); });
  // The engine answers with the state the job is left in. Python gets that state's name from
  // kStateNames, not a bool.
  return answer(r, [](JobState state) { return PyUnicode_FromString(kStateNames[static_cast<size_t>(state)]); });
}

PyObject* store_fail_job(PyStore& self, const Args& args) {
  BytesView id_bytes, detail;
  uint32_t generation = 0;
  int64_t now_ms = 0;
  JobId id;
  // detail is converted as bytes like the id and passed to the engine as a view. The engine call
  // happens inside this function's scope, so the view does not outlive its argument.
  if (!args.convert("id", id_bytes, to_bytes) || !args.convert("lease_generation", generation, to_u32) ||
      !args.convert("now_ms", now_ms, to_i64) || !args.convert("detail", detail, to_bytes) ||
      !parse_job_id(id_bytes, id)) {
    return nullptr;
  }
  return fail_job(self, id, generation, now_ms, detail);
}

PyObject* store_release_job(PyStore& self, const Args& args) {
  JobId id;
  uint32_t generation = 0;
  int64_t now_ms = 0;
  if (!convert_lease_arguments(args, id, generation, now_ms)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return jobs::release_job(store, id, generation, now_ms); });
  // The engine's bool answer goes to Python unchanged as True or False.
  return answer(r, boolean);
}

PyObject* store_release_expired_jobs(PyStore& self, const Args& args) {
  int64_t now_ms = 0;
  if (!args.convert("now_ms", now_ms, to_i64)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::release_expired_jobs(store, now_ms); });
  // PyLong_FromUnsignedLongLong serves directly as answer's converter, so the engine's unsigned
  // count becomes a Python int.
  return answer(r, PyLong_FromUnsignedLongLong);
}

// The arguments (id, now_ms) of retry_job and cancel_job.
bool convert_id_and_time(const Args& args, JobId& id, int64_t& now_ms) {
  BytesView id_bytes;
  // Shared by retry_job and cancel_job. The id length is checked only after now_ms converts.
  return args.convert("id", id_bytes, to_bytes) && args.convert("now_ms", now_ms, to_i64) &&
         parse_job_id(id_bytes, id);
}

PyObject* store_retry_job(PyStore& self, const Args& args) {
  JobId id;
  int64_t now_ms = 0;
  if (!convert_id_and_time(args, id, now_ms)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::retry_job(store, id, now_ms); });
  // Either the job's dict or None, like get_job.
  return answer(r, py_optional_job);
}

PyObject* store_cancel_job(PyStore& self, const Args& args) {
  JobId id;
  int64_t now_ms = 0;
  if (!convert_id_and_time(args, id, now_ms)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::cancel_job(store, id, now_ms); });
  return answer(r, boolean);
}

PyObject* store_list_jobs(PyStore& self, const Args&) {
  // The method takes no arguments, so Args goes unused. py_list applies py_job to every record the
  // engine lists.
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::list_jobs(store); });
  return answer(r, [](const std::vector<DurableJob>& list) { return py_list(list, py_job); });
}

PyObject* store_job_stats(PyStore& self, const Args&) {
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::job_stats(store); });
  return answer(r, py_stats);
}

PyObject* store_job_history(PyStore& self, const Args& args) {
  BytesView id_bytes;
  JobId id;
  if (!args.convert("id", id_bytes, to_bytes) || !parse_job_id(id_bytes, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return jobs::job_history(store, id); });
  // Each history entry becomes a (sequence, at_ms, kind, detail) tuple through py_history.
  return answer(r, [](const std::vector<jobs::JobHistoryEntry>& list) { return py_list(list, py_history); });
}

// ---- Transaction staging ---------------------------------------------------------------

class EnqueueJobOperation final : public PendingOperation {
 public:
  // The template is taken by value and moved in, so the staged operation owns the handler, payload
  // and options it will enqueue.
  EnqueueJobOperation(JobSpec job_template, int64_t now_ms)
      : PendingOperation(OperationKind::EnqueueJob), spec_(std::move(job_template)), now_ms_(now_ms) {}
  // Runs at commit against the engine transaction. An engine error becomes a domain
  // OperationError, and success becomes a job result carrying the new id's bytes.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = transactional::enqueue_job(tx, spec_, now_ms_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::job(jobs::id_view(id.value())));
  }

 private:
  JobSpec spec_;
  int64_t now_ms_;
};

PyObject* tx_enqueue_job(PyTransaction& self, const Args& args) {
  JobSpec job_template;
  int64_t now_ms = 0;
  // Nothing touches the store here, so no slot lock is taken. A conversion failure returns before
  // anything is staged.
  if (!convert_job_arguments(args, job_template, now_ms)) return nullptr;
  return stage_returning_index(self, std::make_unique<EnqueueJobOperation>(std::move(job_template), now_ms));
}

// The job area of the Store class. Each signature text ends in "--\n\n" so that Python reads it as
// the method's text signature. submit_job's text is completed by ORVANE_JOB_OPTIONS.
const MethodRegistrar store_methods(
    MethodOwner::Store, "job",
    {
        store_method<"submit_job($self, handler, payload, now_ms, *, " ORVANE_JOB_OPTIONS,
                     store_submit_job, ArgumentCause::Original>(),
        store_method<"get_job($self, id)\n--\n\n", store_get_job, ArgumentCause::Original>(),
        store_method<"claim_job($self, now_ms, lease_duration_ms, *, handlers=...)\n--\n\n",
                     store_claim_job, ArgumentCause::Original>(),
        store_method<"heartbeat_job($self, id, lease_generation, now_ms, lease_duration_ms)\n--\n\n",
                     store_heartbeat_job, ArgumentCause::Original>(),
        store_method<"complete_job($self, id, lease_generation, now_ms)\n--\n\n",
                     store_complete_job, ArgumentCause::Original>(),
        store_method<"fail_job($self, id, lease_generation, now_ms, detail)\n--\n\n",
                     store_fail_job, ArgumentCause::Original>(),
        store_method<"release_job($self, id, lease_generation, now_ms)\n--\n\n",
                     store_release_job, ArgumentCause::Original>(),
        store_method<"release_expired_jobs($self, now_ms)\n--\n\n",
                     store_release_expired_jobs, ArgumentCause::Original>(),
        store_method<"retry_job($self, id, now_ms)\n--\n\n", store_retry_job, ArgumentCause::Original>(),
        store_method<"cancel_job($self, id, now_ms)\n--\n\n", store_cancel_job, ArgumentCause::Original>(),
        store_method<"list_jobs($self)\n--\n\n", store_list_jobs, ArgumentCause::Original>(),
        store_method<"job_stats($self)\n--\n\n", store_job_stats, ArgumentCause::Original>(),
        store_method<"job_history($self, id)\n--\n\n", store_job_history, ArgumentCause::Original>(),
    });

// The Transaction class gets only enqueue_job from this area. Its signature text matches
// submit_job's through the same macro.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "job",
    {
        transaction_method<"enqueue_job($self, handler, payload, now_ms, *, " ORVANE_JOB_OPTIONS,
                           tx_enqueue_job, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
