// Consumer groups: the record codec, and every transition of a group's state
// (claims, takeovers, acknowledgements, resets) as one table.

#include "messaging/consumer_group.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/temp_store.h"

namespace orvane::consumer_group {
namespace {

using Kind = ConsumerGroupError::Kind;
using messaging::Stream;

// idle builds a state with a next offset and a generation, but no leased offset, a zero lease end
// and an empty owner. leased fills all five fields in the order: next, leased offset, lease end,
// generation, owner.
ConsumerGroupState idle(uint64_t next, uint64_t generation) { return ConsumerGroupState{next, {}, 0, generation, {}}; }
ConsumerGroupState leased(uint64_t next, uint64_t offset, int64_t until, uint64_t generation, Bytes owner) {
  return ConsumerGroupState{next, offset, until, generation, std::move(owner)};
}

// Writes the low width bytes of v least significant first. For example, le(7, 8) is 0x07 followed
// by seven zero bytes, and le(3, 4) is 0x03 0x00 0x00 0x00.
Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Each error kind's message text. Values in mismatch errors print in decimal, so UINT64_MAX
// appears as all twenty digits.
TEST(ConsumerGroupErrors, DisplayTexts) {
  const struct {
    ConsumerGroupError error;
    const char* text;
  } cases[] = {
      {ConsumerGroupError::store(storage::EngineError::of(storage::EngineError::Kind::TransactionFinished)),
       "store error: transaction is already finished"},
      {ConsumerGroupError::wrap(Kind::Messaging,
                                messaging::MessagingError::of(messaging::MessagingError::Kind::CorruptEntry)),
       "messaging error: stream entry is corrupt or unsupported"},
      {ConsumerGroupError::of(Kind::EmptyName), "stream/group/consumer names cannot be empty"},
      {ConsumerGroupError::of(Kind::CorruptRecord), "consumer-group record is corrupt"},
      {ConsumerGroupError::of(Kind::GenerationOverflow), "lease generation overflow"},
      {ConsumerGroupError::of(Kind::TimeOverflow), "time value overflow"},
      {ConsumerGroupError::of(Kind::NoActiveLease), "group has no active lease"},
      {ConsumerGroupError::of(Kind::OwnerMismatch), "lease owner mismatch"},
      {ConsumerGroupError::with_values(Kind::GenerationMismatch, 2, UINT64_MAX),
       "lease generation mismatch: expected 2, provided 18446744073709551615"},
      {ConsumerGroupError::with_values(Kind::OffsetMismatch, 0, 1), "leased offset mismatch: expected 0, provided 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ConsumerGroupCodec, KeysAndValues) {
  // A group key is the fixed prefix followed by each name, each preceded by a four-byte big-endian
  // length. The literal needs its explicit length because it holds zero bytes: 14 prefix bytes
  // plus 4 + 2 + 4 + 1 make 25.
  EXPECT_EQ(group_key("st", "g").value(), Bytes("\xFFmlx:cg:state:\x00\x00\x00\x02st\x00\x00\x00\x01g", 25));

  const Bytes plain = encode_state(idle(7, 3)).value();
  // An idle value is: format byte 1, the eight-byte next offset, lease flag 0, lease end,
  // generation, and a four-byte owner length. That is 1 + 8 + 1 + 8 + 8 + 4 = 30 bytes, with no
  // leased-offset field.
  EXPECT_EQ(plain, Bytes(1, '\x01') + le(7, 8) + Bytes(1, '\0') + le(0, 8) + le(3, 8) + le(0, 4));
  const Bytes held = encode_state(leased(7, 9, -2, 3, "own")).value();
  // A leased value sets the flag to 1 and inserts the leased offset after it. The lease end -2 is
  // stored in two's complement, and the owner bytes follow their length, 41 bytes in all.
  EXPECT_EQ(held, Bytes(1, '\x01') + le(7, 8) + Bytes(1, '\x01') + le(9, 8) + le(static_cast<uint64_t>(-2), 8) +
                      le(3, 8) + le(3, 4) + "own");
  // Round trips at the edges: zero and maximum positions, the most negative and most positive
  // lease ends, and an owner containing a zero byte.
  for (const ConsumerGroupState& s : {idle(0, 0), idle(UINT64_MAX, UINT64_MAX), leased(1, 0, INT64_MIN, 1, ""),
                                      leased(1, UINT64_MAX, INT64_MAX, 5, Bytes("\0x", 2))}) {
    EXPECT_EQ(decode_state(encode_state(s).value()).value(), s);
  }

  Bytes flag_two = plain;
  // Byte 9 is the lease flag, right after the format byte and the eight-byte next offset.
  flag_two[9] = 2;
  Bytes format_two = plain;
  format_two[0] = 2;
  Bytes overrun = plain;
  // In the idle layout, byte 26 is the low byte of the owner length (1 + 8 + 1 + 8 + 8).
  overrun[26] = 1;  // owner length 1, no owner byte
  // plain is 30 bytes, so substr(0, 29) cuts into the owner length. A leased value needs 38 bytes
  // before its owner, so held.substr(0, 37) is one short.
  const struct {
    const char* name;
    Bytes value;
  } corrupt[] = {
      {"empty", ""},
      {"one byte short", plain.substr(0, 29)},
      {"trailing byte", plain + "x"},
      {"format 2", format_two},
      {"lease flag 2", flag_two},
      {"missing owner byte", held.substr(0, held.size() - 1)},
      {"owner length past the value", overrun},
      {"lease flag without the leased offset", plain.substr(0, 10) + le(0, 8) + le(0, 8) + Bytes(3, '\0')},
      {"leased value one byte short of its fields", held.substr(0, 37)},
  };
  // Every malformed shape must map to the CorruptRecord kind.
  for (const auto& c : corrupt) {
    auto r = decode_state(c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, Kind::CorruptRecord) << c.name;
  }
}

// Every test starts with stream "s" holding five entries, payloads p0 to p4 at offsets 0 to 4.
class ConsumerGroupTest : public orvane::testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    Stream s = Stream::open(store(), "s").value();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.append(Bytes("p").append(std::to_string(i))).ok());
  }

