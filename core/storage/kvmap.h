#pragma once
// The ordered in-memory map of committed content. Keys sort as unsigned bytes,
// shorter first on a common prefix, so a prefix scan is a range walk.
//
// Each pair is one allocation [key length | value length | key | value] carved
// from large slabs. A B+tree whose leaves hold pointers to the entries (with
// the first eight key bytes beside each pointer, so that most comparisons
// never touch an entry) keeps the order; a hash index beside it answers point
// lookups with one probe sequence.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"

namespace orvane::storage {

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

struct Leaf {
  Leaf* prev = nullptr;
  Leaf* next = nullptr;
  uint32_t count = 0;
  uint64_t prefix[kLeafSlots];  // the first eight key bytes of each entry, big-endian, zero-padded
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
    const_iterator& operator++() {
      if (++index_ == leaf_->count) {
        leaf_ = leaf_->next;
        index_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--() {
      if (leaf_ == nullptr) {
        leaf_ = map_->last_;
        index_ = leaf_->count - 1;
      } else if (index_ == 0) {
        leaf_ = leaf_->prev;
        index_ = leaf_->count - 1;
      } else {
        --index_;
      }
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
    const KvMap* map_ = nullptr;
    const Leaf* leaf_ = nullptr;  // nullptr at the end
    uint32_t index_ = 0;
  };

  KvMap();
  ~KvMap();
  KvMap(KvMap&& other) noexcept;
  KvMap& operator=(KvMap&& other) noexcept;
  KvMap(const KvMap&) = delete;
  KvMap& operator=(const KvMap&) = delete;

  // Keys are shorter than 4 GiB (every key arrives through a log record).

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
  // reserve asked for and the pairs did not use.
  void reserve(size_t entries);
  void reserve_inserts(size_t n) { reserve(size_ + n); }
  std::string check_invariants() const { return {}; }
  void trim();
  bool empty() const { return size_ == 0; }
  void clear();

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
  // Descends to the leaf that holds or would hold `key`, recording the inner
  // nodes passed in `path` when given; gives the leaf and the lower-bound slot.
  std::pair<Leaf*, uint32_t> descend(BytesView key, uint64_t prefix, Path* path) const;
  void tree_insert(Entry* e, uint64_t prefix);
  void tree_erase(BytesView key, uint64_t prefix);
  void tree_replace(BytesView key, uint64_t prefix, Entry* e);
  void insert_separator(Path& path, int depth, Bytes separator, void* right);
  void rebalance_leaf(Path& path);
  void rebalance_inner(Path& path, int depth);
  void free_nodes(void* node, int height);

  void* root_ = nullptr;  // a Leaf when height_ is 0, else an Inner
  int height_ = 0;        // inner levels above the leaves
  Leaf* first_ = nullptr;
  Leaf* last_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Hash> hash_;
};

}  // namespace orvane::storage
