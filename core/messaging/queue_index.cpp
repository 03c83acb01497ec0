#include "messaging/queue_index.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/derived/derived.h"

namespace orvane::queue {

using queue_detail::name_end;
using queue_detail::Node;

namespace {

bool before(const Node& a, const Node& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.id != b.id) return a.id < b.id;
  return a.suffix < b.suffix;
}

void pull(Node* n) {
  n->subtree_eligible = n->eligible;
  n->subtree_ready_at = n->ready_at;
  for (const Node* child : {n->left, n->right}) {
    if (child == nullptr) continue;
    n->subtree_eligible.take(child->subtree_eligible);
    n->subtree_ready_at.take(child->subtree_ready_at);
  }
}

// Splits `t` into the nodes ordered before `pivot` and the rest.
void split(Node* t, const Node& pivot, Node*& lo, Node*& hi) {
  if (t == nullptr) {
    lo = hi = nullptr;
    return;
  }
  if (before(*t, pivot)) {
    split(t->right, pivot, t->right, hi);
    lo = t;
  } else {
    split(t->left, pivot, lo, t->left);
    hi = t;
  }
  pull(t);
}

// Joins two treaps whose nodes are all ordered `a` before `b`.
Node* merge(Node* a, Node* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (a->heap > b->heap) {
    a->right = merge(a->right, b);
    pull(a);
    return a;
  }
  b->left = merge(a, b->left);
  pull(b);
  return b;
}

Node* insert(Node* t, Node* n) {
  if (t == nullptr || n->heap > t->heap) {
    split(t, *n, n->left, n->right);
    pull(n);
    return n;
  }
  if (before(*n, *t)) {
    t->left = insert(t->left, n);
  } else {
    t->right = insert(t->right, n);
  }
  pull(t);
  return t;
}

Node* remove(Node* t, const Node* n) {
  if (t == n) return merge(t->left, t->right);
  if (before(*n, *t)) {
    t->left = remove(t->left, n);
  } else {
    t->right = remove(t->right, n);
  }
  pull(t);
  return t;
}

// Recomputes the subtree values on the path from `t` down to `n`, after the
// times of `n` changed (its place in the order did not).
void repull(Node* t, const Node* n) {
  if (t != n) repull(before(*n, *t) ? t->left : t->right, n);
  pull(t);
}

// The treap of `sorted` (in order, heaps set) in one pass: the nodes on the
// stack form the right spine; each node's subtree values are computed once
// its subtree is complete.
Node* build_treap(const std::vector<Node*>& sorted) {
  std::vector<Node*> spine;
  for (Node* n : sorted) {
    Node* last = nullptr;
    while (!spine.empty() && spine.back()->heap < n->heap) {
      last = spine.back();
      spine.pop_back();
      pull(last);
    }
    n->left = last;
    n->right = nullptr;
    if (!spine.empty()) spine.back()->right = n;
    spine.push_back(n);
  }
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) pull(*it);
  return spine.empty() ? nullptr : spine.front();
}

// The nodes of one queue by suffix. Nodes sit in chunks that never move (the
// treap links them by address), a removed node is kept for the next add, and
// an open-addressing table of node pointers, at most half full, finds a node
// by its suffix. A build adds every node into one chunk and a table sized
// once, with no allocation per node.
class NodeTable {
 public:
  NodeTable() = default;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  size_t size() const { return size_; }
  // Whether most nodes handed out are free again, so that moving the held
  // ones into a table of their own would give memory back.
  bool sparse() const { return allocated_ >= 1024 && size_ * 2 < allocated_; }

  // Makes room for `n` more nodes without a further allocation, other than
  // for suffixes too long to be held inline.
  void reserve(size_t n) {
    grow_table(size_ + n);
    if (chunk_size_ - chunk_used_ < n) add_chunk(n);
  }

