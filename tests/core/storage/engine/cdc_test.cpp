/*
 * Tests the store's change capture: how change records are keyed and encoded, how a compact
 * in-memory form rebuilds the stored bytes, how committed transactions stage records, and how the
 * feed is read and pruned. The codec tests call the cdc functions directly. The staging tests
 * commit through Store transactions and read the records back through changes_of. That helper also
 * re-derives each key from the decoded fields, so the key and codec rules are checked against real
 * stores. The feed tests use the TempStore fixture, and the last test builds files with
 * StoreFileBuilder to place a jump in tx ids.
 */
#include "storage/engine/cdc.h"

#include <gtest/gtest.h>

#include "core/storage/store_file_fixture.h"
#include "core/temp_store.h"
#include "storage/copies/compaction.h"

namespace orvane::storage {
namespace {

using cdc::ChangeKind;
using cdc::ChangeRecord;
using testing::must_open;
using testing::ScratchDir;
using testing::StoreFileBuilder;

// The change records of one transaction, decoded, in key order.
std::vector<ChangeRecord> changes_of(const Store& s, uint64_t tx_id) {
  std::vector<ChangeRecord> out;
  // Passing false walks forward, so records come in key order, which within one transaction is
  // sequence order; returning true keeps the walk going.
  s.walk_prefix(cdc::change_tx_prefix(tx_id), false, [&](BytesView k, BytesView v) {
    auto r = cdc::decode_change(v);
    EXPECT_TRUE(r.ok());
    // Re-deriving the key from the decoded tx id and sequence checks that each record sits under
    // the key its own fields give.
    EXPECT_EQ(Bytes(k), cdc::change_key(r->tx_id, r->sequence));
    out.push_back(r.value());
    return true;
  });
  return out;
}

TEST(ChangeKey, Layout) {
  const Bytes k = cdc::change_key(5, 2);
  // 28 bytes: the 16-byte prefix, then the tx id as 8 big-endian bytes, then the sequence as 4
  // big-endian bytes. Big-endian fixed widths make byte order equal numeric order.
  ASSERT_EQ(k.size(), 28u);
  EXPECT_EQ(k.substr(0, 16), Bytes("\xFFmlx:cdc:change:", 16));
  EXPECT_EQ(k.substr(16), Bytes("\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x02", 12));
  // The per-transaction prefix is the first 24 bytes, so a prefix walk finds every sequence of one
  // tx and no key of another.
  EXPECT_EQ(cdc::change_tx_prefix(5), k.substr(0, 24));
  // Tx 1 with the largest sequence still sorts before tx 2 sequence 0 because the tx id bytes come
  // first.
  EXPECT_LT(cdc::change_key(1, 0xFFFFFFFF), cdc::change_key(2, 0)) << "ordered by tx id, then sequence";
}

TEST(ChangeCodec, RoundTripAndLayout) {
  ChangeRecord put{9, 3, ChangeKind::Put, "key", 1234, sha256("value")};
  const Bytes p = cdc::encode_change(put).value();
  // Put layout: format byte, tx id (8, little-endian), sequence (4), kind byte, key length (4),
  // key, presence byte, value length (8), SHA-256 (32). That is 1+8+4+1+4+1+8+32 = 59 fixed bytes,
  // plus the 3-byte key.
  EXPECT_EQ(p.size(), 59u + 3);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(get_u64_le(p.data() + 1), 9u);
  EXPECT_EQ(get_u32_le(p.data() + 9), 3u);
  EXPECT_EQ(p[13], 0);
  EXPECT_EQ(get_u32_le(p.data() + 14), 3u);
  EXPECT_EQ(p.substr(18, 3), "key");
  // The presence byte follows the key at 18 + key length; 1 means a length and digest follow.
  EXPECT_EQ(p[21], 1);
  EXPECT_EQ(get_u64_le(p.data() + 22), 1234u);
  EXPECT_EQ(cdc::decode_change(p).value(), put);

  ChangeRecord del{9, 4, ChangeKind::Delete, "", std::nullopt, std::nullopt};
  const Bytes d = cdc::encode_change(del).value();
  // A delete ends at its presence byte: 1+8+4+1+4, an empty key, and 1 more byte make 19.
  EXPECT_EQ(d.size(), 19u);
  EXPECT_EQ(cdc::decode_change(d).value(), del);

  ChangeRecord half = put;
  half.value_sha256.reset();
  // A put that has a length but no digest is refused when encoding, with the same error a bad
  // decode gives.
  EXPECT_EQ(cdc::encode_change(half).error().message(), "CDC record is corrupt or unsupported");
  EXPECT_EQ(cdc::ChangeFeedError{cdc::ChangeFeedError::Kind::FieldTooLarge}.message(), "CDC field is too large");
  // store() wraps an engine error, and its message prefixes the engine's own text.
  EXPECT_EQ(cdc::ChangeFeedError::store(EngineError::of(EngineError::Kind::KeyTooLarge)).message(),
            "store error: key is too large");
}

// The change log keeps a compact form of each value and rebuilds the stored
// bytes from it and the record's tx id and sequence: every reader must see the
// bytes encode_change wrote. Lengths sit on both sides of the varint steps.
TEST(ChangeCodec, CompactFormRebuildsTheStoredBytes) {
  struct Case {
    const char* name;
    ChangeRecord record;
  };
  const auto put = [](uint64_t tx, uint32_t seq, Bytes key, uint64_t len) {
    // The digest hashes the length's decimal text only to give each case a distinct 32-byte value;
    // no value of that length is ever built.
    return ChangeRecord{tx, seq, ChangeKind::Put, std::move(key), len, sha256(std::to_string(len))};
  };
  const auto del = [](uint64_t tx, uint32_t seq, Bytes key) {
    return ChangeRecord{tx, seq, ChangeKind::Delete, std::move(key), std::nullopt, std::nullopt};
  };
  // 127/128 and 16383/16384 straddle points where a varint of 7-bit groups gains a byte. 2^32 and
  // UINT64_MAX exceed 32 bits. The all-ones tx id and sequence check that expand_change rebuilds
  // them from its arguments. A key of 70000 bytes exceeds 16 bits.
  const std::vector<Case> cases = {
      {"put, empty key, empty value", put(1, 0, "", 0)},
      {"put, short key", put(7, 3, "user-key", 100)},
      {"put, value length 127", put(2, 1, "k", 127)},
      {"put, value length 128", put(2, 2, "k", 128)},
      {"put, value length 16383", put(2, 3, "k", 16383)},
      {"put, value length 16384", put(2, 4, "k", 16384)},
      {"put, value length 2^32", put(2, 5, "k", uint64_t{1} << 32)},
      {"put, largest value length", put(2, 6, "k", UINT64_MAX)},
      {"put, key length 127", put(3, 0, Bytes(127, 'a'), 1)},
      {"put, key length 128", put(3, 1, Bytes(128, 'b'), 1)},
      {"put, key length 16384", put(3, 2, Bytes(16384, 'c'), 1)},
      {"put, key of every byte", put(UINT64_MAX, UINT32_MAX, Bytes("\x00\x80\xFF\x7F", 4), 5)},
      {"delete, empty key", del(4, 0, "")},
      {"delete, short key", del(4, 1, "gone")},
      {"delete, key length 128", del(4, 2, Bytes(128, 'd'))},
      {"delete, key length 70000", del(4, 3, Bytes(70000, 'e'))},
  };
  for (const Case& c : cases) {
    const Bytes stored = cdc::encode_change(c.record).value();
    // parse_change gives a view over the stored bytes, which the compact functions read from.
    const auto view = cdc::parse_change(stored);
    ASSERT_TRUE(view.has_value()) << c.name;
    const size_t size = cdc::compact_change_size(*view);
    // Every compact form must save at least kCompactSaving bytes over the stored form.
    EXPECT_LE(size + cdc::kCompactSaving, stored.size()) << c.name;
    // One spare '#' byte past the computed size catches a write that runs over it.
    Bytes compact(size + 1, '#');
    // write_compact_change returns one past the last byte it wrote, which must match
    // compact_change_size exactly.
    EXPECT_EQ(cdc::write_compact_change(*view, compact.data()), compact.data() + size) << c.name;
    EXPECT_EQ(compact.back(), '#') << c.name;
    // The expanded size is found from the compact bytes alone, before any tx id or sequence is
    // supplied.
    EXPECT_EQ(cdc::expanded_change_size(compact.data()), stored.size()) << c.name;
    // Starting from non-empty text shows that expand_change replaces the output rather than
    // appending to it.
    Bytes rebuilt = "left over";
    cdc::expand_change(c.record.tx_id, c.record.sequence, compact.data(), rebuilt);
    EXPECT_EQ(rebuilt, stored) << c.name;
  }
}

TEST(ChangeCodec, DecoderRefusesMalformedValues) {
  const Bytes put = cdc::encode_change({1, 0, ChangeKind::Put, "k", 1, sha256("v")}).value();
  const Bytes del = cdc::encode_change({1, 0, ChangeKind::Delete, "k", std::nullopt, std::nullopt}).value();
  // b is taken by value, so each case mutates its own copy and put and del stay intact.
  const auto with = [](Bytes b, size_t at, char c) {
    b[at] = c;
    return b;
  };
  // With key "k" (1 byte), the presence byte is at 18 + 1 = 19. Cutting to 13 bytes drops the kind
  // byte. Setting offset 14 to 50 claims a 50-byte key where only a few bytes remain.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", Bytes()},
      {"format 2", with(put, 0, 2)},
      {"13 bytes", put.substr(0, 13)},
      {"kind 2", with(put, 13, 2)},
      {"delete with presence 1", with(del, 19, 1)},
      {"put with presence 0", with(put, 19, 0)},
      {"presence 2", with(del, 19, 2)},
      {"no presence byte", del.substr(0, 19)},
      {"trailing byte after a delete", del + "x"},
      {"trailing byte after a put", put + "x"},
      {"put cut inside its digest", put.substr(0, put.size() - 1)},
      {"key length past the end", with(del, 14, 50)},
  };
  for (const auto& c : cases) {
    auto r = cdc::decode_change(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    // Each malformed input gives kind Corrupt rather than a partial record.
    EXPECT_EQ(r.error().kind, cdc::ChangeFeedError::Kind::Corrupt) << c.name;
  }
}

TEST(ChangeStaging, SequencesKindsAndSkips) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));

  auto tx = s->begin().value();
  // The id is read before commit so the records can be looked up afterwards.
  const uint64_t id = tx.tx_id();
  ASSERT_TRUE(tx.put("k", "one").ok());
  ASSERT_TRUE(tx.put("k", "").ok());
  ASSERT_TRUE(tx.delete_internal("k").ok());
  ASSERT_TRUE(tx.commit().ok());
  const auto c = changes_of(*s, id);
  // Sequences restart at 0 per transaction and count every operation, even repeats on one key.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (ChangeRecord{id, 0, ChangeKind::Put, "k", 3, sha256("one")}));
  EXPECT_EQ(c[1], (ChangeRecord{id, 1, ChangeKind::Put, "k", 0, sha256("")}));
  EXPECT_EQ(c[2], (ChangeRecord{id, 2, ChangeKind::Delete, "k", std::nullopt, std::nullopt}));

  // Keys under the change prefix take no sequence; a key differing from the
  // prefix in its 16th byte and other domains' internal keys are recorded.
  Bytes near_prefix(cdc::kChangePrefix);
  // Only the 16th byte changes, so this key shares 15 bytes with the change prefix but lies
  // outside it.
  near_prefix.back() = ';';
  const Bytes queue_key = Bytes(kInternalPrefix) + "q:m:1";
  tx = s->begin().value();
  const uint64_t id2 = tx.tx_id();
  ASSERT_TRUE(tx.put("A", "a").ok());
  // Deleting the bare prefix and a real change record takes no sequence, so "B" gets sequence 1,
  // right after "A".
  ASSERT_TRUE(tx.delete_internal(Bytes(cdc::kChangePrefix)).ok());
  ASSERT_TRUE(tx.delete_internal(cdc::change_key(id, 0)).ok());
  ASSERT_TRUE(tx.put("B", "b").ok());
  ASSERT_TRUE(tx.put_internal(near_prefix, "n").ok());
  ASSERT_TRUE(tx.put_internal(queue_key, "q").ok());
  // A delete of a key that was never stored is still recorded.
  ASSERT_TRUE(tx.delete_internal("absent").ok());
  ASSERT_TRUE(tx.commit().ok());
  const auto c2 = changes_of(*s, id2);
  ASSERT_EQ(c2.size(), 5u);
  const Bytes want_keys[] = {"A", "B", near_prefix, queue_key, "absent"};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c2[i].sequence, i);
    EXPECT_EQ(c2[i].key, want_keys[i]);
  }
  // "absent" is 6 bytes, so its delete record is 19 + 6 bytes.
  EXPECT_EQ(cdc::encode_change(c2[4]).value().size(), 19u + 6);
  // The second transaction deleted tx id's sequence-0 record.
  EXPECT_FALSE(s->contains_key(cdc::change_key(id, 0))) << "pruning a change record leaves no record of its own";

  // Nothing is recorded without operations, nor without change capture.
  tx = s->begin().value();
  // A transaction that commits with no operations stages no change records.
  const uint64_t empty_id = tx.tx_id();
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_TRUE(changes_of(*s, empty_id).empty());
  // begin_without_cdc commits the put but stages no change record for it.
  tx = s->begin_without_cdc().value();
  const uint64_t plain_id = tx.tx_id();
  ASSERT_TRUE(tx.put("C", "c").ok());
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_TRUE(changes_of(*s, plain_id).empty());
}

