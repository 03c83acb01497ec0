// Loading a map nobody reads yet: the hash index alone while pairs arrive,
// then one sort and the tree built bottom-up.

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "storage/memory/kvmap_hash.h"
#include "storage/memory/kvmap_keys.h"
#include "storage/memory/kvmap_tree.h"

namespace orvane::storage {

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
    a[i].prefix = key_part(a[i].entry->key(), offset);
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
  // (before every leaf but the first, the shortest beginning of its first key
  // above the key before it) and the nodes, in the stock.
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
    items[i].prefix = key_prefix(key);
    items[i].next = key_part(key, 8);
  }
  {
    std::vector<LoadItem> spare(items.size());
    sort_loaded(items, spare);
  }
  const size_t leaves = (size_ + kLeafSlots - 1) / kLeafSlots;
  size_t inners = 0;
  for (size_t level = leaves; level > 1; level = nodes_for(level)) inners += nodes_for(level);
  std::vector<Bytes> separators(leaves);
  for (size_t j = 1; j < leaves; ++j) {
    separators[j].assign(separator_between(items[j * kLeafSlots - 1].entry->key(), items[j * kLeafSlots].entry->key()));
  }
  std::vector<void*> nodes, above;
  std::vector<size_t> firsts, firsts_above;  // the first leaf under each node
  nodes.reserve(leaves);
  firsts.reserve(leaves);
  above.reserve(nodes_for(leaves));
  firsts_above.reserve(nodes_for(leaves));
  stock(leaves, inners);

  // Every separator stands before the leaf it leads to, so the fences of a
  // node whose leaves run from `first` to before `end` are the separators of
  // those two leaves (open at either end of the map). A node's fences move
  // into the tree only with the levels above it.
  const auto skip_of = [&](size_t first, size_t end) -> uint32_t {
    if (first == 0 || end == leaves) return 0;
    return skip_for(separators[first], separators[end]);
  };
  Leaf* prev = nullptr;
  for (size_t j = 0; j < leaves; ++j) {
    Leaf* leaf = take_leaf();
    const size_t from = j * kLeafSlots;
    leaf->count = static_cast<uint32_t>(std::min<size_t>(kLeafSlots, size_ - from));
    const uint32_t skip = skip_of(j, j + 1);
    leaf->skip = static_cast<uint16_t>(skip);
    for (uint32_t k = 0; k < leaf->count; ++k) {
      const LoadItem& item = items[from + k];
      // The first sixteen key bytes are at hand; a longer skip reads the key.
      if (skip == 0) {
        leaf->part[k] = item.prefix;
      } else if (skip < 8) {
        leaf->part[k] = (item.prefix << (8 * skip)) | (item.next >> (64 - 8 * skip));
      } else if (skip == 8) {
        leaf->part[k] = item.next;
      } else {
        if (from + k + kAhead < size_) __builtin_prefetch(items[from + k + kAhead].entry);
        leaf->part[k] = key_part(item.entry->key(), skip);
      }
      leaf->entry[k] = item.entry;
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
        if (c > 0) in->key[c - 1] = std::move(separators[firsts[at + c]]);
      }
      in->refit(skip_of(firsts[at], at + in->count < nodes.size() ? firsts[at + in->count] : leaves));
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

}  // namespace orvane::storage
