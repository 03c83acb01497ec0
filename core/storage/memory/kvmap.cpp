#include "storage/memory/kvmap.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

#include "storage/base/platform.h"

namespace orvane::storage {

using kvmap_detail::Entry;
using kvmap_detail::kInnerMin;
using kvmap_detail::kInnerSlots;
using kvmap_detail::kLeafMin;
using kvmap_detail::kLeafSlots;
using kvmap_detail::Leaf;

namespace {

// Deeper than any tree that fits in memory: 16 children per level at least.
constexpr int kMaxHeight = 32;
// Spare leaves kept once a batch is over, and the most that leaves freed by
// merges are kept for (inner nodes: see spare_inners_kept).
constexpr size_t kSpareLeavesKept = 4;

// The first eight bytes of `key` as a big-endian number, zero-padded. Two keys
// whose prefixes differ compare as their prefixes do; equal prefixes say
// nothing, and the keys themselves decide.
uint64_t prefix_of(BytesView key) {
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!key.empty()) std::memcpy(b, key.data(), std::min<size_t>(key.size(), 8));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

int compare_keys(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Order of `key` (with `prefix`) against a stored key and its prefix.
int compare_to(BytesView key, uint64_t prefix, uint64_t other_prefix, BytesView other) {
  if (prefix != other_prefix) return prefix < other_prefix ? -1 : 1;
  return compare_keys(key, other);
}

// As compare_to against the key of entry `e`, which is read only when the
// prefixes are equal.
int compare_to_entry(BytesView key, uint64_t prefix, uint64_t other_prefix, const Entry* e) {
  if (prefix != other_prefix) return prefix < other_prefix ? -1 : 1;
  return compare_keys(key, e->key());
}

uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A seeded 64-bit hash of a byte string (multiply-and-fold rounds).
uint64_t hash_bytes(BytesView key, uint64_t seed) {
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
uint64_t process_seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (!platform::fill_entropy(&s, sizeof s)) s = platform::monotonic_ns();
    return s | 1;
  }();
  return seed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry memory: sizes rounded to 8 bytes, carved from slabs, with a free list
// per size; entries over 1 KiB get an allocation of their own, linked so that
// clearing the map needs no walk over the entries. The first slabs are 64 KiB
// from the heap; once those hold kLargeAfter bytes, slabs of 2 MiB are mapped
// and asked to be backed by large pages: reads at random over a big map then
// find the address translation of an entry cached far more often (a third
// less time for random gets and scans at a million keys), at the cost of at
// most one slab's unused tail.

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

  void* free_[kSmallMax / kGrain + 1] = {};
  char* bump_ = nullptr;
  size_t left_ = 0;
  std::vector<char*> slabs_;        // from the heap
  std::vector<char*> large_slabs_;  // mapped
  Big* big_ = nullptr;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (char* s : slabs_) ::operator delete(s);
    for (char* s : large_slabs_) platform::release_pages(s, kLargeSlabBytes);
    while (big_ != nullptr) {
      Big* next = big_->next;
      ::operator delete(big_);
      big_ = next;
    }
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
      return p;
    }
    if (left_ < n) new_slab();
    void* p = bump_;
    bump_ += n;
    left_ -= n;
    return p;
  }