// A commit that fails after staging leaves none of its records, change records
// included, in the file.
TEST(ChangeStaging, FailedCommitKeepsNoChangeRecords) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  StoreOptions options;
  // A 10-byte limit per namespace refuses the 20-byte value at commit.
  options.namespace_max_bytes = 10;
  {
    auto s = must_open(path, options);
    auto r = s->put("k", Bytes(20, 'x'));
    ASSERT_EQ(r.error().kind, EngineError::Kind::NamespaceQuotaExceeded);
    EXPECT_TRUE(s->scan_prefix(cdc::kChangePrefix).empty());
    // Both the user put and its change record counted as puts, though the commit then failed.
    EXPECT_EQ(s->metrics().puts, 2u) << "the change record's put was appended";
  }
  auto s = must_open(path);
  // Reopening replays nothing, because no commit of the refused transaction reached the file.
  EXPECT_EQ(s->key_count(), 0u);
  s.reset();
  // verify finds no uncommitted transaction left in the log.
  EXPECT_EQ(Store::verify(path)->pending_transactions, 0u);
  // The file is cut back to the bare header.
  EXPECT_EQ(testing::file_size(path), kHeaderSize);
}

// ---- Reading the feed -----------------------------------------------------------

class ChangeFeedTest : public orvane::testing::TempStore {
 protected:
  using Position = std::pair<uint64_t, uint32_t>;  // (tx id, sequence)
  static std::vector<Position> positions(const std::vector<ChangeRecord>& records) {
    std::vector<Position> out;
    for (const ChangeRecord& r : records) out.emplace_back(r.tx_id, r.sequence);
    return out;
  }
  // from is an exclusive tx id bound. On error the EXPECT fails and an empty list is returned, so
  // the comparing case still runs.
  std::vector<Position> after(std::optional<uint64_t> from, uint64_t limit) {
    auto r = cdc::changes_after(store(), from, limit);
    EXPECT_TRUE(r.ok());
    return r.ok() ? positions(r.value()) : std::vector<Position>{};
  }
  // One transaction of `puts` puts; gives its id.
  uint64_t commit_puts(int puts) {
    auto tx = store().begin().value();
    // Keys are k0..k{puts-1}, each with value "v".
    for (int i = 0; i < puts; ++i) EXPECT_TRUE(tx.put(Bytes("k").append(std::to_string(i)), "v").ok());
    EXPECT_TRUE(tx.commit().ok());
    return tx.tx_id();
  }
};

