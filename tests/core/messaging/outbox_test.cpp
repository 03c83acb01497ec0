// Outbox events: key and value layouts, writes inside a caller's transaction,
// paging by transaction id, and reads that fail on a record they skip.

#include "messaging/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/temp_store.h"

namespace orvane::outbox {
namespace {

// Sixteen-byte nonce shared by the layout tests; the explicit length keeps every byte of the
// literal, including any zero bytes, which would otherwise end it early.
const Bytes kNonce = Bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);

// The key is an 18-byte prefix, then the transaction id with its most significant byte first, then
// the 16-byte nonce, so byte order of keys is transaction order first and nonce order second.
TEST(OutboxKeys, LayoutOrdersByTxIdThenNonce) {
  const Bytes key = event_key(0x0102030405060708, kNonce);
  // 42 = 18 prefix bytes + 8 id bytes + 16 nonce bytes.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 18), Bytes("\xFFmlx:outbox:event:", 18));
  // 0x0102030405060708 appears as 01 to 08, so the id is big-endian and compares bytewise like the
  // number.
  EXPECT_EQ(key.substr(18, 8), Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(key.substr(26), kNonce);
  // Transaction 1 with the largest nonce still sorts before transaction 2 with the smallest, so
  // the id outranks the nonce.
  EXPECT_LT(event_key(1, Bytes(16, '\xff')), event_key(2, Bytes(16, '\0')));
}

// The value layout is a format byte, an 8-byte little-endian transaction id at offset 1, the nonce
// at 9, an 8-byte signed field at 25, a 4-byte topic length at 33, the topic at 37, then a 4-byte
// payload length and the payload.
TEST(OutboxCodec, LayoutAndRoundTrip) {
  const OutboxEvent event{7, kNonce, -5, "topic", ""};
  const Bytes v = encode_event(event).value();
  // 41 fixed bytes (1 + 8 + 16 + 8 + 4 + 4) plus the 5 topic bytes; the empty payload adds
  // nothing.
  ASSERT_EQ(v.size(), 41u + 5);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(get_u64_le(v.data() + 1), 7u);
  EXPECT_EQ(v.substr(9, 16), kNonce);
  EXPECT_EQ(get_i64_le(v.data() + 25), -5);
  EXPECT_EQ(get_u32_le(v.data() + 33), 5u);
  EXPECT_EQ(v.substr(37, 5), "topic");
  // The payload length sits right after the topic: 37 + 5 = 42.
  EXPECT_EQ(get_u32_le(v.data() + 42), 0u);
  EXPECT_EQ(decode_event(v).value(), event) << "an empty payload is valid";
}

TEST(OutboxCodec, DecoderRefusesMalformedValues) {
  // With the one-byte topic "t", the topic length is at 33, the topic at 37, the payload length at
  // 38 and "pay" at 42, for 45 bytes in all.
  const Bytes good = encode_event({7, kNonce, 1, "t", "pay"}).value();
  // Overwrites bytes.size() bytes of b starting at offset at, keeping the length, so a single
  // field can be corrupted in place.
  const auto with = [](const Bytes& b, size_t at, BytesView bytes) {
    Bytes out = b.substr(0, at);
    out.append(bytes).append(b.substr(at + bytes.size()));
    return out;
  };
  // "36 bytes" ends inside the topic length; "no payload length" keeps the topic but stops before
  // its length; a stated payload of 4 bytes has only 3 behind it; 0xfffffffe plus the 42 bytes
  // before the payload would wrap in 32-bit arithmetic, so that case catches an end check done in
  // 32 bits.
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"empty", ""},
      {"format 2", with(good, 0, "\x02")},
      {"36 bytes", good.substr(0, 36)},
      {"topic length past the end", with(good, 33, Bytes("\xff\xff\xff\xff", 4))},
      {"no payload length", good.substr(0, 38)},
      {"payload length past the end", with(good, 38, Bytes("\x04\x00\x00\x00", 4))},
      {"payload length near 2^32 (lengths add in 64 bits)", with(good, 38, Bytes("\xfe\xff\xff\xff", 4))},
      {"empty topic", encode_event({7, kNonce, 1, "", "pay"}).value()},
      {"trailing byte", Bytes(good).append(1, 'x')},
  };
  // Every malformed shape yields the same text, so callers cannot tell the causes apart from the
  // message.
  for (const auto& c : cases) {
    auto r = decode_event(c.value);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "outbox record is corrupt") << c.name;
  }
}