  void new_slab() {
    if (left_ >= kGrain) release(bump_, left_);  // the slab's tail serves a smaller size later
    left_ = 0;
    if (slabs_.size() * kSlabBytes >= kLargeAfter) {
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

  void release() {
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
  void grow(size_t entries) {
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
    release();
    code_ = code;
    slot_ = slot;
    mask_ = mask;
    used_ = used;
    mapped_ = mapped;
  }
};

// ---------------------------------------------------------------------------
// The B+tree.

struct KvMap::Inner {
  uint32_t count = 0;  // children; separators are one fewer
  uint64_t prefix[kInnerSlots - 1];
  Bytes key[kInnerSlots - 1];  // child i + 1 holds the keys from key[i] on
  void* child[kInnerSlots];

  // The child that holds or would hold `key`: the number of separators not
  // greater than it.
  uint32_t child_for(BytesView k, uint64_t p) const {
    uint32_t lo = 0, hi = count - 1;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (compare_to(k, p, prefix[mid], key[mid]) < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Removes separator `sep` and its right child, child sep + 1, once that
  // child has been merged into its left neighbour.
  void drop_separator(uint32_t sep) {
    for (uint32_t j = sep; j + 2 < count; ++j) {
      key[j] = std::move(key[j + 1]);
      prefix[j] = prefix[j + 1];
    }
    key[count - 2].clear();
    std::memmove(child + sep + 1, child + sep + 2, (count - sep - 2) * sizeof(void*));
    --count;
  }
};

struct KvMap::Path {
  Inner* node[kMaxHeight];
  uint32_t index[kMaxHeight];  // the child taken at each level
};

namespace {

// The first slot of `leaf` whose key is not less than `key`.
uint32_t leaf_lower_bound(const Leaf* leaf, BytesView key, uint64_t prefix) {
  uint32_t lo = 0, hi = leaf->count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (compare_to_entry(key, prefix, leaf->prefix[mid], leaf->entry[mid]) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool slot_holds(const Leaf* leaf, uint32_t i, BytesView key, uint64_t prefix) {
  return i < leaf->count && leaf->prefix[i] == prefix && leaf->entry[i]->key() == key;
}

// Moves slots [from, leaf->count) of `leaf` to `to` starting at slot `at`.
void move_slots(Leaf* to, uint32_t at, Leaf* leaf, uint32_t from, uint32_t n) {
  std::memmove(to->prefix + at, leaf->prefix + from, n * sizeof(uint64_t));
  std::memmove(to->entry + at, leaf->entry + from, n * sizeof(Entry*));
}

}  // namespace

KvMap::KvMap() : pool_(std::make_unique<Pool>()), hash_(std::make_unique<Hash>()) {}

KvMap::~KvMap() {
  if (root_ != nullptr) free_nodes(root_, height_);
  shed(0, 0);
}

KvMap::KvMap(KvMap&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)),
      height_(std::exchange(o.height_, 0)),
      first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      pool_(std::exchange(o.pool_, std::make_unique<Pool>())),
      hash_(std::exchange(o.hash_, std::make_unique<Hash>())),
      spare_leaf_(std::exchange(o.spare_leaf_, nullptr)),
      spare_inner_(std::exchange(o.spare_inner_, nullptr)),
      spare_leaves_(std::exchange(o.spare_leaves_, 0)),
      spare_inners_(std::exchange(o.spare_inners_, 0)),
      open_leaf_(std::exchange(o.open_leaf_, nullptr)),
      loading_(std::exchange(o.loading_, false)),
      reserved_inserts_(std::exchange(o.reserved_inserts_, 0)) {}

KvMap& KvMap::operator=(KvMap&& o) noexcept {
  if (this != &o) {
    clear();
    std::swap(root_, o.root_);
    std::swap(height_, o.height_);
    std::swap(first_, o.first_);
    std::swap(last_, o.last_);
    std::swap(size_, o.size_);
    std::swap(pool_, o.pool_);
    std::swap(hash_, o.hash_);
    std::swap(spare_leaf_, o.spare_leaf_);
    std::swap(spare_inner_, o.spare_inner_);
    std::swap(spare_leaves_, o.spare_leaves_);
    std::swap(spare_inners_, o.spare_inners_);
    std::swap(open_leaf_, o.open_leaf_);
    std::swap(loading_, o.loading_);
    std::swap(reserved_inserts_, o.reserved_inserts_);
  }
  return *this;
}

void KvMap::free_nodes(void* node, int height) {
  if (height == 0) {
    delete static_cast<Leaf*>(node);
    return;
  }
  Inner* in = static_cast<Inner*>(node);
  for (uint32_t i = 0; i < in->count; ++i) free_nodes(in->child[i], height - 1);
  delete in;
}

void KvMap::clear() {
  if (root_ != nullptr) free_nodes(root_, height_);
  root_ = nullptr;
  height_ = 0;
  first_ = last_ = open_leaf_ = nullptr;
  size_ = 0;
  loading_ = false;
  // Dropping the pool frees every entry at once.
  pool_ = std::make_unique<Pool>();
  hash_->release();
  shed(0, 0);
  reserved_inserts_ = 0;
}

size_t KvMap::leaf_count() const {
  size_t n = 0;
  for (const Leaf* leaf = first_; leaf != nullptr; leaf = leaf->next) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// The stock of spare nodes.

void KvMap::stock(size_t leaves, size_t inners) {
  while (spare_leaves_ < leaves) {
    Leaf* leaf = new Leaf;
    leaf->next = spare_leaf_;
    spare_leaf_ = leaf;
    ++spare_leaves_;
  }
  while (spare_inners_ < inners) {
    Inner* in = new Inner;
    in->child[0] = spare_inner_;
    spare_inner_ = in;
    ++spare_inners_;
  }
}

Leaf* KvMap::take_leaf() {
  assert(spare_leaf_ != nullptr);
  Leaf* leaf = spare_leaf_;
  spare_leaf_ = leaf->next;
  --spare_leaves_;
  leaf->prev = leaf->next = nullptr;
  leaf->count = 0;
  leaf->next_slot = 0;
  return leaf;
}

KvMap::Inner* KvMap::take_inner() {
  assert(spare_inner_ != nullptr);
  Inner* in = spare_inner_;
  spare_inner_ = static_cast<Inner*>(in->child[0]);
  --spare_inners_;
  in->count = 0;
  return in;
}

void KvMap::recycle(Leaf* leaf) {
  if (leaf == open_leaf_) open_leaf_ = nullptr;
  if (spare_leaves_ >= kSpareLeavesKept) {
    delete leaf;
    return;
  }
  leaf->next = spare_leaf_;
  spare_leaf_ = leaf;
  ++spare_leaves_;
}

void KvMap::recycle(Inner* in) {
  if (spare_inners_ >= spare_inners_kept()) {
    delete in;
    return;
  }
  for (uint32_t j = 0; j + 1 < in->count; ++j) in->key[j].clear();
  in->count = 0;
  in->child[0] = spare_inner_;
  spare_inner_ = in;
  ++spare_inners_;
}

// Enough for the reservation of a few insertions, so that a run of small
// batches neither allocates nor frees spare nodes.
size_t KvMap::spare_inners_kept() const { return static_cast<size_t>(height_) + 3; }

void KvMap::shed(size_t leaves, size_t inners) {
  while (spare_leaves_ > leaves) {
    Leaf* leaf = spare_leaf_;
    spare_leaf_ = leaf->next;
    --spare_leaves_;
    delete leaf;
  }
  while (spare_inners_ > inners) {
    Inner* in = spare_inner_;
    spare_inner_ = static_cast<Inner*>(in->child[0]);
    --spare_inners_;
    delete in;
  }
}

// ---------------------------------------------------------------------------
// Lookups.

const Entry* KvMap::find_entry(BytesView key) const {
  if (size_ == 0) return nullptr;
  return hash_->find(key, hash_->code_of(key));
}

std::optional<BytesView> KvMap::find(BytesView key) const {
  const Entry* e = find_entry(key);
  if (e == nullptr) return std::nullopt;
  return e->value();
}

namespace {

// Asks for all the cache lines of `n` bytes at `p` at once: a binary search
// would otherwise wait for them one after another.
inline void prefetch_lines(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t i = 0; i < n; i += 64) __builtin_prefetch(c + i);
}

}  // namespace

std::pair<Leaf*, uint32_t> KvMap::descend(BytesView key, uint64_t prefix, Path* path) const {
  void* node = root_;
  for (int d = 0; d < height_; ++d) {
    Inner* in = static_cast<Inner*>(node);
    const uint32_t i = in->child_for(key, prefix);
    if (path != nullptr) {
      path->node[d] = in;
      path->index[d] = i;
    }
    node = in->child[i];
    if (d + 1 < height_) {
      const Inner* next = static_cast<const Inner*>(node);
      prefetch_lines(next, static_cast<size_t>(reinterpret_cast<const char*>(next->prefix + (kInnerSlots - 1)) -
                                               reinterpret_cast<const char*>(next)));
    } else {
      const Leaf* next = static_cast<const Leaf*>(node);
      prefetch_lines(next->prefix, sizeof next->prefix);
    }
  }
  Leaf* leaf = static_cast<Leaf*>(node);
  return {leaf, leaf_lower_bound(leaf, key, prefix)};
}

// A bound starts a walk, mostly forwards: the first entries it will reach
// are asked for at once.
KvMap::const_iterator KvMap::bound_at(const Leaf* leaf, uint32_t i) const {
  if (i == leaf->count) {
    leaf = leaf->next;
    i = 0;
    if (leaf == nullptr) return end();
  }
  const_iterator::start<true>(leaf, i);
  return const_iterator(this, leaf, i);
}

KvMap::const_iterator KvMap::lower_bound(BytesView key) const {
  if (root_ == nullptr) return end();
  auto [leaf, i] = descend(key, prefix_of(key), nullptr);
  return bound_at(leaf, i);
}

KvMap::const_iterator KvMap::upper_bound(BytesView key) const {
  if (root_ == nullptr) return end();
  const uint64_t prefix = prefix_of(key);
  auto [leaf, i] = descend(key, prefix, nullptr);
  if (slot_holds(leaf, i, key, prefix)) ++i;
  return bound_at(leaf, i);
}

// ---------------------------------------------------------------------------
// Changes.

std::optional<size_t> KvMap::put(BytesView key, BytesView value) { return put(key, value, hash_code(key)); }

uint32_t KvMap::hash_code(BytesView key) const { return hash_->code_of(key); }

void KvMap::prefetch(uint32_t code) const {
  if (hash_->code_ != nullptr) {
    __builtin_prefetch(hash_->code_ + (code & hash_->mask_));
    __builtin_prefetch(hash_->slot_ + (code & hash_->mask_));
  }
}

std::optional<size_t> KvMap::put(BytesView key, BytesView value, uint32_t code) {
  Entry* old = size_ == 0 ? nullptr : hash_->find(key, code);
  if (old != nullptr) {
    const auto old_size = static_cast<size_t>(old->value_size());
    if (Pool::rounded(Pool::size_of(old)) == Pool::rounded(Pool::size_of(key, value.size())) &&
        Pool::size_of(key, value.size()) <= Pool::kSmallMax) {
      // The same block fits the new value: rewrite it in place.
      old->value_field = static_cast<uint32_t>(value.size());
      if (!value.empty()) std::memmove(old->bytes() + 8 + key.size(), value.data(), value.size());
      return old_size;
    }
    Entry* e = pool_->make(key, value);
    if (!loading_) tree_replace(key, prefix_of(key), e);
    hash_->replace(old, e, code);
    pool_->destroy(old);
    return old_size;
  }
  Entry* e = pool_->make(key, value);
  try {
    insert_new(e, prefix_of(key), code);
  } catch (...) {
    pool_->destroy(e);
    throw;
  }
  return std::nullopt;
}

void KvMap::reserve(size_t entries) {
  if (entries > size_ && (hash_->code_ == nullptr || entries * 5 > (hash_->mask_ + 1) * 4)) hash_->grow(entries);
}

void KvMap::trim() {
  if (hash_->code_ != nullptr && hash_->mask_ >= 64 && size_ * 8 < hash_->mask_ + 1) hash_->grow(size_);
  shed(kSpareLeavesKept, spare_inners_kept());
  reserved_inserts_ = 0;
}

void KvMap::reserve_inserts(size_t n) {
  // A leaf split leaves two halves with room for kLeafSlots / 2 more entries
  // each, and an ascending load splits a leaf once per kLeafSlots entries; so
  // random insertions split about one leaf per kLeafSlots / 2 of them at
  // most (fewer once the leaves' fill has spread out), ascending ones half
  // as many. The stock allows for the chance spread of a random batch around
  // that rate and for a first leaf. An inner node splits at most once per
  // kInnerMin - 1 leaves added below it, and one insertion may split a chain
  // of full inner nodes up to a new root. A batch that meets many leaves
  // filled to the brim (random keys into a range loaded in ascending order)
  // splits more and allocates the rest as it goes.
  const size_t rate = n / (kLeafSlots / 2);
  const size_t leaves = std::min(n, rate + 2 * static_cast<size_t>(std::sqrt(static_cast<double>(rate))) + 4);
  const auto levels = static_cast<size_t>(height_) + 1;
  const size_t inners = std::min(leaves * levels, leaves / (kInnerMin - 1) + levels + 2);
  if (n != 0) hash_->make_room(size_, n);
  stock(leaves, inners);
  shed(std::max(leaves, kSpareLeavesKept), std::max(inners, spare_inners_kept()));
  reserved_inserts_ = n;
}

KvMap::Entry* KvMap::make_entry(BytesView key, BytesView value) { return pool_->make(key, value); }

void KvMap::drop_entry(Entry* e) { pool_->destroy(e); }

std::optional<size_t> KvMap::put_entry(Entry* e) { return put_entry(e, hash_code(e->key())); }

std::optional<size_t> KvMap::put_entry(Entry* e, uint32_t code) {
  const BytesView key = e->key();
  Entry* old = size_ == 0 ? nullptr : hash_->find(key, code);
  if (old != nullptr) {
    const auto old_size = static_cast<size_t>(old->value_size());
    if (!loading_) tree_replace(key, prefix_of(key), e);
    hash_->replace(old, e, code);
    pool_->destroy(old);
    return old_size;
  }
  insert_new(e, prefix_of(key), code);
  return std::nullopt;
}

std::optional<size_t> KvMap::erase(BytesView key) { return erase(key, hash_code(key)); }

std::optional<size_t> KvMap::erase(BytesView key, uint32_t code) {
  if (size_ == 0) return std::nullopt;
  Entry* e = hash_->find(key, code);
  if (e == nullptr) return std::nullopt;
  const auto old_size = static_cast<size_t>(e->value_size());
  if (!loading_) tree_erase(key, prefix_of(key));
  hash_->erase(e, code);
  pool_->destroy(e);
  --size_;
  if (size_ == 0 && reserved_inserts_ == 0) hash_->release();
  return old_size;
}

void KvMap::tree_replace(BytesView key, uint64_t prefix, Entry* e) {
  auto [leaf, i] = descend(key, prefix, nullptr);
  assert(slot_holds(leaf, i, key, prefix));
  leaf->entry[i] = e;
}

// Each branch obtains what can fail first (spare nodes, the separator copy, a
// larger hash index) and only then changes the tree and the index.
void KvMap::insert_new(Entry* e, uint64_t prefix, uint32_t code) {
  const BytesView key = e->key();
  if (loading_) {
    hash_->make_room(size_, 1);
  } else if (root_ == nullptr) {
    stock(1, 0);
    hash_->make_room(size_, 1);
    Leaf* leaf = take_leaf();
    leaf->count = 1;
    leaf->prefix[0] = prefix;
    leaf->entry[0] = e;
    root_ = first_ = last_ = leaf;
    height_ = 0;
  } else if (Leaf* last = last_; last->count < kLeafSlots && compare_to_entry(key, prefix, last->prefix[last->count - 1],
                                                                              last->entry[last->count - 1]) > 0) {
    // Appending past the largest key (change records, ascending loads) needs
    // no search while the last leaf has room.
    hash_->make_room(size_, 1);
    const uint32_t n = last->count;
    last->prefix[n] = prefix;
    last->entry[n] = e;
    last->count = n + 1;
    last->next_slot = n + 1;
  } else {
    Path path;
    auto [leaf, i] = descend(key, prefix, &path);
    if (leaf->count < kLeafSlots) {
      hash_->make_room(size_, 1);
      leaf->next_slot = i + 1;
      move_slots(leaf, i + 1, leaf, i, leaf->count - i);
      leaf->prefix[i] = prefix;
      leaf->entry[i] = e;
      ++leaf->count;
    } else {
      // The leaf splits, and so does each full inner node above it up to the
      // first with room; when all are full, a new root comes on top.
      int full = 0;
      while (full < height_ && path.node[height_ - 1 - full]->count == kInnerSlots) ++full;
      stock(1, static_cast<size_t>(full) + (full == height_ ? 1 : 0));
      // Where the leaf splits. An ascending run (the insertion lands just
      // past the one before it in this leaf: records numbered in order,
      // maybe below a few larger keys) splits at the new key, so that runs
      // fill their leaves: past the largest key of the map the new key starts
      // a new last leaf; elsewhere it stays with the run when the keys above
      // it fill a leaf of their own (or are the last), and the run goes on in
      // the full leaf before them; else the new key joins those keys in the
      // new leaf, which becomes the open leaf, or when another one is still
      // underfull, gets kLeafMin entries. Anywhere else the leaf splits in
      // the middle.
      uint32_t keep = kLeafSlots / 2;
      bool to_right = false, opens = false;
      const bool tail = i == leaf->count && leaf->next == nullptr;
      if (tail) {
        keep = kLeafSlots;
        to_right = true;
      } else if (i >= kLeafMin && i == leaf->next_slot) {
        keep = i;
        const uint32_t above = kLeafSlots - i;
        if (above >= kLeafMin || (leaf->next == nullptr && above > 0)) {
          // The new key stays on the left, which the run goes on filling.
        } else if (open_leaf_ == nullptr || open_leaf_->count >= kLeafMin) {
          to_right = opens = true;
        } else {
          keep = kLeafSlots + 1 - kLeafMin;
          to_right = true;
        }
      }
      // The first key of the new right leaf.
      Bytes separator(to_right && i == keep ? key : leaf->entry[keep]->key());
      hash_->make_room(size_, 1);
      split_leaf(path, leaf, keep, i, to_right, e, prefix, std::move(separator));
      if (opens) open_leaf_ = leaf->next;
    }
  }
  hash_->insert(e, code);
  ++size_;
  if (reserved_inserts_ != 0) --reserved_inserts_;
}

// Takes the new leaf and any inner nodes from the stock.
void KvMap::split_leaf(Path& path, Leaf* leaf, uint32_t keep, uint32_t i, bool to_right, Entry* e, uint64_t prefix,
                       Bytes separator) {
  Leaf* right = take_leaf();
  move_slots(right, 0, leaf, keep, kLeafSlots - keep);
  right->count = kLeafSlots - keep;
  leaf->count = keep;
  const bool left_side = i <= keep && !to_right;
  Leaf* into = left_side ? leaf : right;
  const uint32_t at = left_side ? i : i - keep;
  into->next_slot = at + 1;
  (left_side ? right : leaf)->next_slot = 0;
  move_slots(into, at + 1, into, at, into->count - at);
  into->prefix[at] = prefix;
  into->entry[at] = e;
  ++into->count;
  assert(right->entry[0]->key() == separator);
  right->prev = leaf;
  right->next = leaf->next;
  if (leaf->next != nullptr) {
    leaf->next->prev = right;
  } else {
    last_ = right;
  }
  leaf->next = right;
  insert_separator(path, height_ - 1, std::move(separator), right);
}

// Adds `right` as the child after path.index[depth] of path.node[depth], with
// `separator` (its smallest key) before it, splitting nodes upwards as needed.
// The nodes it needs come from the stock; it allocates nothing.
void KvMap::insert_separator(Path& path, int depth, Bytes separator, void* right) {
  for (; depth >= 0; --depth) {
    Inner* in = path.node[depth];
    const uint32_t at = path.index[depth];  // `right` goes to child at + 1, its separator to key[at]
    const uint64_t prefix = prefix_of(separator);
    if (in->count < kInnerSlots) {
      for (uint32_t j = in->count - 1; j > at; --j) {
        in->key[j] = std::move(in->key[j - 1]);
        in->prefix[j] = in->prefix[j - 1];
      }
      std::memmove(in->child + at + 2, in->child + at + 1, (in->count - at - 1) * sizeof(void*));
      in->key[at] = std::move(separator);
      in->prefix[at] = prefix;
      in->child[at + 1] = right;
      ++in->count;
      return;
    }

    // Split a full node. Lay out its kInnerSlots + 1 children and kInnerSlots
    // separators with the new ones in place, then share them out; the middle
    // separator moves up.
    Bytes keys[kInnerSlots];
    uint64_t prefixes[kInnerSlots];
    void* children[kInnerSlots + 1];
    for (uint32_t j = 0, k = 0; j < kInnerSlots; ++j) {
      if (j == at) {
        keys[j] = std::move(separator);
        prefixes[j] = prefix;
      } else {
        keys[j] = std::move(in->key[k]);
        prefixes[j] = in->prefix[k];
        ++k;
      }
    }
    for (uint32_t j = 0, k = 0; j <= kInnerSlots; ++j) {
      children[j] = j == at + 1 ? right : in->child[k++];
    }
    bool rightmost = at + 1 == kInnerSlots;
    for (int d = depth - 1; rightmost && d >= 0; --d) rightmost = path.index[d] + 1 == path.node[d]->count;
    // On the rightmost edge of an ascending load the new node starts with the
    // fewest children a node may have and the old one keeps the rest, so that
    // the load leaves its inner nodes well filled; otherwise both get half.
    const uint32_t left_children = rightmost ? kInnerSlots + 1 - kInnerMin : (kInnerSlots + 1) / 2;
    Inner* sibling = take_inner();
    in->count = left_children;
    for (uint32_t j = 0; j + 1 < left_children; ++j) {
      in->key[j] = std::move(keys[j]);
      in->prefix[j] = prefixes[j];
    }
    for (uint32_t j = 0; j < left_children; ++j) in->child[j] = children[j];
    sibling->count = kInnerSlots + 1 - left_children;
    for (uint32_t j = 0; j + 1 < sibling->count; ++j) {
      sibling->key[j] = std::move(keys[left_children + j]);
      sibling->prefix[j] = prefixes[left_children + j];
    }
    for (uint32_t j = 0; j < sibling->count; ++j) sibling->child[j] = children[left_children + j];
    for (uint32_t j = left_children - 1; j < kInnerSlots - 1; ++j) in->key[j].clear();
    separator = std::move(keys[left_children - 1]);
    right = sibling;
  }
  Inner* root = take_inner();
  root->count = 2;
  root->child[0] = root_;
  root->child[1] = right;
  root->prefix[0] = prefix_of(separator);
  root->key[0] = std::move(separator);
  root_ = root;
  ++height_;
}

// ---------------------------------------------------------------------------
// Loading: the hash index alone while pairs arrive, the tree built once.

void KvMap::begin_load() {
  if (loading_) return;
  if (root_ != nullptr) free_nodes(root_, height_);
  root_ = nullptr;
  height_ = 0;
  first_ = last_ = open_leaf_ = nullptr;
  loading_ = true;
}

namespace {

struct LoadItem {
  uint64_t prefix;  // the sort key of the moment: eight bytes of the key
  uint64_t next;    // key bytes 8 to 16, zero-padded, read with the prefix
  Entry* entry;
};

// Bytes [offset, offset + 8) of `key` as a big-endian number, zero-padded.
uint64_t chunk_at(BytesView key, size_t offset) {
  return offset >= key.size() ? 0 : prefix_of(key.substr(offset));
}

constexpr int kRadixBits = 11;
constexpr size_t kRadixBuckets = size_t{1} << kRadixBits;
constexpr int kRadixDigits = (64 + kRadixBits - 1) / kRadixBits;
// Runs this short are sorted by comparing keys; keys equal in this many
// bytes are too.
constexpr size_t kSmallRun = 256;
constexpr size_t kRadixDepth = 32;

// Sorts `a` by its prefix fields, 11 bits at a time from the lowest up
// (skipping the digits every item shares), through `spare` of the same size.
void radix_sort(LoadItem* a, LoadItem* spare, size_t n, std::vector<size_t>& counts) {
  std::fill(counts.begin(), counts.end(), 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = a[i].prefix;
    for (int d = 0; d < kRadixDigits; ++d) ++counts[d * kRadixBuckets + ((p >> (d * kRadixBits)) & (kRadixBuckets - 1))];
  }
  LoadItem* src = a;
  LoadItem* dst = spare;
  for (int d = 0; d < kRadixDigits; ++d) {
    size_t* count = counts.data() + d * kRadixBuckets;
    const int shift = d * kRadixBits;
    if (count[(src[0].prefix >> shift) & (kRadixBuckets - 1)] == n) continue;
    size_t at = 0;
    for (size_t b = 0; b < kRadixBuckets; ++b) at += std::exchange(count[b], at);
    for (size_t i = 0; i < n; ++i) dst[count[(src[i].prefix >> shift) & (kRadixBuckets - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != a) std::copy(src, src + n, a);
}

// Orders `a`, whose keys agree in their first `offset` bytes (zero-padded):
// by the next eight bytes, then each run that agrees in those too, the same
// way one level deeper. Uses the prefix fields as scratch.
void sort_run(LoadItem* a, LoadItem* spare, size_t n, size_t offset, std::vector<size_t>& counts) {
  if (n < kSmallRun || offset >= kRadixDepth) {
    std::sort(a, a + n, [](const LoadItem& x, const LoadItem& y) { return compare_keys(x.entry->key(), y.entry->key()) < 0; });
    return;
  }
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    if (offset == 8) {
      a[i].prefix = a[i].next;
      continue;
    }
    if (i + kAhead < n) __builtin_prefetch(a[i + kAhead].entry);
    a[i].prefix = chunk_at(a[i].entry->key(), offset);
  }
  radix_sort(a, spare, n, counts);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && a[j].prefix == a[i].prefix) ++j;
    if (j - i > 1) sort_run(a + i, spare + i, j - i, offset + 8, counts);
    i = j;
  }
}

// Sorts `items`, whose prefix fields hold their keys' prefixes, into key order
// through `spare`, which has the same size.
void sort_loaded(std::vector<LoadItem>& items, std::vector<LoadItem>& spare) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<size_t> counts(kRadixDigits * kRadixBuckets);
  radix_sort(items.data(), spare.data(), n, counts);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && items[j].prefix == items[i].prefix) ++j;
    if (j - i > 1) {
      const uint64_t prefix = items[i].prefix;
      sort_run(items.data() + i, spare.data() + i, j - i, 8, counts);
      for (size_t k = i; k < j; ++k) items[k].prefix = prefix;
    }
    i = j;
  }
}

// The number of nodes a level of `children` nodes needs: full ones, with the
// last two sharing out their children when the last would hold fewer than
// kInnerMin.
size_t nodes_for(size_t children) { return (children + kInnerSlots - 1) / kInnerSlots; }

// How many children node `k` of `nodes` gets out of `children`.
uint32_t children_of(size_t k, size_t nodes, size_t children) {
  const size_t last = children - (nodes - 1) * kInnerSlots;
  if (nodes == 1 || last >= kInnerMin) return k + 1 < nodes ? kInnerSlots : static_cast<uint32_t>(last);
  if (k + 2 < nodes) return kInnerSlots;
  const size_t pair = kInnerSlots + last;
  return static_cast<uint32_t>(k + 2 == nodes ? pair / 2 : pair - pair / 2);
}

}  // namespace

void KvMap::finish_load() {
  if (!loading_) return;
  if (size_ == 0) {
    loading_ = false;
    return;
  }
  // Everything that can fail comes first: the pairs in order, the separators
  // (the first key of every leaf but the first) and the nodes, in the stock.
  std::vector<LoadItem> items;
  items.reserve(size_);
  for (size_t i = 0; i <= hash_->mask_; ++i) {
    if (hash_->code_[i] > Hash::kRemoved) items.push_back(LoadItem{0, 0, hash_->slot_[i]});
  }
  assert(items.size() == size_);
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead].entry);
    const BytesView key = items[i].entry->key();
    items[i].prefix = prefix_of(key);
    items[i].next = chunk_at(key, 8);
  }
  {
    std::vector<LoadItem> spare(items.size());
    sort_loaded(items, spare);
  }
  const size_t leaves = (size_ + kLeafSlots - 1) / kLeafSlots;
  size_t inners = 0;
  for (size_t level = leaves; level > 1; level = nodes_for(level)) inners += nodes_for(level);
  std::vector<Bytes> separators(leaves);
  for (size_t j = 1; j < leaves; ++j) separators[j].assign(items[j * kLeafSlots].entry->key());
  std::vector<void*> nodes, above;
  std::vector<size_t> firsts, firsts_above;  // the first leaf under each node
  nodes.reserve(leaves);
  firsts.reserve(leaves);
  above.reserve(nodes_for(leaves));
  firsts_above.reserve(nodes_for(leaves));
  stock(leaves, inners);

