/*
 * Keeps the timer and child parts of the instance index in step with the records its base reports
 * as stored or removed. Each stored value is parsed in place: a record waiting on a timer is set
 * in timers_, any other is erased from it, and a record naming a parent gets one entry in
 * records_, whose address children_ keeps in order.
 */
#include "workflow/workflow_index.h"

#include <tuple>

namespace orvane::workflow {

// The key breaks ties, so two children of one parent with the same creation time never collide in
// the set.
bool WorkflowIndex::ChildOrder::operator()(const Record* a, const Record* b) const {
  const Child& x = a->second;
  const Child& y = b->second;
  return std::tie(x.parent_id, x.created_at_ms, a->first) < std::tie(y.parent_id, y.created_at_ms, b->first);
}

WorkflowIndex::WorkflowIndex(const storage::Store& store) : RecordIndex(Bytes(kInstancePrefix)) { build(store); }

bool WorkflowIndex::stored(BytesView key, BytesView value) {
  const std::optional<InstanceView> fields = parse_instance(value);
  if (!fields) return false;  // the caller forgets the key
  if (fields->status == WorkflowStatus::Waiting && fields->wait == WorkflowWait::Kind::Timer) {
    timers_.set(key, fields->resume_at_ms);
  } else {
    timers_.erase(key);
  }
  if (!fields->parent_id) {
    remove_child(key);
    return true;
  }
  // A transition keeps the parent and creation time: the child stays put.
  const Child child{id_from_view(*fields->parent_id), fields->created_at_ms};
  auto it = records_.find(key);
  if (it != records_.end()) {
    if (it->second == child) return true;
    remove_child(key);
  }
  // children_ holds pointers to map nodes, which stay valid until their entry is erased.
  it = records_.emplace(Bytes(key), child).first;
  // On a throwing insert the new entry is erased again, so records_ and children_ hold the same
  // keys.
  try {
    children_.insert(&*it);
  } catch (...) {
    records_.erase(it);
    throw;
  }
  return true;
}

void WorkflowIndex::remove_child(BytesView key) noexcept {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  // The set entry goes first, while the node it points to still exists.
  children_.erase(&*it);
  records_.erase(it);
}

void WorkflowIndex::removed(BytesView key) noexcept {
  timers_.erase(key);
  remove_child(key);
}

std::vector<Bytes> WorkflowIndex::due_keys(int64_t now_ms, uint64_t limit) {
  // A limit of 0 returns before advance_to, so timers_ is not moved.
  if (limit == 0) return {};
  timers_.advance_to(now_ms);
  return timers_.first_due(limit);
}

std::vector<Bytes> WorkflowIndex::child_keys(const WorkflowId& parent) const {
  std::vector<Bytes> keys;
  auto [first, last] = children_.equal_range(Parent{&parent});
  for (auto it = first; it != last; ++it) keys.push_back((*it)->first);
  return keys;
}

}  // namespace orvane::workflow
