// The B+tree of the map: its nodes and their stock, descending, bounds, and
// the changes (insertions with their splits, removals with their merges).

#include <algorithm>
#include <cassert>
#include <cmath>
#include <new>

#include "storage/memory/kvmap_hash.h"
#include "storage/memory/kvmap_keys.h"
#include "storage/memory/kvmap_pool.h"
#include "storage/memory/kvmap_tree.h"

namespace orvane::storage {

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
      pool_(std::move(o.pool_)),
      hash_(std::move(o.hash_)),
      spare_leaf_(std::exchange(o.spare_leaf_, nullptr)),
      spare_inner_(std::exchange(o.spare_inner_, nullptr)),
      spare_leaves_(std::exchange(o.spare_leaves_, 0)),
      spare_inners_(std::exchange(o.spare_inners_, 0)),
      open_leaf_(std::exchange(o.open_leaf_, nullptr)),
      loading_(std::exchange(o.loading_, false)),
      reserved_inserts_(std::exchange(o.reserved_inserts_, 0)) {}

KvMap& KvMap::operator=(KvMap&& o) noexcept {
  if (this != &o) {
    clear();  // allocates nothing; `o` is left with this map's empty pool and index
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
  // Emptying the pool frees every entry at once.
  if (pool_) pool_->reset();
  if (hash_) hash_->release();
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
  leaf->skip = 0;
  return leaf;
}

KvMap::Inner* KvMap::take_inner() {
  assert(spare_inner_ != nullptr);
  Inner* in = spare_inner_;
  spare_inner_ = static_cast<Inner*>(in->child[0]);
  --spare_inners_;
  in->count = 0;
  in->skip = 0;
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

// ---------------------------------------------------------------------------
// Descending and bounds.

namespace {

// Asks for all the cache lines of `n` bytes at `p` at once: a binary search
// would otherwise wait for them one after another.
inline void prefetch_lines(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t i = 0; i < n; i += 64) __builtin_prefetch(c + i);
}

}  // namespace

std::pair<Leaf*, uint32_t> KvMap::descend(BytesView key, Path* path) const {
  void* node = root_;
  for (int d = 0; d < height_; ++d) {
    Inner* in = static_cast<Inner*>(node);
    const uint32_t i = in->child_for(key, key_part(key, in->skip));
    if (path != nullptr) {
      path->node[d] = in;
      path->index[d] = i;
    }
    node = in->child[i];
    if (d + 1 < height_) {
      const Inner* next = static_cast<const Inner*>(node);
      prefetch_lines(next, static_cast<size_t>(reinterpret_cast<const char*>(next->part + (kInnerSlots - 1)) -
                                               reinterpret_cast<const char*>(next)));
    } else {
      const Leaf* next = static_cast<const Leaf*>(node);
      prefetch_lines(next, static_cast<size_t>(reinterpret_cast<const char*>(next->part + kLeafSlots) -
                                               reinterpret_cast<const char*>(next)));
    }
  }
  Leaf* leaf = static_cast<Leaf*>(node);
  return {leaf, leaf_lower_bound(leaf, key, key_part(key, leaf->skip))};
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
  auto [leaf, i] = descend(key, nullptr);
  return bound_at(leaf, i);
}

KvMap::const_iterator KvMap::upper_bound(BytesView key) const {
  if (root_ == nullptr) return end();
  auto [leaf, i] = descend(key, nullptr);
  if (slot_holds(leaf, i, key, key_part(key, leaf->skip))) ++i;
  return bound_at(leaf, i);
}

// ---------------------------------------------------------------------------
// Changes.

std::optional<size_t> KvMap::put(BytesView key, BytesView value) { return put(key, value, hash_code(key)); }

uint32_t KvMap::hash_code(BytesView key) const { return hash_->code_of(key); }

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
    if (!loading_) tree_replace(key, e);
    hash_->replace(old, e, code);
    pool_->destroy(old);
    return old_size;
  }
  Entry* e = pool_->make(key, value);
  try {
    insert_new(e, code);
  } catch (...) {
    pool_->destroy(e);
    throw;
  }
  return std::nullopt;
}