  Leaf* prev = nullptr;
  for (size_t j = 0; j < leaves; ++j) {
    Leaf* leaf = take_leaf();
    const size_t from = j * kLeafSlots;
    leaf->count = static_cast<uint32_t>(std::min<size_t>(kLeafSlots, size_ - from));
    for (uint32_t k = 0; k < leaf->count; ++k) {
      leaf->prefix[k] = items[from + k].prefix;
      leaf->entry[k] = items[from + k].entry;
    }
    leaf->prev = prev;
    if (prev != nullptr) {
      prev->next = leaf;
    } else {
      first_ = leaf;
    }
    prev = leaf;
    nodes.push_back(leaf);
    firsts.push_back(j);
  }
  last_ = prev;
  int height = 0;
  while (nodes.size() > 1) {
    const size_t count = nodes_for(nodes.size());
    above.clear();
    firsts_above.clear();
    for (size_t k = 0, at = 0; k < count; ++k) {
      Inner* in = take_inner();
      in->count = children_of(k, count, nodes.size());
      for (uint32_t c = 0; c < in->count; ++c) {
        in->child[c] = nodes[at + c];
        if (c > 0) {
          in->key[c - 1] = std::move(separators[firsts[at + c]]);
          in->prefix[c - 1] = prefix_of(in->key[c - 1]);
        }
      }
      above.push_back(in);
      firsts_above.push_back(firsts[at]);
      at += in->count;
    }
    nodes.swap(above);
    firsts.swap(firsts_above);
    ++height;
  }
  root_ = nodes[0];
  height_ = height;
  loading_ = false;
}

