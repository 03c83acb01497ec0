// Keys, stored formats and error texts of the collection module.

#include "collections/collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/huge_view.h"
#include "core/temp_store.h"
#include "storage/engine/cdc.h"

namespace orvane::collections {
namespace {

using Kind = CollectionError::Kind;

// Bytes from hexadecimal digits; spaces are ignored.
Bytes hex(std::string_view text) {
  // Only spaces are stripped. Each pair of digits becomes one byte, and a lone trailing digit is
  // dropped. std::stoi throws on a pair that is not hexadecimal.
  std::string digits;
  for (char ch : text) {
    if (ch != ' ') digits.push_back(ch);
  }
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using orvane::testing::HugeView;

// If the result unexpectedly succeeded, the EXPECT_FALSE already fails the test, and Kind::Store
// is returned only so there is something to compare. Tests that expect Kind::Store therefore still
// fail on success, through that EXPECT_FALSE.
template <class T>
Kind error_of(const CollectionResult<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? Kind::Store : r.error().kind;
}

// Every key is its family's byte prefix followed by components, each as a 4-byte big-endian length
// and its bytes. For the migration key, the two versions are themselves components of length 4
// holding big-endian numbers. An empty component still writes its zero length, as the index value
// prefix and the empty record key show.
TEST(CollectionKeys, LayoutsOfEveryFamily) {
  const Bytes c = "c";
  struct Case {
    const char* what;
    CollectionResult<Bytes> key;
    Bytes expected;
  };
  Case cases[] = {
      {"definition", meta_key(c), Bytes("\xFFmlx:col:meta:", 14) + hex("00000001 63")},
      {"migration", migration_key(c, 1, 2),
       Bytes("\xFFmlx:col:migration:", 19) + hex("00000001 63 00000004 00000001 00000004 00000002")},
      {"migration prefix", migration_prefix(c), Bytes("\xFFmlx:col:migration:", 19) + hex("00000001 63")},
      {"index declaration", index_meta_key(c, "i"), Bytes("\xFFmlx:col:index-meta:", 20) + hex("00000001 63 00000001 69")},
      {"index entry", index_entry_key(c, "i", "v", "p"),
       Bytes("\xFFmlx:col:index:", 15) + hex("00000001 63 00000001 69 00000001 76 00000001 70")},
      {"index value prefix", index_value_prefix(c, "i", ""),
       Bytes("\xFFmlx:col:index:", 15) + hex("00000001 63 00000001 69 00000000")},
      {"record with empty key", record_key(c, ""), Bytes("\xFFmlx:col:record:", 16) + hex("00000001 63 00000000")},
      {"record prefix", record_prefix(c), Bytes("\xFFmlx:col:record:", 16) + hex("00000001 63")},
  };
  // ASSERT stops at the first family that fails to build, so value() is never called on an error.
  for (auto& k : cases) {
    ASSERT_TRUE(k.key.ok()) << k.what;
    EXPECT_EQ(to_hex(k.key.value()), to_hex(k.expected)) << k.what;
  }
}

// Name "ab" is stated with length 2, so its keys cannot begin with the length-1 prefix of "a". The
// primary key "bx" under "a" still matches, because the prefix ends after the name.
TEST(CollectionKeys, LengthPrefixSeparatesCollectionsWhoseNamesShareAPrefix) {
  Bytes under_a = record_prefix("a").value();
  EXPECT_FALSE(starts_with(record_key("ab", "x").value(), under_a));
  EXPECT_TRUE(starts_with(record_key("a", "bx").value(), under_a));
}

// A view longer than a 4-byte length can state must be refused with ComponentTooLarge, whether it
// is a name, a primary key, an index value or a record value. Without enough address space for
// such a view the test is skipped rather than failed.
TEST(CollectionKeys, ComponentOverU32IsRefusedBeforeAnythingIsRead) {
  HugeView huge;
  if (!huge.ok()) GTEST_SKIP() << "no address space for the oversized view";
  EXPECT_EQ(error_of(record_key("c", huge.view())), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(index_entry_key("c", "i", huge.view(), "p")), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(meta_key(huge.view())), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(encode_record_value(huge.view(), {})), Kind::ComponentTooLarge);
}

// Seven bytes is the smallest stored record. They are a format byte 01, a 4-byte little-endian
// value length of zero and a 2-byte little-endian item count of zero.
TEST(RecordCodec, EmptyRecordIsSevenBytesAndRoundTrips) {
  Bytes encoded = encode_record_value("", {}).value();
  EXPECT_EQ(to_hex(encoded), "01000000000000");
  auto decoded = decode_record_value(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), StoredRecord{});
}

// Each item is a 2-byte little-endian name length and name, then a 4-byte little-endian value
// length and value. Items are stored in call order: the empty item is kept, and the repeated item
// is not merged.
TEST(RecordCodec, ItemsKeepOrderEmptiesAndRepeats) {
  std::vector<IndexValue> items = {{"email", "ann"}, {"", ""}, {"email", "ann"}};
  Bytes encoded = encode_record_value("pay", items).value();
  EXPECT_EQ(to_hex(encoded),
            "01" "03000000" "0300" "706179"
            "0500" "656d61696c" "03000000" "616e6e"
            "0000" "00000000"
            "0500" "656d61696c" "03000000" "616e6e");
  auto decoded = decode_record_value(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->value, "pay");
  EXPECT_EQ(decoded->indexes, items);
}

// Item names are limited by their 2-byte length field, so 65535 bytes is accepted and 65536 is
// refused.
TEST(RecordCodec, EncodeLimits) {
  EXPECT_TRUE(encode_record_value("", {{Bytes(65535, 'n'), "v"}}).ok());
  EXPECT_EQ(error_of(encode_record_value("", {{Bytes(65536, 'n'), "v"}})), Kind::ComponentTooLarge);

  // 65535 items is the largest count the 2-byte count field can hold.
  std::vector<IndexValue> many(65535, IndexValue{"i", ""});
  EXPECT_TRUE(encode_record_value("", many).ok());
  // The count is refused before any item is looked at.
  many.push_back(IndexValue{Bytes(65536, 'n'), ""});
  // The extra item also has an oversized name, so getting TooManyIndexes rather than
  // ComponentTooLarge proves the count is checked first.
  EXPECT_EQ(error_of(encode_record_value("", many)), Kind::TooManyIndexes);
}

// Each case must come back as CorruptRecord, none as a crash or a partial record. The "near u32
// max" case checks that position plus stated length cannot wrap around. The count cases check that
// items are read only as far as bytes exist.
TEST(RecordCodec, DecodeRejectsMalformedValues) {
  const Bytes good = encode_record_value("v", {{"i", "x"}}).value();
  struct Case {
    const char* what;
    Bytes value;
  };
  Case cases[] = {
      {"empty", ""},
      {"six bytes", hex("010000000000")},
      {"format byte 2", hex("02000000000000")},
      {"trailing byte after the last item", good + "z"},
      {"value length past the end", hex("01 05000000 0000 6162")},
      {"value length near u32 max", hex("01 ffffffff 0000 61")},
      {"count larger than the items present", hex("01 00000000 0200 0100 69 00000000")},
      {"huge count with no items", hex("01 00000000 ffff")},
      {"item cut inside the name length", hex("01 00000000 0100 01")},
      {"name length past the end", hex("01 00000000 0100 0500 6162")},
      {"index value length past the end", hex("01 00000000 0100 0100 69 ffffffff 61")},
      {"index value length missing", hex("01 00000000 0100 0100 69 0000")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_record_value(c.value)), Kind::CorruptRecord) << c.what;
  }
}

// A definition is a format byte, a 4-byte little-endian version, then a 4-byte little-endian codec
// length and codec. With an empty codec that is nine bytes.
TEST(DefinitionCodec, LayoutRoundTripAndFaults) {
  Bytes empty_codec = encode_collection_definition({7, ""}).value();
  EXPECT_EQ(to_hex(empty_codec), "010700000000000000");
  EXPECT_EQ(decode_collection_definition(empty_codec).value(), (CollectionDefinition{7, ""}));
  Bytes with_codec = encode_collection_definition({1, "bytes"}).value();
  EXPECT_EQ(decode_collection_definition(with_codec).value(), (CollectionDefinition{1, "bytes"}));

  // The decoder needs the stated length to use up exactly the rest of the bytes: a spare byte is
  // as corrupt as a missing one.
  Bytes faults[] = {
      hex("01070000000000000000"),  // ten bytes stating an empty codec
      hex("020700000000000000"),    // format byte 2
      hex("0107000000000000"),      // eight bytes
      hex("01070000000500000061"),  // codec length past the end
      "",
  };
  for (const auto& f : faults) EXPECT_EQ(error_of(decode_collection_definition(f)), Kind::CorruptMetadata) << to_hex(f);
}

// The stored order is the format byte, then from, then to, then the codec length and codec,
// although the struct lists the codec first. Thirteen bytes is the minimum, so twelve is too
// short.
TEST(MigrationCodec, LayoutRoundTripAndFaults) {
  Bytes encoded = encode_collection_migration({"k", 1, 3}).value();
  EXPECT_EQ(to_hex(encoded), "01" "01000000" "03000000" "01000000" "6b");
  EXPECT_EQ(decode_collection_migration(encoded).value(), (CollectionMigration{"k", 1, 3}));
  // The encoder writes what it is given; the decoder insists on to > from.
  Bytes equal = encode_collection_migration({"", 2, 2}).value();
  Bytes backwards = encode_collection_migration({"", 3, 2}).value();
  Bytes faults[] = {equal, backwards, encoded + "x", encoded.substr(0, 12), hex("02 01000000 03000000 00000000")};
  for (const auto& f : faults) EXPECT_EQ(error_of(decode_collection_migration(f)), Kind::CorruptMetadata) << to_hex(f);
}

// A declaration is exactly two bytes: format 01 and a flag that is 00 or 01. Any other flag,
// format, length or an empty value is CorruptMetadata.
TEST(IndexDeclaration, OnlyTheTwoValidForms) {
  EXPECT_EQ(to_hex(encode_index_declaration(false)), "0100");
  EXPECT_EQ(to_hex(encode_index_declaration(true)), "0101");
  EXPECT_FALSE(decode_index_declaration(hex("0100")).value());
  EXPECT_TRUE(decode_index_declaration(hex("0101")).value());
  for (const Bytes& bad : {hex("0102"), hex("0200"), hex("010100"), hex("01"), Bytes()}) {
    EXPECT_EQ(error_of(decode_index_declaration(bad)), Kind::CorruptMetadata) << to_hex(bad);
  }
}

// The key must start with the collection's record prefix. The 4-byte length after it must equal
// exactly the number of bytes that follow, so an empty primary key decodes from a stated length of
// zero.
TEST(RecordPrimaryKey, RecoveredOnlyFromAWellFormedKey) {
  const Bytes prefix = record_prefix("c").value();
  EXPECT_EQ(decode_record_primary_key(prefix, record_key("c", "pk").value()).value(), "pk");
  EXPECT_EQ(decode_record_primary_key(prefix, record_key("c", "").value()).value(), "");
  struct Case {
    const char* what;
    Bytes key;
  };
  Case cases[] = {
      {"another collection", record_key("d", "pk").value()},
      {"stated length too long", prefix + hex("00000003 6162")},
      {"stated length too short", prefix + hex("00000001 6162")},
      {"length cut short", prefix + hex("000000")},
      {"nothing after the prefix", prefix},
  };
  // A key from collection "d" fails like a damaged one, since its prefix differs.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_record_primary_key(prefix, c.key)), Kind::CorruptMetadata) << c.what;
  }
}

