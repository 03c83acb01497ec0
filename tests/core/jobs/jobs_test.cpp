// Job records, their history, submission and the outcomes of a lease.

#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "core/jobs/job_fixture.h"

namespace orvane::jobs {
namespace {

using testing::job_pairs;
using testing::job_with_id;
using testing::JobStore;
using Kind = JobError::Kind;

// These extremes push the codec, the retry arithmetic and the lease arithmetic to their limits.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ---- Codec --------------------------------------------------------------------

TEST(JobCodec, SizesAndOptionalFieldsRoundTrip) {
  // Each case edits a job built by job_with_id(0xA5) and gives the exact encoded length. The
  // lengths pin the layout. Clearing the handler as well drops 76 to 75 bytes. A present empty key
  // costs 4 bytes more than an absent one: 80 against 76, with the payload cleared in both.
  struct Case {
    const char* name;
    std::function<void(DurableJob&)> change;
    size_t size;
  } cases[] = {
      {"one-byte handler, empty payload, no key", [](DurableJob& j) { j.payload.clear(); }, 76},
      {"empty handler and payload: the smallest value", [](DurableJob& j) { j.handler.clear(), j.payload.clear(); },
       75},
      {"present empty key", [](DurableJob& j) { j.payload.clear(), j.idempotency_key = ""; }, 80},
      {"key and deadline", [](DurableJob& j) { j.idempotency_key = "key", j.deadline_ms = -7; }, 84},
      {"every field at an extreme",
       [](DurableJob& j) {
         j.state = JobState::Cancelled, j.available_at_ms = kI64Min, j.priority = INT32_MIN;
         j.attempts = UINT32_MAX, j.max_attempts = UINT32_MAX, j.retry_backoff_ms = kU64Max;
         j.lease_until_ms = std::numeric_limits<int64_t>::max(), j.lease_generation = UINT32_MAX;
       },
       77},
  };
  // Each value must have the stated size and must also decode back to a job equal, field for
  // field, to the one encoded.
  for (const auto& c : cases) {
    DurableJob job = job_with_id(0xA5);
    c.change(job);
    auto value = encode_job(job);
    ASSERT_TRUE(value.ok()) << c.name;
    EXPECT_EQ(value->size(), c.size) << c.name;
    auto back = decode_job(*value);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, job) << c.name;
  }
  // An absent key and a present empty key must encode differently, so the codec keeps whether the
  // optional is set, not only its bytes.
  DurableJob absent = job_with_id(1);
  DurableJob empty = absent;
  empty.idempotency_key = "";
  EXPECT_NE(*encode_job(absent), *encode_job(empty));
}

// The smallest i64 deadline does not round trip. It decodes as no deadline, so that value marks
// absence in the encoding, and a real deadline equal to it is read back as none.
TEST(JobCodec, SmallestDeadlineReadsBackAbsent) {
  DurableJob job = job_with_id(2);
  job.deadline_ms = kI64Min;
  auto back = decode_job(*encode_job(job));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->deadline_ms.has_value());
}

// Every case starts from one valid value and breaks it in one way, by a byte or by its length. All
// of them must give the same CorruptRecord text, so a caller cannot tell the faults apart by the
// message.
TEST(JobCodec, MalformedValuesAreCorrupt) {
  DurableJob job = job_with_id(3);
  job.idempotency_key = "k";
  const Bytes good = *encode_job(job);  // 82 bytes: flag at 77, key length at 78
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"one trailing byte", [](Bytes& v) { v.push_back('\0'); }},
      {"format 2", [](Bytes& v) { v[0] = 2; }},
      {"state 5", [](Bytes& v) { v[1] = 5; }},
      {"key flag 2", [](Bytes& v) { v[77] = 2; }},
      {"key one byte short", [](Bytes& v) { v.pop_back(); }},
      {"key length past the end", [](Bytes& v) { v[78] = 9; }},
      {"no key flag", [](Bytes& v) { v.resize(77); }},
      {"payload length past the end", [](Bytes& v) { v[71] = static_cast<char>(0xFF); }},
      {"handler length near 2^32", [](Bytes& v) { v[69] = static_cast<char>(0xFF); }},
      {"fixed part cut at 69 bytes", [](Bytes& v) { v.resize(69); }},
  };
  // The untouched value must decode, so each failure below comes from its own change alone.
  ASSERT_TRUE(decode_job(good).ok());
  for (const auto& c : cases) {
    Bytes value = good;
    c.change(value);
    auto r = decode_job(value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "job record is corrupt or unsupported") << c.name;
  }
}

// read_len takes a 4-byte little-endian length at the cursor and then that many bytes. Here 02 00
// 00 00 gives 2, the field is "ab", and the cursor moves 4 + 2 to 6.
TEST(JobCodec, ReadLenMovesPastTheFieldOrRefuses) {
  const Bytes value = Bytes("\x02\x00\x00\x00" "ab" "\x01\x00\x00\x00", 10);
  size_t cursor = 0;
  auto field = read_len(value, cursor);
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(*field, "ab");
  EXPECT_EQ(cursor, 6u);
  // At cursor 6 the length reads 1, but the value ends at 10, so the byte it promises is missing.
  EXPECT_FALSE(read_len(value, cursor).ok()) << "a length of 1 with no byte behind it";
  // A fresh cursor is used because the test does not rely on where a refused read leaves the
  // cursor.
  size_t short_cursor = 8;
  EXPECT_FALSE(read_len(value, short_cursor).ok()) << "2 bytes cannot hold a length";
}

