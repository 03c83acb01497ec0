#pragma once
// The map's B+tree beyond what kvmap.h holds: the inner nodes (KvMap::Inner),
// the path of a descent (KvMap::Path), the work on a leaf's slots and the
// tree's limits. Private to the map's sources (kvmap_*.cpp); what the hot
// paths call stays inline here.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"
#include "storage/memory/kvmap_keys.h"

namespace orvane::storage {

namespace kvmap_detail {

// Deeper than any tree that fits in memory: 16 children per level at least.
constexpr int kMaxHeight = 32;
// Spare leaves kept once a batch is over, and the most that leaves freed by
// merges are kept for (inner nodes: see spare_inners_kept).
constexpr size_t kSpareLeavesKept = 4;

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

using kvmap_detail::kInnerMin;
using kvmap_detail::kInnerSlots;
using kvmap_detail::kLeafMin;
using kvmap_detail::kLeafSlots;
using kvmap_detail::Leaf;
using kvmap_detail::kMaxHeight;
using kvmap_detail::kSpareLeavesKept;
using kvmap_detail::leaf_lower_bound;
using kvmap_detail::move_slots;
using kvmap_detail::refit_leaf;
using kvmap_detail::slot_holds;

// ---------------------------------------------------------------------------
// Inner nodes and the path of a descent.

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