// Each kind without extra data maps to one fixed text, and the test compares whole strings.
TEST(CollectionErrorText, FixedTexts) {
  struct Case {
    Kind kind;
    const char* text;
  };
  Case cases[] = {
      {Kind::CollectionNotFound, "collection does not exist"},
      {Kind::IndexNotFound, "index does not exist"},
      {Kind::EmptyName, "collection/index name must not be empty"},
      {Kind::EmptyPrimaryKey, "primary key must not be empty"},
      {Kind::ComponentTooLarge, "collection component is too large"},
      {Kind::TooManyIndexes, "record has too many indexes"},
      {Kind::SchemaVersionNotIncreasing, "schema version must increase"},
      {Kind::CorruptMetadata, "collection metadata is corrupt or unsupported"},
      {Kind::CorruptRecord, "collection record is corrupt or unsupported"},
  };
  // CollectionError::of builds an error from a kind alone.
  for (const auto& c : cases) EXPECT_EQ(CollectionError::of(c.kind).message(), c.text);
  // The violated index is carried but not shown.
  auto violation = CollectionError::of(Kind::UniqueViolation);
  violation.index_name = "email";
  EXPECT_EQ(violation.message(), "unique index violation");
  EXPECT_EQ(violation.index_name, "email");
}

// ---- Operations on an open store ---------------------------------------------