void KvMap::tree_erase(BytesView key, uint64_t prefix) {
  Path path;
  auto [leaf, i] = descend(key, prefix, &path);
  assert(slot_holds(leaf, i, key, prefix));
  Bytes separator;
  if (height_ > 0 && leaf->count - 1 < kLeafMin) {
    // The leaf will be underfull. If it and its sibling hold too many to
    // merge, they will even out, and the right one's new first key becomes
    // their separator: copy it now, before anything changes.
    const Inner* parent = path.node[height_ - 1];
    const uint32_t ci = path.index[height_ - 1];
    const uint32_t sep = ci > 0 ? ci - 1 : 0;
    const Leaf* left = static_cast<const Leaf*>(parent->child[sep]);
    const Leaf* right = static_cast<const Leaf*>(parent->child[sep + 1]);
    const uint32_t lc = left->count - (left == leaf ? 1 : 0);
    const uint32_t rc = right->count - (right == leaf ? 1 : 0);
    if (lc + rc > kLeafSlots) {
      const uint32_t want_left = (lc + rc) / 2;
      const Leaf* from = lc <= want_left ? right : left;
      uint32_t at = lc <= want_left ? want_left - lc : want_left;
      if (from == leaf && at >= i) ++at;  // the slot of the removed key is skipped
      separator.assign(from->entry[at]->key());
    }
  }
  move_slots(leaf, i, leaf, i + 1, leaf->count - i - 1);
  --leaf->count;
  if (height_ == 0) {
    if (leaf->count == 0) {
      recycle(leaf);
      root_ = first_ = last_ = nullptr;
    }
    return;
  }
  // The separators above may still name the removed key; they stay valid
  // bounds, since no key between it and its successor exists.
  if (leaf->count < kLeafMin) rebalance_leaf(path, std::move(separator));
}

