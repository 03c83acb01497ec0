#include "storage/memory/change_log.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "storage/memory/tx_keyed.h"

namespace orvane::storage {

namespace {

constexpr size_t kIdAt = kChangeKeys.id_offset;

// The tx id and sequence of a well-formed key.
std::pair<uint64_t, uint32_t> id_of(BytesView key) {
  return {get_u64_be(key.data() + kIdAt), get_u32_be(key.data() + kIdAt + 8)};
}

// The value of an empty record: any pointer but null, which marks removal.
const char kEmptyValue[1] = {0};

}  // namespace

BytesView ChangeLog::prefix() { return kChangeKeys.prefix; }

bool ChangeLog::under_prefix(BytesView key) { return starts_with(key, kChangeKeys.prefix); }

bool ChangeLog::well_formed(BytesView key) { return key.size() == kKeySize && under_prefix(key); }

bool ChangeLog::above_last(BytesView key) const {
  if (!has_last_) return true;
  const auto [tx, sequence] = id_of(key);
  return tx > last_tx_ || (tx == last_tx_ && sequence > last_sequence_);
}

void ChangeLog::note_outside(BytesView key) noexcept {
  if (!well_formed(key) || !above_last(key)) return;
  has_last_ = true;
  std::tie(last_tx_, last_sequence_) = id_of(key);
}

void ChangeLog::reserve(size_t records, size_t bytes) {
  while (first_ + blocks_.size() * kBlockRecords < tail_ + records) {
    blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlockRecords));
  }
  if (bytes == 0) return;
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < bytes) {
    Chunk c;
    c.capacity = std::max(kChunkBytes, bytes);
    c.bytes = std::make_unique_for_overwrite<char[]>(c.capacity);
    c.end = tail_;
    chunks_.push_back(std::move(c));
  }
}

void ChangeLog::append(BytesView key, BytesView value) noexcept {
  Record r;
  std::tie(r.tx, r.sequence) = id_of(key);
  r.size = static_cast<uint32_t>(value.size());
  r.value = kEmptyValue;
  if (!value.empty()) {
    Chunk& c = chunks_.back();
    char* to = c.bytes.get() + c.used;
    std::memcpy(to, value.data(), value.size());
    c.used += value.size();
    c.end = tail_ + 1;
    r.value = to;
  }
  at(tail_) = r;
  ++tail_;
  ++live_;
  has_last_ = true;
  last_tx_ = r.tx;
  last_sequence_ = r.sequence;
}

ChangeLog::Pos ChangeLog::position_of(std::pair<uint64_t, uint32_t> id) const {
  const auto [tx, sequence] = id;
  Pos lo = head_, hi = tail_;
  while (lo < hi) {
    const Pos mid = lo + (hi - lo) / 2;
    const Record& r = at(mid);
    if (r.tx < tx || (r.tx == tx && r.sequence < sequence)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < tail_ && at(lo).tx == tx && at(lo).sequence == sequence) return lo;
  return tail_;
}

std::optional<BytesView> ChangeLog::find(BytesView key) const {
  if (live_ == 0 || !well_formed(key)) return std::nullopt;
  const Pos p = position_of(id_of(key));
  if (p == tail_ || at(p).value == nullptr) return std::nullopt;
  return value_at(p);
}

std::optional<size_t> ChangeLog::erase(BytesView key) noexcept {
  if (live_ == 0 || !well_formed(key)) return std::nullopt;
  const Pos p = position_of(id_of(key));
  if (p == tail_) return std::nullopt;
  Record& r = at(p);
  if (r.value == nullptr) return std::nullopt;
  r.value = nullptr;
  --live_;
  skip_removed_head();
  return static_cast<size_t>(r.size);
}

void ChangeLog::skip_removed_head() noexcept {
  while (head_ < tail_ && at(head_).value == nullptr) ++head_;
}

void ChangeLog::trim() noexcept {
  while (!blocks_.empty() && head_ - first_ >= kBlockRecords) {
    blocks_.pop_front();
    first_ += kBlockRecords;
  }
  while (!chunks_.empty() && chunks_.front().end <= head_ && (chunks_.size() > 1 || head_ == tail_)) {
    chunks_.pop_front();
  }
}

void ChangeLog::clear() noexcept {
  blocks_.clear();
  chunks_.clear();
  first_ = head_ = tail_ = 0;
  live_ = 0;
  has_last_ = false;
  last_tx_ = 0;
  last_sequence_ = 0;
}

ChangeLog::Pos ChangeLog::lower_bound(BytesView key) const {
  if (live_ == 0) return tail_;
  const BytesView pre = prefix();
  if (key <= pre) return head_;
  // Above the prefix and not under it: above every key under it.
  if (!under_prefix(key)) return tail_;
  // Under the prefix: compare the tx id and sequence bytes that follow it,
  // where a shorter key sorts first.
  Key probe;
  Pos lo = head_, hi = tail_;
  while (lo < hi) {
    const Pos mid = lo + (hi - lo) / 2;
    key_at(mid, probe);
    if (BytesView(probe.data(), kKeySize) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  while (lo < tail_ && at(lo).value == nullptr) ++lo;
  return lo;
}

ChangeLog::Pos ChangeLog::next(Pos p) const {
  ++p;
  while (p < tail_ && at(p).value == nullptr) ++p;
  return p;
}

std::optional<ChangeLog::Pos> ChangeLog::prev(Pos p) const {
  while (p > head_) {
    --p;
    if (at(p).value != nullptr) return p;
  }
  return std::nullopt;
}

void ChangeLog::key_at(Pos p, Key& out) const {
  const Record& r = at(p);
  std::memcpy(out.data(), kChangeKeys.prefix.data(), kIdAt);
  for (int i = 0; i < 8; ++i) out[kIdAt + i] = static_cast<char>((r.tx >> (8 * (7 - i))) & 0xFF);
  for (int i = 0; i < 4; ++i) out[kIdAt + 8 + i] = static_cast<char>((r.sequence >> (8 * (3 - i))) & 0xFF);
}

BytesView ChangeLog::value_at(Pos p) const {
  const Record& r = at(p);
  return BytesView(r.value, r.size);
}

size_t ChangeLog::memory_bytes() const {
  size_t n = blocks_.size() * kBlockRecords * sizeof(Record);
  for (const Chunk& c : chunks_) n += c.capacity;
  return n;
}

}  // namespace orvane::storage
