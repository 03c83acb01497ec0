// Queues: the message codec and key shapes, push, claim order, leases, purge,
// per-queue and all-queue statistics. Claims, statistics and purges are
// answered from a derived index; every answer is checked against a reference
// that walks the queue's message range and decodes every value.

#include "messaging/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/huge_view.h"
#include "core/temp_store.h"
#include "queue_reference.h"

namespace orvane::queue {
namespace {

using Kind = QueueError::Kind;
using orvane::testing::HugeView;
using testing::expect_same_stats;
using testing::message_prefix;
using testing::Reference;
using testing::reference;
using namespace std::string_literals;

// Encodes a message built from the given fields and unwraps the result, so it only suits payloads
// small enough to encode.
Bytes encoded(MessageState state, uint64_t id, int32_t priority, int64_t available_at_ms, uint32_t attempts = 0,
              int64_t lease_until_ms = 0, BytesView payload = "p") {
  QueueMessage m;
  m.state = state;
  m.id = id;
  m.priority = priority;
  m.available_at_ms = available_at_ms;
  m.attempts = attempts;
  m.lease_until_ms = lease_until_ms;
  m.payload = payload;
  return encode_message(m).value();
}

// The key under which the queue keeps its id counter: queue prefix, the name as a key component,
// then the counter suffix.
Bytes counter_key(BytesView name) {
  Bytes key(kQueuePrefix);
  put_key_component(key, name);
  return key + Bytes(kCounterSuffix);
}

// The outcome of a lease check on message `id`, by one lookup.
std::optional<Kind> reference_lease(const storage::Store& store, BytesView name, uint64_t id, uint32_t generation) {
  // Checks run in the same order the queue reports them: absent, undecodable, not leased, then a
  // generation that differs from the stored attempts.
  const auto stored = store.get(message_key(name, id));
  if (!stored) return Kind::MessageNotFound;
  const auto m = decode_message(stored->view());
  if (!m) return Kind::InvalidEncoding;
  if (m->state != MessageState::Leased) return Kind::NotLeased;
  if (m->attempts != generation) return Kind::GenerationMismatch;
  return std::nullopt;
}

class QueueTest : public orvane::testing::TempStore {
 protected:
  // Opens the queue named name, flagging the test if the name is refused.
  Queue queue(BytesView name) {
    auto q = Queue::make(store(), name);
    EXPECT_TRUE(q.ok());
    return std::move(q).value();
  }
  // Returns 0 on failure, which no successful push returns since ids start at 1.
  uint64_t push(BytesView name, BytesView payload, int64_t at = 0, int32_t priority = 0) {
    auto id = queue(name).push_with_options(payload, at, priority);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  // Returns nullopt both when nothing is claimable and on an error; the error also fails the test.
  std::optional<ClaimedMessage> claim(BytesView name, int64_t now, int64_t lease) {
    auto got = queue(name).claim(now, lease);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }
  // nullopt for success, otherwise the error's kind, so results compare directly with
  // reference_lease.
  static std::optional<Kind> kind_of(const QueueResult<Unit>& r) {
    return r.ok() ? std::nullopt : std::optional<Kind>(r.error().kind);
  }
};

// ---- Texts, codec, keys ------------------------------------------------------------

TEST(QueueErrors, Texts) {
  // The values are message id, expected generation and provided generation; the largest u32 shows
  // the number is printed in full.
  QueueError mismatch = QueueError::with_values(Kind::GenerationMismatch, 1, 2, 4294967295u);
  const struct {
    QueueError error;
    const char* text;
  } cases[] = {
      {QueueError::store(storage::EngineError::of(storage::EngineError::Kind::CounterExhausted)),
       "store error: transaction or sequence counter exhausted"},
      {QueueError::of(Kind::EmptyName), "queue name cannot be empty"},
      {QueueError::of(Kind::NameTooLong), "queue name is too long"},
      {QueueError::of(Kind::PayloadTooLarge), "queue payload is too large"},
      {QueueError::of(Kind::InvalidEncoding), "queue record has invalid encoding"},
      {QueueError::of(Kind::IdSpaceExhausted), "queue message id space is exhausted"},
      {QueueError::of(Kind::AttemptsExhausted), "queue delivery attempt counter is exhausted"},
      {QueueError::of(Kind::TimeOverflow), "queue time value overflowed"},
      {QueueError::of(Kind::CountOverflow), "queue count overflowed"},
      {QueueError::with_values(Kind::MessageNotFound, 18446744073709551615ull),
       "queue message 18446744073709551615 was not found"},
      {QueueError::with_values(Kind::NotLeased, 7), "queue message 7 is not currently leased"},
      {mismatch, "lease generation mismatch for message 1: expected 2, provided 4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The encoding is format byte, state byte, 8-byte id, 4-byte attempts, 4-byte priority, 8-byte
// available time, 8-byte lease end, 4-byte payload length and payload: 38 fixed bytes plus "xyz"
// gives 41.
TEST(QueueCodec, LayoutAndRoundTrip) {
  const Bytes v = encoded(MessageState::Leased, 0x0102030405060708ull, -2, -5, 7, 1234, "xyz");
  const Bytes want("\x01\x01"
                   "\x08\x07\x06\x05\x04\x03\x02\x01"
                   "\x07\x00\x00\x00"
                   "\xFE\xFF\xFF\xFF"
                   "\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                   "\xD2\x04\x00\x00\x00\x00\x00\x00"
                   "\x03\x00\x00\x00xyz",
                   41);
  EXPECT_EQ(v, want);
  const auto m = decode_message(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, MessageState::Leased);
  EXPECT_EQ(m->id, 0x0102030405060708ull);
  EXPECT_EQ(m->attempts, 7u);
  EXPECT_EQ(m->priority, -2);
  EXPECT_EQ(m->available_at_ms, -5);
  EXPECT_EQ(m->lease_until_ms, 1234);
  EXPECT_EQ(m->payload, "xyz");
  // A dead message with an empty payload decodes.
  EXPECT_TRUE(decode_message(encoded(MessageState::Dead, 1, 0, 0, 0, 0, "")));

  // One byte more than a u32 length can state, so the encoder refuses with PayloadTooLarge.
  HugeView huge(size_t{kU32Max} + 1);
  ASSERT_TRUE(huge.ok());
  QueueMessage big;
  big.payload = huge.view();
  auto refused = encode_message(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::PayloadTooLarge);
}

// Every malformed shape, refused by every reader: the same decoder serves all.
TEST_F(QueueTest, EveryReaderRefusesTheSameMalformedValues) {
  // 38 fixed bytes plus "abc" is 41; it is Leased with attempts 1, so ack(1, 1) succeeds once it
  // is restored.
  const Bytes good = encoded(MessageState::Leased, 1, 0, 0, 1, 0, "abc");
  auto with_byte = [&](size_t at, char b) {
    Bytes v = good;
    v[at] = b;
    return v;
  };
  Bytes overrun = good;
  // Bytes 34 to 37 are the payload length; the largest u32 points far past the value.
  overrun.replace(34, 4, Bytes("\xFF\xFF\xFF\xFF", 4));
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"empty", ""},
      {"one byte short of the fixed part", good.substr(0, 37)},
      {"format 0", with_byte(0, 0)},
      {"format 2", with_byte(0, 2)},
      {"state 3", with_byte(1, 3)},
      {"state 255", with_byte(1, static_cast<char>(0xFF))},
      {"trailing byte", good + "d"},
      {"payload shorter than stated", good.substr(0, good.size() - 1)},
      {"length past any value", overrun},
  };
  // Each shape is stored under message key 1 and every read path is tried against it.
  const Bytes key = message_key("q", 1);
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_message(c.value)) << c.name;
    raw_put(key, c.value);
    Queue q = queue("q");
    const auto claimed = q.claim(0, 10);
    const auto stats = q.stats();
    const auto purged = q.purge_dead();
    const auto all = aggregate_stats(store());
    // Claim, statistics, purge and the all-queue statistics all refuse the value.
    ASSERT_FALSE(claimed.ok() || stats.ok() || purged.ok() || all.ok()) << c.name;
    for (Kind k : {claimed.error().kind, stats.error().kind, purged.error().kind, all.error().kind}) {
      EXPECT_EQ(k, Kind::InvalidEncoding) << c.name;
    }
    // The one-key operations on id 1 report the same kind, since they decode the same record.
    EXPECT_EQ(kind_of(q.ack(1, 1)), Kind::InvalidEncoding) << c.name;
    EXPECT_EQ(kind_of(q.nack(1, 1, 0)), Kind::InvalidEncoding) << c.name;
    EXPECT_EQ(kind_of(q.dead_letter(1, 1)), Kind::InvalidEncoding) << c.name;
    // Failed operations leave the stored value as it was.
    EXPECT_EQ(store().get(key), c.value) << c.name;
  }
  // A good value under the same key restores both the range reads and the one-key operations.
  raw_put(key, good);
  EXPECT_TRUE(queue("q").stats().ok());
  EXPECT_TRUE(queue("q").ack(1, 1).ok());
}

TEST(QueueKeys, OnlyTheMessageShapeIsAMessage) {
  const Bytes key = message_key("jobs", 7);
  // Queue prefix, 4-byte big-endian name length, name, ":m:" and an 8-byte big-endian id: 7 + 4 +
  // 4 + 3 + 8 = 26 bytes.
  EXPECT_EQ(key, Bytes("\xFFmlx:q:\x00\x00\x00\x04jobs:m:\x00\x00\x00\x00\x00\x00\x00\x07", 26));

  Bytes counter_of_tricky_name = Bytes(kQueuePrefix);
  put_key_component(counter_of_tricky_name, "a:m:b");
  counter_of_tricky_name += ":seq";
  // The name is length-prefixed, so a match needs the stated length, the ":m:" infix and exactly
  // eight id bytes to fill the key; separators inside a name cannot fake one.
  const struct {
    const char* name;
    Bytes key;
    bool message;
  } cases[] = {
      {"message", key, true},
      {"message of a name holding :m:", message_key("x:m:12345678", 1), true},
      {"empty queue name", message_key("", 1), true},
      {"counter of a name holding :m:", counter_of_tricky_name, false},
      {"counter of a name ending in :m: and 8 bytes", counter_key("a:m:12345678"), false},
      {"id one byte short", key.substr(0, key.size() - 1), false},
      {"one byte too many", key + "!", false},
      {"name length past the key", Bytes("\xFFmlx:q:\xFF\xFF\xFF\xFF:m:12345678", 22), false},
      {"other infix", Bytes("\xFFmlx:q:\x00\x00\x00\x04jobs:n:12345678", 26), false},
      {"other prefix", Bytes("\xFFmlx:qq\x00\x00\x00\x04jobs:m:12345678", 26), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_key(c.key), c.message) << c.name;
}

// Names that hold the separators of other keys stay queues of their own.
TEST_F(QueueTest, NamesHoldingSeparatorsAreSeparateQueues) {
  // The last name built with the s suffix keeps its embedded zero bytes, making it a name whose
  // tail looks like a message id.
  const Bytes names[] = {"q", "q:m:", "q:next", ":e:", "q:m:\0\0\0\0\0\0\0\1"s, ":next", ":m:"};
  // Every name gets id 1 first, so each has its own counter.
  for (const Bytes& name : names) EXPECT_EQ(push(name, "payload of " + name, 0, 0), 1u);
  for (const Bytes& name : names) EXPECT_EQ(push(name, "second of " + name, 0, 0), 2u);
  for (const Bytes& name : names) {
    const auto got = claim(name, 0, 10);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->payload, "payload of " + name);
    auto stats = queue(name).stats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->ready, 1u);
    EXPECT_EQ(stats->leased, 1u);
    auto counter = store().get(counter_key(name));
    ASSERT_TRUE(counter);
    // The counter holds the next id, 3 after two pushes, as eight little-endian bytes.
    EXPECT_EQ(*counter, Bytes("\x03\0\0\0\0\0\0\0", 8));
  }
  auto all = aggregate_stats(store());
  ASSERT_TRUE(all.ok());
  // Two messages per name, one leased per name, so no name's records are mixed with another's.
  EXPECT_EQ(all->total, 2 * std::size(names));
  EXPECT_EQ(all->leased, std::size(names));
}

TEST_F(QueueTest, NameChecks) {
  auto empty = Queue::make(store(), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, Kind::EmptyName);
  HugeView huge(size_t{kU32Max} + 1);
  ASSERT_TRUE(huge.ok());
  auto too_long = Queue::make(store(), huge.view());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, Kind::NameTooLong);
  // A 70000-byte name is longer than 16 bits can state but within the u32 length, so it is
  // accepted.
  EXPECT_TRUE(Queue::make(store(), huge.view().substr(0, 70000)).ok());
}

