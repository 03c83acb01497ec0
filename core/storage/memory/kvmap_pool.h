#pragma once
// The map's entry memory (KvMap::Pool): slabs, free lists per size and the
// block a batch reserves. Private to the map's sources (kvmap_*.cpp); making
// and freeing an entry stay inline here for the hot paths.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

// Entry memory: sizes rounded to 8 bytes, carved from slabs, with a free list
// per size; entries over 1 KiB get an allocation of their own, linked so that
// clearing the map needs no walk over the entries. The first slabs are 64 KiB
// from the heap; once those (and reserved blocks, below) hold kLargeAfter
// bytes, slabs of 2 MiB are mapped and asked to be backed by large pages:
// reads at random over a big map then find the address translation of an
// entry cached far more often (a third less time for random gets and scans
// at a million keys), at the cost of at most one slab's unused tail.
//
// A batch that knows how many entry bytes it is about to make lays them in
// at once (reserve): one mapped block sized from the batch's total, less
// what the free lists and the current slab already hold, so that the batch
// meets one allocation instead of a slab after slab; the entries take it
// once the current slab's tail is used up. release_reserve gives back the
// block's unused pages, so a reservation never outlives its batch.

struct KvMap::Pool {
  static constexpr size_t kGrain = 8;
  static constexpr size_t kSmallMax = 1024;
  static constexpr size_t kSlabBytes = 64 * 1024;
  static constexpr size_t kLargeSlabBytes = size_t{2} << 20;
  static constexpr size_t kLargeAfter = size_t{8} << 20;
  struct Big {
    Big* prev;
    Big* next;
  };

  // A mapped block and its length; the length shrinks when release_reserve
  // gives back its unused tail.
  struct Block {
    char* base;
    size_t bytes;
  };
  // Reservations smaller than this are left to the slabs.
  static constexpr size_t kReserveMin = kSlabBytes;

  void* free_[kSmallMax / kGrain + 1] = {};
  size_t free_bytes_ = 0;  // bytes on the free lists
  char* bump_ = nullptr;
  size_t left_ = 0;
  std::vector<char*> slabs_;        // from the heap
  std::vector<char*> large_slabs_;  // mapped
  std::vector<Block> blocks_;       // mapped by reserve
  bool pending_ = false;    // blocks_.back() is reserved, for when the current slab runs out
  bool reserving_ = false;  // bump_ lies in blocks_.back(), laid in by a reserve still open
  Big* big_ = nullptr;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();
  // Frees every entry and slab, leaving the pool as new; allocates nothing.
  void reset() noexcept {
    std::destroy_at(this);
    std::construct_at(this);
  }

  static size_t rounded(size_t n) { return (n + kGrain - 1) & ~(kGrain - 1); }

  void* allocate(size_t n) {
    n = rounded(n);
    if (n > kSmallMax) {
      auto* b = static_cast<Big*>(::operator new(sizeof(Big) + n));
      b->prev = nullptr;
      b->next = big_;
      if (big_ != nullptr) big_->prev = b;
      big_ = b;
      return b + 1;
    }
    void*& head = free_[n / kGrain];
    if (head != nullptr) {
      void* p = head;
      head = *static_cast<void**>(p);
      free_bytes_ -= n;
      return p;
    }
    if (left_ < n) new_slab();
    void* p = bump_;
    bump_ += n;
    left_ -= n;
    return p;
  }

  void new_slab();

  // Makes sure that `bytes` bytes of entries to come find room without a new
  // slab: when the free lists and the current slab hold less, maps one block
  // for the rest, which the entries then take first. Best effort: gives false
  // (the pool unchanged) when the block cannot be had, and the entries then
  // come slab by slab.
  bool reserve(size_t bytes) noexcept;
  // Gives back the pages of the reserved block that no entry reached, keeping
  // the partly used last page for the entries to come.
  void release_reserve() noexcept;

  void release(void* p, size_t n) {
    n = rounded(n);
    if (n > kSmallMax) {
      Big* b = static_cast<Big*>(p) - 1;
      if (b->prev != nullptr) b->prev->next = b->next;
      if (b->next != nullptr) b->next->prev = b->prev;
      if (big_ == b) big_ = b->next;
      ::operator delete(b);
      return;
    }
    void*& head = free_[n / kGrain];
    *static_cast<void**>(p) = head;
    head = p;
    free_bytes_ += n;
  }

  static size_t size_of(BytesView key, uint64_t value_size) {
    const size_t header = value_size >= Entry::kLongValue ? 16 : 8;
    return header + key.size() + static_cast<size_t>(value_size);
  }
  static size_t size_of(const Entry* e) { return e->header_size() + e->key_size + static_cast<size_t>(e->value_size()); }

  Entry* make(BytesView key, BytesView value) {
    const uint64_t vsize = value.size();
    auto* e = static_cast<Entry*>(allocate(size_of(key, vsize)));
    e->key_size = static_cast<uint32_t>(key.size());
    char* at = e->bytes() + 8;
    if (vsize >= Entry::kLongValue) {
      e->value_field = Entry::kLongValue;
      std::memcpy(at, &vsize, 8);
      at += 8;
    } else {
      e->value_field = static_cast<uint32_t>(vsize);
    }
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    if (!value.empty()) std::memcpy(at + key.size(), value.data(), value.size());
    return e;
  }

  void destroy(Entry* e) { release(e, size_of(e)); }
};

}  // namespace orvane::storage
