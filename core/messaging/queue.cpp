#include "messaging/queue.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "common/names.h"
#include "storage/derived/derived.h"

namespace orvane::queue {

using messaging::StagedWriteError;

std::string_view error_text(QueueErrorKind kind) {
  using Kind = QueueErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyName:
      return "queue name cannot be empty";
    case Kind::NameTooLong:
      return "queue name is too long";
    case Kind::PayloadTooLarge:
      return "queue payload is too large";
    case Kind::InvalidEncoding:
      return "queue record has invalid encoding";
    case Kind::IdSpaceExhausted:
      return "queue message id space is exhausted";
    case Kind::AttemptsExhausted:
      return "queue delivery attempt counter is exhausted";
    case Kind::TimeOverflow:
      return "queue time value overflowed";
    case Kind::CountOverflow:
      return "queue count overflowed";
    case Kind::MessageNotFound:
      return "queue message {0} was not found";
    case Kind::NotLeased:
      return "queue message {0} is not currently leased";
    case Kind::GenerationMismatch:
      return "lease generation mismatch for message {0}: expected {1}, provided {2}";
  }
  return "queue error";
}

namespace {

// The namespace of a queue: the queue prefix, then the name as a u32
// big-endian length and its bytes.
Bytes queue_namespace(BytesView name, size_t extra) {
  Bytes out;
  out.reserve(kQueuePrefix.size() + 4 + name.size() + extra);
  out.append(kQueuePrefix);
  put_key_component(out, name);
  return out;
}

// Where the name of a queue key ends, when `key` has the queue prefix and a
// name length that fits in it.
std::optional<size_t> name_end(BytesView key) {
  const size_t head = kQueuePrefix.size() + 4;
  if (key.size() < head || !starts_with(key, kQueuePrefix)) return std::nullopt;
  const uint64_t end = head + uint64_t{get_u32_be(key.data() + kQueuePrefix.size())};
  if (end > key.size()) return std::nullopt;
  return static_cast<size_t>(end);
}

// The queue error of a failed push body. Under push_with_options only Store
// and PayloadTooLarge can arise (the name and the counter were checked first);
// the rest map to their queue meaning all the same.
QueueError from_staged(const StagedWriteError& e) {
  using K = QueueError::Kind;
  return messaging::own_error<QueueError>(e, {K::Store, K::EmptyName, K::NameTooLong, K::PayloadTooLarge,
                                              K::InvalidEncoding, K::IdSpaceExhausted});
}

}  // namespace

Bytes message_key(BytesView name, uint64_t id) {
  Bytes key = queue_namespace(name, kMessageInfix.size() + 8);
  key.append(kMessageInfix);
  put_u64_be(key, id);
  return key;
}

bool is_message_key(BytesView key) {
  const auto end = name_end(key);
  return end && key.size() == *end + kMessageInfix.size() + 8 && key.substr(*end, kMessageInfix.size()) == kMessageInfix;
}

QueueResult<Bytes> encode_message(const QueueMessage& m) {
  if (!fits_u32_length(m.payload)) return fail(QueueError::Kind::PayloadTooLarge);
  Bytes out;
  out.reserve(kMessageFixedSize + m.payload.size());
  put_u8(out, 1);
  put_u8(out, static_cast<uint8_t>(m.state));
  put_u64_le(out, m.id);
  put_u32_le(out, m.attempts);
  put_i32_le(out, m.priority);
  put_i64_le(out, m.available_at_ms);
  put_i64_le(out, m.lease_until_ms);
  put_lp_bytes(out, m.payload);
  return out;
}

std::optional<QueueMessage> decode_message(BytesView value) {
  if (value.size() < kMessageFixedSize) return std::nullopt;
  const char* p = value.data();
  const uint8_t format = static_cast<uint8_t>(p[0]);
  const uint8_t state = static_cast<uint8_t>(p[1]);
  const uint64_t payload_len = get_u32_le(p + 34);
  if (format != 1 || state > static_cast<uint8_t>(MessageState::Dead) ||
      static_cast<uint64_t>(value.size()) != kMessageFixedSize + payload_len) {
    return std::nullopt;
  }
  QueueMessage m;
  m.state = static_cast<MessageState>(state);
  m.id = get_u64_le(p + 2);
  m.attempts = get_u32_le(p + 10);
  m.priority = get_le<int32_t>(p + 14);
  m.available_at_ms = get_i64_le(p + 18);
  m.lease_until_ms = get_i64_le(p + 26);
  m.payload = value.substr(kMessageFixedSize);
  return m;
}

