// Failing allocations of a commit in turn: a commit that cannot allocate
// either fails whole before its commit record, leaving nothing, or takes the
// whole transaction. When memory stays short past the record, the commit
// fails telling that the store must be reopened, and the store refuses every
// transaction and every copy until then: no copy is ever made from a map that
// misses part of a committed transaction.

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "failing_allocator.h"
#include "fault_harness.h"
#include "storage/copies/checkpoint.h"
#include "storage/copies/compaction.h"
#include "storage/copies/generation.h"
#include "storage/copies/snapshot.h"
#include "storage/engine/cdc.h"

namespace orvane::faults {
namespace {

using storage::EngineStatus;
using storage::Store;
using storage::Transaction;

using testing::allocations::arm;
using testing::allocations::arm_from;
using testing::allocations::failed;

Bytes long_key(const char* head, int i) {
  // Longer than a string's inline buffer, so that separators made from these
  // keys need memory of their own.
  return Bytes(head) + "-a-key-longer-than-sixteen-bytes-" + std::to_string(100000 + i);
}

// Keys that share a 4,000-byte beginning: every separator between them is
// longer than that.
Bytes shared_key(int i) { return Bytes(4000, 's') + std::to_string(100000 + i); }

// One shape of commit: the store it starts from and the transaction it stages.
struct CommitCase {
  const char* name;
  std::function<void(Transaction&)> baseline;
  std::function<void(Transaction&)> stage;
};

const std::vector<CommitCase>& commit_cases() {
  static const std::vector<CommitCase> table = {
      {"splits, replaces, deletes and appends in a tree of several levels",
       [](Transaction& tx) {
         for (int i = 0; i < 6000; ++i) ASSERT_TRUE(tx.put(long_key("base", i), std::to_string(i)).ok());
       },
       [](Transaction& tx) {
         for (int i = 0; i < 120; ++i) ASSERT_TRUE(tx.put(long_key("base", i * 41 + 3) + "+", "new").ok());
         for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.put(long_key("base", i * 3), "replaced with a longer value").ok());
         for (int i = 2000; i < 2300; ++i) ASSERT_TRUE(tx.delete_internal(long_key("base", i)).ok());
         for (int i = 0; i < 80; ++i) ASSERT_TRUE(tx.put(long_key("zz-tail", i), "appended").ok());
       }},
      {"keys sharing long beginnings, put among deletes",
       [](Transaction& tx) {
         for (int i = 0; i < 600; i += 2) ASSERT_TRUE(tx.put(shared_key(i), "old").ok());
       },
       [](Transaction& tx) {
         for (int i = 1; i < 600; i += 4) ASSERT_TRUE(tx.put(shared_key(i), "new").ok());
         for (int i = 0; i < 200; i += 6) ASSERT_TRUE(tx.delete_internal(shared_key(i)).ok());
         for (int i = 600; i < 700; ++i) ASSERT_TRUE(tx.put(shared_key(i), "appended").ok());
       }},
      {"a bulk load of keys sharing long beginnings into an empty store",
       [](Transaction&) {},
       [](Transaction& tx) {
         tx.reserve(400, 400 * 4010);
         for (int i = 0; i < 400; ++i) ASSERT_TRUE(tx.put(shared_key(i * 7 % 400), "loaded").ok());
       }},
  };
  return table;
}

// Memory is what these tests take away; syncing each of the many commits
// would only slow them down.
std::unique_ptr<Store> open_unsynced(const std::string& path) {
  storage::StoreOptions options;
  options.durability = storage::Durability::Relaxed;
  return Store::open_with_options(path, options).value();
}

void write_baseline(const std::string& path, const CommitCase& c) {
  auto s = Store::open(path);
  ASSERT_TRUE(s.ok());
  auto tx = (*s)->begin().value();
  c.baseline(tx);
  ASSERT_TRUE(tx.commit().ok());
}

struct Attempt {
  bool hit = false;    // the armed allocation failed
  bool threw = false;  // commit let the failure through (before its commit record)
  EngineStatus status;
};

// Commits the case's transaction on `s` with allocations failing from the
// `nth` on (only that one unless `sticky`; 0: none); gives the number of
// allocations the commit made in `seen`.
Attempt commit_with_failure(Store& s, const CommitCase& c, uint64_t nth, bool sticky, uint64_t* seen = nullptr) {
  Attempt a;
  auto tx = s.begin().value();
  c.stage(tx);
  if (sticky) {
    arm_from(nth);
  } else {
    arm(nth == 0 ? UINT64_MAX : nth);
  }
  try {
    a.status = tx.commit();
  } catch (const std::bad_alloc&) {
    a.threw = true;
  }
  if (seen != nullptr) *seen = testing::allocations::seen();
  a.hit = failed(nth);
  return a;  // the transaction is dropped here, as the binding drops it
}

// Compares two contents, naming the first key where they part.
void expect_same(const Content& got, const Content& want) {
  if (got == want) return;
  auto a = got.begin();
  auto b = want.begin();
  while (a != got.end() && b != want.end() && *a == *b) ++a, ++b;
  ADD_FAILURE() << "contents differ (" << got.size() << " pairs, expected " << want.size() << ") at "
                << ::testing::PrintToString(a != got.end() ? a->first : Bytes("<end>")) << " against "
                << ::testing::PrintToString(b != want.end() ? b->first : Bytes("<end>"));
}

// After a failure that left the store at `before`: the store holds it, takes a
// write, and reopens as it was left.
void expect_unchanged_and_going_on(std::unique_ptr<Store> s, const std::string& p, const Content& before) {
  expect_same(content(*s), before);
  ASSERT_TRUE(s->put("after", "ok").ok());
  const Content expected = content(*s);
  s.reset();
  EXPECT_EQ(reopen_content(p), expected);
}

// A store whose map missed a committed transaction refuses every transaction
// and every copy, and leaves no copy behind.
void expect_refusing_until_reopened(Store& s, const std::string& dir) {
  EXPECT_TRUE(s.must_reopen());
  const std::string refusal = "store must be reopened: a committed transaction could not be applied in memory";
  auto put = s.put("after", "no");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(), refusal);
  EXPECT_FALSE(s.begin_without_cdc().ok());
  auto compacted = storage::compact_copy_to(s, dir + "/compacted.orvane");
  ASSERT_FALSE(compacted.ok());
  EXPECT_EQ(compacted.error().message(), refusal);
  EXPECT_FALSE(storage::snapshot_to(s, dir + "/snapshot.orvane").ok());
  EXPECT_FALSE(storage::checkpoint_to(s, dir + "/checkpoint.orvane").ok());
  EXPECT_FALSE(storage::compact_generation_to(s, dir + "/generation.orvane").ok());
  EXPECT_FALSE(s.backup_to(dir + "/backup.orvane").ok());
  for (const char* name : {"compacted.orvane", "snapshot.orvane", "checkpoint.orvane", "generation.orvane",
                           "backup.orvane"}) {
    EXPECT_FALSE(exists(dir + "/" + name)) << name;
  }
}