// ---- Push -------------------------------------------------------------------------------

TEST_F(QueueTest, PushWritesCounterAndMessage) {
  // push takes (name, payload, available time, priority); encoded takes (state, id, priority,
  // time), hence the swapped -3 and -7.
  EXPECT_EQ(push("jobs", "x", -7, -3), 1u);
  // After id 1 is handed out the counter holds 2.
  EXPECT_EQ(store().get(counter_key("jobs")), Bytes("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(store().get(message_key("jobs", 1)), encoded(MessageState::Ready, 1, -3, -7, 0, 0, "x"));
  EXPECT_EQ(push("jobs", ""), 2u);
  // Another queue starts again at 1.
  EXPECT_EQ(push("other", ""), 1u);

  // Purging never makes ids restart.
  auto c = claim("jobs", 0, 5);
  ASSERT_TRUE(c);
  // Generation 1 is the attempts count after one claim.
  ASSERT_TRUE(queue("jobs").dead_letter(c->id, 1).ok());
  EXPECT_EQ(queue("jobs").purge_dead().value(), 1u);
  // The counter is a separate record, so deleting messages does not lower it.
  EXPECT_EQ(push("jobs", ""), 3u);
}

TEST_F(QueueTest, PushFailures) {
  const uint64_t tx_before = store().next_tx_id();
  // A 7-byte counter is not a u64, so the push fails with InvalidEncoding.
  raw_put(counter_key("bad"), "1234567");
  auto bad = queue("bad").push_with_options("x", 0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::InvalidEncoding);

  // The last id is u64 max - 1; after it the push fails before any transaction begins.
  Bytes almost;
  put_u64_le(almost, UINT64_MAX - 1);
  raw_put(counter_key("full"), almost);
  // The counter holds UINT64_MAX - 1, which is handed out; the next id would be UINT64_MAX, which
  // is refused.
  EXPECT_EQ(push("full", "last"), UINT64_MAX - 1);
  const uint64_t tx_ids = store().next_tx_id();
  auto full = queue("full").push_with_options("x", 0, 0);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, Kind::IdSpaceExhausted);
  EXPECT_EQ(store().next_tx_id(), tx_ids);
  EXPECT_EQ(tx_before + 3, tx_ids);

  // A payload too long to encode fails after its transaction began, which is
  // dropped: nothing reaches the map or the file.
  HugeView huge(size_t{kU32Max} + 1);
  ASSERT_TRUE(huge.ok());
  // The file size shows later that the dropped transaction appended nothing.
  const auto file_bytes = std::filesystem::file_size(path_);
  auto large = queue("big").push_with_options(huge.view(), 0, 0);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().kind, Kind::PayloadTooLarge);
  // The refused payload still consumed one transaction id.
  EXPECT_EQ(store().next_tx_id(), tx_ids + 1);
  EXPECT_FALSE(store().get(counter_key("big")));
  EXPECT_EQ(std::filesystem::file_size(path_), file_bytes);
  // No counter was written for "big", so its first push still gets id 1.
  EXPECT_EQ(push("big", "small"), 1u);
}

