// Streams and topics: codecs and key shapes, appends, reads checked against a
// plain scan of the whole entry prefix (malformed keys and bad values included),
// and the subscription cursor rules.

#include "messaging/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/huge_view.h"
#include "core/temp_store.h"
#include "storage/engine/cdc.h"

namespace orvane::messaging {
namespace {

using Kind = MessagingError::Kind;

// Big-endian offsets in entry keys make byte order match numeric order; counter and cursor values
// are stored little-endian, as le64 builds them.
Bytes be64(uint64_t v) {
  Bytes out;
  put_u64_be(out, v);
  return out;
}

Bytes le64(uint64_t v) {
  Bytes out;
  put_u64_le(out, v);
  return out;
}

// The bytes an append stores for a payload, as the empty-payload check against the store shows.
Bytes entry_value(BytesView payload) { return encode_entry(payload).value(); }

// A read's outcome as text: the error's, or "offset:payload" items.
template <class R>
std::string describe(const R& r) {
  // Successes and failures give differently shaped text, so one string comparison checks the
  // outcome kind, the error wording or every offset and payload.
  if (!r.ok()) return r.error().message();
  std::string out = "[";
  for (const StreamEntry& e : r.value()) out += std::to_string(e.offset) + ":" + e.payload + " ";
  return out + "]";
}

// The read as a whole scan of the entry prefix decides it: every key is checked
// for its shape, keys below `from` are skipped, values are decoded, and the scan
// stops once `limit` entries are collected.
MessagingResult<std::vector<StreamEntry>> scan_read(const storage::Store& store, const Bytes& entry_prefix,
                                                    uint64_t from, uint64_t limit) {
  std::vector<StreamEntry> out;
  // A limit of 0 returns before the scan, so even a malformed key or bad value goes unreported.
  if (limit == 0) return out;
  for (const auto& [key, value] : store.scan_prefix(entry_prefix)) {
    // The key's length is checked before its offset is compared with from, so a malformed key
    // below from still fails the read; keys after the limit-th entry are never reached.
    if (key.size() != entry_prefix.size() + 8) return err(MessagingError::of(Kind::CorruptMetadata));
    const uint64_t offset = get_u64_be(key.data() + entry_prefix.size());
    if (offset < from) continue;
    // A value needs format byte 1 and a four-byte little-endian length equal to the remaining
    // bytes, e.g. 01 02 00 00 00 "xy" is 7 bytes for length 2. Widening to 64 bits keeps 5 +
    // 0xFFFFFFFF from wrapping. The check runs only for offsets at or above from, so bad values
    // below from are ignored.
    if (value.size() < 5 || value[0] != 1 || value.size() != 5 + uint64_t{get_u32_le(value.data() + 1)}) {
      return err(MessagingError::of(Kind::CorruptEntry));
    }
    out.push_back(StreamEntry{offset, value.substr(5)});
    // With a limit of UINT64_MAX this is never reached and the whole prefix is scanned.
    if (out.size() == limit) break;
  }
  return out;
}

// Fixture whose helpers open stream and topic handles per call and fill a stream with payloads p0,
// p1 and so on.
class MessagingTest : public orvane::testing::TempStore {
 protected:
  Stream stream(BytesView name) { return Stream::open(store(), name).value(); }
  Topic topic(BytesView name) { return Topic::open(store(), name).value(); }
  void append_n(BytesView name, int n) {
    Stream s = stream(name);
    // ASSERT inside a void helper returns only from the helper, so the calling test continues
    // after a failed append.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(s.append(Bytes("p").append(std::to_string(i))).ok());
  }
  // Compares read_from with the whole scan for many windows.
  void expect_reads_match(BytesView name, const std::vector<uint64_t>& froms, const char* layout) {
    const Stream s = stream(name);
    for (uint64_t from : froms) {
      // Limits cover 0, windows shorter and longer than what remains, and UINT64_MAX, which is
      // never reached.
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{100},
                             UINT64_MAX}) {
        // The handle's read must produce the same entries or the same error text as the reference
        // scan for each from and limit.
        EXPECT_EQ(describe(s.read_from(from, limit)), describe(scan_read(store(), s.entry_prefix(), from, limit)))
            << layout << ": from " << from << " limit " << limit;
      }
    }
  }
};