TEST_F(ChangeFeedTest, PagesInCommitOrder) {
  const uint64_t a = commit_puts(5);
  const uint64_t b = commit_puts(1);
  ASSERT_TRUE(store().delete_key("k0").ok());
  // The one-shot delete is the transaction right after b, so its id is b + 1 and its only change
  // has sequence 0.
  const uint64_t c = b + 1;
  const std::vector<Position> all = {{a, 0}, {a, 1}, {a, 2}, {a, 3}, {a, 4}, {b, 0}, {c, 0}};
  const struct {
    const char* name;
    std::optional<uint64_t> from;
    uint64_t limit;
    std::vector<Position> want;
  } cases[] = {
      {"limit 0 gives nothing", std::nullopt, 0, {}},
      {"a page ends inside a transaction", std::nullopt, 2, {{a, 0}, {a, 1}}},
      {"after that transaction the rest of it is skipped", a, 100, {{b, 0}, {c, 0}}},
      {"everything", std::nullopt, 100, all},
      {"after the newest", c, 10, {}},
      {"after the u64 maximum", UINT64_MAX, 10, {}},
  };
  for (const auto& row : cases) EXPECT_EQ(after(row.from, row.limit), row.want) << row.name;

  // changes_for_transaction returns every record of one tx with no page limit.
  auto whole = cdc::changes_for_transaction(store(), a).value();
  EXPECT_EQ(positions(whole), std::vector<Position>(all.begin(), all.begin() + 5));
  EXPECT_EQ(whole[0], (ChangeRecord{a, 0, ChangeKind::Put, "k0", 1, sha256("v")}));
  EXPECT_EQ(cdc::changes_for_transaction(store(), c).value()[0],
            (ChangeRecord{c, 0, ChangeKind::Delete, "k0", std::nullopt, std::nullopt}));
  // An id with no records gives an empty list, not an error.
  EXPECT_TRUE(cdc::changes_for_transaction(store(), c + 100).value().empty());
}

