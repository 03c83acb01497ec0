// Jobs enqueued inside a caller's engine transaction.

#include "jobs/transactional.h"

#include <gtest/gtest.h>

#include "core/jobs/job_fixture.h"

namespace orvane::transactional {
namespace {

using jobs::JobError;
using jobs::JobSpec;
using jobs::testing::job_pairs;
using T = TransactionalError::Kind;

TEST(TransactionalErrors, JobErrorsMapToTheSharedCasesOrCarryTheirText) {
  const storage::EngineError engine = storage::EngineError::of(storage::EngineError::Kind::TransactionFinished);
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
      {JobError::mismatch(4, 1), T::Job,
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
  static JobSpec job_template(std::optional<Bytes> key) { return JobSpec{"h", "p", 0, {}, 0, 3, 1000, std::move(key)}; }
};

TEST_F(EnqueueTest, StagesTheJobAndItsEntryUntilTheCommit) {
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  auto a = enqueue_job(*tx, job_template(Bytes("k")), 42);
  auto b = enqueue_job(*tx, job_template(Bytes("k")), 43);
  auto c = enqueue_job(*tx, job_template(std::nullopt), 44);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b) << "the second enqueue sees the first one's record";
  EXPECT_NE(*a, *c);
  EXPECT_TRUE(job_pairs(store()).empty()) << "nothing is visible before the commit";
  ASSERT_TRUE(tx->commit().ok());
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
  EXPECT_TRUE(job_pairs(store()).empty());

  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  JobSpec empty = job_template(std::nullopt);
  empty.handler.clear();
  EXPECT_EQ(enqueue_job(*tx, empty, 1).error().message(), "job handler cannot be empty");
  ASSERT_TRUE(tx->put_internal(jobs::job_key(jobs::testing::job_with_id(1).id), "bad").ok());
  EXPECT_EQ(enqueue_job(*tx, job_template(Bytes("k")), 1).error().kind, T::CorruptRecord)
      << "a bad record staged in the same transaction is met by the lookup";
  EXPECT_TRUE(enqueue_job(*tx, job_template(std::nullopt), 1).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(enqueue_job(*tx, job_template(std::nullopt), 1).error().message(),
            "store error: transaction is already finished");
}

}  // namespace
}  // namespace orvane::transactional
