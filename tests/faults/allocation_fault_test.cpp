// Failing every allocation of a commit in turn: a commit that cannot allocate
// fails whole before its commit record, or, past the record, leaves a map that
// is sound (each operation taken whole or not at all) and a store that refuses
// writes until a reopen replays the whole transaction.

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "failing_allocator.h"
#include "fault_harness.h"
#include "storage/engine/cdc.h"

namespace orvane::faults {
namespace {

using storage::EngineStatus;
using storage::Store;
using storage::Transaction;

using testing::allocations::arm;
using testing::allocations::failed;

Bytes long_key(const char* head, int i) {
  // Longer than a string's inline buffer, so that separators made from these
  // keys need memory of their own.
  return Bytes(head) + "-a-key-longer-than-sixteen-bytes-" + std::to_string(100000 + i);
}

// A baseline with enough keys for a tree of several levels.
void write_baseline(const std::string& path) {
  auto s = Store::open(path);
  ASSERT_TRUE(s.ok());
  auto tx = (*s)->begin().value();
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(tx.put(long_key("base", i), std::to_string(i)).ok());
  ASSERT_TRUE(tx.commit().ok());
}

// Stages a transaction that splits leaves, replaces values and deletes a run
// of keys long enough for leaves to borrow and merge.
void stage(Transaction& tx) {
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(tx.put(long_key("base", i * 41 + 3) + "+", "new").ok());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.put(long_key("base", i * 3), "replaced with a longer value").ok());
  for (int i = 2000; i < 2300; ++i) ASSERT_TRUE(tx.delete_internal(long_key("base", i)).ok());
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(tx.put(long_key("zz-tail", i), "appended").ok());
}

struct Attempt {
  bool hit = false;    // the armed allocation failed
  bool threw = false;  // commit let the failure through (before its commit record)
  EngineStatus status;
};

// Commits the staged transaction on `s` with the `nth` allocation failing (0:
// none); gives the number of allocations the commit made in `seen`.
Attempt commit_with_failure(Store& s, uint64_t nth, uint64_t* seen = nullptr) {
  Attempt a;
  auto tx = s.begin().value();
  stage(tx);
  arm(nth == 0 ? UINT64_MAX : nth);
  try {
    a.status = tx.commit();
  } catch (const std::bad_alloc&) {
    a.threw = true;
  }
  if (seen != nullptr) *seen = testing::allocations::seen();
  a.hit = failed(nth);
  return a;  // the transaction is dropped here, as the binding drops it
}

// After a failure that left the store at `before`: the store holds it, takes a
// write, and reopens as it was left.
void expect_unchanged_and_going_on(std::unique_ptr<Store> s, const std::string& p, const Content& before) {
  EXPECT_EQ(content(*s), before);
  ASSERT_TRUE(s->put("after", "ok").ok());
  const Content expected = content(*s);
  s.reset();
  EXPECT_EQ(reopen_content(p), expected);
}

class AllocationFaults : public FaultTest {};

TEST_F(AllocationFaults, ACommitFailsWholeOrLeavesASoundMapAndRefusesWrites) {
  const std::string p = path("alloc.orvane");
  write_baseline(p);
  const Bytes baseline = read_file(p);
  Content before, golden;
  uint64_t total = 0;
  {
    auto s = Store::open(p).value();
    before = content(*s);
    ASSERT_TRUE(commit_with_failure(*s, 0, &total).status.ok());
    golden = content(*s);
  }
  ASSERT_GT(total, 100u);

  bool applied_in_part = false;
  for (uint64_t nth = 1; nth <= total + 1; ++nth) {
    SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of " << total);
    write_file(p, baseline);
    auto s = Store::open(p).value();
    const Attempt a = commit_with_failure(*s, nth);
    if (!a.hit) {
      ASSERT_TRUE(a.status.ok()) << a.status.error().message();
      EXPECT_EQ(content(*s), golden);
      continue;
    }
    if (a.threw || !a.status.ok()) {
      // Failed before its commit record: nothing changed, and the store goes on.
      expect_unchanged_and_going_on(std::move(s), p, before);
      if (HasFailure()) return;
      continue;
    }
    // The commit record is durable. Every pair the map holds is readable, in
    // order, and the tree and its hash index agree (a freed entry would show
    // here, or to the sanitizers).
    const std::string problem = s->map().check_invariants();
    EXPECT_TRUE(problem.empty()) << problem;
    const Content now = content(*s);
    EXPECT_EQ(s->key_count(), now.size());
    for (const auto& [k, v] : now) EXPECT_EQ(s->get(k).value_or(storage::ReadValue::viewing("<missing>")), v);
    if (now != golden) {
      applied_in_part = true;
      auto refused = s->put("after", "no");
      ASSERT_FALSE(refused.ok()) << "a store whose map missed part of a commit took a write";
      EXPECT_EQ(refused.error().message(),
                "I/O error: store refuses writes after a failed write or sync; it must be reopened");
    }
    s.reset();
    EXPECT_EQ(reopen_content(p), golden) << "reopening replays the whole transaction";
    if (HasFailure()) return;
  }
  EXPECT_TRUE(applied_in_part) << "no failure struck the apply step";
}


// Failing every allocation of staging in turn: the write that cannot allocate
// throws, the dropped transaction leaves the store as it was, and nothing it
// made is lost track of (values this large take entries of their own, so a
// leaked one shows to the leak checker of the sanitizer build).
TEST_F(AllocationFaults, StagingThatRunsOutOfMemoryLeavesNothing) {
  const Bytes big(3000, 'v');
  const auto stage_puts = [&](Transaction& tx) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.put(long_key("staged", i), big).ok());
  };
  // A new store each time, so that the transaction's lists start empty and grow.
  const auto fresh_store = [&](const std::string& p) {
    auto s = Store::open(p).value();
    EXPECT_TRUE(s->put("before", "1").ok());
    return s;
  };
  uint64_t total = 0;
  {
    auto s = fresh_store(path("count.orvane"));
    auto tx = s->begin().value();
    arm(UINT64_MAX);
    stage_puts(tx);
    total = testing::allocations::seen();
    failed(0);
  }
  ASSERT_GT(total, 40u);
  for (uint64_t nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of " << total);
    const std::string p = path("staging-" + std::to_string(nth) + ".orvane");
    auto s = fresh_store(p);
    const Content before = content(*s);
    {
      auto tx = s->begin().value();
      bool threw = false;
      arm(nth);
      try {
        stage_puts(tx);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      ASSERT_TRUE(failed(nth));
      EXPECT_TRUE(threw);
    }
    expect_unchanged_and_going_on(std::move(s), p, before);
    if (HasFailure()) return;
  }
}