TEST_F(ChangeFeedTest, RecordThatDoesNotDecodeFailsReadsThatReachOrSkipIt) {
  const uint64_t a = commit_puts(2);
  // "bad" is far shorter than the 19-byte smallest record, so it cannot decode; it sits between
  // a's records and c's.
  raw_put(cdc::change_key(a + 1, 0), "bad");  // writes to change keys record nothing themselves
  const uint64_t c = commit_puts(1);
  const struct {
    const char* name;
    std::optional<uint64_t> from;
    uint64_t limit;
    bool fails;
  } cases[] = {
      {"limit 0 reads nothing", std::nullopt, 0, false},
      {"page full before it", std::nullopt, 2, false},
      {"page reaching it", std::nullopt, 3, true},
      {"position past it", a + 1, 10, true},
      {"position past everything", UINT64_MAX, 10, true},
  };
  for (const auto& row : cases) {
    auto r = cdc::changes_after(store(), row.from, row.limit);
    ASSERT_EQ(!r.ok(), row.fails) << row.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "CDC record is corrupt or unsupported") << row.name;
    }
  }
  // A prune through c must pass the bad record, so it fails with Corrupt.
  EXPECT_EQ(cdc::prune_changes_through(store(), c, 100).error().kind, cdc::ChangeFeedError::Kind::Corrupt);
  EXPECT_EQ(after(std::nullopt, 2).size(), 2u) << "the failed prune deleted nothing";
  // Even a bound of a fails with limit 100, because the prune reads past a's records to the bad
  // one.
  EXPECT_FALSE(cdc::prune_changes_through(store(), a, 100).ok()) << "the bound is read from the record after it";
  // With limit 2, the prune stops after a's two records, before reading the bad one.
  EXPECT_EQ(cdc::prune_changes_through(store(), a, 2).value(), 2u) << "a limit that stops before it";

  raw_delete(cdc::change_key(a + 1, 0));
  // With the bad record gone, reads past everything succeed and find nothing.
  EXPECT_EQ(after(UINT64_MAX - 1, 10), std::vector<Position>{});
  // Only c's record is left; a's two were pruned above.
  EXPECT_EQ(after(std::nullopt, 10), (std::vector<Position>{{c, 0}}));
}

