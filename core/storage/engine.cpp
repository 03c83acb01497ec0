#include "storage/engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/hash.h"
#include "common/utf8.h"
#include "storage/cdc.h"
#include "storage/checksum.h"
#include "storage/derived.h"
#include "storage/log.h"
#include "storage/platform.h"
#include "storage/tx_keyed.h"

namespace orvane::storage {

namespace {

constexpr u128 kU64Limit = static_cast<u128>(UINT64_MAX);

EngineError refusal_error() {
  return EngineError::io("store refuses writes after a failed write or sync; it must be reopened");
}

EngineError foreign_process_error() { return EngineError::io("store was opened by another process"); }

// The process-wide set of canonical paths of the stores open for writing.
struct OpenWriters {
  std::mutex mutex;
  std::set<std::string> paths;
};

OpenWriters& open_writers() {
  static OpenWriters* writers = new OpenWriters();  // never destroyed: stores may outlive static teardown
  return *writers;
}

// A path's entry in the set of open writers; removes it when dropped unless
// released to a Store, which removes it itself last thing on close.
class WriterGuard {
 public:
  static EngineResult<WriterGuard> acquire(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return err(EngineError::from_errno(canonical.error()));
    OpenWriters& w = open_writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.paths.insert(canonical.value()).second) {
      lock_contentions().fetch_add(1);
      return err(EngineError::of(EngineError::Kind::AlreadyOpen));
    }
    return WriterGuard(std::move(canonical.value()));
  }
  WriterGuard(WriterGuard&& o) noexcept : path_(std::move(o.path_)), held_(o.held_) { o.held_ = false; }
  WriterGuard& operator=(WriterGuard&&) = delete;
  ~WriterGuard() {
    if (held_) remove(path_);
  }
  std::string release() {
    held_ = false;
    return std::move(path_);
  }
  static void remove(const std::string& path) {
    OpenWriters& w = open_writers();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.paths.erase(path);
  }

 private:
  explicit WriterGuard(std::string path) : path_(std::move(path)), held_(true) {}
  std::string path_;
  bool held_;
};

// Closes a descriptor on every early return.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { platform::close_file(fd_); }
  int release() { return std::exchange(fd_, -1); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

uint64_t elapsed_us(uint64_t from_ns, uint64_t to_ns) { return to_ns >= from_ns ? (to_ns - from_ns) / 1000 : 0; }

// The operating system would read a path only up to its first NUL byte,
// silently naming another file; such a path is refused before any file call.
EngineStatus check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(EngineError::io("path contains an interior NUL byte", EINVAL));
  return {};
}

bool hi_unbounded(const std::optional<Bytes>& hi) { return !hi.has_value() || hi->empty(); }

// Writes `v` little-endian into the sizeof(T) bytes at `p`.
template <class T>
void store_le(char* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::atomic<uint64_t>& lock_contentions() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}
std::atomic<uint64_t>& object_reads() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}
std::atomic<uint64_t>& object_bytes_read() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

EngineStatus ensure_user_key(BytesView key) {
  if (is_internal_key(key)) return err(EngineError::of(EngineError::Kind::ReservedKey));
  return {};
}

std::string namespace_for_key(BytesView key) {
  if (!is_internal_key(key)) return "user";
  return "internal:" + utf8_lossy(domain_word(key));
}

EngineResult<uint64_t> next_counter(uint64_t high_water) {
  if (high_water == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return high_water + 1;
}

// One operation of a batch: the first eight bytes of its key, what applying it
// needs (`ref`, the caller's choice, below 2^32) and its key's hash code in the
// map. Sixteen bytes, as a large commit plans one per operation.
struct BatchItem {
  uint64_t prefix;
  uint32_t ref;
  uint32_t code;
};

namespace {

// The first eight bytes of `key` as a big-endian number, zero-padded.
uint64_t key_prefix(BytesView key) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? static_cast<unsigned char>(key[i]) : 0u);
  return v;
}

// Below this many operations, grouping them costs more than it saves.
constexpr size_t kGroupedApplyMin = 64;

// Merges the sorted `head`, the scratch copy of the first head.size() items,
// with the ascending rest of `items`, into `items`; the head goes first on
// equal prefixes. Each write lands at or before the next unread item of the
// rest, so the merge needs no room beyond the head.
void merge_sorted_head(std::vector<BatchItem>& items, const BatchItem* head, size_t head_size) {
  const size_t n = items.size();
  size_t i = 0;
  size_t j = head_size;
  size_t k = 0;
  while (i < head_size && j < n) items[k++] = items[j].prefix < head[i].prefix ? items[j++] : head[i++];
  while (i < head_size) items[k++] = head[i++];
}

// Sorts `items` by prefix, keeping the order of equal prefixes. A transaction
// with change capture ends in its change records, whose keys ascend: that
// sorted tail is kept as it is, the rest is radix-sorted (11 bits at a time,
// from the lowest up, skipping digits all its items share) and the two are
// merged in place, the earlier items first on equal prefixes. The scratch
// space is as large as the unsorted part only.
void sort_by_prefix(std::vector<BatchItem>& items) {
  if (items.size() < 2) return;
  size_t head = items.size() - 1;  // items [head, end) ascend
  while (head > 0 && items[head - 1].prefix <= items[head].prefix) --head;
  if (head == 0) return;

  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  std::vector<size_t> counts(kDigits * kBuckets, 0);
  for (size_t i = 0; i < head; ++i) {
    const uint64_t p = items[i].prefix;
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((p >> (d * kBits)) & (kBuckets - 1))];
  }
  const auto spare = std::make_unique_for_overwrite<BatchItem[]>(head);
  BatchItem* src = items.data();
  BatchItem* dst = spare.get();
  for (int d = 0; d < kDigits; ++d) {
    size_t* count = counts.data() + d * kBuckets;
    const int shift = d * kBits;
    if (count[(src[0].prefix >> shift) & (kBuckets - 1)] == head) continue;
    size_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) at += std::exchange(count[b], at);
    for (size_t i = 0; i < head; ++i) dst[count[(src[i].prefix >> shift) & (kBuckets - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src == items.data()) std::copy(src, src + head, spare.get());
  merge_sorted_head(items, spare.get(), head);
}

// Plans a batch of `count` operations for apply_planned: prepare(i) gives
// operation i's key and the `ref` that the apply step receives. Small batches
// need no plan (an empty one); many operations are ordered by the first eight
// bytes of their key, and by list position within a group: the operations on
// one key keep their order (equal keys share those bytes), so the outcome is
// that of list order, while keys that sort together reach the map's tree
// together instead of at random. Planning allocates; applying the plan does not.
// The refs callers give stay below twice the count; a batch too large for
// them to fit a BatchItem goes in list order.
template <class Prepare>
std::vector<BatchItem> plan_batch(const KvMap& map, size_t count, Prepare prepare) {
  std::vector<BatchItem> order;
  if (count < kGroupedApplyMin || count > UINT32_MAX / 2) return order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto [key, ref] = prepare(i);
    order.push_back(BatchItem{key_prefix(key), static_cast<uint32_t>(ref), map.hash_code(key)});
  }
  sort_by_prefix(order);
  return order;
}

