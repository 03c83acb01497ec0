#pragma once
// The job options that Store.submit_job, Transaction.enqueue_job and the
// schedule, cron schedule and trigger methods take after their own arguments.

#include "binder.h"
#include "jobs/jobs.h"

namespace orvane::py {

// Converts the options into `job_template`, in signature order.
inline bool convert_job_options(const Args& args, jobs::JobSpec& job_template) {
  return args.convert("available_at_ms", job_template.available_at_ms, to_i64) &&
         args.convert("deadline_ms", job_template.deadline_ms, to_optional(to_i64)) &&
         args.convert("priority", job_template.priority, to_i32) &&
         args.convert("max_attempts", job_template.max_attempts, to_u32) &&
         args.convert("retry_backoff_ms", job_template.retry_backoff_ms, to_u64) &&
         args.convert("idempotency_key", job_template.idempotency_key, to_optional(to_byte_like));
}

}  // namespace orvane::py