class CollectionOps : public testing::TempStore {
 protected:
  // Creates collection "c" with a non-unique index "i" and a unique index "u".
  void standard_collection() {
    ASSERT_TRUE(create_collection(store(), "c", {1, "bytes"}).value());
    ASSERT_TRUE(define_index(store(), "c", {"i", false}).value());
    ASSERT_TRUE(define_index(store(), "c", {"u", true}).value());
  }

  // Keeps only primary keys, in the order the call returned them, so order checks compare these
  // lists.
  std::vector<Bytes> keys_of(const std::vector<CollectionRecord>& records) {
    std::vector<Bytes> out;
    for (const auto& r : records) out.push_back(r.primary_key);
    return out;
  }

  // A failed query is reported and yields an empty list, so a following comparison fails as well.
  std::vector<Bytes> exact(BytesView index, BytesView value) {
    auto found = query_index_exact(store(), "c", index, value);
    EXPECT_TRUE(found.ok());
    return found.ok() ? keys_of(found.value()) : std::vector<Bytes>{};
  }

  // Every index entry key of collection "c", in key order.
  std::vector<Bytes> entries() {
    std::vector<Bytes> out;
    // The prefix covers every index of "c" but not collection "cc", because the name is
    // length-prefixed.
    Bytes prefix = component_key(kIndexEntryPrefix, {"c"}).value();
    // The callback returns true for every key so that the walk visits all of them.
    store().walk_prefix(prefix, false, [&](BytesView k, BytesView) {
      out.emplace_back(k);
      return true;
    });
    return out;
  }
};

