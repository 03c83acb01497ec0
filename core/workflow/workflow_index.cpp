#include "workflow/workflow_index.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace orvane::workflow {

bool WorkflowIndex::TimerOrder::operator()(const Record* a, const Record* b) const {
  return std::tie(*a->second.resume_at_ms, a->first) < std::tie(*b->second.resume_at_ms, b->first);
}

bool WorkflowIndex::ChildOrder::operator()(const Record* a, const Record* b) const {
  const Entry& x = a->second;
  const Entry& y = b->second;
  return std::tie(*x.parent_id, x.created_at_ms, a->first) < std::tie(*y.parent_id, y.created_at_ms, b->first);
}

WorkflowIndex::WorkflowIndex(const storage::Store& store) : RecordIndex(Bytes(kInstancePrefix)) { build(store); }

bool WorkflowIndex::stored(BytesView key, BytesView value) {
  const std::optional<InstanceView> fields = parse_instance(value);
  if (!fields) return false;  // the caller forgets the key
  Entry entry;
  if (fields->status == WorkflowStatus::Waiting && fields->wait == WorkflowWait::Kind::Timer) {
    entry.resume_at_ms = fields->resume_at_ms;
  }
  if (fields->parent_id) {
    entry.parent_id = id_from_view(*fields->parent_id);
    entry.created_at_ms = fields->created_at_ms;
  }
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (!entry.resume_at_ms && !entry.parent_id) return true;
    it = records_.emplace(Bytes(key), entry).first;
    // Should an insertion below throw, removed() still finds what was linked
    // (erasing an absent element does nothing), and the index goes stale.
    if (entry.resume_at_ms) timers_.insert(&*it);
    if (entry.parent_id) children_.insert(&*it);
    return true;
  }
  // A transition mostly keeps the parent and creation time, and changes the
  // timer or nothing: only what changed is moved.
  if (!entry.resume_at_ms && !entry.parent_id) {
    removed(key);
    return true;
  }
  const Record* record = &*it;
  Entry& old = it->second;
  const bool same_child = old.parent_id == entry.parent_id && old.created_at_ms == entry.created_at_ms;
  if (old.resume_at_ms != entry.resume_at_ms) {
    if (old.resume_at_ms) timers_.erase(record);
    old.resume_at_ms = entry.resume_at_ms;
    if (old.resume_at_ms) timers_.insert(record);
  }
  if (!same_child) {
    if (old.parent_id) children_.erase(record);
    old.parent_id = entry.parent_id;
    old.created_at_ms = entry.created_at_ms;
    if (old.parent_id) children_.insert(record);
  }
  return true;
}

void WorkflowIndex::removed(BytesView key) noexcept {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  const Record* record = &*it;
  if (record->second.resume_at_ms) timers_.erase(record);
  if (record->second.parent_id) children_.erase(record);
  records_.erase(it);
}

std::vector<Bytes> WorkflowIndex::due_keys(int64_t now_ms, uint64_t limit) const {
  if (limit == 0) return {};
  // A max-heap of the smallest keys met so far.
  const auto key_less = [](const Bytes* a, const Bytes* b) { return *a < *b; };
  std::priority_queue<const Bytes*, std::vector<const Bytes*>, decltype(key_less)> best(key_less);
  for (const Record* r : timers_) {
    if (*r->second.resume_at_ms > now_ms) break;
    if (best.size() < limit) {
      best.push(&r->first);
    } else if (r->first < *best.top()) {
      best.pop();
      best.push(&r->first);
    }
  }
  std::vector<Bytes> keys(best.size());
  for (size_t i = keys.size(); i > 0; --i) {
    keys[i - 1] = *best.top();
    best.pop();
  }
  return keys;
}

std::vector<Bytes> WorkflowIndex::child_keys(const WorkflowId& parent) const {
  std::vector<Bytes> keys;
  auto [first, last] = children_.equal_range(Parent{&parent});
  for (auto it = first; it != last; ++it) keys.push_back((*it)->first);
  return keys;
}

}  // namespace orvane::workflow