// ---- Building and errors ---------------------------------------------------------

TEST(JobBuild, ChecksHandlerFirstThenAttemptsAndCopiesTheTemplate) {
  // With the handler empty and max attempts 0 at once, EmptyHandler is the answer, so the handler
  // is checked before the attempts.
  JobSpec job_template;
  job_template.max_attempts = 0;
  EXPECT_EQ(build_job(job_template).error().kind, Kind::EmptyHandler);
  job_template.handler = "h";
  EXPECT_EQ(build_job(job_template).error().kind, Kind::ZeroMaxAttempts);
  // The fields follow JobSpec's aggregate order. The expected job below shows where each one lands
  // in the DurableJob.
  job_template = JobSpec{"h", "p", -3, 9, -2, 4, 50, Bytes("k")};
  auto a = build_job(job_template);
  auto b = build_job(job_template);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two builds from one template get distinct ids, so the id does not come from the spec.
  EXPECT_NE(a->id, b->id);
  // A built job starts Ready, with attempts, lease end and lease generation at 0. The rest is
  // copied from the spec.
  DurableJob expected{a->id, JobState::Ready, "h", "p", -3, 9, -2, 0, 4, 50, 0, 0, Bytes("k")};
  EXPECT_EQ(*a, expected);
}

// The texts are part of the contract. The mismatch error gives the expected generation first and
// the provided one second. A store error wraps the engine's own text after "store error: ".
TEST(JobErrors, Texts) {
  struct Case {
    JobError error;
    const char* text;
  } cases[] = {
      {JobError::of(Kind::EmptyHandler), "job handler cannot be empty"},
      {JobError::of(Kind::ZeroMaxAttempts), "max attempts must be at least one"},
      {JobError::of(Kind::InvalidSchedule), "schedule is invalid"},
      {JobError::of(Kind::FieldTooLarge), "job field is too large"},
      {JobError::of(Kind::CorruptRecord), "job record is corrupt or unsupported"},
      {JobError::of(Kind::NotFound), "job was not found"},
      {JobError::of(Kind::NotLeased), "job is not currently leased"},
      {JobError::with_values(Kind::LeaseGenerationMismatch, 3, 2),
       "job lease generation mismatch: expected 3, provided 2"},
      {JobError::of(Kind::AttemptsExhausted), "job attempt counter exhausted"},
      {JobError::of(Kind::HistoryExhausted), "job history sequence exhausted"},
      {JobError::of(Kind::CountOverflow), "job count overflowed"},
      {JobError::of(Kind::TimeOverflow), "time value overflowed"},
      {JobError::of(Kind::Entropy), "operating-system entropy is unavailable"},
      {JobError::store(storage::EngineError::of(storage::EngineError::Kind::TransactionFinished)),
       "store error: transaction is already finished"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// ---- Retry delay --------------------------------------------------------------------

// A job whose 16 id bytes sum to `sum` (at most 16 * 255).
DurableJob job_with_id_sum(unsigned sum) {
  // Bytes are filled greedily, 255 each, so a sum of 300 gives 255, 45 and fourteen zeros. A sum
  // above 16 * 255 leaves a remainder that is dropped.
  DurableJob job = job_with_id(0);
  for (char& c : job.id) {
    const unsigned b = std::min(sum, 255u);
    c = static_cast<char>(b);
    sum -= b;
  }
  return job;
}

// The delay is max(attempts, 1) * backoff * factor / 100, rounded down. Here s = (sum of the id
// bytes + attempts) mod 256, and each case's name gives the factor that follows from s. For the
// first case, 1 * 1000 * 96 / 100 = 960.
TEST(RetryDelay, LinearInAttemptsScaledByIdAndAttempts) {
  struct Case {
    const char* name;
    unsigned id_sum;
    uint32_t attempts;
    uint64_t backoff;
    std::optional<uint64_t> delay;  // none: TimeOverflow
  } cases[] = {
      {"first failure: s = 301 mod 256 = 45, factor 96", 300, 1, 1000, 960},
      {"second failure: s = 46, factor 97", 300, 2, 1000, 1940},
      {"attempts 0 counts as 1 but adds 0 to s: s = 44, factor 95", 300, 0, 1000, 950},
      {"s wraps at 256: s = 0, factor 91", 255, 1, 100, 91},
      {"rounded down", 0, 1, 7, 6},  // s = 1, factor 92: 644 / 100
      {"no backoff", 300, 5, 0, 0},
      {"attempts times backoff overflows", 0, 2, kU64Max / 2 + 1, std::nullopt},
      {"base times factor overflows", 0, 1, kU64Max / 91, std::nullopt},
      {"largest base that scales", 0, 1, kU64Max / 92, kU64Max / 92 * 92 / 100},
  };
  for (const auto& c : cases) {
    DurableJob job = job_with_id_sum(c.id_sum);
    job.attempts = c.attempts;
    job.retry_backoff_ms = c.backoff;
    // Overflow is checked at both multiplications. 2 * (max/2 + 1) exceeds u64 before the factor
    // is applied. max/91 passes the first step but overflows when scaled by 92. max/92 is the
    // largest base whose product with 92 still fits.
    auto delay = retry_delay_ms(job);
    if (c.delay) {
      ASSERT_TRUE(delay.ok()) << c.name;
      EXPECT_EQ(*delay, *c.delay) << c.name;
    } else {
      ASSERT_FALSE(delay.ok()) << c.name;
      EXPECT_EQ(delay.error().kind, Kind::TimeOverflow) << c.name;
    }
  }
}

// ---- History ---------------------------------------------------------------------------

class JobHistoryTest : public JobStore {};

// History entries read {sequence, time, kind, detail}. Kind 0 comes at submission, 1 at a claim, 2
// at completion, 3 on a return to Ready, 4 on death and 5 on cancellation, matching
// TransitionsAndTheirHistory.
TEST_F(JobHistoryTest, EachStateChangeTakesTheNextSequence) {
  auto id = submit_job(store(), JobSpec{"h", "p", 0, {}, 0, 3, 1000, {}}, 5);
  ASSERT_TRUE(id.ok());
  // The claim at 10 gives generation 1, which the fail call must then quote.
  auto claimed = claim_job_for_handlers(store(), 10, 100, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  ASSERT_TRUE(fail_job(store(), *id, 1, 20, "").ok());
  // 5000 lies past the retry delay set by the failure at 20, as the completion under generation 2
  // shows: the second claim took the job again.
  ASSERT_TRUE(claim_job_for_handlers(store(), 5000, 100, {}).ok());
  ASSERT_TRUE(complete_job(store(), *id, 2, 5010).ok());
  const std::vector<JobHistoryEntry> expected = {
      {0, 5, 0, ""}, {1, 10, 1, ""}, {2, 20, 3, ""}, {3, 5000, 1, ""}, {4, 5010, 2, ""}};
  EXPECT_EQ(history_of(*id), expected);
  // A failure with an empty detail is stored in exactly 22 bytes.
  EXPECT_EQ(store().get(history::entry_key(history_prefix(*id), 2))->size(), 22u);
}

// History keys are the job's prefix plus an 8-byte sequence, so 7 or 9 trailing bytes is corrupt.
// The next sequence is taken from the last key. A key at the u64 maximum therefore gives
// HistoryExhausted, even though the stored entry says sequence 0.
TEST_F(JobHistoryTest, MisshapenOrExhaustedLastKeyStopsEveryChange) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& prefix)> last_key;
    Kind error;
  } cases[] = {
      {"40-byte key", [](const Bytes& p) { return p + Bytes(7, '\xFF'); }, Kind::CorruptRecord},
      {"42-byte key", [](const Bytes& p) { return p + Bytes(9, '\xFF'); }, Kind::CorruptRecord},
      {"sequence at the u64 maximum", [](const Bytes& p) { return p + Bytes(8, '\xFF'); }, Kind::HistoryExhausted},
  };
  for (const auto& c : cases) {
    // The pointer difference gives ids 1, 2 and 3, one per case, so no case meets another's
    // history keys.
    DurableJob job = job_with_id(static_cast<uint8_t>(&c - cases + 1));
    job.state = JobState::Leased;
    job.attempts = job.lease_generation = 1;
    put_job(job);
    raw_put(c.last_key(history_prefix(job.id)), *history::encode_entry({0, 0, 0, ""}));
    const auto before = job_pairs(store());
    auto r = complete_job(store(), job.id, 1, 9);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.error) << c.name;
    // Nothing is written on failure. The job stays Leased, because its state change is not made
    // without its history entry.
    EXPECT_EQ(job_pairs(store()), before) << c.name;
  }
}