// The empty name is refused before a transaction starts, so the tx id and the key count stay
// unchanged.
TEST_F(CollectionOps, CreateCollectionChecksNameAndNeverOverwrites) {
  uint64_t tx_before = store().next_tx_id();
  EXPECT_EQ(error_of(create_collection(store(), "", {1, "x"})), Kind::EmptyName);
  EXPECT_EQ(store().next_tx_id(), tx_before);
  EXPECT_EQ(store().key_count(), 0u);

  EXPECT_TRUE(create_collection(store(), "users", {1, "bytes"}).value());
  // A second create returns false and keeps the first definition, even though version and codec
  // differ.
  EXPECT_FALSE(create_collection(store(), "users", {7, "json"}).value());
  EXPECT_EQ(collection_definition(store(), "users").value(), (CollectionDefinition{1, "bytes"}));
  EXPECT_EQ(collection_definition(store(), "other").value(), std::nullopt);
  // Lookups of a missing or empty name give nullopt, not an error.
  EXPECT_EQ(collection_definition(store(), "").value(), std::nullopt);

  // One byte is shorter than the nine-byte minimum of a definition.
  raw_put(meta_key("bad").value(), "\x01");
  EXPECT_EQ(error_of(collection_definition(store(), "bad")), Kind::CorruptMetadata);
}

// The version update succeeds only when from equals the stored version. A mismatch returns false;
// it is not an error.
TEST_F(CollectionOps, SchemaMigrationIsACompareAndSet) {
  EXPECT_EQ(error_of(migrate_collection_schema(store(), "c", 1, 2, "k")), Kind::CollectionNotFound);
  ASSERT_TRUE(create_collection(store(), "c", {1, "bytes"}).value());

  EXPECT_FALSE(migrate_collection_schema(store(), "c", 2, 3, "k").value());
  // When from matches, to must be greater, otherwise SchemaVersionNotIncreasing.
  EXPECT_EQ(error_of(migrate_collection_schema(store(), "c", 1, 1, "k")), Kind::SchemaVersionNotIncreasing);
  EXPECT_FALSE(migrate_collection_schema(store(), "c", 2, 1, "k").value());  // version test first
  EXPECT_TRUE(migrate_collection_schema(store(), "c", 1, 3, "k").value());
  EXPECT_EQ(collection_definition(store(), "c").value(), (CollectionDefinition{3, "k"}));
  // The codec may change to empty along with the version.
  EXPECT_TRUE(migrate_collection_schema(store(), "c", 3, 300, "").value());
  EXPECT_EQ(collection_definition(store(), "c").value(), (CollectionDefinition{300, ""}));

  // After reopening, the migration history must still list both steps, in the order they were
  // applied.
  reopen();
  auto migrations = collection_migrations(store(), "c");
  ASSERT_TRUE(migrations.ok());
  EXPECT_EQ(migrations.value(), (std::vector<CollectionMigration>{{"k", 1, 3}, {"", 3, 300}}));
  // A collection that never existed has an empty history rather than an error.
  EXPECT_TRUE(collection_migrations(store(), "never").value().empty());

  // A stored migration with to not above from makes the whole listing fail, even among good
  // entries.
  raw_put(migration_key("c", 400, 500).value(), encode_collection_migration({"", 5, 5}).value());
  EXPECT_EQ(error_of(collection_migrations(store(), "c")), Kind::CorruptMetadata);

  // Format byte 2 is unsupported, so the compare step fails on reading the definition.
  raw_put(meta_key("bad").value(), "\x02");
  EXPECT_EQ(error_of(migrate_collection_schema(store(), "bad", 1, 2, "")), Kind::CorruptMetadata);
}