// Fixed texts per kind; the regression message embeds both cursor values in decimal.
TEST(MessagingErrors, DisplayTexts) {
  const struct {
    MessagingError error;
    const char* text;
  } cases[] = {
      {MessagingError::store(storage::EngineError::of(storage::EngineError::Kind::TransactionFinished)),
       "store error: transaction is already finished"},
      {MessagingError::of(Kind::EmptyName), "stream/topic/subscription name must not be empty"},
      {MessagingError::of(Kind::NameTooLong), "stream/topic/subscription name is too long"},
      {MessagingError::of(Kind::PayloadTooLarge), "stream payload is too large"},
      {MessagingError::of(Kind::OffsetExhausted), "stream offset exhausted"},
      {MessagingError::of(Kind::CorruptMetadata), "stream metadata is corrupt"},
      {MessagingError::of(Kind::CorruptEntry), "stream entry is corrupt or unsupported"},
      {MessagingError::with_values(Kind::CursorRegression, UINT64_MAX, 3),
       "subscription cursor cannot regress from 18446744073709551615 to 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(MessagingCodec, EntryValues) {
  // Format byte 1, then the payload length as four little-endian bytes: "abc" gives 01 03 00 00 00
  // followed by abc.
  EXPECT_EQ(entry_value(""), Bytes("\x01\x00\x00\x00\x00", 5));
  EXPECT_EQ(entry_value("abc"), Bytes("\x01\x03\x00\x00\x00" "abc", 8));
  const struct {
    const char* name;
    Bytes value;
    const char* payload;  // nullptr: CorruptEntry
  } cases[] = {
      {"empty payload", Bytes("\x01\x00\x00\x00\x00", 5), ""},
      {"payload", Bytes("\x01\x02\x00\x00\x00xy", 7), "xy"},
      {"empty value", "", nullptr},
      {"shorter than the header", Bytes("\x01\x00\x00\x00", 4), nullptr},
      {"trailing byte", Bytes("\x01\x02\x00\x00\x00xyz", 8), nullptr},
      {"length overruns the value", Bytes("\x01\x03\x00\x00\x00xy", 7), nullptr},
      {"length far past the value", Bytes("\x01\xFF\xFF\xFF\xFFxy", 7), nullptr},
      {"format 0", Bytes("\x00\x00\x00\x00\x00", 5), nullptr},
      {"format 2", Bytes("\x02\x00\x00\x00\x00", 5), nullptr},
  };
  // Rows that must be refused expect CorruptEntry; the others expect the exact payload back.
  for (const auto& c : cases) {
    auto r = decode_entry(c.value);
    if (c.payload == nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, Kind::CorruptEntry) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.payload) << c.name;
    }
  }
}

