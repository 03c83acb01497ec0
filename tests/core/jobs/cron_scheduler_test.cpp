// Cron schedules: the job template encoding, the record, creation, listing,
// enabling and ticks (catch-up, limits, failing runs that write nothing).

#include "jobs/cron_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/jobs/job_fixture.h"

namespace orvane::cron_scheduler {
namespace {

using jobs::DurableJob;
using jobs::JobId;
using jobs::JobSpec;
using jobs::testing::JobStore;
using jobs::testing::pairs_under;
using Kind = CronSchedulerError::Kind;

// Extremes of the two integer types, used to check that the codec keeps each field's full range.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A minimal valid job template: a handler and the one-byte payload p, with the other fields at
// their defaults.
JobSpec template_of(const char* handler = "h") {
  JobSpec job_template;
  job_template.handler = handler;
  job_template.payload = Bytes(1, 'p');
  return job_template;
}

// Every byte of the id is the same, so ids order by that byte: id_of(0x10) sorts before
// id_of(0x90).
JobId id_of(uint8_t byte) {
  JobId id;
  id.fill(static_cast<char>(byte));
  return id;
}

DurableCronSchedule schedule_of(uint8_t id_byte, const char* expression, int64_t next_run_ms) {
  DurableCronSchedule s;
  s.id = id_of(id_byte);
  s.expression = expression;
  s.job = template_of();
  s.next_run_ms = next_run_ms;
  return s;
}

class CronStore : public JobStore {
 protected:
  // Writes an encoded record straight under cron_key, skipping the checks of create_cron_schedule.
  // Tests use it to place schedules with any next run, id or enabled flag.
  void put_schedule(const DurableCronSchedule& s) {
    auto value = encode_schedule(s);
    ASSERT_TRUE(value.ok());
    raw_put(cron_key(s.id), *value);
  }

  // A missing or unreadable schedule records a failure and yields a default-constructed schedule.
  DurableCronSchedule schedule(const JobId& id) {
    auto s = get_cron_schedule(store(), id);
    EXPECT_TRUE(s.ok() && s->has_value());
    return s.ok() && s->has_value() ? **s : DurableCronSchedule{};
  }

  std::vector<DurableJob> jobs() {
    auto list = jobs::list_jobs(store());
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<DurableJob>{};
  }

  CronTick tick(int64_t now_ms, uint64_t limit = 100) {
    auto t = tick_cron_schedules(store(), now_ms, limit);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : CronTick{};
  }