// The collection is looked up before the index name is checked, so an empty index name on a
// missing collection reports CollectionNotFound.
TEST_F(CollectionOps, DefineIndexCheckOrderAndFirstFlagStays) {
  EXPECT_EQ(error_of(define_index(store(), "c", {"", false})), Kind::CollectionNotFound);
  EXPECT_EQ(error_of(define_index(store(), "", {"i", false})), Kind::CollectionNotFound);
  ASSERT_TRUE(create_collection(store(), "c", {1, ""}).value());
  EXPECT_EQ(error_of(define_index(store(), "c", {"", false})), Kind::EmptyName);
  EXPECT_TRUE(define_index(store(), "c", {"i", false}).value());
  // A repeated declaration returns false and keeps the first unique flag.
  EXPECT_FALSE(define_index(store(), "c", {"i", true}).value());
  EXPECT_FALSE(index_definition(store(), "c", "i").value().unique);
  EXPECT_EQ(error_of(index_definition(store(), "c", "j")), Kind::IndexNotFound);
}

TEST_F(CollectionOps, IndexDeclarationIsAnOrdinaryCommittedWrite) {
  ASSERT_TRUE(create_collection(store(), "c", {1, ""}).value());
  const Bytes key = index_meta_key("c", "u").value();
  ASSERT_TRUE(define_index(store(), "c", {"u", true}).value());

  // Visible at once, recorded in the change feed of its own transaction...
  EXPECT_TRUE(index_definition(store(), "c", "u").value().unique);
  bool recorded = false;
  // Scans the change feed for an entry whose key is the declaration's key. Entries that fail to
  // decode are passed over.
  store().walk_prefix(storage::cdc::kChangePrefix, false, [&](BytesView, BytesView value) {
    auto change = storage::cdc::decode_change(value);
    recorded |= change.ok() && change->key == key;
    return true;
  });
  EXPECT_TRUE(recorded);
  // ...and durable.
  reopen();
  EXPECT_TRUE(index_definition(store(), "c", "u").value().unique);

  // The file quota applies to it like to any other write.
  storage::StoreOptions tight;
  // With the quota at the current file size, any write that grows the file is refused.
  tight.max_bytes = std::filesystem::file_size(path_);
  reopen(tight);
  auto refused = define_index(store(), "c", {"v", false});
  ASSERT_EQ(error_of(refused), Kind::Store);
  // Engine errors are wrapped with the "store error: " prefix ahead of the engine's own text.
  EXPECT_EQ(refused.error().message(), "store error: store storage quota exceeded: maximum " +
                                           std::to_string(*tight.max_bytes) + " bytes");
  // Reopening without the tight quota shows that the refused declaration left nothing.
  reopen();
  EXPECT_EQ(error_of(index_definition(store(), "c", "v")), Kind::IndexNotFound);
}

// Checks run in this order: collection, primary key, declaration of each item, item count. Stored
// data is read after that.
TEST_F(CollectionOps, UpsertCheckOrder) {
  EXPECT_EQ(error_of(upsert_record(store(), "c", "", "v", {})), Kind::CollectionNotFound);
  standard_collection();
  EXPECT_EQ(error_of(upsert_record(store(), "c", "", "v", {})), Kind::EmptyPrimaryKey);

  // An undeclared item fails the call even after valid ones; nothing is stored.
  EXPECT_EQ(error_of(upsert_record(store(), "c", "a", "v", {{"i", "x"}, {"nope", "y"}})), Kind::IndexNotFound);
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);
  EXPECT_TRUE(entries().empty());

  // The count limit is met only after the declaration checks.
  std::vector<IndexValue> too_many(65536, IndexValue{"i", "x"});
  EXPECT_EQ(error_of(upsert_record(store(), "c", "a", "v", too_many)), Kind::TooManyIndexes);
  // The same count with one undeclared item reports IndexNotFound, which shows the declarations
  // are checked first.
  too_many.front() = IndexValue{"nope", "x"};
  EXPECT_EQ(error_of(upsert_record(store(), "c", "a", "v", too_many)), Kind::IndexNotFound);

  // Flag byte 02 is not a valid declaration.
  raw_put(index_meta_key("c", "bad").value(), "\x01\x02");
  EXPECT_EQ(error_of(upsert_record(store(), "c", "a", "v", {{"bad", "x"}})), Kind::CorruptMetadata);
  // Upsert reads the old record to remove its entries, so a corrupt old value fails the call.
  raw_put(record_key("c", "z").value(), "\x01");
  EXPECT_EQ(error_of(upsert_record(store(), "c", "z", "v", {})), Kind::CorruptRecord);
}

