// Entry decoding, bound tests and error texts of the index range query.

#include "collections/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/temp_store.h"

namespace orvane::collections {
namespace {

using QKind = QueryError::Kind;

// Builds the four-byte length that frames the components of index entry keys. A later test spells
// be32(1) out as the bytes 00 00 00 01.
Bytes be32(uint32_t v) {
  Bytes out;
  put_u32_be(out, v);
  return out;
}

// A decoded entry is the pair (index value, primary key). Zero-length components are legal, so an
// entry for an empty value and an empty primary key still decodes.
TEST(IndexEntryDecode, SplitsValueAndPrimaryKey) {
  // The prefix names collection c and index i. A key under another index's prefix is refused, as
  // the first case of the next test shows.
  const Bytes prefix = query::component_key(kIndexEntryPrefix, {"c", "i"}).value();
  // The decoded views point into the key, so the keys must outlive them.
  const Bytes key = index_entry_key("c", "i", "val", "pk").value();
  auto decoded = query::decode_index_entry(prefix, key);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->first, "val");
  EXPECT_EQ(decoded->second, "pk");
  const Bytes empty_key = index_entry_key("c", "i", "", "").value();
  auto empty = query::decode_index_entry(prefix, empty_key);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
}

TEST(IndexEntryDecode, RejectsEveryMalformedKey) {
  const Bytes prefix = query::component_key(kIndexEntryPrefix, {"c", "i"}).value();
  const Bytes good = index_entry_key("c", "i", "v", "p").value();
  struct Case {
    const char* what;
    Bytes key;
  };
  // Each case breaks one framing rule. The rules are: a foreign prefix, bytes left after the
  // primary key, a value with no primary key after it, lengths that run past the end, and a length
  // cut short. In the past-the-end cases, value length 9 has only 6 bytes left, and 0xFFFFFFFF
  // must be refused rather than read.
  Case cases[] = {
      {"another index", index_entry_key("c", "j", "v", "p").value()},
      {"trailing byte", good + "x"},
      {"primary key missing", prefix + be32(1) + "v"},
      {"value length past the end", prefix + be32(9) + "v" + be32(1) + "p"},
      {"value length near u32 max", prefix + be32(0xFFFFFFFF) + "v"},
      {"primary key length past the end", prefix + be32(1) + "v" + be32(2) + "p"},
      {"length cut short", prefix + "\0\0"},
  };
  // ASSERT_FALSE stops at the first key that decodes, so a case runs only if every earlier case
  // was refused. The streamed text names the case that failed.
  for (const auto& c : cases) {
    auto r = query::decode_index_entry(prefix, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, QKind::CorruptIndexEntry) << c.what;
  }
}

// within_bounds tests a value against a start and an end, each inclusive, exclusive or open. With
// a < ab < b, the bounds [a, b) keep a and ab, and an exclusive start at a drops only a itself.
TEST(IndexBounds, InclusiveExclusiveAndOpenEnds) {
  using B = IndexBound;
  const std::vector<Bytes> values = {"a", "ab", "b"};
  struct Case {
    const char* what;
    IndexBound start;
    IndexBound end;
    std::vector<Bytes> expected;
  };
  // Two cases must come back empty: nothing sorts before a, so an exclusive end at a keeps
  // nothing, and nothing sorts after b.
  Case cases[] = {
      {"[a, b)", B::inclusive("a"), B::exclusive("b"), {"a", "ab"}},
      {"(a, open", B::exclusive("a"), B::none(), {"ab", "b"}},
      {"[ab, ab]", B::inclusive("ab"), B::inclusive("ab"), {"ab"}},
      {"open, open", B::none(), B::none(), {"a", "ab", "b"}},
      {"open, a)", B::none(), B::exclusive("a"), {}},
      {"(b, open", B::exclusive("b"), B::none(), {}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    for (const auto& v : values) {
      if (query::within_bounds(v, c.start, c.end)) got.push_back(v);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Bytes order as unsigned values: 0x80 sorts above 0x7F, and 0xFF sorts above 0x01. A signed char
// comparison would give the reverse.
TEST(IndexBounds, BytesCompareUnsigned) {
  EXPECT_TRUE(query::within_bounds("\x80", IndexBound::exclusive("\x7F"), IndexBound::none()));
  EXPECT_FALSE(query::within_bounds("\x80", IndexBound::none(), IndexBound::inclusive("\x7F")));
  EXPECT_TRUE(query::within_bounds("\xFF", IndexBound::inclusive("\x01"), IndexBound::none()));
}

// The wrap case checks that the text for its own kind, "collection error: ", comes before the
// inner error's message.
TEST(QueryErrorText, FixedTextsAndNesting) {
  struct Case {
    QKind kind;
    const char* text;
  };
  Case cases[] = {
      {QKind::EmptyName, "collection and index names must not be empty"},
      {QKind::IndexNotFound, "index does not exist"},
      {QKind::ComponentTooLarge, "query component is too large"},
      {QKind::CorruptIndexMetadata, "index metadata is corrupt or unsupported"},
      {QKind::CorruptIndexEntry, "index entry is corrupt"},
      {QKind::MissingRecord, "index entry points to a missing record"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryError::of(c.kind).message(), c.text);
  EXPECT_EQ(QueryError::wrap(QKind::Collection, CollectionError::of(CollectionError::Kind::CorruptRecord)).message(),
            "collection error: collection record is corrupt or unsupported");
}

// ---- Range queries on an open store -------------------------------------------

class RangeQuery : public testing::TempStore {
 protected:
  // Every fixture test queries index i of collection c, and both are created here before the test
  // body runs.
  void SetUp() override {
    TempStore::SetUp();
    ASSERT_TRUE(create_collection(store(), "c", {1, ""}).value());
    ASSERT_TRUE(define_index(store(), "c", {"i", false}).value());
  }

  // The record value is derived from the primary key, so pairs can tell that each hit carries the
  // record it names. items are the index values the record is filed under.
  void upsert(BytesView pk, std::vector<IndexValue> items) {
    ASSERT_TRUE(upsert_record(store(), "c", pk, Bytes("value of ") + Bytes(pk), items).ok());
  }

  // Defaults are ascending with no limit. A brace-initialised IndexBound acts as an open end, as
  // run({}, {}) returning every entry shows.
  QueryResult<std::vector<IndexedRecord>> run(IndexBound start, IndexBound end, bool descending = false,
                                              std::optional<uint64_t> limit = std::nullopt) {
    return query_index_range(store(), "c", "i", IndexRangeQuery{std::move(start), std::move(end), descending, limit});
  }

  // (index value, primary key) of every result, checking each record on the way.
  std::vector<std::pair<Bytes, Bytes>> pairs(const QueryResult<std::vector<IndexedRecord>>& r) {
    std::vector<std::pair<Bytes, Bytes>> out;
    // A failed query records its message and yields an empty list, so the comparison that follows
    // fails visibly instead of reading an absent value.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return out;
    for (const auto& hit : r.value()) {
      EXPECT_EQ(hit.record.value, "value of " + hit.record.primary_key);
      out.emplace_back(hit.index_value, hit.record.primary_key);
    }
    return out;
  }

  // Flags a result that succeeded, then returns Collection so the caller's kind comparison still
  // has a value.
  static QKind kind_of(const QueryResult<std::vector<IndexedRecord>>& r) {
    EXPECT_FALSE(r.ok());
    return r.ok() ? QKind::Collection : r.error().kind;
  }
};

using P = std::vector<std::pair<Bytes, Bytes>>;

// A missing collection with an empty index name still reports EmptyName, so names are checked
// before any lookup. A missing collection and a missing index both give IndexNotFound. Metadata
// written raw under index_meta_key is read and refused.
TEST_F(RangeQuery, NameAndDeclarationChecksComeFirst) {
  IndexRangeQuery all;
  EXPECT_EQ(query_index_range(store(), "missing", "", all).error().kind, QKind::EmptyName);
  EXPECT_EQ(query_index_range(store(), "", "i", all).error().kind, QKind::EmptyName);
  EXPECT_EQ(query_index_range(store(), "missing", "i", all).error().kind, QKind::IndexNotFound);
  EXPECT_EQ(query_index_range(store(), "c", "j", all).error().message(), "index does not exist");
  raw_put(index_meta_key("c", "bad").value(), "\x01\x01\x01");
  EXPECT_EQ(query_index_range(store(), "c", "bad", all).error().kind, QKind::CorruptIndexMetadata);
}

// Entries sort by (index value, primary key), and record 1 is filed under both a and b, so it
// appears twice. Descending reverses the whole order, including primary keys within a value. The
// limit keeps the first entries in the chosen direction, and a limit of 10 over 3 entries returns
// all 3.
TEST_F(RangeQuery, AscendingDescendingAndLimitOrder) {
  upsert("1", {{"i", "a"}, {"i", "b"}});
  upsert("2", {{"i", "a"}});
  EXPECT_EQ(pairs(run({}, {})), (P{{"a", "1"}, {"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(pairs(run({}, {}, true)), (P{{"b", "1"}, {"a", "2"}, {"a", "1"}}));
  EXPECT_EQ(pairs(run({}, {}, true, 2)), (P{{"b", "1"}, {"a", "2"}}));
  EXPECT_EQ(pairs(run({}, {}, false, 2)), (P{{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(pairs(run({}, {}, false, 10)).size(), 3u);
}

TEST_F(RangeQuery, BoundsCompareUnsignedAndLexicographically) {
  upsert("1", {{"i", "a"}});
  upsert("2", {{"i", "ab"}});
  upsert("3", {{"i", "b"}});
  upsert("4", {{"i", "\x80"}});
  upsert("5", {{"i", "\x7F"}});
  EXPECT_EQ(pairs(run(IndexBound::inclusive("a"), IndexBound::exclusive("b"))), (P{{"a", "1"}, {"ab", "2"}}));
  // Between the exclusive a and the exclusive \x7F, only ab and b remain. a is excluded, and \x7F
  // and \x80 are not below the end because bytes compare unsigned.
  EXPECT_EQ(pairs(run(IndexBound::exclusive("a"), IndexBound::exclusive("\x7F"))), (P{{"ab", "2"}, {"b", "3"}}));
  EXPECT_EQ(pairs(run(IndexBound::inclusive("ab"), IndexBound::inclusive("ab"))), (P{{"ab", "2"}}));
  EXPECT_EQ(pairs(run(IndexBound::exclusive("\x7F"), {})), (P{{"\x80", "4"}}));
}

// The raw entry under value a claims primary key x but stores not x, which makes it corrupt. A
// zero limit returns an empty list without failing on it.
TEST_F(RangeQuery, ZeroLimitReadsNothing) {
  upsert("1", {{"i", "a"}});
  raw_put(index_entry_key("c", "i", "a", "x").value(), "not x");
  EXPECT_TRUE(run({}, {}, false, 0).value().empty());
  // With limit 1, the corrupt entry sorts after (a, 1) and would not be returned. The query still
  // fails, so a nonzero limit does not stop that entry from being checked.
  EXPECT_EQ(kind_of(run({}, {}, false, 1)), QKind::CorruptIndexEntry);
}

// The bad entries carry value z, outside [a, n], and still fail the query. An entry's stored value
// must equal the primary key in its key, and no bytes may follow that key. The last case gives a
// value length of 1 and z, with no primary key part. Each entry is deleted after its case, so the
// final query sees only the good entry.
TEST_F(RangeQuery, EveryEntryIsCheckedEvenOutsideTheBounds) {
  upsert("1", {{"i", "m"}});
  const Bytes prefix = query::component_key(kIndexEntryPrefix, {"c", "i"}).value();
  struct Case {
    const char* what;
    Bytes key;
    Bytes value;
  };
  Case cases[] = {
      {"value differs from the key's primary key", index_entry_key("c", "i", "z", "p").value(), "q"},
      {"trailing bytes after the primary key", index_entry_key("c", "i", "z", "p").value() + "!", "p"},
      {"primary key component missing", prefix + Bytes("\0\0\0\x01z", 5), ""},
  };
  for (const auto& c : cases) {
    raw_put(c.key, c.value);
    EXPECT_EQ(kind_of(run(IndexBound::inclusive("a"), IndexBound::inclusive("n"))), QKind::CorruptIndexEntry)
        << c.what;
    raw_delete(c.key);
  }
  EXPECT_EQ(pairs(run(IndexBound::inclusive("a"), IndexBound::inclusive("n"))), (P{{"m", "1"}}));
}

// Record 2 is deleted but its index entry stays. The failure appears only when that entry is
// returned, so a limit of 1 or an end below b avoids it. A junk record that is returned fails with
// kind Collection and carries the collection error text.
TEST_F(RangeQuery, MissingAndCorruptRecordsFailOnlyWhenReturned) {
  upsert("1", {{"i", "a"}});
  upsert("2", {{"i", "b"}});
  raw_delete(record_key("c", "2").value());
  EXPECT_EQ(kind_of(run({}, {})), QKind::MissingRecord);
  EXPECT_EQ(pairs(run({}, {}, false, 1)), (P{{"a", "1"}}));  // cut off by the limit
  EXPECT_EQ(pairs(run({}, IndexBound::exclusive("b"))), (P{{"a", "1"}}));

  raw_put(record_key("c", "1").value(), "junk");
  auto r = run({}, {}, false, 1);
  ASSERT_EQ(kind_of(r), QKind::Collection);
  EXPECT_EQ(r.error().message(), "collection error: collection record is corrupt or unsupported");
}

// The fixed seed makes every round repeatable. The alphabet mixes NUL, 0x7F, 0x80 and 0xFF to
// exercise unsigned order, and values are 0 to 3 bytes long. Primary keys come from 1000 numbers,
// so a key can be upserted more than once, and a record's two values can be equal.
TEST_F(RangeQuery, LimitedResultsMatchAFullSortForRandomData) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\x00', '\x01', 'a', 'b', '\x7F', '\x80', '\xFF'};
  auto random_value = [&] {
    Bytes v(rng() % 4, '\0');
    for (char& ch : v) ch = alphabet[rng() % sizeof(alphabet)];
    return v;
  };
  std::vector<std::pair<Bytes, Bytes>> all;
  for (int n = 0; n < 120; ++n) {
    Bytes pk = "k";
    pk += std::to_string(rng() % 1000);
    Bytes v1 = random_value();
    Bytes v2 = random_value();
    upsert(pk, {{"i", v1}, {"i", v2}});
  }
  // The reference is built from the records as stored, not from what was written.
  const auto stored = scan_collection(store(), "c");
  ASSERT_TRUE(stored.ok());
  for (const auto& rec : stored.value()) {
    for (const auto& item : rec.indexes) all.emplace_back(item.value, rec.primary_key);
  }
  // Sorting and dropping duplicates gives one entry per distinct (value, primary key) pair in
  // ascending order. That is the list an open, unlimited query must return.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());

  auto random_bound = [&] {
    switch (rng() % 3) {
      case 0:
        return IndexBound::none();
      case 1:
        return IndexBound::inclusive(random_value());
      default:
        return IndexBound::exclusive(random_value());
    }
  };
  // Each round draws both bounds, a direction and, two times in three, a limit from 0 to 29. The
  // expected list is the reference filtered with within_bounds, reversed when descending and cut
  // to the limit.
  for (int round = 0; round < 200; ++round) {
    IndexBound start = random_bound();
    IndexBound end = random_bound();
    bool descending = rng() % 2;
    std::optional<uint64_t> limit;
    if (rng() % 3) limit = rng() % 30;
    P expected;
    for (const auto& e : all) {
      if (query::within_bounds(e.first, start, end)) expected.push_back(e);
    }
    if (descending) std::reverse(expected.begin(), expected.end());
    if (limit && expected.size() > *limit) expected.resize(*limit);
    EXPECT_EQ(pairs(run(start, end, descending, limit)), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace orvane::collections
