// Resume sweeps and child listings, which read the in-memory index, against a
// reference that walks and decodes every instance record in key order as the
// plain definition of each operation reads: by table for the boundaries, then
// over random streams of transitions (both forms), raw and undecodable records,
// dropped and failed commits and reopens, and over sweeps whose clock moves
// forward, back and to the extremes while due times change between them.

#include "workflow/workflow_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "core/moving_clock.h"
#include "core/workflow/workflow_fixture.h"
#include "storage/derived/derived.h"

namespace orvane::workflow {
namespace {

using storage::Store;
using testing::id_of;
using testing::instance_of;
using testing::workflow_pairs;
using Kind = WorkflowError::Kind;

// ---- The reference: every call walks and decodes the records in key order -------------

// The keys a resume of `limit` collects, or CorruptRecord where its walk meets
// a record that does not decode; `records` counts every instance record.
WorkflowResult<std::vector<Bytes>> walk_due(const Store& store, int64_t now, uint64_t limit, uint64_t* records) {
  std::vector<Bytes> due;
  bool corrupt = false;
  *records = 0;
  store.walk_prefix(kInstancePrefix, false, [&](BytesView key, BytesView value) {
    ++*records;
    if (corrupt || due.size() == limit) return true;
    auto w = decode_instance(value);
    if (!w.ok()) {
      corrupt = true;
    } else if (w->status == WorkflowStatus::Waiting && w->wait.kind == WorkflowWait::Kind::Timer &&
               w->wait.resume_at_ms <= now) {
      due.emplace_back(key);
    }
    return true;
  });
  if (corrupt) return err(WorkflowError::of(Kind::CorruptRecord));
  return due;
}

WorkflowResult<std::vector<WorkflowInstance>> walk_children(const Store& store, const WorkflowId& parent) {
  std::vector<WorkflowInstance> all;
  bool corrupt = false;
  store.walk_prefix(kInstancePrefix, false, [&](BytesView, BytesView value) {
    auto w = decode_instance(value);
    if (!w.ok()) {
      corrupt = true;
      return false;
    }
    if (w->parent_id == parent) all.push_back(std::move(w).value());
    return true;
  });
  if (corrupt) return err(WorkflowError::of(Kind::CorruptRecord));
  // Walked in key order; equal times keep it.
  std::stable_sort(all.begin(), all.end(), [](const WorkflowInstance& a, const WorkflowInstance& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return all;
}

template <class T>
void expect_same(const WorkflowResult<T>& got, const WorkflowResult<T>& want, const std::string& where) {
  ASSERT_EQ(got.ok(), want.ok()) << where << ": " << (got.ok() ? want.error().message() : got.error().message());
  if (got.ok()) {
    EXPECT_TRUE(got.value() == want.value()) << where;
  } else {
    EXPECT_EQ(got.error().message(), want.error().message()) << where;
  }
}

// Runs the resume and checks it against the walk: the same refusal with nothing
// written, or exactly the walk's instances woken, each with its entry.
void check_resume(Store& store, int64_t now, uint64_t limit, const std::string& where) {
  uint64_t records = 0;
  auto want = walk_due(store, now, limit, &records);
  const auto before = workflow_pairs(store);
  auto got = resume_due_workflows(store, now, limit);
  ASSERT_EQ(got.ok(), want.ok()) << where << (got.ok() ? "" : ": " + got.error().message());
  if (!got.ok()) {
    EXPECT_EQ(got.error().kind, Kind::CorruptRecord) << where;
    EXPECT_EQ(workflow_pairs(store), before) << where;
    return;
  }
  EXPECT_EQ(*got, (ResumeCounts{records, want->size()})) << where;
  for (const Bytes& key : *want) {
    auto w = decode_instance(store.get(key)->view());
    ASSERT_TRUE(w.ok()) << where;
    EXPECT_EQ(w->status, WorkflowStatus::Running) << where;
    EXPECT_EQ(w->wait, WorkflowWait::none()) << where;
    EXPECT_EQ(w->updated_at_ms, now) << where;
    auto h = workflow_history(store, w->id);
    ASSERT_TRUE(h.ok()) << where;
    EXPECT_EQ(h->back().kind, static_cast<uint8_t>(WorkflowHistoryKind::TimerFired)) << where;
    EXPECT_EQ(h->back().at_ms, now) << where;
  }
}

class WorkflowIndexTest : public testing::WorkflowStore {
 protected:
  void put_waiting(uint8_t id, int64_t resume_at) {
    WorkflowInstance w = instance_of(id);
    w.status = WorkflowStatus::Waiting;
    w.wait = WorkflowWait::timer(resume_at);
    put_instance(w);
  }
};

// ---- Boundaries ----------------------------------------------------------------------

TEST_F(WorkflowIndexTest, ResumeTakesTheSmallestDueIdsAndFailsWhereTheWalkWould) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, int64_t>> timers;  // (id, resume_at)
    std::vector<uint8_t> bad;                          // undecodable records
    int64_t now;
    uint64_t limit;
    bool corrupt;
  };
  const Case cases[] = {
      {"smallest ids, not earliest due", {{3, 1}, {1, 9}, {2, 5}}, {}, 10, 2, false},
      {"due at now, not one later", {{1, 10}, {2, 11}}, {}, 10, 5, false},
      {"signed times", {{1, -5}, {2, 0}}, {}, -1, 5, false},
      {"ids above 0x7F sort after", {{0x90, 1}, {0x10, 1}}, {}, 1, 1, false},
      {"limit 0 decodes nothing", {{1, 1}}, {0}, 5, 0, false},
      {"undecodable after the limit-th due id", {{1, 1}, {2, 1}}, {3}, 5, 2, false},
      {"undecodable between due ids", {{1, 1}, {3, 1}}, {2}, 5, 2, true},
      {"undecodable after every due id, limit not reached", {{1, 1}}, {9}, 5, 2, true},
      {"undecodable, nothing due", {{1, 50}}, {9}, 5, 1, true},
  };
  for (const Case& c : cases) {
    fresh();
    for (auto [id, at] : c.timers) put_waiting(id, at);
    put_instance(instance_of(0xF0));  // running: never due
    WorkflowInstance signal = instance_of(0x05);
    signal.status = WorkflowStatus::Waiting;
    signal.wait = WorkflowWait::signal("s");
    put_instance(signal);
    WorkflowInstance running_timer = instance_of(0x06);  // a timer without the waiting status
    running_timer.wait = WorkflowWait::timer(-100);
    put_instance(running_timer);
    for (uint8_t b : c.bad) raw_put(instance_key(id_of(b)), "bad");
    uint64_t records = 0;
    ASSERT_EQ(walk_due(store(), c.now, c.limit, &records).ok(), !c.corrupt) << c.name;
    check_resume(store(), c.now, c.limit, c.name);
  }
}

TEST_F(WorkflowIndexTest, ChildrenComeByCreationThenIdOnly) {
  const WorkflowId parent = id_of(0xAA);
  const struct {
    uint8_t id;
    int64_t created;
    std::optional<WorkflowId> parent;
  } rows[] = {{0x90, 5, parent}, {0x20, 5, parent}, {0x30, -7, parent}, {0x40, 1, id_of(0xAB)},
              {0x50, 0, std::nullopt}, {0x10, 5, parent}};
  for (const auto& r : rows) {
    WorkflowInstance w = instance_of(r.id);
    w.created_at_ms = r.created;
    w.parent_id = r.parent;
    put_instance(w);
  }
  auto children = workflow_children(store(), parent);
  ASSERT_TRUE(children.ok());
  std::vector<uint8_t> order;
  for (const WorkflowInstance& w : *children) order.push_back(static_cast<uint8_t>(w.id[0]));
  EXPECT_EQ(order, (std::vector<uint8_t>{0x30, 0x10, 0x20, 0x90}));
  EXPECT_TRUE(workflow_children(store(), id_of(0x30))->empty()) << "grandchildren are not listed";
  raw_put(Bytes(kInstancePrefix) + "odd", "bad");
  EXPECT_EQ(workflow_children(store(), id_of(0x77)).error().kind, Kind::CorruptRecord) << "not even a child";
  raw_delete(Bytes(kInstancePrefix) + "odd");
  EXPECT_EQ(workflow_children(store(), parent)->size(), 4u);
}

// ---- Random streams -------------------------------------------------------------------

TEST_F(WorkflowIndexTest, RandomStreamsAnswerAsTheWalk) {
  storage::StoreOptions options;
  options.durability = storage::Durability::Relaxed;
  options.namespace_max_bytes = 1 << 20;
  const Bytes too_large(1 << 20, 'x');
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    fresh();
    reopen(options);
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // Ids on both sides of 0x80, parents among them and outside.
    std::vector<WorkflowId> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(id_of(static_cast<uint8_t>(i * 11)));
    const std::vector<WorkflowId> parents = {ids[0], ids[13], id_of(0xEE), id_of(0x01)};
    const auto any_id = [&] { return ids[pick(ids.size())]; };
    const auto any_parent = [&]() -> std::optional<WorkflowId> {
      return pick(3) == 0 ? std::nullopt : std::optional<WorkflowId>(parents[pick(parents.size())]);
    };
    int64_t now = 0;
    for (int step = 0; step < 500; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      now += pick(4);
      const int64_t op = pick(100);
      if (op < 15) {  // an instance in any state, written as a record
        WorkflowInstance w = instance_of(0);
        w.id = any_id();
        w.status = static_cast<WorkflowStatus>(pick(kStatusCount));
        const int64_t wait = pick(3);
        if (wait == 1) w.wait = WorkflowWait::signal("s");
        if (wait == 2) w.wait = WorkflowWait::timer(now + pick(21) - 10);
        w.parent_id = any_parent();
        w.created_at_ms = pick(4);  // ties are common
        put_instance(w);
        ids.push_back(w.id);
      } else if (op < 45) {  // a transition over the store
        const WorkflowId id = any_id();
        switch (pick(7)) {
          case 0: {
            auto made = create_workflow(store(), "t", "s", "", any_parent(), pick(4));
            ASSERT_TRUE(made.ok()) << where;
            ids.push_back(*made);
            break;
          }
          case 1: (void)wait_until(store(), id, now + pick(21) - 10, now); break;
          case 2: (void)wait_for_signal(store(), id, "s", now); break;
          case 3: (void)signal_workflow(store(), id, "s", "p", now); break;
          case 4: (void)set_workflow_step(store(), id, "s2", "", now); break;
          case 5: (void)cancel_workflow(store(), id, "", now); break;
          default: (void)finish_workflow(store(), id, WorkflowStatus::Completed, WorkflowHistoryKind::Completed, "", now);
        }
      } else if (op < 60) {  // transitions and raw writes in one transaction, committed or dropped
        auto tx = store().begin();
        ASSERT_TRUE(tx.ok());
        for (int n = static_cast<int>(1 + pick(4)); n > 0; --n) {
          const WorkflowId id = any_id();
          switch (pick(6)) {
            case 0: {
              auto made = create_workflow(*tx, "t", "s", "", any_parent(), pick(4));
              ASSERT_TRUE(made.ok()) << where;
              ids.push_back(*made);
              break;
            }
            case 1: (void)wait_until(*tx, id, now + pick(21) - 10, now); break;
            case 2: (void)set_workflow_step(*tx, id, "s3", "", now); break;
            case 3: (void)cancel_workflow(*tx, id, "", now); break;
            case 4: ASSERT_TRUE(tx->delete_internal(instance_key(id)).ok()); break;
            default: ASSERT_TRUE(tx->put_internal(instance_key(id), "bad").ok());
          }
        }
        if (pick(3) != 0) {
          ASSERT_TRUE(tx->commit().ok()) << where;
        }
      } else if (op < 66) {  // a commit the engine refuses
        auto failed = set_workflow_step(store(), any_id(), "big", too_large, now);
        EXPECT_FALSE(failed.ok()) << where;
      } else if (op < 72) {  // an undecodable record, or one mended away
        const Bytes key = pick(3) == 0 ? Bytes(kInstancePrefix) + "odd" : instance_key(any_id());
        if (pick(2) == 0) {
          raw_put(key, "bad");
        } else {
          raw_delete(key);
        }
      } else if (op < 77) {  // mend every undecodable record
        for (const auto& [k, v] : testing::pairs_under(store(), kInstancePrefix)) {
          if (!decode_instance(v).ok()) raw_delete(k);
        }
      } else if (op < 80) {  // the index is built again from the file
        reopen(options);
      } else {
        check_resume(store(), now, static_cast<uint64_t>(pick(5)), where + " resume");
      }
      for (const WorkflowId& parent : parents) {
        expect_same(workflow_children(store(), parent), walk_children(store(), parent), where + " children");
      }
      // The index alone, for a range of times and limits, against the decodable records.
      WorkflowIndex& index = storage::derived_index<WorkflowIndex>(store());
      uint64_t records = 0;
      std::vector<Bytes> decodable_due;
      store().walk_prefix(kInstancePrefix, false, [&](BytesView key, BytesView value) {
        ++records;
        auto w = decode_instance(value);
        if (w.ok() && w->status == WorkflowStatus::Waiting && w->wait.kind == WorkflowWait::Kind::Timer &&
            w->wait.resume_at_ms <= now) {
          decodable_due.emplace_back(key);
        }
        return true;
      });
      EXPECT_EQ(index.count(), records) << where;
      for (uint64_t limit : {uint64_t{1}, uint64_t{3}, UINT64_MAX}) {
        std::vector<Bytes> want(decodable_due.begin(),
                                decodable_due.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(limit, decodable_due.size())));
        EXPECT_EQ(index.due_keys(now, limit), want) << where << " limit " << limit;
      }
    }
  }
}