// A unique value held by another primary key is refused, and the error names the index.
TEST_F(CollectionOps, UniqueIndexConflictsOnlyWithOtherPrimaryKeys) {
  standard_collection();
  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {{"u", "x"}}).ok());
  auto clash = upsert_record(store(), "c", "b", "2", {{"u", "x"}});
  ASSERT_EQ(error_of(clash), Kind::UniqueViolation);
  EXPECT_EQ(clash.error().index_name, "u");
  EXPECT_EQ(get_record(store(), "c", "b").value(), std::nullopt);

  // Re-upserting by the holder itself is allowed. Moving the holder to "y" removes its "x" entry,
  // so "b" can then take "x".
  EXPECT_TRUE(upsert_record(store(), "c", "a", "1b", {{"u", "x"}}).ok());  // same holder again
  EXPECT_TRUE(upsert_record(store(), "c", "a", "1c", {{"u", "y"}}).ok());  // frees x
  EXPECT_TRUE(upsert_record(store(), "c", "b", "2", {{"u", "x"}}).ok());
  EXPECT_EQ(exact("u", "x"), std::vector<Bytes>{"b"});
  EXPECT_EQ(exact("u", "y"), std::vector<Bytes>{"a"});

  // Items of one call are not checked against each other.
  EXPECT_TRUE(upsert_record(store(), "c", "d", "4", {{"u", "p"}, {"u", "q"}, {"i", "v"}, {"i", "v"}}).ok());
  auto d = get_record(store(), "c", "d").value();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->indexes.size(), 4u);
  EXPECT_EQ(exact("u", "p"), std::vector<Bytes>{"d"});
  EXPECT_EQ(exact("u", "q"), std::vector<Bytes>{"d"});
  // Both repeats of "i"/"v" build the same entry key, so one entry and one result remain.
  EXPECT_EQ(exact("i", "v"), std::vector<Bytes>{"d"});
}

// A second upsert removes every entry of the first, including unique ones, and writes only its
// own.
TEST_F(CollectionOps, UpsertReplacesEveryOldEntryAndFailureKeepsTheOldRecord) {
  standard_collection();
  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {{"i", "x"}, {"u", "k"}}).ok());
  ASSERT_TRUE(upsert_record(store(), "c", "a", "2", {{"i", "y"}}).ok());
  EXPECT_TRUE(exact("i", "x").empty());
  EXPECT_TRUE(exact("u", "k").empty());
  EXPECT_EQ(exact("i", "y"), std::vector<Bytes>{"a"});
  EXPECT_EQ(entries().size(), 1u);

  // Fails after the old entries were deleted inside its transaction: nothing of
  // it may become visible.
  EXPECT_EQ(error_of(upsert_record(store(), "c", "a", "3", std::vector<IndexValue>(65536, {"i", "z"}))),
            Kind::TooManyIndexes);
  reopen();
  EXPECT_EQ(get_record(store(), "c", "a").value(), (CollectionRecord{"a", "2", {{"i", "y"}}}));
  EXPECT_EQ(exact("i", "y"), std::vector<Bytes>{"a"});
}

// Declaring an index does not add entries for records already stored. Only a later upsert that
// names the index creates them.
TEST_F(CollectionOps, RecordsWrittenBeforeADeclarationHaveNoEntries) {
  ASSERT_TRUE(create_collection(store(), "c", {1, ""}).value());
  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {}).ok());
  ASSERT_TRUE(define_index(store(), "c", {"i", false}).value());
  EXPECT_TRUE(exact("i", "x").empty());
  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {{"i", "x"}}).ok());
  EXPECT_EQ(exact("i", "x"), std::vector<Bytes>{"a"});
}