TEST_F(JobHistoryTest, ReadingRefusesBadEntriesAndSortsByStoredSequence) {
  const JobId id = job_with_id(7).id;
  const Bytes prefix = history_prefix(id);
  // An id with nothing stored reads as empty history, not as an error.
  EXPECT_TRUE(history_of(job_with_id(8).id).empty()) << "an id without a job";

  // Key 0 holds sequence 5 and key 1 holds sequence 2. The read returns them by the sequence
  // inside the value, not in key order.
  raw_put(history::entry_key(prefix, 0), *history::encode_entry({5, 1, 0, "late"}));
  raw_put(history::entry_key(prefix, 1), *history::encode_entry({2, 1, 5, "early"}));
  const std::vector<JobHistoryEntry> sorted = {{2, 1, 5, "early"}, {5, 1, 0, "late"}};
  EXPECT_EQ(history_of(id), sorted);

  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"kind 6", *history::encode_entry({2, 0, 6, ""})},
      {"one trailing byte", *history::encode_entry({2, 0, 1, "x"}) + "y"},
      {"detail one byte short", history::encode_entry({2, 0, 1, "x"})->substr(0, 22)},
      {"17 bytes", Bytes(17, '\x01')},
      {"format 0", Bytes(22, '\0')},
  };
  // Every case reuses key 9 and replaces the previous bad value. So exactly one bad entry sits
  // among good ones, and that alone fails the whole read.
  for (const auto& c : cases) {
    raw_put(history::entry_key(prefix, 9), c.value);
    auto r = job_history(store(), id);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, Kind::CorruptRecord) << c.name;
  }
}

