// Keys, stored formats and error texts of the collection module.

#include "collections/collection.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace orvane::collections {
namespace {

using Kind = CollectionError::Kind;

// Bytes from hexadecimal digits; spaces are ignored.
Bytes hex(std::string_view text) {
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

// A readable region one byte longer than the largest u32, backed by no memory
// until touched: it lets size checks be tested without allocating 4 GiB.
class HugeView {
 public:
  HugeView() {
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
  }
  ~HugeView() {
    if (data_) munmap(const_cast<char*>(data_), kSize);
  }
  bool ok() const { return data_ != nullptr; }
  BytesView view() const { return BytesView(data_, kSize); }

 private:
  static constexpr size_t kSize = static_cast<size_t>(kU32Max) + 1;
  const char* data_ = nullptr;
};

template <class T>
Kind error_of(const CollectionResult<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? Kind::Store : r.error().kind;
}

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
  for (auto& k : cases) {
    ASSERT_TRUE(k.key.ok()) << k.what;
    EXPECT_EQ(to_hex(k.key.value()), to_hex(k.expected)) << k.what;
  }
}

TEST(CollectionKeys, LengthPrefixSeparatesCollectionsWhoseNamesShareAPrefix) {
  Bytes under_a = record_prefix("a").value();
  EXPECT_FALSE(starts_with(record_key("ab", "x").value(), under_a));
  EXPECT_TRUE(starts_with(record_key("a", "bx").value(), under_a));
}

TEST(CollectionKeys, ComponentOverU32IsRefusedBeforeAnythingIsRead) {
  HugeView huge;
  if (!huge.ok()) GTEST_SKIP() << "no address space for the oversized view";
  EXPECT_EQ(error_of(record_key("c", huge.view())), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(index_entry_key("c", "i", huge.view(), "p")), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(meta_key(huge.view())), Kind::ComponentTooLarge);
  EXPECT_EQ(error_of(encode_record_value(huge.view(), {})), Kind::ComponentTooLarge);
}

TEST(RecordCodec, EmptyRecordIsSevenBytesAndRoundTrips) {
  Bytes encoded = encode_record_value("", {}).value();
  EXPECT_EQ(to_hex(encoded), "01000000000000");
  auto decoded = decode_record_value(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), StoredRecord{});
}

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

TEST(RecordCodec, EncodeLimits) {
  EXPECT_TRUE(encode_record_value("", {{Bytes(65535, 'n'), "v"}}).ok());
  EXPECT_EQ(error_of(encode_record_value("", {{Bytes(65536, 'n'), "v"}})), Kind::ComponentTooLarge);

  std::vector<IndexValue> many(65535, IndexValue{"i", ""});
  EXPECT_TRUE(encode_record_value("", many).ok());
  // The count is refused before any item is looked at.
  many.push_back(IndexValue{Bytes(65536, 'n'), ""});
  EXPECT_EQ(error_of(encode_record_value("", many)), Kind::TooManyIndexes);
}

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

TEST(DefinitionCodec, LayoutRoundTripAndFaults) {
  Bytes empty_codec = encode_collection_definition({7, ""}).value();
  EXPECT_EQ(to_hex(empty_codec), "010700000000000000");
  EXPECT_EQ(decode_collection_definition(empty_codec).value(), (CollectionDefinition{7, ""}));
  Bytes with_codec = encode_collection_definition({1, "bytes"}).value();
  EXPECT_EQ(decode_collection_definition(with_codec).value(), (CollectionDefinition{1, "bytes"}));

  Bytes faults[] = {
      hex("01070000000000000000"),  // ten bytes stating an empty codec
      hex("020700000000000000"),    // format byte 2
      hex("0107000000000000"),      // eight bytes
      hex("01070000000500000061"),  // codec length past the end
      "",
  };
  for (const auto& f : faults) EXPECT_EQ(error_of(decode_collection_definition(f)), Kind::CorruptMetadata) << to_hex(f);
}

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

TEST(IndexDeclaration, OnlyTheTwoValidForms) {
  EXPECT_EQ(to_hex(encode_index_declaration(false)), "0100");
  EXPECT_EQ(to_hex(encode_index_declaration(true)), "0101");
  EXPECT_FALSE(decode_index_declaration(hex("0100")).value());
  EXPECT_TRUE(decode_index_declaration(hex("0101")).value());
  for (const Bytes& bad : {hex("0102"), hex("0200"), hex("010100"), hex("01"), Bytes()}) {
    EXPECT_EQ(error_of(decode_index_declaration(bad)), Kind::CorruptMetadata) << to_hex(bad);
  }
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_record_primary_key(prefix, c.key)), Kind::CorruptMetadata) << c.what;
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(CollectionError::of(c.kind).message(), c.text);
  // The violated index is carried but not shown.
  auto violation = CollectionError::unique_violation("email");
  EXPECT_EQ(violation.message(), "unique index violation");
  EXPECT_EQ(violation.index_name, "email");
}

}  // namespace
}  // namespace orvane::collections
