// Queue operations when memory runs out. Every allocation of a push, claim,
// nack, dead-letter, ack and purge is failed in turn (the commit's own, and
// those of the queue index as it follows the commit); after each failure the
// answers of the queue must still be those of a walk of its records. This
// file replaces the global operator new, so it is built as an executable of
// its own.

#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "core/temp_store.h"
#include "failing_allocator.h"
#include "messaging/queue.h"
#include "queue_reference.h"

namespace orvane::queue {
namespace {

using testing::expect_same_stats;
using testing::reference;

class QueueAllocTest : public orvane::testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    storage::StoreOptions unsynced;
    unsynced.durability = storage::Durability::Relaxed;
    reopen(unsynced);
  }

  Queue queue() { return Queue::make(store(), "q").value(); }

  // The queue's statistics and its next claim agree with a walk of its
  // records (the claim is judged by its stats, not made).
  void expect_matches_walk(const std::string& where) {
    const auto want = reference(store(), "q", kNow);
    auto stats = queue().stats();
    ASSERT_TRUE(stats.ok()) << where;
    expect_same_stats(*stats, want.stats, where);
  }

  // Runs `op` with its first, second, ... allocation failing until it runs
  // through; after each try the queue must match a walk of its records.
  void fail_in_turn(const char* name, const std::function<void()>& op) {
    for (uint64_t nth = 1;; ++nth) {
      const std::string where = std::string(name) + Bytes(", allocation ").append(std::to_string(nth));
      orvane::testing::allocations::arm(nth);
      try {
        op();
      } catch (const std::bad_alloc&) {
      }
      const bool hit = orvane::testing::allocations::failed(nth);
      ASSERT_NO_FATAL_FAILURE(expect_matches_walk(where));
      if (!hit) return;
    }
  }

  static constexpr int64_t kNow = 100;
};

TEST_F(QueueAllocTest, EveryFailedAllocationLeavesTheQueueAnsweringAsItsRecords) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue().push_with_options("m", i, i % 2).ok());
  expect_matches_walk("before");  // builds the index

  fail_in_turn("push", [&] { (void)queue().push_with_options("pushed", 0, 5); });
  fail_in_turn("claim", [&] { (void)queue().claim(kNow, 10); });
  // A message in a lease (tries that failed only after their commit leave
  // their claim made, so there may be several).
  auto leased = [&] {
    const auto stored = store().scan_prefix(testing::message_prefix("q"));
    for (const auto& [key, value] : stored) {
      const auto m = decode_message(value);
      if (m && m->state == MessageState::Leased) return *m;
    }
    return QueueMessage{};
  };
  const QueueMessage first = leased();
  ASSERT_NE(first.id, 0u);
  fail_in_turn("nack", [&] { (void)queue().nack(first.id, first.attempts, kNow); });
  fail_in_turn("claim again", [&] { (void)queue().claim(kNow, 10); });
  const QueueMessage second = leased();
  fail_in_turn("dead-letter", [&] { (void)queue().dead_letter(second.id, second.attempts); });
  fail_in_turn("claim a third time", [&] { (void)queue().claim(kNow, 10); });
  const QueueMessage third = leased();
  fail_in_turn("ack", [&] { (void)queue().ack(third.id, third.attempts); });
  fail_in_turn("purge", [&] { (void)queue().purge_dead(); });

  // Every remaining message comes out in the order of the walk.
  for (int64_t now = kNow;; ++now) {
    const auto want = reference(store(), "q", now);
    auto got = queue().claim(now, 1000);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->has_value(), want.best_key.has_value());
    if (!want.best_key) break;
    EXPECT_EQ((*got)->id, want.best.id);
  }
}

}  // namespace
}  // namespace orvane::queue