// Restores the fill of the underfull leaf at the end of `path`; `separator`
// is the key that tree_erase copied for an even-out.
void KvMap::rebalance_leaf(Path& path, Bytes separator) {
  const int depth = height_ - 1;
  Inner* parent = path.node[depth];
  const uint32_t ci = path.index[depth];
  // Pair the leaf with a sibling under the same parent: `left` and `right`
  // are children sep and sep + 1.
  const uint32_t sep = ci > 0 ? ci - 1 : 0;
  Leaf* left = static_cast<Leaf*>(parent->child[sep]);
  Leaf* right = static_cast<Leaf*>(parent->child[sep + 1]);
  if (left->count + right->count <= kLeafSlots) {
    move_slots(left, left->count, right, 0, right->count);
    left->count += right->count;
    left->next = right->next;
    if (right->next != nullptr) {
      right->next->prev = left;
    } else {
      last_ = left;
    }
    recycle(right);
    parent->drop_separator(sep);
    rebalance_inner(path, depth);
    return;
  }
  // Even the two out; the right one's new first key becomes the separator.
  const uint32_t total = left->count + right->count;
  const uint32_t want_left = total / 2;
  if (left->count < want_left) {
    const uint32_t n = want_left - left->count;
    move_slots(left, left->count, right, 0, n);
    move_slots(right, 0, right, n, right->count - n);
    left->count += n;
    right->count -= n;
  } else {
    const uint32_t n = left->count - want_left;
    move_slots(right, n, right, 0, right->count);
    move_slots(right, 0, left, want_left, n);
    left->count -= n;
    right->count += n;
  }
  assert(right->entry[0]->key() == separator);
  parent->key[sep] = std::move(separator);
  parent->prefix[sep] = right->prefix[0];
}

