// Object keys, value codecs and metadata rules, then the object store
// operations and sweeps on an open engine store, including the damaged-record
// paths that no public write can produce.

#include "core/temp_store.h"
#include "objects/objects.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/engine/engine.h"

namespace orvane::objects {
namespace {

using Kind = ObjectError::Kind;

// Builds Bytes from small integers, narrowing each to char, so that values such as 0xFF give that
// exact byte and tests can spell format bytes and length fields literally.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Compares digests as printable hex text, so a mismatch shows readable bytes in the failure
// output.
std::string hex(BytesView v) { return to_hex(v); }

// The digest is 32 bytes, since its hex form has 64 characters; each key is a 14-byte family
// prefix plus those 32 bytes, 14 + 32 = 46; the empty content encodes as the format byte 1 and an
// all-zero 8-byte length field, 1 + 8 = 9 bytes.
TEST(ObjectKeys, EmptyContentHasDigestKeyAndNineByteValue) {
  ObjectId id = object_id("");
  EXPECT_EQ(hex(id_view(id)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Bytes data = object_key(id);
  ASSERT_EQ(data.size(), 46u);
  // The length is passed explicitly, so the whole 14-byte prefix, including its leading 0xFF byte,
  // takes part in the comparison.
  EXPECT_EQ(data.substr(0, 14), Bytes("\xFFmlx:obj:data:", 14));
  EXPECT_EQ(data.substr(14), Bytes(id_view(id)));
  Bytes meta = metadata_key(id);
  ASSERT_EQ(meta.size(), 46u);
  EXPECT_EQ(meta.substr(0, 14), Bytes("\xFFmlx:obj:meta:", 14));
  EXPECT_EQ(encode_object(""), B({1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Each family key is checked against the other families' prefixes, so a prefix scan of one family
// cannot pick up another family's keys.
TEST(ObjectKeys, FamiliesDoNotShareAPrefix) {
  ObjectId id = object_id("x");
  EXPECT_FALSE(starts_with(object_key(id), kMetaPrefix));
  EXPECT_FALSE(starts_with(metadata_key(id), kDataPrefix));
  EXPECT_FALSE(starts_with(object_key(id), kRefPrefix));
  EXPECT_FALSE(starts_with(metadata_key(id), kRefPrefix));
}

// The encoded value is format byte, 8-byte length field and content: 1 + 8 + 5 = 14 bytes for
// "hello".
TEST(ObjectData, RoundTripAndCorruptForms) {
  Bytes value = encode_object("hello");
  ASSERT_EQ(value.size(), 14u);
  auto content = decode_object(value);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "hello");

  Bytes longer = value;
  longer.push_back('!');  // one byte more than the length field says
  Bytes shorter = value.substr(0, value.size() - 1);
  Bytes wrong_format = value;
  wrong_format[0] = 2;
  // Each damaged form must give CorruptData with the one shared message; the all-0xFF length field
  // must be refused rather than trusted as a size.
  struct Case {
    const char* what;
    Bytes value;
  } cases[] = {
      {"one byte too many", longer},
      {"one byte too few", shorter},
      {"eight bytes only", B({1, 0, 0, 0, 0, 0, 0, 0})},
      {"format byte 2", wrong_format},
      {"huge length field", B({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  // Streaming c.what names the failing case in the test output.
  for (const auto& c : cases) {
    auto r = decode_object(c.value);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, Kind::CorruptData) << c.what;
    EXPECT_EQ(r.error().message(), "object data is corrupt or unsupported");
  }
}

// The key is the 13-byte reference prefix, a 4-byte length of the namespace, the namespace, a
// 4-byte length of the name and the name: 13 + 4 + 4 + 4 + 1 = 26; the namespace prefix is
// everything before the name length, 13 + 4 + 4 = 21.
TEST(ObjectReferences, KeyLayoutAndNamespacePrefix) {
  auto key = reference_key("docs", "a");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, Bytes("\xFFmlx:obj:ref:", 13) + B({0, 0, 0, 4}) + "docs" + B({0, 0, 0, 1}) + "a");
  EXPECT_EQ(key->size(), 26u);
  auto prefix = reference_namespace_prefix("docs");
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(*prefix, key->substr(0, 21));
  // The length field keeps one namespace's prefix off another's keys.
  auto other = reference_key("docsx", "a");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(starts_with(*other, *prefix));
}

// Every combination with an empty namespace or name is tried.
TEST(ObjectReferences, EmptyPartsAreRefused) {
  for (auto [ns, name] : {std::pair<BytesView, BytesView>{"", "a"}, {"a", ""}, {"", ""}}) {
    auto key = reference_key(ns, name);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().kind, Kind::EmptyReferenceName);
    EXPECT_EQ(key.error().message(), "object reference namespace/name must not be empty");
  }
  auto prefix = reference_namespace_prefix("");
  ASSERT_FALSE(prefix.ok());
  EXPECT_EQ(prefix.error().kind, Kind::EmptyReferenceName);
}

// The key must start with the namespace's own prefix, and the name length field must match exactly
// the bytes that remain.
TEST(ObjectReferences, DecodeName) {
  Bytes prefix = *reference_namespace_prefix("docs");
  auto own = decode_reference_name(*reference_key("docs", "name"), "docs");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, "name");

  // A zero name length decodes to an empty name, even though reference_key refuses to build such a
  // key.
  auto empty_name = decode_reference_name(prefix + B({0, 0, 0, 0}), "docs");
  ASSERT_TRUE(empty_name.ok());
  EXPECT_EQ(*empty_name, "");

  struct Case {
    const char* what;
    Bytes key;
  } corrupt[] = {
      {"key of another namespace", *reference_key("doc", "name")},
      {"length says more than present", prefix + B({0, 0, 0, 5}) + "name"},
      {"length says less than present", prefix + B({0, 0, 0, 3}) + "name"},
      {"no length field", prefix + B({0, 0})},
      {"bare prefix", prefix},
      {"shorter than the prefix", prefix.substr(0, 10)},
  };
  for (const auto& c : corrupt) {
    auto r = decode_reference_name(c.key, "docs");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, Kind::CorruptReference) << c.what;
    EXPECT_EQ(r.error().message(), "object reference is corrupt");
  }
  // An empty namespace argument reports EmptyReferenceName, not CorruptReference, whatever key it
  // is given.
  EXPECT_EQ(decode_reference_name(*reference_key("docs", "a"), "").error().kind, Kind::EmptyReferenceName);
}

// Metadata is built from an iterator range, so it keeps input order and duplicates until
// normalized.
Metadata pairs_of(std::vector<std::pair<std::string, std::string>> in) { return Metadata(in.begin(), in.end()); }

// "\xFF" sorts last because key bytes compare as unsigned, and "a" sorts before "ab" because a
// shorter prefix comes first.
TEST(ObjectMetadata, NormalizeSortsByUnsignedKeyBytes) {
  auto sorted = normalize_metadata(pairs_of({{"b", "1"}, {"\xFF", "3"}, {"ab", "4"}, {"a", "2"}}));
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(*sorted, pairs_of({{"a", "2"}, {"ab", "4"}, {"b", "1"}, {"\xFF", "3"}}));
  auto empty = normalize_metadata({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The limits shown are keys of 1 to 4096 bytes, values of 0 to 65536 bytes, and a total of 262144
// key and value bytes: four entries of 2 + 65534 = 65536 give exactly 262144, and a fifth gives
// 327680. The mixed cases fit a walk over entries in sorted key order that stops at the first
// fault. For example, the 4097-byte "z" key comes first in the input, but sorting moves the
// duplicate "a" pair ahead of it.
TEST(ObjectMetadata, LimitsAndFirstFaultWins) {
  std::string k2 = "kk";
  struct Case {
    const char* what;
    Metadata pairs;
    std::optional<Kind> fault;
  } cases[] = {
      {"key of 4096 bytes", pairs_of({{std::string(4096, 'k'), "v"}}), std::nullopt},
      {"key of 4097 bytes", pairs_of({{std::string(4097, 'k'), "v"}}), Kind::InvalidMetadata},
      {"empty key", pairs_of({{"", "v"}}), Kind::InvalidMetadata},
      {"value of 65536 bytes", pairs_of({{"k", std::string(65536, 'v')}}), std::nullopt},
      {"value of 65537 bytes", pairs_of({{"k", std::string(65537, 'v')}}), Kind::InvalidMetadata},
      {"empty value", pairs_of({{"k", ""}}), std::nullopt},
      {"total of exactly 262144",
       pairs_of({{"k1", std::string(65534, 'v')},
                 {"k2", std::string(65534, 'v')},
                 {"k3", std::string(65534, 'v')},
                 {"k4", std::string(65534, 'v')}}),
       std::nullopt},
      {"total above 262144",
       pairs_of({{"k1", std::string(65534, 'v')},
                 {"k2", std::string(65534, 'v')},
                 {"k3", std::string(65534, 'v')},
                 {"k4", std::string(65534, 'v')},
                 {"k5", std::string(65534, 'v')}}),
       Kind::InvalidMetadata},
      {"duplicate key", pairs_of({{"a", "1"}, {"a", "2"}}), Kind::DuplicateMetadataKey},
      {"duplicate before an over-long key", pairs_of({{"z" + std::string(4096, 'z'), "v"}, {"a", "1"}, {"a", "2"}}),
       Kind::DuplicateMetadataKey},
      {"over-long value before a duplicate", pairs_of({{"a", std::string(65537, 'v')}, {"b", "1"}, {"b", "2"}}),
       Kind::InvalidMetadata},
      {"duplicate wins over the total",
       pairs_of({{"k1", std::string(65534, 'v')},
                 {"k1", std::string(65534, 'v')},
                 {"k3", std::string(65534, 'v')},
                 {"k4", std::string(65534, 'v')},
                 {"k5", std::string(65534, 'v')}}),
       Kind::DuplicateMetadataKey},
  };
  // A case without a fault must succeed; otherwise its kind must match exactly.
  for (auto& c : cases) {
    auto r = normalize_metadata(c.pairs);
    if (!c.fault) {
      EXPECT_TRUE(r.ok()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, *c.fault) << c.what;
  }
  EXPECT_EQ(ObjectError::of(Kind::InvalidMetadata).message(), "object metadata is too large or invalid");
  EXPECT_EQ(ObjectError::of(Kind::DuplicateMetadataKey).message(), "object metadata contains a duplicate key");
}

// The layout is format byte 1, a little-endian u32 count, then for each entry the u32 key length,
// the u32 value length, the key and the value: 5 + (8 + 3) + (8 + 2) = 26 bytes here.
TEST(ObjectMetadata, EncodeLayout) {
  auto value = encode_metadata(pairs_of({{"a", "xy"}, {"bc", ""}}));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, B({1, 2, 0, 0, 0}) + B({1, 0, 0, 0, 2, 0, 0, 0}) + "axy" + B({2, 0, 0, 0, 0, 0, 0, 0}) + "bc");
  auto back = decode_metadata(*value);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, pairs_of({{"a", "xy"}, {"bc", ""}}));
}

// Builds one metadata entry by hand, in the same layout, so tests can store entries out of order,
// duplicated or empty-keyed.
Bytes entry(BytesView k, BytesView v) {
  Bytes out;
  put_u32_le(out, static_cast<uint32_t>(k.size()));
  put_u32_le(out, static_cast<uint32_t>(v.size()));
  out.append(k);
  out.append(v);
  return out;
}

// Decoding accepts stored entries in descending order and returns them sorted. Structural damage
// gives CorruptMetadata, but a stored duplicate or empty key gives the same kinds
// normalize_metadata reports for those faults.
TEST(ObjectMetadata, DecodeRules) {
  EXPECT_TRUE(decode_metadata(B({1, 0, 0, 0, 0}))->empty());

  auto descending = decode_metadata(B({1, 2, 0, 0, 0}) + entry("b", "1") + entry("a", "2"));
  ASSERT_TRUE(descending.ok());
  EXPECT_EQ(*descending, pairs_of({{"a", "2"}, {"b", "1"}}));

  struct Case {
    const char* what;
    Bytes value;
    Kind fault;
  } cases[] = {
      {"empty value", "", Kind::CorruptMetadata},
      {"four bytes", B({1, 0, 0, 0}), Kind::CorruptMetadata},
      {"format byte 2", B({2, 0, 0, 0, 0}), Kind::CorruptMetadata},
      {"trailing byte", B({1, 0, 0, 0, 0, 7}), Kind::CorruptMetadata},
      {"count 2 with one entry", B({1, 2, 0, 0, 0}) + entry("a", "1"), Kind::CorruptMetadata},
      {"lengths cut short", B({1, 1, 0, 0, 0, 1, 0, 0}), Kind::CorruptMetadata},
      {"key length overruns", B({1, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) + "a", Kind::CorruptMetadata},
      {"value length overruns", B({1, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) + "a",
       Kind::CorruptMetadata},
      // The maximum count in a five-byte value must fail, not reserve room for it.
      {"huge count, no entries", B({1, 0xFF, 0xFF, 0xFF, 0xFF}), Kind::CorruptMetadata},
      {"stored duplicate", B({1, 2, 0, 0, 0}) + entry("a", "1") + entry("a", "2"), Kind::DuplicateMetadataKey},
      {"stored empty key", B({1, 1, 0, 0, 0}) + entry("", "1"), Kind::InvalidMetadata},
  };
  for (const auto& c : cases) {
    auto r = decode_metadata(c.value);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.fault) << c.what;
  }
  EXPECT_EQ(ObjectError::of(Kind::CorruptMetadata).message(), "object metadata is corrupt or unsupported");
}

// The accepted form is an optional single sign, then one or more ASCII digits, leading zeros
// allowed, within the full int64 range including INT64_MIN. Whitespace, decimals, a bare sign,
// doubled signs and non-ASCII digits yield nullopt.
TEST(ObjectExpiry, Grammar) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"-5", -5},
      {"+7", 7},
      {"0012", 12},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7.0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"7a", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
  };
  // The text is quoted in the failure output, so leading and trailing spaces stay visible.
  for (const auto& c : cases) EXPECT_EQ(parse_expiry(c.text), c.value) << '"' << c.text << '"';
}

// The store kind prefixes the engine's own message text with "store error: ".
TEST(ObjectErrors, StoreCaseWrapsEngineText) {
  auto e = ObjectError::store(storage::EngineError::of(storage::EngineError::Kind::KeyTooLarge));
  EXPECT_EQ(e.message(), "store error: key is too large");
  EXPECT_EQ(ObjectError::of(Kind::NotFound).message(), "object does not exist");
  EXPECT_EQ(ObjectError::of(Kind::TooLarge).message(), "object is too large");
  EXPECT_EQ(ObjectError::of(Kind::ReferenceNameTooLong).message(), "object reference namespace/name is too long");
}

using storage::Store;

// The fixture's put records a failure and returns an empty ObjectId, so the test can go on.
// put_raw writes bytes under a key without the object encoders, which plants damaged records.
// reads and bytes_read load the storage read counters; tests compare differences, never absolute
// values.
class ObjectStoreTest : public orvane::testing::TempStore {
 protected:
  ObjectId put(BytesView content, Metadata meta = {}) {
    auto id = put_object_with_metadata(*store_, content, std::move(meta));
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : ObjectId{};
  }
  void put_raw(BytesView key, BytesView value) { raw_put(key, value); }
  uint64_t reads() const { return storage::object_reads().load(); }
  uint64_t bytes_read() const { return storage::object_bytes_read().load(); }
};

// Keeps the pairs in the given order, unsorted, so stored order shows whether normalization
// happened.
Metadata meta(std::initializer_list<std::pair<const char*, const char*>> in) {
  Metadata out;
  for (auto [k, v] : in) out.emplace_back(k, v);
  return out;
}

// Builds a well-formed metadata value holding only the expiry key; the result is dereferenced
// unchecked, and callers pass expiry texts that put_object_with_metadata would refuse.
Bytes expiry_meta_value(BytesView when) {
  return *encode_metadata(Metadata{{Bytes(kExpiresAtKey), Bytes(when)}});
}

// One transaction id and one commit cover both data and metadata; object_bytes_written is 7, the
// length of "payload", and after reopen the metadata comes back sorted.
TEST_F(ObjectStoreTest, NewObjectWithMetadataCommitsInOneTransaction) {
  uint64_t tx_before = store_->next_tx_id();
  uint64_t commits_before = store_->metrics().commits;
  ObjectId id = put("payload", meta({{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(id, object_id("payload"));
  EXPECT_EQ(store_->next_tx_id(), tx_before + 1);
  EXPECT_EQ(store_->metrics().commits, commits_before + 1);
  EXPECT_EQ(store_->metrics().object_puts, 1u);
  EXPECT_EQ(store_->metrics().object_bytes_written, 7u);

  reopen();
  auto info = object_info(*store_, id);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->size, 7u);
  EXPECT_EQ((*info)->metadata, meta({{"a", "1"}, {"b", "2"}}));
}

// Stored content appends no record and uses no transaction id, so the second put's metadata is
// dropped.
TEST_F(ObjectStoreTest, ExistingContentWritesNothingAndKeepsFirstMetadata) {
  ObjectId id = put("same", meta({{"k", "first"}}));
  uint64_t records = store_->metrics().records_appended;
  uint64_t tx = store_->next_tx_id();
  EXPECT_EQ(put("same", meta({{"k", "second"}})), id);
  EXPECT_EQ(put("same"), id);
  EXPECT_EQ(store_->metrics().records_appended, records);
  EXPECT_EQ(store_->next_tx_id(), tx);
  EXPECT_EQ(store_->metrics().object_puts, 1u);
  EXPECT_EQ((*object_info(*store_, id))->metadata, meta({{"k", "first"}}));

  // Invalid metadata is refused even though the content exists.
  auto bad = put_object_with_metadata(*store_, "same", Metadata{{Bytes(4097, 'k'), ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::InvalidMetadata);
}

// An offset at or past the end gives empty bytes, not an error, and UINT64_MAX offsets or limits
// must not wrap. Each successful chunk counts one read and the returned length in bytes; {3,
// UINT64_MAX} returns the 7 bytes from offset 3.
TEST_F(ObjectStoreTest, ReadsCountOnlySuccessfulReads) {
  ObjectId id = put("0123456789");
  struct Case {
    uint64_t offset, limit;
    const char* bytes;
  } cases[] = {
      {4, 3, "456"}, {8, 100, "89"}, {10, 5, ""}, {11, 5, ""}, {0, 0, ""}, {3, UINT64_MAX, "3456789"},
      {UINT64_MAX, UINT64_MAX, ""},
  };
  for (const auto& c : cases) {
    uint64_t r0 = reads(), b0 = bytes_read();
    auto chunk = get_object_chunk(*store_, id, c.offset, c.limit);
    ASSERT_TRUE(chunk.ok());
    ASSERT_TRUE(chunk->has_value());
    EXPECT_EQ(**chunk, c.bytes) << c.offset << "+" << c.limit;
    EXPECT_EQ(reads() - r0, 1u);
    EXPECT_EQ(bytes_read() - b0, std::string(c.bytes).size());
  }

  // Lookups of a missing object return no value and leave both read counters unchanged.
  uint64_t r0 = reads(), b0 = bytes_read();
  ObjectId missing = object_id("missing");
  EXPECT_FALSE(get_object(*store_, missing)->has_value());
  EXPECT_FALSE(get_object_chunk(*store_, missing, 0, 10)->has_value());
  EXPECT_FALSE(object_info(*store_, missing)->has_value());
  EXPECT_FALSE(*verify_object(*store_, missing));
  EXPECT_EQ(reads(), r0);
  EXPECT_EQ(bytes_read(), b0);

  // verify_object reads the whole 10-byte content, counting one read.
  EXPECT_TRUE(*verify_object(*store_, id));
  EXPECT_EQ(reads() - r0, 1u);
  EXPECT_EQ(bytes_read() - b0, 10u);
}

// "\x01garbage" has a format byte followed by 7 bytes, too short for the 8-byte length field.
// Every read refuses it without counting a read, and link_object refuses it too.
TEST_F(ObjectStoreTest, CorruptDataFailsReadsButNotPuts) {
  ObjectId id = object_id("content");
  put_raw(object_key(id), "\x01garbage");
  uint64_t r0 = reads();
  EXPECT_EQ(get_object(*store_, id).error().kind, Kind::CorruptData);
  EXPECT_EQ(get_object_chunk(*store_, id, 0, 1).error().kind, Kind::CorruptData);
  EXPECT_EQ(object_info(*store_, id).error().kind, Kind::CorruptData);
  EXPECT_EQ(verify_object(*store_, id).error().kind, Kind::CorruptData);
  EXPECT_EQ(link_object(*store_, "ns", "n", id).error().kind, Kind::CorruptData);
  EXPECT_EQ(reads(), r0);
  // put still succeeds when the data key holds a corrupt value.
  EXPECT_EQ(put("content"), id);

  // A well-formed value whose content does not hash to its key.
  ObjectId other = object_id("other");
  // verify_object reports the hash mismatch as a false result, not as an error.
  put_raw(object_key(other), encode_object("not other"));
  EXPECT_FALSE(*verify_object(*store_, other));
}

// The planted metadata has count 1 and no entry. The 3 data bytes are counted before the metadata
// fails, so object_info reads the data first.
TEST_F(ObjectStoreTest, CorruptMetadataFailsInfoAfterCountingTheRead) {
  ObjectId id = put("abc");
  put_raw(metadata_key(id), "\x01\x01\x00\x00\x00");
  uint64_t r0 = reads(), b0 = bytes_read();
  auto info = object_info(*store_, id);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind, Kind::CorruptMetadata);
  EXPECT_EQ(reads() - r0, 1u);
  EXPECT_EQ(bytes_read() - b0, 3u);
  EXPECT_TRUE(get_object(*store_, id)->has_value());
}

// A missing target gives NotFound even with an empty name, but with an existing target an empty
// namespace gives EmptyReferenceName. Linking an existing name again retargets it to b.
TEST_F(ObjectStoreTest, ReferencesLinkResolveUnlinkList) {
  ObjectId a = put("a"), b = put("b");
  EXPECT_EQ(link_object(*store_, "ns", "n", object_id("nothing")).error().kind, Kind::NotFound);
  EXPECT_EQ(link_object(*store_, "ns", "", object_id("nothing")).error().kind, Kind::NotFound);
  EXPECT_EQ(link_object(*store_, "", "n", a).error().kind, Kind::EmptyReferenceName);

  ASSERT_TRUE(link_object(*store_, "ns", "n", a).ok());
  ASSERT_TRUE(link_object(*store_, "ns", "n", b).ok());
  EXPECT_EQ(**resolve_object_ref(*store_, "ns", "n"), b);

  uint64_t records = store_->metrics().records_appended;
  // Unlinking an absent name returns false and appends no record.
  EXPECT_FALSE(*unlink_object(*store_, "ns", "other"));
  EXPECT_EQ(store_->metrics().records_appended, records);
  EXPECT_TRUE(*unlink_object(*store_, "ns", "n"));
  EXPECT_FALSE(resolve_object_ref(*store_, "ns", "n")->has_value());
  EXPECT_FALSE(*unlink_object(*store_, "ns", "n"));

  for (const char* name : {"b", "aa", "ab"}) ASSERT_TRUE(link_object(*store_, "ns", name, a).ok());
  ASSERT_TRUE(link_object(*store_, "nsx", "a0", a).ok());
  ASSERT_TRUE(link_object(*store_, "n", "a1", a).ok());
  // The "nsx" and "n" references share leading text with "ns" but must not be listed. Names come
  // back sorted and filtered by the name prefix.
  auto names = [&](BytesView prefix) {
    std::vector<Bytes> out;
    auto refs = list_object_refs(*store_, "ns", prefix);
    EXPECT_TRUE(refs.ok());
    for (const auto& r : *refs) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(names(""), (std::vector<Bytes>{"aa", "ab", "b"}));
  EXPECT_EQ(names("a"), (std::vector<Bytes>{"aa", "ab"}));
  EXPECT_EQ(names("zz"), std::vector<Bytes>{});
  EXPECT_EQ(list_object_refs(*store_, "", "").error().kind, Kind::EmptyReferenceName);
}

// "short" is not a valid object id, so resolving it, or listing the whole namespace, gives
// CorruptReference.
TEST_F(ObjectStoreTest, CorruptReferenceValues) {
  ObjectId a = put("a");
  ASSERT_TRUE(link_object(*store_, "ns", "good", a).ok());
  put_raw(*reference_key("ns", "bad"), "short");
  EXPECT_EQ(resolve_object_ref(*store_, "ns", "bad").error().kind, Kind::CorruptReference);
  EXPECT_EQ(list_object_refs(*store_, "ns", "").error().kind, Kind::CorruptReference);
  // Names the prefix skips are not examined.
  auto kept = list_object_refs(*store_, "ns", "go");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 1u);
  // Both sweeps refuse before writing anything, the report-only collector too.
  uint64_t records = store_->metrics().records_appended;
  // With limit 0 the collector writes nothing, yet it still refuses. No sweep is counted in
  // object_gc_runs while any refuses.
  EXPECT_EQ(gc_orphan_objects(*store_, 0).error().kind, Kind::CorruptReference);
  EXPECT_EQ(gc_orphan_objects(*store_, 10).error().kind, Kind::CorruptReference);
  EXPECT_EQ(purge_expired_objects(*store_, 0, 0).error().kind, Kind::CorruptReference);
  EXPECT_EQ(store_->metrics().records_appended, records);
  EXPECT_EQ(store_->metrics().object_gc_runs, 0u);
}

// A run with limit 5 on an empty store counts in object_gc_runs. A run with limit 0 only reports
// and does not count.
TEST_F(ObjectStoreTest, CollectorRemovesUnreferencedInIdentifierOrder) {
  auto empty = gc_orphan_objects(*store_, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->scanned + empty->referenced + empty->removed, 0u);
  EXPECT_EQ(store_->metrics().object_gc_runs, 1u);
  ASSERT_TRUE(gc_orphan_objects(*store_, 0).ok());
  EXPECT_EQ(store_->metrics().object_gc_runs, 1u);

  // "kept" is linked under two namespaces but counts once as referenced. The other three are
  // orphans, sorted so the test knows which the collector reaches first.
  std::vector<ObjectId> ids = {put("one"), put("two"), put("three"), put("kept")};
  ASSERT_TRUE(link_object(*store_, "x", "k", ids[3]).ok());
  ASSERT_TRUE(link_object(*store_, "y", "k", ids[3]).ok());
  std::vector<ObjectId> orphans(ids.begin(), ids.begin() + 3);
  std::sort(orphans.begin(), orphans.end());

  auto report = gc_orphan_objects(*store_, 0);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->scanned, 4u);
  EXPECT_EQ(report->referenced, 1u);
  EXPECT_EQ(report->removed, 0u);

  uint64_t deletes = store_->metrics().deletes;
  // Limit 2 removes the two smallest orphan ids; the third survives until the next run.
  report = gc_orphan_objects(*store_, 2);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->scanned, 4u);
  EXPECT_EQ(report->removed, 2u);
  // Data and metadata keys are deleted for each object, metadata or not.
  EXPECT_EQ(store_->metrics().deletes - deletes, 4u);
  EXPECT_FALSE(get_object(*store_, orphans[0])->has_value());
  EXPECT_FALSE(get_object(*store_, orphans[1])->has_value());
  EXPECT_TRUE(get_object(*store_, orphans[2])->has_value());
  EXPECT_EQ(store_->metrics().object_gc_runs, 2u);
  EXPECT_EQ(store_->metrics().object_gc_removed, 2u);

  report = gc_orphan_objects(*store_, 100);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_TRUE(get_object(*store_, ids[3])->has_value());
  reopen();
  EXPECT_FALSE(get_object(*store_, orphans[2])->has_value());
  EXPECT_TRUE(get_object(*store_, ids[3])->has_value());
}

// The data key is too short to hold an id, which fails the removing collector and purge but not
// the report-only run.
TEST_F(ObjectStoreTest, MalformedDataKeyFailsTheSweeps) {
  put("a");
  put_raw(Bytes(kDataPrefix) + "short", "");
  // The report-only collector examines no key.
  EXPECT_TRUE(gc_orphan_objects(*store_, 0).ok());
  EXPECT_EQ(gc_orphan_objects(*store_, 10).error().kind, Kind::CorruptData);
  EXPECT_EQ(purge_expired_objects(*store_, 0, 0).error().kind, Kind::CorruptData);
}

// Expired means an expiry at or below now=100, so 100, +50, -5 and 1 count, 4 in all. 101, other
// keys and no metadata do not. The linked object counts as referenced, and limit 1 removes one.
TEST_F(ObjectStoreTest, PurgeRemovesExpiredUnreferenced) {
  ObjectId e1 = put("e1", meta({{"expires_at_unix", "100"}}));
  ObjectId e2 = put("e2", meta({{"expires_at_unix", "+50"}, {"other", "x"}}));
  ObjectId e3 = put("e3", meta({{"expires_at_unix", "-5"}}));
  ObjectId later = put("later", meta({{"expires_at_unix", "101"}}));
  ObjectId plain = put("plain", meta({{"expires", "1"}}));
  ObjectId bare = put("bare");
  ObjectId named = put("named", meta({{"expires_at_unix", "1"}}));
  ASSERT_TRUE(link_object(*store_, "ns", "n", named).ok());

  auto report = purge_expired_objects(*store_, 100, 1);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->scanned, 7u);
  EXPECT_EQ(report->expired, 4u);
  EXPECT_EQ(report->referenced, 1u);
  EXPECT_EQ(report->removed, 1u);

  // Unlike the collector, purge with limit 0 is not report-only: it removes both remaining
  // unreferenced expired objects. object_gc_runs and object_gc_removed accumulate across purge
  // runs too.
  report = purge_expired_objects(*store_, 100, 0);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->expired, 3u);
  EXPECT_EQ(report->removed, 2u);
  for (const ObjectId& id : {e1, e2, e3}) EXPECT_FALSE(get_object(*store_, id)->has_value());
  for (const ObjectId& id : {later, plain, bare, named}) EXPECT_TRUE(get_object(*store_, id)->has_value());
  EXPECT_FALSE(store_->contains_key(metadata_key(e1)));
  EXPECT_EQ(store_->metrics().object_gc_runs, 2u);
  EXPECT_EQ(store_->metrics().object_gc_removed, 3u);

  // Once unlinked, the expired object becomes removable.
  ASSERT_TRUE(unlink_object(*store_, "ns", "n").ok());
  report = purge_expired_objects(*store_, 100, 0);
  EXPECT_EQ(report->removed, 1u);
  EXPECT_FALSE(get_object(*store_, named)->has_value());
}

// Puts refuse such values (see PutRefusesAnExpiryThatPurgeCannotRead); a file
// may hold them all the same, written by hand or by an earlier version.
TEST_F(ObjectStoreTest, UnparsableExpiryOrMetadataFailsEveryPurge) {
  // An expiry text the grammar refuses makes every purge fail with CorruptMetadata, whatever the
  // limit, before any record is written or any run counted.
  ObjectId id = put("x");
  put_raw(metadata_key(id), expiry_meta_value("7.0"));
  uint64_t records = store_->metrics().records_appended;
  for (uint64_t limit : {0, 1, 100}) {
    auto r = purge_expired_objects(*store_, 1000, limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::CorruptMetadata);
  }
  EXPECT_EQ(store_->metrics().records_appended, records);
  EXPECT_EQ(store_->metrics().object_gc_runs, 0u);

  // A valid value followed by a trailing byte fails structurally, with the same kind.
  put_raw(metadata_key(id), expiry_meta_value("5") + "x");
  EXPECT_EQ(purge_expired_objects(*store_, 1000, 0).error().kind, Kind::CorruptMetadata);
  // The collector never reads metadata and can remove it.
  EXPECT_EQ(gc_orphan_objects(*store_, 10)->removed, 1u);
  EXPECT_TRUE(purge_expired_objects(*store_, 1000, 0).ok());
}

// An expiry value that purge could not read is refused before anything is
// written, also for content already stored; purge goes on working.
TEST_F(ObjectStoreTest, PutRefusesAnExpiryThatPurgeCannotRead) {
  // For each unreadable text, both new and stored content are refused with InvalidExpiry. No
  // record is appended and no transaction id is used, so the stored-content shortcut still checks
  // the expiry.
  const ObjectId stored = put("stored");
  const char* const unreadable[] = {"soon", "7.0", " 7", "+", "", "9223372036854775808",
                                    "\xD9\xA1\xD9\xA2\xD9\xA3",  // Arabic-Indic digits 1 2 3
                                    "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",  // full-width digits 1 2 3
                                    "12\xFF"};
  for (const char* when : unreadable) {
    const uint64_t records = store_->metrics().records_appended;
    const uint64_t tx = store_->next_tx_id();
    for (const char* content : {"fresh", "stored"}) {
      auto r = put_object_with_metadata(*store_, content, meta({{"a", "1"}, {"expires_at_unix", when}}));
      ASSERT_FALSE(r.ok()) << to_hex(when);
      EXPECT_EQ(r.error().kind, Kind::InvalidExpiry) << to_hex(when);
    }
    EXPECT_EQ(store_->metrics().records_appended, records);
    EXPECT_EQ(store_->next_tx_id(), tx);
  }
  // The refused puts left no data for "fresh" and added no metadata to "stored".
  EXPECT_FALSE(store_->contains_key(object_key(object_id("fresh"))));
  EXPECT_FALSE(store_->contains_key(metadata_key(object_id("fresh"))));
  EXPECT_FALSE(store_->contains_key(metadata_key(stored)));
  EXPECT_EQ(store_->metrics().object_puts, 1u);
  EXPECT_EQ(ObjectError::of(Kind::InvalidExpiry).message(),
            "object metadata expires_at_unix must be a decimal integer of Unix seconds: an optional + or - and "
            "ASCII digits, within the signed 64-bit range");

  // Only the expiry key is judged, and the grammar is purge's own.
  put("other key", meta({{"expires_at", "soon"}}));
  // INT64_MIN is a valid expiry, due at now 0, while "expires_at" is not the expiry key and is
  // never parsed.
  ObjectId due = put("due", meta({{"expires_at_unix", "-9223372036854775808"}}));
  auto report = purge_expired_objects(*store_, 0, 0);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->removed, 1u);
  EXPECT_FALSE(get_object(*store_, due)->has_value());
  EXPECT_TRUE(check_expiry(meta({{"expires_at_unix", "+7"}})).ok());
}

}  // namespace
}  // namespace orvane::objects
