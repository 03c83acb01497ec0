#include "storage/memory/change_log.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "storage/memory/change_value.h"
#include "storage/memory/tx_keyed.h"

namespace orvane::storage {

namespace {

constexpr size_t kIdAt = kChangeKeys.id_offset;

// The tx id and sequence of a well-formed key.
std::pair<uint64_t, uint32_t> id_of(BytesView key) {
  return {get_u64_be(key.data() + kIdAt), get_u32_be(key.data() + kIdAt + 8)};
}

}  // namespace

BytesView ChangeLog::prefix() { return kChangeKeys.prefix; }

bool ChangeLog::under_prefix(BytesView key) { return starts_with(key, kChangeKeys.prefix); }

bool ChangeLog::well_formed(BytesView key) { return key.size() == kKeySize && under_prefix(key); }

bool ChangeLog::above_last(BytesView key) const {
  if (!has_last_) return true;
  const auto [tx, sequence] = id_of(key);
  return tx > last_tx_ || (tx == last_tx_ && sequence > last_sequence_);
}

bool ChangeLog::rebuilds(BytesView key, BytesView value) {
  const std::optional<cdc::ChangeView> v = cdc::parse_change(value);
  return v && std::pair(v->tx_id, v->sequence) == id_of(key);
}

bool ChangeLog::within_span(BytesView first, BytesView last) {
  return id_of(last).first - id_of(first).first <= UINT32_MAX;
}

void ChangeLog::note_outside(BytesView key) noexcept {
  if (!well_formed(key) || !above_last(key)) return;
  has_last_ = true;
  std::tie(last_tx_, last_sequence_) = id_of(key);
}

void ChangeLog::reserve(size_t records, size_t bytes) {
  // A block more than the records need: the run may begin a block early.
  const size_t slots = records == 0 ? 0 : records + kBlockRecords;
  while (first_ + blocks_.size() * kBlockRecords < tail_ + slots) {
    blocks_.push_back(Block{std::make_unique_for_overwrite<Record[]>(kBlockRecords), 0});
  }
  // A compact form is shorter than its stored value by kCompactSaving at least.
  bytes -= std::min(bytes, records * cdc::kCompactSaving);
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
  const cdc::ChangeView v = *cdc::parse_change(value);
  const auto [tx, sequence] = id_of(key);
  // A tx id too far above the block's base begins the next block (reserve
  // made room for it); the slots passed over hold removed copies of the last
  // record, so that positions still ascend with keys. When every record was
  // removed, head_ stood at tail_ and now stands on a copy: it moves past them.
  if ((tail_ - first_) % kBlockRecords != 0 && tx - blocks_[(tail_ - first_) / kBlockRecords].base > UINT32_MAX) {
    const Record last{nullptr, at(tail_ - 1).sequence, at(tail_ - 1).tx_delta};
    while ((tail_ - first_) % kBlockRecords != 0) at(tail_++) = last;
    skip_removed_head();
  }
  if ((tail_ - first_) % kBlockRecords == 0) blocks_[(tail_ - first_) / kBlockRecords].base = tx;
  Record r;
  r.sequence = sequence;
  r.tx_delta = static_cast<uint32_t>(tx - blocks_[(tail_ - first_) / kBlockRecords].base);
  Chunk& c = chunks_.back();
  r.value = c.bytes.get() + c.used;
  c.used = static_cast<size_t>(cdc::write_compact_change(v, c.bytes.get() + c.used) - c.bytes.get());
  c.end = tail_ + 1;
  at(tail_) = r;
  ++tail_;
  ++live_;
  has_last_ = true;
  last_tx_ = tx;
  last_sequence_ = sequence;
}

ChangeLog::Pos ChangeLog::position_of(std::pair<uint64_t, uint32_t> id) const {
  const auto [tx, sequence] = id;
  Pos lo = head_, hi = tail_;
  while (lo < hi) {
    const Pos mid = lo + (hi - lo) / 2;
    const uint64_t t = tx_at(mid);
    if (t < tx || (t == tx && at(mid).sequence < sequence)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < tail_ && tx_at(lo) == tx && at(lo).sequence == sequence) return lo;
  return tail_;
}

std::optional<ChangeLog::Pos> ChangeLog::find(BytesView key) const {
  if (live_ == 0 || !well_formed(key)) return std::nullopt;
  const Pos p = position_of(id_of(key));
  if (p == tail_ || at(p).value == nullptr) return std::nullopt;
  return p;
}

std::optional<size_t> ChangeLog::erase(BytesView key) noexcept {
  if (live_ == 0 || !well_formed(key)) return std::nullopt;
  const Pos p = position_of(id_of(key));
  if (p == tail_) return std::nullopt;
  Record& r = at(p);
  if (r.value == nullptr) return std::nullopt;
  const size_t size = cdc::expanded_change_size(r.value);
  r.value = nullptr;
  --live_;
  skip_removed_head();
  return size;
}

void ChangeLog::skip_removed_head() noexcept { head_ = live_from(head_); }

ChangeLog::Pos ChangeLog::live_from(Pos p) const noexcept {
  while (p < tail_ && at(p).value == nullptr) ++p;
  return p;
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
  if (key <= pre) return live_from(head_);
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
  return live_from(lo);
}

ChangeLog::Pos ChangeLog::next(Pos p) const { return live_from(p + 1); }

std::optional<ChangeLog::Pos> ChangeLog::prev(Pos p) const {
  while (p > head_) {
    --p;
    if (at(p).value != nullptr) return p;
  }
  return std::nullopt;
}

void ChangeLog::key_at(Pos p, Key& out) const {
  const Record& r = at(p);
  const uint64_t tx = tx_at(p);
  std::memcpy(out.data(), kChangeKeys.prefix.data(), kIdAt);
  for (int i = 0; i < 8; ++i) out[kIdAt + i] = static_cast<char>((tx >> (8 * (7 - i))) & 0xFF);
  for (int i = 0; i < 4; ++i) out[kIdAt + 8 + i] = static_cast<char>((r.sequence >> (8 * (3 - i))) & 0xFF);
}

BytesView ChangeLog::value_at(Pos p, Bytes& out) const {
  const Record& r = at(p);
  cdc::expand_change(tx_at(p), r.sequence, r.value, out);
  return out;
}

Bytes ChangeLog::value_at(Pos p) const {
  Bytes out;
  value_at(p, out);
  return out;
}

size_t ChangeLog::memory_bytes() const {
  size_t n = blocks_.size() * kBlockRecords * sizeof(Record);
  for (const Chunk& c : chunks_) n += c.capacity;
  return n;
}

}  // namespace orvane::storage
