#pragma once
// The module's exception classes and the only place that decides which class an
// error becomes. Engine errors of the core calls go through map_engine_error;
// every domain error (collections, objects, queues, jobs, workflows...) is raised
// as OrvaneStoreError with its display text through raise_domain_error, directly
// or through answer.

#include <Python.h>

#include <optional>
#include <string_view>

#include "py.h"
#include "storage/base/errors.h"

namespace orvane::py {

// The ten exception classes, in the order the module adds them.
enum class ErrorClass : uint8_t {
  OrvaneStore = 0,
  StoreClosed,
  StoreBusy,
  AlreadyOpen,
  ReservedKey,
  TransactionFinished,
  Corruption,
  Io,
  DiskFull,
  NamespaceQuota,
};
inline constexpr int kErrorClassCount = 10;

// The attribute name of a class ("OrvaneStoreError", "StoreClosedError", ...).
const char* error_class_name(ErrorClass c) noexcept;

// The class object, created on first use and kept for the life of the process
// (every module object hands out the same classes). Borrowed reference, or
// nullptr with a Python error set.
PyObject* error_class(ErrorClass c) noexcept;

// Raises the class `c` with `message` as its only argument (see raise_message).
// Always returns nullptr.
PyObject* raise_error(ErrorClass c, std::string_view message) noexcept;

// The class an engine error case is raised as.
ErrorClass engine_error_class(storage::EngineError::Kind kind) noexcept;

// Raises the engine error as the class of its case with its display text
// (OutOfMemory as MemoryError). Always returns nullptr.
PyObject* map_engine_error(const storage::EngineError& error) noexcept;

// Raises a domain error (or an identifier-length error of a domain method) as
// OrvaneStoreError carrying `text`. Always returns nullptr.
PyObject* raise_domain_error(std::string_view text) noexcept;

// Raises MemoryError carrying `message`. Always returns nullptr.
PyObject* raise_memory_error(std::string_view message) noexcept;

// As above, for any error value with a `message()` rendering its display text;
// a failure for lack of memory is raised as MemoryError.
template <class E>
  requires requires(const E& e) { e.message(); }
PyObject* raise_domain_error(const E& error) noexcept {
  return guard([&] {
    if constexpr (requires { error.out_of_memory; }) {
      if (error.out_of_memory) return raise_memory_error(error.message());
    }
    return raise_domain_error(error.message());
  });
}

// The Python answer of a domain call that ran under the slot lock, given after
// the unlock: nullptr when the slot refused the call (its error is already set),
// the domain error raised, or `make(value)`.
template <class R, class F>
PyObject* answer(std::optional<R>& r, F&& make) {
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return make(r->value());
}

// Common texts of the binding.
inline constexpr std::string_view kBusyText = "store is exclusively borrowed by an active transaction";
inline constexpr std::string_view kClosedText = "store is closed";
inline constexpr std::string_view kPoisonedText = "Orvane Store binding lock was poisoned";
inline constexpr std::string_view kFinishedText = "transaction is finished";

}  // namespace orvane::py