TEST(OutboxErrors, Texts) {
  using K = OutboxError::Kind;
  // An engine error is wrapped with a "store error: " prefix ahead of the engine's own text.
  EXPECT_EQ(OutboxError::store(storage::EngineError::of(storage::EngineError::Kind::KeyTooLarge)).message(),
            "store error: key is too large");
  EXPECT_EQ(OutboxError::of(K::EmptyTopic).message(), "outbox topic cannot be empty");
  EXPECT_EQ(OutboxError::of(K::FieldTooLarge).message(), "outbox field is too large");
  EXPECT_EQ(OutboxError::of(K::Entropy).message(), "operating-system entropy is unavailable");
}

class OutboxTest : public orvane::testing::TempStore {
 protected:
  // Emits `n` events in one transaction; gives their ids in emit order.
  std::vector<EventId> emit_in_one(int n) {
    auto tx = store().begin().value();
    std::vector<EventId> ids;
    for (int i = 0; i < n; ++i) ids.push_back(emit_event(tx, "t", std::to_string(i), i).value());
    EXPECT_TRUE(tx.commit().ok());
    return ids;
  }
  // Reduces a listing to (transaction id, nonce) pairs; on an error it returns an empty vector
  // after a failed expectation, so comparisons with non-empty lists also fail.
  std::vector<EventId> listed(std::optional<uint64_t> after, uint64_t limit) {
    auto events = outbox_events_after(store(), after, limit);
    EXPECT_TRUE(events.ok());
    std::vector<EventId> out;
    if (events.ok()) {
      for (const OutboxEvent& e : events.value()) out.push_back({e.tx_id, e.nonce});
    }
    return out;
  }
};

// Events written in one transaction get that transaction's id and become visible only with its
// commit, alongside its ordinary writes.
TEST_F(OutboxTest, EventsOfOneTransactionShareItsIdAndListInNonceOrder) {
  auto tx = store().begin().value();
  ASSERT_TRUE(tx.put("user", "v").ok());
  std::vector<EventId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(emit_event(tx, "t", "p", i).value());
  // The events are still only in the open transaction, so the committed outbox holds none.
  EXPECT_EQ(outbox_len(store()), 0u) << "nothing is visible before the commit";
  ASSERT_TRUE(tx.commit().ok());

  for (const EventId& id : ids) EXPECT_EQ(id.tx_id, tx.tx_id());
  // Within one transaction the listing follows nonce bytes, not emit order, so the expected list
  // is sorted by nonce.
  std::sort(ids.begin(), ids.end(), [](const EventId& a, const EventId& b) { return a.nonce < b.nonce; });
  // No lower bound and limit 0 lists everything.
  EXPECT_EQ(listed(std::nullopt, 0), ids);
  EXPECT_EQ(outbox_len(store()), 6u);
}

// The store-level emit begins its own transaction before checking the topic, so an empty topic
// consumes a transaction id but writes no event.
TEST_F(OutboxTest, RefusedEmitWritesNothingAndStillUsesAnId) {
  const uint64_t before = store().next_tx_id();
  EXPECT_EQ(emit_outbox_event(store(), "", "p", 1).error().kind, OutboxError::Kind::EmptyTopic);
  EXPECT_EQ(store().next_tx_id(), before + 1);
  EXPECT_TRUE(store().scan_prefix(kEventPrefix).empty());

  auto tx = store().begin().value();
  ASSERT_TRUE(emit_event(tx, "t", "p", 1).ok());
  // Refused inside a transaction that already holds one event, the second emit must leave the
  // transaction's operations untouched.
  EXPECT_EQ(emit_event(tx, "", "p", 1).error().kind, OutboxError::Kind::EmptyTopic);
  EXPECT_EQ(tx.operations().size(), 1u) << "the refused emit wrote nothing into the transaction";
}

TEST_F(OutboxTest, PagesByTransactionId) {
  std::vector<EventId> all;
  // Transactions of 1, 3 and 2 events; sorted per transaction, all holds indexes 0 (t1), 1 to 3
  // (t2) and 4 to 5 (t3).
  for (int n : {1, 3, 2}) {
    { auto unused = store().begin(); }  // leaves a gap between the transactions' ids
    auto ids = emit_in_one(n);
    std::sort(ids.begin(), ids.end(), [](const EventId& a, const EventId& b) { return a.nonce < b.nonce; });
    all.insert(all.end(), ids.begin(), ids.end());
  }
  const uint64_t t1 = all[0].tx_id, t2 = all[1].tx_id, t3 = all[4].tx_id;
  // Confirms the unused begin left an id with no events between t2 and t3, which the "between
  // transactions" case needs.
  ASSERT_GT(t3 - 1, t2);
  const auto slice = [&](size_t from, size_t to) { return std::vector<EventId>(all.begin() + from, all.begin() + to); };
  const struct {
    const char* name;
    std::optional<uint64_t> after;
    uint64_t limit;
    std::vector<EventId> want;
  } cases[] = {
      {"limit 0 lists every event", std::nullopt, 0, all},
      {"a page ends inside a transaction", std::nullopt, 3, slice(0, 3)},
      {"after that transaction its remaining events are skipped", t2, 100, slice(4, 6)},
      {"after the first", t1, 0, slice(1, 6)},
      {"after an id between transactions", t3 - 1, 1, slice(4, 5)},
      {"after the last", t3, 0, {}},
      {"after the u64 maximum", UINT64_MAX, 0, {}},
  };
  // "after" excludes every event whose transaction id is at or below it; a limit of 3 stops after
  // one event of t1 and two of t2.
  for (const auto& c : cases) EXPECT_EQ(listed(c.after, c.limit), c.want) << c.name;
}