TEST_F(MessagingTest, KeyShapes) {
  const Stream s = stream("ab");
  // A stream's base: the prefix, the name's length as four big-endian bytes, then the name.
  const Bytes base("\xFFmlx:stream:\x00\x00\x00\x02" "ab", 18);
  EXPECT_EQ(s.name(), "ab");
  EXPECT_EQ(s.next_key(), base + ":next");
  EXPECT_EQ(s.entry_prefix(), base + ":e:");
  EXPECT_EQ(s.entry_key(0x0102), base + ":e:" + be64(0x0102));
  // Subscription keys length-prefix the topic and the subscription name the same way.
  EXPECT_EQ(subscription_key("t", "sub").value(), Bytes("\xFFmlx:sub:\x00\x00\x00\x01t\x00\x00\x00\x03sub", 21));
  // With no parts the prefix comes back unchanged; an empty part still adds its four zero length
  // bytes.
  EXPECT_EQ(tuple_key("P", {}).value(), "P");
  EXPECT_EQ(tuple_key("P", {"", "x"}).value(), Bytes("P\x00\x00\x00\x00\x00\x00\x00\x01x", 10));

  EXPECT_EQ(Stream::open(store(), "").error().kind, Kind::EmptyName);
  EXPECT_EQ(Topic::open(store(), "").error().kind, Kind::EmptyName);
  EXPECT_EQ(subscription_key("t", "").error().kind, Kind::EmptyName);

  const Bytes other_base("\xFFmlx:stream:\x00\x00\x00\x01s", 17);
  const struct {
    const char* name;
    Bytes key;
    bool malformed;
  } cases[] = {
      {"entry", base + ":e:" + be64(7), false},
      {"counter", base + ":next", false},
      {"entry prefix alone", base + ":e:", true},
      {"offset one byte short", base + ":e:" + be64(7).substr(0, 7), true},
      {"offset one byte long", base + ":e:" + be64(7) + "x", true},
      {"name holding :e:, counter", Bytes("\xFFmlx:stream:\x00\x00\x00\x03s:e:next", 23), false},
      {"other stream's entry", other_base + ":e:" + be64(1), false},
      {"other stream, short", other_base + ":e:x", true},
      {"other infix", base + ":f:" + be64(7), false},
      {"name length past the key", Bytes("\xFFmlx:stream:\xFF\xFF\xFF\xFF:e:", 19), false},
      {"length field cut", Bytes("\xFFmlx:stream:\x00\x00", 14), false},
      {"subscription prefix", Bytes("\xFFmlx:sub:\x00\x00\x00\x01s:e:", 17), false},
  };
  // Only keys that parse as some stream's entry prefix but lack an exact eight-byte offset are
  // flagged. The length prefix decides where a name ends, so "s:e" followed by ":next" is a
  // counter, and unparsable or foreign keys are not flagged.
  for (const auto& c : cases) EXPECT_EQ(is_malformed_entry_key(c.key), c.malformed) << c.name;
}

TEST_F(MessagingTest, AppendsCountFromZeroAndCommitTheCounterFirst) {
  Stream s = stream("s");
  // An empty stream has no tail and hands out offset 0 next.
  EXPECT_EQ(s.tail_offset().value(), std::nullopt);
  EXPECT_EQ(s.next_offset().value(), 0u);
  EXPECT_EQ(s.append("a").value(), 0u);
  EXPECT_EQ(s.tail_offset().value(), 0u);
  EXPECT_EQ(s.append("").value(), 1u);
  // The empty payload is stored as a bare five-byte header.
  EXPECT_EQ(store().get(s.entry_key(1)).value(), Bytes("\x01\x00\x00\x00\x00", 5));
  // The counter holds the next offset, 2 after two appends, as eight little-endian bytes.
  EXPECT_EQ(store().get(s.next_key()).value(), le64(2));

  // The change feed of the last append: the counter, then the entry.
  std::vector<Bytes> changed;
  for (const auto& [key, value] : store().scan_prefix(storage::cdc::kChangePrefix)) {
    changed.push_back(storage::cdc::decode_change(value).value().key);
  }
  ASSERT_GE(changed.size(), 2u);
  // Only the final two change records are checked, since earlier appends added their own.
  EXPECT_EQ(changed[changed.size() - 2], s.next_key());
  EXPECT_EQ(changed.back(), s.entry_key(1));

  // A topic of the same name is the same log.
  Topic t = topic("s");
  // The topic continues the stream's offsets at 2, and its read shows all three entries.
  EXPECT_EQ(t.append("c").value(), 2u);
  EXPECT_EQ(describe(t.read_from(0, 10)), "[0:a 1: 2:c ]");
}

