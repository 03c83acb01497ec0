/*
 * Creates the module's exception classes lazily and chooses the class each error is raised as.
 * Each class is made once with PyErr_NewException and cached in a process-wide table, and every
 * class except OrvaneStoreError derives from OrvaneStoreError. error_class_name gets the short
 * name by skipping the module prefix of the qualified name. map_engine_error picks the class
 * through engine_error_class and raises it with the error's text.
 */
#include "errors.h"

#include <string_view>

namespace orvane::py {
namespace {

// The names the classes are created under, the module's name in front: kept
// whole, so that creating a class (where no exception may leave) needs no
// string of its own.
constexpr std::string_view kModulePrefix = "_native.";
constexpr const char* kQualifiedNames[kErrorClassCount] = {
    "_native.OrvaneStoreError",    "_native.StoreClosedError", "_native.StoreBusyError",
    "_native.AlreadyOpenError",    "_native.ReservedKeyError", "_native.TransactionFinishedError",
    "_native.CorruptionError",     "_native.IoError",          "_native.DiskFullError",
    "_native.NamespaceQuotaError",
};

// Process-wide: created under the interpreter lock at first use, never freed.
PyObject* g_classes[kErrorClassCount] = {};

}  // namespace

const char* error_class_name(ErrorClass c) noexcept {
  // The short name is read by skipping the prefix, for example "_native.IoError" plus 8 characters
  // gives "IoError". This relies on kQualifiedNames following the ErrorClass order.
  return kQualifiedNames[static_cast<int>(c)] + kModulePrefix.size();
}

PyObject* error_class(ErrorClass c) noexcept {
  const int i = static_cast<int>(c);
  if (g_classes[i] != nullptr) return g_classes[i];
  PyObject* base = PyExc_Exception;
  // The recursive call creates OrvaneStoreError first if needed, so a subclass always finds its
  // base in the cache.
  if (c != ErrorClass::OrvaneStore) {
    base = error_class(ErrorClass::OrvaneStore);
    if (base == nullptr) return nullptr;
  }
  PyObject* cls = PyErr_NewException(kQualifiedNames[i], base, nullptr);
  if (cls == nullptr) {
    raise_internal_fault("Failed to initialize new exception type.");
    return nullptr;
  }
  // Only a created class is cached, so a failed creation is tried again on the next call.
  g_classes[i] = cls;
  return cls;
}

PyObject* raise_error(ErrorClass c, std::string_view message) noexcept {
  PyObject* cls = error_class(c);
  if (cls == nullptr) return nullptr;
  return raise_message(cls, message);
}

ErrorClass engine_error_class(storage::EngineError::Kind kind) noexcept {
  using K = storage::EngineError::Kind;
  switch (kind) {
    case K::Io: return ErrorClass::Io;
    case K::Header:
    case K::Log:
    case K::InvalidOperation:
    case K::NonMonotonicSequence:
    case K::RecordAfterCommit: return ErrorClass::Corruption;
    case K::AlreadyOpen: return ErrorClass::AlreadyOpen;
    case K::StorageFull: return ErrorClass::DiskFull;
    case K::NamespaceQuotaExceeded:
    case K::NamespaceQuotaOverflow: return ErrorClass::NamespaceQuota;
    case K::ReservedKey: return ErrorClass::ReservedKey;
    case K::TransactionFinished: return ErrorClass::TransactionFinished;
    case K::StorageQuotaExceeded:
    case K::KeyTooLarge:
    case K::Entropy:
    case K::CounterExhausted:
    case K::ClockBeforeEpoch:
    case K::TimestampOverflow:
    case K::BackupSameDestination:
    case K::MustReopen:
    // Raised as MemoryError by map_engine_error; no class of the module.
    case K::OutOfMemory: return ErrorClass::OrvaneStore;
  }
  // Reached only for a kind value outside the listed enumerators.
  return ErrorClass::OrvaneStore;
}

PyObject* map_engine_error(const storage::EngineError& error) noexcept {
  return guard([&] {
    // OutOfMemory skips the class table and becomes MemoryError.
    if (error.is_out_of_memory()) return raise_memory_error(error.message());
    return raise_error(engine_error_class(error.kind), error.message());
  });
}

PyObject* raise_memory_error(std::string_view message) noexcept { return raise_message(PyExc_MemoryError, message); }

PyObject* raise_domain_error(std::string_view text) noexcept { return raise_error(ErrorClass::OrvaneStore, text); }

}  // namespace orvane::py