// ---- The derived index ----------------------------------------------------------
//
// Per queue (built on first use from the queue's message range), every record
// under the queue's message prefix, by the key bytes after that prefix (the
// "suffix": 8 id bytes for every key a queue writes itself):
// - decoded messages in a treap ordered by (-priority, id from the value,
//   suffix), the order in which a walk of the range picks the best message.
//   Each node carries the least eligibility time of its subtree (ready:
//   available_at_ms, leased: lease_until_ms, dead: never), so the best message
//   eligible at any now_ms is one descent away, and the least available_at_ms
//   of its ready messages, so the oldest ready time is read at the root;
// - the counts per state, the dead suffixes in key order, and the suffixes
//   whose value does not decode.
// Eligibility is always compared with the caller's now_ms, which may go back
// and forth between calls: nothing is ever moved between "due" and "not due".

namespace {

// The least of some signed times, or none.
struct Least {
  bool any = false;
  int64_t value = 0;

  void take(const Least& other) {
    if (other.any && (!any || other.value < value)) *this = other;
  }
  bool reached_by(int64_t now_ms) const { return any && value <= now_ms; }
};

struct Node {
  // Sort key.
  int32_t priority = 0;
  uint64_t id = 0;
  Bytes suffix;
  size_t hash = 0;  // of the suffix, for NodeTable
  MessageState state = MessageState::Ready;
  // When the message itself becomes eligible (never for a dead one), and its
  // available_at_ms while it is ready.
  Least eligible;
  Least ready_at;
  // The same over the subtree.
  Least subtree_eligible;
  Least subtree_ready_at;
  uint64_t heap = 0;
  Node* left = nullptr;
  Node* right = nullptr;