TEST_F(ChangeFeedTest, PruneRemovesTheOldestRecordsAndRecordsNothing) {
  const uint64_t t = commit_puts(5);
  const uint64_t next = store().next_tx_id();
  // Nothing lies at or below t - 1, and limit 0 deletes nothing; neither call begins a
  // transaction.
  EXPECT_EQ(cdc::prune_changes_through(store(), t - 1, 100).value(), 0u);
  EXPECT_EQ(cdc::prune_changes_through(store(), t, 0).value(), 0u);
  EXPECT_EQ(store().next_tx_id(), next) << "nothing to delete begins nothing";

  // The three oldest, (t,0) through (t,2), go first.
  EXPECT_EQ(cdc::prune_changes_through(store(), t, 3).value(), 3u);
  EXPECT_EQ(after(std::nullopt, 10), (std::vector<Position>{{t, 3}, {t, 4}}));
  // Only two records remain, so limit 3 deletes 2.
  EXPECT_EQ(cdc::prune_changes_through(store(), UINT64_MAX, 3).value(), 2u);
  EXPECT_TRUE(after(std::nullopt, 10).empty()) << "the prunes left no records of their own";
  // Each prune that deleted something used one transaction id.
  EXPECT_EQ(store().next_tx_id(), next + 2);
}