// ---- Submission ------------------------------------------------------------------------

class SubmitTest : public JobStore {
 protected:
  // The handler parameter lets one job be claimed alone through a handler filter. A failed
  // submission returns a default id, so later comparisons fail instead of the test stopping.
  JobId submit(std::optional<Bytes> key, Bytes handler = "h") {
    auto id = submit_job(store(), JobSpec{std::move(handler), "p", 0, {}, 0, 3, 1000, std::move(key)}, 1);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? *id : JobId{};
  }
  // Only records under kJobPrefix are counted, so history entries do not affect the number.
  size_t job_count() { return testing::pairs_under(store(), kJobPrefix).size(); }
};

TEST_F(SubmitTest, KeyReturnsTheOpenJobUntilItFinishes) {
  const JobId first = submit(Bytes("k"), "holder");
  const auto before = job_pairs(store());
  // A matched key returns the open job's id and leaves every job record as it was.
  EXPECT_EQ(submit(Bytes("k")), first);
  EXPECT_EQ(job_pairs(store()), before) << "a matched key writes nothing";

  // Keys are compared byte for byte, a trailing NUL included.
  EXPECT_NE(submit(Bytes("k\0", 2)), first) << "a longer key is another key";
  EXPECT_NE(submit(Bytes("")), first) << "a shorter key is another key";
  EXPECT_NE(submit(std::nullopt), first);

  // Only "holder" passes the handler filter, so this claim leases the first job and no other.
  ASSERT_TRUE(claim_job_for_handlers(store(), 1, 10, {Bytes("holder")}).ok());
  EXPECT_EQ(stored(first).state, JobState::Leased);
  EXPECT_EQ(submit(Bytes("k")), first) << "a leased job still holds its key";
  // Once its holder is cancelled the key is free, and the next keyed submission makes a new job.
  ASSERT_TRUE(cancel_job(store(), first, 2).ok());
  const JobId second = submit(Bytes("k"));
  EXPECT_NE(second, first);
  // The five records are first, the "k\0" job, the empty-key job, the unkeyed job and second.
  EXPECT_EQ(job_count(), 5u);
}

TEST_F(SubmitTest, TwoOpenJobsWithOneKeyAnswerWithTheLowerId) {
  // The jobs are inserted out of id order, and 0x10 is Completed. So the answer 0x50 is the lowest
  // id among open holders, neither the first written nor the lowest overall.
  for (uint8_t b : {0x90, 0x10, 0x50}) {
    DurableJob job = job_with_id(b);
    job.idempotency_key = Bytes(1, 'k');
    job.state = b == 0x10 ? JobState::Completed : JobState::Ready;
    put_job(job);
  }
  EXPECT_EQ(submit(Bytes("k")), job_with_id(0x50).id);
}

TEST_F(SubmitTest, SpecChecksComeBeforeTheKeyLookup) {
  const JobId first = submit(Bytes("k"));
  (void)first;
  // A job holding "k" already exists, yet both bad specs are refused, so the spec is checked
  // before any key lookup.
  auto empty = submit_job(store(), JobSpec{"", "p", 0, {}, 0, 0, 0, Bytes("k")}, 1);
  EXPECT_EQ(empty.error().kind, Kind::EmptyHandler);
  auto zero = submit_job(store(), JobSpec{"h", "p", 0, {}, 0, 0, 0, Bytes("k")}, 1);
  EXPECT_EQ(zero.error().kind, Kind::ZeroMaxAttempts);
}

// A keyed submission walks the job records in key order until it meets a holder, decoding each
// record it passes. An undecodable record stops the walk only when it lies before the holder; for
// a key that no job holds, it stops the walk wherever it lies.
TEST_F(SubmitTest, UndecodableRecordFailsKeyedSubmissionsOnlyWhereAWalkMeetsIt) {
  DurableJob holder = job_with_id(0x40);
  holder.idempotency_key = "k";
  put_job(holder);
  // After the key's holder in key order: the holder is met first.
  raw_put(job_key(job_with_id(0x80).id), "bad");
  EXPECT_EQ(submit(Bytes("k")), holder.id);
  // "other" has no holder, so its walk reaches the bad record at 0x80.
  EXPECT_EQ(submit_job(store(), JobSpec{"h", "p", 0, {}, 0, 3, 0, Bytes("other")}, 1).error().kind,
            Kind::CorruptRecord);
  // Before it: every keyed submission fails; unkeyed ones go on.
  raw_put(job_key(job_with_id(0x20).id), "bad");
  EXPECT_EQ(submit_job(store(), JobSpec{"h", "p", 0, {}, 0, 3, 0, Bytes("k")}, 1).error().kind, Kind::CorruptRecord);
  const size_t jobs = job_count();
  // An unkeyed submission does no walk, so the bad record does not stop it.
  submit(std::nullopt);
  EXPECT_EQ(job_count(), jobs + 1);
  // Mended: found again.
  raw_delete(job_key(job_with_id(0x20).id));
  EXPECT_EQ(submit(Bytes("k")), holder.id);
}