TEST_F(QueueTest, EngineFailuresAreStoreErrorsAndChangeNothing) {
  push("q", "a");
  storage::StoreOptions tight;
  tight.namespace_max_bytes = 1;  // refuses every commit that captures changes
  reopen(tight);
  auto pushed = queue("q").push_with_options("b", 0, 0);
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().kind, Kind::Store);
  // rfind at position 0 checks the message starts with the store text.
  EXPECT_EQ(pushed.error().message().rfind("store error: store namespace quota exceeded", 0), 0u)
      << pushed.error().message();
  auto claimed = queue("q").claim(0, 10);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().kind, Kind::Store);
  // A claim whose commit failed is not counted.
  EXPECT_EQ(store().metrics().queue_claims, 0u);
  auto stats = queue("q").stats();
  // Reads need no commit, so statistics still work and show the first message still Ready.
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->ready, 1u);
  reopen();
  const auto again = claim("q", 0, 10);
  ASSERT_TRUE(again);
  // attempts 1 shows the refused claim left no trace in the record.
  EXPECT_EQ(again->attempts, 1u);
}

// ---- Claim order -------------------------------------------------------------------------

struct Stored {
  // The id of the key, which may differ from the id inside the value.
  uint64_t key_id;
  Bytes value;
};

// A record is claimable when Ready with its available time at or before now, or Leased with its
// lease end at or before now; among those the highest priority wins, then the lowest value id,
// then the first key.
TEST_F(QueueTest, ClaimOrder) {
  using S = MessageState;
  const struct {
    const char* name;
    std::vector<Stored> records;
    int64_t now;
    std::optional<uint64_t> key_id;  // the record a claim takes, none for no claim
  } cases[] = {
      {"lowest id among equal priorities", {{3, encoded(S::Ready, 3, 5, 0)}, {2, encoded(S::Ready, 2, 5, 0)}}, 0, 2},
      {"higher priority beats a lower id",
       {{3, encoded(S::Ready, 3, 5, 0)}, {2, encoded(S::Ready, 2, 5, 0)}, {9, encoded(S::Ready, 9, 6, 0)}},
       0,
       9},
      {"negative priority loses to 0", {{1, encoded(S::Ready, 1, -1, 0)}, {2, encoded(S::Ready, 2, 0, 0)}}, 0, 2},
      {"extreme priorities",
       {{1, encoded(S::Ready, 1, INT32_MIN, 0)}, {2, encoded(S::Ready, 2, INT32_MAX, 0)}},
       0,
       2},
      {"not available yet", {{1, encoded(S::Ready, 1, 0, 1000)}}, 999, std::nullopt},
      {"available at exactly now", {{1, encoded(S::Ready, 1, 0, 1000)}}, 1000, 1},
      {"a later available message of higher priority waits",
       {{1, encoded(S::Ready, 1, 9, 50)}, {2, encoded(S::Ready, 2, 0, 10)}},
       20,
       2},
      {"lease running", {{1, encoded(S::Leased, 1, 0, 0, 1, 50)}}, 49, std::nullopt},
      {"expired lease taken over", {{1, encoded(S::Leased, 1, 0, 0, 1, 50)}}, 50, 1},
      {"expired lease competes by priority",
       {{1, encoded(S::Ready, 1, 0, 0)}, {2, encoded(S::Leased, 2, 1, 0, 4, -10)}},
       0,
       2},
      {"dead never", {{1, encoded(S::Dead, 1, 9, 0)}, {2, encoded(S::Ready, 2, 0, 0)}}, INT64_MAX, 2},
      {"only dead", {{1, encoded(S::Dead, 1, 9, INT64_MIN)}}, INT64_MAX, std::nullopt},
      {"the value's id orders, not the key's",
       {{1, encoded(S::Ready, 7, 0, 0)}, {2, encoded(S::Ready, 3, 0, 0)}},
       0,
       2},
      {"equal value ids: the first key", {{5, encoded(S::Ready, 3, 0, 0)}, {4, encoded(S::Ready, 3, 0, 0)}}, 0, 4},
      {"far past and far future",
       {{1, encoded(S::Ready, 1, 0, INT64_MAX)}, {2, encoded(S::Ready, 2, 0, INT64_MIN)}},
       INT64_MIN,
       2},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own queue, q0, q1 and so on, so records never mix.
    const Bytes name = Bytes("q").append(std::to_string(row++));
    for (const Stored& r : c.records) raw_put(message_key(name, r.key_id), r.value);
    const Reference want = reference(store(), name, c.now);
    ASSERT_EQ(want.best_key.has_value(), c.key_id.has_value());
    // With no expected claim key 0 is read, which holds no record, so before stays empty.
    const auto stored = store().get(message_key(name, c.key_id.value_or(0)));
    const Bytes before = stored ? Bytes(stored->view()) : Bytes();
    const uint64_t claims = store().metrics().queue_claims;
    // A lease of 0 makes the lease end equal to now.
    const auto got = claim(name, c.now, 0);
    ASSERT_EQ(got.has_value(), c.key_id.has_value());
    EXPECT_EQ(store().metrics().queue_claims, claims + (got ? 1 : 0));
    if (!got) continue;
    const auto old = decode_message(before).value();
    EXPECT_EQ(got->id, old.id);
    // A claim adds one attempt, and the attempts count is the lease generation that ack, nack and
    // dead-letter must present.
    EXPECT_EQ(got->attempts, old.attempts + 1);
    EXPECT_EQ(got->lease_generation, got->attempts);
    EXPECT_EQ(got->lease_until_ms, c.now);
    EXPECT_EQ(got->priority, old.priority);
    EXPECT_EQ(got->available_at_ms, old.available_at_ms);
    // The rewritten record is Leased with one more attempt and the new lease end; every other
    // field is kept.
    EXPECT_EQ(store().get(message_key(name, *c.key_id)),
              encoded(S::Leased, old.id, old.priority, old.available_at_ms, old.attempts + 1, c.now, old.payload));
    // Only the claimed record changes.
    for (const Stored& r : c.records) {
      if (r.key_id != *c.key_id) {
        EXPECT_EQ(store().get(message_key(name, r.key_id)), r.value);
      }
    }
  }
}

