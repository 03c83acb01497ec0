// Once and interval schedules: their record, creation, enabling, the interval
// arithmetic and ticks (due choice, limits, derived keys, corrupt records, and a
// clock that moves forward, back and to the extremes against a walk).

#include "jobs/schedules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/jobs/job_fixture.h"
#include "core/moving_clock.h"

namespace orvane::jobs {
namespace {

using testing::JobStore;
using testing::pairs_under;
using Kind = JobError::Kind;

// Extremes of the millisecond time range, used to push next-run and deadline values to their
// limits.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Builds a job template with the given handler and a one-byte payload; every other field keeps its
// JobSpec default.
JobSpec template_of(const char* handler = "h") {
  JobSpec job_template;
  job_template.handler = handler;
  job_template.payload = Bytes(1, 'p');
  return job_template;
}

// Fills every id byte with `id_byte`, so schedules made here sort in key order by that byte. The
// template has no idempotency key unless a test sets one.
JobSchedule schedule_with_id(uint8_t id_byte, ScheduleMode mode, int64_t next_run_ms, bool enabled = true) {
  JobSchedule s;
  s.id.fill(static_cast<char>(id_byte));
  s.job = template_of();
  s.mode = mode;
  s.next_run_ms = next_run_ms;
  s.enabled = enabled;
  return s;
}

// Eight-byte big-endian form of a time, as appended to a derived idempotency key.
Bytes be64(int64_t v) {
  Bytes out;
  put_i64_be(out, v);
  return out;
}

// Fixture helpers over the shared job store; each records a test failure rather than returning an
// error.
class ScheduleStore : public JobStore {
 protected:
  // Writes the encoded record straight under its key, skipping create_schedule's checks, so tests
  // can plant records that create would refuse. ASSERT_TRUE here ends only this helper on failure.
  void put_schedule(const JobSchedule& s) {
    auto value = encode_schedule(s);
    ASSERT_TRUE(value.ok());
    raw_put(schedule_key(s.id), *value);
  }

  // Reads a schedule back; an absent or undecodable record fails the expectation and yields a
  // default-constructed schedule.
  JobSchedule schedule(const JobId& id) {
    auto s = get_schedule(store(), id);
    EXPECT_TRUE(s.ok() && s->has_value());
    return s.ok() && s->has_value() ? **s : JobSchedule{};
  }

  std::vector<DurableJob> jobs() {
    auto list = list_jobs(store());
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<DurableJob>{};
  }

