// The indexed job operations against a walk of every job record: the claim's
// choice by table, then random runs on two stores kept equal, one driven by the
// indexed operations and one by a reference that decodes all records in key
// order on every call, as the plain definition of each operation reads.

#include "jobs/job_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "common/checked.h"
#include "core/jobs/job_fixture.h"
#include "jobs/jobs.h"
#include "storage/derived/derived.h"
#include "storage/engine/cdc.h"

namespace orvane::jobs {
namespace {

using storage::CommittedView;
using storage::ReadView;
using storage::Store;
using testing::job_pairs;
using testing::job_with_id;
using Kind = JobError::Kind;

// ---- The reference: every call walks and decodes all records ------------------------

JobResult<std::vector<DurableJob>> scan(const ReadView& view) {
  // Decodes every record under kJobPrefix in key order. The first undecodable record stops the
  // walk, and the whole call then returns CorruptRecord, never a partial list.
  std::vector<DurableJob> jobs;
  bool corrupt = false;
  view.walk_prefix(kJobPrefix, false, [&](BytesView, BytesView value) {
    auto job = decode_job(value);
    if (!job.ok()) {
      corrupt = true;
      return false;
    }
    jobs.push_back(std::move(job).value());
    return true;
  });
  if (corrupt) return err(JobError::of(Kind::CorruptRecord));
  return jobs;
}

// Only ready and leased jobs count as open, and only an open job can hold an idempotency key in
// scan_lookup.
bool is_open(const DurableJob& j) { return j.state == JobState::Ready || j.state == JobState::Leased; }

JobResult<std::optional<DurableJob>> scan_claim(Store& store, int64_t now, uint64_t lease,
                                                const std::vector<Bytes>& handlers) {
  // The lease end now + lease is checked before any record is read. A lease above the int64
  // maximum, or a sum that overflows, fails with TimeOverflow and writes nothing.
  int64_t end = 0;
  if (lease > uint64_t{std::numeric_limits<int64_t>::max()} ||
      __builtin_add_overflow(now, static_cast<int64_t>(lease), &end)) {
    return err(JobError::of(Kind::TimeOverflow));
  }
  // One corrupt record anywhere under the prefix fails the claim, even when it belongs to no
  // handler the claim names.
  ORVANE_ASSIGN(std::vector<DurableJob> jobs, scan(CommittedView(store)));
  std::vector<DurableJob> dead;
  std::optional<DurableJob> best;
  for (const DurableJob& job : jobs) {
    // An empty list takes every handler. Otherwise names must equal the handler byte for byte, so
    // "a" and "b" do not select "ab", and a name given twice does no harm.
    if (!handlers.empty() && std::find(handlers.begin(), handlers.end(), job.handler) == handlers.end()) continue;
    // A lease ending exactly at now counts as expired, because the test is <=.
    const bool expired = job.state == JobState::Leased && job.lease_until_ms <= now;
    if (job.state != JobState::Ready && !expired) continue;
    // The deadline is checked before availability. A ready job that is not yet available but is
    // past its deadline is still dead-lettered. Completed, dead, cancelled and live-leased jobs
    // were skipped above, so their deadlines are left alone.
    if (job.deadline_ms && *job.deadline_ms <= now) {
      dead.push_back(job);
      continue;
    }
    // Only a ready job waits for available_at_ms. An expired lease competes at once, ranked by its
    // availability.
    if (job.state == JobState::Ready && job.available_at_ms > now) continue;
    // A higher priority wins, and on equal priority the earlier availability wins. The comparison
    // is strict, so on a full tie the first job in key order stays chosen.
    if (!best || job.priority > best->priority ||
        (job.priority == best->priority && job.available_at_ms < best->available_at_ms)) {
      best = job;
    }
  }
  // Dead-letters are written before the lease, in key order, each with its own persist call.
  // ClaimTest expects one commit for each of them.
  for (DurableJob& job : dead) {
    job.state = JobState::Dead;
    job.lease_until_ms = 0;
    ORVANE_TRY(persist_job_with_history(store, job, now, JobHistoryKind::Dead, "deadline exceeded"));
  }
  if (!best) return std::optional<DurableJob>{};
  // Attempts already at UINT32_MAX fail the claim with AttemptsExhausted, after the dead-letters
  // above have been written.
  if (best->attempts == UINT32_MAX) return err(JobError::of(Kind::AttemptsExhausted));
  ++best->attempts;
  // Example: with max_attempts 1 and attempts 1 after an earlier claim, the count becomes 2, which
  // is above 1. The chosen job dies and nothing is returned; the next candidate is not tried.
  if (best->attempts > best->max_attempts) {
    best->state = JobState::Dead;
    best->lease_until_ms = 0;
    ORVANE_TRY(persist_job_with_history(store, *best, now, JobHistoryKind::Dead, "max attempts exceeded"));
    return std::optional<DurableJob>{};
  }
  // The generation is checked before the lease is written, so a full generation counter also fails
  // without a write.
  if (best->lease_generation == UINT32_MAX) return err(JobError::of(Kind::AttemptsExhausted));
  best->state = JobState::Leased;
  // With now 100 and lease 30, the lease ends at 130. The generation goes up by one on each
  // successful claim.
  best->lease_until_ms = end;
  ++best->lease_generation;
  ORVANE_TRY(persist_job_with_history(store, *best, now, JobHistoryKind::Claimed, ""));
  return best;
}

// Each lease ended by now either dies, when the attempts already made reach max_attempts, or
// returns to ready at now. Attempts are not counted here, because the claim counted them. The
// return value is the number of jobs changed.
JobResult<uint64_t> scan_sweep(Store& store, int64_t now) {
  ORVANE_ASSIGN(std::vector<DurableJob> jobs, scan(CommittedView(store)));
  uint64_t n = 0;
  for (DurableJob job : jobs) {
    if (job.state != JobState::Leased || job.lease_until_ms > now) continue;
    job.lease_until_ms = 0;
    const bool exhausted = job.attempts >= job.max_attempts;
    job.state = exhausted ? JobState::Dead : JobState::Ready;
    if (!exhausted) job.available_at_ms = now;
    ORVANE_TRY(persist_job_with_history(store, job, now, exhausted ? JobHistoryKind::Dead : JobHistoryKind::RetryScheduled,
                                        exhausted ? "lease expired: max attempts exhausted" : "lease expired"));
    ++n;
  }
  return n;
}

// Stops at the first match: a record after it is never decoded.
JobResult<std::optional<JobId>> scan_lookup(const ReadView& view, BytesView key) {
  // No holder is the default result. A corrupt record before the first match gives CorruptRecord,
  // while one after the match is never reached, so the answer depends on key order.
  JobResult<std::optional<JobId>> out = std::optional<JobId>{};
  view.walk_prefix(kJobPrefix, false, [&](BytesView, BytesView value) {
    auto job = decode_job(value);
    if (!job.ok()) {
      out = err(JobError::of(Kind::CorruptRecord));
      return false;
    }
    if (is_open(*job) && job->idempotency_key && *job->idempotency_key == key) {
      out = std::optional<JobId>{job->id};
      return false;
    }
    return true;
  });
  return out;
}

JobResult<std::vector<DurableJob>> scan_list(const Store& store) {
  ORVANE_ASSIGN(std::vector<DurableJob> jobs, scan(CommittedView(store)));
  // Orders by availability, then by the id bytes compared as a string. This is a total order, so
  // the stability of the sort does not change the result.
  std::stable_sort(jobs.begin(), jobs.end(), [](const DurableJob& a, const DurableJob& b) {
    if (a.available_at_ms != b.available_at_ms) return a.available_at_ms < b.available_at_ms;
    return Bytes(id_view(a.id)) < Bytes(id_view(b.id));
  });
  return jobs;
}

JobResult<JobStats> scan_stats(const Store& store) {
  ORVANE_ASSIGN(std::vector<DurableJob> jobs, scan(CommittedView(store)));
  JobStats s;
  for (const DurableJob& j : jobs) {
    ++s.total;
    // Indexed by the job state's numeric value, so this array must follow JobState's order: ready,
    // leased, completed, dead, cancelled.
    uint64_t* counts[] = {&s.ready, &s.leased, &s.completed, &s.dead, &s.cancelled};
    ++*counts[static_cast<size_t>(j.state)];
  }
  return s;
}

template <class T>
void expect_same(const JobResult<T>& got, const JobResult<T>& want, const std::string& where) {
  // Whether each call succeeded is compared first. This ASSERT leaves only this helper, and the
  // caller then goes on.
  ASSERT_EQ(got.ok(), want.ok()) << where << ": " << (got.ok() ? want.error().message() : got.error().message());
  if (got.ok()) {
    EXPECT_TRUE(got.value() == want.value()) << where;
  } else {
    // Failures must agree on their message text, not only on their kind.
    EXPECT_EQ(got.error().message(), want.error().message()) << where;
  }
}

// ---- The claim's choice ----------------------------------------------------------

struct Row {
  // The fields follow the positional order used in the tables, so {1, "h", L, 0, 0, now} is a
  // leased job whose lease ends at now. A field left out keeps its default.
  uint8_t id = 0;
  Bytes handler = "h";
  JobState state = JobState::Ready;
  int32_t priority = 0;
  int64_t available_at_ms = 0;
  int64_t lease_until_ms = 0;
  std::optional<int64_t> deadline_ms = std::nullopt;
};

DurableJob make(const Row& s) {
  DurableJob job = job_with_id(s.id);
  job.handler = s.handler;
  job.state = s.state;
  job.priority = s.priority;
  job.available_at_ms = s.available_at_ms;
  job.lease_until_ms = s.lease_until_ms;
  job.deadline_ms = s.deadline_ms;
  // A leased row gets one attempt and generation 1, as if it had been claimed once.
  if (s.state == JobState::Leased) job.attempts = job.lease_generation = 1;
  return job;
}

// The first id byte of each job record written by the transactions from
// `first_tx` on, in commit order (read from the change feed).
std::vector<uint8_t> jobs_written_since(const Store& store, uint64_t first_tx) {
  std::vector<uint8_t> out;
  // Reads the change feed from first_tx on and stops at the first key that is not a change key.
  store.walk(storage::cdc::change_tx_prefix(first_tx), std::nullopt, false, [&](BytesView key, BytesView value) {
    if (!storage::cdc::is_change_key(key)) return false;
    auto change = storage::cdc::decode_change(value);
    EXPECT_TRUE(change.ok());
    // The last key byte is the id byte, since job_with_id fills all 16 id bytes with one value.
    // Only keys under kJobPrefix count.
    if (change.ok() && starts_with(change->key, kJobPrefix)) out.push_back(static_cast<uint8_t>(change->key.back()));
    return true;
  });
  return out;
}

class ClaimTest : public testing::JobStore {};

TEST_F(ClaimTest, ChoosesAndDeadLettersAsTheDefinitionSays) {
  // With now 100 and a lease of 30, each chosen job's lease must end at 130.
  constexpr int64_t now = 100;
  const auto L = JobState::Leased;
  struct Case {
    const char* name;
    std::vector<Row> jobs;
    std::vector<Bytes> handlers;
    std::optional<uint8_t> chosen;
    std::vector<uint8_t> dead;
  };
  const Case cases[] = {
      {"higher priority", {{1, "h", {}, 5}, {2, "h", {}, 7}}, {}, 2, {}},
      {"equal priority: earlier availability", {{1, "h", {}, 5, 50}, {2, "h", {}, 5, 40}}, {}, 2, {}},
      {"equal in both: lower id", {{2, "h", {}, 5, 40}, {1, "h", {}, 5, 40}}, {}, 1, {}},
      {"signed priority", {{1, "h", {}, -1}, {2, "h", {}, 0}}, {}, 2, {}},
      {"signed availability", {{1, "h", {}, 0, 3}, {2, "h", {}, 0, -5}}, {}, 2, {}},
      {"available one later: nothing", {{1, "h", {}, 0, now + 1}}, {}, {}, {}},
      {"available at now", {{1, "h", {}, 0, now}}, {}, 1, {}},
      {"not yet available top priority, then the next level", {{1, "h", {}, 9, now + 1}, {2, "h", {}, 1, now}}, {}, 2,
       {}},
      {"lease ended at now is taken over", {{1, "h", L, 0, 0, now}}, {}, 1, {}},
      {"live lease is left", {{1, "h", L, 0, 0, now + 1}}, {}, {}, {}},
      {"expired lease with a later availability competes by it",
       {{1, "h", L, 3, now + 500, now}, {2, "h", {}, 3, now}}, {}, 2, {}},
      {"expired lease of a higher priority wins", {{1, "h", L, 4, now + 500, 0}, {2, "h", {}, 3, 0}}, {}, 1, {}},
      {"deadline before availability; another job is still claimed",
       {{1, "h", {}, 9, now + 50, 0, now}, {2, "h", {}, 0, now}}, {}, 2, {1}},
      {"deadline of another handler is left", {{1, "x", {}, 0, 0, 0, now}, {2, "h", {}, 0, 0}}, {Bytes("h")}, 2, {}},
      {"past deadline under a live lease is left", {{1, "h", L, 0, 0, now + 1, 0}}, {}, {}, {}},
      {"past deadline under an ended lease dies", {{1, "h", L, 0, 0, now, 0}}, {}, {}, {1}},
      {"finished jobs past their deadline are left",
       {{1, "h", JobState::Completed, 0, 0, 0, 0}, {2, "h", JobState::Cancelled, 0, 0, 0, 0}}, {}, {}, {}},
      {"dead-letters in key order across handlers",
       {{9, "a", {}, 0, 0, 0, 1}, {3, "b", {}, 0, 0, 0, 2}, {5, "a", {}, 0, 0, 0, now}}, {Bytes("b"), Bytes("a")}, {},
       {3, 5, 9}},
      {"handler list a, b ignores ab", {{1, "ab"}}, {Bytes("a"), Bytes("b")}, {}, {}},
      {"handler list ab", {{1, "ab"}, {2, "a", {}, 5}}, {Bytes("ab")}, 1, {}},
      {"empty list takes every handler", {{1, "ab"}, {2, "a", {}, 5}}, {}, 2, {}},
      {"repeated names", {{1, "a"}}, {Bytes("a"), Bytes("a")}, 1, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh store opened at path_, which was removed at the end of the
    // case before.
    reopen();
    for (const Row& s : c.jobs) put_job(make(s));
    // The commit count and the next transaction id are taken after the setup writes, so only the
    // claim's own writes are counted.
    const uint64_t commits = store().metrics().commits;
    const uint64_t first_tx = store().next_tx_id();
    auto claimed = claim_job_for_handlers(store(), now, 30, c.handlers);
    ASSERT_TRUE(claimed.ok()) << c.name;
    EXPECT_EQ(claimed->has_value(), c.chosen.has_value()) << c.name;
    if (c.chosen && claimed->has_value()) {
      EXPECT_EQ((*claimed)->id, job_with_id(*c.chosen).id) << c.name;
      EXPECT_EQ((*claimed)->lease_until_ms, now + 30) << c.name;
      EXPECT_EQ(stored((*claimed)->id), **claimed) << c.name;
    }
    std::vector<uint8_t> dead;
    for (const Row& s : c.jobs) {
      const DurableJob job = stored(job_with_id(s.id).id);
      if (job.state == JobState::Dead) {
        dead.push_back(s.id);
        // Each dead-letter must be the job's latest history entry with sequence 1, just after the
        // sequence-0 entry that write_job wrote.
        EXPECT_EQ(history_of(job.id).back(), (JobHistoryEntry{1, now, 4, "deadline exceeded"})) << c.name;
      }
    }
    std::sort(dead.begin(), dead.end());
    EXPECT_EQ(dead, c.dead) << c.name;
    // The writes expected are the dead-letters in key order, then the lease.
    std::vector<uint8_t> writes = c.dead;
    if (c.chosen) writes.push_back(*c.chosen);
    EXPECT_EQ(jobs_written_since(store(), first_tx), writes) << c.name << ": dead-letters in key order, then the lease";
    EXPECT_EQ(store().metrics().commits - commits, c.dead.size() + (c.chosen ? 1 : 0))
        << c.name << ": one transaction per dead-letter and one for the lease";
    // Closes the store and deletes its file, so the next reopen() starts empty.
    store_.reset();
    std::filesystem::remove(path_);
  }
}

TEST_F(ClaimTest, UsedUpAttemptsKillTheChosenJobAndNothingIsClaimed) {
  DurableJob first = job_with_id(1);
  // max_attempts 1 allows a single claim, and priority 1 makes this job the first choice each
  // time.
  first.max_attempts = 1;
  first.priority = 1;
  put_job(first);
  put_job(job_with_id(2));
  auto a = claim_job_for_handlers(store(), 0, 10, {});
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->id, first.id);
  // Releasing with generation 1, the one the first claim handed out, makes the job ready again
  // with its attempt still counted.
  ASSERT_TRUE(*release_job(store(), first.id, 1, 0));
  auto b = claim_job_for_handlers(store(), 0, 10, {});
  ASSERT_TRUE(b.ok());
  // The second claim takes the first job again, raises attempts to 2, which is above 1, and kills
  // it. Job 2 is left untried.
  EXPECT_FALSE(b->has_value()) << "another eligible job is not tried";
  const DurableJob dead = stored(first.id);
  EXPECT_EQ(dead.state, JobState::Dead);
  EXPECT_EQ(dead.attempts, 2u);
  // Sequence 3 follows submission 0, claim 1 and release 2.
  EXPECT_EQ(history_of(first.id).back(), (JobHistoryEntry{3, 0, 4, "max attempts exceeded"}));
  EXPECT_EQ(stored(job_with_id(2).id).state, JobState::Ready);
  // A manual retry keeps the generation: the next claim hands out generation 2.
  ASSERT_TRUE(retry_job(store(), first.id, 0)->has_value());
  auto c = claim_job_for_handlers(store(), 0, 10, {});
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->id, first.id);
  // The killing claim stopped before raising the generation, so the generation is still 1 and the
  // next claim gives out 2.
  EXPECT_EQ((*c)->lease_generation, 2u);
}

TEST_F(ClaimTest, OverflowAndBadRecordsStopTheClaimBeforeAnyWrite) {
  // A ready job whose deadline, -5, has already passed, so any claim that gets past the checks
  // dead-letters it.
  put_job(make({1, "h", JobState::Ready, 0, 0, 0, -5}));
  const auto before = job_pairs(store());
  // 2^63 and 2^64 - 1 both lie above the int64 maximum.
  for (uint64_t lease : {uint64_t{1} << 63, ~uint64_t{0}}) {
    EXPECT_EQ(claim_job_for_handlers(store(), 0, lease, {}).error().kind, Kind::TimeOverflow);
  }
  // now at the int64 maximum plus a lease of 1 overflows.
  EXPECT_EQ(claim_job_for_handlers(store(), std::numeric_limits<int64_t>::max(), 1, {}).error().kind,
            Kind::TimeOverflow);
  // The bad record belongs to no handler a claim could name: a walk still decodes it.
  raw_put(Bytes(kJobPrefix) + "zz", "bad");
  EXPECT_EQ(claim_job_for_handlers(store(), 0, 1, {Bytes("other")}).error().kind, Kind::CorruptRecord);
  raw_delete(Bytes(kJobPrefix) + "zz");
  // None of the failing claims wrote anything: job 1 is still ready.
  EXPECT_EQ(job_pairs(store()), before);
  DurableJob at_max = job_with_id(2);
  at_max.attempts = UINT32_MAX;
  at_max.max_attempts = UINT32_MAX;
  put_job(at_max);
  // Job 1 is dead-lettered first, then job 2 is chosen and fails on its attempt counter.
  EXPECT_EQ(claim_job_for_handlers(store(), 0, 1, {}).error().kind, Kind::AttemptsExhausted);
  EXPECT_EQ(stored(job_with_id(1).id).state, JobState::Dead) << "the dead-letters before it stay";
  // The chosen job's record is left exactly as it was.
  EXPECT_EQ(stored(at_max.id), at_max);
}

// ---- Random runs against the reference ----------------------------------------------------

class IndexAgainstScan : public testing::JobStore {
 protected:
  void SetUp() override {
    JobStore::SetUp();
    // Both stores use relaxed durability. The reference store lives in its own file in the same
    // directory.
    relaxed_.durability = storage::Durability::Relaxed;
    reopen(relaxed_);
    auto opened = Store::open_with_options(dir_ + "/reference.orvane", relaxed_);
    ASSERT_TRUE(opened.ok());
    reference_ = std::move(opened).value();
  }
  void TearDown() override {
    // The reference store is closed before the base fixture's teardown runs.
    reference_.reset();
    JobStore::TearDown();
  }