  void set(const QueueMessage& m) {
    priority = m.priority;
    id = m.id;
    state = m.state;
    eligible = m.state == MessageState::Dead
                   ? Least{}
                   : Least{true, m.state == MessageState::Ready ? m.available_at_ms : m.lease_until_ms};
    ready_at = m.state == MessageState::Ready ? Least{true, m.available_at_ms} : Least{};
  }
};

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

bool due(const Node* n, int64_t now_ms) { return n != nullptr && n->subtree_eligible.reached_by(now_ms); }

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

// The first node in order that is eligible at `now_ms`, or null.
Node* first_due(Node* t, int64_t now_ms) {
  if (!due(t, now_ms)) return nullptr;
  while (true) {
    if (due(t->left, now_ms)) {
      t = t->left;
    } else if (t->eligible.reached_by(now_ms)) {
      return t;
    } else {
      t = t->right;
    }
  }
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

// One queue's part of the index.
class QueueState {
 public:
  QueueState() = default;
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;

  // The state of the records under `prefix` in the committed map, read in one
  // walk and ordered with one sort.
  static std::unique_ptr<QueueState> build(const storage::Store& store, BytesView prefix) {
    auto q = std::make_unique<QueueState>();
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
  // Whether some record under the prefix does not decode.
  bool has_bad_records() const { return !bad_.empty(); }
  // The suffix of the best message eligible at `now_ms`, or null.
  const Bytes* best_due(int64_t now_ms) const {
    const Node* n = first_due(root_, now_ms);
    return n == nullptr ? nullptr : &n->suffix;
  }
  const std::set<Bytes, std::less<>>& dead_suffixes() const { return dead_; }

  QueueResult<QueueStats> stats() const {
    QueueStats s;
    s.ready = ready_;
    s.leased = leased_;
    s.dead = dead_count_;
    uint64_t total = ready_;
    if (__builtin_add_overflow(total, leased_, &total) || __builtin_add_overflow(total, dead_count_, &total)) {
      return fail(QueueError::Kind::CountOverflow);
    }
    s.total = total;
    if (root_ != nullptr && root_->subtree_ready_at.any) s.oldest_ready_at_ms = root_->subtree_ready_at.value;
    return s;
  }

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
  Node* root_ = nullptr;
  uint64_t ready_ = 0;
  uint64_t leased_ = 0;
  uint64_t dead_count_ = 0;
  std::set<Bytes, std::less<>> dead_;
  std::set<Bytes, std::less<>> bad_;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

class QueueIndex final : public storage::DerivedIndex {
 public:
  // Builds nothing yet: each queue is read from the map when first asked for.
  explicit QueueIndex(const storage::Store& /*store*/) : DerivedIndex(Bytes(kQueuePrefix)) {}

  // The state of queue `name`, whose message keys begin with `prefix`, built
  // from the map on first use; null when the queue holds no record.
  QueueState* find(const storage::Store& store, BytesView name, BytesView prefix) {
    if (auto it = queues_.find(name); it != queues_.end()) return it->second.get();
    std::unique_ptr<QueueState> state = QueueState::build(store, prefix);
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
  std::unordered_map<Bytes, std::unique_ptr<QueueState>, BytesHash, BytesEqual> queues_;
};

}  // namespace

// ---- Queue -------------------------------------------------------------------------

Queue::Queue(storage::Store& store, BytesView name)
    : store_(&store),
      name_(name),
      next_key_(queue_namespace(name, kCounterSuffix.size())),
      message_prefix_(queue_namespace(name, kMessageInfix.size() + 8)) {
  next_key_.append(kCounterSuffix);
  message_prefix_.append(kMessageInfix);
}

QueueResult<Queue> Queue::make(storage::Store& store, BytesView name) {
  if (auto bad = check_name(name, QueueError::of(QueueError::Kind::EmptyName),
                            QueueError::of(QueueError::Kind::NameTooLong))) {
    return err(std::move(*bad));
  }
  return Queue(store, name);
}

Bytes Queue::message_key(uint64_t id) const { return queue::message_key(name_, id); }

QueueResult<uint64_t> Queue::next_id() const {
  const auto stored = store_->get(next_key_);
  if (!stored) return uint64_t{1};
  if (stored->size() != 8) return fail(QueueError::Kind::InvalidEncoding);
  return get_u64_le(stored->data());
}

QueueResult<uint64_t> Queue::push_with_options(BytesView payload, int64_t available_at_ms, int32_t priority) {
  // The committed counter is judged before the transaction begins, so that a
  // refused push begins none; push_in then reads the same counter through it.
  ORVANE_ASSIGN(const uint64_t id, next_id());
  if (!checked_next(id)) return fail(QueueError::Kind::IdSpaceExhausted);
  auto tx = store_->begin();
  if (!tx) return fail_store(std::move(tx).error());
  // A payload too long to encode drops the begun transaction uncommitted.
  auto pushed = push_in(*tx, payload, available_at_ms, priority);
  if (!pushed) return err(from_staged(pushed.error()));
  if (auto done = tx->commit(); !done) return fail_store(std::move(done).error());
  return *pushed;
}

messaging::StagedResult<uint64_t> Queue::push_in(storage::Transaction& tx, BytesView payload, int64_t available_at_ms,
                                                 int32_t priority) const {
  ORVANE_ASSIGN(const uint64_t id, messaging::take_counter(tx, next_key_, 1));
  QueueMessage m;
  m.id = id;
  m.priority = priority;
  m.available_at_ms = available_at_ms;
  m.payload = payload;
  auto value = encode_message(m);
  if (!value) return fail(StagedWriteError::Kind::PayloadTooLarge);
  if (auto put = tx.put_internal(message_key(id), *value); !put) {
    return fail_store(std::move(put).error());
  }
  return id;
}

messaging::StagedResult<uint64_t> push_queue(storage::Transaction& tx, BytesView name, BytesView payload,
                                             int64_t available_at_ms, int32_t priority) {
  auto q = Queue::make(tx.store(), name);
  if (!q) {
    const bool empty = q.error().kind == QueueError::Kind::EmptyName;
    return fail(empty ? StagedWriteError::Kind::EmptyName : StagedWriteError::Kind::NameTooLong);
  }
  // The message holds its id, so it is encoded once the id is taken; its one
  // failure, a payload too long, is found before the counter is read.
  if (!fits_u32_length(payload)) return fail(StagedWriteError::Kind::PayloadTooLarge);
  return q->push_in(tx, payload, available_at_ms, priority);
}

QueueResult<std::optional<ClaimedMessage>> Queue::claim(int64_t now_ms, int64_t lease_duration_ms) {
  const auto lease_until = add_duration(now_ms, lease_duration_ms);
  if (!lease_until) return fail(QueueError::Kind::TimeOverflow);
  QueueState* state = storage::derived_index<QueueIndex>(*store_).find(*store_, name_, message_prefix_);
  if (state == nullptr) return std::optional<ClaimedMessage>{};
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  const Bytes* suffix = state->best_due(now_ms);
  if (suffix == nullptr) return std::optional<ClaimedMessage>{};

  const Bytes key = message_prefix_ + *suffix;
  const auto stored = store_->get(key);
  std::optional<QueueMessage> m = stored ? decode_message(stored->view()) : std::nullopt;
  if (!m) return fail(QueueError::Kind::InvalidEncoding);
  if (m->attempts == UINT32_MAX) return fail(QueueError::Kind::AttemptsExhausted);
  m->state = MessageState::Leased;
  m->attempts += 1;
  m->lease_until_ms = *lease_until;
  ORVANE_ASSIGN(Bytes value, encode_message(*m));
  if (auto put = store_->put_internal(key, value); !put) return fail_store(std::move(put).error());
  storage::StoreMetrics::add(store_->metrics().queue_claims, 1);

  ClaimedMessage out;
  out.id = m->id;
  out.attempts = m->attempts;
  out.priority = m->priority;
  out.available_at_ms = m->available_at_ms;
  out.lease_until_ms = m->lease_until_ms;
  out.lease_generation = m->attempts;
  value.erase(0, kMessageFixedSize);  // the stored payload, without a second copy
  out.payload = std::move(value);
  return std::optional<ClaimedMessage>(std::move(out));
}

QueueResult<Queue::Lease> Queue::find_lease(uint64_t id, uint32_t lease_generation) const {
  Lease lease{message_key(id), {}};
  const auto stored = store_->get(lease.key);
  if (!stored) return err(QueueError::with_values(QueueError::Kind::MessageNotFound, id));
  const std::optional<QueueMessage> m = decode_message(stored->view());
  if (!m) return fail(QueueError::Kind::InvalidEncoding);
  if (m->state != MessageState::Leased) return err(QueueError::with_values(QueueError::Kind::NotLeased, m->id));
  if (m->attempts != lease_generation) {
    return err(QueueError::with_values(QueueError::Kind::GenerationMismatch, m->id, m->attempts, lease_generation));
  }
  lease.message = *m;
  return lease;
}

QueueResult<Unit> Queue::rewrite(const Lease& lease, MessageState state, int64_t available_at_ms) {
  QueueMessage m = lease.message;
  m.state = state;
  m.lease_until_ms = 0;
  m.available_at_ms = available_at_ms;
  ORVANE_ASSIGN(const Bytes value, encode_message(m));
  if (auto put = store_->put_internal(lease.key, value); !put) return fail_store(std::move(put).error());
  return Unit{};
}

QueueResult<Unit> Queue::ack(uint64_t id, uint32_t lease_generation) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  if (auto done = store_->delete_internal(lease.key); !done) return fail_store(std::move(done).error());
  storage::StoreMetrics::add(store_->metrics().queue_acks, 1);
  return Unit{};
}

QueueResult<Unit> Queue::nack(uint64_t id, uint32_t lease_generation, int64_t available_at_ms) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  return rewrite(lease, MessageState::Ready, available_at_ms);
}

QueueResult<Unit> Queue::dead_letter(uint64_t id, uint32_t lease_generation) {
  ORVANE_ASSIGN(const Lease lease, find_lease(id, lease_generation));
  return rewrite(lease, MessageState::Dead, lease.message.available_at_ms);
}

QueueResult<uint64_t> Queue::purge_dead() {
  const QueueState* state = storage::derived_index<QueueIndex>(*store_).find(*store_, name_, message_prefix_);
  if (state == nullptr) return uint64_t{0};
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  if (state->dead_suffixes().empty()) return uint64_t{0};
  // The keys are copied out first: the commit below changes the index.
  std::vector<Bytes> keys;
  keys.reserve(state->dead_suffixes().size());
  for (const Bytes& suffix : state->dead_suffixes()) keys.push_back(message_prefix_ + suffix);
  auto tx = store_->begin();
  if (!tx) return fail_store(std::move(tx).error());
  for (const Bytes& key : keys) {
    if (auto done = tx->delete_internal(key); !done) return fail_store(std::move(done).error());
  }
  if (auto done = tx->commit(); !done) return fail_store(std::move(done).error());
  return static_cast<uint64_t>(keys.size());
}

QueueResult<QueueStats> Queue::stats() {
  const QueueState* state = storage::derived_index<QueueIndex>(*store_).find(*store_, name_, message_prefix_);
  if (state == nullptr) return QueueStats{};
  if (state->has_bad_records()) return fail(QueueError::Kind::InvalidEncoding);
  return state->stats();
}

QueueResult<QueueStats> aggregate_stats(const storage::Store& store) {
  QueueStats stats;
  std::optional<QueueError::Kind> failure;
  store.walk_prefix(kQueuePrefix, false, [&](BytesView key, BytesView value) {
    if (!is_message_key(key)) return true;
    const std::optional<QueueMessage> m = decode_message(value);
    if (!m) {
      failure = QueueError::Kind::InvalidEncoding;
      return false;
    }
    uint64_t& by_state = m->state == MessageState::Ready    ? stats.ready
                         : m->state == MessageState::Leased ? stats.leased
                                                            : stats.dead;
    if (!checked_increment(stats.total) || !checked_increment(by_state)) {
      failure = QueueError::Kind::CountOverflow;
      return false;
    }
    if (m->state == MessageState::Ready &&
        (!stats.oldest_ready_at_ms || m->available_at_ms < *stats.oldest_ready_at_ms)) {
      stats.oldest_ready_at_ms = m->available_at_ms;
    }
    return true;
  });
  if (failure) return err(QueueError::of(*failure));
  return stats;
}

}  // namespace orvane::queue