// Records rewritten after the index was built take their new place in the
// order, whatever field changed.
TEST_F(QueueTest, RewritesReorderTheBuiltIndex) {
  using S = MessageState;
  const struct {
    const char* name;
    Bytes rewrite;  // the new value of the record under key 1
    uint64_t key_id;
  } cases[] = {
      {"value id moves behind", encoded(S::Ready, 3, 0, 0), 2},
      {"value id moves ahead", encoded(S::Ready, 1, 0, 0), 1},
      {"priority drops", encoded(S::Ready, 1, -1, 0), 2},
      {"not available any more", encoded(S::Ready, 1, 0, 11), 2},
      {"leased until later", encoded(S::Leased, 1, 0, 0, 1, 11), 2},
      {"lease ended", encoded(S::Leased, 1, 0, 0, 1, 10), 1},
      {"dead", encoded(S::Dead, 1, 0, 0), 2},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes name = Bytes("q").append(std::to_string(row++));
    raw_put(message_key(name, 1), encoded(S::Dead, 1, 0, 0));  // dead first: the rewrite also leaves that state
    raw_put(message_key(name, 1), encoded(S::Ready, 1, 0, 0));
    raw_put(message_key(name, 2), encoded(S::Ready, 2, 0, 0));
    ASSERT_EQ(queue(name).stats().value().ready, 2u);  // builds the index
    // Rewritten after the index was built, at claim time 10; e.g. a lease ending at 10 is eligible
    // again, while one ending at 11 leaves key 2 to win.
    raw_put(message_key(name, 1), c.rewrite);
    const auto got = claim(name, 10, 5);
    ASSERT_TRUE(got);
    // Byte 1 of a value is the state byte.
    EXPECT_EQ(store().get(message_key(name, c.key_id)).value()[1], static_cast<char>(S::Leased));
    expect_same_stats(queue(name).stats().value(), reference(store(), name, 10).stats, c.name);
  }
}

TEST_F(QueueTest, LeaseLifecycle) {
  push("q", "one");
  // A lease of 0 ends at once: the same message is taken again at the same time.
  auto first = claim("q", 10, 0);
  ASSERT_TRUE(first);
  // Lease of 0 at time 10 ends at 10.
  EXPECT_EQ(first->lease_until_ms, 10);
  auto second = claim("q", 10, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 1u);
  // The second claim is generation 2, so the holder of generation 1 is stale.
  EXPECT_EQ(second->lease_generation, 2u);
  auto stale = queue("q").ack(1, 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "lease generation mismatch for message 1: expected 2, provided 1");

  // nack keeps the attempts; the next claim is the next generation.
  ASSERT_TRUE(queue("q").nack(1, 2, 100).ok());
  EXPECT_FALSE(claim("q", 99, 5));
  auto third = claim("q", 100, 5);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->lease_generation, 3u);
  // The available time is the one the nack gave.
  EXPECT_EQ(third->available_at_ms, 100);

  // An ack after the lease ran out, with no claim in between, succeeds.
  const uint64_t acks = store().metrics().queue_acks;
  // The lease of 5 ended at 105, but nothing reclaimed it, so generation 3 still matches.
  ASSERT_TRUE(queue("q").ack(1, 3).ok());
  EXPECT_EQ(store().metrics().queue_acks, acks + 1);
  EXPECT_FALSE(store().get(message_key("q", 1)));
  // A second ack finds no record and the ack count stays put.
  auto gone = queue("q").ack(1, 3);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "queue message 1 was not found");
  EXPECT_EQ(store().metrics().queue_acks, acks + 1);
}