// Applies a batch of `count` operations to `map` in the order `order` gives
// (list order when it is empty): apply(ref, code) receives the operation's
// `ref` and its key's hash code in the map. What a visit reads is asked for
// ahead: fetch_far(ref) sixteen operations before it, fetch_near(ref) and the
// key's index slot eight before.
template <class Prepare, class FetchFar, class FetchNear, class Apply>
void apply_planned(KvMap& map, size_t count, const std::vector<BatchItem>& order, Prepare prepare,
                   FetchFar fetch_far, FetchNear fetch_near, Apply apply) {
  if (order.empty()) {
    for (size_t i = 0; i < count; ++i) {
      const auto [key, ref] = prepare(i);
      apply(ref, map.hash_code(key));
    }
    return;
  }
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) fetch_far(order[i + 2 * kAhead].ref);
    if (i + kAhead < count) {
      fetch_near(order[i + kAhead].ref);
      map.prefetch(order[i + kAhead].code);
    }
    apply(order[i].ref, order[i].code);
  }
}

// Plans and applies a batch at once, where a failure to allocate may stop it
// anywhere (replay and apply_operations build maps nobody sees yet).
template <class Prepare, class FetchFar, class FetchNear, class Apply>
void apply_grouped(KvMap& map, size_t count, Prepare prepare, FetchFar fetch_far, FetchNear fetch_near, Apply apply) {
  const std::vector<BatchItem> order = plan_batch(map, count, prepare);
  apply_planned(map, count, order, prepare, fetch_far, fetch_near, apply);
}

// Puts or erases as `is_put` says, keeping the namespace sums (when given) in step.
void apply_one(KvMap& map, NamespaceBytes* sums, bool is_put, BytesView key, BytesView value, uint32_t code) {
  if (is_put) {
    auto old = map.put(key, value, code);
    if (sums != nullptr) {
      if (old) sums->sub(key, *old);
      sums->add(key, value.size());
    }
  } else if (auto old = map.erase(key, code)) {
    if (sums != nullptr) sums->sub(key, *old);
  }
}

}  // namespace

void apply_operations(KvMap& map, const std::vector<Operation>& operations) {
  apply_grouped(
      map, operations.size(), [&](size_t i) { return std::pair<BytesView, uint64_t>(operations[i].key, i); },
      [&](uint64_t i) { __builtin_prefetch(&operations[i]); },
      [&](uint64_t i) { __builtin_prefetch(operations[i].key.data()); },
      [&](uint64_t i, uint32_t code) {
        const Operation& op = operations[i];
        apply_one(map, nullptr, op.kind == Operation::Kind::Put, op.key, op.value, code);
      });
}

