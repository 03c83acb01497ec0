#pragma once
// The in-memory index of the committed workflow instance records (a
// storage::RecordIndex on kInstancePrefix; nothing of it is stored).
//
// No key holds a timer or a parent, so without it a resume sweep or a child
// listing would decode every instance record. It keeps, for the decodable
// records, the timers of waiting instances by resume_at_ms (and those due at
// the latest sweep's time by key) and the instances that name a parent by
// (parent, created_at_ms, key); from its base, the number of records and the
// keys whose values do not decode. Records are identified by their store key,
// whose order is the order of a walk of the prefix; for every record the
// system writes the key ends in the id.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "storage/derived/record_index.h"
#include "storage/derived/timed_keys.h"
#include "storage/engine/engine.h"
#include "workflow/workflow.h"

namespace orvane::workflow {

class WorkflowIndex final : public storage::RecordIndex {
 public:
  explicit WorkflowIndex(const storage::Store& store);

  // The keys of the `limit` instances with the smallest keys among those
  // waiting on a timer with resume_at_ms <= now_ms, in key order. Costs the
  // keys returned and the timers that lie between the previous call's now_ms
  // and this one's.
  std::vector<Bytes> due_keys(int64_t now_ms, uint64_t limit);

  // The keys of the instances whose parent is `parent`, by created_at_ms
  // (signed) and then key.
  std::vector<Bytes> child_keys(const WorkflowId& parent) const;

 private:
  // An instance that names a parent.
  struct Child {
    WorkflowId parent_id;
    int64_t created_at_ms = 0;

    bool operator==(const Child&) const = default;
  };
  using Record = std::pair<const Bytes, Child>;

  // Children by parent, then created_at_ms, then key; a Parent probe compares
  // by parent alone, so equal_range gives one parent's children.
  struct Parent {
    const WorkflowId* id;
  };
  struct ChildOrder {
    using is_transparent = void;
    bool operator()(const Record* a, const Record* b) const;
    bool operator()(const Record* a, Parent p) const { return a->second.parent_id < *p.id; }
    bool operator()(Parent p, const Record* b) const { return *p.id < b->second.parent_id; }
  };

  bool stored(BytesView key, BytesView value) override;
  void removed(BytesView key) noexcept override;
  void remove_child(BytesView key) noexcept;

  storage::TimedKeys timers_;
  std::map<Bytes, Child, std::less<>> records_;  // the children
  std::set<const Record*, ChildOrder> children_;
};

}  // namespace orvane::workflow