TEST_F(QueueTest, LeaseChecksInOrder) {
  using S = MessageState;
  raw_put(message_key("q", 1), encoded(S::Ready, 1, 0, 0));
  raw_put(message_key("q", 2), encoded(S::Dead, 2, 0, 0, 3));
  // Key 3 holds a value whose id is 30, and errors name that value id.
  raw_put(message_key("q", 3), encoded(S::Leased, 30, 0, 0, 3, 9));  // the value's id is reported
  raw_put(message_key("q", 4), "junk");
  const struct {
    uint64_t id;
    uint32_t generation;
    const char* text;
  } cases[] = {
      {5, 3, "queue message 5 was not found"},
      {4, 3, "queue record has invalid encoding"},
      {1, 0, "queue message 1 is not currently leased"},
      {2, 3, "queue message 2 is not currently leased"},
      {3, 2, "lease generation mismatch for message 30: expected 3, provided 2"},
      {3, 4, "lease generation mismatch for message 30: expected 3, provided 4"},
  };
  for (const auto& c : cases) {
    const auto before = store().scan_prefix(kQueuePrefix);
    // ack, nack and dead-letter run the same checks and give the same text.
    for (const QueueResult<Unit>& r : {queue("q").ack(c.id, c.generation), queue("q").nack(c.id, c.generation, 0),
                                       queue("q").dead_letter(c.id, c.generation)}) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.text);
    }
    // No failed check writes anything under the queue prefix.
    EXPECT_EQ(store().scan_prefix(kQueuePrefix), before);
  }
  // nack and dead-letter rewrite only what they own.
  ASSERT_TRUE(queue("q").dead_letter(3, 3).ok());
  // Dead-lettering keeps the value id and attempts and clears the lease end to 0.
  EXPECT_EQ(store().get(message_key("q", 3)), encoded(S::Dead, 30, 0, 0, 3, 0));
  EXPECT_EQ(store().metrics().queue_acks, 0u);
}

// The lease end is computed before any record is read: with a junk record present the error is
// still TimeOverflow, not InvalidEncoding.
TEST_F(QueueTest, ClaimChecksTimesBeforeReading) {
  raw_put(message_key("q", 1), "junk");
  const struct {
    int64_t now;
    int64_t lease;
  } overflowing[] = {{0, -1}, {0, INT64_MIN}, {1, INT64_MAX}, {INT64_MAX, 1}, {2, INT64_MAX - 1}};
  for (const auto& c : overflowing) {
    auto r = queue("q").claim(c.now, c.lease);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::TimeOverflow) << c.now << " + " << c.lease;
  }
  raw_delete(message_key("q", 1));
  push("q", "x", INT64_MIN);
  // -1 + INT64_MAX = INT64_MAX - 1 fits, and the message available at INT64_MIN is eligible.
  auto edge = claim("q", -1, INT64_MAX);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->lease_until_ms, INT64_MAX - 1);
}

// Message 1 is the best candidate but its attempts cannot grow past UINT32_MAX, so the claim fails
// without falling back to message 2.
TEST_F(QueueTest, ExhaustedAttemptsStopTheClaim) {
  raw_put(message_key("q", 1), encoded(MessageState::Ready, 1, 5, 0, UINT32_MAX));
  raw_put(message_key("q", 2), encoded(MessageState::Ready, 2, 0, 0));
  const auto before = store().scan_prefix(kQueuePrefix);
  auto r = queue("q").claim(0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::AttemptsExhausted);
  // The failed claim wrote nothing and counted no claim.
  EXPECT_EQ(store().scan_prefix(kQueuePrefix), before);
  EXPECT_EQ(store().metrics().queue_claims, 0u);
  // Once it is not the best candidate, the others are claimed.
  EXPECT_EQ(claim("q", -1, 10), std::nullopt);
  // Available only at 50, message 1 is not eligible at 0, so message 2 is claimed.
  raw_put(message_key("q", 1), encoded(MessageState::Ready, 1, 5, 50, UINT32_MAX));
  auto other = claim("q", 0, 10);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, 2u);
}

// The counters stay at UINT64_MAX rather than wrapping to 0.
TEST_F(QueueTest, MetricsSaturate) {
  push("q", "x");
  store().metrics().queue_claims = UINT64_MAX;
  store().metrics().queue_acks = UINT64_MAX;
  auto c = claim("q", 0, 1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(queue("q").ack(c->id, 1).ok());
  EXPECT_EQ(store().metrics().queue_claims, UINT64_MAX);
  EXPECT_EQ(store().metrics().queue_acks, UINT64_MAX);
}

// ---- Statistics and purge ---------------------------------------------------------------

TEST_F(QueueTest, StatsAndPurge) {
  auto none = queue("never").stats();
  ASSERT_TRUE(none.ok());
  // An unused queue reports all zeros and no oldest ready time.
  expect_same_stats(*none, QueueStats{}, "unused queue");
  EXPECT_EQ(queue("never").purge_dead().value(), 0u);

  push("q", "a", 500);
  push("q", "b", -20);
  push("q", "c", 7);
  const uint64_t tx_ids = store().next_tx_id();
  EXPECT_EQ(queue("q").purge_dead().value(), 0u);
  EXPECT_EQ(store().next_tx_id(), tx_ids);  // nothing to purge: no transaction

  // At 0 only "b" (available at -20) is eligible.
  auto c = claim("q", 0, 100);  // takes "b"
  ASSERT_TRUE(c);
  ASSERT_TRUE(queue("q").dead_letter(c->id, 1).ok());
  // At 10 "c" (available at 7) is eligible; "a" waits until 500.
  c = claim("q", 10, 100);  // takes "c"
  ASSERT_TRUE(c);
  auto stats = queue("q").stats();
  ASSERT_TRUE(stats.ok());
  // ready, leased, dead, total and oldest ready time: "a" ready at 500, "c" leased, "b" dead.
  expect_same_stats(*stats, QueueStats{1, 1, 1, 3, 500}, "mixed");
  // The second purge finds nothing left to delete.
  EXPECT_EQ(queue("q").purge_dead().value(), 1u);
  EXPECT_EQ(queue("q").purge_dead().value(), 0u);
  expect_same_stats(queue("q").stats().value(), QueueStats{1, 1, 0, 2, 500}, "after purge");
}

// A record under one queue's message prefix that does not decode fails the
// range reads of that queue only; the one-key reads of its other messages and
// every other queue go on. Fixing the record restores the queue.
TEST_F(QueueTest, UndecodableRecordsFailOnlyTheirQueue) {
  const struct {
    const char* name;
    Bytes a;  // the queue holding the bad record
    Bytes key;
    bool message_shaped;
  } cases[] = {
      {"message key", "a1", message_key("a1", 9), true},
      {"short key under the prefix", "a2", message_prefix("a2") + "xyz", false},
      {"long key under the prefix", "a3", message_key("a3", 9) + "!", false},
  };
  // The all-queue statistics read only keys of the message shape, so only the first case fails
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BytesView a = c.a;
    // The keys of b are not under a's message prefix because names are length-prefixed, though b
    // starts with a's name.
    const Bytes b = c.a + "b";
    push(a, "first");
    push(b, "other");
    ASSERT_TRUE(queue(a).stats().ok());  // the index of "a" is built before the bad record arrives
    raw_put(c.key, "bad");
    auto leased = queue(a).claim(0, 10);
    ASSERT_FALSE(leased.ok());
    EXPECT_EQ(leased.error().kind, Kind::InvalidEncoding);
    EXPECT_FALSE(queue(a).stats().ok());
    EXPECT_FALSE(queue(a).purge_dead().ok());
    EXPECT_EQ(aggregate_stats(store()).ok(), !c.message_shaped);
    // After a reopen the index is read again from the map: same answers.
    reopen();
    EXPECT_FALSE(queue(a).claim(0, 10).ok());
    // Message 1 is still Ready since every claim failed; a one-key read of it works and reports
    // NotLeased.
    EXPECT_EQ(kind_of(queue(a).ack(1, 0)), Kind::NotLeased);
    // The neighbouring queue is unaffected.
    auto other = claim(b, 0, 10);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->payload, "other");
    // Deleting the bad record makes a's claims work again with its original message.
    raw_delete(c.key);
    auto fixed = claim(a, 0, 10);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->payload, "first");
  }
}

