// Triggers: the record, creation checks, listing order, enabling and firing
// (payloads, counters, idempotent repeats, failures that leave nothing).

#include "jobs/triggers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/jobs/job_fixture.h"

namespace orvane::triggers {
namespace {

using jobs::DurableJob;
using jobs::JobId;
using jobs::JobSpec;
using jobs::testing::JobStore;
using jobs::testing::pairs_under;
using Kind = TriggerError::Kind;

// Extremes of the signed and unsigned ranges, used to show the record keeps a full-width deadline
// and fire count, and that firing refuses to step the count past its maximum.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Builds a template with only a handler and a payload set. The default payload "tmpl" is what a
// job carries when a firing passes an empty event.
JobSpec template_of(const char* payload = "tmpl") {
  JobSpec job_template;
  job_template.handler = "h";
  job_template.payload = payload;
  return job_template;
}

// Sets every byte of the id to one value, so id_of(1) is sixteen 0x01 bytes, as the key check in
// EverySourceRoundTrips confirms. Ids made this way compare by that byte.
JobId id_of(uint8_t byte) {
  JobId id;
  id.fill(static_cast<char>(byte));
  return id;
}

// Gives the shape create_trigger stores for a new trigger: enabled, fire count 0, no last-fired
// time, default template.
DurableTrigger trigger_of(uint8_t id_byte, const char* name, TriggerSource source = TriggerSource::manual()) {
  return DurableTrigger{id_of(id_byte), name, std::move(source), template_of(), true, 0, std::nullopt};
}

// put_trigger writes an encoded record straight under its key, skipping create_trigger's checks.
// This lets tests plant states such as a disabled trigger or a fire count at its maximum.
class TriggerStore : public JobStore {
 protected:
  void put_trigger(const DurableTrigger& t) {
    auto value = encode_trigger(t);
    // ASSERT here only returns from this helper, so a failed encode writes nothing while the
    // calling test carries on.
    ASSERT_TRUE(value.ok());
    raw_put(trigger_key(t.id), *value);
  }

  DurableTrigger trigger(const JobId& id) {
    auto t = get_trigger(store(), id);
    // A missing or unreadable trigger is reported as a failure and a default-built trigger is
    // returned. The caller's comparison then fails instead of dereferencing an empty result.
    EXPECT_TRUE(t.ok() && t->has_value());
    return t.ok() && t->has_value() ? **t : DurableTrigger{};
  }

  JobId fire(const JobId& id, BytesView payload, int64_t now_ms) {
    auto r = fire_trigger(store(), id, payload, now_ms);
    // A successful call with no job id means the trigger was disabled, hence that text; an error
    // prints its own message.
    EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "disabled" : r.error().message());
    return r.ok() && r->has_value() ? **r : JobId{};
  }

