#pragma once
// The in-memory index of the queues (a storage::DerivedIndex on kQueuePrefix;
// nothing of it is stored), from which claims, statistics and purges are
// answered without a walk of the queue. This header holds what the queue
// operations read of it; queue_index.cpp builds it and keeps it current.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

#include "common/bytes.h"
#include "messaging/queue_record.h"
#include "storage/engine/engine.h"

namespace orvane::queue {

// The treap nodes and the descent of a claim, inline for the claim.
namespace queue_detail {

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

inline bool due(const Node* n, int64_t now_ms) { return n != nullptr && n->subtree_eligible.reached_by(now_ms); }

// The first node in order that is eligible at `now_ms`, or null.
inline Node* first_due(Node* t, int64_t now_ms) {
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

}  // namespace queue_detail

// What the queue operations read of one queue's part of the index. Only the
// index (queue_index.cpp) makes, fills and changes one.
class QueueState {
 public:
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;

  // Whether some record under the prefix does not decode.
  bool has_bad_records() const { return !bad_.empty(); }
  // The suffix of the best message eligible at `now_ms`, or null.
  const Bytes* best_due(int64_t now_ms) const {
    const queue_detail::Node* n = queue_detail::first_due(root_, now_ms);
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

 protected:
  QueueState() = default;
  ~QueueState() = default;

  queue_detail::Node* root_ = nullptr;
  uint64_t ready_ = 0;
  uint64_t leased_ = 0;
  uint64_t dead_count_ = 0;
  std::set<Bytes, std::less<>> dead_;
  std::set<Bytes, std::less<>> bad_;
};

// The state of queue `name` of `store`, whose message keys begin with
// `prefix`, built from the map on first use; null when the queue holds no
// record.
const QueueState* find_queue(storage::Store& store, BytesView name, BytesView prefix);

}  // namespace orvane::queue
