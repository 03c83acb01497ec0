// Queue pushes and stream appends inside a caller's engine transaction: the
// same keys and values as the store forms, counters read through the
// transaction's own writes, and the transactional error texts.

#include "messaging/staged_write.h"

#include <gtest/gtest.h>

#include "core/huge_view.h"
#include "core/temp_store.h"
#include "messaging/queue.h"
#include "messaging/stream.h"

namespace orvane::messaging {
namespace {

using Kind = StagedWriteError::Kind;
using queue::push_queue;

// Fixture over a temporary store: begin opens an engine transaction for the staged calls, while
// queue and stream open store-level handles that the tests use to check what a committed
// transaction left behind.
class TxMessagingTest : public orvane::testing::TempStore {
 protected:
  storage::Transaction begin() {
    auto tx = store_->begin();
    // EXPECT_TRUE reports a failed begin under the calling test before value() is taken.
    EXPECT_TRUE(tx.ok());
    return std::move(tx).value();
  }
  // Each call opens a fresh handle through make or open, so every check reads the store's current
  // contents.
  queue::Queue queue(BytesView name) { return std::move(queue::Queue::make(*store_, name)).value(); }
  messaging::Stream stream(BytesView name) { return std::move(messaging::Stream::open(*store_, name)).value(); }
};

// Compares each kind's fixed message, then a wrapped engine error whose message is the engine's
// own text after a "store error: " lead.
TEST(StagedWriteErrors, Texts) {
  struct Case {
    Kind kind;
    const char* text;
  } cases[] = {
      {Kind::EmptyName, "queue/stream/topic name cannot be empty"},
      {Kind::NameTooLong, "name is too long"},
      {Kind::PayloadTooLarge, "payload/object is too large"},
      {Kind::CorruptMetadata, "transactional metadata is corrupt"},
      {Kind::CounterExhausted, "transactional counter/offset is exhausted"},
  };
  // of(kind) carries no values, so only the wording of each message is compared.
  for (const auto& c : cases) EXPECT_EQ(StagedWriteError::of(c.kind).message(), c.text);
  auto wrapped = StagedWriteError::store(storage::EngineError::of(storage::EngineError::Kind::StorageFull));
  EXPECT_EQ(wrapped.message(),
            "store error: store cannot accept writes because the filesystem is full or the quota is exhausted");
}

TEST_F(TxMessagingTest, ConsecutiveIdsAndOffsetsWithCountersApart) {
  // A queue and a stream of one name keep separate counters; a topic is the
  // stream of its name; a committed counter is continued.
  ASSERT_EQ(queue("q").push_with_options("first", 0, 0).value(), 1u);
  // The queue index exists before the transaction: the commit keeps it current.
  ASSERT_FALSE(queue("q").claim(-5, 1).value().has_value());
  // Ids continue from the 1 committed outside the transaction, so "q" gets 2 and 3, while "x"
  // counts from 1 on its own.
  auto tx = begin();
  // Available at -10, this is the only message available at -5, since the others were pushed with
  // availability 0; the claims before and after the transaction depend on that.
  EXPECT_EQ(push_queue(tx, "q", "a", -10, 2).value(), 2u);
  // An empty payload is accepted and still takes an id.
  EXPECT_EQ(push_queue(tx, "q", "", 0, 0).value(), 3u);
  EXPECT_EQ(push_queue(tx, "x", "b", 0, 0).value(), 1u);
  // This is the same name as the queue, yet offsets start at 0: queue ids and stream offsets are
  // counted under separate keys.
  EXPECT_EQ(append_stream(tx, "q", "s0").value(), 0u);
  EXPECT_EQ(append_stream(tx, "q", "s1").value(), 1u);
  // The store-level handles below see none of the staged writes until this commit.
  ASSERT_TRUE(tx.commit().ok());

  // The store form continues the committed counter: 1 before the transaction, 2 and 3 inside it,
  // so 4 here; the stream likewise continues at 2 after s0 and s1.
  EXPECT_EQ(queue("q").push_with_options("c", 0, 0).value(), 4u);
  EXPECT_EQ(stream("q").append("s2").value(), 2u);
  // Finding id 2 shows that the staged push also reached the queue index that the store form
  // claims from.
  auto claimed = queue("q").claim(-5, 1).value();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->id, 2u);  // priority 2, available at -10
  EXPECT_EQ(claimed->payload, "a");
  // Three entries: two staged in the transaction and one appended afterwards, all read back
  // through the stream's decoder.
  auto entries = stream("q").read_from(0, 10).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].payload, "s1");
}

