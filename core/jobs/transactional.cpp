/*
 * Gives each transactional error kind its text and stages jobs inside a caller's transaction.
 * enqueue_job calls jobs::enqueue_job_tx with the history detail "transactional" and turns any
 * JobError it returns into a TransactionalError through map_job_error.
 */
#include "jobs/transactional.h"

namespace orvane::transactional {

// The Store and Job texts end in a {} slot for the text of the error each one carries. The return
// after the switch covers a value outside the listed enumerators.
std::string_view error_text(TransactionalErrorKind kind) {
  using Kind = TransactionalErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyHandler:
      return "job handler cannot be empty";
    case Kind::ZeroMaxAttempts:
      return "max attempts must be at least one";
    case Kind::FieldTooLarge:
      return "job field is too large";
    case Kind::CorruptRecord:
      return "job record is corrupt or unsupported";
    case Kind::Entropy:
      return "operating-system entropy is unavailable";
    case Kind::Job:
      return "job transaction error: {}";
  }
  return "transactional error";
}

// Kinds that both types share map one to one, and Store also carries the engine error across.
// Every other job kind becomes Job, wrapping the job error itself so its text stays available.
TransactionalError map_job_error(const jobs::JobError& error) {
  using J = jobs::JobError::Kind;
  using T = TransactionalError::Kind;
  switch (error.kind) {
    case J::Store: {
      TransactionalError mapped(T::Store);
      mapped.engine = error.engine;
      return mapped;
    }
    case J::EmptyHandler:
      return TransactionalError(T::EmptyHandler);
    case J::ZeroMaxAttempts:
      return TransactionalError(T::ZeroMaxAttempts);
    case J::FieldTooLarge:
      return TransactionalError(T::FieldTooLarge);
    case J::CorruptRecord:
      return TransactionalError(T::CorruptRecord);
    case J::Entropy:
      return TransactionalError(T::Entropy);
    default:
      return TransactionalError::wrap(T::Job, error);
  }
}

TransactionalResult<jobs::JobId> enqueue_job(storage::Transaction& tx, const jobs::JobSpec& job_template,
                                             int64_t now_ms) {
  auto id = jobs::enqueue_job_tx(tx, job_template, now_ms, "transactional");
  if (!id.ok()) return err(map_job_error(id.error()));
  return id.value();
}

}  // namespace orvane::transactional