  // A tick with a default limit of 100. The streamed message is evaluated only when the
  // expectation fails, so error() is read only for a failed tick.
  ScheduleTick tick(int64_t now_ms, uint64_t limit = 100) {
    auto t = tick_schedules(store(), now_ms, limit);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : ScheduleTick{};
  }
};

// ---- Record ---------------------------------------------------------------------

TEST(ScheduleCodec, LayoutAndRoundTrip) {
  // A disabled once schedule with a negative due time, a deadline and an empty (not absent) key,
  // and an interval schedule at both extremes, must each survive the round trip exactly.
  JobSchedule once = schedule_with_id(7, ScheduleMode::once(), -5, false);
  once.job.deadline_ms = 9;
  once.job.idempotency_key = "";
  JobSchedule interval = schedule_with_id(8, ScheduleMode::interval(UINT64_MAX), kI64Max);
  for (const JobSchedule& s : {once, interval}) {
    auto value = encode_schedule(s);
    ASSERT_TRUE(value.ok());
    // The template is stored as a job record, so this job copies the template's fields and its
    // encoding is compared with the record's tail.
    DurableJob tmpl;
    tmpl.handler = s.job.handler, tmpl.payload = s.job.payload, tmpl.max_attempts = s.job.max_attempts;
    tmpl.retry_backoff_ms = s.job.retry_backoff_ms, tmpl.deadline_ms = s.job.deadline_ms;
    tmpl.idempotency_key = s.job.idempotency_key;
    const size_t n = encode_job(tmpl)->size();
    // A once record has 31 bytes before the template and an interval record 39; the extra 8 hold
    // every_ms, which the corrupt cases below place at offset 27.
    EXPECT_EQ(value->size(), (s.mode.kind == ScheduleKind::Once ? 31 : 39) + n);
    EXPECT_EQ(value->substr(value->size() - n), *encode_job(tmpl)) << "the template is a job of id zero";
    auto back = decode_schedule(*value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  // The key is the schedule prefix followed by the 16 id bytes.
  EXPECT_EQ(schedule_key(once.id), Bytes(kSchedulePrefix) + Bytes(16, '\x07'));

  // A deadline of kI64Min decodes as no deadline, so this value does not round trip and is kept
  // out of the loop above.
  JobSchedule absent = schedule_with_id(9, ScheduleMode::once(), 0);
  absent.job.deadline_ms = kI64Min;
  EXPECT_FALSE(decode_schedule(*encode_schedule(absent))->job.deadline_ms) << "the job record's absent deadline";
}

// Each case changes a valid record in one place, and every change must be refused with the
// corrupt-record message. Offsets used: format at 0, enabled at 17, mode at 26, template length
// from 27 in a once record, every_ms at 27 to 34 in an interval record, and the template's key
// flag as the last byte.
TEST(ScheduleCodec, MalformedValuesAreCorrupt) {
  const Bytes once = *encode_schedule(schedule_with_id(1, ScheduleMode::once(), 0));
  const Bytes interval = *encode_schedule(schedule_with_id(1, ScheduleMode::interval(5), 0));
  struct Case {
    const char* name;
    // A reference to one of the two base records; each case copies it first so the changes never
    // pile up.
    const Bytes& base;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"trailing byte", once, [](Bytes& v) { v.push_back(0); }},
      {"format 2", once, [](Bytes& v) { v[0] = 2; }},
      {"enabled 2", once, [](Bytes& v) { v[17] = 2; }},
      {"mode 2", once, [](Bytes& v) { v[26] = 2; }},
      {"cut before the template length", once, [](Bytes& v) { v.resize(27); }},
      {"template one byte short", once, [](Bytes& v) { v.pop_back(); }},
      {"template with a trailing byte inside its length", once,
       [](Bytes& v) { v.push_back(0), v[27] = static_cast<char>(v[27] + 1); }},
      {"template key flag 2", once, [](Bytes& v) { v.back() = 2; }},
      {"interval every_ms 0", interval, [](Bytes& v) { std::fill(v.begin() + 27, v.begin() + 35, '\0'); }},
      {"interval cut inside every_ms", interval, [](Bytes& v) { v.resize(30); }},
  };
  for (const auto& c : cases) {
    Bytes value = c.base;
    c.change(value);
    auto r = decode_schedule(value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "job record is corrupt or unsupported") << c.name;
  }
}

// ---- Creating and enabling ----------------------------------------------------------

TEST_F(ScheduleStore, CreateChecksInOrderAndWritesNothingOnFailure) {
  // Every case also carries the faults of the cases below it, so the first error reported shows
  // the checking order: handler, then max attempts, then the schedule.
  struct Case {
    const char* handler;
    uint32_t max_attempts;
    ScheduleMode mode;
    Kind error;
  } cases[] = {
      {"", 0, ScheduleMode::interval(0), Kind::EmptyHandler},
      {"h", 0, ScheduleMode::interval(0), Kind::ZeroMaxAttempts},
      {"h", 1, ScheduleMode::interval(0), Kind::InvalidSchedule},
  };
  for (const auto& c : cases) {
    JobSpec job_template = template_of(c.handler);
    job_template.max_attempts = c.max_attempts;
    auto r = create_schedule(store(), job_template, c.mode, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.error);
  }
  // None of the failing creates left a schedule record.
  EXPECT_TRUE(pairs_under(store(), kSchedulePrefix).empty());

  JobSpec job_template = template_of();
  job_template.available_at_ms = 77;
  // A once mode given every_ms 5 reads back as plain once, so its every value is not kept. The
  // negative due time and the template's own available time are stored as given, and a new
  // schedule starts enabled.
  auto id = create_schedule(store(), job_template, ScheduleMode{ScheduleKind::Once, 5}, -3);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(schedule(*id), (JobSchedule{*id, job_template, ScheduleMode::once(), -3, true}));
  // 2^63 is one past the largest int64, so this interval is accepted here but makes any tick that
  // reaches it fail with an overflow.
  auto interval = create_schedule(store(), job_template, ScheduleMode::interval(1ULL << 63), 0);
  ASSERT_TRUE(interval.ok()) << "an every_ms of 2^63 is stored; ticks refuse it";
}

TEST_F(ScheduleStore, EnablingRewritesAndKeepsTheNextRun) {
  // An id with no record gives ok with false and writes nothing.
  const JobId missing{};
  auto none = set_schedule_enabled(store(), missing, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(pairs_under(store(), kSchedulePrefix).empty());

  auto id = create_schedule(store(), template_of(), ScheduleMode::interval(10), 50);
  ASSERT_TRUE(id.ok());
  // Each call commits even when the flag already has the requested value, and none of them moves
  // next_run_ms.
  const uint64_t commits = store().metrics().commits;
  for (bool enabled : {false, false, true}) {
    auto r = set_schedule_enabled(store(), *id, enabled);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(schedule(*id).enabled, enabled);
    EXPECT_EQ(schedule(*id).next_run_ms, 50);
  }
  EXPECT_EQ(store().metrics().commits, commits + 3) << "an unchanged flag is written too";
}

// ---- Interval arithmetic --------------------------------------------------------------

TEST(ScheduleInterval, ClosedFormAgreesWithAddingUntilPastNow) {
  // Reference answer: add every_ms until the time passes now, giving nullopt when every_ms is
  // above the int64 maximum or an addition overflows. The do-while takes at least one step, so a
  // due time equal to now still moves.
  const auto by_loop = [](int64_t next, uint64_t every, int64_t now) -> std::optional<int64_t> {
    if (every > static_cast<uint64_t>(kI64Max)) return std::nullopt;
    do {
      if (__builtin_add_overflow(next, static_cast<int64_t>(every), &next)) return std::nullopt;
    } while (next <= now);
    return next;
  };
  // Worked cases: 1000 + 4·500 = 3000 is the first value past 2600; -10 + 4·3 = 2, because -1 is
  // not past -1; kI64Max - 10 + 10 lands exactly on kI64Max while 11 overflows; kI64Min + 4·2^62
  // would be 2^63, outside the range.
  struct Case {
    int64_t due, now;
    uint64_t every;
    std::optional<int64_t> next;
  } cases[] = {
      {1000, 2600, 500, 3000},
      {2600, 2600, 500, 3100},
      {-10, -1, 3, 2},
      {kI64Min, kI64Max, static_cast<uint64_t>(kI64Max), std::nullopt},
      {kI64Min, kI64Max - 1, 1ULL << 62, std::nullopt},
      {kI64Max - 10, kI64Max - 10, 10, kI64Max},
      {kI64Max - 10, kI64Max - 10, 11, std::nullopt},
      {0, 0, 1ULL << 63, std::nullopt},
      {kI64Min, -1, 1ULL << 62, 0},
  };
  for (const auto& c : cases) {
    auto r = next_interval_run(c.due, c.every, c.now);
    // Overflowing cases must give nullopt here and must carry the overflow message.
    EXPECT_EQ(r.ok() ? std::optional<int64_t>(*r) : std::nullopt, c.next) << c.due << " " << c.every << " " << c.now;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "time value overflowed");
    }
  }
  // Seeded random inputs in small ranges never overflow, so the closed form must equal the loop
  // every time.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const int64_t due = std::uniform_int_distribution<int64_t>(-1000, 1000)(rng);
    const int64_t now = due + std::uniform_int_distribution<int64_t>(0, 3000)(rng);
    const uint64_t every = std::uniform_int_distribution<uint64_t>(1, 700)(rng);
    auto r = next_interval_run(due, every, now);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(*r, by_loop(due, every, now)) << due << " " << every << " " << now;
  }
}

// ---- Ticks ---------------------------------------------------------------------------

TEST_F(ScheduleStore, IntervalFiresOneJobPerTickAtItsDueTime) {
  // ScheduleTick reads as {scanned, fired}.
  auto id = create_schedule(store(), template_of(), ScheduleMode::interval(500), 1000);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(tick(999), (ScheduleTick{1, 0}));
  // By 2600 four due times (1000 to 2500) have passed, yet only one job is made and the schedule
  // skips to 3000, the first time past now.
  EXPECT_EQ(tick(2600), (ScheduleTick{1, 1}));
  EXPECT_EQ(schedule(*id).next_run_ms, 3000);
  EXPECT_EQ(tick(2600), (ScheduleTick{1, 0}));
  EXPECT_EQ(tick(3000), (ScheduleTick{1, 1}));
  EXPECT_EQ(schedule(*id).next_run_ms, 3500) << "due exactly at now_ms moves by one interval";

  const auto made = jobs();
  ASSERT_EQ(made.size(), 2u);
  // Each job is available at the due time that fired it, not at the tick time; the history entry
  // carries the tick time 2600.
  EXPECT_EQ(made[0].available_at_ms, 1000);
  EXPECT_EQ(made[1].available_at_ms, 3000);
  EXPECT_EQ(made[0].state, JobState::Ready);
  EXPECT_EQ(made[0].handler, "h");
  EXPECT_FALSE(made[0].idempotency_key);
  EXPECT_EQ(history_of(made[0].id), (std::vector<JobHistoryEntry>{{0, 2600, 0, "scheduled"}}));
}

// The derived key is the template key followed by the due time in big-endian: 1000 becomes 0x03E8,
// and -1 becomes eight 0xFF bytes. A template with no key gives a job with no key.
TEST_F(ScheduleStore, TemplateKeysGainTheDueTime) {
  struct Case {
    uint8_t id;
    std::optional<Bytes> key;
    int64_t due;
    std::optional<Bytes> derived;
  } cases[] = {
      {1, Bytes("k"), 1000, Bytes("k") + Bytes("\0\0\0\0\0\0\x03\xE8", 8)},
      {2, Bytes(), -1, Bytes(8, '\xFF')},
      {3, std::nullopt, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    JobSchedule s = schedule_with_id(c.id, ScheduleMode::once(), c.due);
    s.job.idempotency_key = c.key;
    s.job.available_at_ms = 424242;
    put_schedule(s);
    // Jobs from earlier cases remain, so the new one is found by its available time, which differs
    // in each case.
    EXPECT_EQ(tick(c.due).fired, 1u);
    std::optional<DurableJob> made;
    for (const DurableJob& j : jobs()) {
      if (j.available_at_ms == c.due) made = j;
    }
    ASSERT_TRUE(made) << "the job is available at the due time, not the template's";
    EXPECT_EQ(made->idempotency_key, c.derived);
  }
}

TEST_F(ScheduleStore, OnceFiresThenAgainWithTheSameKeyWhenEnabledAgain) {
  JobSpec job_template = template_of();
  job_template.idempotency_key = "daily";
  auto id = create_schedule(store(), job_template, ScheduleMode::once(), 100);
  ASSERT_TRUE(id.ok());
  // Firing disables a once schedule but leaves next_run_ms at 100, so enabling it again makes it
  // due at once.
  EXPECT_EQ(tick(500), (ScheduleTick{1, 1}));
  EXPECT_EQ(schedule(*id), (JobSchedule{*id, job_template, ScheduleMode::once(), 100, false}));
  EXPECT_EQ(tick(600), (ScheduleTick{1, 0}));
  ASSERT_TRUE(set_schedule_enabled(store(), *id, true).ok());
  EXPECT_EQ(tick(700), (ScheduleTick{1, 1}));
  const auto made = jobs();
  ASSERT_EQ(made.size(), 2u) << "no idempotency check when a schedule fires";
  EXPECT_EQ(made[0].idempotency_key, made[1].idempotency_key);
  // Both jobs carry the key derived from due time 100, even though the second fired at 700.
  EXPECT_EQ(made[0].idempotency_key, Bytes("daily") + be64(100));
}

// Key order is ids 1, 2, 3, 5, 9, so a limit picks by id rather than by earliest due time: id 9,
// due at 0, fires only after 3 and 5.
TEST_F(ScheduleStore, LimitsPickTheLowestDueIdsAndScannedCountsEveryRecord) {
  put_schedule(schedule_with_id(5, ScheduleMode::once(), 10));
  put_schedule(schedule_with_id(3, ScheduleMode::once(), 30));
  put_schedule(schedule_with_id(9, ScheduleMode::once(), 0));
  put_schedule(schedule_with_id(1, ScheduleMode::once(), 0, false));  // disabled
  put_schedule(schedule_with_id(2, ScheduleMode::once(), 99));        // not due
  // A limit of zero fires nothing but still counts all five records as scanned, including the
  // disabled and not-due ones.
  EXPECT_EQ(tick(50, 0), (ScheduleTick{5, 0}));
  EXPECT_EQ(jobs().size(), 0u);
  EXPECT_EQ(tick(50, 2), (ScheduleTick{5, 2}));
  JobId id;
  for (uint8_t b : {3, 5}) {
    id.fill(static_cast<char>(b));
    EXPECT_FALSE(schedule(id).enabled) << int{b};
  }
  id.fill(9);
  EXPECT_TRUE(schedule(id).enabled);
  EXPECT_EQ(tick(50, 2), (ScheduleTick{5, 1}));
  EXPECT_EQ(tick(50, 2), (ScheduleTick{5, 0}));
}

TEST_F(ScheduleStore, AnOverflowingIntervalBlocksTheHigherIdsUntilDisabled) {
  // Id 1 sorts first and overflows on every tick, so id 2 behind it never fires while id 1 is
  // enabled.
  put_schedule(schedule_with_id(1, ScheduleMode::interval(1ULL << 63), 0));
  put_schedule(schedule_with_id(2, ScheduleMode::interval(10), 0));
  const auto before = pairs_under(store(), kSchedulePrefix);
  for (int i = 0; i < 2; ++i) {
    auto r = tick_schedules(store(), 5, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "time value overflowed");
  }
  // The failing record is met before anything fires, so no record and no job is written.
  EXPECT_EQ(pairs_under(store(), kSchedulePrefix), before);
  EXPECT_TRUE(jobs().empty());
  JobId first;
  first.fill(1);
  ASSERT_TRUE(set_schedule_enabled(store(), first, false).ok());
  EXPECT_EQ(tick(5), (ScheduleTick{2, 1}));
}

TEST_F(ScheduleStore, UndecodableRecordsFailWhereAKeyOrderWalkMeetsThem) {
  // Due schedules at ids 1 and 3 with a bad record at `bad` between or after them.
  struct Case {
    const char* name;
    uint8_t bad;
    // The limit is checked before each record is decoded, so a bad record beyond the point where
    // the limit is used up never fails the tick. Bad id 0 sorts before id 1, and 0xEE sorts after
    // id 3.
    uint64_t limit;
    uint64_t fired;  // jobs committed when the tick ends
    bool fails;
  } cases[] = {
      {"stops at the limit before the bad record", 2, 1, 1, false},
      {"meets it after the first", 2, 2, 1, true},
      {"meets it however high the limit", 2, 100, 1, true},
      {"a bad first record fails at once", 0, 1, 0, true},
      {"after every due one, met only short of the limit", 0xEE, 2, 2, false},
      {"after every due one, short of the limit", 0xEE, 3, 2, true},
  };
  for (const auto& c : cases) {
    // Job and history records are cleared too, because each case counts the jobs it leaves.
    for (BytesView prefix : {kSchedulePrefix, kJobPrefix, kJobHistoryPrefix}) {
      for (const auto& pair : pairs_under(store(), prefix)) raw_delete(pair.first);
    }
    put_schedule(schedule_with_id(1, ScheduleMode::interval(10), 0));
    put_schedule(schedule_with_id(3, ScheduleMode::interval(10), 0));
    JobId bad;
    bad.fill(static_cast<char>(c.bad));
    // "junk" cannot decode as a schedule.
    raw_put(schedule_key(bad), "junk");
    auto r = tick_schedules(store(), 5, c.limit);
    EXPECT_EQ(!r.ok(), c.fails) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, (ScheduleTick{3, c.fired})) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, Kind::CorruptRecord) << c.name;
    }
    EXPECT_EQ(jobs().size(), c.fired) << c.name;
  }
}

