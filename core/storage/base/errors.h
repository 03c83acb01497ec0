#pragma once
// The engine's error types: HeaderError (store header decode), StoreError (log
// record decode) and EngineError, the single error of every engine operation.
// Each renders a fixed English text; the binding passes these texts on as
// exception messages, so they are part of the interface.

#include <cstdint>
#include <string>
#include <variant>

#include "common/domain_error.h"
#include "common/result.h"

namespace orvane::storage {

struct HeaderError {
  enum class Kind : uint16_t { Truncated = 0, InvalidMagic = 1, UnsupportedVersion = 2, ChecksumMismatch = 3 };
  Kind kind;
  uint32_t a = 0;  // UnsupportedVersion: found; ChecksumMismatch: expected (stored)
  uint32_t b = 0;  // UnsupportedVersion: supported; ChecksumMismatch: got (computed)
  std::string message() const;
  bool operator==(const HeaderError&) const = default;
};

struct StoreError {
  enum class Kind : uint8_t { InvalidMagic = 0, Truncated = 1, UnknownKind = 2, PayloadTooLarge = 3, ChecksumMismatch = 4 };
  Kind kind;
  uint32_t a = 0;  // UnknownKind: the kind byte; ChecksumMismatch: expected (stored)
  uint32_t b = 0;  // ChecksumMismatch: got (computed)
  std::string message() const;
  bool operator==(const StoreError&) const = default;
};

struct EngineError {
  enum class Kind : uint8_t {
    Io = 0,
    Header = 1,
    Log = 2,
    AlreadyOpen = 3,
    StorageQuotaExceeded = 4,
    StorageFull = 5,
    NamespaceQuotaExceeded = 6,
    NamespaceQuotaOverflow = 7,
    KeyTooLarge = 8,
    ReservedKey = 9,
    Entropy = 10,
    InvalidOperation = 11,
    TransactionFinished = 12,
    CounterExhausted = 13,
    ClockBeforeEpoch = 14,
    TimestampOverflow = 15,
    BackupSameDestination = 16,
    NonMonotonicSequence = 17,
    RecordAfterCommit = 18,
    OutOfMemory = 19,
    MustReopen = 20,
  };
  Kind kind;
  // Io: the I/O error's text; Entropy: the entropy source's text;
  // NamespaceQuotaExceeded: the namespace name.
  std::string text;
  int errno_value = 0;  // Io, StorageFull, OutOfMemory: the operating-system error number, when there is one
  HeaderError header{HeaderError::Kind::Truncated};
  StoreError log{StoreError::Kind::InvalidMagic};
  // StorageQuotaExceeded/NamespaceQuotaExceeded: maximum; NonMonotonicSequence:
  // previous; RecordAfterCommit: tx id; OutOfMemory: 1 when the transaction is
  // in the file but its commit could not apply it (see out_of_memory_after_commit).
  uint64_t a = 0;
  uint64_t b = 0;  // NonMonotonicSequence: current

  static EngineError of(Kind k) { return EngineError{k, {}}; }
  static EngineError io(std::string text, int err = 0);
  // Io with the system's text for `err`, whatever the error number: ENOMEM
  // too, since a failed system call may have taken effect in part, or leave
  // the store refusing writes (see map_undone_write_error for the exception).
  static EngineError from_errno(int err);
  // The failure to allocate memory (std::bad_alloc, or ENOMEM from a call that
  // was undone): nothing of the call took effect and the store goes on.
  static EngineError out_of_memory() { return of(Kind::OutOfMemory); }
  // OutOfMemory of a commit whose record is in the file, but whose
  // transaction could not be applied in memory. Allocates nothing.
  static EngineError out_of_memory_after_commit() {
    EngineError e = out_of_memory();
    e.a = 1;
    return e;
  }
  bool is_out_of_memory() const { return kind == Kind::OutOfMemory; }
  static EngineError from_header(HeaderError e);
  static EngineError from_log(StoreError e);

  std::string message() const;
};

template <class T>
using EngineResult = Result<T, EngineError>;
using EngineStatus = Status<EngineError>;

// EngineError::StorageFull for ENOSPC and EDQUOT, EngineError::Io otherwise.
// Applied to record writes and durability syncs only.
EngineError map_io_error(int err);
// The error of a record write that failed and was undone, the file cut back
// to its length before the write: OutOfMemory for ENOMEM, since nothing of
// the call took effect and the store goes on working; map_io_error otherwise.
// A write whose cut-back failed leaves the store refusing writes: it is Io,
// whatever the error number (EngineError::from_errno).
EngineError map_undone_write_error(int err);
// True exactly for a would-block lock failure.
bool is_lock_contention(int err);
// AlreadyOpen for would-block, Io otherwise.
EngineError map_lock_error(int err);

// The error of a domain whose failures can wrap an engine failure (the
// domain's Store case).
template <class Kind, class Extra = NoExtra>
using DomainError = orvane::DomainError<Kind, EngineError, Extra>;

}  // namespace orvane::storage