// Stages one queue push and one stream append, then writes the same pair through the store forms
// into a new empty store, and compares the raw pairs.
TEST_F(TxMessagingTest, WritesTheStoreFormsBytes) {
  auto tx = begin();
  ASSERT_EQ(push_queue(tx, "q", "", 7, -3).value(), 1u);
  ASSERT_EQ(append_stream(tx, "s", "").value(), 0u);
  ASSERT_TRUE(tx.commit().ok());
  // Captures every pair under the shared prefix, change records included; both sides drop those
  // before comparing.
  const std::vector<storage::KeyValue> by_tx = store_->scan_prefix(std::string("\xFFmlx:", 5));

  // A fresh store written by the store forms holds the same pairs.
  store_.reset();
  // The store is closed before its file is removed, so reopen starts from an empty store where ids
  // restart at 1 and offsets at 0.
  std::filesystem::remove(path_);
  reopen();
  ASSERT_EQ(queue("q").push_with_options("", 7, -3).value(), 1u);
  ASSERT_EQ(stream("s").append("").value(), 0u);
  std::vector<storage::KeyValue> by_store;
  for (auto& kv : store_->scan_prefix(std::string("\xFFmlx:", 5))) {
    if (!starts_with(kv.first, std::string("\xFFmlx:cdc:", 9))) by_store.push_back(kv);
  }
  std::vector<storage::KeyValue> by_tx_data;
  for (auto& kv : by_tx) {
    if (!starts_with(kv.first, std::string("\xFFmlx:cdc:", 9))) by_tx_data.push_back(kv);
  }
  // Vectors compare element by element, so keys, values and their scan order must all match.
  EXPECT_EQ(by_tx_data, by_store);
  // Four data pairs: the stream's counter and entry, and two written by the queue push.
  ASSERT_EQ(by_store.size(), 4u);
}

TEST_F(TxMessagingTest, ErrorsAndTheirTexts) {
  // A seven-byte value at the counter of queue "bad" is one byte short of an eight-byte counter;
  // eight 0xFF bytes at stream "max" are the largest counter value. Both keys are the prefix, the
  // name's four-byte big-endian length, the name and ":next".
  raw_put(std::string(queue::kQueuePrefix) + std::string("\0\0\0\x03" "bad", 7) + ":next", "1234567");
  raw_put(std::string(messaging::kStreamPrefix) + std::string("\0\0\0\x03" "max", 7) + ":next", std::string(8, '\xFF'));
  struct Case {
    const char* what;
    // Each row's call is a captureless lambda converted to a plain function pointer.
    StagedResult<uint64_t> (*run)(storage::Transaction&);
    Kind kind;
    const char* text;
  } cases[] = {
      {"empty queue", [](storage::Transaction& tx) { return push_queue(tx, "", "p", 0, 0); }, Kind::EmptyName,
       "queue/stream/topic name cannot be empty"},
      {"empty stream", [](storage::Transaction& tx) { return append_stream(tx, "", "p"); }, Kind::EmptyName,
       "queue/stream/topic name cannot be empty"},
      {"short counter", [](storage::Transaction& tx) { return push_queue(tx, "bad", "p", 0, 0); },
       Kind::CorruptMetadata, "transactional metadata is corrupt"},
      {"exhausted offset", [](storage::Transaction& tx) { return append_stream(tx, "max", "p"); },
       Kind::CounterExhausted, "transactional counter/offset is exhausted"},
  };
  for (const Case& c : cases) {
    // A fresh transaction per case, so operations() reflects only that one refused call.
    auto tx = begin();
    auto r = c.run(tx);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    // An empty operation list means committing after a refusal would change nothing.
    EXPECT_TRUE(tx.operations().empty()) << c.what << ": a refused operation writes nothing";
  }
}

// Both targets hold metadata that would fail, yet the oversized payload is reported first, and
// nothing is staged.
TEST_F(TxMessagingTest, PayloadIsJudgedBeforeTheCounter) {
  // A view one byte longer than kU32Max; ok() is checked before the view is used.
  orvane::testing::HugeView huge(size_t{kU32Max} + 1);
  ASSERT_TRUE(huge.ok());
  raw_put(std::string(queue::kQueuePrefix) + std::string("\0\0\0\x03" "bad", 7) + ":next", "1234567");
  raw_put(std::string(kStreamPrefix) + std::string("\0\0\0\x03" "max", 7) + ":next", std::string(8, '\xFF'));
  auto tx = begin();
  // Both calls run on the same transaction, in order, while the array is built.
  const struct {
    const char* what;
    StagedResult<uint64_t> r;
  } cases[] = {
      {"queue with a short counter", push_queue(tx, "bad", huge.view(), 0, 0)},
      {"stream with an exhausted offset", append_stream(tx, "max", huge.view())},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.what;
    EXPECT_EQ(c.r.error().kind, Kind::PayloadTooLarge) << c.what;
  }
  // Neither refused call staged an operation on the shared transaction.
  EXPECT_TRUE(tx.operations().empty());
}

}  // namespace
}  // namespace orvane::messaging
