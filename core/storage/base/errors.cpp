/*
 * Renders the messages of header, log-record and engine errors, and maps OS errno values to engine
 * errors. Each message switch falls back to a generic text for a kind outside its enum. The
 * numeric fields a and b carry versions, checksums, limits or sequence numbers, depending on the
 * kind.
 */
#include "storage/base/errors.h"

#include <cerrno>
#include <cstdio>

#include "storage/base/platform.h"

namespace orvane::storage {

namespace {

// Gives "0x" and eight lowercase hex digits: 255 becomes "0x000000ff", ten characters plus the
// terminator.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

std::string HeaderError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "store header is truncated";
    case Kind::InvalidMagic:
      return "store header has invalid magic bytes";
    case Kind::UnsupportedVersion:
      // Here a is the file's major version and b is the one the engine supports.
      return "unsupported store format major version " + std::to_string(a) + "; this engine supports " +
             std::to_string(b);
    case Kind::ChecksumMismatch:
      // Here a is the expected checksum and b is the one found.
      return "store header checksum mismatch: expected " + hex32(a) + ", got " + hex32(b);
  }
  return "store header error";
}

std::string StoreError::message() const {
  switch (kind) {
    case Kind::InvalidMagic:
      return "record has invalid magic bytes";
    case Kind::Truncated:
      return "record is truncated or has an invalid length";
    case Kind::UnknownKind:
      return "unknown record kind " + std::to_string(a);
    case Kind::PayloadTooLarge:
      return "payload is too large";
    case Kind::ChecksumMismatch:
      return "record checksum mismatch: expected " + hex32(a) + ", got " + hex32(b);
  }
  return "log record error";
}

// Keeps both the readable text and the raw errno, so callers can still test the code.
EngineError EngineError::io(std::string text, int err) {
  EngineError e = of(Kind::Io);
  e.text = std::move(text);
  e.errno_value = err;
  return e;
}

EngineError EngineError::from_errno(int err) { return io(platform::error_text(err), err); }

EngineError EngineError::from_header(HeaderError h) {
  EngineError e = of(Kind::Header);
  e.header = h;
  return e;
}

EngineError EngineError::from_log(StoreError l) {
  EngineError e = of(Kind::Log);
  e.log = l;
  return e;
}

std::string EngineError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + text;
    case Kind::Header:
      return "store header error: " + header.message();
    case Kind::Log:
      return "log error: " + log.message();
    case Kind::AlreadyOpen:
      return "store is already open by another writer";
    case Kind::StorageQuotaExceeded:
      return "store storage quota exceeded: maximum " + std::to_string(a) + " bytes";
    case Kind::StorageFull:
      return "store cannot accept writes because the filesystem is full or the quota is exhausted";
    case Kind::NamespaceQuotaExceeded:
      return "store namespace quota exceeded for " + text + ": maximum " + std::to_string(a) + " value bytes";
    case Kind::NamespaceQuotaOverflow:
      return "store namespace quota accounting overflow";
    case Kind::KeyTooLarge:
      return "key is too large";
    case Kind::ReservedKey:
      return "keys beginning with the Orvane Store internal namespace are reserved";
    case Kind::Entropy:
      return "failed to obtain OS randomness for store identity: " + text;
    case Kind::InvalidOperation:
      return "invalid operation payload";
    case Kind::TransactionFinished:
      return "transaction is already finished";
    case Kind::CounterExhausted:
      return "transaction or sequence counter exhausted";
    case Kind::ClockBeforeEpoch:
      return "system clock is before the Unix epoch";
    case Kind::TimestampOverflow:
      return "system timestamp does not fit the store format";
    case Kind::BackupSameDestination:
      return "backup destination must differ from source store";
    case Kind::NonMonotonicSequence:
      return "non-monotonic log sequence: previous " + std::to_string(a) + ", current " + std::to_string(b);
    case Kind::RecordAfterCommit:
      return "log contains a record after transaction " + std::to_string(a) + " was committed";
    case Kind::OutOfMemory:
      // An a of 1 marks a transaction that reached the file but was not applied in memory.
      if (a == 1) {
        return "out of memory: the transaction is in the file but could not be applied in memory; the store "
               "must be reopened";
      }
      return "out of memory";
    case Kind::MustReopen:
      return "store must be reopened: a committed transaction could not be applied in memory";
  }
  return "engine error";
}

EngineError map_io_error(int err) {
  // A full disk or an exhausted quota becomes StorageFull, keeping the errno; any other errno
  // becomes a plain Io error.
  if (err == ENOSPC || err == EDQUOT) {
    EngineError e = EngineError::of(EngineError::Kind::StorageFull);
    e.errno_value = err;
    return e;
  }
  return EngineError::from_errno(err);
}

EngineError map_undone_write_error(int err) {
  // ENOMEM becomes out-of-memory, keeping the errno. Every other errno goes through map_io_error,
  // so ENOSPC and EDQUOT still give StorageFull.
  if (err == ENOMEM) {
    EngineError e = EngineError::out_of_memory();
    e.errno_value = err;
    return e;
  }
  return map_io_error(err);
}

bool is_lock_contention(int err) { return err == EWOULDBLOCK; }

EngineError map_lock_error(int err) {
  // A held lock means another writer has the store, so it gives AlreadyOpen without an errno;
  // other failures become Io.
  if (is_lock_contention(err)) return EngineError::of(EngineError::Kind::AlreadyOpen);
  return EngineError::from_errno(err);
}

}  // namespace orvane::storage