TEST_F(ScheduleStore, TicksAfterReopenSeeTheSameSchedules) {
  auto id = create_schedule(store(), template_of(), ScheduleMode::interval(100), 100);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(tick(150), (ScheduleTick{1, 1}));
  reopen();
  // The advanced next run of 200 was stored, so the reopened store does not fire again at 150.
  EXPECT_EQ(tick(150), (ScheduleTick{1, 0}));
  EXPECT_EQ(tick(200), (ScheduleTick{1, 1}));
  EXPECT_EQ(schedule(*id).next_run_ms, 300);
}


// ---- A moving clock -------------------------------------------------------------------

// A tick of `limit` at `now` by the plain definition: walk the schedule records
// in key order and fire the due ones until the limit. Gives the schedule
// records the tick leaves, its counts and the error that ends it, if any.
struct WalkedTick {
  // Schedule records as the walk leaves them, with the fired ones rewritten in place.
  std::vector<std::pair<Bytes, Bytes>> after;
  ScheduleTick counts;
  std::optional<Kind> error;
};

// scanned counts every record under the prefix, however early the walk stops. The limit is tested
// before decoding, so a limit of zero touches nothing. A record that fails to decode or to advance
// ends the walk with its error, and earlier rewrites stay, since a tick keeps what it fired before
// failing.
WalkedTick walk_tick(const storage::Store& store, int64_t now, uint64_t limit) {
  WalkedTick w;
  w.after = pairs_under(store, kSchedulePrefix);
  w.counts.scanned = w.after.size();
  for (auto& [key, value] : w.after) {
    if (w.counts.fired == limit) break;
    auto s = decode_schedule(value);
    if (!s.ok()) {
      w.error = Kind::CorruptRecord;
      break;
    }
    // Disabled and not-yet-due records are passed over unchanged.
    if (!s->enabled || s->next_run_ms > now) continue;
    if (s->mode.kind == ScheduleKind::Once) {
      s->enabled = false;
    } else {
      auto next = next_interval_run(s->next_run_ms, s->mode.every_ms, now);
      if (!next.ok()) {
        w.error = next.error().kind;
        break;
      }
      s->next_run_ms = *next;
    }
    value = *encode_schedule(*s);
    ++w.counts.fired;
  }
  return w;
}

