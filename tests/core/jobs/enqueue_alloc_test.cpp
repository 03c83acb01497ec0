// The cost of a keyed enqueue inside a transaction must not grow with the jobs
// the transaction staged before it. Counted in allocations, which a copy or a
// decode of each staged record would show (their keys, handlers and payloads
// are all longer than a string holds without one). This file replaces the
// global operator new, so it is built as an executable of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/temp_store.h"
#include "failing_allocator.h"
#include "jobs/jobs.h"

namespace orvane::jobs {
namespace {

namespace allocations = orvane::testing::allocations;

class EnqueueAllocTest : public orvane::testing::TempStore {
 protected:
  // Enqueues `count` jobs of keys not used before into `tx`; gives the
  // allocations they made.
  uint64_t enqueue_keyed(storage::Transaction& tx, int count) {
    allocations::arm(UINT64_MAX);
    for (int i = 0; i < count; ++i) {
      const Bytes key = "idempotency key number " + std::to_string(next_++);
      const JobSpec job_template{"a handler name longer than sixteen", Bytes(64, 'p'), 0, {}, 0, 3, 1000, key};
      auto id = enqueue_job_tx(tx, job_template, 0, "transactional");
      EXPECT_TRUE(id.ok());
    }
    const uint64_t seen = allocations::seen();
    (void)allocations::failed(UINT64_MAX);
    return seen;
  }

  int next_ = 0;
};

TEST_F(EnqueueAllocTest, KeyedEnqueuesCostTheSameAfterThousandsOfStagedJobs) {
  storage::StoreOptions relaxed;
  relaxed.durability = storage::Durability::Relaxed;
  reopen(relaxed);
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  enqueue_keyed(*tx, 100);
  const uint64_t early = enqueue_keyed(*tx, 100);
  enqueue_keyed(*tx, 3000);
  const uint64_t late = enqueue_keyed(*tx, 100);
  // A walk of the staged jobs would make the late ones cost some thirty times
  // as much; growing lists and map nodes account for a little more.
  EXPECT_LT(late, early * 3 / 2) << "early " << early << ", late " << late;
  ASSERT_TRUE(tx->commit().ok());
}

}  // namespace
}  // namespace orvane::jobs