  // Makes the reference store's job records and history equal to the indexed one's.
  void mirror() {
    // Computes the difference between the two stores and writes it in one transaction. Keys only
    // in the reference are deleted, and keys that are missing or differ are put. This is used
    // where the indexed store drew new ids that cannot be repeated on the reference.
    const auto want = job_pairs(store());
    const auto have = job_pairs(*reference_);
    const std::map<Bytes, Bytes> wanted(want.begin(), want.end());
    auto tx = reference_->begin();
    ASSERT_TRUE(tx.ok());
    for (const auto& [k, v] : have) {
      if (!wanted.count(k)) {
        ASSERT_TRUE(tx->delete_internal(k).ok());
      }
    }
    const std::map<Bytes, Bytes> had(have.begin(), have.end());
    for (const auto& [k, v] : want) {
      auto it = had.find(k);
      if (it == had.end() || it->second != v) {
        ASSERT_TRUE(tx->put_internal(k, v).ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
  }

  // Runs `f` on the indexed store, then on the reference.
  void both(const std::function<void(Store&)>& f) {
    // The indexed store runs first, so a helper that reads store() sees it before the reference is
    // touched.
    f(store());
    f(*reference_);
  }

  storage::StoreOptions relaxed_;
  std::unique_ptr<Store> reference_;
};

TEST_F(IndexAgainstScan, RandomRunsGiveTheSameAnswersAndStores) {
  const Bytes handlers[] = {"a", "b", "ab"};
  const Bytes keys[] = {"k1", "k2", ""};
  // Four seeds, each a run of 400 steps from now = 0.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    int64_t now = 0;
    std::vector<JobId> ids;
    std::vector<Bytes> bad_keys;
    const auto random_id = [&]() {
      JobId id;
      for (char& c : id) c = static_cast<char>(rng() % 4 == 0 ? 0x80 : rng());
      return id;
    };
    for (int step = 0; step < 400; ++step) {
      const std::string where = Bytes("seed ").append(std::to_string(seed)) + Bytes(" step ").append(std::to_string(step));
      // Time advances by 0 to 11 each step and never goes back.
      now += pick(12);
      const int64_t op = pick(100);
      // op splits the steps: 28 in 100 write a job, 20 claim, 6 sweep, 8 submit, 8 run a
      // transaction, 20 apply an outcome, 3 plant a bad record, 4 mend and 3 reopen. A step chosen
      // as an outcome while there are no ids falls through to the later branches.
      if (op < 28) {  // a job in any state, written to both stores
        DurableJob job;
        job.id = random_id();
        job.handler = handlers[pick(3)];
        job.payload = Bytes("p").append(std::to_string(step));
        job.priority = static_cast<int32_t>(pick(5) - 2);
        // Availability lies within 20 of now, and a deadline from 10 before to 39 after now, so
        // past, present and future all occur.
        job.available_at_ms = now + pick(41) - 20;
        if (pick(2) == 0) job.deadline_ms = now + pick(50) - 10;
        job.max_attempts = static_cast<uint32_t>(1 + pick(3));
        job.retry_backoff_ms = static_cast<uint64_t>(pick(20));
        if (pick(2) == 0) job.idempotency_key = keys[pick(3)];
        // Values 0 to 4 keep the default ready state; 5, 6 and 7 give completed, dead and
        // cancelled; 8 to 11 give leased.
        const int64_t state = pick(12);
        if (state >= 5) {
          job.state = state == 5 ? JobState::Completed : state == 6 ? JobState::Dead
                                                   : state == 7 ? JobState::Cancelled
                                                                : JobState::Leased;
          job.attempts = static_cast<uint32_t>(pick(4));
          job.lease_generation = job.attempts;
          if (job.state == JobState::Leased) job.lease_until_ms = now + pick(41) - 10;
        }
        both([&](Store& s) { testing::write_job(s, job); });
        ids.push_back(job.id);
      } else if (op < 48) {  // claim
        std::vector<Bytes> names;
        // From zero to three names, some of them "c", which no job has.
        for (int n = static_cast<int>(pick(4)); n > 0; --n) names.push_back(pick(5) == 0 ? "c" : handlers[pick(3)]);
        // About one claim in fifty uses a lease of 2^63, which must fail with TimeOverflow on both
        // stores.
        const uint64_t lease = pick(50) == 0 ? (uint64_t{1} << 63) : static_cast<uint64_t>(pick(30));
        const uint64_t commits_a = store().metrics().commits;
        const uint64_t commits_b = reference_->metrics().commits;
        expect_same(claim_job_for_handlers(store(), now, lease, names), scan_claim(*reference_, now, lease, names),
                    where + " claim");
        // Both stores must also take the same number of commits, so dead-letters and the lease are
        // written as separately by the index as by the reference.
        EXPECT_EQ(store().metrics().commits - commits_a, reference_->metrics().commits - commits_b) << where;
      } else if (op < 54) {  // sweep
        expect_same(release_expired_jobs(store(), now), scan_sweep(*reference_, now), where + " sweep");
      } else if (op < 62) {  // keyed submission
        const Bytes key = keys[pick(3)];
        // The reference answer is taken before the submission, since the indexed store changes
        // first.
        auto want = scan_lookup(CommittedView(*reference_), key);
        auto got = submit_job(store(), JobSpec{handlers[pick(3)], "s", now, {}, 0, 2, 5, key}, now);
        ASSERT_EQ(got.ok(), want.ok()) << where;
        if (!want.ok()) {
          EXPECT_EQ(got.error().message(), want.error().message()) << where;
        } else if (want->has_value()) {
          EXPECT_EQ(*got, **want) << where;
        } else if (want.ok()) {
          ids.push_back(*got);
          EXPECT_FALSE(get_job(*reference_, *got)->has_value()) << where << ": a new job";
        }
        // The new job, with the id the indexed store drew, is copied to the reference.
        mirror();
      } else if (op < 70) {  // enqueues in a transaction, with writes of its own under the prefix
        auto tx = store().begin();
        ASSERT_TRUE(tx.ok());
        for (int n = static_cast<int>(1 + pick(4)); n > 0; --n) {
          const int64_t what = pick(7);
          if (what == 0 && !ids.empty()) {
            // The transaction's own deletes, corrupt values and rewrites change what later lookups
            // in the same transaction must see.
            ASSERT_TRUE(tx->delete_internal(job_key(ids[pick(ids.size())])).ok());
          } else if (what == 1 && !ids.empty()) {
            ASSERT_TRUE(tx->put_internal(job_key(ids[pick(ids.size())]), "bad").ok());
          } else if (what == 2 && !ids.empty()) {  // a job rewritten in any state, with any key or none
            DurableJob job = job_with_id(0);
            job.id = ids[pick(ids.size())];
            // Any state, including finished ones, with an idempotency key two times in three,
            // which tests whether a finished job still holds its key.
            job.state = static_cast<JobState>(pick(kJobStateCount));
            if (pick(3) != 0) job.idempotency_key = keys[pick(3)];
            ASSERT_TRUE(tx->put_internal(job_key(job.id), encode_job(job).value()).ok());
          } else {
            const Bytes key = keys[pick(3)];
            // The lookup reads through the transaction, so its staged writes count as much as
            // committed ones.
            auto want = scan_lookup(storage::TransactionView(*tx), key);
            auto got = enqueue_job_tx(*tx, JobSpec{"a", "t", now, {}, 0, 2, 5, key}, now, "transactional");
            ASSERT_EQ(got.ok(), want.ok()) << where;
            if (!want.ok()) {
              EXPECT_EQ(got.error().message(), want.error().message()) << where;
            } else if (want->has_value()) {
              EXPECT_EQ(*got, **want) << where;
            } else {
              ids.push_back(*got);
            }
          }
        }
        // One transaction in three is never committed and goes out of scope. mirror then copies
        // whatever was committed.
        if (pick(3) != 0) {
          ASSERT_TRUE(tx->commit().ok());
        }
        mirror();
      } else if (op < 90 && !ids.empty()) {  // an outcome on some job, the same call on both
        const JobId id = ids[pick(ids.size())];
        auto current = get_job(store(), id);
        const uint32_t generation =
            (current.ok() && current->has_value() ? (*current)->lease_generation : 0) + (pick(6) == 0 ? 1 : 0);
        const int64_t which = pick(6);
        const uint64_t lease = static_cast<uint64_t>(pick(20));
        // Each outcome is rendered as text, its value or its error message, so both stores can be
        // compared with one EXPECT_EQ.
        const auto outcome = [&](Store& s) -> std::string {
          const auto text = [](const auto& r, auto&& show) -> std::string {
            return r.ok() ? show(r.value()) : r.error().message();
          };
          const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
          switch (which) {
            case 0: return text(complete_job(s, id, generation, now), [](Unit) { return std::string("ok"); });
            case 1: return text(fail_job(s, id, generation, now, "f"), [](JobState st) { return std::to_string(int(st)); });
            case 2: return text(release_job(s, id, generation, now), flag);
            case 3: return text(cancel_job(s, id, now), flag);
            case 4: return text(retry_job(s, id, now), [](const auto& j) { return std::string(j ? "job" : "none"); });
            default: return text(heartbeat_job(s, id, generation, now, lease), flag);
          }
        };
        EXPECT_EQ(outcome(store()), outcome(*reference_)) << where;
      } else if (op < 93) {  // an undecodable record under the prefix
        // One bad record in four has a key too short to hold an id; the rest have a full job key
        // with a random id.
        const Bytes key = pick(4) == 0 ? Bytes(kJobPrefix) + "short" : job_key(random_id());
        both([&](Store& s) { ASSERT_TRUE(s.put_internal(key, "bad").ok()); });
        bad_keys.push_back(key);
      } else if (op < 97) {  // mend the store
        for (const Bytes& key : bad_keys) both([&](Store& s) { ASSERT_TRUE(s.delete_internal(key).ok()); });
        bad_keys.clear();
        // Also deletes the undecodable records the transactions left, which bad_keys does not
        // list.
        for (const auto& [k, v] : testing::pairs_under(store(), kJobPrefix)) {
          if (!decode_job(v).ok()) both([&](Store& s) { ASSERT_TRUE(s.delete_internal(k).ok()); });
        }
      } else {  // the index is built again from the file
        // Reopening makes the index be built again from the records in the file.
        reopen(relaxed_);
      }
      // After every step the records, the listing and the counts of both stores must be equal.
      ASSERT_EQ(job_pairs(store()), job_pairs(*reference_)) << where;
      expect_same(list_jobs(store()), scan_list(*reference_), where + " list");
      expect_same(job_stats(store()), scan_stats(*reference_), where + " stats");
    }
  }
}

// ---- The build from a walk against one change at a time -----------------------------

// Every answer the index gives, as text: the listing, the counts, the
// undecodable keys, claim plans and expired leases at several times and for
// several handler lists, and the holders of each idempotency key.
std::vector<std::string> answers(const JobIndex& index, const std::vector<int64_t>& times,
                                 const std::vector<std::vector<Bytes>>& handler_lists,
                                 const std::vector<Bytes>& idempotency_keys) {
  std::vector<std::string> out;
  const auto keys = [](const auto& records) {
    std::string s;
    // Each record's first member is its key, so a list of records prints as its keys joined by
    // commas.
    for (const JobIndex::Record* r : records) s += r->first + ",";
    return s;
  };
  std::string listed;
  index.for_each_listed([&](const JobIndex::Record& r) { listed += r.first + ","; });
  out.push_back("listed " + listed);
  const JobStats st = index.stats();
  out.push_back("stats " + std::to_string(st.total) + " " + std::to_string(st.ready) + " " + std::to_string(st.leased) +
                " " + std::to_string(st.completed) + " " + std::to_string(st.dead) + " " + std::to_string(st.cancelled));
  std::string bad;
  for (const Bytes& k : index.undecodable()) bad += k + ",";
  out.push_back("undecodable " + bad);
  for (int64_t now : times) {
    out.push_back("expired " + std::to_string(now) + " " + keys(index.expired_leases(now)));
    for (const std::vector<Bytes>& handlers : handler_lists) {
      // plan_claim only reports which jobs would be dead-lettered and which would be chosen; it
      // writes nothing.
      const JobIndex::ClaimPlan plan = index.plan_claim(now, handlers);
      out.push_back("plan " + std::to_string(now) + " " + std::to_string(handlers.size()) + " " + keys(plan.dead) +
                    " -> " + (plan.chosen ? plan.chosen->first : "none"));
    }
  }
  for (const Bytes& k : idempotency_keys) {
    // A null pointer means no record holds the key, printed as "none".
    const JobIndex::RecordSet* holders = index.holding_key(k);
    out.push_back("holding " + k + " " + (holders ? keys(*holders) : "none"));
  }
  return out;
}

class IndexBuild : public testing::JobStore {};

TEST_F(IndexBuild, FromTheWalkEqualsOneChangeAtATime) {
  struct Case {
    const char* name;
    uint32_t seed;
    int writes;
    int handlers;
    int32_t priorities;  // priorities drawn from [-priorities, priorities]
    int64_t times;       // times drawn from [-times, times]
    int idempotency_keys;
    int undecodable_percent;
  };
  const Case cases[] = {
      {"few handlers, ties on priority and time", 1, 600, 2, 1, 3, 4, 0},
      {"many handlers, spread times", 2, 600, 40, 1000, 1000000, 50, 0},
      {"undecodable records among the jobs", 3, 400, 3, 2, 10, 5, 10},
  };
  for (const Case& c : cases) {
    reopen();
    std::mt19937 rng(c.seed);
    const auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // Fed with every write as the store's commit hook would feed it.
    JobIndex incremental(store());
    const auto write = [&](const Bytes& key, std::optional<Bytes> value) {
      // Whether the key existed must be read before the write, because the change reports the
      // state before it.
      const bool existed = store().get(key).has_value();
      if (value) {
        raw_put(key, *value);
      } else {
        raw_delete(key);
      }
      const storage::CommittedChange change{key, value ? std::optional<BytesView>(*value) : std::nullopt, existed};
      incremental.on_commit(std::span(&change, 1));
    };
    std::vector<Bytes> keys;
    std::vector<Bytes> idempotency_keys;
    for (int i = 0; i < c.idempotency_keys; ++i) idempotency_keys.push_back(std::string("k") + std::to_string(i));
    for (int i = 0; i < c.writes; ++i) {
      const int64_t op = pick(100);
      if (op < 15 && !keys.empty()) {  // delete
        const size_t at = static_cast<size_t>(pick(keys.size()));
        write(keys[at], std::nullopt);
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(at));
        continue;
      }
      // A new key, or another value for a key written before.
      const bool again = op < 35 && !keys.empty();
      DurableJob job = job_with_id(0);
      for (char& b : job.id) b = static_cast<char>(pick(256));
      const Bytes key = again ? keys[static_cast<size_t>(pick(keys.size()))] : job_key(job.id);
      if (again) {
        // A reused key keeps its id: the value takes the id from the key's last kJobIdSize bytes.
        std::copy(key.end() - kJobIdSize, key.end(), job.id.begin());
      } else {
        keys.push_back(key);
      }
      if (pick(100) < c.undecodable_percent) {
        write(key, Bytes("bad"));
        continue;
      }
      job.state = static_cast<JobState>(pick(kJobStateCount));
      job.handler = std::string("h") + std::to_string(pick(c.handlers));
      job.priority = static_cast<int32_t>(pick(2 * uint64_t(c.priorities) + 1)) - c.priorities;
      job.available_at_ms = pick(2 * uint64_t(c.times) + 1) - c.times;
      job.lease_until_ms = pick(2 * uint64_t(c.times) + 1) - c.times;
      if (pick(3) == 0) job.deadline_ms = pick(2 * uint64_t(c.times) + 1) - c.times;
      if (pick(2) == 0) job.idempotency_key = idempotency_keys[static_cast<size_t>(pick(idempotency_keys.size()))];
      // Some values carry an id other than the one in their key.
      if (again && pick(4) == 0) job.id[0] = static_cast<char>(job.id[0] ^ 1);
      auto value = encode_job(job);
      ASSERT_TRUE(value.ok()) << c.name;
      write(key, *value);
    }
    // Built by walking the store after all writes, and compared with the index fed one change at a
    // time.
    const JobIndex built(store());
    // The times include both int64 extremes and 0, so every lease and deadline lies on one side of
    // some time.
    std::vector<int64_t> times = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0};
    for (int i = 0; i < 8; ++i) times.push_back(pick(2 * uint64_t(c.times) + 1) - c.times);
    // No names, which takes every handler; one name; two names in reverse order; and a name no job
    // has.
    std::vector<std::vector<Bytes>> handler_lists = {{}, {"h0"}, {"h1", "h0"}, {"none"}};
    // A key outside the pool drawn from, which must show no holders in both indexes.
    idempotency_keys.push_back("none");
    const auto want = answers(incremental, times, handler_lists, idempotency_keys);
    const auto got = answers(built, times, handler_lists, idempotency_keys);
    // Both indexes give their answers in the same order, so each line is compared in turn, and a
    // difference points to the exact answer.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name;
  }
}

}  // namespace
}  // namespace orvane::jobs