// ---- Outcomes -----------------------------------------------------------------------------

class OutcomeTest : public JobStore {
 protected:
  // A job leased under generation 2, lease until 100, attempts 2 of `max`.
  DurableJob leased(uint8_t id_byte, uint32_t max = 3) {
    // Attempts and generation are both 2, so the outcome calls below must pass generation 2. The
    // default max of 3 leaves one attempt.
    DurableJob job = job_with_id(id_byte);
    job.state = JobState::Leased;
    job.attempts = job.lease_generation = 2;
    job.max_attempts = max;
    job.lease_until_ms = 100;
    put_job(job);
    return job;
  }
};

// complete and fail answer a lease that does not match with an error naming the cause. heartbeat
// and release answer false. None of them writes anything.
TEST_F(OutcomeTest, LeaseChecksAnswerByOperation) {
  const DurableJob job = leased(1);
  const JobId missing = job_with_id(2).id;
  DurableJob ready = job_with_id(3);
  put_job(ready);
  struct Case {
    const char* name;
    JobId id;
    uint32_t generation;
    const char* complete_error;  // also fail's
    bool answer;                 // heartbeat's and release's
  } cases[] = {
      {"missing", missing, 2, "job was not found", false},
      {"not leased", ready.id, 0, "job is not currently leased", false},
      {"other generation", job.id, 1, "job lease generation mismatch: expected 2, provided 1", false},
  };
  for (const auto& c : cases) {
    const auto before = job_pairs(store());
    // In the last case the stored generation is 2 and the caller gives 1, hence the numbers in the
    // text.
    EXPECT_EQ(complete_job(store(), c.id, c.generation, 5).error().message(), c.complete_error) << c.name;
    EXPECT_EQ(fail_job(store(), c.id, c.generation, 5, "d").error().message(), c.complete_error) << c.name;
    // The duration is not examined when the lease does not match.
    EXPECT_EQ(*heartbeat_job(store(), c.id, c.generation, 5, kU64Max), c.answer) << c.name;
    EXPECT_EQ(*release_job(store(), c.id, c.generation, 5), c.answer) << c.name;
    EXPECT_EQ(job_pairs(store()), before) << c.name;
  }
}

// The new lease end is now + duration, whatever the old end was. 500 + 50 = 550 although the lease
// ended at 100, and 10 + 0 = 10 moves the end back.
TEST_F(OutcomeTest, HeartbeatMovesTheLeaseEndWithoutHistory) {
  const DurableJob job = leased(1);
  EXPECT_TRUE(*heartbeat_job(store(), job.id, 2, 500, 50)) << "an expired lease is extended too";
  EXPECT_EQ(stored(job.id).lease_until_ms, 550);
  EXPECT_TRUE(*heartbeat_job(store(), job.id, 2, 10, 0)) << "and may end earlier";
  EXPECT_EQ(stored(job.id).lease_until_ms, 10);
  // Heartbeats add no history: the job has the same single entry it had before them.
  EXPECT_EQ(history_of(job.id).size(), 1u);
  // A duration of 2^63 or more does not fit in i64, so it overflows even at now 0. The call after
  // the loop overflows on now + 1 at the i64 maximum.
  for (uint64_t lease : {uint64_t{1} << 63, kU64Max}) {
    EXPECT_EQ(heartbeat_job(store(), job.id, 2, 0, lease).error().kind, Kind::TimeOverflow);
  }
  EXPECT_EQ(heartbeat_job(store(), job.id, 2, std::numeric_limits<int64_t>::max(), 1).error().kind,
            Kind::TimeOverflow);
}

