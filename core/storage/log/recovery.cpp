#include "storage/log/recovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/base/platform.h"
#include "storage/log/checksum.h"
#include "storage/log/header.h"
#include "storage/log/log.h"
#include "storage/memory/batch_apply.h"

namespace orvane::storage {

namespace {

// True when `rest`, bytes at a record boundary, begin with a record that
// replay would take: magic, known kind, whole within `rest`, a sequence above
// `sequence`, a matching checksum and, for a put or delete, a payload that
// fits its key length.
bool valid_record_at(BytesView rest, uint64_t sequence) {
  if (rest.size() < kRecordOverhead || rest.substr(0, kRecordMagic.size()) != kRecordMagic) return false;
  if (get_u64_le(rest.data() + 13) <= sequence) return false;
  const uint64_t size = get_u32_le(rest.data() + 21) + kRecordOverhead;
  if (size > rest.size()) return false;
  auto rec = decode_record_view(rest.substr(0, static_cast<size_t>(size)));
  if (!rec) return false;
  return rec->kind == RecordKind::Commit || decode_payload_view(rec->kind, rec->payload).ok();
}

// Decides whether the record that begins `tail` (everything from its first
// byte to the end of the file), whose length runs past the end of the file, has
// a damaged length rather than being cut short; repairing a damaged length as a
// torn tail would cut off every committed record behind it. The length is
// damaged when a shorter one makes the record whole and the log goes on from
// the end it gives: the checksum in the four bytes before that end matches the
// head (with that length) and the bytes between, and a record replay would
// take, with a higher sequence, a zero tail or the end of the file follows. A
// record cut short matches only by chance, and only the few ends where the log
// can go on are tried (at a record magic, where trailing zeros begin, the end
// of the file), so the records that a torn value holds (a store file kept as a
// value, say) do not make it pass. One pass over the tail.
bool length_is_damaged(BytesView tail) {
  const uint64_t sequence = get_u64_le(tail.data() + 13);
  const BytesView body = tail.substr(static_cast<size_t>(kRecordHeadSize));
  LengthFieldCrc crc(tail.substr(0, static_cast<size_t>(kRecordHeadSize)));
  // Whether the record's checksum matches with its length ending it at `end`;
  // ends are tried in increasing order.
  const auto checksum_ends_at = [&](size_t end) {
    return crc.crc_at(body, end - kRecordOverhead) == get_u32_le(tail.data() + end - 4);
  };
  for (size_t end = tail.find(kRecordMagic, kRecordOverhead); end != BytesView::npos;
       end = tail.find(kRecordMagic, end + 1)) {
    if (checksum_ends_at(end) && valid_record_at(tail.substr(end), sequence)) return true;
  }
  // A zero tail behind the checksum begins within its four bytes, after its
  // last non-zero byte. Record magics lie before it.
  size_t zeros_from = tail.size();
  while (zeros_from > 0 && tail[zeros_from - 1] == '\0') --zeros_from;
  const size_t zeros_end = std::min(zeros_from + 4, tail.size());
  for (size_t end = std::max<size_t>(zeros_from, kRecordOverhead); end < zeros_end; ++end) {
    if (checksum_ends_at(end)) return true;
  }
  return tail.size() >= kRecordOverhead && checksum_ends_at(tail.size());
}

bool all_zero(const char* p, size_t n) {
  return n == 0 || (p[0] == '\0' && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

namespace {

// A put or delete of a transaction whose commit record has not been replayed
// yet; its key and value lie in the input block or in the transaction's own
// copies.
struct PendingOp {
  bool is_put;
  BytesView key;
  BytesView value;
};

struct PendingTx {
  std::vector<PendingOp> ops;
  // Operations [in_block_from, end) lie in the current input block.
  size_t in_block_from = 0;
  std::vector<std::unique_ptr<char[]>> copies;

  // Moves the bytes of the operations that lie in the input block into a copy
  // of their own, one allocation for all of them.
  void copy_out() {
    if (in_block_from == ops.size()) return;
    size_t total = 0;
    for (size_t i = in_block_from; i < ops.size(); ++i) total += ops[i].key.size() + ops[i].value.size();
    auto block = std::make_unique_for_overwrite<char[]>(total + 1);
    char* at = block.get();
    for (size_t i = in_block_from; i < ops.size(); ++i) {
      PendingOp& op = ops[i];
      if (!op.key.empty()) std::memcpy(at, op.key.data(), op.key.size());
      op.key = BytesView(at, op.key.size());
      at += op.key.size();
      if (!op.value.empty()) std::memcpy(at, op.value.data(), op.value.size());
      op.value = BytesView(at, op.value.size());
      at += op.value.size();
    }
    copies.push_back(std::move(block));
    in_block_from = ops.size();
  }
};

// The log after the header, read one block at a time into one buffer that is
// refilled in place, so that no buffer the size of the file is ever made and
// the bytes each read brings are still in the cache when they are parsed.
// Before the buffer is refilled, the operations of uncommitted transactions
// that still point into it are copied out and the partial record at its end
// moves to its front; most transactions commit within a block, so replay
// mostly copies each key and value once: into the map.
class LogInput {
 public:
  LogInput(int fd, uint64_t log_len, size_t read_block)
      : fd_(fd), left_in_file_(log_len), read_block_(std::max<size_t>(read_block, 1)) {}

  // Makes `need` bytes from the read position available, reading on as far as
  // the file goes. Fewer bytes are available afterwards only at the end of the
  // file.
  platform::SysStatus ensure(uint64_t need, std::unordered_map<uint64_t, PendingTx>& pending) {
    if (available() >= need || left_in_file_ == 0) return {};
    return refill(need, pending);
  }

  uint64_t available() const { return size_ - at_; }
  const char* at() const { return block_.get() + at_; }
  void advance(uint64_t n) { at_ += static_cast<size_t>(n); }

  // True when every byte from the read position to the end of the file is
  // zero. What lies past the block is read through a buffer of its own, so the
  // block, which pending operations may point into, stays as it is.
  platform::SysResult<bool> rest_is_zero() const {
    if (!all_zero(at(), static_cast<size_t>(available()))) return false;
    std::unique_ptr<char[]> buf;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kZeroScanChunk, left_in_file_));
    if (chunk > 0) buf = std::make_unique_for_overwrite<char[]>(chunk);
    for (uint64_t offset = read_offset_, left = left_in_file_; left > 0;) {
      auto got = platform::read_at(fd_, buf.get(), std::min<uint64_t>(chunk, left), offset);
      if (!got) return err(got.error());
      if (got.value() == 0) break;  // shorter than it was: the rest is gone
      if (!all_zero(buf.get(), static_cast<size_t>(got.value()))) return false;
      offset += got.value();
      left -= got.value();
    }
    return true;
  }

 private:
  // Copies out what pending operations hold of the buffer, moves the bytes
  // not yet replayed to its front and reads on behind them.
  [[gnu::noinline]] platform::SysStatus refill(uint64_t need, std::unordered_map<uint64_t, PendingTx>& pending) {
    for (auto& [tx, p] : pending) p.copy_out();
    // Never more room than the file can fill, whatever a length field claims.
    const uint64_t want = std::min<uint64_t>(need, available() + left_in_file_);
    const size_t tail = static_cast<size_t>(available());
    if (capacity_ < want || !block_) {
      // A block, or what is left of a shorter log; more when one record needs it.
      const uint64_t fill = std::min<uint64_t>(read_block_, available() + left_in_file_);
      const size_t capacity = static_cast<size_t>(std::max<uint64_t>(fill, want));
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      if (tail > 0) std::memcpy(bigger.get(), block_.get() + at_, tail);
      block_ = std::move(bigger);
      capacity_ = capacity;
    } else if (tail > 0) {
      std::memmove(block_.get(), block_.get() + at_, tail);
    }
    at_ = 0;
    size_ = tail;
    while (size_ < capacity_ && left_in_file_ > 0) {
      const uint64_t n = std::min<uint64_t>(capacity_ - size_, left_in_file_);
      auto got = platform::read_at(fd_, block_.get() + size_, n, read_offset_);
      if (!got) return err(got.error());
      if (got.value() == 0) {
        left_in_file_ = 0;  // shorter than it was: the rest is gone
        break;
      }
      size_ += static_cast<size_t>(got.value());
      read_offset_ += got.value();
      left_in_file_ -= got.value();
    }
    return {};
  }

  int fd_;
  uint64_t left_in_file_;
  size_t read_block_;
  uint64_t read_offset_ = kHeaderSize;
  std::unique_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t at_ = 0;
  size_t size_ = 0;
  static constexpr uint64_t kZeroScanChunk = uint64_t{1} << 16;
};

}  // namespace

EngineResult<RecoveredState> recover(int fd, ChangeLog::RecordCheck is_change_record, size_t read_block) {
  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  const uint64_t file_len = info->size;
  const uint64_t log_len = file_len > kHeaderSize ? file_len - kHeaderSize : 0;

  RecoveredState out;
  out.changes = ChangeLog(is_change_record);
  std::unordered_set<uint64_t> committed;
  std::unordered_map<uint64_t, PendingTx> pending;
  // The operation list of the last transaction applied, emptied: the next
  // transaction fills it without growing a list of its own from nothing.
  std::vector<PendingOp> spare_ops;
  // Replay reads the log once, front to back.
  platform::advise_sequential(fd, kHeaderSize, log_len);
  LogInput input(fd, log_len, read_block);
  // Records of one transaction usually follow each other: remember its entry.
  uint64_t cached_tx = 0;
  PendingTx* cached = nullptr;
  uint64_t previous_sequence = 0;
  uint64_t pos = 0;  // offset of the next record after the header
  // The map's memory for its entries is sized from `log_len` here, before the
  // first record is replayed.
  // The replay keeps the last state of each key in the map's hash index
  // alone; the tree is built once, from the live pairs in order, at the end.
  out.state.begin_load();
  // No pair takes more entry memory than its record takes of the log: the
  // entries come from one block, whose unused rest the trim below gives back.
  (void)out.state.reserve_entries(0, static_cast<size_t>(std::min<uint64_t>(log_len, SIZE_MAX)));

  for (;;) {
    auto filled = input.ensure(kRecordHeadSize, pending);
    if (!filled) return err(EngineError::from_errno(filled.error()));
    const uint64_t left = input.available();
    if (left == 0) break;
    if (left < kRecordHeadSize) break;  // torn tail
    const char* at = input.at();
    if (BytesView(at, 4) != kRecordMagic) {
      // Zeros to the end of the file are appends that never reached the disk.
      auto zeros = input.rest_is_zero();
      if (!zeros) return err(EngineError::from_errno(zeros.error()));
      if (zeros.value()) break;
      return err(EngineError::from_log(StoreError{StoreError::Kind::InvalidMagic}));
    }
    const uint64_t n = get_u32_le(at + 21);
    const uint64_t size = n + kRecordOverhead;  // at most 2^32 + 28: no overflow in 64 bits
    if (left < size) {
      filled = input.ensure(size, pending);
      if (!filled) return err(EngineError::from_errno(filled.error()));
      at = input.at();
      if (input.available() < size) {
        // The whole rest of the file is in the block: torn, unless a shorter
        // length would make the record whole.
        if (length_is_damaged(BytesView(at, static_cast<size_t>(input.available())))) {
          return err(EngineError::from_log(StoreError{StoreError::Kind::Truncated}));
        }
        break;
      }
    }
    auto rec = decode_record_view(BytesView(at, static_cast<size_t>(size)));
    if (!rec) return err(EngineError::from_log(rec.error()));
    const RecordView& r = rec.value();
    if (previous_sequence != 0 && r.sequence <= previous_sequence) {
      EngineError e = EngineError::of(EngineError::Kind::NonMonotonicSequence);
      e.a = previous_sequence;
      e.b = r.sequence;
      return err(std::move(e));
    }
    // A transaction with pending operations has no commit record yet.
    const bool known_pending = cached != nullptr && cached_tx == r.tx_id;
    if (!known_pending && committed.count(r.tx_id) != 0) {
      EngineError e = EngineError::of(EngineError::Kind::RecordAfterCommit);
      e.a = r.tx_id;
      return err(std::move(e));
    }
    out.high_water_tx_id = std::max(out.high_water_tx_id, r.tx_id);
    if (out.records == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
    ++out.records;

    switch (r.kind) {
      case RecordKind::Put:
      case RecordKind::Delete: {
        if (!known_pending) {
          auto [slot, added] = pending.try_emplace(r.tx_id);
          if (added) slot->second.ops = std::exchange(spare_ops, {});
          cached = &slot->second;
          cached_tx = r.tx_id;
        }
        ORVANE_ASSIGN(PayloadView op, decode_payload_view(r.kind, r.payload));
        cached->ops.push_back(PendingOp{r.kind == RecordKind::Put, op.key, op.value});
        break;
      }
      case RecordKind::Commit: {
        auto it = pending.find(r.tx_id);
        if (it != pending.end()) {
          const std::vector<PendingOp>& ops = it->second.ops;
          // The change records that end the transaction go to the change log
          // when it takes them; the rest go to the map.
          size_t log_bytes = 0;
          const size_t log_from = out.changes.takeable_tail(
              ops.size(),
              [&](size_t i) { return std::tuple<bool, BytesView, BytesView>(ops[i].is_put, ops[i].key, ops[i].value); },
              log_bytes);
          if (log_from >= kGroupedApplyMin) out.state.reserve(out.state.size() + log_from);
          out.changes.reserve(ops.size() - log_from, log_bytes);
          // With no tree to descend while loading, list order serves; each
          // key's index slot is asked for a few operations ahead.
          constexpr size_t kAhead = 8;
          uint32_t codes[kAhead];
          for (size_t i = 0; i < std::min(log_from, kAhead); ++i) {
            codes[i] = out.state.hash_code(ops[i].key);
            out.state.prefetch(codes[i]);
          }
          for (size_t i = 0; i < log_from; ++i) {
            const uint32_t code = codes[i % kAhead];
            if (i + kAhead < log_from) {
              codes[i % kAhead] = out.state.hash_code(ops[i + kAhead].key);
              out.state.prefetch(codes[i % kAhead]);
            }
            const PendingOp& op = ops[i];
            // A change key reaching the map leaves the change log first.
            if (!out.changes.empty() && ChangeLog::well_formed(op.key)) {
              if (auto old = out.changes.erase(op.key)) out.namespace_bytes.sub(op.key, *old);
            }
            if (op.is_put) out.changes.note_outside(op.key);
            apply_one(out.state, &out.namespace_bytes, op.is_put, op.key, op.value, code);
          }
          for (size_t i = log_from; i < ops.size(); ++i) {
            out.changes.append(ops[i].key, ops[i].value);
            out.namespace_bytes.add(ops[i].key, ops[i].value.size());
          }
          out.changes.trim();
          if (cached == &it->second) cached = nullptr;
          spare_ops = std::move(it->second.ops);
          spare_ops.clear();
          pending.erase(it);
        }
        committed.insert(r.tx_id);
        break;
      }
    }
    previous_sequence = r.sequence;
    pos += size;
    input.advance(size);
  }

  out.state.finish_load();
  out.state.trim();
  out.high_water_sequence = previous_sequence;
  out.valid_bytes = kHeaderSize + pos;
  out.committed_transactions = committed.size();
  out.pending_transactions = pending.size();
  return out;
}

}  // namespace orvane::storage
