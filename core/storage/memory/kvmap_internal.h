#pragma once
// What the sources of the map (kvmap_*.cpp) share and nothing else includes:
// the key comparisons, the entry pool, the hash index and the inner nodes of
// the tree. What the hot paths call stays inline here.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

namespace kvmap_detail {

// Deeper than any tree that fits in memory: 16 children per level at least.
constexpr int kMaxHeight = 32;
// Spare leaves kept once a batch is over, and the most that leaves freed by
// merges are kept for (inner nodes: see spare_inners_kept).
constexpr size_t kSpareLeavesKept = 4;

inline int compare_keys(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Order of `key` (with its part `part` at a node's skip) against a stored key
// and its part there; both keys reached the node.
inline int compare_to(BytesView key, uint64_t part, uint64_t other_part, BytesView other) {
  if (part != other_part) return part < other_part ? -1 : 1;
  return compare_keys(key, other);
}

// As compare_to against the key of entry `e`, which is read only when the
// parts are equal.
inline int compare_to_entry(BytesView key, uint64_t part, uint64_t other_part, const Entry* e) {
  if (part != other_part) return part < other_part ? -1 : 1;
  return compare_keys(key, e->key());
}

// The number of leading bytes `a` and `b` share.
inline uint32_t common_prefix(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  return static_cast<uint32_t>(std::mismatch(a.data(), a.data() + n, b.data()).first - a.data());
}

// The shortest beginning of `right` that sorts above `left`, for left < right:
// it separates the two as `right` itself does, and is mostly short enough to
// be kept inline.
inline BytesView separator_between(BytesView left, BytesView right) {
  return right.substr(0, common_prefix(left, right) + 1);
}

// The skip of a node whose fences are `low` and `high`.
inline uint32_t skip_for(BytesView low, BytesView high) { return std::min(common_prefix(low, high), kMaxSkip); }

// As skip_for, where either fence may be open (nullptr).
inline uint32_t skip_between(const Bytes* low, const Bytes* high) {
  return low != nullptr && high != nullptr ? skip_for(*low, *high) : 0;
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A seeded 64-bit hash of a byte string (multiply-and-fold rounds).
inline uint64_t hash_bytes(BytesView key, uint64_t seed) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = seed ^ mix(static_cast<uint64_t>(n) ^ k0, k1);
  while (n > 16) {
    h = mix(load64(p) ^ k0, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  return mix(a ^ k1 ^ h, b ^ k2 ^ mix(h, k0));
}

// One random seed per process, so that nobody can choose keys that collide.
uint64_t process_seed();

// The first slot of `leaf` whose key is not less than `key`, whose part at the
// leaf's skip is `part`.
inline uint32_t leaf_lower_bound(const Leaf* leaf, BytesView key, uint64_t part) {
  uint32_t lo = 0, hi = leaf->count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (compare_to_entry(key, part, leaf->part[mid], leaf->entry[mid]) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

inline bool slot_holds(const Leaf* leaf, uint32_t i, BytesView key, uint64_t part) {
  return i < leaf->count && leaf->part[i] == part && leaf->entry[i]->key() == key;
}

// Moves slots [from, leaf->count) of `leaf` to `to` starting at slot `at`.
// The parts move as they are: right for `to` when both leaves have one skip.
inline void move_slots(Leaf* to, uint32_t at, Leaf* leaf, uint32_t from, uint32_t n) {
  std::memmove(to->part + at, leaf->part + from, n * sizeof(uint64_t));
  std::memmove(to->entry + at, leaf->entry + from, n * sizeof(Entry*));
}

// Gives `leaf` the skip `skip` and the parts of its keys there. `parts_fit`
// says that every stored part is its key's part at the leaf's present skip,
// so that keeping the skip needs no work; else every key is read.
inline void refit_leaf(Leaf* leaf, uint32_t skip, bool parts_fit) {
  assert(skip <= kMaxSkip);
  if (parts_fit && skip == leaf->skip) return;
  leaf->skip = static_cast<uint16_t>(skip);
  for (uint32_t k = 0; k < leaf->count; ++k) __builtin_prefetch(leaf->entry[k]);
  for (uint32_t k = 0; k < leaf->count; ++k) leaf->part[k] = key_part(leaf->entry[k]->key(), skip);
}

}  // namespace kvmap_detail

using kvmap_detail::Entry;
using kvmap_detail::kInnerMin;
using kvmap_detail::kInnerSlots;
using kvmap_detail::kLeafMin;
using kvmap_detail::kLeafSlots;
using kvmap_detail::kMaxSkip;
using kvmap_detail::Leaf;
using kvmap_detail::compare_keys;
using kvmap_detail::compare_to;
using kvmap_detail::common_prefix;
using kvmap_detail::compare_to_entry;
using kvmap_detail::hash_bytes;
using kvmap_detail::kMaxHeight;
using kvmap_detail::kSpareLeavesKept;
using kvmap_detail::leaf_lower_bound;
using kvmap_detail::move_slots;
using kvmap_detail::process_seed;
using kvmap_detail::refit_leaf;
using kvmap_detail::separator_between;
using kvmap_detail::skip_between;
using kvmap_detail::skip_for;
using kvmap_detail::slot_holds;

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// The hash index: open addressing with linear probing over two arrays, 32 bits
// of each key's hash and the entry pointer. The stored hash bits pick the home
// slot too, so growing the table never reads an entry. 0 marks an empty slot,
// 1 a removed one.

struct KvMap::Hash {
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kRemoved = 1;

  // Tables of this size and more come straight from the operating system, so
  // that the memory of one replaced by a larger one is returned at once.
  static constexpr size_t kMappedBytes = size_t{1} << 20;

  uint32_t* code_ = nullptr;
  Entry** slot_ = nullptr;  // in the same block as code_, after it
  size_t mask_ = 0;         // capacity - 1; the capacity is a power of two (0 before the first insert)
  size_t used_ = 0;         // full and removed slots
  size_t mapped_ = 0;       // the block's size when mapped, else 0
  uint64_t seed_ = process_seed();

  Hash() = default;
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  ~Hash() { release(); }

  static size_t block_bytes(size_t cap) { return cap * (sizeof(Entry*) + sizeof(uint32_t)); }

  void release();

  uint32_t code_of(BytesView key) const {
    const auto c = static_cast<uint32_t>(hash_bytes(key, seed_) >> 32);
    return c < 2 ? c + 2 : c;
  }

  Entry* find(BytesView key, uint32_t code) const {
    if (code_ == nullptr) return nullptr;
    for (size_t i = code & mask_;; i = (i + 1) & mask_) {
      const uint32_t c = code_[i];
      if (c == kEmpty) return nullptr;
      if (c == code) {
        Entry* e = slot_[i];
        if (e->key() == key) return e;
      }
    }
  }

  size_t slot_of(const Entry* e, uint32_t code) const {
    for (size_t i = code & mask_;; i = (i + 1) & mask_) {
      if (code_[i] == code && slot_[i] == e) return i;
    }
  }

  // Makes sure that `more` insertions fit without passing the load limit,
  // rebuilding the table if not; `entries` is the number of live entries.
  void make_room(size_t entries, size_t more) {
    if (code_ == nullptr || (used_ + more) * 5 > (mask_ + 1) * 4) grow(entries + more);
  }

  // Adds an entry whose key is absent; make_room made room for it.
  void insert(Entry* e, uint32_t code) {
    assert(code_ != nullptr && (used_ + 1) * 5 <= (mask_ + 1) * 4);
    size_t i = code & mask_;
    while (code_[i] > kRemoved) i = (i + 1) & mask_;
    if (code_[i] == kEmpty) ++used_;
    code_[i] = code;
    slot_[i] = e;
  }

  void replace(const Entry* old, Entry* e, uint32_t code) { slot_[slot_of(old, code)] = e; }

  void erase(const Entry* e, uint32_t code) {
    const size_t i = slot_of(e, code);
    // A slot followed by an empty one ends every probe that reaches it, so it
    // can be emptied rather than marked.
    if (code_[(i + 1) & mask_] == kEmpty) {
      code_[i] = kEmpty;
      --used_;
    } else {
      code_[i] = kRemoved;
    }
  }

  // Rebuilds the table for `entries` live entries (removed slots are dropped),
  // at most half full.
  void grow(size_t entries);
};

// ---------------------------------------------------------------------------
// The B+tree.

struct KvMap::Inner {
  uint32_t count = 0;  // children; separators are one fewer
  uint32_t skip = 0;   // as Leaf::skip
  uint64_t part[kInnerSlots - 1];  // each separator's part at skip
  Bytes key[kInnerSlots - 1];      // child i + 1 holds the keys from key[i] on
  void* child[kInnerSlots];

  // The child that holds or would hold `k`, whose part at this node's skip is
  // `p`: the number of separators not greater than it.
  uint32_t child_for(BytesView k, uint64_t p) const {
    uint32_t lo = 0, hi = count - 1;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (compare_to(k, p, part[mid], key[mid]) < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Gives the node the skip `s` and the parts of its separators there.
  void refit(uint32_t s) {
    skip = s;
    for (uint32_t j = 0; j + 1 < count; ++j) part[j] = key_part(key[j], s);
  }

  // Removes separator `sep` and its right child, child sep + 1, once that
  // child has been merged into its left neighbour.
  void drop_separator(uint32_t sep) {
    for (uint32_t j = sep; j + 2 < count; ++j) {
      key[j] = std::move(key[j + 1]);
      part[j] = part[j + 1];
    }
    key[count - 2].clear();
    std::memmove(child + sep + 1, child + sep + 2, (count - sep - 2) * sizeof(void*));
    --count;
  }
};

struct KvMap::Path {
  Inner* node[kMaxHeight];
  uint32_t index[kMaxHeight];  // the child taken at each level

  // The fences of child `c` of node[depth] (nullptr where open): the
  // separators beside it there or, at either end of the node, the nearest
  // ones beside the path above. A depth of -1 names the root, whose fences
  // are open.
  std::pair<const Bytes*, const Bytes*> fences(int depth, uint32_t c) const {
    const Bytes* low = nullptr;
    const Bytes* high = nullptr;
    for (int d = depth; d >= 0 && (low == nullptr || high == nullptr); --d) {
      const uint32_t i = d == depth ? c : index[d];
      const Inner* in = node[d];
      if (low == nullptr && i > 0) low = &in->key[i - 1];
      if (high == nullptr && i + 1 < in->count) high = &in->key[i];
    }
    return {low, high};
  }

  // The skip that child `c` of node[depth] gets from its fences.
  uint32_t skip_of(int depth, uint32_t c) const {
    const auto [low, high] = fences(depth, c);
    return skip_between(low, high);
  }
};

}  // namespace orvane::storage
