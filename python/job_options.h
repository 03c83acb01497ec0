#pragma once
// The job options that Store.submit_job, Transaction.enqueue_job and the
// schedule, cron schedule and trigger methods take after their own arguments.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "binder.h"
#include "jobs/jobs.h"

// The end of the signature text of every method taking the job options: the
// options, keyword-only (the method's own text has the "*, " before them), and
// the docstring's end. A string literal, so that a method's docstring can be
// written as one.
#define ORVANE_JOB_OPTIONS                                                                   \
  "available_at_ms=0, deadline_ms=None, priority=0, max_attempts=3, retry_backoff_ms=1000, " \
  "idempotency_key=None)\n--\n\n"

namespace orvane::py {

namespace job_options_text {

// The integer the text writes as the default of parameter `name` ("name=123"),
// or nullopt when it writes none.
constexpr std::optional<uint64_t> written_default(std::string_view text, std::string_view name) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    size_t i = at + name.size();
    const bool whole_name = (at == 0 || text[at - 1] == ' ') && i < text.size() && text[i] == '=';
    if (!whole_name) continue;
    ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
  }
  return std::nullopt;
}

template <class T>
constexpr bool shows_default(std::string_view name, T value) {
  const std::optional<uint64_t> written = written_default(ORVANE_JOB_OPTIONS, name);
  return written && std::cmp_equal(*written, value);
}

// The defaults Python shows are the ones a JobSpec starts with, which the
// options keep when not given.
static_assert(shows_default("available_at_ms", jobs::kDefaultAvailableAtMs));
static_assert(shows_default("priority", jobs::kDefaultPriority));
static_assert(shows_default("max_attempts", jobs::kDefaultMaxAttempts));
static_assert(shows_default("retry_backoff_ms", jobs::kDefaultRetryBackoffMs));

}  // namespace job_options_text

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