TEST_F(OutcomeTest, TransitionsAndTheirHistory) {
  struct Case {
    const char* name;
    uint32_t max_attempts;
    std::function<void(storage::Store&, const JobId&)> act;
    JobState state;
    int64_t available_at_ms;
    JobHistoryEntry last;
  };
  using storage::Store;
  // Release makes the job Ready at once, at now. The sweep at exactly 100 takes a lease ending at
  // 100, and with max 2 the used-up attempts make it Dead.
  const Case cases[] = {
      {"complete", 3, [](Store& s, const JobId& id) { ASSERT_TRUE(complete_job(s, id, 2, 50).ok()); },
       JobState::Completed, 0, {1, 50, 2, ""}},
      {"fail with attempts left", 3,
       [](Store& s, const JobId& id) { EXPECT_EQ(*fail_job(s, id, 2, 50, "boom"), JobState::Ready); },
       // Ids of sixteen 11s: s = 178, factor 109, delay 2 * 1000 * 109 / 100.
       JobState::Ready, 50 + 2180, {1, 50, 3, "boom"}},
      {"fail on the last attempt", 2,
       [](Store& s, const JobId& id) { EXPECT_EQ(*fail_job(s, id, 2, 50, "boom"), JobState::Dead); },
       JobState::Dead, 0, {1, 50, 4, "boom"}},
      {"release", 3, [](Store& s, const JobId& id) { EXPECT_TRUE(*release_job(s, id, 2, 50)); },
       JobState::Ready, 50, {1, 50, 3, "released"}},
      {"cancel", 3, [](Store& s, const JobId& id) { EXPECT_TRUE(*cancel_job(s, id, 50)); },
       JobState::Cancelled, 0, {1, 50, 5, ""}},
      {"sweep, attempts left", 3, [](Store& s, const JobId&) { EXPECT_EQ(*release_expired_jobs(s, 100), 1u); },
       JobState::Ready, 100, {1, 100, 3, "lease expired"}},
      {"sweep, attempts used up", 2, [](Store& s, const JobId&) { EXPECT_EQ(*release_expired_jobs(s, 100), 1u); },
       JobState::Dead, 0, {1, 100, 4, "lease expired: max attempts exhausted"}},
  };
  for (const auto& c : cases) {
    reopen();
    const DurableJob job = leased(11, c.max_attempts);
    c.act(store(), job.id);
    const DurableJob after = stored(job.id);
    EXPECT_EQ(after.state, c.state) << c.name;
    // Every outcome clears the lease end and leaves attempts and generation at 2.
    EXPECT_EQ(after.lease_until_ms, 0) << c.name;
    EXPECT_EQ(after.available_at_ms, c.available_at_ms) << c.name;
    EXPECT_EQ(after.attempts, 2u) << c.name;
    EXPECT_EQ(after.lease_generation, 2u) << c.name;
    // The last entry has sequence 1 in each case. Its kind and detail record how the lease ended.
    EXPECT_EQ(history_of(job.id).back(), c.last) << c.name;
    // Every job of the next case starts from a fresh store.
    store_.reset();
    std::filesystem::remove(path_);
  }
}

// The backoff is chosen so the delay itself is huge. Near the i64 maximum, adding it to now
// overflows. At now 0, the delay alone is past the i64 range. Both give TimeOverflow and write
// nothing.
TEST_F(OutcomeTest, FailReportsAnOverflowingRetryTimeAndWritesNothing) {
  DurableJob job = leased(1);
  job.retry_backoff_ms = kU64Max / 200;
  put_job(job);
  const auto before = job_pairs(store());
  EXPECT_EQ(fail_job(store(), job.id, 2, std::numeric_limits<int64_t>::max() - 5, "d").error().kind,
            Kind::TimeOverflow);
  EXPECT_EQ(fail_job(store(), job.id, 2, 0, "d").error().kind, Kind::TimeOverflow) << "a delay above the i64 range";
  EXPECT_EQ(job_pairs(store()), before);
}

// A lease ending at 100 counts as expired at 100, and one ending at 101 does not. The sweep
// returns how many jobs it moved.
TEST_F(OutcomeTest, SweepTakesExpiredLeasesOnly) {
  DurableJob ended = leased(1);
  DurableJob live = job_with_id(2);
  live.state = JobState::Leased;
  live.lease_until_ms = 101;
  put_job(live);
  DurableJob ready = job_with_id(3);
  ready.deadline_ms = 0;
  put_job(ready);
  EXPECT_EQ(*release_expired_jobs(store(), 100), 1u);
  EXPECT_EQ(stored(ended.id).state, JobState::Ready);
  EXPECT_EQ(stored(live.id).state, JobState::Leased);
  EXPECT_EQ(stored(ready.id).state, JobState::Ready) << "deadlines are the claim's business";
  // The swept job is now Ready, so a second sweep at the same time finds nothing.
  EXPECT_EQ(*release_expired_jobs(store(), 100), 0u);
}

// Only Dead jobs can be retried. Ready and Leased jobs can be cancelled. Completed and Cancelled
// jobs allow neither.
TEST_F(OutcomeTest, CancelAndRetryAnswerByState) {
  struct Case {
    JobState state;
    bool cancels;
    bool retries;
  } cases[] = {
      {JobState::Ready, true, false},      {JobState::Leased, true, false}, {JobState::Completed, false, false},
      {JobState::Dead, false, true},       {JobState::Cancelled, false, false},
  };
  uint8_t next = 1;
  for (const auto& c : cases) {
    DurableJob job = job_with_id(next++);
    job.state = c.state;
    job.attempts = job.lease_generation = 3;
    job.deadline_ms = 4;
    put_job(job);
    // retry answers with the revived job or with nothing, and nothing is not an error.
    const auto retried = retry_job(store(), job.id, 77);
    ASSERT_TRUE(retried.ok());
    EXPECT_EQ(retried->has_value(), c.retries);
    if (c.retries) {
      DurableJob expected = job;
      expected.state = JobState::Ready;
      expected.available_at_ms = 77;
      expected.attempts = 0;
      EXPECT_EQ(**retried, expected) << "the deadline and the generation stay";
      EXPECT_EQ(stored(job.id), expected);
      EXPECT_EQ(history_of(job.id).back(), (JobHistoryEntry{1, 77, 3, "manual retry"}));
    }
    // A retried job is Ready again, so cancel then succeeds on it too.
    EXPECT_EQ(*cancel_job(store(), job.id, 78), c.cancels || c.retries);
  }
  // A missing id answers false and nothing, not NotFound.
  EXPECT_FALSE(*cancel_job(store(), job_with_id(0xEE).id, 1));
  EXPECT_FALSE(retry_job(store(), job_with_id(0xEE).id, 1)->has_value());
}