  // Every record of the schedule, job and history namespaces.
  std::vector<std::pair<Bytes, Bytes>> records() {
    // Gathers the cron records and the job records, so a case can delete everything before it
    // starts.
    auto out = pairs_under(store(), kCronPrefix);
    for (const auto& p : jobs::testing::job_pairs(store())) out.push_back(p);
    return out;
  }
};

// ---- Template and record encoding --------------------------------------------------

TEST(CronCodec, RecordRoundTripsAndKeepsTheSmallestDeadline) {
  // Extreme values in every field must survive an encode and decode unchanged, an empty
  // idempotency key included.
  DurableCronSchedule s = schedule_of(0xC3, "*/5 * * * *", -60'000);
  s.job.deadline_ms = kI64Min;  // present, unlike in a job record
  s.job.idempotency_key = "";
  s.job.available_at_ms = 17;
  s.enabled = false;
  s.fire_count = kU64Max;
  s.last_fired_at_ms = kI64Min;
  auto value = encode_schedule(s);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->substr(17, 4), Bytes("\x0B\0\0\0", 4)) << "the expression's length sits at offset 17";
  auto back = decode_schedule(*value);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(cron_key(s.id), Bytes(kCronPrefix) + Bytes(16, '\xC3'));
  // The key a fired job gets is a prefix, the 16-byte id and the run time as 8 big-endian bytes.
  // Here 300,000 is 0x0493E0.
  EXPECT_EQ(cron_job_key(s.id, 300'000), Bytes("mlx:cron:") + Bytes(16, '\xC3') + Bytes("\0\0\0\0\0\x04\x93\xE0", 8));

  Bytes tmpl;
  ASSERT_TRUE(encode_job_template(tmpl, s.job));
  // The encoded template of this job totals 48 bytes.
  EXPECT_EQ(tmpl.size(), 4 + 1 + 4 + 1 + 8 + 1 + 8 + 4 + 4 + 8 + 1 + 4u);
  // Every strict prefix of the template must fail to decode, so no trailing field can be left out.
  for (size_t cut = 0; cut < tmpl.size(); ++cut) {
    Reader r(BytesView(tmpl).substr(0, cut));
    JobSpec job_template;
    ASSERT_FALSE(decode_job_template(r, job_template)) << "a template cut at " << cut;
  }
}

TEST(CronCodec, MalformedRecordsAndTheirErrors) {
  DurableCronSchedule base = schedule_of(1, "* * * * *", 0);
  base.job.deadline_ms = 5;
  base.job.idempotency_key = "k";
  base.last_fired_at_ms = 9;
  const Bytes good = *encode_schedule(base);
  // Offsets: expression bytes 21..29, handler length 30, deadline flag 48,
  // key flag 73, next run 79, enabled 87, fire count 88, last-fired flag 96.
  ASSERT_EQ(good.size(), 105u);
  // Each case applies one change to a copy of the good record.
  const std::string corrupt = "cron schedule record is corrupt";
  // Setting byte 20, the high byte of the little-endian expression length, adds 16,777,216 to that
  // length. Byte 29 is the last * of the expression, so writing 7 there makes the day of week 7.
  // The empty-handler case zeroes the handler length and removes the one handler byte at 34. The
  // last case shows that leftover bytes are reported before bad UTF-8.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string message;
  } cases[] = {
      {"one extra byte", [](Bytes& v) { v.push_back(0); }, corrupt},
      {"format 2", [](Bytes& v) { v[0] = 2; }, corrupt},
      {"empty", [](Bytes& v) { v.clear(); }, corrupt},
      {"deadline flag 2", [](Bytes& v) { v[48] = 2; }, corrupt},
      {"key flag 2", [](Bytes& v) { v[73] = 2; }, corrupt},
      {"enabled 2", [](Bytes& v) { v[87] = 2; }, corrupt},
      {"last-fired flag 2", [](Bytes& v) { v[96] = 2; }, corrupt},
      {"expression length past the end", [](Bytes& v) { v[20] = 1; }, corrupt},
      {"expression not UTF-8", [](Bytes& v) { v[21] = static_cast<char>(0xFF); }, "cron expression must be UTF-8"},
      {"expression does not parse", [](Bytes& v) { v[29] = '7'; }, "cron error: invalid cron field: 7"},
      {"empty handler", [](Bytes& v) { v[30] = 0, v.erase(34, 1); }, corrupt},
      {"trailing bytes come before UTF-8", [](Bytes& v) { v[21] = static_cast<char>(0xFF), v.push_back(0); }, corrupt},
  };
  for (const auto& c : cases) {
    Bytes value = good;
    c.change(value);
    auto r = decode_schedule(value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A template with zero max attempts still encodes, but decoding refuses it.
  DurableCronSchedule no_attempts = base;
  no_attempts.job.max_attempts = 0;
  EXPECT_EQ(decode_schedule(*encode_schedule(no_attempts)).error().message(), corrupt);
  // Every strict prefix of the record fails to decode.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_FALSE(decode_schedule(BytesView(good).substr(0, cut)).ok()) << "cut at " << cut;
  }
}

// ---- Creating, reading, enabling ---------------------------------------------------

TEST_F(CronStore, CreateChecksInOrderAndWritesNothingOnFailure) {
  // The checks run in a fixed order: an empty handler is reported before a bad expression, and
  // UTF-8 before parsing. An expression with no match in the search horizon already fails at
  // creation.
  const std::string horizon = "cron error: invalid cron field: no matching time within search horizon";
  struct Case {
    const char* name;
    const char* handler;
    uint32_t max_attempts;
    std::string expression;
    std::string message;
  } cases[] = {
      {"empty handler before the expression", "", 3, "bad", "cron schedule record is corrupt"},
      {"no attempts", "h", 0, "* * * * *", "cron schedule record is corrupt"},
      {"not UTF-8", "h", 3, "\xFF * * * *", "cron expression must be UTF-8"},
      {"day of week 7", "h", 3, "* * * * 7", "cron error: invalid cron field: 7"},
      {"wrong field count", "h", 3, "* * *", "cron error: cron expression must contain exactly five fields"},
      {"never matches", "h", 3, "0 0 30 2 *", horizon},
  };
  for (const auto& c : cases) {
    JobSpec job_template = template_of(c.handler);
    job_template.max_attempts = c.max_attempts;
    auto r = create_cron_schedule(store(), c.expression, job_template, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // None of the failed creations left a record.
  EXPECT_TRUE(pairs_under(store(), kCronPrefix).empty());
  // Computing a run after the largest int64 start time overflows.
  auto overflow = create_cron_schedule(store(), "* * * * *", template_of(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(overflow.error().message(), "cron error: cron timestamp overflow");
}

TEST_F(CronStore, CreateStoresTheExpressionAndTemplateAsGiven) {
  // The expression is stored exactly as given, tab and extra spaces included. The first run is
  // 300,000 ms, the first five-minute mark strictly after the creation time 0, so a start that
  // itself matches is skipped.
  JobSpec job_template = template_of();
  job_template.available_at_ms = 123;
  job_template.idempotency_key = "ignored when firing";
  const std::string expression = "\t*/5  * * * * ";
  auto id = create_cron_schedule(store(), expression, job_template, 0);
  ASSERT_TRUE(id.ok());
  DurableCronSchedule expected;
  expected.id = *id;
  expected.expression = expression;
  expected.job = job_template;
  expected.next_run_ms = 300'000;
  EXPECT_EQ(schedule(*id), expected);

  // A missing id reads as ok and empty, not as an error.
  auto missing = get_cron_schedule(store(), id_of(0));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CronStore, EnablingRewritesWithoutMovingTheNextRun) {
  // Enabling an unknown id returns false and writes nothing.
  auto none = set_cron_schedule_enabled(store(), id_of(4), true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(pairs_under(store(), kCronPrefix).empty());

  auto id = create_cron_schedule(store(), "*/5 * * * *", template_of(), 0);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(*set_cron_schedule_enabled(store(), *id, false));
  // A disabled schedule is counted by the tick but not fired.
  EXPECT_EQ(tick(1'000'000), (CronTick{1, 0}));
  const uint64_t commits = store().metrics().commits;
  EXPECT_TRUE(*set_cron_schedule_enabled(store(), *id, false));
  EXPECT_EQ(store().metrics().commits, commits + 1) << "an unchanged flag is written too";
  EXPECT_TRUE(*set_cron_schedule_enabled(store(), *id, true));
  // Re-enabling keeps next run 300,000 even though 1,000,000 has passed, so the next tick fires
  // that old run.
  EXPECT_EQ(schedule(*id).next_run_ms, 300'000);
  EXPECT_EQ(tick(1'000'000), (CronTick{1, 1}));
  EXPECT_EQ(schedule(*id).last_fired_at_ms, 300'000) << "enabled again, it catches up from its old next run";
}

// ---- Listing and ticks ---------------------------------------------------------------

TEST_F(CronStore, ListingIsByNextRunThenId) {
  // An empty store lists nothing, and a tick there counts zero schedules.
  auto empty = list_cron_schedules(store());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(tick(0), (CronTick{0, 0}));

  put_schedule(schedule_of(0x90, "* * * * *", 120'000));
  put_schedule(schedule_of(0x10, "* * * * *", 120'000));
  DurableCronSchedule disabled = schedule_of(0x50, "* * * * *", 60'000);
  disabled.enabled = false;
  put_schedule(disabled);
  put_schedule(schedule_of(0x20, "* * * * *", 180'000));
  auto list = list_cron_schedules(store());
  ASSERT_TRUE(list.ok());
  std::vector<uint8_t> order;
  for (const auto& s : *list) order.push_back(static_cast<uint8_t>(s.id[0]));
  // The list is sorted by next run. 0x50 at 60,000 comes first, then 0x10 and 0x90, which share
  // 120,000, in id order, then 0x20. Disabled schedules are listed too.
  EXPECT_EQ(order, (std::vector<uint8_t>{0x50, 0x10, 0x90, 0x20}));
}

TEST_F(CronStore, AFiredRunMakesItsJobAndMovesToTheNextMatch) {
  auto id = create_cron_schedule(store(), "*/5 * * * *", template_of(), 0);
  ASSERT_TRUE(id.ok());
  // A schedule is due once now reaches its next run: 299,999 fires nothing and 300,000 fires.
  EXPECT_EQ(tick(299'999), (CronTick{1, 0}));
  EXPECT_EQ(tick(300'000), (CronTick{1, 1}));
  const DurableCronSchedule s = schedule(*id);
  EXPECT_EQ(s.next_run_ms, 600'000);
  EXPECT_EQ(s.last_fired_at_ms, 300'000);
  EXPECT_EQ(s.fire_count, 1u);
  const auto made = jobs();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].available_at_ms, 300'000);
  // The job's idempotency key is cron_job_key for this run, not the template's own key.
  EXPECT_EQ(made[0].idempotency_key, cron_job_key(*id, 300'000));
  EXPECT_EQ(made[0].payload, "p");
  EXPECT_EQ(history_of(made[0].id), (std::vector<jobs::JobHistoryEntry>{{0, 300'000, 0, ""}}));
  EXPECT_EQ(tick(300'000), (CronTick{1, 0})) << "a second tick at the same time fires nothing";
}

TEST_F(CronStore, ABehindScheduleCatchesUpOneRunPerTick) {
  auto id = create_cron_schedule(store(), "*/5 * * * *", template_of(), 0);
  ASSERT_TRUE(id.ok());
  // Each tick fires at most one run per schedule. At 1,000,000, three ticks fire 300,000, 600,000
  // and 900,000, and the fourth finds the next run, 1,200,000, still ahead.
  for (int64_t fired : {300'000, 600'000, 900'000}) {
    EXPECT_EQ(tick(1'000'000), (CronTick{1, 1}));
    EXPECT_EQ(schedule(*id).last_fired_at_ms, fired);
    EXPECT_EQ(schedule(*id).next_run_ms, fired + 300'000);
  }
  EXPECT_EQ(tick(1'000'000), (CronTick{1, 0}));
  std::vector<int64_t> available;
  for (const DurableJob& j : jobs()) available.push_back(j.available_at_ms);
  EXPECT_EQ(available, (std::vector<int64_t>{300'000, 600'000, 900'000}));
}

TEST_F(CronStore, LimitsTakeTheEarliestDueFirst) {
  put_schedule(schedule_of(0x02, "* * * * *", 120'000));
  put_schedule(schedule_of(0x01, "* * * * *", 60'000));
  // A limit of 0 fires nothing but still counts both schedules. A limit of 1 fires 0x01, whose run
  // at 60,000 is due earlier.
  EXPECT_EQ(tick(120'000, 0), (CronTick{2, 0}));
  EXPECT_EQ(tick(120'000, 1), (CronTick{2, 1}));
  EXPECT_EQ(schedule(id_of(0x01)).fire_count, 1u);
  EXPECT_EQ(schedule(id_of(0x02)).fire_count, 0u);
}

TEST_F(CronStore, ARunThatCannotMoveOnWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(DurableCronSchedule&)> change;
    std::string message;
  } cases[] = {
      {"fire count at its maximum", [](DurableCronSchedule& s) { s.fire_count = kU64Max; }, "cron fire count overflow"},
      {"no later match", [](DurableCronSchedule& s) { s.expression = "0 0 30 2 *"; },
       "cron error: invalid cron field: no matching time within search horizon"},
  };
  // Each case starts from an empty store. Both schedules are due at 60,000 and 0x01 sorts first,
  // so it fires and stays fired when 0x02 then fails. The second tick finds 0x01 no longer due,
  // and 0x02 fails again. The failing record stays unchanged and gets no job.
  for (const auto& c : cases) {
    for (const auto& [key, value] : records()) raw_delete(key);
    put_schedule(schedule_of(0x01, "* * * * *", 60'000));
    DurableCronSchedule bad = schedule_of(0x02, "* * * * *", 60'000);
    c.change(bad);
    put_schedule(bad);
    for (int i = 0; i < 2; ++i) {
      auto r = tick_cron_schedules(store(), 60'000, 10);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      if (i == 0) {
        EXPECT_EQ(schedule(id_of(0x01)).fire_count, 1u) << "the schedule before it fired: " << c.name;
      }
    }
    EXPECT_EQ(jobs().size(), 1u) << "no job for the failing run: " << c.name;
    EXPECT_EQ(schedule(id_of(0x02)), bad) << c.name;
  }
}

// A record that cannot be decoded fails both listing and ticks, and nothing fires, although 0x01
// is due.
TEST_F(CronStore, AnUndecodableRecordFailsListingAndTicksBeforeAnythingFires) {
  put_schedule(schedule_of(0x01, "* * * * *", 60'000));
  DurableCronSchedule bad_utf8 = schedule_of(0x05, "* * * * *", 60'000);
  bad_utf8.expression = "\xFF";
  put_schedule(bad_utf8);
  raw_put(cron_key(id_of(0x09)), "junk");
  // Each step removes the first bad record in key order; the next one decides.
  for (const auto& [remove, message] : {std::pair<uint8_t, std::string>{0x05, "cron expression must be UTF-8"},
                                        std::pair<uint8_t, std::string>{0x09, "cron schedule record is corrupt"}}) {
    auto list = list_cron_schedules(store());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), message);
    auto t = tick_cron_schedules(store(), 60'000, 10);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), message);
    EXPECT_TRUE(jobs().empty());
    raw_delete(cron_key(id_of(remove)));
  }
  // With both bad records gone, the due schedule fires.
  EXPECT_EQ(tick(60'000), (CronTick{1, 1}));
}

TEST_F(CronStore, TicksAfterReopenSeeTheSameSchedules) {
  auto id = create_cron_schedule(store(), "0 * * * *", template_of(), 0);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(tick(3'600'000), (CronTick{1, 1}));
  // Schedule state survives a reopen: the run at 3,600,000 is not fired again, and the next hourly
  // run is.
  reopen();
  EXPECT_EQ(tick(3'600'000), (CronTick{1, 0}));
  EXPECT_EQ(tick(7'200'000), (CronTick{1, 1}));
  EXPECT_EQ(schedule(*id).fire_count, 2u);
}

}  // namespace
}  // namespace orvane::cron_scheduler