TEST_F(OutboxTest, EventThatDoesNotDecodeFailsEveryReadThatReachesOrSkipsIt) {
  const EventId first = emit_outbox_event(store(), "t", "p", 1).value();
  // A key under the transaction id just after first's, holding a value whose format byte the
  // decoder refuses.
  const Bytes bad = event_key(first.tx_id + 1, kNonce);
  raw_put(bad, "\x02 not an event");
  const EventId last = emit_outbox_event(store(), "t", "p", 1).value();

  const struct {
    const char* name;
    std::optional<uint64_t> after;
    uint64_t limit;
    bool fails;
  } cases[] = {
      {"from the start", std::nullopt, 0, true},
      {"page full before it", std::nullopt, 1, false},
      {"after it", first.tx_id + 1, 0, true},
      {"after everything", UINT64_MAX, 10, true},
  };
  // Only the page that fills before reaching the bad key succeeds; reads whose bound lies at or
  // past its transaction, even one past every id, still fail.
  for (const auto& c : cases) {
    auto r = outbox_events_after(store(), c.after, c.limit);
    ASSERT_EQ(!r.ok(), c.fails) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, OutboxError::Kind::CorruptRecord) << c.name;
    }
  }
  // Three keys: first, the bad one and last.
  EXPECT_EQ(outbox_len(store()), 3u) << "counted without being decoded";

  // Acknowledging deletes by key, so the undecodable record can still be removed, after which
  // listings succeed again.
  EXPECT_TRUE(ack_outbox_event(store(), first.tx_id + 1, kNonce).value()) << "acknowledged without being decoded";
  EXPECT_EQ(listed(first.tx_id, 0), (std::vector<EventId>{last}));
  EXPECT_EQ(outbox_len(store()), 2u);
}

// An acknowledgement returns whether it deleted an event; a wrong key or a repeat returns false.
TEST_F(OutboxTest, AcknowledgeDeletesOnce) {
  const EventId id = emit_outbox_event(store(), "t", "p", 1).value();
  const uint64_t next = store().next_tx_id();
  EXPECT_FALSE(ack_outbox_event(store(), id.tx_id + 1, id.nonce).value());
  // An absent event is found without beginning a transaction, so no id is consumed.
  EXPECT_EQ(store().next_tx_id(), next) << "nothing is begun for an absent event";
  EXPECT_TRUE(ack_outbox_event(store(), id.tx_id, id.nonce).value());
  EXPECT_FALSE(ack_outbox_event(store(), id.tx_id, id.nonce).value());
  EXPECT_EQ(outbox_len(store()), 0u);
}

TEST_F(OutboxTest, CountAndUndecodableKeysFollowEveryCommitAndReopen) {
  // Replacing a bad value with a good one, and the reverse, moves the key in
  // and out of what the index reports; reopening rebuilds the same state.
  const EventId id = emit_outbox_event(store(), "t", "p", 1).value();
  const Bytes key = event_key(id.tx_id, id.nonce);
  // Keeps the encoded value so the key can be switched between bad and good contents.
  const Bytes good(store().get(key)->view());
  raw_put(key, "bad");
  // A raw write of a bad value is enough to fail the next read.
  EXPECT_FALSE(outbox_events_after(store(), std::nullopt, 0).ok());
  raw_put(key, good);
  EXPECT_EQ(listed(std::nullopt, 0).size(), 1u);
  raw_put(key, "bad");
  // Reopening with the bad value in place must reproduce the failing read and the count of one.
  reopen();
  EXPECT_FALSE(outbox_events_after(store(), id.tx_id, 0).ok());
  EXPECT_EQ(outbox_len(store()), 1u);
  // Deleting the bad key clears both the failure and the count.
  raw_delete(key);
  EXPECT_TRUE(outbox_events_after(store(), id.tx_id, 0).ok());
  EXPECT_EQ(outbox_len(store()), 0u);
}

}  // namespace
}  // namespace orvane::outbox