EngineStatus sync_file(int fd, Durability durability) {
  if (durability == Durability::Relaxed) return {};
  auto r = platform::sync(fd, durability == Durability::Strict);
  if (!r) return err(map_io_error(r.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Recovery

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

// The log is read in blocks of this size (or of one record, when larger).
constexpr size_t kReadBlock = size_t{2} << 20;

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

// The log after the header, read one block at a time into one buffer. Before
// the buffer is refilled, the operations of uncommitted transactions that
// still point into it are copied out; most transactions commit within a
// block, so replay mostly copies each key and value once: into the map.
class LogInput {
 public:
  LogInput(int fd, uint64_t log_len) : fd_(fd), left_in_file_(log_len) {}

  // Makes `need` bytes from the read position available, reading on as far as
  // the file goes. Fewer bytes are available afterwards only at the end of the
  // file.
  platform::SysStatus ensure(uint64_t need, std::unordered_map<uint64_t, PendingTx>& pending) {
    if (available() >= need || left_in_file_ == 0) return {};
    for (auto& [tx, p] : pending) p.copy_out();
    // Never more room than the file can fill, whatever a length field claims.
    const uint64_t want = std::min<uint64_t>(need, available() + left_in_file_);
    const size_t tail = static_cast<size_t>(available());
    if (capacity_ < want || !block_) {
      // A block, or what is left of a shorter log; more when one record needs it.
      const uint64_t fill = std::min<uint64_t>(kReadBlock, available() + left_in_file_);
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
  int fd_;
  uint64_t left_in_file_;
  uint64_t read_offset_ = kHeaderSize;
  std::unique_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t at_ = 0;
  size_t size_ = 0;
  static constexpr uint64_t kZeroScanChunk = uint64_t{1} << 16;
};

}  // namespace

EngineResult<RecoveredState> recover(int fd) {
  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  const uint64_t file_len = info->size;
  const uint64_t log_len = file_len > kHeaderSize ? file_len - kHeaderSize : 0;

  RecoveredState out;
  std::unordered_set<uint64_t> committed;
  std::unordered_map<uint64_t, PendingTx> pending;
  LogInput input(fd, log_len);
  // Records of one transaction usually follow each other: remember its entry.
  uint64_t cached_tx = 0;
  PendingTx* cached = nullptr;
  uint64_t previous_sequence = 0;
  uint64_t pos = 0;  // offset of the next record after the header
  // The replay keeps the last state of each key in the map's hash index
  // alone; the tree is built once, from the live pairs in order, at the end.
  out.state.begin_load();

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
          cached = &pending[r.tx_id];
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
          if (ops.size() >= kGroupedApplyMin) out.state.reserve(out.state.size() + ops.size());
          // With no tree to descend while loading, list order serves; each
          // key's index slot is asked for a few operations ahead.
          constexpr size_t kAhead = 8;
          uint32_t codes[kAhead];
          for (size_t i = 0; i < std::min(ops.size(), kAhead); ++i) {
            codes[i] = out.state.hash_code(ops[i].key);
            out.state.prefetch(codes[i]);
          }
          for (size_t i = 0; i < ops.size(); ++i) {
            const uint32_t code = codes[i % kAhead];
            if (i + kAhead < ops.size()) {
              codes[i % kAhead] = out.state.hash_code(ops[i + kAhead].key);
              out.state.prefetch(codes[i % kAhead]);
            }
            apply_one(out.state, &out.namespace_bytes, ops[i].is_put, ops[i].key, ops[i].value, code);
          }
          if (cached == &it->second) cached = nullptr;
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

// ---------------------------------------------------------------------------
// Store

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

struct Store::Impl {
  // File offset just past the last valid record: where the next record goes.
  // It counts the gathered records, which belong at written_pos.
  uint64_t write_pos = kHeaderSize;
  // File offset just past the last record actually written.
  uint64_t written_pos = kHeaderSize;
  // File offset just past the last commit record written (or where replay
  // stopped): the records behind it belong to a transaction that has not
  // committed, and are cut off if it never does.
  uint64_t uncommitted_from = kHeaderSize;
  // Encoded records not yet written, in order.
  Bytes pending;
  // After a failed write: the file offset at which the first record that did
  // not reach the file would have begun; UINT64_MAX otherwise.
  uint64_t failed_record_at = UINT64_MAX;
  // The counters as they were before the first gathered record was counted.
  AppendCounts before_pending;
  // Set when torn bytes lie behind write_pos (opened without repair); the first
  // write cuts them off so that no record is ever written behind them.
  bool torn_tail = false;
  // Set when a failed write could not be undone or a commit's sync failed.
  bool refuse_writes = false;
  // Committed value bytes per quota namespace, kept exact as commits apply.
  NamespaceBytes namespace_bytes;
  // The lists of the last transaction, kept for the next one so that a small
  // transaction allocates none of its own.
  std::vector<Operation> spare_operations;
  std::vector<KvMap::Entry*> spare_held;
  // The derived indexes and the tag each was installed under; a commit routes
  // its changes to them by prefix. `derived_first_bytes` marks the first byte
  // of every index's prefix, so that keys no index follows are passed over at
  // the cost of one lookup.
  std::vector<std::pair<const void*, std::unique_ptr<DerivedIndex>>> derived;
  std::array<bool, 256> derived_first_bytes{};
  // The lists a commit gathers its changes for the derived indexes in, kept
  // from one commit to the next so that a small commit allocates none.
  std::vector<size_t> observed_picked;
  std::vector<CommittedChange> observed;

  // Whether some derived index may follow `key`.
  bool may_be_derived(BytesView key) const {
    return !derived.empty() && (key.empty() || derived_first_bytes[static_cast<unsigned char>(key[0])]);
  }
  // Tells every derived index to build itself again (the map changed in a way
  // the indexes could not follow).
  void mark_derived_stale() noexcept {
    for (auto& d : derived) d.second->mark_stale();
  }
};

namespace {
// Lists longer than this are freed rather than kept for the next transaction.
constexpr size_t kSpareListMax = 1024;
}  // namespace

DerivedIndex* Store::find_derived(const void* tag) const {
  for (const auto& d : impl_->derived) {
    if (d.first == tag) return d.second.get();
  }
  return nullptr;
}

DerivedIndex& Store::install_derived(const void* tag, std::unique_ptr<DerivedIndex> index) {
  Impl& im = *impl_;
  DerivedIndex& out = *index;
  auto found = std::find_if(im.derived.begin(), im.derived.end(), [&](const auto& d) { return d.first == tag; });
  if (found != im.derived.end()) {
    found->second = std::move(index);
  } else {
    im.derived.emplace_back(tag, std::move(index));
  }
  im.derived_first_bytes.fill(false);
  bool any_key = false;
  for (const auto& d : im.derived) {
    const Bytes& prefix = d.second->prefix();
    if (prefix.empty()) {
      any_key = true;
    } else {
      im.derived_first_bytes[static_cast<unsigned char>(prefix[0])] = true;
    }
  }
  if (any_key) im.derived_first_bytes.fill(true);
  return out;
}

Store::~Store() {
  if (fd_ >= 0) {
    // In a child of fork the open file and its lock are the opener's: closing
    // this process's descriptor releases neither, and nothing is written.
    if (in_opener_process()) {
      if (impl_) abandon_uncommitted();
      platform::unlock(fd_);
    }
    platform::close_file(fd_);
    fd_ = -1;
  }
  state_.clear();
  if (!canonical_path_.empty()) WriterGuard::remove(canonical_path_);
}

EngineResult<std::unique_ptr<Store>> Store::open(const std::string& path) { return open_with_options(path, StoreOptions{}); }

EngineResult<std::unique_ptr<Store>> Store::open_with_options(const std::string& path, const StoreOptions& options) {
  ORVANE_TRY(check_path(path));
  auto opened = platform::open_file_without_waiting(path, platform::OpenMode::ReadWriteCreate);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int fd = opened.value();

  ORVANE_ASSIGN(WriterGuard guard, WriterGuard::acquire(path));

  auto locked = platform::lock_exclusive(fd);
  if (!locked) {
    if (is_lock_contention(locked.error())) lock_contentions().fetch_add(1);
    return err(map_lock_error(locked.error()));
  }
  // From here on an early return closes the descriptor, which drops the lock.

  auto before = platform::stat_fd(fd);
  if (!before) return err(EngineError::from_errno(before.error()));
  ORVANE_ASSIGN(StoreHeader header, load_or_initialize_header(fd));
  if (before->size == 0) {
    // A new store: its header is synced; sync the directory entry too, or the
    // whole file may be gone after a power loss.
    auto dir_synced = platform::sync_parent_directory(path);
    if (!dir_synced) return err(EngineError::from_errno(dir_synced.error()));
  }
  ORVANE_ASSIGN(RecoveredState recovered, recover(fd));

  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  bool torn = false;
  if (recovered.valid_bytes < info->size) {
    if (options.repair_torn_tail) {
      auto cut = platform::truncate(fd, recovered.valid_bytes);
      if (!cut) return err(EngineError::from_errno(cut.error()));
      ORVANE_TRY(sync_file(fd, options.durability));
    } else {
      torn = true;
    }
  }

  ORVANE_ASSIGN(uint64_t next_tx, next_counter(recovered.high_water_tx_id));
  ORVANE_ASSIGN(uint64_t next_seq, next_counter(recovered.high_water_sequence));

  // A compacted copy or snapshot restarts the log's transaction ids while it
  // carries records keyed by the ids of the original (change records, outbox
  // events, RPC records). Ids must stay above those keys, or new records would
  // collide with them or fall behind a reader's position.
  next_tx = next_tx_id_above_records(recovered.state, next_tx);

  // Maintenance calls compare and name the store's path later, perhaps after
  // the process changed its current directory: keep it absolute.
  auto absolute = platform::absolute_path(path);
  if (!absolute) return err(EngineError::from_errno(absolute.error()));

  std::unique_ptr<Store> store(new Store());
  store->impl_ = std::make_unique<Impl>();
  store->options_ = options;
  store->path_ = std::move(absolute.value());
  store->canonical_path_ = guard.release();
  store->header_ = header;
  store->state_ = std::move(recovered.state);
  store->next_tx_id_ = next_tx;
  store->next_sequence_ = next_seq;
  store->metrics_.recovery_records = recovered.records;
  store->fd_ = closer.release();
  store->opener_process_ = platform::process_id();
  store->impl_->write_pos = recovered.valid_bytes;
  store->impl_->written_pos = recovered.valid_bytes;
  store->impl_->uncommitted_from = recovered.valid_bytes;
  store->impl_->torn_tail = torn;
  store->impl_->namespace_bytes = std::move(recovered.namespace_bytes);
  return store;
}

EngineResult<Transaction> Store::begin() {
  if (next_tx_id_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return Transaction(this, next_tx_id_++, true);
}

EngineResult<Transaction> Store::begin_without_cdc() {
  if (next_tx_id_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  return Transaction(this, next_tx_id_++, false);
}

EngineStatus Store::put(BytesView key, BytesView value) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(ensure_user_key(key));
  ORVANE_TRY(tx.put_internal(key, value));
  return tx.commit();
}

EngineStatus Store::delete_key(BytesView key) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(ensure_user_key(key));
  ORVANE_TRY(tx.delete_internal(key));
  return tx.commit();
}

EngineStatus Store::put_internal(BytesView key, BytesView value) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(tx.put_internal(key, value));
  return tx.commit();
}

EngineStatus Store::delete_internal(BytesView key) {
  ORVANE_ASSIGN(Transaction tx, begin());
  ORVANE_TRY(tx.delete_internal(key));
  return tx.commit();
}

bool Store::in_opener_process() const { return opener_process_ == platform::process_id(); }

EngineStatus Store::ensure_opener_process() const {
  if (!in_opener_process()) return err(foreign_process_error());
  return {};
}

EngineStatus Store::flush() {
  ORVANE_TRY(ensure_opener_process());
  if (impl_->refuse_writes) return err(refusal_error());
  if (!impl_->pending.empty()) ORVANE_TRY(write_pending());
  auto synced = sync_file(fd_, options_.durability);
  // After a failed sync the system may have dropped the dirty pages, and a
  // later sync would succeed without them: nothing may build on this state.
  if (!synced) impl_->refuse_writes = true;
  return synced;
}

EngineStatus Store::append(uint8_t kind, uint64_t tx_id, BytesView payload) {
  if (!in_opener_process()) return err(foreign_process_error());
  if (impl_->refuse_writes) return err(refusal_error());
  if (kind < static_cast<uint8_t>(RecordKind::Put) || kind > static_cast<uint8_t>(RecordKind::Commit)) {
    return err(EngineError::of(EngineError::Kind::InvalidOperation));
  }
  return append_parts(kind, tx_id, payload, {}, {});
}

EngineStatus Store::append_parts(uint8_t kind, uint64_t tx_id, BytesView a, BytesView b, BytesView c) {
  Impl& im = *impl_;
  if (!in_opener_process()) return err(foreign_process_error());
  if (im.refuse_writes) return err(refusal_error());
  if (next_sequence_ == UINT64_MAX) return err(EngineError::of(EngineError::Kind::CounterExhausted));
  const uint64_t sequence = next_sequence_++;

  const uint64_t n = static_cast<uint64_t>(a.size()) + b.size() + c.size();
  if (n > kU32Max) return err(EngineError::from_log(StoreError{StoreError::Kind::PayloadTooLarge}));
  const uint64_t size = n + kRecordOverhead;

  if (options_.max_bytes) {
    const uint64_t limit = *options_.max_bytes;
    if (im.write_pos > UINT64_MAX - size || im.write_pos + size > limit) {
      EngineError e = EngineError::of(EngineError::Kind::StorageQuotaExceeded);
      e.a = limit;
      return err(std::move(e));
    }
  }

  if (im.torn_tail) {
    // Nothing is gathered yet: the first append after open finds the tail.
    auto cut = platform::truncate(fd_, im.written_pos);
    if (!cut) return err(EngineError::from_errno(cut.error()));
    im.torn_tail = false;
  }

  // Encode straight into the buffer: head, payload parts, then the checksum
  // of everything before it.
  Bytes& buf = im.pending;
  const size_t mark = buf.size();
  if (mark == 0) im.before_pending = AppendCounts::of(metrics_);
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
      if (is_commit || im.refuse_writes) {
        // The transaction fails: only the records that reached the file before
        // the failing one count as appended, and none of it stays.
        im.before_pending.restore(metrics_);
        const uint64_t reached =
            im.failed_record_at >= im.written_pos ? std::min<uint64_t>(im.failed_record_at - im.written_pos, buf.size()) : 0;
        count_records(BytesView(buf.data(), static_cast<size_t>(reached)));
        buf.clear();
        im.write_pos = im.written_pos;
      } else {
        // The records gathered before this one stay for the next write; this
        // one failed and is not recorded.
        buf.resize(mark);
        im.write_pos = im.written_pos + buf.size();
      }
      return written;
    }
  } else {
    im.write_pos += size;
  }

  if (is_commit) im.uncommitted_from = im.written_pos;
  count_record(kind, size);
  return {};
}

void Store::count_record(uint8_t kind, uint64_t size) {
  StoreMetrics::add(metrics_.records_appended, 1);
  StoreMetrics::add(metrics_.bytes_appended, size);
  switch (static_cast<RecordKind>(kind)) {
    case RecordKind::Put:
      StoreMetrics::add(metrics_.puts, 1);
      break;
    case RecordKind::Delete:
      StoreMetrics::add(metrics_.deletes, 1);
      break;
    case RecordKind::Commit:
      StoreMetrics::add(metrics_.commits, 1);
      break;
  }
}

void Store::count_records(BytesView encoded) {
  size_t at = 0;
  while (encoded.size() - at >= kRecordOverhead) {
    const uint64_t size = get_u32_le(encoded.data() + at + 21) + kRecordOverhead;
    if (size > encoded.size() - at) break;
    count_record(static_cast<uint8_t>(encoded[at + 4]), size);
    at += static_cast<size_t>(size);
  }
}

EngineStatus Store::write_pending() {
  // Records gathered before a fork are the opener's to write, never a child's.
  if (!in_opener_process()) return err(foreign_process_error());
  Impl& im = *impl_;
  Bytes& buf = im.pending;
  uint64_t done = 0;
  auto written = platform::write_at(fd_, buf.data(), buf.size(), im.written_pos, &done);
  if (!written) {
    // Take back whatever part reached the file, so that later records are
    // never written behind a fragment that replay stops at.
    auto cut = platform::truncate(fd_, im.written_pos);
    if (!cut) im.refuse_writes = true;
    // The record holding the first byte that did not reach the file failed.
    size_t at = 0;
    while (buf.size() - at >= kRecordOverhead) {
      const uint64_t size = get_u32_le(buf.data() + at + 21) + kRecordOverhead;
      if (at + size > done) break;
      at += static_cast<size_t>(size);
    }
    im.failed_record_at = im.written_pos + at;
    return err(map_io_error(written.error()));
  }
  im.written_pos += buf.size();
  im.write_pos = im.written_pos;
  buf.clear();
  // A single large record leaves a large buffer behind: give it back.
  if (buf.capacity() > 4 * kPendingWriteBytes) Bytes().swap(buf);
  return {};
}

void Store::abandon_uncommitted() {
  Impl& im = *impl_;
  // Gathered records were counted when appended; they are simply not written.
  im.pending.clear();
  // In a child of fork the file is the opener's, never to be cut here.
  if (!im.refuse_writes && im.written_pos > im.uncommitted_from && in_opener_process()) {
    // The writer is exclusive and no commit record can follow these records
    // any more: they would only be dropped at the next open, and meanwhile
    // count against the file's quota.
    auto cut = platform::truncate(fd_, im.uncommitted_from);
    if (cut) {
      im.written_pos = im.uncommitted_from;
    } else {
      im.refuse_writes = true;
    }
  }
  im.write_pos = im.written_pos;
}

std::optional<BytesView> Store::get(BytesView key) const {
  return state_.find(key);
}

bool Store::contains_key(BytesView key) const { return state_.contains(key); }

void Store::walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const {
  const bool unbounded = hi_unbounded(hi);
  if (!unbounded && BytesView(*hi) <= lo) return;
  if (!reverse) {
    for (auto it = state_.lower_bound(lo); it != state_.end(); ++it) {
      if (!unbounded && BytesView(it->first) >= BytesView(*hi)) break;
      if (!visit(it->first, it->second)) return;
    }
    return;
  }
  auto it = unbounded ? state_.end() : state_.lower_bound(*hi);
  while (it != state_.begin()) {
    --it;
    if (BytesView(it->first) < lo) break;
    if (!visit(it->first, it->second)) return;
  }
}

void Store::walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const {
  walk(prefix, prefix_upper_bound(prefix), reverse, visit);
}

std::vector<KeyValue> Store::scan_prefix(BytesView prefix) const {
  std::vector<KeyValue> out;
  walk_prefix(prefix, false, [&](BytesView k, BytesView v) {
    out.emplace_back(Bytes(k), Bytes(v));
    return true;
  });
  return out;
}

EngineResult<VerifyReport> Store::verify(const std::string& path) {
  ORVANE_TRY(check_path(path));
  // Any path may be given: a FIFO or socket is refused rather than waited on.
  auto opened = platform::open_file_without_waiting(path, platform::OpenMode::ReadOnly);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int fd = opened.value();

  auto locked = platform::lock_shared(fd);
  if (!locked) return err(map_lock_error(locked.error()));

  char buf[kHeaderSize];
  auto got = platform::read_at(fd, buf, kHeaderSize, 0);
  if (!got) return err(EngineError::from_errno(got.error()));
  if (*got < kHeaderSize) return err(EngineError::io("failed to fill whole buffer"));
  auto header = StoreHeader::decode(BytesView(buf, kHeaderSize));
  if (!header) return err(EngineError::from_header(header.error()));

  auto info = platform::stat_fd(fd);
  if (!info) return err(EngineError::from_errno(info.error()));
  ORVANE_ASSIGN(RecoveredState recovered, recover(fd));

  VerifyReport report;
  report.header = header.value();
  report.file_bytes = info->size;
  report.valid_bytes = recovered.valid_bytes;
  report.records = recovered.records;
  report.committed_transactions = recovered.committed_transactions;
  report.pending_transactions = recovered.pending_transactions;
  report.keys = recovered.state.size();
  return report;
}

namespace {

// The components of a path as a path library sees them: the root, a leading
// "." of a relative path, then every normal component; repeated separators,
// a trailing separator and inner "." components do not count.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    i = 1;
  } else if (path == "." || path.substr(0, 2) == "./") {
    out.push_back(".");
    i = 1;
  }
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

EngineResult<bool> paths_refer_to_same_file(const std::string& first, const std::string& second) {
  ORVANE_TRY(check_path(first));
  ORVANE_TRY(check_path(second));
  if (path_components(first) == path_components(second)) return true;
  if (!platform::stat_path(second)) return false;
  auto a = platform::canonical_path(first);
  if (!a) return err(EngineError::from_errno(a.error()));
  auto b = platform::canonical_path(second);
  if (!b) return err(EngineError::from_errno(b.error()));
  return path_components(a.value()) == path_components(b.value());
}

EngineResult<uint64_t> Store::backup_to(const std::string& destination) {
  ORVANE_TRY(ensure_opener_process());
  ORVANE_TRY(check_path(destination));
  if (!impl_->pending.empty()) ORVANE_TRY(write_pending());
  auto synced = platform::sync(fd_, /*full=*/true);
  if (!synced) {
    impl_->refuse_writes = true;  // as after any failed sync of the store file
    return err(EngineError::from_errno(synced.error()));
  }
  ORVANE_ASSIGN(bool same, paths_refer_to_same_file(path_, destination));
  if (same) return err(EngineError::of(EngineError::Kind::BackupSameDestination));

  // Open without truncating first: the destination may turn out to be another
  // name (a hard link) of the store file itself. A FIFO or socket is refused
  // rather than waited on; a device takes the bytes.
  auto opened = platform::open_file_without_waiting(destination, platform::OpenMode::WriteCreate);
  if (!opened) return err(EngineError::from_errno(opened.error()));
  FdCloser closer(opened.value());
  const int out = opened.value();

  auto src_info = platform::stat_fd(fd_);
  if (!src_info) return err(EngineError::from_errno(src_info.error()));
  auto dst_info = platform::stat_fd(out);
  if (!dst_info) return err(EngineError::from_errno(dst_info.error()));
  if (src_info->device == dst_info->device && src_info->inode == dst_info->inode) {
    return err(EngineError::of(EngineError::Kind::BackupSameDestination));
  }
  // Never overwrite a store that a writer holds open. The shared lock is
  // released when the destination is closed.
  auto locked = platform::lock_shared(out);
  if (!locked) return err(map_lock_error(locked.error()));

  // Only a regular file has a length to cut; a device such as /dev/null just
  // takes the bytes.
  if (dst_info->regular) {
    auto cut = platform::truncate(out, 0);
    if (!cut) return err(EngineError::from_errno(cut.error()));
  }

  char buf[8192];
  uint64_t copied = 0;
  for (;;) {
    auto got = platform::read_at(fd_, buf, sizeof buf, copied);
    if (!got) return err(EngineError::from_errno(got.error()));
    if (got.value() == 0) break;
    auto put = platform::write_at(out, buf, got.value(), copied);
    if (!put) return err(EngineError::from_errno(put.error()));
    copied += got.value();
  }
  if (dst_info->regular) {
    auto done = platform::sync(out, /*full=*/true);
    if (!done) return err(EngineError::from_errno(done.error()));
  }
  return copied;
}

// ---------------------------------------------------------------------------
// Transaction

Operation Operation::copy_of(Kind kind, BytesView key, BytesView value) {
  Operation op;
  op.kind = kind;
  op.owned = std::make_unique<char[]>(key.size() + value.size() + 1);
  if (!key.empty()) std::memcpy(op.owned.get(), key.data(), key.size());
  if (!value.empty()) std::memcpy(op.owned.get() + key.size(), value.data(), value.size());
  op.key = BytesView(op.owned.get(), key.size());
  op.value = BytesView(op.owned.get() + key.size(), value.size());
  return op;
}

// The key index of a transaction: each key it wrote -> its last operation. The
// keys are views of the operations' bytes, which never move.
struct Transaction::Index {
  struct Entry {
    size_t op = 0;
    bool is_put = false;
  };
  std::map<BytesView, Entry> by_key;
  size_t indexed = 0;  // operations [0, indexed) are in by_key
};

Transaction::Transaction(Store* store, uint64_t tx_id, bool cdc) : store_(store), tx_id_(tx_id), cdc_enabled_(cdc) {
  operations_.swap(store->impl_->spare_operations);
  held_.swap(store->impl_->spare_held);
}

Transaction::Transaction(Transaction&& o) noexcept
    : store_(std::exchange(o.store_, nullptr)),
      tx_id_(o.tx_id_),
      cdc_enabled_(o.cdc_enabled_),
      finished_(o.finished_),
      operations_(std::move(o.operations_)),
      held_(std::move(o.held_)),
      index_(std::move(o.index_)) {
  o.operations_.clear();
  o.held_.clear();
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::exchange(o.store_, nullptr);
    tx_id_ = o.tx_id_;
    cdc_enabled_ = o.cdc_enabled_;
    finished_ = o.finished_;
    operations_ = std::move(o.operations_);
    held_ = std::move(o.held_);
    index_ = std::move(o.index_);
    o.operations_.clear();
    o.held_.clear();
  }
  return *this;
}

Transaction::~Transaction() { release(); }

void Transaction::release() {
  // A dropped transaction's records still go to the file, uncommitted, as if
  // each had been written when it was made, and its entries go back to the
  // map. A finished transaction has given everything back already (and may
  // outlive its store).
  if (store_ != nullptr && !finished_) {
    store_->abandon_uncommitted();
    discard();
  }
}

const Transaction::Index& Transaction::index() const {
  if (!index_) index_ = std::make_unique<Index>();
  Index& ix = *index_;
  for (; ix.indexed < operations_.size(); ++ix.indexed) {
    const Operation& op = operations_[ix.indexed];
    Index::Entry& e = ix.by_key[op.key];
    e.op = ix.indexed;
    e.is_put = op.kind == Operation::Kind::Put;
  }
  return ix;
}

void Transaction::discard() {
  index_.reset();
  if (store_ != nullptr) {
    for (KvMap::Entry* e : held_) {
      if (e != nullptr) store_->state_.drop_entry(e);
    }
  }
  held_.clear();
  operations_.clear();
  if (store_ != nullptr && operations_.capacity() <= kSpareListMax && held_.capacity() <= kSpareListMax) {
    Store::Impl& im = *store_->impl_;
    if (im.spare_operations.capacity() < operations_.capacity()) im.spare_operations.swap(operations_);
    if (im.spare_held.capacity() < held_.capacity()) im.spare_held.swap(held_);
  }
  std::vector<Operation>().swap(operations_);
  std::vector<KvMap::Entry*>().swap(held_);
}

EngineStatus Transaction::append_operation(Operation::Kind kind, BytesView key, BytesView value) {
  if (finished_) return err(EngineError::of(EngineError::Kind::TransactionFinished));
  if (static_cast<uint64_t>(key.size()) > kU32Max) return err(EngineError::of(EngineError::Kind::KeyTooLarge));
  char key_len[4];
  store_le(key_len, static_cast<uint32_t>(key.size()));
  if (kind == Operation::Kind::Put) {
    ORVANE_TRY(store_->append_parts(static_cast<uint8_t>(RecordKind::Put), tx_id_, BytesView(key_len, 4), key, value));
  } else {
    value = {};
    ORVANE_TRY(store_->append_parts(static_cast<uint8_t>(RecordKind::Delete), tx_id_, BytesView(key_len, 4), key, {}));
  }
  // `key` and `value` may be views of earlier operations' bytes: those never
  // move, so copying from them is safe.
  KvMap::Entry* e = store_->state_.make_entry(key, value);
  Operation op;
  op.kind = kind;
  op.key = e->key();
  op.value = e->value();
  operations_.push_back(std::move(op));
  held_.push_back(e);
  return {};
}

EngineStatus Transaction::put(BytesView key, BytesView value) {
  ORVANE_TRY(ensure_user_key(key));
  return put_internal(key, value);
}

EngineStatus Transaction::put_internal(BytesView key, BytesView value) {
  return append_operation(Operation::Kind::Put, key, value);
}

EngineStatus Transaction::delete_internal(BytesView key) { return append_operation(Operation::Kind::Delete, key, {}); }

void Transaction::reserve(size_t writes) noexcept {
  if (finished_) return;
  const size_t per_write = cdc_enabled_ ? 2 : 1;
  if (writes > (SIZE_MAX / sizeof(Operation) - operations_.size()) / per_write) return;
  const size_t total = operations_.size() + writes * per_write;
  try {
    operations_.reserve(total);
    held_.reserve(total);
  } catch (...) {
    // The lists grow as the writes come.
  }
}

EngineStatus Transaction::check_namespace_quota() const {
  const Store& s = *store_;
  const uint64_t limit = *s.options_.namespace_max_bytes;
  if (s.impl_->namespace_bytes.any_overflow()) return err(EngineError::of(EngineError::Kind::NamespaceQuotaOverflow));

  // Final value bytes of every namespace this transaction touches: the
  // committed sum, less the committed values of its keys, plus their new
  // values. Checking the final sums makes the outcome independent of the
  // order in which the keys are visited.
  struct Delta {
    u128 removed = 0;
    u128 added = 0;
  };
  std::map<std::string, Delta, std::less<>> deltas;
  std::vector<std::string> order;  // namespaces by their first key, in key order
  const Index& ix = index();
  for (const auto& [key, entry] : ix.by_key) {
    std::string name = namespace_for_key(key);
    auto [it, inserted] = deltas.try_emplace(name);
    if (inserted) order.push_back(name);
    if (auto old = s.state_.find(key)) it->second.removed += old->size();
    if (entry.is_put) it->second.added += operations_[entry.op].value.size();
  }
  for (const std::string& name : order) {
    const Delta& d = deltas.find(name)->second;
    const u128 base = s.impl_->namespace_bytes.sum_of(name);
    const u128 kept = base >= d.removed ? base - d.removed : 0;
    const u128 total = kept + d.added;
    if (total > kU64Limit) return err(EngineError::of(EngineError::Kind::NamespaceQuotaOverflow));
    if (total > limit) {
      EngineError e = EngineError::of(EngineError::Kind::NamespaceQuotaExceeded);
      e.text = name;
      e.a = limit;
      return err(std::move(e));
    }
  }
  return {};
}

EngineStatus Transaction::commit() {
  Store& s = *store_;
  if (finished_) {
    StoreMetrics::add(s.metrics_.commit_errors, 1);
    return err(EngineError::of(EngineError::Kind::TransactionFinished));
  }
  Store::Impl& im = *s.impl_;
  // Where this transaction's own records end. Its records reach the file in
  // one write with the commit record; when that write fails at one of its own
  // puts or deletes, the failure is the operation's, as if it had been written
  // on its own, and not one of the commit.
  const uint64_t own_records_end = im.written_pos + im.pending.size();
  im.failed_record_at = UINT64_MAX;
  auto fail = [&](EngineError e) -> EngineStatus {
    if (im.failed_record_at >= own_records_end) StoreMetrics::add(s.metrics_.commit_errors, 1);
    // Nothing of a transaction without a commit record stays in the file.
    s.abandon_uncommitted();
    finished_ = true;
    discard();
    return err(std::move(e));
  };

  const uint64_t t0 = platform::monotonic_ns();
  if (cdc_enabled_) {
    auto staged = cdc::stage_changes(*this);
    if (!staged) return fail(std::move(staged).error());
  }
  if (s.options_.namespace_max_bytes) {
    auto checked = check_namespace_quota();
    if (!checked) return fail(std::move(checked).error());
  }

  // Everything applying the operations needs is allocated now, before the
  // commit record: once that is written the map must take the whole
  // transaction. Each operation goes by its index, shifted left, with a
  // delete marked in the low bit.
  const size_t count = operations_.size();
  const auto prepare = [&](size_t i) {
    const uint64_t ref = (static_cast<uint64_t>(i) << 1) | (operations_[i].kind == Operation::Kind::Put ? 0 : 1);
    return std::pair<BytesView, uint64_t>(operations_[i].key, ref);
  };
  NamespaceBytes& sums = im.namespace_bytes;
  std::vector<BatchItem> order;
  std::vector<CommittedChange>& observed = im.observed;
  observed.clear();
  try {
    size_t puts = 0;
    for (const Operation& op : operations_) {
      if (op.kind == Operation::Kind::Put) {
        ++puts;
        sums.prepare(op.key);
      }
    }
    s.state_.reserve_inserts(puts);
    order = plan_batch(s.state_, count, prepare);
    if (!im.derived.empty()) observed_changes(im.observed_picked, observed);
  } catch (const std::bad_alloc&) {
    return fail(EngineError::from_errno(ENOMEM));
  }

  auto appended = s.append(static_cast<uint8_t>(RecordKind::Commit), tx_id_, {});
  if (!appended) return fail(std::move(appended).error());

  // Relaxed durability syncs nothing: its sync takes no measurable time, and
  // the clock is not read for it.
  const bool syncs = s.options_.durability != Durability::Relaxed;
  const uint64_t t1 = syncs ? platform::monotonic_ns() : 0;
  auto synced = sync_file(s.fd_, s.options_.durability);
  if (!synced) {
    // The commit record is in the file but may not be durable; the map is left
    // as it was, and no later write may build on this uncertain state.
    im.refuse_writes = true;
    return fail(std::move(synced).error());
  }
  const uint64_t sync_us = syncs ? elapsed_us(t1, platform::monotonic_ns()) : 0;

  if (apply_committed(order)) {
    // The entries the changes view are the map's now (the last put of each
    // key) or still held by this transaction (deletes) until discard.
    route_changes(observed);
    // The changes view entries that the next commit may free.
    observed.clear();
    if (observed.capacity() > kSpareListMax) std::vector<CommittedChange>().swap(observed);
  } else {
    // The map could not take every operation: it holds those it took, each
    // whole, while the file holds the whole transaction. Writes stop until a
    // reopen replays the file.
    im.refuse_writes = true;
    im.mark_derived_stale();
  }

  const uint64_t commit_us = elapsed_us(t0, platform::monotonic_ns());
  StoreMetrics& m = s.metrics_;
  StoreMetrics::add(m.commit_latency_total_us, commit_us);
  StoreMetrics::raise_max(m.commit_latency_max_us, commit_us);
  StoreMetrics::add(m.fsync_latency_total_us, sync_us);
  StoreMetrics::raise_max(m.fsync_latency_max_us, sync_us);
  finished_ = true;
  discard();
  return {};
}

void Transaction::observed_changes(std::vector<size_t>& picked, std::vector<CommittedChange>& out) const {
  const Store::Impl& im = *store_->impl_;
  picked.clear();
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (!im.may_be_derived(operations_[i].key)) continue;
    const BytesView key = operations_[i].key;
    const bool followed = std::any_of(im.derived.begin(), im.derived.end(),
                                      [&](const auto& d) { return starts_with(key, d.second->prefix()); });
    if (followed) picked.push_back(i);
  }
  // Key order, and within one key the last operation decides. Operations that
  // come in key order already (the change records of a large commit) are not
  // sorted again.
  const auto by_key = [&](size_t a, size_t b) { return operations_[a].key < operations_[b].key; };
  if (!std::is_sorted(picked.begin(), picked.end(), by_key)) std::stable_sort(picked.begin(), picked.end(), by_key);
  out.clear();
  out.reserve(picked.size());
  for (size_t n = 0; n < picked.size(); ++n) {
    const Operation& op = operations_[picked[n]];
    if (n + 1 < picked.size() && operations_[picked[n + 1]].key == op.key) continue;
    CommittedChange c;
    c.key = op.key;
    if (op.kind == Operation::Kind::Put) c.value = op.value;
    c.existed = store_->state_.contains(op.key);
    out.push_back(c);
  }
  if (picked.capacity() > kSpareListMax) std::vector<size_t>().swap(picked);
}