// Replay takes any ascending tx ids, so a file may jump by 2^32 or more after
// every earlier change record was pruned. The records after the jump, in the
// file or committed once it is open, are listed by scans, the feed and a
// compacted copy like any others.
TEST(ChangeFeedFile, RecordsAfterATxIdJumpPastPrunedOnesAreListed) {
  // far is 2^32 + 5, past what a 32-bit id could hold.
  const uint64_t far = (uint64_t{1} << 32) + 5;
  const auto change_of = [](uint64_t tx, Bytes key = "b") {
    return ChangeRecord{tx, 0, ChangeKind::Put, std::move(key), 1, sha256("v")};
  };
  const auto stored = [&](uint64_t tx, Bytes key = "b") { return cdc::encode_change(change_of(tx, key)).value(); };
  const struct {
    const char* name;
    bool in_file;  // whether the file holds the put after the jump, or it is committed after opening
  } cases[] = {{"records after the jump in the file", true}, {"records committed after the jump", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    const std::string path = dir.file("s.db");
    StoreFileBuilder file;
    // Tx 1 puts "a" with its change record, tx 2 deletes that record, and tx far commits with or
    // without its own put.
    file.put(1, 1, "a", "v").put(1, 2, cdc::change_key(1, 0), stored(1, "a")).commit(1, 3);
    file.del(2, 4, cdc::change_key(1, 0)).commit(2, 5);
    if (row.in_file) file.put(far, 6, "b", "v").put(far, 7, cdc::change_key(far, 0), stored(far));
    file.commit(far, 8).write(path);
    ASSERT_TRUE(Store::verify(path).ok());

    auto store = must_open(path);
    ASSERT_NE(store, nullptr);
    if (!row.in_file) {
      ASSERT_TRUE(store->put("b", "v").ok());
    }
    // When committed after opening, the put takes the id after the last commit, far + 1.
    const uint64_t tx = row.in_file ? far : far + 1;
    // Scanning every key lists user keys before the change key.
    const std::vector<KeyValue> want = {{"a", "v"}, {"b", "v"}, {cdc::change_key(tx, 0), stored(tx)}};
    EXPECT_EQ(store->scan_prefix(""), want);
    EXPECT_EQ(cdc::changes_after(*store, std::nullopt, 100).value(), std::vector<ChangeRecord>{change_of(tx)});
    // Starting after tx 2, the pruning transaction, still lists the record past the jump.
    EXPECT_EQ(cdc::changes_after(*store, 2, 100).value(), std::vector<ChangeRecord>{change_of(tx)});

    const std::string copy = dir.file("copy.db");
    // The compacted copy must keep the record and still list it through the feed.
    ASSERT_TRUE(compact_copy_to(*store, copy).ok());
    auto copied = must_open(copy);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->scan_prefix(""), want);
    EXPECT_EQ(cdc::changes_after(*copied, std::nullopt, 100).value(), std::vector<ChangeRecord>{change_of(tx)});
  }
}

}  // namespace
}  // namespace orvane::storage