// Restores the fill of path.node[depth] after it lost a child.
void KvMap::rebalance_inner(Path& path, int depth) {
  for (; depth >= 0; --depth) {
    Inner* in = path.node[depth];
    if (depth == 0) {
      if (in->count == 1) {
        root_ = in->child[0];
        --height_;
        recycle(in);
      }
      return;
    }
    if (in->count >= kInnerMin) return;
    Inner* parent = path.node[depth - 1];
    const uint32_t ci = path.index[depth - 1];
    const uint32_t sep = ci > 0 ? ci - 1 : 0;
    Inner* left = static_cast<Inner*>(parent->child[sep]);
    Inner* right = static_cast<Inner*>(parent->child[sep + 1]);
    if (left->count + right->count <= kInnerSlots) {
      // Merge: the parent's separator comes down between the two.
      left->key[left->count - 1] = std::move(parent->key[sep]);
      left->prefix[left->count - 1] = parent->prefix[sep];
      for (uint32_t j = 0; j + 1 < right->count; ++j) {
        left->key[left->count + j] = std::move(right->key[j]);
        left->prefix[left->count + j] = right->prefix[j];
      }
      std::memcpy(left->child + left->count, right->child, right->count * sizeof(void*));
      left->count += right->count;
      recycle(right);
      parent->drop_separator(sep);
      continue;
    }
    // Rotate children through the parent's separator until both are even.
    const uint32_t total = left->count + right->count;
    const uint32_t want_left = total / 2;
    while (left->count < want_left) {
      left->key[left->count - 1] = std::move(parent->key[sep]);
      left->prefix[left->count - 1] = parent->prefix[sep];
      left->child[left->count] = right->child[0];
      ++left->count;
      parent->key[sep] = std::move(right->key[0]);
      parent->prefix[sep] = right->prefix[0];
      for (uint32_t j = 0; j + 2 < right->count; ++j) {
        right->key[j] = std::move(right->key[j + 1]);
        right->prefix[j] = right->prefix[j + 1];
      }
      right->key[right->count - 2].clear();
      std::memmove(right->child, right->child + 1, (right->count - 1) * sizeof(void*));
      --right->count;
    }
    while (left->count > want_left) {
      for (uint32_t j = right->count - 1; j > 0; --j) {
        right->key[j] = std::move(right->key[j - 1]);
        right->prefix[j] = right->prefix[j - 1];
      }
      std::memmove(right->child + 1, right->child, right->count * sizeof(void*));
      right->key[0] = std::move(parent->key[sep]);
      right->prefix[0] = parent->prefix[sep];
      right->child[0] = left->child[left->count - 1];
      ++right->count;
      parent->key[sep] = std::move(left->key[left->count - 2]);
      parent->prefix[sep] = left->prefix[left->count - 2];
      left->key[left->count - 2].clear();
      --left->count;
    }
    return;
  }
}