  Node* find(BytesView suffix) const {
    if (size_ == 0) return nullptr;
    const size_t h = hash_of(suffix);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i] != nullptr; i = (i + 1) & mask) {
      if (slots_[i]->hash == h && slots_[i]->suffix == suffix) return slots_[i];
    }
    return nullptr;
  }

  // A node for `suffix`, which the table does not hold, unlinked; the caller
  // fills the rest. Throws std::bad_alloc, leaving the table as it was.
  Node& add(BytesView suffix) {
    grow_table(size_ + 1);
    Node* n = free_;
    if (n == nullptr) {
      if (chunk_used_ == chunk_size_) add_chunk(std::max<size_t>(64, allocated_ / 4));
      n = &chunks_.back()[chunk_used_];
    }
    n->suffix.assign(suffix);
    n->hash = hash_of(suffix);
    if (n == free_) {
      free_ = n->left;
    } else {
      ++chunk_used_;
    }
    n->left = n->right = nullptr;
    place(n);
    ++size_;
    return *n;
  }

  void swap(NodeTable& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(chunk_size_, other.chunk_size_);
    std::swap(chunk_used_, other.chunk_used_);
    std::swap(allocated_, other.allocated_);
    std::swap(free_, other.free_);
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  // Takes `n`, a node of this table, out; it is kept for a later add.
  void remove(Node& n) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t hole = n.hash & mask;
    while (slots_[hole] != &n) hole = (hole + 1) & mask;
    // Entries after the hole that would no longer be reached from their home
    // slot move back into it.
    for (size_t j = (hole + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
      const size_t home = slots_[j]->hash & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = nullptr;
    --size_;
    n.left = free_;
    free_ = &n;
  }

 private:
  static size_t hash_of(BytesView suffix) { return std::hash<BytesView>{}(suffix); }

  void place(Node* n) noexcept {
    const size_t mask = slots_.size() - 1;
    size_t i = n->hash & mask;
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = n;
  }

  // Makes the table hold `count` nodes at most half full.
  void grow_table(size_t count) {
    if (count * 2 <= slots_.size()) return;
    size_t want = std::max<size_t>(16, slots_.size());
    while (want < count * 2) want *= 2;
    std::vector<Node*> old(want, nullptr);
    old.swap(slots_);
    for (Node* n : old) {
      if (n != nullptr) place(n);
    }
  }

  void add_chunk(size_t n) {
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(std::make_unique<Node[]>(n));
    chunk_size_ = n;
    chunk_used_ = 0;
    allocated_ += n;
  }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  size_t chunk_size_ = 0;  // of the last chunk
  size_t chunk_used_ = 0;  // nodes of the last chunk handed out
  size_t allocated_ = 0;
  Node* free_ = nullptr;   // removed nodes, linked through `left`
  std::vector<Node*> slots_;
  size_t size_ = 0;
};

// Hashing and equality over Bytes that also take a BytesView, so lookups by a
// view into a changed key allocate nothing.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(BytesView v) const noexcept { return std::hash<BytesView>{}(v); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(BytesView a, BytesView b) const noexcept { return a == b; }
};

// One queue's part of the index as the index keeps it: the state the queue
// operations read, with the node table behind its treap.
class IndexedQueue final : public QueueState {
 public:
  IndexedQueue() = default;

