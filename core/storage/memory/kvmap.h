#pragma once
// The ordered in-memory map of committed content. Keys sort as unsigned bytes,
// shorter first on a common prefix, so a prefix scan is a range walk.
//
// Each pair is one allocation [key length | value length | key | value] carved
// from large slabs. A B+tree whose leaves hold pointers to the entries keeps
// the order; a hash index beside it answers point lookups with one probe
// sequence. Every node of the tree knows how many leading bytes all the keys
// that can reach it share (see Leaf::skip), and keeps beside each slot the
// eight key bytes that follow them, so that a descent reads an entry only to
// confirm a match, even among keys with long common beginnings.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace orvane::storage {

// Bytes [offset, offset + 8) of `key` as a big-endian number, zero-padded
// (0 when the key ends before `offset`). Two keys that agree in their first
// `offset` bytes and whose parts at `offset` differ compare as those parts do;
// equal parts say nothing, and the keys themselves decide.
inline uint64_t key_part(BytesView key, size_t offset) {
  if (key.size() >= offset && key.size() - offset >= 8) {
    uint64_t v;
    std::memcpy(&v, key.data() + offset, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  uint64_t v = 0;
  const size_t n = key.size() > offset ? key.size() - offset : 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? static_cast<unsigned char>(key[offset + i]) : 0u);
  return v;
}

// The first eight bytes of `key` as a big-endian number, zero-padded: its part
// at offset 0. Batches are grouped by it (see batch_apply.h).
inline uint64_t key_prefix(BytesView key) { return key_part(key, 0); }

namespace kvmap_detail {

// The header of an entry; the key and then the value follow it. A value of
// 4 GiB or more (never produced by a log record, whose whole payload fits in a
// u32) keeps its length in a u64 behind the header.
struct Entry {
  static constexpr uint32_t kLongValue = UINT32_MAX;
  uint32_t key_size;
  uint32_t value_field;

  size_t header_size() const { return value_field == kLongValue ? 16 : 8; }
  uint64_t value_size() const {
    if (value_field != kLongValue) return value_field;
    uint64_t v;
    std::memcpy(&v, bytes() + 8, 8);
    return v;
  }
  const char* bytes() const { return reinterpret_cast<const char*>(this); }
  char* bytes() { return reinterpret_cast<char*>(this); }
  BytesView key() const { return BytesView(bytes() + header_size(), key_size); }
  BytesView value() const {
    return BytesView(bytes() + header_size() + key_size, static_cast<size_t>(value_size()));
  }
};

inline constexpr uint32_t kLeafSlots = 64;
inline constexpr uint32_t kInnerSlots = 64;

// Fill rule of the tree: every leaf holds at least one entry, and every leaf
// but the root, the last and the open leaf (see KvMap::open_leaf_) at least
// kLeafMin: an ascending run of inserts that outgrows a full leaf starts a
// new leaf with few entries and fills it from there. Every inner node holds at
// most kInnerSlots children, and at least kInnerMin unless it is the root,
// which holds at least two. So an underfull node always has a sibling under
// the same parent to borrow from or merge with.
inline constexpr uint32_t kLeafMin = kLeafSlots / 4;
inline constexpr uint32_t kInnerMin = kInnerSlots / 4;

// The longest skip a node keeps: keys that share more bytes than this are
// told apart by reading them.
inline constexpr uint32_t kMaxSkip = UINT16_MAX;

// Every node keeps `skip`, a count of leading bytes shared by every key that
// can reach it: the keys between its fences, the separators that bound it on
// the path from the root (the common prefix of the two, 0 when either side is
// open). Beside each slot it keeps that key's part at `skip` (see key_part).
// A searched key that reaches the node shares those bytes too, so its own
// part at `skip` orders it against a slot unless the two parts are equal, and
// only then is the slot's key read.
struct Leaf {
  Leaf* prev = nullptr;
  Leaf* next = nullptr;
  uint32_t count = 0;
  // The slot just past the last insertion into this leaf: an insertion there
  // continues an ascending run. Shifts of the slots do not move it.
  uint16_t next_slot = 0;
  uint16_t skip = 0;          // at most kMaxSkip
  uint64_t part[kLeafSlots];  // each entry's key part at skip
  Entry* entry[kLeafSlots];
};

}  // namespace kvmap_detail

class KvMap {
 public:
  using Entry = kvmap_detail::Entry;
  using Leaf = kvmap_detail::Leaf;

  // Iterates the pairs in key order; `*it` and `it->first` / `it->second` give
  // views of the key and value. Any change of the map invalidates iterators.
  class const_iterator {
   public:
    using value_type = std::pair<BytesView, BytesView>;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::bidirectional_iterator_tag;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    value_type operator*() const {
      const Entry* e = leaf_->entry[index_];
      return value_type(e->key(), e->value());
    }
    pointer operator->() const { return pointer{**this}; }
    // Each step asks for the entries a few steps on (see ahead), so that a
    // walk that copies its pairs rarely waits for memory.
    const_iterator& operator++() {
      if (++index_ == leaf_->count) {
        leaf_ = leaf_->next;
        index_ = 0;
        if (leaf_ == nullptr) return *this;
        prefetch_leaf(leaf_->next);
      }
      ahead<true>(leaf_, index_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--() {
      if (leaf_ == nullptr || index_ == 0) {
        leaf_ = leaf_ == nullptr ? map_->last_ : leaf_->prev;
        index_ = leaf_->count - 1;
        prefetch_leaf(leaf_->prev);
      } else {
        --index_;
      }
      ahead<false>(leaf_, index_);
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return leaf_ == o.leaf_ && index_ == o.index_; }

   private:
    friend class KvMap;
    const_iterator(const KvMap* map, const Leaf* leaf, uint32_t index) : map_(map), leaf_(leaf), index_(index) {}

    // A step at slot i asks for the first cache line of the entry kFar slots
    // on, and for the rest of the one kNear slots on, whose header that first
    // request has brought in by then. Slots past the leaf are read from the
    // neighbour leaf, whose header and slot lines prefetch_leaf asked for on
    // entering this one.
    static constexpr uint32_t kNear = 4;
    static constexpr uint32_t kFar = 10;
    static constexpr size_t kLine = 64;
    // Entry bytes past the first line asked for at most; a longer value
    // streams in as it is copied.
    static constexpr size_t kRestMax = 4 * kLine;

    static void prefetch_leaf(const Leaf* leaf) {
      if (leaf == nullptr) return;
      __builtin_prefetch(leaf);
      __builtin_prefetch(&leaf->entry[0]);
      __builtin_prefetch(&leaf->entry[kFar - 1]);
    }

    // The entry `n` slots after (Forward) or before slot `i` of `leaf`, when
    // it lies in this leaf or the neighbour; else nullptr.
    template <bool Forward>
    static const Entry* slot_at(const Leaf* leaf, uint32_t i, uint32_t n) {
      if constexpr (Forward) {
        uint32_t j = i + n;
        if (j < leaf->count) return leaf->entry[j];
        j -= leaf->count;
        const Leaf* next = leaf->next;
        return next != nullptr && j < next->count ? next->entry[j] : nullptr;
      } else {
        if (i >= n) return leaf->entry[i - n];
        const uint32_t back = n - i;  // slots into the previous leaf, counted from its end
        const Leaf* prev = leaf->prev;
        return prev != nullptr && back <= prev->count ? prev->entry[prev->count - back] : nullptr;
      }
    }

    static void prefetch_rest(const Entry* e) {
      const char* p = e->bytes();
      const size_t n = std::min<size_t>(e->header_size() + e->key_size + e->value_size(), kRestMax);
      for (size_t at = kLine - (reinterpret_cast<uintptr_t>(p) & (kLine - 1)); at < n; at += kLine) {
        __builtin_prefetch(p + at);
      }
    }

    template <bool Forward>
    static void ahead(const Leaf* leaf, uint32_t i) {
      if (const Entry* far = slot_at<Forward>(leaf, i, kFar)) __builtin_prefetch(far);
      if (const Entry* near = slot_at<Forward>(leaf, i, kNear)) prefetch_rest(near);
    }

    // Asks for the entries the first steps from slot `i` of `leaf` reach,
    // whole for the nearest, and for the neighbour leaf in that direction.
    template <bool Forward>
    static void start(const Leaf* leaf, uint32_t i) {
      prefetch_leaf(Forward ? leaf->next : leaf->prev);
      for (uint32_t n = 0; n < kFar; ++n) {
        const Entry* e = slot_at<Forward>(leaf, i, n);
        if (e == nullptr) break;
        __builtin_prefetch(e);
        if (n < kNear) __builtin_prefetch(e->bytes() + kLine);
      }
    }
    const KvMap* map_ = nullptr;
    const Leaf* leaf_ = nullptr;  // nullptr at the end
    uint32_t index_ = 0;
  };

  KvMap();
  ~KvMap();
  // Moves allocate nothing. A map moved from is empty: it may be read,
  // cleared, destroyed or assigned to, but it takes no writes until a map is
  // assigned to it.
  KvMap(KvMap&& other) noexcept;
  KvMap& operator=(KvMap&& other) noexcept;
  KvMap(const KvMap&) = delete;
  KvMap& operator=(const KvMap&) = delete;

  // Keys are shorter than 4 GiB (every key arrives through a log record).
  //
  // put, put_entry and erase either succeed or throw std::bad_alloc with the
  // map exactly as it was (its tree, hash index, leaf order and size); a
  // put_entry that throws leaves the entry with the caller. Every allocation
  // they make happens before their first change to the map.

  // The value of `key`, valid until the map next changes; nothing when absent.
  std::optional<BytesView> find(BytesView key) const;
  bool contains(BytesView key) const { return find_entry(key) != nullptr; }
  // Inserts or replaces; gives the length of the value it replaced, if any.
  std::optional<size_t> put(BytesView key, BytesView value);
  // Removes the key; gives the length of the removed value, if it was present.
  std::optional<size_t> erase(BytesView key);

  // Entries made ahead of their put: a transaction keeps each pair it writes
  // in one and hands it over at commit, so the bytes are copied only once.
  // make_entry gives an entry the caller owns until it passes it to put_entry
  // (which inserts or replaces with it; the map owns it from then on) or to
  // drop_entry. Entries belong to the map that made them.
  Entry* make_entry(BytesView key, BytesView value);
  std::optional<size_t> put_entry(Entry* e);
  void drop_entry(Entry* e);

  // Entry memory for a batch: reserve_entries lays in room for `entries`
  // entries whose keys and values add up to `payload_bytes`, in one block
  // beyond what freed entries and the current slab hold, so that making them
  // meets no allocation on the way; freed entries are still used first.
  // Best effort and all or nothing: gives false, the map unchanged, when the
  // block cannot be had. release_entry_reserve (also part of trim) gives
  // back the part of the block that no entry reached; a reservation is meant
  // to last one batch.
  bool reserve_entries(size_t entries, size_t payload_bytes) noexcept;
  void release_entry_reserve() noexcept;

  // Batches: the hash code of a key, computed ahead, lets prefetch fetch the
  // key's index slot while other work runs; the put, put_entry and erase that
  // take it skip hashing the key again.
  uint32_t hash_code(BytesView key) const;
  void prefetch(uint32_t code) const;
  std::optional<size_t> put(BytesView key, BytesView value, uint32_t code);
  std::optional<size_t> put_entry(Entry* e, uint32_t code);
  std::optional<size_t> erase(BytesView key, uint32_t code);
  size_t size() const { return size_; }
  // Makes room for `entries` pairs in all, so that adding up to that many
  // does not rebuild the hash index on the way; trim gives back room that a
  // reserve, reserve_inserts or reserve_entries asked for and the pairs did
  // not use.
  void reserve(size_t entries);
  void trim();
  // Prepares the next `n` insertions of new keys: the hash index gets room
  // for them (they never rebuild it), and a stock of spare tree nodes is laid
  // in for the leaf and inner node splits that ascending appends and random
  // inserts need. Insertions that split more nodes than the stock holds (new
  // keys landing in many different full leaves) allocate the rest as they go,
  // and so does a separator too long to be kept inline. So a batch whose tree
  // cannot get that memory drops its tree (begin_load) and goes on through the
  // hash index alone, which needs nothing beyond this reservation, and orders
  // itself again at the end (finish_load). Spare nodes left over stay until
  // trim, clear or the next reserve_inserts, which keep only the few that a
  // small batch needs. Throws std::bad_alloc, leaving the content of the map
  // unchanged.
  void reserve_inserts(size_t n);
  bool empty() const { return size_ == 0; }
  void clear();
  // Loading a map nobody reads yet (a store's replay): after begin_load, put,
  // put_entry and erase keep only the entries and the hash index, so find,
  // contains and size work but the order does not (iteration, bounds and
  // check_invariants wait). finish_load then orders the pairs (a radix sort
  // on the first eight key bytes, the keys themselves within equal ones) and
  // builds the tree bottom-up from full leaves, one pass per level.
  // begin_load also takes a built map, whose tree it frees (it allocates
  // nothing and never throws). finish_load may throw std::bad_alloc; the map
  // is then still loading, with its pairs, and can be finished again or
  // destroyed.
  void begin_load();
  void finish_load();
  // Between begin_load and finish_load.
  bool loading() const { return loading_; }

  // The number of leaves of the tree (walks the leaf chain); with size(), the
  // average fill of the leaves.
  size_t leaf_count() const;

  // Checks the structure against its rules: key order within and across
  // leaves, each node's skip (within its fences' common prefix) and stored
  // key parts, the fill of every node, the separators, equal leaf depth, the
  // leaf chain, the size and the hash index. Gives an empty string when all
  // hold, else a description of the first violation.
  // Walks the whole map; meant for tests.
  std::string check_invariants() const;

  const_iterator begin() const { return const_iterator(this, first_, 0); }
  const_iterator end() const { return const_iterator(this, nullptr, 0); }
  // The first pair whose key is not less than (lower_bound) or greater than
  // (upper_bound) `key`.
  const_iterator lower_bound(BytesView key) const;
  const_iterator upper_bound(BytesView key) const;

 private:
  struct Inner;
  struct Pool;
  struct Hash;
  struct Path;

  const Entry* find_entry(BytesView key) const;
  // The iterator at slot `i` of `leaf` (its end: the next leaf's first).
  const_iterator bound_at(const Leaf* leaf, uint32_t i) const;
  // Descends to the leaf that holds or would hold `key`, recording the inner
  // nodes passed in `path` when given; gives the leaf and the lower-bound slot.
  std::pair<Leaf*, uint32_t> descend(BytesView key, Path* path) const;
  // Adds `e`, whose key is absent, to the tree and the hash index.
  void insert_new(Entry* e, uint32_t code);
  // Splits the full `leaf` to insert `e` at slot `i`: the first `keep` entries
  // stay, the rest move to a new right leaf, and `e` joins the right one when
  // `right` says so or `i` is past `keep`. `separator` sorts above every key
  // left and is a beginning of the first key right.
  void split_leaf(Path& path, Leaf* leaf, uint32_t keep, uint32_t i, bool right, Entry* e, Bytes separator);
  void tree_erase(BytesView key);
  void tree_replace(BytesView key, Entry* e);
  void insert_separator(Path& path, int depth, Bytes separator, void* right);
  void rebalance_leaf(Path& path, Bytes separator);
  void rebalance_inner(Path& path, int depth);
  void free_nodes(void* node, int height);
  std::string check_node(const void* node, int depth, const Bytes* low, const Bytes* high,
                         const std::vector<const Leaf*>& chain, std::vector<const Leaf*>& leaves) const;

  // The stock of spare nodes. stock() lays in nodes until it holds `leaves`
  // and `inners` (and may throw); take_* hand out a stocked node, which the
  // caller made sure is there; recycle keeps a freed node while the stock is
  // small, else frees it; shed frees spares beyond the given counts.
  void stock(size_t leaves, size_t inners);
  Leaf* take_leaf();
  Inner* take_inner();
  void recycle(Leaf* leaf);
  void recycle(Inner* inner);
  void shed(size_t leaves, size_t inners);
  size_t spare_inners_kept() const;

  void* root_ = nullptr;  // a Leaf when height_ is 0, else an Inner
  int height_ = 0;        // inner levels above the leaves
  Leaf* first_ = nullptr;
  Leaf* last_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Hash> hash_;
  Leaf* spare_leaf_ = nullptr;    // linked through next
  Inner* spare_inner_ = nullptr;  // linked through child[0]
  size_t spare_leaves_ = 0;
  size_t spare_inners_ = 0;
  // The leaf that the last split of an ascending run inside the tree started
  // with fewer than kLeafMin entries, which it may hold while the run goes on;
  // there is at most one, so leaves stay at least a quarter full. A run that
  // outgrows another leaf while this one is underfull gives its new leaf
  // kLeafMin entries instead.
  Leaf* open_leaf_ = nullptr;
  bool loading_ = false;  // between begin_load and finish_load: no tree
  // Insertions of new keys still covered by the last reserve_inserts: while
  // any are, emptying the map keeps its hash index.
  size_t reserved_inserts_ = 0;
};

}  // namespace orvane::storage