// Point reads of the general map and of a transaction's own writes give views
// of bytes already held and allocate nothing; a change record held by the
// change log is rebuilt into bytes the result owns.
TEST_F(AllocationFaults, PointReadsOfHeldBytesAllocateNothing) {
  auto s = Store::open(path("reads.orvane")).value();
  const Bytes key = long_key("read", 1);
  const Bytes value(100, 'v');
  ASSERT_TRUE(s->put(key, value).ok());
  ASSERT_EQ(s->changes().size(), 1u);
  const Bytes change_key = s->scan_prefix(storage::cdc::kChangePrefix).at(0).first;
  auto tx = s->begin().value();
  ASSERT_TRUE(tx.put("own", value).ok());
  // The first read after a write brings the transaction's key index up to date.
  ASSERT_TRUE(tx.get_internal("own"));

  arm(UINT64_MAX);
  const auto committed = s->get(key);
  const auto through_tx = tx.get_internal(key);
  const auto own = tx.get_internal("own");
  const auto absent = s->get("absent");
  const uint64_t allocations = testing::allocations::seen();
  failed(0);
  EXPECT_EQ(allocations, 0u);
  ASSERT_TRUE(committed && through_tx && own);
  EXPECT_FALSE(absent);
  for (const auto* read : {&committed, &through_tx, &own}) {
    EXPECT_EQ(**read, value);
    EXPECT_FALSE((*read)->owns_bytes());
  }
  const auto change = s->get(change_key);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->owns_bytes());
}

}  // namespace
}  // namespace orvane::faults
