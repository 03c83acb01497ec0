#pragma once
// A store with workflow instances of chosen ids and fields, written as records
// directly (with a history of chosen length), for tests that need exact ids,
// states, waits and times; and the walk that reads back every workflow record.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/temp_store.h"
#include "workflow/workflow.h"

namespace orvane::workflow::testing {

// Every workflow record (instances and histories) lives under this prefix.
inline const Bytes kWorkflowSpace("\xFFmlx:wf:", 8);

// The id made of 16 copies of `b`.
inline WorkflowId id_of(uint8_t b) {
  WorkflowId id;
  id.fill(static_cast<char>(b));
  return id;
}

// A running instance of type "t" at step "s", created and updated at 0.
inline WorkflowInstance instance_of(uint8_t id_byte) {
  WorkflowInstance w;
  w.id = id_of(id_byte);
  w.workflow_type = Bytes(1, 't');
  w.current_step = Bytes(1, 's');
  return w;
}

// Every committed pair under `prefix`, in key order.
inline std::vector<std::pair<Bytes, Bytes>> pairs_under(const storage::Store& store, BytesView prefix) {
  return store.scan_prefix(prefix);
}

inline std::vector<std::pair<Bytes, Bytes>> workflow_pairs(const storage::Store& store) {
  return pairs_under(store, kWorkflowSpace);
}

// Commits `w` as it is with history entries 0 .. entries - 1 ("created" first,
// then "step_changed").
inline void write_instance(storage::Store& store, const WorkflowInstance& w, uint64_t entries = 1) {
  auto tx = store.begin();
  ASSERT_TRUE(tx.ok());
  auto value = encode_instance(w);
  ASSERT_TRUE(value.ok());
  ASSERT_TRUE(tx->put_internal(instance_key(w.id), *value).ok());
  for (uint64_t seq = 0; seq < entries; ++seq) {
    auto entry = encode_history({seq, w.created_at_ms, static_cast<uint8_t>(seq == 0 ? 0 : 1), ""});
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(tx->put_internal(history_key(w.id, seq), *entry).ok());
  }
  ASSERT_TRUE(tx->commit().ok());
}

class WorkflowStore : public orvane::testing::TempStore {
 protected:
  void put_instance(const WorkflowInstance& w, uint64_t entries = 1) { write_instance(store(), w, entries); }

  // Starts over on an empty store file.
  void fresh() {
    store_.reset();
    std::filesystem::remove(path_);
    reopen();
  }

  WorkflowInstance stored(const WorkflowId& id) {
    auto w = get_workflow(store(), id);
    EXPECT_TRUE(w.ok() && w->has_value());
    return w.ok() && w->has_value() ? **w : WorkflowInstance{};
  }

  std::vector<WorkflowHistoryEntry> history_of(const WorkflowId& id) {
    auto h = workflow_history(store(), id);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::vector<WorkflowHistoryEntry>{};
  }
};

}  // namespace orvane::workflow::testing
