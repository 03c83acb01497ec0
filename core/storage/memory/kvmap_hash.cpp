// The hash index: rebuilding and releasing its table, and the point lookups
// it answers.

#include <new>

#include "storage/base/platform.h"
#include "storage/memory/kvmap_hash.h"

namespace orvane::storage {

namespace kvmap_detail {

// Set once per process; the clock stands in when entropy fails, and setting the low bit keeps the
// seed odd.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (!platform::fill_entropy(&s, sizeof s)) s = platform::monotonic_ns();
    return s | 1;
  }();
  return seed;
}

}  // namespace kvmap_detail

// Frees the block the way grow obtained it, then leaves the table as new.
void KvMap::Hash::release() {
  if (mapped_ != 0) {
    platform::release_pages(slot_, mapped_);
  } else {
    ::operator delete(slot_);
  }
  code_ = nullptr;
  slot_ = nullptr;
  mask_ = 0;
  used_ = 0;
  mapped_ = 0;
}

// Capacity is the least power of two, at least 16, that holds twice `entries`: 100 entries give
// 256 slots. Only live codes are copied, each probed from its own code, so removed slots are
// dropped.
void KvMap::Hash::grow(size_t entries) {
  size_t cap = 16;
  while (cap < entries * 2) cap *= 2;
  const size_t bytes = block_bytes(cap);
  void* block = bytes >= kMappedBytes ? platform::map_pages(bytes) : nullptr;  // zero-filled
  const size_t mapped = block != nullptr ? bytes : 0;
  // Every lookup reads a slot at random: large pages spare most of the
  // address translation misses.
  if (block != nullptr) platform::advise_large_pages(block, bytes);
  if (block == nullptr) {
    block = ::operator new(bytes);
    // Mapped pages arrive zeroed but heap memory does not, and every code slot must read kEmpty.
    std::memset(static_cast<char*>(block) + cap * sizeof(Entry*), 0, cap * sizeof(uint32_t));
  }
  auto* slot = static_cast<Entry**>(block);
  auto* code = reinterpret_cast<uint32_t*>(slot + cap);
  const size_t mask = cap - 1;
  size_t used = 0;
  if (code_ != nullptr) {
    for (size_t j = 0; j <= mask_; ++j) {
      const uint32_t c = code_[j];
      if (c <= kRemoved) continue;
      size_t i = c & mask;
      while (code[i] != kEmpty) i = (i + 1) & mask;
      code[i] = c;
      slot[i] = slot_[j];
      ++used;
    }
  }
  // The old block is freed only after its entries are copied out.
  release();
  code_ = code;
  slot_ = slot;
  mask_ = mask;
  used_ = used;
  mapped_ = mapped;
}

void KvMap::prefetch(uint32_t code) const {
  if (hash_->code_ != nullptr) {
    __builtin_prefetch(hash_->code_ + (code & hash_->mask_));
    __builtin_prefetch(hash_->slot_ + (code & hash_->mask_));
  }
}

void KvMap::reserve(size_t entries) {
  // Grows only past four fifths of capacity: with 256 slots, reserving 205 or more entries
  // rebuilds.
  if (entries > size_ && (hash_->code_ == nullptr || entries * 5 > (hash_->mask_ + 1) * 4)) hash_->grow(entries);
}

}  // namespace orvane::storage
