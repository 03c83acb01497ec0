// Jobs enqueued inside a caller's engine transaction.

#include "jobs/transactional.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/jobs/job_fixture.h"

namespace orvane::transactional {
namespace {

using jobs::JobError;
using jobs::JobSpec;
using jobs::testing::job_pairs;
using T = TransactionalError::Kind;

TEST(TransactionalErrors, JobErrorsMapToTheSharedCasesOrCarryTheirText) {
  // An engine error to carry in the store case.
  const storage::EngineError engine = storage::EngineError::of(storage::EngineError::Kind::TransactionFinished);
  // Kinds with a transactional counterpart map to it and keep the job's message as is. The rest
  // become the Job kind, whose message puts "job transaction error: " before the job's text,
  // values included.
  struct Case {
    JobError from;
    T kind;
    const char* text;
  } cases[] = {
      {JobError::store(engine), T::Store, "store error: transaction is already finished"},
      {JobError::of(JobError::Kind::EmptyHandler), T::EmptyHandler, "job handler cannot be empty"},
      {JobError::of(JobError::Kind::ZeroMaxAttempts), T::ZeroMaxAttempts, "max attempts must be at least one"},
      {JobError::of(JobError::Kind::FieldTooLarge), T::FieldTooLarge, "job field is too large"},
      {JobError::of(JobError::Kind::CorruptRecord), T::CorruptRecord, "job record is corrupt or unsupported"},
      {JobError::of(JobError::Kind::Entropy), T::Entropy, "operating-system entropy is unavailable"},
      {JobError::of(JobError::Kind::NotFound), T::Job, "job transaction error: job was not found"},
      {JobError::of(JobError::Kind::InvalidSchedule), T::Job, "job transaction error: schedule is invalid"},
      {JobError::with_values(JobError::Kind::LeaseGenerationMismatch, 4, 1), T::Job,
       "job transaction error: job lease generation mismatch: expected 4, provided 1"},
      {JobError::of(JobError::Kind::TimeOverflow), T::Job, "job transaction error: time value overflowed"},
  };
  for (const auto& c : cases) {
    const TransactionalError mapped = map_job_error(c.from);
    EXPECT_EQ(mapped.kind, c.kind) << c.text;
    EXPECT_EQ(mapped.message(), c.text);
  }
}

class EnqueueTest : public jobs::testing::JobStore {
 protected:
  // A job spec with handler "h", payload "p" and the given idempotency key.
  static JobSpec job_template(std::optional<Bytes> key) { return JobSpec{"h", "p", 0, {}, 0, 3, 1000, std::move(key)}; }
};

// All three enqueues share one transaction.
TEST_F(EnqueueTest, StagesTheJobAndItsEntryUntilTheCommit) {
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  auto a = enqueue_job(*tx, job_template(Bytes("k")), 42);
  auto b = enqueue_job(*tx, job_template(Bytes("k")), 43);
  auto c = enqueue_job(*tx, job_template(std::nullopt), 44);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // With the same key, the second lookup meets the first job's staged record and returns its id
  // instead of staging another job.
  EXPECT_EQ(*a, *b) << "the second enqueue sees the first one's record";
  EXPECT_NE(*a, *c);
  // Staged writes stay invisible to the store until the commit.
  EXPECT_TRUE(job_pairs(store()).empty()) << "nothing is visible before the commit";
  ASSERT_TRUE(tx->commit().ok());
  // Two job records, because the second keyed enqueue made none.
  EXPECT_EQ(jobs::testing::pairs_under(store(), jobs::kJobPrefix).size(), 2u);
  EXPECT_EQ(history_of(*a), (std::vector<jobs::JobHistoryEntry>{{0, 42, 0, "transactional"}}));
  // Committed, the key is found like any other.
  auto again = jobs::submit_job(store(), job_template(Bytes("k")), 50);
  EXPECT_EQ(*again, *a);
}

TEST_F(EnqueueTest, DroppedTransactionLeavesNothingAndErrorsKeepTheirCause) {
  {
    auto tx = store().begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(enqueue_job(*tx, job_template(Bytes("k")), 1).ok());
  }
  // Dropping the transaction discarded the staged job.
  EXPECT_TRUE(job_pairs(store()).empty());

  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  JobSpec empty = job_template(std::nullopt);
  empty.handler.clear();
  EXPECT_EQ(enqueue_job(*tx, empty, 1).error().message(), "job handler cannot be empty");
  // An undecodable record staged under the job prefix.
  ASSERT_TRUE(tx->put_internal(jobs::job_key(jobs::testing::job_with_id(1).id), "bad").ok());
  // The keyed lookup reads the transaction's own staged writes, so it meets the bad record and
  // fails with CorruptRecord.
  EXPECT_EQ(enqueue_job(*tx, job_template(Bytes("k")), 1).error().kind, T::CorruptRecord)
      << "a bad record staged in the same transaction is met by the lookup";
  // An enqueue without a key does no lookup, so it succeeds despite the bad record.
  EXPECT_TRUE(enqueue_job(*tx, job_template(std::nullopt), 1).ok());
  ASSERT_TRUE(tx->commit().ok());
  // A committed transaction refuses further enqueues with the store's finished-transaction error.
  EXPECT_EQ(enqueue_job(*tx, job_template(std::nullopt), 1).error().message(),
            "store error: transaction is already finished");
}

// What a keyed enqueue gives: the id of the job whose id is 16 copies of a
// byte, a new job, the job of the first keyed enqueue of the transaction, or
// the corrupt-record error.
struct Answer {
  // New is the default, so kNew is built from its kind alone.
  enum Kind { Id, New, FirstEnqueued, Corrupt } kind = New;
  uint8_t id = 0;
};
constexpr Answer kNew{Answer::New};
constexpr Answer kFirst{Answer::FirstEnqueued};
constexpr Answer kCorrupt{Answer::Corrupt};
// held_by names a directly written job by its id byte.
constexpr Answer held_by(uint8_t id) { return Answer{Answer::Id, id}; }

// One write under the job prefix, or a keyed enqueue and what it gives. Jobs
// written directly have ids of 16 copies of `id`, so their key order is known.
struct Step {
  // Job writes a job record, Bad an undecodable one and Delete removes a record; FinishLast and
  // DeleteLast act on the last new enqueued job.
  enum Kind { Job, Bad, Delete, Enqueue, FinishLast, DeleteLast } kind;
  uint8_t id = 0;
  jobs::JobState state = jobs::JobState::Ready;
  const char* key = "k";  // the job's idempotency key (none when null), or the enqueue's
  Answer answer = kNew;   // Enqueue only
};
// job() writes key "k" by default, the same key every enqueue uses unless it is given another.
Step job(uint8_t id, jobs::JobState state = jobs::JobState::Ready, const char* key = "k") {
  return {Step::Job, id, state, key};
}
Step bad(uint8_t id) { return {Step::Bad, id}; }
Step erase(uint8_t id) { return {Step::Delete, id}; }
Step enqueue(Answer answer, const char* key = "k") { return {Step::Enqueue, 0, {}, key, answer}; }
// Rewrites the job of the last enqueue that made one as completed, or deletes it.
const Step kFinishLast{Step::FinishLast};
const Step kDeleteLast{Step::DeleteLast};

// The cases show the lookup's rules. Only ready and leased jobs hold a key, and staged writes
// replace committed records. Among holders the lowest in key order wins. An undecodable record met
// before the holder fails the enqueue, one after it does not, and with no holder any undecodable
// record fails.
TEST_F(EnqueueTest, KeyedEnqueueSeesEveryRecordAsTheTransactionLeftIt) {
  using S = jobs::JobState;
  struct Case {
    const char* name;
    std::vector<Step> committed;  // Job and Bad only
    std::vector<Step> staged;
  } cases[] = {
      {"the same key twice gives the first job", {}, {enqueue(kNew), enqueue(kFirst), enqueue(kNew, "other")}},
      {"a committed ready holder", {job(0x40)}, {enqueue(held_by(0x40))}},
      {"a committed leased holder", {job(0x40, S::Leased)}, {enqueue(held_by(0x40))}},
      {"finished committed holders do not count",
       {job(0x40, S::Completed), job(0x41, S::Dead), job(0x42, S::Cancelled)}, {enqueue(kNew), enqueue(kFirst)}},
      {"the lower of a committed and a staged holder", {job(0x80)}, {job(0x20), enqueue(held_by(0x20))}},
      {"a job staged before the first keyed enqueue", {}, {job(0x40), enqueue(held_by(0x40))}},
      {"the transaction's job completed later in it", {}, {enqueue(kNew), kFinishLast, enqueue(kNew)}},
      {"the transaction's job deleted later in it", {}, {enqueue(kNew), kDeleteLast, enqueue(kNew)}},
      {"a committed holder completed in the transaction", {job(0x40)}, {job(0x40, S::Completed), enqueue(kNew)}},
      {"a committed holder deleted in the transaction", {job(0x40)}, {erase(0x40), enqueue(kNew)}},
      {"a committed holder given another key in the transaction", {job(0x40)},
       {job(0x40, S::Ready, "other"), enqueue(kNew), enqueue(held_by(0x40), "other")}},
      {"a committed job given the key in the transaction", {job(0x40, S::Ready, nullptr), job(0x50, S::Dead)},
       {job(0x50), enqueue(held_by(0x50))}},
      {"a staged holder given back its key", {},
       {job(0x40), job(0x40, S::Ready, nullptr), job(0x40), enqueue(held_by(0x40))}},
      {"an undecodable staged record before the holder", {job(0x40)}, {bad(0x20), enqueue(kCorrupt)}},
      {"an undecodable staged record after the holder", {job(0x40)}, {bad(0x80), enqueue(held_by(0x40))}},
      {"an undecodable staged record before a staged holder", {}, {job(0x40), bad(0x20), enqueue(kCorrupt)}},
      {"an undecodable staged record with no holder", {}, {bad(0x80), enqueue(kCorrupt)}},
      {"an undecodable staged record mended", {job(0x40)},
       {bad(0x20), enqueue(kCorrupt), job(0x20, S::Completed), enqueue(held_by(0x40))}},
      {"an undecodable staged record deleted", {}, {bad(0x20), erase(0x20), enqueue(kNew)}},
      {"an undecodable committed record before the holder", {job(0x40), bad(0x20)}, {enqueue(kCorrupt)}},
      {"an undecodable committed record after the holder", {job(0x40), bad(0x80)}, {enqueue(held_by(0x40))}},
      {"an undecodable committed record mended in the transaction", {job(0x40), bad(0x20)},
       {job(0x20, S::Dead), enqueue(held_by(0x40))}},
      {"an undecodable committed record deleted in the transaction", {bad(0x20)}, {erase(0x20), enqueue(kNew)}},
  };
  // Writes a step's record into the transaction and returns the write's status; ids come from
  // job_with_id, so the step's byte fixes the record's key order.
  const auto write = [](storage::Transaction& tx, const Step& step) {
    const Bytes key = jobs::job_key(jobs::testing::job_with_id(step.id).id);
    if (step.kind == Step::Bad) return tx.put_internal(key, "bad");
    if (step.kind == Step::Delete) return tx.delete_internal(key);
    jobs::DurableJob record = jobs::testing::job_with_id(step.id);
    record.state = step.state;
    if (step.key != nullptr) record.idempotency_key = step.key;
    return tx.put_internal(key, jobs::encode_job(record).value());
  };
  // Each case runs as it is, and again after a keyed enqueue of a key no job
  // holds, so that its writes come both before and after the transaction's
  // first keyed lookup.
  for (const Case& c : cases) {
    for (const bool looked_up_before : {false, true}) {
      const std::string where = std::string(c.name) + (looked_up_before ? " (after a lookup)" : "");
      // Each run gets a fresh store file.
      store_.reset();
      std::filesystem::remove(path_);
      reopen();
      for (const Step& step : c.committed) {
        auto tx = store().begin();
        ASSERT_TRUE(tx.ok() && write(*tx, step).ok() && tx->commit().ok()) << where;
      }
      auto tx = store().begin();
      ASSERT_TRUE(tx.ok());
      // The result is discarded because, with a committed undecodable record, this lookup fails
      // too; no case's job holds the key "unheld".
      if (looked_up_before) (void)enqueue_job(*tx, job_template(Bytes("unheld")), 1);
      // Ids of every directly written job, so a New answer can be checked against all of them and
      // against earlier new jobs.
      std::set<jobs::JobId> seen;
      for (const Step& step : c.committed) seen.insert(jobs::testing::job_with_id(step.id).id);
      std::vector<jobs::JobId> made;
      for (const Step& step : c.staged) {
        if (step.kind == Step::FinishLast || step.kind == Step::DeleteLast) {
          ASSERT_FALSE(made.empty()) << where;
          const Bytes key = jobs::job_key(made.back());
          if (step.kind == Step::DeleteLast) {
            ASSERT_TRUE(tx->delete_internal(key).ok());
          } else {
            // The record is read as the transaction left it.
            auto record = jobs::decode_job(tx->get_internal(key)->view());
            ASSERT_TRUE(record.ok()) << where;
            record->state = jobs::JobState::Completed;
            ASSERT_TRUE(tx->put_internal(key, jobs::encode_job(*record).value()).ok());
          }
          continue;
        }
        if (step.kind != Step::Enqueue) {
          seen.insert(jobs::testing::job_with_id(step.id).id);
          ASSERT_TRUE(write(*tx, step).ok()) << where;
          continue;
        }
        // Every enqueue runs at time 1.
        auto got = enqueue_job(*tx, job_template(Bytes(step.key)), 1);
        const Answer& want = step.answer;
        if (want.kind == Answer::Corrupt) {
          EXPECT_TRUE(!got.ok() && got.error().kind == T::CorruptRecord) << where;
          continue;
        }
        ASSERT_TRUE(got.ok()) << where << ": " << got.error().message();
        if (want.kind == Answer::Id) {
          EXPECT_EQ(*got, jobs::testing::job_with_id(want.id).id) << where;
        } else if (want.kind == Answer::FirstEnqueued) {
          // A repeat of the first keyed enqueue's key must return that job's id.
          ASSERT_FALSE(made.empty()) << where;
          EXPECT_EQ(*got, made.front()) << where;
        } else {
          // A new job's id must differ from every id seen so far.
          EXPECT_TRUE(seen.insert(*got).second) << where << ": a new job";
          made.push_back(*got);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane::transactional
