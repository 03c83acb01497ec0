// Object operations inside an engine transaction.

#include "core/temp_store.h"
#include "objects/objects.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orvane::objects {
namespace {

using Kind = ObjectError::Kind;
using objects::ObjectId;
using storage::Store;
using storage::Transaction;

// begin moves the Transaction out of the engine's result after recording whether begin succeeded.
class TxObjectsTest : public orvane::testing::TempStore {
 protected:
  Transaction begin() {
    auto tx = store_->begin();
    EXPECT_TRUE(tx.ok());
    return std::move(tx).value();
  }
};

TEST(TxObjectErrors, Texts) {
  struct Case {
    Kind kind;
    const char* text;
  } cases[] = {
      {Kind::NotFound, "object does not exist"},
      {Kind::EmptyReferenceName, "object reference namespace/name must not be empty"},
      {Kind::ReferenceNameTooLong, "object reference namespace/name is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectError::of(c.kind).message(), c.text);
}

// The unqualified and objects::-qualified calls must produce identical bytes, and both refuse an
// empty namespace or name.
TEST(TxObjectKeys, SameBytesAsTheObjectStore) {
  ObjectId id = objects::object_id("c");
  EXPECT_EQ(object_key(id), objects::object_key(id));
  EXPECT_EQ(encode_object("c"), objects::encode_object("c"));
  EXPECT_EQ(*reference_key("ns", "n"), *objects::reference_key("ns", "n"));
  EXPECT_EQ(reference_key("", "n").error().kind, Kind::EmptyReferenceName);
  EXPECT_EQ(reference_key("ns", "").error().kind, Kind::EmptyReferenceName);
}

// Content already in the store adds no operation, and new content adds one only the first time,
// because the transaction sees its own write. After the data key is deleted in the transaction,
// put writes again: 1 + delete + put = 3. Only the store-level put counts in object_puts, and a
// transaction put writes no metadata key.
TEST_F(TxObjectsTest, PutWritesOnceAndSkipsStoredContent) {
  ASSERT_TRUE(objects::put_object(*store_, "stored").ok());
  Transaction tx = begin();
  EXPECT_EQ(*put_object(tx, "stored"), objects::object_id("stored"));
  EXPECT_TRUE(tx.operations().empty());
  EXPECT_EQ(*put_object(tx, "new"), objects::object_id("new"));
  EXPECT_EQ(*put_object(tx, "new"), objects::object_id("new"));
  EXPECT_EQ(tx.operations().size(), 1u);
  // A data key deleted earlier in the transaction counts as absent.
  ASSERT_TRUE(tx.delete_internal(object_key(objects::object_id("stored"))).ok());
  ASSERT_TRUE(put_object(tx, "stored").ok());
  EXPECT_EQ(tx.operations().size(), 3u);
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_EQ(store_->metrics().object_puts, 1u);  // only the store form counts
  EXPECT_TRUE(objects::get_object(*store_, objects::object_id("new"))->has_value());
  EXPECT_TRUE(objects::get_object(*store_, objects::object_id("stored"))->has_value());
  EXPECT_FALSE(store_->contains_key(objects::metadata_key(objects::object_id("new"))));
}

// Existence is checked against the transaction's view, so content put in the same transaction can
// be linked. A missing target gives NotFound even with an empty name, and the reference reaches
// the store only at commit.
TEST_F(TxObjectsTest, LinkChecksTheTransactionViewFirst) {
  ObjectId missing = objects::object_id("missing");
  Transaction tx = begin();
  EXPECT_EQ(link_object(tx, "ns", "", missing).error().kind, Kind::NotFound);
  EXPECT_EQ(link_object(tx, "ns", "n", missing).error().kind, Kind::NotFound);
  ObjectId id = *put_object(tx, "fresh");
  EXPECT_EQ(link_object(tx, "", "n", id).error().kind, Kind::EmptyReferenceName);
  ASSERT_TRUE(link_object(tx, "ns", "n", id).ok());
  EXPECT_FALSE(store_->contains_key(*reference_key("ns", "n")));
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_EQ(**objects::resolve_object_ref(*store_, "ns", "n"), id);
}

// For stored content only the reference is written, and its value is the raw id bytes.
TEST_F(TxObjectsTest, PutLinkedOfStoredContentWritesOnlyTheReference) {
  ObjectId id = *objects::put_object(*store_, "stored");
  Transaction tx = begin();
  EXPECT_EQ(*put_linked_object(tx, "stored", "ns", "n"), id);
  ASSERT_EQ(tx.operations().size(), 1u);
  EXPECT_EQ(tx.operations()[0].key, *reference_key("ns", "n"));
  EXPECT_EQ(tx.operations()[0].value, Bytes(objects::id_view(id)));
}

// Unlinking before any write adds no operation; after put_linked_object the same transaction's
// unlink finds the reference. The object itself stays after commit.
TEST_F(TxObjectsTest, UnlinkSeesEarlierWritesOfTheTransaction) {
  Transaction tx = begin();
  EXPECT_FALSE(*unlink_object(tx, "ns", "n"));
  EXPECT_TRUE(tx.operations().empty());
  ASSERT_TRUE(put_linked_object(tx, "c", "ns", "n").ok());
  EXPECT_TRUE(*unlink_object(tx, "ns", "n"));
  EXPECT_FALSE(*unlink_object(tx, "ns", "n"));
  EXPECT_EQ(unlink_object(tx, "", "n").error().kind, Kind::EmptyReferenceName);
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_FALSE(objects::resolve_object_ref(*store_, "ns", "n")->has_value());
  EXPECT_TRUE(objects::get_object(*store_, objects::object_id("c"))->has_value());
}

// The transaction is destroyed without commit, so neither the object nor the reference reaches the
// store.
TEST_F(TxObjectsTest, AbandonedTransactionLeavesNothing) {
  {
    Transaction tx = begin();
    ASSERT_TRUE(put_linked_object(tx, "c", "ns", "n").ok());
  }
  EXPECT_FALSE(objects::get_object(*store_, objects::object_id("c"))->has_value());
  EXPECT_FALSE(objects::resolve_object_ref(*store_, "ns", "n")->has_value());
}

}  // namespace
}  // namespace orvane::objects
