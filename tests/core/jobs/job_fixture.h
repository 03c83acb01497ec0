#pragma once
// A store with jobs of chosen ids and fields, written as records directly (with
// their first history entry), for tests that need exact ids, states and times.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/temp_store.h"
#include "jobs/jobs.h"

namespace orvane::jobs::testing {

// A ready job of handler "h" whose id is 16 copies of `id_byte`.
inline DurableJob job_with_id(uint8_t id_byte) {
  DurableJob job;
  job.id.fill(static_cast<char>(id_byte));
  job.handler = Bytes(1, 'h');
  job.payload = Bytes(1, 'p');
  job.max_attempts = 3;
  job.retry_backoff_ms = 1000;
  return job;
}

// Every committed pair under `prefix`, in key order.
inline std::vector<std::pair<Bytes, Bytes>> pairs_under(const storage::Store& store, BytesView prefix) {
  return store.scan_prefix(prefix);
}

// Every job record and history entry of `store`.
inline std::vector<std::pair<Bytes, Bytes>> job_pairs(const storage::Store& store) {
  auto out = pairs_under(store, kJobPrefix);
  auto history = pairs_under(store, kJobHistoryPrefix);
  out.insert(out.end(), history.begin(), history.end());
  return out;
}

// Commits `job` as it is, with a "submitted" entry of sequence 0.
inline void write_job(storage::Store& store, const DurableJob& job) {
  auto tx = store.begin();
  ASSERT_TRUE(tx.ok());
  auto value = encode_job(job);
  ASSERT_TRUE(value.ok());
  ASSERT_TRUE(tx->put_internal(job_key(job.id), *value).ok());
  ASSERT_TRUE(append_history_tx(*tx, job.id, 0, JobHistoryEntry{0, 0, 0, ""}).ok());
  ASSERT_TRUE(tx->commit().ok());
}

class JobStore : public orvane::testing::TempStore {
 protected:
  void put_job(const DurableJob& job) { write_job(store(), job); }

  DurableJob stored(const JobId& id) {
    auto job = get_job(store(), id);
    EXPECT_TRUE(job.ok() && job->has_value());
    return job.ok() && job->has_value() ? **job : DurableJob{};
  }

  std::vector<JobHistoryEntry> history_of(const JobId& id) {
    auto h = job_history(store(), id);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::vector<JobHistoryEntry>{};
  }
};

}  // namespace orvane::jobs::testing
