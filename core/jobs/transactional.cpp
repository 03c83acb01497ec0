#include "jobs/transactional.h"

namespace orvane::transactional {

std::string TransactionalError::message() const {
  switch (kind) {
    case Kind::Store:
      return "store error: " + (engine ? engine->message() : std::string());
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
      return "job transaction error: " + job_text;
  }
  return "transactional error";
}

TransactionalError map_job_error(const jobs::JobError& error) {
  using J = jobs::JobError::Kind;
  using T = TransactionalError::Kind;
  switch (error.kind) {
    case J::Store:
      return TransactionalError{T::Store, error.engine, {}};
    case J::EmptyHandler:
      return TransactionalError{T::EmptyHandler, std::nullopt, {}};
    case J::ZeroMaxAttempts:
      return TransactionalError{T::ZeroMaxAttempts, std::nullopt, {}};
    case J::FieldTooLarge:
      return TransactionalError{T::FieldTooLarge, std::nullopt, {}};
    case J::CorruptRecord:
      return TransactionalError{T::CorruptRecord, std::nullopt, {}};
    case J::Entropy:
      return TransactionalError{T::Entropy, std::nullopt, {}};
    default:
      return TransactionalError{T::Job, std::nullopt, error.message()};
  }
}

TransactionalResult<jobs::JobId> enqueue_job(storage::Transaction& tx, const jobs::JobSpec& job_template,
                                             int64_t now_ms) {
  auto id = jobs::enqueue_job_tx(tx, job_template, now_ms, "transactional");
  if (!id.ok()) return err(map_job_error(id.error()));
  return id.value();
}

}  // namespace orvane::transactional
