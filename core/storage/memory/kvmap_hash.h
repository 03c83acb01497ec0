#pragma once
// The map's hash index (KvMap::Hash) and the seeded hash of a key that it
// keeps 32 bits of. Private to the map's sources (kvmap_*.cpp); lookups,
// insertions and removals stay inline here for the hot paths.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

namespace kvmap_detail {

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

}  // namespace kvmap_detail

using kvmap_detail::hash_bytes;
using kvmap_detail::process_seed;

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

}  // namespace orvane::storage