// ---- Generations across manual retries ----------------------------------------------

class GenerationTest : public JobStore {};

// Worker after worker claims the same job (one attempt allowed), the job dies
// under each lease and is retried by hand: no claim hands out a generation
// that an earlier one had, so the earlier holders, which may still be running,
// are refused and change nothing, and the last holder finishes the job.
TEST_F(GenerationTest, RevivedJobRefusesEveryEarlierHolder) {
  using storage::Store;
  struct Case {
    const char* name;
    // Ends the lease of `generation` with the job dead.
    std::function<void(Store&, const JobId&, uint32_t generation, int64_t now)> kill;
    const char* dead_detail;
  };
  const Case cases[] = {
      {"lease swept with no attempts left",
       [](Store& s, const JobId&, uint32_t, int64_t now) { EXPECT_EQ(*release_expired_jobs(s, now), 1u); },
       "lease expired: max attempts exhausted"},
      {"failed on its last attempt",
       [](Store& s, const JobId& id, uint32_t g, int64_t now) { EXPECT_EQ(*fail_job(s, id, g, now, "x"), JobState::Dead); },
       "x"},
      {"released, then claimed past its attempts",
       [](Store& s, const JobId& id, uint32_t g, int64_t now) {
         // The release leaves the one allowed attempt spent. The next claim therefore marks the
         // job dead with "max attempts exceeded" and hands nothing out.
         EXPECT_TRUE(*release_job(s, id, g, now));
         EXPECT_FALSE(claim_job_for_handlers(s, now, 10, {})->has_value());
       },
       "max attempts exceeded"},
  };
  uint8_t id_byte = 1;
  for (const auto& c : cases) {
    DurableJob job = job_with_id(id_byte++);
    job.max_attempts = 1;
    put_job(job);
    int64_t now = 0;
    for (uint32_t round = 1; round <= 3; ++round) {
      // Each claim at now with a 10 ms lease gives generation round and a lease ending at now +
      // 10. The sweep case relies on this when it sweeps at exactly that time.
      auto claimed = claim_job_for_handlers(store(), now, 10, {});
      ASSERT_TRUE(claimed.ok() && claimed->has_value()) << c.name;
      ASSERT_EQ((*claimed)->lease_generation, round) << c.name << ": one above the last, retries or not";
      EXPECT_EQ((*claimed)->attempts, 1u) << c.name << ": a manual retry starts the attempts over";
      const auto before = job_pairs(store());
      // Every earlier generation is tried with every outcome call. heartbeat and release say
      // false; complete and fail name the mismatch.
      for (uint32_t stale = 1; stale < round; ++stale) {
        const std::string mismatch = "job lease generation mismatch: expected " + std::to_string(round) +
                                     ", provided " + std::to_string(stale);
        EXPECT_FALSE(*heartbeat_job(store(), job.id, stale, now, 100)) << c.name;
        EXPECT_EQ(complete_job(store(), job.id, stale, now).error().message(), mismatch) << c.name;
        EXPECT_EQ(fail_job(store(), job.id, stale, now, "d").error().message(), mismatch) << c.name;
        EXPECT_FALSE(*release_job(store(), job.id, stale, now)) << c.name;
      }
      EXPECT_EQ(job_pairs(store()), before) << c.name << ": the stale holders wrote nothing";
      if (round == 3) break;
      now += 10;
      c.kill(store(), job.id, round, now);
      EXPECT_EQ(history_of(job.id).back().detail, c.dead_detail) << c.name;
      // The job is revived one ms after the kill, so now keeps rising. Attempts go to 0 but the
      // generation stays at round, so the next claim gives round + 1.
      auto revived = retry_job(store(), job.id, ++now);
      ASSERT_TRUE(revived.ok() && revived->has_value()) << c.name;
      EXPECT_EQ((*revived)->attempts, 0u) << c.name;
      EXPECT_EQ((*revived)->lease_generation, round) << c.name << ": a manual retry keeps the generation";
      EXPECT_EQ(stored(job.id), **revived) << c.name;
    }
    // Generation 3 is the last one claimed, so only it can complete the job.
    ASSERT_TRUE(complete_job(store(), job.id, 3, now).ok()) << c.name << ": the current holder finishes";
    EXPECT_EQ(stored(job.id).state, JobState::Completed) << c.name;
  }
}

