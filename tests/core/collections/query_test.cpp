// Entry decoding, bound tests and error texts of the index range query.

#include "collections/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::collections {
namespace {

using QKind = QueryError::Kind;

Bytes be32(uint32_t v) {
  Bytes out;
  put_u32_be(out, v);
  return out;
}

TEST(IndexEntryDecode, SplitsValueAndPrimaryKey) {
  const Bytes prefix = query::component_key(kIndexEntryPrefix, {"c", "i"}).value();
  auto decoded = query::decode_index_entry(prefix, index_entry_key("c", "i", "val", "pk").value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->first, "val");
  EXPECT_EQ(decoded->second, "pk");
  auto empty = query::decode_index_entry(prefix, index_entry_key("c", "i", "", "").value());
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
  Case cases[] = {
      {"another index", index_entry_key("c", "j", "v", "p").value()},
      {"trailing byte", good + "x"},
      {"primary key missing", prefix + be32(1) + "v"},
      {"value length past the end", prefix + be32(9) + "v" + be32(1) + "p"},
      {"value length near u32 max", prefix + be32(0xFFFFFFFF) + "v"},
      {"primary key length past the end", prefix + be32(1) + "v" + be32(2) + "p"},
      {"length cut short", prefix + "\0\0"},
  };
  for (const auto& c : cases) {
    auto r = query::decode_index_entry(prefix, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, QKind::CorruptIndexEntry) << c.what;
  }
}

TEST(IndexBounds, InclusiveExclusiveAndOpenEnds) {
  using B = IndexBound;
  const std::vector<Bytes> values = {"a", "ab", "b"};
  struct Case {
    const char* what;
    IndexBound start;
    IndexBound end;
    std::vector<Bytes> expected;
  };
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

TEST(IndexBounds, BytesCompareUnsigned) {
  EXPECT_TRUE(query::within_bounds("\x80", IndexBound::exclusive("\x7F"), IndexBound::none()));
  EXPECT_FALSE(query::within_bounds("\x80", IndexBound::none(), IndexBound::inclusive("\x7F")));
  EXPECT_TRUE(query::within_bounds("\xFF", IndexBound::inclusive("\x01"), IndexBound::none()));
}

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
  EXPECT_EQ(QueryError::from_collection(CollectionError::of(CollectionError::Kind::CorruptRecord)).message(),
            "collection error: collection record is corrupt or unsupported");
}

}  // namespace
}  // namespace orvane::collections
