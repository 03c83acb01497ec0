// The entry pool: the slabs that entries are carved from.

#include <new>

#include "storage/base/platform.h"
#include "storage/memory/kvmap_pool.h"

namespace orvane::storage {

KvMap::Pool::~Pool() {
  for (char* s : slabs_) ::operator delete(s);
  for (char* s : large_slabs_) platform::release_pages(s, kLargeSlabBytes);
  for (const Block& b : blocks_) platform::release_pages(b.base, b.bytes);
  while (big_ != nullptr) {
    Big* next = big_->next;
    ::operator delete(big_);
    big_ = next;
  }
}

void KvMap::Pool::new_slab() {
  if (left_ >= kGrain) release(bump_, left_);  // the slab's tail serves a smaller size later
  left_ = 0;
  reserving_ = false;  // a reserved block that ran out has no tail to give back
  if (pending_) {
    pending_ = false;
    reserving_ = true;
    bump_ = blocks_.back().base;
    left_ = blocks_.back().bytes;
    return;
  }
  // A map that reserved a large block is a large map already.
  size_t reserved = 0;
  for (const Block& b : blocks_) reserved += b.bytes;
  if (slabs_.size() * kSlabBytes + reserved >= kLargeAfter) {
    large_slabs_.reserve(large_slabs_.size() + 1);
    if (void* p = platform::map_pages(kLargeSlabBytes)) {
      platform::advise_large_pages(p, kLargeSlabBytes);
      bump_ = static_cast<char*>(p);
      large_slabs_.push_back(bump_);
      left_ = kLargeSlabBytes;
      return;
    }
  }
  slabs_.reserve(slabs_.size() + 1);
  bump_ = static_cast<char*>(::operator new(kSlabBytes));
  slabs_.push_back(bump_);
  left_ = kSlabBytes;
}

namespace {
// The granularity in which mapped memory is given back.
constexpr size_t kPage = 4096;
}  // namespace

bool KvMap::Pool::reserve(size_t bytes) noexcept {
  release_reserve();
  const size_t held = left_ + free_bytes_;
  if (bytes <= held || bytes - held < kReserveMin) return true;
  // Large blocks are whole large pages, which a mapping of that size starts on.
  const size_t need = bytes - held;
  const size_t unit = need >= kLargeSlabBytes ? kLargeSlabBytes : kPage;
  if (need > SIZE_MAX - unit) return false;
  const size_t size = (need + unit - 1) / unit * unit;
  try {
    blocks_.reserve(blocks_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  void* p = platform::map_pages(size);
  if (p == nullptr) return false;
  if (unit == kLargeSlabBytes) platform::advise_large_pages(p, size);
  // The current slab's tail is used up first; the block follows it.
  blocks_.push_back(Block{static_cast<char*>(p), size});
  pending_ = true;
  return true;
}

void KvMap::Pool::release_reserve() noexcept {
  if (pending_) {
    pending_ = false;
    platform::release_pages(blocks_.back().base, blocks_.back().bytes);
    blocks_.pop_back();
    return;
  }
  if (!reserving_) return;
  reserving_ = false;
  Block& b = blocks_.back();
  const size_t used = static_cast<size_t>(bump_ - b.base);
  const size_t kept = (used + kPage - 1) / kPage * kPage;
  if (kept == b.bytes) return;
  platform::release_pages(b.base + kept, b.bytes - kept);
  b.bytes = kept;
  left_ = kept - used;
  if (kept == 0) {
    blocks_.pop_back();
    bump_ = nullptr;
  }
}

bool KvMap::reserve_entries(size_t entries, size_t payload_bytes) noexcept {
  // Each entry adds its header and at most kGrain - 1 bytes of rounding.
  constexpr size_t kPerEntry = 8 + Pool::kGrain;
  if (entries > (SIZE_MAX - payload_bytes) / kPerEntry) return false;
  return pool_->reserve(payload_bytes + entries * kPerEntry);
}

void KvMap::release_entry_reserve() noexcept { pool_->release_reserve(); }

KvMap::Entry* KvMap::make_entry(BytesView key, BytesView value) { return pool_->make(key, value); }

void KvMap::drop_entry(Entry* e) { pool_->destroy(e); }

}  // namespace orvane::storage