// Records as earlier versions left them, where a manual retry set the
// generation back to 0, claim as any other: one above the stored generation.
TEST_F(GenerationTest, ClaimGoesOneAboveTheStoredGeneration) {
  struct Case {
    const char* name;
    JobState state;  // a dead job is retried by hand before the claim
    uint32_t attempts;
    uint32_t generation;
    std::optional<uint32_t> claimed;  // none: AttemptsExhausted, nothing written
  } cases[] = {
      {"never claimed, or retried by hand when retries set the generation to 0", JobState::Ready, 0, 0, 1},
      {"released after its second claim", JobState::Ready, 2, 2, 3},
      {"dead after a claim past its attempts, which counted one more attempt", JobState::Dead, 6, 5, 6},
      {"revived, generation above attempts", JobState::Ready, 0, 7, 8},
      {"generation at the u32 maximum", JobState::Ready, 0, UINT32_MAX, std::nullopt},
  };
  uint8_t id_byte = 1;
  for (const auto& c : cases) {
    DurableJob job = job_with_id(id_byte++);
    job.state = c.state;
    job.attempts = c.attempts;
    job.max_attempts = 5;
    job.lease_generation = c.generation;
    put_job(job);
    // A Dead job is revived first, and retry resets its attempts to 0. That is why its claim
    // reports 1 attempt, not 7.
    if (c.state == JobState::Dead) {
      ASSERT_TRUE(retry_job(store(), job.id, 0)->has_value()) << c.name;
    }
    const auto before = job_pairs(store());
    auto claimed = claim_job_for_handlers(store(), 0, 10, {});
    // At the u32 maximum there is no next generation, so the claim fails with AttemptsExhausted
    // and writes nothing.
    if (!c.claimed) {
      ASSERT_FALSE(claimed.ok()) << c.name;
      EXPECT_EQ(claimed.error().kind, Kind::AttemptsExhausted) << c.name;
      EXPECT_EQ(job_pairs(store()), before) << c.name;
      continue;
    }
    ASSERT_TRUE(claimed.ok() && claimed->has_value()) << c.name;
    EXPECT_EQ((*claimed)->id, job.id) << c.name;
    EXPECT_EQ((*claimed)->lease_generation, *c.claimed) << c.name;
    EXPECT_EQ((*claimed)->attempts, (c.state == JobState::Dead ? 0 : c.attempts) + 1) << c.name;
    // Completing the job takes it out of Ready, so the next case's claim picks that case's own
    // job, as the id check requires.
    ASSERT_TRUE(complete_job(store(), job.id, *c.claimed, 1).ok()) << c.name;
  }
}

// Calls that decode the bad record fail with CorruptRecord. Calls that touch only other ids still
// succeed.
TEST_F(OutcomeTest, UndecodableJobFailsOnlyTheCallsThatReadIt) {
  const JobId bad = job_with_id(9).id;
  raw_put(job_key(bad), "bad");
  const DurableJob other = leased(1);
  EXPECT_EQ(get_job(store(), bad).error().kind, Kind::CorruptRecord);
  EXPECT_EQ(cancel_job(store(), bad, 1).error().kind, Kind::CorruptRecord);
  EXPECT_EQ(heartbeat_job(store(), bad, 1, 1, 1).error().kind, Kind::CorruptRecord);
  EXPECT_TRUE(get_job(store(), other.id).ok());
  EXPECT_FALSE(get_job(store(), job_with_id(0xEE).id)->has_value());
  // Listing, stats and the sweep decode every record, so one bad record fails them all.
  EXPECT_EQ(list_jobs(store()).error().kind, Kind::CorruptRecord);
  EXPECT_EQ(job_stats(store()).error().kind, Kind::CorruptRecord);
  EXPECT_EQ(release_expired_jobs(store(), 1000).error().kind, Kind::CorruptRecord);
  // The sweep fails as a whole. The leased job, whose lease ended at 100, well before 1000, is
  // left Leased.
  EXPECT_EQ(stored(other.id).state, JobState::Leased) << "the sweep wrote nothing";
  EXPECT_TRUE(complete_job(store(), other.id, 2, 1).ok());
}

// ---- Queries ----------------------------------------------------------------------------

TEST_F(JobStore, ListOrdersByAvailabilityThenIdAndStatsCountStates) {
  // An empty store lists nothing and has every count at 0.
  EXPECT_TRUE(list_jobs(store())->empty());
  EXPECT_EQ(*job_stats(store()), JobStats{});
  struct Row {
    uint8_t id;
    int64_t available_at_ms;
    JobState state;
  } rows[] = {{0x01, 7, JobState::Ready},   {0x02, -5, JobState::Dead},     {0x80, 0, JobState::Leased},
              {0x03, 0, JobState::Ready},   {0xF0, -5, JobState::Cancelled}, {0x04, 7, JobState::Completed}};
  for (const Row& r : rows) {
    DurableJob job = job_with_id(r.id);
    job.available_at_ms = r.available_at_ms;
    job.state = r.state;
    put_job(job);
  }
  std::vector<uint8_t> order;
  const auto listed = list_jobs(store());
  ASSERT_TRUE(listed.ok());
  for (const DurableJob& j : *listed) order.push_back(static_cast<uint8_t>(j.id[0]));
  // Jobs are ordered by available time, then by id bytes. At -5 come 0x02 then 0xF0; at 0 come
  // 0x03 then 0x80; at 7 come 0x01 then 0x04.
  EXPECT_EQ(order, (std::vector<uint8_t>{0x02, 0xF0, 0x03, 0x80, 0x01, 0x04}));
  // The total of 6 comes first. Ready is the only state with two jobs; each other state has one.
  EXPECT_EQ(*job_stats(store()), (JobStats{6, 2, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace orvane::jobs