// Ticks at times that mostly rise, sometimes fall back and sometimes sit at
// either extreme, with random limits, while schedules get new due times, are
// disabled, deleted, made undecodable and mended between them: each tick fires
// exactly what the walk fires and fails where it fails.
TEST_F(ScheduleStore, TicksWithAMovingClockAnswerAsTheWalk) {
  // Limits include zero and the largest value, so ticks that fire nothing and ticks with no
  // effective limit both occur.
  const uint64_t limits[] = {0, 1, 2, 3, 100, UINT64_MAX};
  uint64_t fired_at_extremes = 0, fired_after_going_back = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    // Each seed starts with no schedules. Jobs from earlier seeds stay, so job counts are compared
    // with the count taken before each tick.
    for (const auto& pair : pairs_under(store(), kSchedulePrefix)) raw_delete(pair.first);
    reopen();
    orvane::testing::MovingClock time(seed);
    const auto pick = [&](uint64_t n) { return time.pick(n); };
    for (int step = 0; step < 400; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Ids are multiples of 11, so later steps keep landing on records made earlier.
      const uint8_t id_byte = static_cast<uint8_t>(pick(24) * 11);
      JobId id;
      id.fill(static_cast<char>(id_byte));
      switch (pick(10)) {
        case 0:
        case 1: {
          const ScheduleMode mode = pick(2) == 0 ? ScheduleMode::once() : ScheduleMode::interval(1 + pick(20));
          put_schedule(schedule_with_id(id_byte, mode, time.any_time(), pick(4) != 0));
          break;
        }
        // The result is ignored because the id may be missing or its record undecodable.
        case 2: (void)set_schedule_enabled(store(), id, pick(2) == 0); break;
        case 3: raw_delete(schedule_key(id)); break;
        case 4:
          if (pick(3) == 0) raw_put(schedule_key(id), "junk");
          break;
        case 5:
          // Deleting every undecodable record mends the store, so later ticks can get past the
          // place where they failed.
          for (const auto& [key, value] : pairs_under(store(), kSchedulePrefix)) {
            if (!decode_schedule(value).ok()) raw_delete(key);
          }
          break;
        case 6:
          if (pick(4) == 0) reopen();
          break;
        default: break;  // ticks in a row
      }
      const int64_t now = time.next_sweep();
      const uint64_t limit = limits[pick(std::size(limits))];
      // The expected outcome is computed from the records before the tick, since the tick changes
      // them.
      const WalkedTick want = walk_tick(store(), now, limit);
      const size_t jobs_before = jobs().size();
      auto got = tick_schedules(store(), now, limit);
      ASSERT_EQ(got.ok(), !want.error) << where << (got.ok() ? "" : ": " + got.error().message());
      if (got.ok()) {
        EXPECT_EQ(*got, want.counts) << where;
      } else {
        EXPECT_EQ(got.error().kind, *want.error) << where;
      }
      EXPECT_EQ(pairs_under(store(), kSchedulePrefix), want.after) << where;
      // Jobs made before a failing record are kept, so this holds for failed ticks as well.
      EXPECT_EQ(jobs().size(), jobs_before + want.counts.fired) << where;
      time.note(now, want.counts.fired > 0);
    }
    fired_at_extremes += time.acted_at_extremes();
    fired_after_going_back += time.acted_after_going_back();
  }
  // Both totals must be nonzero, so the run must have fired at the extremes and after the clock
  // went back.
  EXPECT_GT(fired_at_extremes, 0u);
  EXPECT_GT(fired_after_going_back, 0u);
}

}  // namespace
}  // namespace orvane::jobs