void KvMap::trim() {
  release_entry_reserve();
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

std::optional<size_t> KvMap::put_entry(Entry* e) { return put_entry(e, hash_code(e->key())); }

std::optional<size_t> KvMap::put_entry(Entry* e, uint32_t code) {
  const BytesView key = e->key();
  Entry* old = size_ == 0 ? nullptr : hash_->find(key, code);
  if (old != nullptr) {
    const auto old_size = static_cast<size_t>(old->value_size());
    if (!loading_) tree_replace(key, e);
    hash_->replace(old, e, code);
    pool_->destroy(old);
    return old_size;
  }
  insert_new(e, code);
  return std::nullopt;
}

std::optional<size_t> KvMap::erase(BytesView key) { return erase(key, hash_code(key)); }

std::optional<size_t> KvMap::erase(BytesView key, uint32_t code) {
  if (size_ == 0) return std::nullopt;
  Entry* e = hash_->find(key, code);
  if (e == nullptr) return std::nullopt;
  const auto old_size = static_cast<size_t>(e->value_size());
  if (!loading_) tree_erase(key);
  hash_->erase(e, code);
  pool_->destroy(e);
  --size_;
  if (size_ == 0 && reserved_inserts_ == 0) hash_->release();
  return old_size;
}

void KvMap::tree_replace(BytesView key, Entry* e) {
  auto [leaf, i] = descend(key, nullptr);
  assert(slot_holds(leaf, i, key, key_part(key, leaf->skip)));
  leaf->entry[i] = e;
}

// Each branch obtains what can fail first (spare nodes, the separator copy, a
// larger hash index) and only then changes the tree and the index.
void KvMap::insert_new(Entry* e, uint32_t code) {
  const BytesView key = e->key();
  if (loading_) {
    hash_->make_room(size_, 1);
  } else if (root_ == nullptr) {
    stock(1, 0);
    hash_->make_room(size_, 1);
    Leaf* leaf = take_leaf();
    leaf->count = 1;
    leaf->part[0] = key_part(key, 0);
    leaf->entry[0] = e;
    root_ = first_ = last_ = leaf;
    height_ = 0;
  } else if (Leaf* last = last_;
             last->count < kLeafSlots && compare_to_entry(key, key_part(key, last->skip), last->part[last->count - 1],
                                                          last->entry[last->count - 1]) > 0) {
    // Appending past the largest key (change records, ascending loads) needs
    // no search while the last leaf has room.
    hash_->make_room(size_, 1);
    const uint32_t n = last->count;
    last->part[n] = key_part(key, last->skip);
    last->entry[n] = e;
    last->count = n + 1;
    last->next_slot = n + 1;
  } else {
    Path path;
    auto [leaf, i] = descend(key, &path);
    if (leaf->count < kLeafSlots) {
      hash_->make_room(size_, 1);
      leaf->next_slot = i + 1;
      move_slots(leaf, i + 1, leaf, i, leaf->count - i);
      leaf->part[i] = key_part(key, leaf->skip);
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
      // Between the last key of the left leaf and the first of the new right one.
      const BytesView last = !to_right && i == keep ? key : leaf->entry[keep - 1]->key();
      const BytesView first = to_right && i == keep ? key : leaf->entry[keep]->key();
      Bytes separator(separator_between(last, first));
      hash_->make_room(size_, 1);
      split_leaf(path, leaf, keep, i, to_right, e, std::move(separator));
      if (opens) open_leaf_ = leaf->next;
    }
  }
  hash_->insert(e, code);
  ++size_;
  if (reserved_inserts_ != 0) --reserved_inserts_;
}

// Takes the new leaf and any inner nodes from the stock.
void KvMap::split_leaf(Path& path, Leaf* leaf, uint32_t keep, uint32_t i, bool to_right, Entry* e, Bytes separator) {
  Leaf* right = take_leaf();
  right->skip = leaf->skip;
  move_slots(right, 0, leaf, keep, kLeafSlots - keep);
  right->count = kLeafSlots - keep;
  leaf->count = keep;
  const bool left_side = i <= keep && !to_right;
  Leaf* into = left_side ? leaf : right;
  const uint32_t at = left_side ? i : i - keep;
  into->next_slot = at + 1;
  (left_side ? right : leaf)->next_slot = 0;
  move_slots(into, at + 1, into, at, into->count - at);
  into->part[at] = key_part(e->key(), into->skip);
  into->entry[at] = e;
  ++into->count;
  assert(compare_keys(leaf->entry[leaf->count - 1]->key(), separator) < 0 &&
         right->entry[0]->key().starts_with(separator));
  // Each half's range narrows to one side of the separator.
  const auto [low, high] = path.fences(height_ - 1, height_ > 0 ? path.index[height_ - 1] : 0);
  refit_leaf(leaf, skip_between(low, &separator), true);
  refit_leaf(right, skip_between(&separator, high), true);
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
// `separator` (above every key before it and not above any in it) before it,
// splitting nodes upwards as needed.
// The nodes it needs come from the stock; it allocates nothing.
void KvMap::insert_separator(Path& path, int depth, Bytes separator, void* right) {
  for (; depth >= 0; --depth) {
    Inner* in = path.node[depth];
    const uint32_t at = path.index[depth];  // `right` goes to child at + 1, its separator to key[at]
    if (in->count < kInnerSlots) {
      for (uint32_t j = in->count - 1; j > at; --j) {
        in->key[j] = std::move(in->key[j - 1]);
        in->part[j] = in->part[j - 1];
      }
      std::memmove(in->child + at + 2, in->child + at + 1, (in->count - at - 1) * sizeof(void*));
      in->part[at] = key_part(separator, in->skip);
      in->key[at] = std::move(separator);
      in->child[at + 1] = right;
      ++in->count;
      return;
    }

    // Split a full node. Lay out its kInnerSlots + 1 children and kInnerSlots
    // separators with the new ones in place, then share them out; the middle
    // separator moves up.
    Bytes keys[kInnerSlots];
    void* children[kInnerSlots + 1];
    for (uint32_t j = 0, k = 0; j < kInnerSlots; ++j) keys[j] = std::move(j == at ? separator : in->key[k++]);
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
    for (uint32_t j = 0; j + 1 < left_children; ++j) in->key[j] = std::move(keys[j]);
    for (uint32_t j = 0; j < left_children; ++j) in->child[j] = children[j];
    sibling->count = kInnerSlots + 1 - left_children;
    for (uint32_t j = 0; j + 1 < sibling->count; ++j) sibling->key[j] = std::move(keys[left_children + j]);
    for (uint32_t j = 0; j < sibling->count; ++j) sibling->child[j] = children[left_children + j];
    for (uint32_t j = left_children - 1; j < kInnerSlots - 1; ++j) in->key[j].clear();
    separator = std::move(keys[left_children - 1]);
    // Each half's range narrows to one side of the separator that moves up.
    const auto [low, high] = path.fences(depth - 1, depth > 0 ? path.index[depth - 1] : 0);
    in->refit(skip_between(low, &separator));
    sibling->refit(skip_between(&separator, high));
    right = sibling;
  }
  Inner* root = take_inner();
  root->count = 2;
  root->child[0] = root_;
  root->child[1] = right;
  root->part[0] = key_part(separator, 0);
  root->key[0] = std::move(separator);
  root_ = root;
  ++height_;
}

void KvMap::tree_erase(BytesView key) {
  Path path;
  auto [leaf, i] = descend(key, &path);
  assert(slot_holds(leaf, i, key, key_part(key, leaf->skip)));
  Bytes separator;
  if (height_ > 0 && leaf->count - 1 < kLeafMin) {
    // The leaf will be underfull. If it and its sibling hold too many to
    // merge, they will even out, and what separates the keys at their new
    // border becomes their separator: make it now, before anything changes.
    const Inner* parent = path.node[height_ - 1];
    const uint32_t ci = path.index[height_ - 1];
    const uint32_t sep = ci > 0 ? ci - 1 : 0;
    const Leaf* left = static_cast<const Leaf*>(parent->child[sep]);
    const Leaf* right = static_cast<const Leaf*>(parent->child[sep + 1]);
    const uint32_t lc = left->count - (left == leaf ? 1 : 0);
    const uint32_t rc = right->count - (right == leaf ? 1 : 0);
    if (lc + rc > kLeafSlots) {
      const uint32_t want_left = (lc + rc) / 2;
      // The key at position `n` of the two leaves' keys less the removed one.
      const Leaf* removed_from = leaf;
      const uint32_t removed_at = i;
      const auto nth = [&](uint32_t n) {
        const Leaf* from = n < lc ? left : right;
        uint32_t at = n < lc ? n : n - lc;
        if (from == removed_from && at >= removed_at) ++at;  // the slot of the removed key is skipped
        return from->entry[at]->key();
      };
      separator.assign(separator_between(nth(want_left - 1), nth(want_left)));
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
  // Moved parts fit their new leaf as they are when both leaves have one skip.
  const bool same_skip = left->skip == right->skip;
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
    // The merged leaf's range spans both; the nodes above keep theirs.
    refit_leaf(left, path.skip_of(depth, sep), same_skip);
    rebalance_inner(path, depth);
    return;
  }
  // Even the two out; what separates the keys at the new border becomes the
  // separator.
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
  assert(compare_keys(left->entry[left->count - 1]->key(), separator) < 0 &&
         right->entry[0]->key().starts_with(separator));
  parent->part[sep] = key_part(separator, parent->skip);
  parent->key[sep] = std::move(separator);
  refit_leaf(left, path.skip_of(depth, sep), same_skip);
  refit_leaf(right, path.skip_of(depth, sep + 1), same_skip);
}

// Restores the fill of path.node[depth] after it lost a child.
void KvMap::rebalance_inner(Path& path, int depth) {
  for (; depth >= 0; --depth) {
    Inner* in = path.node[depth];
    if (depth == 0) {
      if (in->count == 1) {
        // The only child's fences were the root's, both open, so its skip
        // is already 0.
        root_ = in->child[0];
        --height_;
        recycle(in);
        assert((height_ == 0 ? static_cast<Leaf*>(root_)->skip : static_cast<Inner*>(root_)->skip) == 0);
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
      for (uint32_t j = 0; j + 1 < right->count; ++j) left->key[left->count + j] = std::move(right->key[j]);
      std::memcpy(left->child + left->count, right->child, right->count * sizeof(void*));
      left->count += right->count;
      recycle(right);
      parent->drop_separator(sep);
      // The merged node's range spans both; its children keep theirs.
      left->refit(path.skip_of(depth - 1, sep));
      continue;
    }
    // Rotate children through the parent's separator until both are even.
    const uint32_t total = left->count + right->count;
    const uint32_t want_left = total / 2;
    while (left->count < want_left) {
      left->key[left->count - 1] = std::move(parent->key[sep]);
      left->child[left->count] = right->child[0];
      ++left->count;
      parent->key[sep] = std::move(right->key[0]);
      for (uint32_t j = 0; j + 2 < right->count; ++j) right->key[j] = std::move(right->key[j + 1]);
      right->key[right->count - 2].clear();
      std::memmove(right->child, right->child + 1, (right->count - 1) * sizeof(void*));
      --right->count;
    }
    while (left->count > want_left) {
      for (uint32_t j = right->count - 1; j > 0; --j) right->key[j] = std::move(right->key[j - 1]);
      std::memmove(right->child + 1, right->child, right->count * sizeof(void*));
      right->key[0] = std::move(parent->key[sep]);
      right->child[0] = left->child[left->count - 1];
      ++right->count;
      parent->key[sep] = std::move(left->key[left->count - 2]);
      left->key[left->count - 2].clear();
      --left->count;
    }
    // The separator between the two moved, so both ranges changed.
    parent->part[sep] = key_part(parent->key[sep], parent->skip);
    left->refit(path.skip_of(depth - 1, sep));
    right->refit(path.skip_of(depth - 1, sep + 1));
    return;
  }
}

}  // namespace orvane::storage