// Expected: ready 3 ("a" 1 and 2, "b:m:c" 2), leased 1, dead 1, total 5, oldest -20; counters and
// keys of other shapes are skipped.
TEST_F(QueueTest, AggregateCountsEveryQueueAndSkipsOtherKeys) {
  raw_put(message_key("a", 1), encoded(MessageState::Ready, 1, 0, 500));
  raw_put(message_key("a", 2), encoded(MessageState::Ready, 2, 0, -20));
  raw_put(message_key("a", 3), encoded(MessageState::Leased, 3, 0, -1000, 1, 5));
  raw_put(message_key("b:m:c", 1), encoded(MessageState::Dead, 1, 0, 5));
  raw_put(message_key("b:m:c", 2), encoded(MessageState::Ready, 2, 0, 7, 0, 0, ""));
  raw_put(counter_key("b:m:c"), "12345678");
  raw_put(message_prefix("c") + "short", "junk");  // not a message key: skipped here
  // A key that begins differently from the queue prefix, though it holds ":m:".
  raw_put(Bytes("\xFFmlx:qx:") + ":m:", "junk");
  // An ordinary user key holding ":m:" is not a queue key.
  ASSERT_TRUE(store().put("user:m:key", "junk").ok());
  auto stats = aggregate_stats(store());
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  expect_same_stats(*stats, QueueStats{3, 1, 1, 5, -20}, "all queues");
}

// ---- Randomized runs against the reference --------------------------------------------