// Deleting a missing record returns false yet still commits one empty transaction: the tx id and
// the commit count each rise by one. The empty-name refusal of create_collection starts none.
TEST_F(CollectionOps, DeleteRecord) {
  standard_collection();
  uint64_t tx_before = store().next_tx_id();
  uint64_t commits_before = store().metrics().commits;
  EXPECT_FALSE(delete_record(store(), "c", "a").value());
  EXPECT_EQ(store().next_tx_id(), tx_before + 1);
  EXPECT_EQ(store().metrics().commits, commits_before + 1);  // an empty transaction is committed

  // Deleting removes the record and every one of its index entries.
  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {{"i", "x"}, {"u", "y"}}).ok());
  EXPECT_TRUE(delete_record(store(), "c", "a").value());
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);
  EXPECT_TRUE(entries().empty());

  // Both delete and get decode the stored value, so junk fails them with CorruptRecord.
  raw_put(record_key("c", "z").value(), "junk");
  EXPECT_EQ(error_of(delete_record(store(), "c", "z")), Kind::CorruptRecord);
  EXPECT_EQ(error_of(get_record(store(), "c", "z")), Kind::CorruptRecord);
}

// Scanning a collection that does not exist yields an empty list, and get yields nullopt.
TEST_F(CollectionOps, ScanIsLengthFirstAndStaysInsideItsCollection) {
  EXPECT_TRUE(scan_collection(store(), "c").value().empty());
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);
  ASSERT_TRUE(create_collection(store(), "c", {1, ""}).value());
  ASSERT_TRUE(create_collection(store(), "cc", {1, ""}).value());
  for (const char* pk : {"b", "aa", "a", "\x80", "\x7F"}) ASSERT_TRUE(upsert_record(store(), "c", pk, pk, {}).ok());
  ASSERT_TRUE(upsert_record(store(), "cc", "0", "other", {}).ok());
  // Record keys put the 4-byte length before the primary key, so all one-byte keys come first, in
  // unsigned byte order, before "aa". The record in "cc" lies under a different prefix.
  EXPECT_EQ(keys_of(scan_collection(store(), "c").value()), (std::vector<Bytes>{"a", "b", "\x7F", "\x80", "aa"}));

  raw_put(record_key("c", "zz").value(), "junk");
  // A bad value fails the whole scan with CorruptRecord.
  EXPECT_EQ(error_of(scan_collection(store(), "c")), Kind::CorruptRecord);
  // The junk record is removed first so that the next check reaches the damaged key.
  raw_delete(record_key("c", "zz").value());
  // A key under the prefix whose stated length 5 exceeds its 2 bytes fails key decoding, which
  // reports CorruptMetadata even though the value is a good record.
  raw_put(record_prefix("c").value() + Bytes("\0\0\0\x05" "ab", 6), encode_record_value("", {}).value());
  EXPECT_EQ(error_of(scan_collection(store(), "c")), Kind::CorruptMetadata);
}

TEST_F(CollectionOps, EngineFailuresAreWrappedAndLeaveNothingBehind) {
  standard_collection();
  storage::StoreOptions tight;
  // 40 spare bytes cannot hold a 100-byte value plus its entry, so the upsert is refused.
  tight.max_bytes = std::filesystem::file_size(path_) + 40;
  reopen(tight);
  auto refused = upsert_record(store(), "c", "a", Bytes(100, 'v'), {{"i", "x"}});
  ASSERT_EQ(error_of(refused), Kind::Store);
  // rfind from position 0 checks only the prefix of the message, since its tail holds the computed
  // limit.
  EXPECT_EQ(refused.error().message().rfind("store error: store storage quota exceeded: maximum ", 0), 0u);
  reopen();
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);
  EXPECT_TRUE(entries().empty());
}

// An unknown index is reported as IndexNotFound even when the collection itself is missing or
// empty-named.
TEST_F(CollectionOps, ExactQueryOrderAndDanglingEntries) {
  EXPECT_EQ(error_of(query_index_exact(store(), "c", "i", "v")), Kind::IndexNotFound);
  standard_collection();
  EXPECT_EQ(error_of(query_index_exact(store(), "c", "", "v")), Kind::IndexNotFound);
  EXPECT_EQ(error_of(query_index_exact(store(), "", "i", "v")), Kind::IndexNotFound);
  for (const char* pk : {"b", "aa", "a"}) ASSERT_TRUE(upsert_record(store(), "c", pk, pk, {{"i", "v"}}).ok());
  ASSERT_TRUE(upsert_record(store(), "c", "e", "e", {{"i", "w"}}).ok());
  // The expected order here is plain byte order of the primary keys, unlike the length-first order
  // of a scan.
  EXPECT_EQ(exact("i", "v"), (std::vector<Bytes>{"a", "aa", "b"}));
  auto records = query_index_exact(store(), "c", "u", "v").value();
  EXPECT_TRUE(records.empty());

  // An entry whose record has gone is skipped; an entry's value names the record.
  raw_delete(record_key("c", "aa").value());
  raw_put(index_entry_key("c", "i", "v", "zz").value(), "e");
  EXPECT_EQ(exact("i", "v"), (std::vector<Bytes>{"a", "b", "e"}));

  // A dangling entry is skipped, but a record that exists and is corrupt fails the query.
  raw_put(record_key("c", "b").value(), "junk");
  EXPECT_EQ(error_of(query_index_exact(store(), "c", "i", "v")), Kind::CorruptRecord);
  // A declaration with flag 05 fails the query before any entries are read.
  raw_put(index_meta_key("c", "i").value(), "\x01\x05");
  EXPECT_EQ(error_of(query_index_exact(store(), "c", "i", "v")), Kind::CorruptMetadata);
}

