#pragma once
// Job submission inside a caller's engine transaction: what the commit of a
// Python transaction runs for each staged job, and what a trigger firing uses.
// Its errors are TransactionalError, into which JobError is mapped.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "jobs/jobs.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::transactional {

enum class TransactionalErrorKind : uint8_t {
  Store = 0,
  EmptyHandler = 1,
  ZeroMaxAttempts = 2,
  FieldTooLarge = 3,
  CorruptRecord = 4,
  Entropy = 5,
  Job = 6,  // the text is the job error's it stands for
};
std::string_view error_text(TransactionalErrorKind kind);
using TransactionalError = storage::DomainError<TransactionalErrorKind>;

template <class T>
using TransactionalResult = Result<T, TransactionalError>;

// The transactional form of a job error: the cases both types share keep their
// meaning, every other one becomes Job carrying its text.
TransactionalError map_job_error(const jobs::JobError& error);

// jobs::enqueue_job_tx with the history detail "transactional": the job (or the
// open job holding the template's idempotency key, seen through the transaction) is
// staged in `tx`, never committed.
TransactionalResult<jobs::JobId> enqueue_job(storage::Transaction& tx, const jobs::JobSpec& job_template,
                                             int64_t now_ms);

}  // namespace orvane::transactional