class AllocationFaults : public FaultTest {
 protected:
  // Fails every allocation of the case's commit in turn (and, when `sticky`,
  // every one after it as well) and checks each outcome.
  void sweep(const CommitCase& c, bool sticky) {
    SCOPED_TRACE(::testing::Message() << c.name << (sticky ? ", memory short for good" : ", one allocation fails"));
    const std::string p = path("alloc.orvane");
    std::remove(p.c_str());
    write_baseline(p, c);
    const Bytes baseline = read_file(p);
    Content before, golden;
    uint64_t total = 0;
    {
      auto s = open_unsynced(p);
      before = content(*s);
      ASSERT_TRUE(commit_with_failure(*s, c, 0, false, &total).status.ok());
      golden = content(*s);
    }
    ASSERT_GT(total, 10u);

    bool past_record = false;
    for (uint64_t nth = 1; nth <= total + 1; ++nth) {
      SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of " << total);
      write_file(p, baseline);
      auto s = open_unsynced(p);
      const Attempt a = commit_with_failure(*s, c, nth, sticky);
      if (!a.hit) {
        ASSERT_TRUE(a.status.ok()) << a.status.error().message();
        EXPECT_EQ(content(*s), golden);
        continue;
      }
      if (a.threw || (!a.status.ok() && !s->must_reopen())) {
        // Failed before its commit record: nothing changed, and the store goes on.
        if (!a.threw) {
          EXPECT_TRUE(a.status.error().is_out_of_memory()) << a.status.error().message();
        }
        EXPECT_FALSE(s->map().loading()) << (a.threw ? "threw" : a.status.error().message());
        expect_unchanged_and_going_on(std::move(s), p, before);
        if (HasFailure()) return;
        continue;
      }
      past_record = true;
      if (a.status.ok()) {
        // The commit returned: the whole transaction is there, in order, and
        // the tree and its hash index agree.
        const std::string problem = s->map().check_invariants();
        EXPECT_TRUE(problem.empty()) << problem;
        expect_same(content(*s), golden);
        EXPECT_EQ(s->key_count(), golden.size());
        for (const auto& [k, v] : golden) EXPECT_EQ(s->get(k).value_or(storage::ReadValue::viewing("<missing>")), v);
        ASSERT_TRUE(s->put("after", "ok").ok());
        const Content going_on = content(*s);
        s.reset();
        expect_same(reopen_content(p), going_on);
      } else {
        // Memory stayed short past the record: the commit says so.
        ASSERT_TRUE(sticky) << "a single failed allocation left a commit unapplied: "
                            << a.status.error().message();
        EXPECT_EQ(a.status.error().message(),
                  "out of memory: the transaction is in the file but could not be applied in memory; the "
                  "store must be reopened");
        expect_refusing_until_reopened(*s, dir());
        s.reset();
        EXPECT_EQ(reopen_content(p), golden) << "reopening replays the whole transaction";
      }
      if (HasFailure()) return;
    }
    EXPECT_TRUE(past_record) << "no failure struck past the commit record";
  }
};

