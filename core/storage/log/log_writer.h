#pragma once
// Appending records to the log of an open store file. Records are encoded
// into a buffer as they come and reach the file in large writes: at the
// latest with the next commit record, at a flush, or when the transaction that
// appended them is dropped. The store owns one writer; it and its
// transactions append through it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "storage/base/durability.h"
#include "storage/base/errors.h"
#include "storage/base/metrics.h"
#include "storage/log/header.h"

namespace orvane::storage {

inline EngineError refusal_error() {
  return EngineError::io("store refuses writes after a failed write or sync; it must be reopened");
}

inline EngineError foreign_process_error() { return EngineError::io("store was opened by another process"); }

// Writes `v` little-endian into the sizeof(T) bytes at `p`.
template <class T>
void store_le(char* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The record counters that appends move; gathered records are counted when
// gathered and taken back out if they never reach the file.
struct AppendCounts {
  uint64_t puts = 0;
  uint64_t deletes = 0;
  uint64_t commits = 0;
  uint64_t records_appended = 0;
  uint64_t bytes_appended = 0;

  static AppendCounts of(const StoreMetrics& m) {
    return AppendCounts{m.puts, m.deletes, m.commits, m.records_appended, m.bytes_appended};
  }
  void restore(StoreMetrics& m) const {
    m.puts = puts;
    m.deletes = deletes;
    m.commits = commits;
    m.records_appended = records_appended;
    m.bytes_appended = bytes_appended;
  }
};

// Gathered records are written once they pass this size, so one transaction
// costs few write calls while its buffer stays small.
constexpr size_t kPendingWriteBytes = size_t{1} << 20;

class LogWriter {
 public:
  // Where a writer starts: the store file (open and locked), the process that
  // opened it, the end of the valid log, the sequence of the next record,
  // whether torn bytes lie behind that end (left by an open without repair;
  // the first write cuts them off, so that no record is ever written behind
  // them) and the store's byte limit.
  struct Start {
    int fd = -1;
    int opener_process = 0;
    uint64_t valid_bytes = kHeaderSize;
    uint64_t next_sequence = 1;
    bool torn_tail = false;
    std::optional<uint64_t> max_bytes;
  };

  LogWriter() = default;
  explicit LogWriter(const Start& start);

  // Appends one record of `kind` for `tx_id` whose payload is the
  // concatenation of `a`, `b` and `c`, counted in `metrics`. A commit record
  // writes the gathered records with it; a failed operating-system write is
  // reported by the append that writes the gathered records.
  EngineStatus append(uint8_t kind, uint64_t tx_id, BytesView a, BytesView b, BytesView c, StoreMetrics& metrics);
  // Writes the gathered records to the file in one call. On failure the file is
  // cut back to its length before the call and the error is the write's
  // (map_undone_write_error); when the cut fails too, the store refuses further
  // writes and the error is Io. Either way the records stay gathered, and
  // failed_record_at tells where the first record that did not reach the file
  // begins.
  EngineStatus write_pending();
  // Forgets the records that no commit record follows (those of a dropped or
  // failed transaction): gathered ones are not written, and written ones are
  // cut off the file. When that cut fails, the store refuses further writes
  // and the cut's error (Io) is returned; a caller that drops the transaction
  // without reporting anything may ignore it.
  EngineStatus abandon_uncommitted();
  // Syncs the file as `durability` says. After a failed sync the system may
  // have dropped the dirty pages, and a later sync would succeed without
  // them: nothing may build on this state, and writes are refused.
  EngineStatus sync(Durability durability) {
    auto synced = sync_file(fd_, durability);
    if (!synced) refuse_writes_ = true;
    return synced;
  }

  // Whether records are gathered that have not been written yet.
  bool has_pending() const { return !pending_.empty(); }
  // Set when a failed write could not be undone or a sync failed; every
  // append is refused from then on.
  bool refuses_writes() const { return refuse_writes_; }
  void refuse_writes() { refuse_writes_ = true; }
  uint64_t next_sequence() const { return next_sequence_; }
  // The file offset just past the last record appended, gathered ones included.
  uint64_t records_end() const { return written_pos_ + pending_.size(); }
  // After a failed write: the file offset at which the first record that did
  // not reach the file would have begun; UINT64_MAX otherwise, or once forgotten.
  uint64_t failed_record_at() const { return failed_record_at_; }
  void forget_failed_record() { failed_record_at_ = UINT64_MAX; }

 private:
  // Whether the calling process opened the store: a child of fork never
  // writes or cuts the opener's file.
  bool in_opener_process() const;
  // Counts one appended record of `kind` and `size` bytes; count_records
  // counts every complete record of an encoded run.
  static void count_record(StoreMetrics& metrics, uint8_t kind, uint64_t size);
  static void count_records(StoreMetrics& metrics, BytesView encoded);

  int fd_ = -1;
  int opener_process_ = 0;
  std::optional<uint64_t> max_bytes_;
  uint64_t next_sequence_ = 1;
  // File offset just past the last valid record: where the next record goes.
  // It counts the gathered records, which belong at written_pos_.
  uint64_t write_pos_ = kHeaderSize;
  // File offset just past the last record actually written.
  uint64_t written_pos_ = kHeaderSize;
  // File offset just past the last commit record written (or where replay
  // stopped): the records behind it belong to a transaction that has not
  // committed, and are cut off if it never does.
  uint64_t uncommitted_from_ = kHeaderSize;
  // Encoded records not yet written, in order.
  Bytes pending_;
  uint64_t failed_record_at_ = UINT64_MAX;
  // The counters as they were before the first gathered record was counted.
  AppendCounts before_pending_;
  bool torn_tail_ = false;
  bool refuse_writes_ = false;
};

}  // namespace orvane::storage