// ---------------------------------------------------------------------------
// The structural check.

namespace {

// A key for a message: printable bytes as they are, others as \xNN, cut
// after 40 bytes.
std::string shown(BytesView key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < key.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (key.size() > 40) out += "...";
  return out + "\"";
}

}  // namespace

std::string KvMap::check_invariants() const {
  // The leaf chain first, so that the tree walk can tell a leaf from an inner
  // node before it reads one.
  std::vector<const Leaf*> chain;
  for (const Leaf* leaf = first_; leaf != nullptr; leaf = leaf->next) {
    // Every leaf holds an entry, so a longer chain runs in a cycle.
    if (chain.size() == size_) return "the leaf chain holds more leaves than the map has entries";
    if (leaf->prev != (chain.empty() ? nullptr : chain.back())) {
      return "leaf " + std::to_string(chain.size()) + " of the chain does not link back to the leaf before it";
    }
    chain.push_back(leaf);
  }
  if (last_ != (chain.empty() ? nullptr : chain.back())) return "the last leaf is not the end of the leaf chain";
  if (open_leaf_ != nullptr && std::find(chain.begin(), chain.end(), open_leaf_) == chain.end()) {
    return "the open leaf is not in the leaf chain";
  }

  std::vector<const Leaf*> leaves;
  if (root_ == nullptr) {
    if (height_ != 0 || first_ != nullptr || size_ != 0) return "an empty tree has a height, leaves or a size";
  } else {
    if (height_ < 0 || height_ >= kMaxHeight) return "the height " + std::to_string(height_) + " is out of range";
    std::vector<const Leaf*> sorted = chain;
    std::sort(sorted.begin(), sorted.end(), std::less<const Leaf*>());
    std::string bad = check_node(root_, 0, nullptr, nullptr, sorted, leaves);
    if (!bad.empty()) return bad;
  }
  if (leaves != chain) return "the leaf chain differs from the leaves of the tree in key order";

  size_t entries = 0;
  for (size_t j = 0; j < leaves.size(); ++j) {
    const Leaf* leaf = leaves[j];
    if (j + 1 < leaves.size() && leaf->count < kLeafMin && leaf != open_leaf_) {
      return "leaf " + std::to_string(j) + " holds " + std::to_string(leaf->count) + " entries, fewer than " +
             std::to_string(kLeafMin) + ", and is neither the root, the last nor the open leaf";
    }
    if (j > 0) {
      const Leaf* before = leaves[j - 1];
      if (compare_keys(before->entry[before->count - 1]->key(), leaf->entry[0]->key()) >= 0) {
        return "leaf " + std::to_string(j) + " starts with " + shown(leaf->entry[0]->key()) +
               ", not above the last key of the leaf before it";
      }
    }
    entries += leaf->count;
  }
  if (entries != size_) {
    return "the size is " + std::to_string(size_) + " but the leaves hold " + std::to_string(entries) + " entries";
  }

  // The hash index holds exactly the entries of the tree.
  size_t live = 0, used = 0;
  if (hash_->code_ != nullptr) {
    for (size_t i = 0; i <= hash_->mask_; ++i) {
      const uint32_t c = hash_->code_[i];
      if (c != Hash::kEmpty) ++used;
      if (c > Hash::kRemoved) ++live;
    }
  }
  if (live != size_) {
    return "the hash index holds " + std::to_string(live) + " entries, the map " + std::to_string(size_);
  }
  if (used != hash_->used_) {
    return "the hash index counts " + std::to_string(hash_->used_) + " used slots but has " + std::to_string(used);
  }
  for (const Leaf* leaf : leaves) {
    for (uint32_t k = 0; k < leaf->count; ++k) {
      const BytesView key = leaf->entry[k]->key();
      if (hash_->find(key, hash_->code_of(key)) != leaf->entry[k]) {
        return "the hash index does not lead to the entry of " + shown(key);
      }
    }
  }

  size_t spares = 0;
  for (const Leaf* leaf = spare_leaf_; leaf != nullptr; leaf = leaf->next) ++spares;
  if (spares != spare_leaves_) return "the count of spare leaves is wrong";
  spares = 0;
  for (const Inner* in = spare_inner_; in != nullptr; in = static_cast<const Inner*>(in->child[0])) ++spares;
  if (spares != spare_inners_) return "the count of spare inner nodes is wrong";
  return {};
}