TEST_F(AllocationFaults, ACommitFailsWholeOrTakesTheWholeTransaction) {
  for (const CommitCase& c : commit_cases()) {
    sweep(c, false);
    if (HasFailure()) return;
  }
}

TEST_F(AllocationFaults, MemoryShortForGoodAfterTheCommitRecordRefusesReadsOfThatMapAndCopies) {
  for (const CommitCase& c : commit_cases()) {
    sweep(c, true);
    if (HasFailure()) return;
  }
}

// Failing every allocation of an open in turn: replay builds a map nobody
// sees, so an open that runs out of memory fails whole, holding no lock, and
// the next open gives the file's content. Neither opening nor closing may
// stop the process for want of memory.
TEST_F(AllocationFaults, AnOpenThatRunsOutOfMemoryFailsWhole) {
  const std::string p = path("open.orvane");
  {
    // Pairs and change records, a delete and an overwrite, in three transactions.
    auto s = Store::open(p).value();
    for (int i = 0; i < 3; ++i) {
      auto tx = s->begin().value();
      for (int k = 0; k < 40; ++k) ASSERT_TRUE(tx.put(shared_key(k * 3 + i), std::to_string(i)).ok());
      ASSERT_TRUE(tx.delete_internal(shared_key(i)).ok());
      ASSERT_TRUE(tx.put(shared_key(0), "overwritten").ok());
      ASSERT_TRUE(tx.commit().ok());
    }
  }
  const Content golden = reopen_content(p);
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(::testing::Message() << "allocation " << nth);
    arm(nth);
    bool threw = false;
    std::optional<Content> opened;
    try {
      auto s = Store::open(p);
      if (s.ok()) opened = content(**s);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool hit = failed(nth);
    if (!hit) {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, golden);
      break;
    }
    EXPECT_TRUE(threw || !opened.has_value() || *opened == golden);
    expect_same(reopen_content(p), golden);
    if (HasFailure()) return;
  }
  // Closing needs no memory at all: a store dropped while none is left lets
  // go of its file whole.
  auto s = Store::open(p).value();
  arm_from(1);
  s.reset();
  failed(1);
  expect_same(reopen_content(p), golden);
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