void Transaction::route_changes(const std::vector<CommittedChange>& changes) noexcept {
  if (changes.empty()) return;
  for (auto& d : store_->impl_->derived) {
    DerivedIndex& index = *d.second;
    const Bytes& prefix = index.prefix();
    auto first = std::lower_bound(changes.begin(), changes.end(), BytesView(prefix),
                                  [](const CommittedChange& c, BytesView p) { return c.key < p; });
    auto last = first;
    while (last != changes.end() && starts_with(last->key, prefix)) ++last;
    if (first != last && !index.stale()) index.on_commit(std::span<const CommittedChange>(&*first, last - first));
  }
}

bool Transaction::apply_committed(const std::vector<BatchItem>& order) noexcept {
  Store& s = *store_;
  NamespaceBytes& sums = s.impl_->namespace_bytes;
  const size_t count = operations_.size();
  bool whole = true;
  try {
    // Puts hand their entries to the map, each slot cleared as the map takes
    // its entry; a delete's entry held only its key. The visits in key order
    // read only the held list and the entries.
    apply_planned(
        s.state_, count, order,
        [&](size_t i) {
          const uint64_t ref =
              (static_cast<uint64_t>(i) << 1) | (operations_[i].kind == Operation::Kind::Put ? 0 : 1);
          return std::pair<BytesView, uint64_t>(operations_[i].key, ref);
        },
        [&](uint64_t ref) { __builtin_prefetch(&held_[ref >> 1]); },
        [&](uint64_t ref) { __builtin_prefetch(held_[ref >> 1]); },
        [&](uint64_t ref, uint32_t code) {
          KvMap::Entry*& slot = held_[ref >> 1];
          KvMap::Entry* e = slot;
          const BytesView key = e->key();
          if ((ref & 1) == 0) {
            const size_t size = static_cast<size_t>(e->value_size());
            auto old = s.state_.put_entry(e, code);
            slot = nullptr;
            if (old) sums.sub(key, *old);
            sums.add(key, size);
          } else {
            if (auto old = s.state_.erase(key, code)) sums.sub(key, *old);
          }
        });
  } catch (...) {
    whole = false;
  }
  // Room that overwritten and deleted keys left unused, and spare nodes the
  // batch did not need, go back; keeping them when that cannot be done costs
  // only memory.
  try {
    s.state_.trim();
  } catch (...) {
  }
  return whole;
}

