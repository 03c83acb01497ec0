#include "storage/log/log_writer.h"

#include <algorithm>
#include <cstring>

#include "storage/base/platform.h"
#include "storage/log/checksum.h"
#include "storage/log/log.h"

namespace orvane::storage {

LogWriter::LogWriter(const Start& start)
    : fd_(start.fd),
      opener_process_(start.opener_process),
      max_bytes_(start.max_bytes),
      next_sequence_(start.next_sequence),
      write_pos_(start.valid_bytes),
      written_pos_(start.valid_bytes),
      uncommitted_from_(start.valid_bytes),
      torn_tail_(start.torn_tail) {}

bool LogWriter::in_opener_process() const { return opener_process_ == platform::process_id(); }

EngineStatus LogWriter::append(uint8_t kind, uint64_t tx_id, BytesView a, BytesView b, BytesView c,
                               StoreMetrics& metrics) {
  if (!in_opener_process()) return err(foreign_process_error());
  if (refuse_writes_) return err(refusal_error());
  if (next_sequence_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  const uint64_t sequence = next_sequence_++;

  const uint64_t n = static_cast<uint64_t>(a.size()) + b.size() + c.size();
  if (n > kU32Max) return err(EngineError::from_log(StoreError{StoreError::Kind::PayloadTooLarge}));
  const uint64_t size = n + kRecordOverhead;

  if (max_bytes_) {
    const uint64_t limit = *max_bytes_;
    if (write_pos_ > UINT64_MAX - size || write_pos_ + size > limit) {
      EngineError e = EngineError::of(EngineError::Kind::StorageQuotaExceeded);
      e.a = limit;
      return err(std::move(e));
    }
  }

  if (torn_tail_) {
    // Nothing is gathered yet: the first append after open finds the tail.
    auto cut = platform::truncate(fd_, written_pos_);
    if (!cut) return err(EngineError::from_errno(cut.error()));
    torn_tail_ = false;
  }

  // Encode straight into the buffer: head, payload parts, then the checksum
  // of everything before it.
  Bytes& buf = pending_;
  const size_t mark = buf.size();
  if (mark == 0) before_pending_ = AppendCounts::of(metrics);
  char head[kRecordHeadSize];
  std::memcpy(head, kRecordMagic.data(), 4);
  head[4] = static_cast<char>(kind);
  store_le(head + 5, tx_id);
  store_le(head + 13, sequence);
  store_le(head + 21, static_cast<uint32_t>(n));
  buf.append(head, sizeof head);
  buf.append(a);
  buf.append(b);
  buf.append(c);
  char crc[4];
  store_le(crc, record_crc32(BytesView(buf.data() + mark, static_cast<size_t>(kRecordHeadSize + n))));
  buf.append(crc, sizeof crc);

  const bool is_commit = kind == static_cast<uint8_t>(RecordKind::Commit);
  if (is_commit || buf.size() >= kPendingWriteBytes) {
    auto written = write_pending();
    if (!written) {
      if (is_commit || refuse_writes_) {
        // The transaction fails: only the records that reached the file before
        // the failing one count as appended, and none of it stays.
        before_pending_.restore(metrics);
        const uint64_t reached =
            failed_record_at_ >= written_pos_ ? std::min<uint64_t>(failed_record_at_ - written_pos_, buf.size()) : 0;
        count_records(metrics, BytesView(buf.data(), static_cast<size_t>(reached)));
        buf.clear();
        write_pos_ = written_pos_;
      } else {
        // The records gathered before this one stay for the next write; this
        // one failed and is not recorded.
        buf.resize(mark);
        write_pos_ = written_pos_ + buf.size();
      }
      return written;
    }
  } else {
    write_pos_ += size;
  }

  if (is_commit) uncommitted_from_ = written_pos_;
  count_record(metrics, kind, size);
  return {};
}

void LogWriter::count_record(StoreMetrics& metrics, uint8_t kind, uint64_t size) {
  StoreMetrics::add(metrics.records_appended, 1);
  StoreMetrics::add(metrics.bytes_appended, size);
  switch (static_cast<RecordKind>(kind)) {
    case RecordKind::Put:
      StoreMetrics::add(metrics.puts, 1);
      break;
    case RecordKind::Delete:
      StoreMetrics::add(metrics.deletes, 1);
      break;
    case RecordKind::Commit:
      StoreMetrics::add(metrics.commits, 1);
      break;
  }
}

void LogWriter::count_records(StoreMetrics& metrics, BytesView encoded) {
  size_t at = 0;
  while (encoded.size() - at >= kRecordOverhead) {
    const uint64_t size = get_u32_le(encoded.data() + at + 21) + kRecordOverhead;
    if (size > encoded.size() - at) break;
    count_record(metrics, static_cast<uint8_t>(encoded[at + 4]), size);
    at += static_cast<size_t>(size);
  }
}

EngineStatus LogWriter::write_pending() {
  // Records gathered before a fork are the opener's to write, never a child's.
  if (!in_opener_process()) return err(foreign_process_error());
  Bytes& buf = pending_;
  uint64_t done = 0;
  auto written = platform::write_at(fd_, buf.data(), buf.size(), written_pos_, &done);
  if (!written) {
    // Take back whatever part reached the file, so that later records are
    // never written behind a fragment that replay stops at.
    auto cut = platform::truncate(fd_, written_pos_);
    if (!cut) refuse_writes_ = true;
    // The record holding the first byte that did not reach the file failed.
    size_t at = 0;
    while (buf.size() - at >= kRecordOverhead) {
      const uint64_t size = get_u32_le(buf.data() + at + 21) + kRecordOverhead;
      if (at + size > done) break;
      at += static_cast<size_t>(size);
    }
    failed_record_at_ = written_pos_ + at;
    // Cut back, the write left nothing; otherwise the store now refuses
    // writes, which only an I/O error may tell, whatever the error number.
    return err(cut ? map_undone_write_error(written.error()) : EngineError::from_errno(written.error()));
  }
  written_pos_ += buf.size();
  write_pos_ = written_pos_;
  buf.clear();
  // A single large record leaves a large buffer behind: give it back.
  if (buf.capacity() > 4 * kPendingWriteBytes) Bytes().swap(buf);
  return {};
}

EngineStatus LogWriter::abandon_uncommitted() {
  // Gathered records were counted when appended; they are simply not written.
  pending_.clear();
  EngineStatus outcome;
  // In a child of fork the file is the opener's, never to be cut here.
  if (!refuse_writes_ && written_pos_ > uncommitted_from_ && in_opener_process()) {
    // The writer is exclusive and no commit record can follow these records
    // any more: they would only be dropped at the next open, and meanwhile
    // count against the file's quota.
    auto cut = platform::truncate(fd_, uncommitted_from_);
    if (cut) {
      written_pos_ = uncommitted_from_;
    } else {
      refuse_writes_ = true;
      outcome = err(EngineError::from_errno(cut.error()));
    }
  }
  write_pos_ = written_pos_;
  return outcome;
}

}  // namespace orvane::storage