  // The state of the records under `prefix` in the committed map, read in one
  // walk and ordered with one sort.
  static std::unique_ptr<IndexedQueue> build(const storage::Store& store, BytesView prefix) {
    auto q = std::make_unique<IndexedQueue>();
    size_t records = 0;
    store.walk_prefix(prefix, false, [&](BytesView, BytesView) {
      ++records;
      return true;
    });
    q->nodes_.reserve(records);
    // Sorted by values copied next to the nodes: a node is only read on a tie.
    struct Item {
      int32_t priority;
      uint64_t id;
      Node* node;
    };
    std::vector<Item> items;
    items.reserve(records);
    store.walk_prefix(prefix, false, [&](BytesView key, BytesView value) {
      const BytesView suffix = key.substr(prefix.size());
      const std::optional<QueueMessage> m = decode_message(value);
      if (!m) {
        q->bad_.emplace_hint(q->bad_.end(), suffix);  // the walk comes in key order
        return true;
      }
      Node& n = q->nodes_.add(suffix);
      q->adopt(n, *m, true);
      items.push_back(Item{m->priority, m->id, &n});
      return true;
    });
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (a.priority != b.priority) return a.priority > b.priority;
      if (a.id != b.id) return a.id < b.id;
      return a.node->suffix < b.node->suffix;
    });
    std::vector<Node*> sorted;
    sorted.reserve(items.size());
    for (const Item& item : items) sorted.push_back(item.node);
    q->root_ = build_treap(sorted);
    return q;
  }

  // Takes the record `suffix` with its new value. A message whose order is
  // unchanged (a claim, nack or dead-letter) keeps its node.
  void put(BytesView suffix, BytesView value) {
    const std::optional<QueueMessage> m = decode_message(value);
    Node* found = nodes_.find(suffix);
    if (m && found != nullptr && found->priority == m->priority && found->id == m->id) {
      Node& n = *found;
      if (m->state == MessageState::Dead && n.state != MessageState::Dead) dead_.emplace(suffix);
      if (m->state != MessageState::Dead && n.state == MessageState::Dead) dead_.erase(dead_.find(suffix));
      count(n.state) -= 1;
      count(m->state) += 1;
      n.set(*m);
      repull(root_, &n);
      return;
    }
    erase(suffix);
    if (!m) {
      bad_.emplace(suffix);
      return;
    }
    Node& added = nodes_.add(suffix);
    try {
      adopt(added, *m, false);
    } catch (...) {
      nodes_.remove(added);
      throw;
    }
    root_ = insert(root_, &added);
  }

  // Forgets the record `suffix`, if held.
  void erase(BytesView suffix) {
    if (auto bad = bad_.find(suffix); bad != bad_.end()) {
      bad_.erase(bad);
      return;
    }
    Node* found = nodes_.find(suffix);
    if (found == nullptr) return;
    Node& n = *found;
    root_ = remove(root_, &n);
    if (n.state == MessageState::Dead) dead_.erase(dead_.find(suffix));
    count(n.state) -= 1;
    nodes_.remove(n);
    if (nodes_.sparse()) compact();
  }

  bool empty() const { return nodes_.size() == 0 && bad_.empty(); }

 private:
  uint64_t& count(MessageState state) {
    return state == MessageState::Ready ? ready_ : state == MessageState::Leased ? leased_ : dead_count_;
  }

  // Fills the new node `n` (not yet in the treap) and counts it.
  // `in_order`: suffixes arrive in ascending order (the build's walk).
  void adopt(Node& n, const QueueMessage& m, bool in_order) {
    n.set(m);
    n.heap = next_heap();
    n.left = n.right = nullptr;
    if (m.state == MessageState::Dead) {
      if (in_order) {
        dead_.emplace_hint(dead_.end(), n.suffix);
      } else {
        dead_.emplace(n.suffix);
      }
    }
    count(m.state) += 1;
  }

  // Moves the held nodes into a table of their own, in one chunk, and links
  // them into the same treap again (the same order and heap priorities). Out
  // of memory, it leaves everything as it was.
  void compact() noexcept {
    try {
      std::vector<Node*> in_order;
      in_order.reserve(nodes_.size());
      std::vector<Node*> path;
      for (Node* t = root_; t != nullptr || !path.empty(); t = t->right) {
        for (; t != nullptr; t = t->left) path.push_back(t);
        t = path.back();
        path.pop_back();
        in_order.push_back(t);
      }
      NodeTable moved;
      moved.reserve(in_order.size());
      for (Node*& n : in_order) {
        Node& copy = moved.add(n->suffix);
        copy.priority = n->priority;
        copy.id = n->id;
        copy.state = n->state;
        copy.eligible = n->eligible;
        copy.ready_at = n->ready_at;
        copy.heap = n->heap;
        n = &copy;
      }
      root_ = build_treap(in_order);
      nodes_.swap(moved);
    } catch (const std::bad_alloc&) {
    }
  }

  // Heap priorities of the treap (xorshift64*): no input shapes the tree.
  uint64_t next_heap() {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_ * 0x2545F4914F6CDD1Dull;
  }

  NodeTable nodes_;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

class QueueIndex final : public storage::DerivedIndex {
 public:
  // Builds nothing yet: each queue is read from the map when first asked for.
  explicit QueueIndex(const storage::Store& /*store*/) : DerivedIndex(Bytes(kQueuePrefix)) {}

  // The state of queue `name`, whose message keys begin with `prefix`, built
  // from the map on first use; null when the queue holds no record.
  IndexedQueue* find(const storage::Store& store, BytesView name, BytesView prefix) {
    if (auto it = queues_.find(name); it != queues_.end()) return it->second.get();
    std::unique_ptr<IndexedQueue> state = IndexedQueue::build(store, prefix);
    if (state->empty()) return nullptr;
    return queues_.emplace(Bytes(name), std::move(state)).first->second.get();
  }

  // Changes of queues not built yet are left to the map; a built queue that
  // holds no record any more is dropped.
  void on_commit(std::span<const storage::CommittedChange> changes) noexcept override {
    if (queues_.empty()) return;
    try {
      for (const storage::CommittedChange& c : changes) {
        const auto end = name_end(c.key);
        if (!end || c.key.substr(*end, kMessageInfix.size()) != kMessageInfix) continue;
        const size_t name_at = kQueuePrefix.size() + 4;
        auto it = queues_.find(c.key.substr(name_at, *end - name_at));
        if (it == queues_.end()) continue;
        const BytesView suffix = c.key.substr(*end + kMessageInfix.size());
        if (c.value) {
          it->second->put(suffix, *c.value);
        } else {
          it->second->erase(suffix);
          if (it->second->empty()) queues_.erase(it);
        }
      }
    } catch (...) {
      mark_stale();
    }
  }

 private:
  std::unordered_map<Bytes, std::unique_ptr<IndexedQueue>, BytesHash, BytesEqual> queues_;
};

}  // namespace

const QueueState* find_queue(storage::Store& store, BytesView name, BytesView prefix) {
  return storage::derived_index<QueueIndex>(store).find(store, name, prefix);
}

}  // namespace orvane::queue