TEST_F(MessagingTest, CounterRules) {
  Stream s = stream("s");
  // A seven-byte counter is corrupt, so appends and tail_offset fail while reads still succeed.
  raw_put(s.next_key(), Bytes(7, '\0'));
  raw_put(s.entry_key(0), entry_value("kept"));
  EXPECT_EQ(s.append("x").error().kind, Kind::CorruptMetadata);
  EXPECT_EQ(s.tail_offset().error().kind, Kind::CorruptMetadata);
  EXPECT_EQ(describe(s.read_from(0, 5)), "[0:kept ]");  // reads never look at the counter

  // A counter of UINT64_MAX leaves no offset to hand out, yet the tail is still reported as the
  // counter minus one.
  raw_put(s.next_key(), le64(UINT64_MAX));
  EXPECT_EQ(s.append("x").error().kind, Kind::OffsetExhausted);
  EXPECT_EQ(s.tail_offset().value(), UINT64_MAX - 1);
  raw_put(s.next_key(), le64(UINT64_MAX - 1));
  // UINT64_MAX - 1 is the last offset an append can take.
  EXPECT_EQ(s.append("last").value(), UINT64_MAX - 1);
  EXPECT_EQ(describe(s.read_from(UINT64_MAX - 1, 1)), "[18446744073709551614:last ]");
  EXPECT_EQ(describe(s.read_from(UINT64_MAX, 1)), "[]");
}

TEST_F(MessagingTest, RefusedAppendsBeginNoTransaction) {
  orvane::testing::HugeView huge(size_t{kU32Max} + 1);
  ASSERT_TRUE(huge.ok());
  Stream s = stream("s");
  // Each row stores a counter, then appends a payload too long to encode: the
  // counter is judged first, and nothing begins a transaction.
  const struct {
    const char* what;
    Bytes counter;
    Kind kind;
  } cases[] = {
      {"short counter", Bytes(7, '\0'), Kind::CorruptMetadata},
      {"exhausted counter", le64(UINT64_MAX), Kind::OffsetExhausted},
      {"usable counter", le64(3), Kind::PayloadTooLarge},
  };
  for (const auto& c : cases) {
    raw_put(s.next_key(), c.counter);
    // An unchanged next_tx_id shows that the refused append never began a transaction.
    const uint64_t tx_ids = store().next_tx_id();
    auto r = s.append(huge.view());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(store().next_tx_id(), tx_ids) << c.what;
  }
}

TEST_F(MessagingTest, FailedAppendLeavesNoTrace) {
  storage::StoreOptions options;
  // A 1000-byte namespace quota admits the small append but makes the 2000-byte payload fail
  // inside the store.
  options.namespace_max_bytes = 1000;
  reopen(options);
  Stream s = stream("s");
  ASSERT_EQ(s.append("small").value(), 0u);
  auto r = s.append(Bytes(2000, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Store);
  EXPECT_TRUE(r.error().message().starts_with("store error: store namespace quota exceeded")) << r.error().message();
  // Neither the counter nor an entry at 1 was written, so the next append reuses offset 1.
  EXPECT_EQ(s.next_offset().value(), 1u);
  EXPECT_FALSE(store().contains_key(s.entry_key(1)));
  EXPECT_EQ(s.append("again").value(), 1u);
}

TEST_F(MessagingTest, ReadWindowsOverCraftedLayouts) {
  const Stream s = stream("s");
  const Bytes p = s.entry_prefix();
  // Each layout: entries 0..7 less `removed`, then the raw pairs. The layouts
  // follow one another in one store, so the malformed keys of one are deleted
  // before the next.
  const struct {
    const char* name;
    std::vector<std::pair<Bytes, Bytes>> raw;
    std::vector<uint64_t> removed = {};
  } layouts[] = {
      {"clean", {}},
      {"malformed key between 2 and 3", {{p + be64(2) + "x", "junk"}}},
      {"malformed key before entry 0", {{p + Bytes(7, '\0'), entry_value("v")}}},
      {"entry prefix alone", {{p, ""}}},
      {"malformed key after the tail", {{p + "\xFF", ""}}},
      {"malformed key right after entry 7", {{p + be64(7) + Bytes(1, '\0'), ""}}},
      {"bad value at 4", {{p + be64(4), Bytes("\x02\x00\x00\x00\x00", 5)}}},
      {"bad value at 0", {{p + be64(0), "x"}}},
      {"bad value at 4, malformed key between 5 and 6", {{p + be64(4), "x"}, {p + be64(5) + "?", ""}}},
      {"malformed key between 3 and 4, bad value at 6",
       {{p + be64(3) + "?", ""}, {p + be64(6), Bytes("\x01\x09\x00\x00\x00", 5)}}},
      {"gap at 5, entries at 9 and 1000", {{p + be64(9), entry_value("n")}, {p + be64(1000), entry_value("k")}}, {5}},
      {"other streams' malformed keys",
       {{stream("r").entry_prefix() + "x", ""},
        {stream("t").entry_prefix(), ""},
        {stream(Bytes("s\x00\x00\x00", 4)).entry_prefix() + "?", ""}}},
  };
  for (const auto& layout : layouts) {
    // Deleting every key under the stream prefix removes the previous layout's keys and counters,
    // so append_n starts again at offset 0.
    for (const auto& [key, value] : store().scan_prefix(kStreamPrefix)) raw_delete(key);
    append_n("s", 8);
    for (uint64_t offset : layout.removed) raw_delete(p + be64(offset));
    for (const auto& [key, value] : layout.raw) raw_put(key, value);
    // froms hit each entry, the gap at 5, the stray entries at 9 and 1000, and both extremes.
    expect_reads_match("s", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 999, 1000, 1001, UINT64_MAX}, layout.name);
  }
}