  std::vector<std::pair<Bytes, Bytes>> records() {
    // Snapshot of every trigger record plus every job record, compared before and after a firing
    // to show whether anything was written.
    auto out = pairs_under(store(), kTriggerPrefix);
    for (const auto& p : jobs::testing::job_pairs(store())) out.push_back(p);
    return out;
  }
};

// ---- Record ---------------------------------------------------------------------

TEST(TriggerCodec, EverySourceRoundTrips) {
  for (const TriggerSource& source : {TriggerSource::manual(), TriggerSource::collection("users", "insert"),
                                      TriggerSource::stream("s"), TriggerSource::topic("t")}) {
    DurableTrigger t = trigger_of(0xAB, "name", source);
    t.job.deadline_ms = kI64Min;  // present, unlike in a job record
    // An empty key is still a present key, and the round trip must keep it apart from an absent
    // one.
    t.job.idempotency_key = "";
    t.enabled = false;
    t.fire_count = kU64Max;
    // A negative last-fired time must survive as well.
    t.last_fired_at_ms = -1;
    auto value = encode_trigger(t);
    ASSERT_TRUE(value.ok());
    auto back = decode_trigger(*value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
  // The key is the trigger prefix followed by the sixteen raw id bytes, so the total of 34 fixes
  // the prefix at 18 bytes.
  EXPECT_EQ(trigger_key(id_of(1)), Bytes(kTriggerPrefix) + Bytes(16, '\x01'));
  EXPECT_EQ(trigger_key(id_of(1)).size(), 34u);
}

TEST(TriggerCodec, MalformedValuesAreCorrupt) {
  DurableTrigger base = trigger_of(1, "n", TriggerSource::collection("c", "o"));
  base.job.deadline_ms = 4;
  base.job.idempotency_key = "k";
  base.last_fired_at_ms = 3;
  // base sets every optional field and uses a collection source, so all flags and both source
  // strings appear in the encoding the offsets below refer to. Byte 0 is the format and bytes
  // 1..16 the id, which is why the name length starts at 17.
  const Bytes good = *encode_trigger(base);
  // Offsets: name length 17, name 21, tag 22, source name 23..27, operation
  // 28..32, template from 33 (deadline flag 54, key flag 79), enabled 85,
  // fire count 86, last-fired flag 94.
  ASSERT_EQ(good.size(), 103u);
  // Each case mutates a copy of the good value. When a length is zeroed, the byte it counted is
  // erased too, so only the emptiness is wrong. For example, v[17] = 0 with erase(21, 1) turns
  // name length 1 into 0 and drops "n". Zeroing the first byte clears the length, so lengths are
  // stored low byte first.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"one extra byte", [](Bytes& v) { v.push_back(0); }},
      {"empty", [](Bytes& v) { v.clear(); }},
      {"format 2", [](Bytes& v) { v[0] = 2; }},
      {"source tag 4", [](Bytes& v) { v[22] = 4; }},
      {"enabled 2", [](Bytes& v) { v[85] = 2; }},
      {"deadline flag 2", [](Bytes& v) { v[54] = 2; }},
      {"key flag 2", [](Bytes& v) { v[79] = 2; }},
      {"last-fired flag 2", [](Bytes& v) { v[94] = 2; }},
      {"empty name", [](Bytes& v) { v[17] = 0, v.erase(21, 1); }},
      {"collection without an operation", [](Bytes& v) { v[28] = 0, v.erase(32, 1); }},
      {"empty handler", [](Bytes& v) { v[33] = 0, v.erase(37, 1); }},
      {"tag 2 leaves the operation as trailing bytes", [](Bytes& v) { v[22] = 2; }},
  };
  // Every mutation must fail with the same corrupt-record text, whatever field it broke.
  for (const auto& c : cases) {
    Bytes value = good;
    c.change(value);
    auto r = decode_trigger(value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "trigger record is corrupt") << c.name;
  }
  // The encoder accepts a template with zero attempts, but decoding rejects it.
  DurableTrigger no_attempts = base;
  no_attempts.job.max_attempts = 0;
  EXPECT_FALSE(decode_trigger(*encode_trigger(no_attempts)).ok());
  // Every strict prefix must be rejected, from the empty value up to 102 bytes, so truncation at
  // any point is caught.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ASSERT_FALSE(decode_trigger(BytesView(good).substr(0, cut)).ok()) << "cut at " << cut;
  }
}

// ---- Creating, listing, enabling ----------------------------------------------------------

TEST_F(TriggerStore, CreateChecksInOrderAndWritesNothingOnFailure) {
  JobSpec no_attempts = template_of();
  no_attempts.max_attempts = 0;
  JobSpec no_handler = template_of();
  no_handler.handler.clear();
  // The first case also carries an empty stream source and a zero-attempt template, yet it must
  // report the empty name, so the name is checked first. The other checks share the corrupt-record
  // text.
  struct Case {
    const char* name;
    const char* trigger_name;
    TriggerSource source;
    JobSpec job;
    std::string message;
  } cases[] = {
      {"empty name first", "", TriggerSource::stream(""), no_attempts, "trigger name cannot be empty"},
      {"collection without operation", "n", TriggerSource::collection("c", ""), template_of(),
       "trigger record is corrupt"},
      {"collection without name", "n", TriggerSource::collection("", "o"), template_of(), "trigger record is corrupt"},
      {"topic without name", "n", TriggerSource::topic(""), template_of(), "trigger record is corrupt"},
      {"no attempts", "n", TriggerSource::manual(), no_attempts, "trigger record is corrupt"},
      {"no handler", "n", TriggerSource::manual(), no_handler, "trigger record is corrupt"},
  };
  for (const auto& c : cases) {
    auto r = create_trigger(store(), c.trigger_name, c.source, c.job);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // No failed creation may leave a trigger record behind.
  EXPECT_TRUE(pairs_under(store(), kTriggerPrefix).empty());

  JobSpec job_template = template_of();
  // An empty idempotency key passes creation and is stored as given.
  job_template.idempotency_key = "";
  auto id = create_trigger(store(), "n", TriggerSource::stream("s"), job_template);
  ASSERT_TRUE(id.ok());
  // The returned id is the stored record's id. The record starts enabled, with no firings.
  EXPECT_EQ(trigger(*id), (DurableTrigger{*id, "n", TriggerSource::stream("s"), job_template, true, 0, std::nullopt}));
  // Reading an absent id succeeds with no value rather than returning an error.
  auto missing = get_trigger(store(), id_of(0));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// Listing sorts by the raw name bytes, then by id. The two "a" triggers come out as 0x10 then
// 0x90, and "a" precedes "ab" because it is a prefix of it.
TEST_F(TriggerStore, ListingIsByNameBytesThenId) {
  put_trigger(trigger_of(0x01, "b"));
  put_trigger(trigger_of(0x90, "a"));
  put_trigger(trigger_of(0x02, "ab"));
  put_trigger(trigger_of(0x10, "a"));
  put_trigger(trigger_of(0x03, "\xC3"));  // above every ASCII name
  auto list = list_triggers(store());
  ASSERT_TRUE(list.ok());
  std::vector<std::pair<Bytes, uint8_t>> order;
  // The first id byte identifies each trigger, since id_of fills all sixteen bytes with it.
  for (const auto& t : *list) order.emplace_back(t.name, static_cast<uint8_t>(t.id[0]));
  EXPECT_EQ(order, (std::vector<std::pair<Bytes, uint8_t>>{
                       {"a", 0x10}, {"a", 0x90}, {"ab", 0x02}, {"b", 0x01}, {"\xC3", 0x03}}));
}

TEST_F(TriggerStore, EnablingRewritesAndKeepsTheCounters) {
  // Changing the flag of an unknown id succeeds with false and creates no record.
  auto none = set_trigger_enabled(store(), id_of(5), false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(pairs_under(store(), kTriggerPrefix).empty());

  DurableTrigger t = trigger_of(5, "n");
  t.fire_count = 7;
  t.last_fired_at_ms = 70;
  put_trigger(t);
  const uint64_t commits = store().metrics().commits;
  // true matches the stored flag and is still written; false then changes it. The counters are
  // untouched, so the flag is the only expected difference.
  for (bool enabled : {true, false}) {
    auto r = set_trigger_enabled(store(), t.id, enabled);
    ASSERT_TRUE(r.ok() && *r);
    t.enabled = enabled;
    EXPECT_EQ(trigger(t.id), t);
  }
  EXPECT_EQ(store().metrics().commits, commits + 2) << "an unchanged flag is written too";
}

// ---- Firing ---------------------------------------------------------------------------

TEST_F(TriggerStore, FiringMakesAJobFromTheTemplateAndCountsItself) {
  // Both template times lie before the firing times used below, and the job keeps them unchanged.
  JobSpec job_template = template_of();
  job_template.available_at_ms = 10;
  job_template.deadline_ms = 1000;
  job_template.priority = -4;
  auto id = create_trigger(store(), "n", TriggerSource::topic("t"), job_template);
  ASSERT_TRUE(id.ok());
  struct Case {
    Bytes event;
    int64_t now_ms;
    Bytes payload;
  } cases[] = {{"", 5000, "tmpl"}, {"event", 3000, "event"}};
  uint64_t count = 0;
  for (const auto& c : cases) {
    const JobId job_id = fire(*id, c.event, c.now_ms);
    auto job = jobs::get_job(store(), job_id);
    ASSERT_TRUE(job.ok() && job->has_value());
    EXPECT_EQ((*job)->payload, c.payload);
    EXPECT_EQ((*job)->state, jobs::JobState::Ready);
    EXPECT_EQ((*job)->available_at_ms, 10) << "template times are absolute";
    EXPECT_EQ((*job)->deadline_ms, 1000);
    EXPECT_EQ((*job)->priority, -4);
    // Each new job starts with a single history entry stamped with the firing time.
    EXPECT_EQ(history_of(job_id), (std::vector<jobs::JobHistoryEntry>{{0, c.now_ms, 0, "transactional"}}));
    // Read back from the stored trigger, the count goes 1 then 2, one per firing.
    EXPECT_EQ(trigger(*id).fire_count, ++count);
    EXPECT_EQ(trigger(*id).last_fired_at_ms, c.now_ms) << "an earlier time replaces a later one";
  }
}

// Firing a disabled trigger succeeds with no job id. It leaves all records as they were, yet still
// commits one transaction.
TEST_F(TriggerStore, ADisabledTriggerCommitsAnEmptyTransaction) {
  DurableTrigger t = trigger_of(3, "n");
  t.enabled = false;
  put_trigger(t);
  const auto before = records();
  const uint64_t commits = store().metrics().commits;
  auto r = fire_trigger(store(), t.id, "e", 9);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(records(), before);
  EXPECT_EQ(store().metrics().commits, commits + 1);
}

// While the job under the key is open, a repeat firing returns the same id, even with a different
// event. Once that job is claimed and completed, the next firing makes a new one.
TEST_F(TriggerStore, RepeatsUnderAnIdempotencyKeyShareTheOpenJob) {
  JobSpec job_template = template_of();
  job_template.idempotency_key = "once";
  auto id = create_trigger(store(), "n", TriggerSource::manual(), job_template);
  ASSERT_TRUE(id.ok());
  const JobId first = fire(*id, "", 1);
  EXPECT_EQ(fire(*id, "other", 2), first);
  EXPECT_EQ(trigger(*id).fire_count, 2u) << "a repeat still counts";
  auto claimed = jobs::claim_job_for_handlers(store(), 3, 100, {});
  ASSERT_TRUE(claimed.ok() && claimed->has_value());
  ASSERT_TRUE(jobs::complete_job(store(), first, 1, 4).ok());
  EXPECT_NE(fire(*id, "", 5), first);
}

// Plants one trigger per failure cause, plus a healthy one. Each failure must return its own error
// and leave trigger and job records untouched.
TEST_F(TriggerStore, FailedFiringsLeaveNothing) {
  DurableTrigger full = trigger_of(1, "full");
  full.fire_count = kU64Max;
  put_trigger(full);
  DurableTrigger keyed = trigger_of(2, "keyed");
  keyed.job.idempotency_key = "k";
  put_trigger(keyed);
  raw_put(jobs::job_key(id_of(0x77)), "junk");  // met by the idempotency-key lookup
  put_trigger(trigger_of(3, "fine"));
  Bytes bad_value = *encode_trigger(trigger_of(4, "bad"));
  // One trailing byte makes the record undecodable, as in the codec test.
  bad_value.push_back(0);
  raw_put(trigger_key(id_of(4)), bad_value);

  struct Case {
    const char* name;
    JobId id;
    std::string message;
  } cases[] = {
      {"fire count at its maximum", id_of(1), "trigger fire count overflow"},
      {"job cannot be enqueued", id_of(2), "transactional job error: job record is corrupt or unsupported"},
      {"no such trigger", id_of(9), "trigger not found"},
      {"record does not decode", id_of(4), "trigger record is corrupt"},
  };
  // The snapshot is taken per case, so any write by a failed firing would show up, even just an
  // incremented count.
  for (const auto& c : cases) {
    const auto before = records();
    auto r = fire_trigger(store(), c.id, "e", 5);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(records(), before) << c.name;
  }
  // The undecodable record also breaks reading it, enabling it and listing all triggers.
  for (auto r : {get_trigger(store(), id_of(4)).ok(), set_trigger_enabled(store(), id_of(4), true).ok(),
                 list_triggers(store()).ok()}) {
    EXPECT_FALSE(r) << "a bad record fails reading, enabling and listing";
  }
  fire(id_of(3), "", 6);  // the others still fire
}

// The trigger and the count from one firing must still be there after the store is reopened.
TEST_F(TriggerStore, ListingAfterReopen) {
  auto id = create_trigger(store(), "n", TriggerSource::manual(), template_of());
  ASSERT_TRUE(id.ok());
  fire(*id, "", 1);
  reopen();
  auto list = list_triggers(store());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().fire_count, 1u);
}

}  // namespace
}  // namespace orvane::triggers