  // The stored state of a group, or nothing without a record.
  std::optional<ConsumerGroupState> stored(BytesView stream, BytesView group) {
    // Decodes the raw record under the group key, bypassing consumer_group_state. This lets a test
    // tell a missing record from an idle one, since that call reports an idle state for a group
    // with no record.
    const auto value = store().get(group_key(stream, group).value());
    if (!value) return std::nullopt;
    return decode_state(value->view()).value();
  }
};

// One operation on a group, and its outcome as text.
struct Op {
  // One operation from a table row; fields its kind does not use stay zero. run performs it and
  // renders the outcome as text, so expected results can be plain strings.
  enum Kind { Claim, Ack, Nack, Reset, State } kind;
  Bytes consumer = {};
  int64_t now = 0;
  int64_t duration = 0;
  uint64_t offset = 0;  // ack/nack offset, reset position
  uint64_t generation = 0;

  std::string run(storage::Store& store, BytesView stream, BytesView group) const {
    // Success yields the given word, failure the error's message.
    auto text = [](const auto& r, std::string ok) { return r.ok() ? ok : r.error().message(); };
    switch (kind) {
      case Claim: {
        auto r = consumer_group_claim(store, stream, group, consumer, now, duration);
        // A successful claim with nothing to deliver reads as "none".
        if (!r.ok() || !r.value()) return text(r, "none");
        const Delivery& d = **r;
        // Renders offset, payload, lease generation and lease end, in the form the StateTable
        // outcomes use.
        return Bytes("offset ").append(std::to_string(d.offset)) + " " + d.payload + " generation " +
               std::to_string(d.lease_generation) + Bytes(" until ").append(std::to_string(d.lease_until_ms));
      }
      case Ack: return text(consumer_group_ack(store, stream, group, consumer, offset, generation), "ok");
      case Nack: return text(consumer_group_nack(store, stream, group, consumer, offset, generation), "ok");
      case Reset: return text(consumer_group_reset(store, stream, group, offset), "ok");
      case State: return text(consumer_group_state(store, stream, group), "ok");
    }
    // Reached only for a kind outside the enum.
    return "";
  }
};
Op claim(Bytes who, int64_t now, int64_t duration) { return Op{Op::Claim, std::move(who), now, duration}; }
Op ack(Bytes who, uint64_t offset, uint64_t generation) { return Op{Op::Ack, std::move(who), 0, 0, offset, generation}; }
Op nack(Bytes who, uint64_t offset, uint64_t generation) { return Op{Op::Nack, std::move(who), 0, 0, offset, generation}; }
// A reset carries its new next position in the offset field.
Op reset(uint64_t next) { return Op{Op::Reset, {}, 0, 0, next}; }

// Each row seeds a before state, or none, runs one operation on its own group, and checks three
// things: the outcome text, the stored after state, and the number of commits.
TEST_F(ConsumerGroupTest, StateTable) {
  // Rules the rows pin down: a lease ending at T runs while now < T and has expired once now
  // reaches T. A claim leases the next offset from now to now + duration and adds one to the
  // generation. Ack moves next to the leased offset plus one, nack leaves next where it is, and
  // reset drops any lease; all three keep the generation. For example, A's lease until 1500 at
  // generation 1, claimed by B at 1500 for 100, becomes offset 0, generation 2, until 1600.
  const std::optional<ConsumerGroupState> none;
  // "s" holds p0..p4 at offsets 0..4; "empty" holds nothing.
  const struct {
    const char* name;
    const char* stream;
    // Ack and nack check the owner first, comparing bytes and length, then the generation, then
    // the offset.
    std::optional<ConsumerGroupState> before;
    // A negative duration or an exhausted generation is an error only when an entry exists to
    // deliver; otherwise the claim reports none. When both apply, the duration error is reported.
    Op op;
    // Acking at UINT64_MAX cannot move next past the maximum and reports the overflow; a nack
    // there succeeds because next stays put.
    const char* outcome;
    std::optional<ConsumerGroupState> after;
    // Failures, empty claims and state reads commit nothing. A claim that finds an expired lease
    // and no entry still commits the cleared, idle state.
    bool writes;
  } rows[] = {
      {"new group, first claim", "s", none, claim("A", 1000, 500), "offset 0 p0 generation 1 until 1500",
       leased(0, 0, 1500, 1, "A"), true},
      {"new group over an empty stream", "empty", none, claim("A", 1000, 500), "none", none, false},
      {"new group, ack", "s", none, ack("A", 0, 0), "group has no active lease", none, false},
      {"new group, nack", "s", none, nack("A", 0, 0), "group has no active lease", none, false},
      {"new group, reset", "s", none, reset(3), "ok", idle(3, 0), true},
      {"new group, state", "s", none, Op{Op::State}, "ok", none, false},
      {"idle, claim", "s", idle(2, 4), claim("A", 1000, 500), "offset 2 p2 generation 5 until 1500",
       leased(2, 2, 1500, 5, "A"), true},
      {"idle past the tail", "s", idle(5, 4), claim("A", 1000, 500), "none", idle(5, 4), false},
      {"idle, ack", "s", idle(2, 4), ack("A", 2, 4), "group has no active lease", idle(2, 4), false},
      {"idle, nack", "s", idle(2, 4), nack("A", 2, 4), "group has no active lease", idle(2, 4), false},
      {"running lease, other consumer", "s", leased(0, 0, 1500, 1, "A"), claim("B", 1499, 500), "none",
       leased(0, 0, 1500, 1, "A"), false},
      {"running lease, its holder", "s", leased(0, 0, 1500, 1, "A"), claim("A", 1499, 500), "none",
       leased(0, 0, 1500, 1, "A"), false},
      {"running lease at negative times", "s", leased(0, 0, -5, 1, "A"), claim("B", -6, 1), "none",
       leased(0, 0, -5, 1, "A"), false},
      {"expired lease taken over", "s", leased(0, 0, 1500, 1, "A"), claim("B", 1500, 100),
       "offset 0 p0 generation 2 until 1600", leased(0, 0, 1600, 2, "B"), true},
      {"expired lease at negative times", "s", leased(1, 1, -5, 1, "A"), claim("A", -5, 0),
       "offset 1 p1 generation 2 until -5", leased(1, 1, -5, 2, "A"), true},
      {"lease of duration 0 expires at once", "s", leased(0, 0, 1000, 1, "A"), claim("A", 1000, 0),
       "offset 0 p0 generation 2 until 1000", leased(0, 0, 1000, 2, "A"), true},
      {"expired lease, no entry: cleared", "s", leased(5, 5, 10, 3, "A"), claim("B", 10, 5), "none", idle(5, 3),
       true},
      {"holder acks", "s", leased(0, 0, 1500, 1, "A"), ack("A", 0, 1), "ok", idle(1, 1), true},
      {"holder acks an expired lease", "s", leased(3, 3, 10, 7, "A"), ack("A", 3, 7), "ok", idle(4, 7), true},
      {"holder nacks", "s", leased(3, 3, 1500, 7, "A"), nack("A", 3, 7), "ok", idle(3, 7), true},
      {"owner is checked first", "s", leased(0, 0, 1500, 2, "B"), ack("A", 1, 1), "lease owner mismatch",
       leased(0, 0, 1500, 2, "B"), false},
      {"owner compared with its length", "s", leased(0, 0, 1500, 2, "A"), ack(Bytes("A\0", 2), 0, 2),
       "lease owner mismatch", leased(0, 0, 1500, 2, "A"), false},
      {"then the generation", "s", leased(0, 0, 1500, 2, "A"), ack("A", 1, 1),
       "lease generation mismatch: expected 2, provided 1", leased(0, 0, 1500, 2, "A"), false},
      {"then the offset", "s", leased(0, 0, 1500, 2, "A"), nack("A", 1, 2),
       "leased offset mismatch: expected 0, provided 1", leased(0, 0, 1500, 2, "A"), false},
      {"ack past the last offset", "s", leased(UINT64_MAX, UINT64_MAX, 0, 1, "A"), ack("A", UINT64_MAX, 1),
       "time value overflow", leased(UINT64_MAX, UINT64_MAX, 0, 1, "A"), false},
      {"nack at the last offset", "s", leased(UINT64_MAX, UINT64_MAX, 0, 1, "A"), nack("A", UINT64_MAX, 1), "ok",
       idle(UINT64_MAX, 1), true},
      {"reset drops a lease, keeps the generation", "s", leased(0, 0, 1500, 9, "A"), reset(4), "ok", idle(4, 9),
       true},
      {"negative duration with an entry", "s", none, claim("A", 1000, -1), "time value overflow", none, false},
      {"negative duration without an entry", "empty", none, claim("A", 1000, -1), "none", none, false},
      {"lease end overflows", "s", idle(0, 0), claim("A", INT64_MAX - 10, 11), "time value overflow", idle(0, 0),
       false},
      {"lease end at the i64 maximum", "s", idle(0, 0), claim("A", INT64_MAX - 10, 10),
       "offset 0 p0 generation 1 until 9223372036854775807", leased(0, 0, INT64_MAX, 1, "A"), true},
      {"generation at its maximum", "s", idle(1, UINT64_MAX), claim("A", 0, 1), "lease generation overflow",
       idle(1, UINT64_MAX), false},
      {"generation at its maximum, no entry", "s", idle(5, UINT64_MAX), claim("A", 0, 1), "none",
       idle(5, UINT64_MAX), false},
      {"duration checked before the generation", "s", idle(1, UINT64_MAX), claim("A", 0, -1),
       "time value overflow", idle(1, UINT64_MAX), false},
  };
  // index gives every row its own group name, g0, g1 and so on, so no row sees another row's
  // state.
  int index = 0;
  for (const auto& row : rows) {
    const Bytes group = Bytes("g").append(std::to_string(index++));
    // The before state is written straight to the key, without the API.
    if (row.before) raw_put(group_key(row.stream, group).value(), encode_state(*row.before).value());
    const uint64_t commits = store().metrics().commits;
    EXPECT_EQ(row.op.run(store(), row.stream, group), row.outcome) << row.name;
    EXPECT_EQ(stored(row.stream, group), row.after) << row.name;
    EXPECT_EQ(store().metrics().commits - commits, row.writes ? 1u : 0u) << row.name;
  }
}

// Two groups on one stream keep separate positions and leases: group two stays leased to A at
// offset 0 while group one moves on.
TEST_F(ConsumerGroupTest, GroupsShareTheStreamButNotTheirPositions) {
  auto first = consumer_group_claim(store(), "s", "one", "A", 1000, 500).value().value();
  EXPECT_EQ(first, (Delivery{0, "p0", 1, 1500}));
  EXPECT_EQ(consumer_group_claim(store(), "s", "two", "A", 1000, 500).value().value().offset, 0u);
  ASSERT_TRUE(consumer_group_ack(store(), "s", "one", "A", first.offset, first.lease_generation).ok());
  // After A's ack, B's claim takes offset 1 under generation 2, the generation having risen by one
  // per lease.
  EXPECT_EQ(consumer_group_claim(store(), "s", "one", "B", 1000, 500).value().value(), (Delivery{1, "p1", 2, 1500}));
  EXPECT_EQ(consumer_group_state(store(), "s", "two").value(), leased(0, 0, 1500, 1, "A"));
  // A group of the same name on another stream is another group.
  EXPECT_EQ(consumer_group_state(store(), "t", "one").value(), idle(0, 0));
  // Reopening shows that group one's lease was persisted.
  reopen();
  EXPECT_EQ(consumer_group_state(store(), "s", "one").value(), leased(1, 1, 1500, 2, "B"));
}

TEST_F(ConsumerGroupTest, NamesAndCorruptRecords) {
  const Op ops[] = {claim("A", 0, 1), ack("A", 0, 1), nack("A", 0, 1), reset(0), Op{Op::State}};
  // A one-byte record is too short to decode.
  const Bytes key = group_key("s", "bad").value();
  raw_put(key, "\x01");
  // Empty stream or group names are rejected before the record is read. With valid names, every
  // operation fails on the corrupt record, reset included, and the record is left unchanged.
  for (const Op& op : ops) {
    EXPECT_EQ(op.run(store(), "", "bad"), "stream/group/consumer names cannot be empty") << op.kind;
    EXPECT_EQ(op.run(store(), "s", ""), "stream/group/consumer names cannot be empty") << op.kind;
    EXPECT_EQ(op.run(store(), "s", "bad"), "consumer-group record is corrupt") << op.kind;
    EXPECT_EQ(store().get(key).value(), "\x01") << op.kind;
  }
  // An empty consumer name is rejected before the corrupt record is reached.
  for (const Op& op : {claim("", 0, 1), ack("", 0, 1), nack("", 0, 1)}) {
    EXPECT_EQ(op.run(store(), "s", "bad"), "stream/group/consumer names cannot be empty") << op.kind;
  }
}

TEST_F(ConsumerGroupTest, StreamAndStoreFailuresAreWrapped) {
  // Entry 1 is overwritten with bytes that do not decode, and the group is positioned there, so
  // the next claim reads it.
  Stream s = Stream::open(store(), "s").value();
  raw_put(s.entry_key(1), "bad");
  ASSERT_TRUE(consumer_group_reset(store(), "s", "g", 1).ok());
  EXPECT_EQ(claim("A", 0, 1).run(store(), "s", "g"), "messaging error: stream entry is corrupt or unsupported");
  raw_put(s.entry_prefix() + Bytes(1, '\0'), "");  // a malformed entry key below every position
  // Positioned at 4, past the bad entry, the claim now fails with the stream metadata error
  // instead.
  ASSERT_TRUE(consumer_group_reset(store(), "s", "g", 4).ok());
  EXPECT_EQ(claim("A", 0, 1).run(store(), "s", "g"), "messaging error: stream metadata is corrupt");

  // A 4000-byte namespace limit makes a lease with a 5000-byte owner too large to store. The
  // store's error comes back under the "store error: " prefix, and the group keeps no record.
  storage::StoreOptions options;
  options.namespace_max_bytes = 4000;
  reopen(options);
  ASSERT_TRUE(Stream::open(store(), "t").value().append("x").ok());
  const std::string text = claim(Bytes(5000, 'c'), 0, 1).run(store(), "t", "big");
  EXPECT_TRUE(text.starts_with("store error: store namespace quota exceeded")) << text;
  EXPECT_EQ(stored("t", "big"), std::nullopt);
}

}  // namespace
}  // namespace orvane::consumer_group