// ---- Operations inside a caller's transaction --------------------------------

class CollectionTxOps : public CollectionOps {
 protected:
  // Returns the transaction by move. Callers commit it or let it drop at scope end.
  storage::Transaction begin() {
    auto txn = store().begin();
    EXPECT_TRUE(txn.ok());
    return std::move(txn).value();
  }
};

// Delete sees the upsert made earlier in the same transaction and removes its record and both
// entries before anything is committed.
TEST_F(CollectionTxOps, UpsertThenDeleteLeavesNothing) {
  standard_collection();
  {
    auto txn = begin();
    ASSERT_TRUE(upsert_record(txn, "c", "a", "1", {{"i", "x"}, {"u", "y"}}).ok());
    EXPECT_TRUE(delete_record(txn, "c", "a").value());
    ASSERT_TRUE(txn.commit().ok());
  }
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);
  EXPECT_TRUE(entries().empty());
}

// Deleting a missing record queues no operation in the caller's transaction.
TEST_F(CollectionTxOps, DeleteOfAMissingRecordAddsNothing) {
  standard_collection();
  auto txn = begin();
  EXPECT_FALSE(delete_record(txn, "c", "a").value());
  EXPECT_TRUE(txn.operations().empty());
  ASSERT_TRUE(upsert_record(txn, "c", "a", "1", {}).ok());
  EXPECT_TRUE(delete_record(txn, "c", "a").value());
  // The record deleted earlier in this transaction counts as missing.
  EXPECT_FALSE(delete_record(txn, "c", "a").value());  // deleted earlier in the transaction
}

// The unique check reads the transaction's own uncommitted entry, so "b" clashes with "a" before
// any commit.
TEST_F(CollectionTxOps, UniquenessSeesTheTransactionsOwnWrites) {
  standard_collection();
  {
    auto txn = begin();
    ASSERT_TRUE(upsert_record(txn, "c", "a", "1", {{"u", "x"}}).ok());
    EXPECT_EQ(error_of(upsert_record(txn, "c", "b", "2", {{"u", "x"}})), Kind::UniqueViolation);
    // Dropped without commit: nothing of it is visible.
  }
  EXPECT_EQ(get_record(store(), "c", "a").value(), std::nullopt);

  ASSERT_TRUE(upsert_record(store(), "c", "a", "1", {{"u", "x"}}).ok());
  {
    // Deleting the holder inside the transaction frees "x" for "b" in the same transaction.
    auto txn = begin();
    EXPECT_TRUE(delete_record(txn, "c", "a").value());
    ASSERT_TRUE(upsert_record(txn, "c", "b", "2", {{"u", "x"}}).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  EXPECT_EQ(exact("u", "x"), std::vector<Bytes>{"b"});
}

// The second upsert finds the first one's entry within the transaction and replaces it, so only
// "y" survives the commit.
TEST_F(CollectionTxOps, LaterUpsertReplacesEntriesOfAnEarlierOne) {
  standard_collection();
  {
    auto txn = begin();
    ASSERT_TRUE(upsert_record(txn, "c", "a", "1", {{"i", "x"}}).ok());
    ASSERT_TRUE(upsert_record(txn, "c", "a", "2", {{"i", "y"}}).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  EXPECT_TRUE(exact("i", "x").empty());
  EXPECT_EQ(exact("i", "y"), std::vector<Bytes>{"a"});
  auto txn = begin();
  // The collection check also applies inside a caller's transaction. The transaction is left
  // uncommitted.
  EXPECT_EQ(error_of(upsert_record(txn, "missing", "a", "1", {})), Kind::CollectionNotFound);
}

}  // namespace
}  // namespace orvane::collections