// Checks the subtree at `node`, `depth` levels below the root, whose keys
// must lie in [*low, *high) (a null bound is open), and appends its leaves to
// `leaves` in key order. `chain` holds the leaves of the chain, sorted by
// address, which tells a leaf from an inner node.
std::string KvMap::check_node(const void* node, int depth, const Bytes* low, const Bytes* high,
                              const std::vector<const Leaf*>& chain, std::vector<const Leaf*>& leaves) const {
  const std::string at = "depth " + std::to_string(depth) + ": ";
  if (node == nullptr) return at + "a missing child";
  const bool in_chain =
      std::binary_search(chain.begin(), chain.end(), static_cast<const Leaf*>(node), std::less<const Leaf*>());
  if (depth == height_) {
    const Leaf* leaf = static_cast<const Leaf*>(node);
    if (!in_chain) return at + "a node at the leaf level is not in the leaf chain";
    const std::string where = "leaf " + std::to_string(leaves.size()) + ": ";
    if (leaf->count == 0 || leaf->count > kLeafSlots) {
      return where + "holds " + std::to_string(leaf->count) + " entries";
    }
    for (uint32_t k = 0; k < leaf->count; ++k) {
      const BytesView key = leaf->entry[k]->key();
      std::string wrong;
      if (leaf->prefix[k] != prefix_of(key)) {
        wrong = "the stored prefix is not the key's first eight bytes";
      } else if (k > 0 && compare_keys(leaf->entry[k - 1]->key(), key) >= 0) {
        wrong = "not above the key before it";
      } else if (low != nullptr && compare_keys(key, *low) < 0) {
        wrong = "below the separator " + shown(*low);
      } else if (high != nullptr && compare_keys(key, *high) >= 0) {
        wrong = "not below the separator " + shown(*high);
      }
      if (!wrong.empty()) return where + "slot " + std::to_string(k) + " " + shown(key) + ": " + wrong;
    }
    leaves.push_back(leaf);
    return {};
  }
  if (in_chain) return at + "a leaf above the leaf level";
  const Inner* in = static_cast<const Inner*>(node);
  const uint32_t least = depth == 0 ? 2 : kInnerMin;
  if (in->count < least || in->count > kInnerSlots) {
    return at + "an inner node holds " + std::to_string(in->count) + " children, outside [" + std::to_string(least) +
           ", " + std::to_string(kInnerSlots) + "]";
  }
  for (uint32_t j = 0; j + 1 < in->count; ++j) {
    if (in->prefix[j] != prefix_of(in->key[j])) {
      return at + "separator " + std::to_string(j) + " " + shown(in->key[j]) +
             ": the stored prefix is not the key's first eight bytes";
    }
    if (j > 0 && compare_keys(in->key[j - 1], in->key[j]) >= 0) {
      return at + "separator " + std::to_string(j) + " " + shown(in->key[j]) + " is not above the one before it";
    }
  }
  for (uint32_t j = 0; j < in->count; ++j) {
    std::string bad = check_node(in->child[j], depth + 1, j == 0 ? low : &in->key[j - 1],
                                 j + 1 == in->count ? high : &in->key[j], chain, leaves);
    if (!bad.empty()) return bad;
  }
  return {};
}

}  // namespace orvane::storage