TEST_F(QueueTest, RandomRunsMatchTheReference) {
  const Bytes names[] = {"a", "b:m:", "c"};
  storage::StoreOptions unsynced;  // the runs check answers, not durability
  unsynced.durability = storage::Durability::Relaxed;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(Bytes("seed ").append(std::to_string(seed)));
    reopen(unsynced);
    // Clears messages left by the previous seed; counters remain, so expected ids come from
    // next_id.
    for (const Bytes& name : names) {
      for (const auto& [key, value] : store().scan_prefix(message_prefix(name))) raw_delete(key);
    }
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    int64_t now = 1000;
    // Tracks claims made since the last reopen, to compare with the store's counter.
    uint64_t claims = store().metrics().queue_claims;
    for (int step = 0; step < 1500; ++step) {
      // Time mostly moves on, now and then jumps back.
      now += pick(10) == 0 ? -pick(300) : pick(20);
      const Bytes& name = names[pick(3)];
      Queue q = queue(name);
      // Taken before the operation, so it predicts what the operation sees.
      const Reference ref = reference(store(), name, now);
      const std::string where = Bytes("step ").append(std::to_string(step)) + " on " + name;
      const int64_t op = pick(100);
      // 30% pushes, available within 100 of now with priority -2 to 2; the id must be the one
      // next_id reported.
      if (op < 30) {
        const uint64_t want = q.next_id().value();
        ASSERT_EQ(q.push_with_options(Bytes("m").append(std::to_string(step)), now + pick(200) - 100,
                                      static_cast<int32_t>(pick(5)) - 2)
                      .value(),
                  want)
            << where;
      } else if (op < 55) {
        // A quarter of claims use lease 0, so the message is claimable again at once.
        const int64_t lease = pick(4) == 0 ? 0 : pick(150);
        auto got = q.claim(now, lease);
        // A claim fails exactly when some record under the prefix does not decode.
        ASSERT_EQ(got.ok(), !ref.invalid) << where;
        if (!got.ok()) continue;
        ASSERT_EQ(got->has_value(), ref.best_key.has_value()) << where;
        if (!got->has_value()) continue;
        ++claims;
        EXPECT_EQ((*got)->id, ref.best.id) << where;
        EXPECT_EQ((*got)->payload, ref.best_payload) << where;
        const auto now_value = store().get(*ref.best_key);
        ASSERT_TRUE(now_value) << where;
        const auto now_stored = decode_message(now_value->view());
        ASSERT_TRUE(now_stored) << where;
        EXPECT_EQ(now_stored->state, MessageState::Leased) << where;
        EXPECT_EQ(now_stored->attempts, ref.best.attempts + 1) << where;
        EXPECT_EQ(now_stored->lease_until_ms, now + lease) << where;
      } else if (op < 80) {
        // ack, nack or dead-letter an id near the live ones with a generation near the stored one.
        const uint64_t id = 1 + static_cast<uint64_t>(pick(static_cast<uint64_t>(q.next_id().value())));
        const auto stored = store().get(message_key(name, id));
        const auto m = stored ? decode_message(stored->view()) : std::nullopt;
        // The stored attempts, or 1 if absent, and one in five tries off by one.
        const uint32_t generation = (m ? m->attempts : 1) + static_cast<uint32_t>(pick(5) == 0 ? 1 : 0);
        const std::optional<Kind> want = reference_lease(store(), name, id, generation);
        const int64_t which = pick(3);
        const auto r = which == 0   ? q.ack(id, generation)
                       : which == 1 ? q.nack(id, generation, now + pick(100) - 50)
                                    : q.dead_letter(id, generation);
        // Whatever the operation, its outcome must match the single lookup of reference_lease.
        EXPECT_EQ(kind_of(r), want) << where;
      } else if (op < 85) {
        auto purged = q.purge_dead();
        ASSERT_EQ(purged.ok(), !ref.invalid) << where;
        if (purged.ok()) {
          // The purge deletes exactly the dead records the walk found.
          EXPECT_EQ(*purged, ref.dead_keys.size()) << where;
          for (const Bytes& key : ref.dead_keys) EXPECT_FALSE(store().contains_key(key)) << where;
        }
      } else if (op < 89) {
        // Crafted records: an undecodable one, or a copy of a message under a
        // key that is not of the message shape; later removed again.
        const Bytes prefix = message_prefix(name);
        const auto existing = store().scan_prefix(prefix);
        // Deletes a record, writes an undecodable record under an "odd" key, or copies a value
        // under an existing key plus "+", which is not of the message shape.
        if (pick(2) == 0 && !existing.empty()) {
          raw_delete(existing[pick(existing.size())].first);
        } else if (pick(2) == 0) {
          raw_put(prefix + "odd" + std::to_string(pick(3)), "not a message");
        } else if (!existing.empty()) {
          raw_put(prefix + existing[pick(existing.size())].first.substr(prefix.size()) + "+",
                  existing[pick(existing.size())].second);
        }
      } else if (op < 94) {
        // One transaction rewriting several records of several queues at once.
        auto tx = store().begin();
        ASSERT_TRUE(tx.ok());
        for (int i = 0; i < 4; ++i) {
          const Bytes& other = names[pick(3)];
          const Bytes key = message_key(other, 1 + static_cast<uint64_t>(pick(20)));
          if (pick(3) == 0) {
            ASSERT_TRUE(tx->delete_internal(key).ok());
          } else {
            // Picks among state values 0 to 2, which the decoder accepts.
            const auto state = static_cast<MessageState>(pick(3));
            const int64_t at = now + pick(60) - 30;
            // Now and then the value's id differs from the key's.
            const uint64_t id = pick(4) == 0 ? 1 + static_cast<uint64_t>(pick(20)) : get_u64_be(key.data() + key.size() - 8);
            ASSERT_TRUE(tx->put_internal(key, encoded(state, id,
                                                      static_cast<int32_t>(pick(5)) - 2, at,
                                                      static_cast<uint32_t>(pick(3)),
                                                      state == MessageState::Leased ? at : 0))
                            .ok());
          }
        }
        // One transaction in four is dropped uncommitted, so none of its writes may reach the
        // index.
        if (pick(4) != 0) {
          ASSERT_TRUE(tx->commit().ok());
        }
      } else if (op < 96) {
        // Reopening resets the claim counter, so tracking restarts from 0.
        reopen(unsynced);
        claims = 0;
      }
      EXPECT_EQ(store().metrics().queue_claims, claims) << where;
      // Every queue's statistics and the totals agree with a walk.
      QueueStats all;
      bool any_invalid_message = false;
      for (const Bytes& n : names) {
        const Reference now_ref = reference(store(), n, now);
        auto got = queue(n).stats();
        ASSERT_EQ(got.ok(), !now_ref.invalid) << where << " stats of " << n;
        if (got.ok()) expect_same_stats(*got, now_ref.stats, where + " stats of " + n);
      }
      // Totals are walked over message-shaped keys only; one undecodable message value anywhere
      // fails the aggregate.
      for (const auto& [key, value] : store().scan_prefix(kQueuePrefix)) {
        if (!is_message_key(key)) continue;
        const auto m = decode_message(value);
        if (!m) {
          any_invalid_message = true;
          continue;
        }
        ++all.total;
        ++(m->state == MessageState::Ready ? all.ready : m->state == MessageState::Leased ? all.leased : all.dead);
        if (m->state == MessageState::Ready && (!all.oldest_ready_at_ms || m->available_at_ms < *all.oldest_ready_at_ms)) {
          all.oldest_ready_at_ms = m->available_at_ms;
        }
      }
      auto aggregate = aggregate_stats(store());
      ASSERT_EQ(aggregate.ok(), !any_invalid_message) << where;
      if (aggregate.ok()) expect_same_stats(*aggregate, all, where + " totals");
    }
  }
}

// Reopening drops the index; it is read again from the map on first use.
TEST_F(QueueTest, ReopenKeepsBehaviour) {
  // Message i is available at i with priority i % 3 and id i + 1.
  for (int i = 0; i < 20; ++i) push("q", Bytes("m").append(std::to_string(i)), i, i % 3);
  auto first = claim("q", 100, 50);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->priority, 2);
  // Priority 2 holds ids 3, 6, 9 and so on, all available by 100; the lowest is 3.
  EXPECT_EQ(first->id, 3u);
  ASSERT_TRUE(queue("q").dead_letter(first->id, 1).ok());
  const QueueStats before = queue("q").stats().value();
  reopen();
  expect_same_stats(queue("q").stats().value(), before, "after reopen");
  auto second = claim("q", 100, 50);
  ASSERT_TRUE(second);
  // With 3 dead, the next priority-2 message is 6.
  EXPECT_EQ(second->id, 6u);
  // The counter survives the reopen: 20 pushes so far, next id 21.
  EXPECT_EQ(push("q", "next"), 21u);
  EXPECT_EQ(queue("q").purge_dead().value(), 1u);
}