// ---- A moving clock -------------------------------------------------------------------

// Sweeps at times that mostly rise, sometimes fall back and sometimes sit at
// either extreme, with random limits, while timers move, leave (a step, a
// deletion, a record that does not decode) and come back between them: each
// sweep wakes exactly the instances the walk collects.
TEST_F(WorkflowIndexTest, SweepsWithAMovingClockAnswerAsTheWalk) {
  const uint64_t limits[] = {0, 1, 2, 3, 100, UINT64_MAX};
  uint64_t woken_at_extremes = 0, woken_after_going_back = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    fresh();
    orvane::testing::MovingClock time(seed);
    const auto pick = [&](uint64_t n) { return time.pick(n); };
    for (int step = 0; step < 400; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const uint8_t id = static_cast<uint8_t>(pick(24) * 11);
      switch (pick(10)) {
        case 0:
        case 1: put_waiting(id, time.any_time()); break;
        case 2: (void)wait_until(store(), id_of(id), time.any_time(), time.clock()); break;
        case 3: (void)set_workflow_step(store(), id_of(id), "s2", "", time.clock()); break;
        case 4: raw_delete(instance_key(id_of(id))); break;
        case 5:
          if (pick(3) == 0) raw_put(instance_key(id_of(id)), "bad");
          break;
        case 6:
          for (const auto& [k, v] : testing::pairs_under(store(), kInstancePrefix)) {
            if (!decode_instance(v).ok()) raw_delete(k);
          }
          break;
        case 7:
          if (pick(4) == 0) reopen();
          break;
        default: break;  // sweeps in a row
      }
      const int64_t now = time.next_sweep();
      const uint64_t limit = limits[pick(std::size(limits))];
      uint64_t records = 0;
      const auto want = walk_due(store(), now, limit, &records);
      time.note(now, want.ok() && !want->empty());
      check_resume(store(), now, limit, where);
    }
    woken_at_extremes += time.acted_at_extremes();
    woken_after_going_back += time.acted_after_going_back();
  }
  EXPECT_GT(woken_at_extremes, 0u);
  EXPECT_GT(woken_after_going_back, 0u);
}

}  // namespace
}  // namespace orvane::workflow