std::optional<BytesView> Transaction::get_internal(BytesView key) const {
  if (!operations_.empty()) {
    const Index& ix = index();
    auto it = ix.by_key.find(key);
    if (it != ix.by_key.end()) {
      const Index::Entry& e = it->second;
      if (!e.is_put) return std::nullopt;
      return operations_[e.op].value;
    }
  }
  return store_->get(key);
}

void Transaction::walk_internal(BytesView lo, const std::optional<Bytes>& hi, bool reverse,
                                const PairVisitor& visit) const {
  if (operations_.empty()) {
    store_->walk(lo, hi, reverse, visit);
    return;
  }
  const bool unbounded = hi_unbounded(hi);
  if (!unbounded && BytesView(*hi) <= lo) return;
  const Index& ix = index();
  const KvMap& map = store_->state_;
  const auto value_of = [&](const Index::Entry& e) { return operations_[e.op].value; };

  if (!reverse) {
    auto a = map.lower_bound(lo);
    auto b = ix.by_key.lower_bound(lo);
    const auto in_range = [&](BytesView k) { return unbounded || k < BytesView(*hi); };
    for (;;) {
      const bool has_a = a != map.end() && in_range(a->first);
      const bool has_b = b != ix.by_key.end() && in_range(b->first);
      if (!has_a && !has_b) return;
      if (has_b && (!has_a || b->first <= a->first)) {
        if (has_a && a->first == b->first) ++a;  // the transaction's write hides the committed pair
        const Index::Entry& e = b->second;
        if (e.is_put && !visit(b->first, value_of(e))) return;
        ++b;
      } else {
        if (!visit(a->first, a->second)) return;
        ++a;
      }
    }
  }

  // Descending: both cursors start just past the range and step back.
  auto a = unbounded ? map.end() : map.lower_bound(*hi);
  auto b = unbounded ? ix.by_key.end() : ix.by_key.lower_bound(*hi);
  for (;;) {
    const bool has_a = a != map.begin() && BytesView(std::prev(a)->first) >= lo;
    const bool has_b = b != ix.by_key.begin() && BytesView(std::prev(b)->first) >= lo;
    if (!has_a && !has_b) return;
    if (has_b && (!has_a || std::prev(b)->first >= std::prev(a)->first)) {
      --b;
      if (has_a && std::prev(a)->first == b->first) --a;
      const Index::Entry& e = b->second;
      if (e.is_put && !visit(b->first, value_of(e))) return;
    } else {
      --a;
      if (!visit(a->first, a->second)) return;
    }
  }
}

void Transaction::walk_prefix_internal(BytesView prefix, bool reverse, const PairVisitor& visit) const {
  walk_internal(prefix, prefix_upper_bound(prefix), reverse, visit);
}

void Transaction::walk_own_prefix(
    BytesView prefix, const std::function<bool(BytesView key, std::optional<BytesView> value)>& visit) const {
  if (operations_.empty()) return;
  const Index& ix = index();
  const std::optional<Bytes> hi = prefix_upper_bound(prefix);
  for (auto it = ix.by_key.lower_bound(prefix); it != ix.by_key.end(); ++it) {
    if (!hi_unbounded(hi) && it->first >= BytesView(*hi)) return;
    std::optional<BytesView> value;
    if (it->second.is_put) value = operations_[it->second.op].value;
    if (!visit(it->first, value)) return;
  }
}

std::vector<KeyValue> Transaction::scan_prefix_internal(BytesView prefix) const {
  std::vector<KeyValue> out;
  walk_prefix_internal(prefix, false, [&](BytesView k, BytesView v) {
    out.emplace_back(Bytes(k), Bytes(v));
    return true;
  });
  return out;
}

}  // namespace orvane::storage