// The index a queue builds from one walk of its records answers as the one kept
// since its first record by taking each change: two stores get the same random
// records, one with its queues' indexes in use all along, the other with them
// built once at the end, and then the same claims, statistics and purges, whose
// answers a walk also gives.
TEST_F(QueueTest, IndexBuiltFromTheWalkAnswersAsOneFedChangeByChange) {
  struct Case {
    const char* name;
    uint64_t seed;
    int writes;
    int32_t priorities;  // priorities drawn from [-priorities, priorities]
    int64_t times;       // times drawn from [0, times)
    int odd_percent;     // undecodable values and keys of another shape
    uint64_t ids;        // ids drawn from [1, ids]
  };
  const Case cases[] = {
      {"ties on priority and time", 1, 800, 1, 4, 0, 300},
      {"spread priorities and times", 2, 800, 1000, 1000000, 0, 300},
      {"odd records among the messages", 3, 500, 2, 50, 8, 300},
      {"thousands of records, long runs of them deleted", 4, 8000, 3, 100, 0, 4000},
  };
  const Bytes names[] = {"a", "ab", "b:m:"};
  storage::StoreOptions unsynced;
  unsynced.durability = storage::Durability::Relaxed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case and role gets its own directory, so the stores start empty.
    const auto fresh = [&](const char* which) {
      auto opened = storage::Store::open_with_options(dir_ + "/" + which + std::to_string(c.seed), unsynced);
      EXPECT_TRUE(opened.ok());
      return std::move(opened).value();
    };
    const std::unique_ptr<storage::Store> live_store = fresh("live");
    const std::unique_ptr<storage::Store> built_store = fresh("built");
    storage::Store& live = *live_store;
    storage::Store& built = *built_store;
    std::mt19937_64 rng(c.seed);
    const auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // Every draw is made once outside, so both stores receive identical writes.
    const auto both = [&](auto&& write) {
      for (storage::Store* s : {&live, &built}) write(*s);
    };
    for (int i = 0; i < c.writes; ++i) {
      const Bytes& name = names[pick(3)];
      const uint64_t id = 1 + static_cast<uint64_t>(pick(c.ids));
      Bytes key = message_key(name, id);
      // A "+" gives a key of another shape under the prefix.
      if (pick(100) < c.odd_percent) key += "+";
      if (pick(100) < 15) {
        both([&](storage::Store& s) { ASSERT_TRUE(s.delete_internal(key).ok()); });
      } else if (pick(100) < c.odd_percent) {
        both([&](storage::Store& s) { ASSERT_TRUE(s.put_internal(key, "not a message").ok()); });
      } else {
        const auto state = static_cast<MessageState>(pick(3));
        const int64_t at = pick(static_cast<uint64_t>(c.times));
        // Now and then the value's id differs from the key's.
        const uint64_t value_id = pick(5) == 0 ? 1 + static_cast<uint64_t>(pick(c.ids)) : id;
        const auto priority = static_cast<int32_t>(pick(2 * static_cast<uint64_t>(c.priorities) + 1)) - c.priorities;
        const Bytes value = encoded(state, value_id, priority, at, static_cast<uint32_t>(pick(3)),
                                    state == MessageState::Leased ? pick(static_cast<uint64_t>(c.times)) : 0,
                                    std::string("p") + std::to_string(i));
        both([&](storage::Store& s) { ASSERT_TRUE(s.put_internal(key, value).ok()); });
      }
      // Asking keeps the live store's index of that queue in use.
      (void)Queue::make(live, name)->stats();
    }
    // Renders a result as "ok" or its error text, so failures must match word for word.
    const auto text = [](const auto& r) {
      if (!r.ok()) return "error " + r.error().message();
      return std::string("ok");
    };
    for (int step = 0; step < 300; ++step) {
      const Bytes& name = names[pick(3)];
      Queue in_live = Queue::make(live, name).value();
      Queue in_built = Queue::make(built, name).value();
      const std::string where = "step " + std::to_string(step) + " on " + name;
      // One step in ten deletes a run, seven claim, one purges and one reads statistics.
      const int64_t op = pick(10);
      if (op == 9) {
        // A run of the queue's records deleted in one commit.
        const auto records = live.scan_prefix(message_prefix(name));
        if (records.empty()) continue;
        // The run may be empty when the drawn length is 0; keys come from live, which holds the
        // same records as built.
        const size_t from = static_cast<size_t>(pick(records.size()));
        const size_t to = std::min(records.size(), from + static_cast<size_t>(pick(records.size())));
        both([&](storage::Store& s) {
          auto tx = s.begin();
          ASSERT_TRUE(tx.ok());
          for (size_t i = from; i < to; ++i) ASSERT_TRUE(tx->delete_internal(records[i].first).ok());
          ASSERT_TRUE(tx->commit().ok());
        });
      } else if (op < 7) {
        // now ranges over -1 to times, covering claims before and after every available time.
        const int64_t now = pick(static_cast<uint64_t>(c.times) + 2) - 1;
        const int64_t lease = pick(static_cast<uint64_t>(c.times));
        // Walked before either claim, while the stores are still identical.
        const Reference ref = reference(live, name, now);
        auto want = in_live.claim(now, lease);
        auto got = in_built.claim(now, lease);
        ASSERT_EQ(text(got), text(want)) << where;
        ASSERT_EQ(got.ok(), !ref.invalid) << where;
        if (!got.ok()) continue;
        ASSERT_EQ(got->has_value(), want->has_value()) << where;
        ASSERT_EQ(got->has_value(), ref.best_key.has_value()) << where;
        if (!got->has_value()) continue;
        EXPECT_EQ((*got)->id, ref.best.id) << where;
        EXPECT_EQ((*got)->id, (*want)->id) << where;
        EXPECT_EQ((*got)->payload, (*want)->payload) << where;
        EXPECT_EQ((*got)->attempts, (*want)->attempts) << where;
      } else if (op < 8) {
        auto want = in_live.purge_dead();
        auto got = in_built.purge_dead();
        ASSERT_EQ(text(got), text(want)) << where;
        if (got.ok()) {
          EXPECT_EQ(*got, *want) << where;
        }
      } else {
        const Reference ref = reference(live, name, 0);
        auto want = in_live.stats();
        auto got = in_built.stats();
        ASSERT_EQ(text(got), text(want)) << where;
        if (got.ok()) {
          expect_same_stats(*got, *want, where);
          expect_same_stats(*got, ref.stats, where);
        }
      }
    }
    // Both stores end with identical queue records, so the claims and purges wrote the same
    // changes.
    EXPECT_EQ(built.scan_prefix(kQueuePrefix), live.scan_prefix(kQueuePrefix));
  }
}

}  // namespace
}  // namespace orvane::queue