TEST_F(MessagingTest, ReadsFollowRandomChangesToTheEntryKeys) {
  std::mt19937_64 rng(11);
  // The third name contains the entry infix; its length prefix must keep its keys apart from
  // stream "a".
  const Bytes names[] = {"a", "b", Bytes("a:e:", 4)};
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Keys from a small space, so that later rounds overwrite and delete them:
  // entries at offsets 0..11 and six malformed keys per stream, below, among
  // and after the entries. Deletes pick malformed keys more often than puts
  // do, which keeps about one of them present at a time.
  auto random_key = [&](const Bytes& name, bool deleting) {
    const Bytes p = stream(name).entry_prefix();
    // Deletes pick a malformed key 4 times in 10, puts only 1 in 10; otherwise an entry offset
    // from 0 to 11.
    if (pick(10) >= (deleting ? 4u : 1u)) return p + be64(pick(12));
    const Bytes malformed[] = {p,
                               p + Bytes(3, '\0'),
                               p + be64(0).substr(0, 7),
                               p + be64(3) + Bytes(1, '\0'),
                               p + be64(7) + "\xFF",
                               p + "\xFF"};
    return malformed[pick(6)];
  };
  // 400 rounds of three names and four reads each give 4800 reads; each outcome must exceed a
  // tenth of them.
  int outcomes[3] = {};
  for (int round = 0; round < 400; ++round) {
    // Reopens at rounds 96, 193, 290 and 387, so reads also run right after the store is loaded
    // again.
    if (round % 97 == 96) reopen();  // built again from the map
    auto tx = store().begin();
    ASSERT_TRUE(tx.ok());
    for (uint64_t n = 1 + pick(3); n > 0; --n) {
      const Bytes& name = names[pick(3)];
      const bool deleting = pick(2) == 0;
      const Bytes key = random_key(name, deleting);
      if (deleting) {
        ASSERT_TRUE(tx->delete_internal(key).ok());
      } else {
        // One put in eight stores a value that fails decoding when a read reaches it.
        ASSERT_TRUE(tx->put_internal(key, pick(8) == 0 ? Bytes("bad") : entry_value(std::to_string(round))).ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
    for (const Bytes& name : names) {
      const Stream s = stream(name);
      for (int i = 0; i < 4; ++i) {
        // from up to 13 reaches past the highest entry offset, 11, and limit 0 is included.
        const uint64_t from = pick(14);
        const uint64_t limit = pick(6);
        const std::string got = describe(s.read_from(from, limit));
        // Bucketed by the text's start: entries, the corrupt-metadata message, or any other error.
        outcomes[got.starts_with("[") ? 0 : got.starts_with("stream metadata") ? 1 : 2]++;
        ASSERT_EQ(got, describe(scan_read(store(), s.entry_prefix(), from, limit)))
            << "round " << round << " from " << from << " limit " << limit;
      }
    }
  }
  // Every outcome is common: entries, a malformed key, a bad value.
  for (int n : outcomes) EXPECT_GT(n, 4800 / 10);
}

TEST_F(MessagingTest, CursorRules) {
  append_n("t", 6);
  Topic t = topic("t");
  enum Op { Poll, Ack, Reset, State };
  // acknowledge_through(x) moves the cursor to x + 1 and returns it, refusing a lower cursor and
  // the overflow from UINT64_MAX; reset_subscription sets any cursor, backward included, and poll
  // reads from the cursor without moving it.
  const struct {
    Op op;
    uint64_t arg;  // limit, offset or new cursor
    const char* expect;
  } steps[] = {
      {State, 0, "0"},
      {Poll, 2, "[0:p0 1:p1 ]"},
      {Poll, 2, "[0:p0 1:p1 ]"},  // polling does not move the cursor
      {Ack, 4, "5"},
      {Poll, 100, "[5:p5 ]"},
      {Ack, 4, "5"},  // the same cursor again
      {Ack, 2, "subscription cursor cannot regress from 5 to 3"},
      {Ack, UINT64_MAX, "stream offset exhausted"},
      {State, 0, "5"},
      {Ack, 99, "100"},  // past the tail: the stream is not consulted
      {Poll, 100, "[]"},
      {Reset, 1, ""},
      {Poll, 1, "[1:p1 ]"},
      {Reset, 1000, ""},
      {State, 0, "1000"},
      {Reset, 0, ""},
      {Poll, 0, "[]"},
      {State, 0, "0"},
  };
  for (const auto& step : steps) {
    std::string got;
    switch (step.op) {
      case Poll: got = describe(t.poll("sub", step.arg)); break;
      case Ack: {
        auto r = t.acknowledge_through("sub", step.arg);
        got = r.ok() ? std::to_string(*r) : r.error().message();
        break;
      }
      case Reset: {
        auto r = t.reset_subscription("sub", step.arg);
        got = r.ok() ? "" : r.error().message();
        break;
      }
      // A subscription that was never written reports 0.
      case State: got = std::to_string(t.subscription_state("sub").value()); break;
    }
    EXPECT_EQ(got, step.expect) << "op " << step.op << " " << step.arg;
  }
  // Another subscription and another topic of the same subscription name start at 0.
  EXPECT_EQ(t.subscription_state("other").value(), 0u);
  EXPECT_EQ(topic("never").subscription_state("sub").value(), 0u);
  // After the final reset to 0 the cursor key holds an eight-byte zero, so a reset writes the key
  // rather than deleting it.
  EXPECT_EQ(store().get(subscription_key("t", "sub").value()).value(), le64(0));
}

TEST_F(MessagingTest, SubscriptionNameAndCursorValueChecks) {
  Topic t = topic("t");
  EXPECT_EQ(t.poll("", 0).error().kind, Kind::EmptyName);
  EXPECT_EQ(t.acknowledge_through("", 1).error().kind, Kind::EmptyName);
  EXPECT_EQ(t.reset_subscription("", 1).error().kind, Kind::EmptyName);
  EXPECT_EQ(t.subscription_state("").error().kind, Kind::EmptyName);

  const Bytes key = subscription_key("t", "s").value();
  // A seven-byte cursor value is corrupt.
  raw_put(key, "1234567");
  EXPECT_EQ(t.poll("s", 0).error().kind, Kind::CorruptMetadata);  // read even for a limit of 0
  EXPECT_EQ(t.subscription_state("s").error().kind, Kind::CorruptMetadata);
  EXPECT_EQ(t.acknowledge_through("s", UINT64_MAX).error().kind, Kind::CorruptMetadata);  // read before the overflow
  // The failed calls left the corrupt value untouched.
  EXPECT_EQ(store().get(key).value(), "1234567");
  ASSERT_TRUE(t.reset_subscription("s", 9).ok());  // overwritten without being read
  EXPECT_EQ(t.subscription_state("s").value(), 9u);
}

}  // namespace
}  // namespace orvane::messaging
