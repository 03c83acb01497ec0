// The gathered write path: a transaction's records reach the file in few large
// writes, byte for byte as if each had been written when it was made; a write
// that fails is cut back and never costs a record that was reported written.

#include <gtest/gtest.h>

#include <map>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/engine.h"
#include "storage/log/log.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::records_of_bytes;
using testing::ScratchDir;
using testing::with_file_size_limit;


Bytes value_of(size_t n, char fill) { return Bytes(n, fill); }

// Committed transactions, small and larger than the write buffer, leave exactly
// the records a record-at-a-time writer leaves, in order; dropped and failed
// ones leave nothing, though their records count as appended.
TEST(WritePath, FileHoldsEveryRecordInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  StoreOptions options;
  options.namespace_max_bytes = 3u << 20;
  auto s = must_open(path, options);

  std::vector<std::pair<Bytes, Bytes>> expected_puts;  // (key, value) of every put record, in order
  ASSERT_TRUE(s->put("one", "1").ok());
  {
    // Larger than the buffer: parts of it are written before the commit.
    auto tx = s->begin_without_cdc().value();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(tx.put("big" + std::to_string(i), value_of(60000, static_cast<char>('a' + i % 26))).ok());
    }
    ASSERT_TRUE(tx.delete_internal("one").ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  {
    auto dropped = s->begin_without_cdc().value();
    ASSERT_TRUE(dropped.put("dropped", "d").ok());
  }
  const uint64_t dropped_bytes = s->metrics().bytes_appended - (testing::file_size(path) - kHeaderSize);
  EXPECT_EQ(dropped_bytes, kRecordOverhead + 4 + 7 + 1) << "dropping counts its put and writes nothing";
  {
    // Over the namespace quota: refused at commit, none of it stays.
    auto tx = s->begin_without_cdc().value();
    ASSERT_TRUE(tx.put("huge", value_of(3u << 20, 'h')).ok());
    EXPECT_EQ(tx.commit().error().kind, EngineError::Kind::NamespaceQuotaExceeded);
  }
  ASSERT_TRUE(s->put("two", "2").ok());

  const Bytes file = testing::read_file(path);
  const std::vector<LogRecord> recs = records_of_bytes(file);
  // put one + change, commit; 40 puts, delete, commit; put two + change, commit. The dropped
  // put and the refused huge put used up sequences 46 and 47.
  ASSERT_EQ(recs.size(), 3u + 42u + 3u);
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].sequence, i < 45 ? i + 1 : i + 3) << "record " << i;
  EXPECT_EQ(recs[3].tx_id, 2u);
  EXPECT_EQ(decode_operation(RecordKind::Put, recs[3].payload).value().value, value_of(60000, 'a'));
  EXPECT_EQ(recs[43].kind, RecordKind::Delete);
  EXPECT_EQ(recs[44].kind, RecordKind::Commit);
  EXPECT_EQ(recs[45].tx_id, 5u) << "put two follows the committed transaction";
  EXPECT_EQ(recs.back().kind, RecordKind::Commit);

  // The dropped and the refused transaction's puts were appended, then cut off.
  const StoreMetrics& m = s->metrics();
  EXPECT_EQ(m.records_appended, recs.size() + 2);
  EXPECT_EQ(m.bytes_appended, file.size() - kHeaderSize + dropped_bytes + kRecordOverhead + 4 + 4 + (3u << 20));
  EXPECT_EQ(m.puts, 2u + 40u + 1u + 1u + 2u);
  EXPECT_EQ(m.deletes, 1u);
  EXPECT_EQ(m.commits, 3u);

  s.reset();
  auto verified = Store::verify(path);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->committed_transactions, 3u);
  EXPECT_EQ(verified->pending_transactions, 0u);
  s = must_open(path);
  EXPECT_EQ(s->next_tx_id(), 6u) << "ids of uncommitted transactions are not handed out again";
  EXPECT_FALSE(s->contains_key("one"));
  EXPECT_EQ(s->get("big39").value(), value_of(60000, 'a' + 39 % 26));
  EXPECT_FALSE(s->contains_key("dropped"));
  EXPECT_FALSE(s->contains_key("huge"));
}

// A write that fails is reported by the append that makes it, is cut back, and
// loses nothing that was reported written: the records gathered before it stay
// for the next write, and a failed commit leaves the committed content and the
// counters as they were.
TEST(WritePath, FailedWritesAreCutBackAndLoseNothing) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  ASSERT_TRUE(s->put("a", "1").ok());
  const uint64_t committed_len = testing::file_size(path);
  const StoreMetrics before = s->metrics();

  // A small transaction whose write at commit does not fit.
  with_file_size_limit(committed_len + 100, [&] {
    auto tx = s->begin().value();
    ASSERT_TRUE(tx.put("b", value_of(200, 'b')).ok()) << "gathered, not yet written";
    auto r = tx.commit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, EngineError::Kind::Io) << r.error().message();
  });
  EXPECT_EQ(testing::file_size(path), committed_len) << "the partial write was cut back";
  EXPECT_FALSE(s->contains_key("b"));
  EXPECT_EQ(s->metrics().records_appended, before.records_appended) << "nothing reached the file";
  EXPECT_EQ(s->metrics().bytes_appended, before.bytes_appended);
  EXPECT_EQ(s->metrics().puts, before.puts);
  EXPECT_EQ(s->metrics().commit_errors, before.commit_errors) << "the put's own record failed, not the commit";

  // A record too large to wait fails on its own put; the transaction's earlier
  // puts stay gathered and commit with it.
  {
    auto tx = s->begin().value();
    ASSERT_TRUE(tx.put("c", "3").ok());
    with_file_size_limit(committed_len + 1000, [&] {
      auto r = tx.put("big", value_of(size_t{2} << 20, 'x'));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, EngineError::Kind::Io);
    });
    EXPECT_EQ(testing::file_size(path), committed_len);
    EXPECT_EQ(tx.operations().size(), 1u) << "the failed put is not recorded";
    ASSERT_TRUE(tx.put("d", "4").ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  EXPECT_EQ(s->metrics().bytes_appended, testing::file_size(path) - kHeaderSize);
  s.reset();
  s = must_open(path);
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"a", "1"}, {"c", "3"}, {"d", "4"}}));
}

// A transaction that never commits leaves nothing in the file, also when parts
// of it were written before its end, so it neither fills the file's quota nor
// shows as a pending transaction.
TEST(WritePath, UncommittedTransactionsAreCutOff) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  StoreOptions options;
  options.namespace_max_bytes = 2u << 20;
  auto s = must_open(path, options);
  ASSERT_TRUE(s->put("a", "1").ok());
  const uint64_t committed_len = testing::file_size(path);
  const auto fill = [&](Transaction& tx) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.put("big" + std::to_string(i), value_of(700000, 'b')).ok());
    EXPECT_GT(testing::file_size(path), committed_len) << "part of the transaction was written early";
  };
  {
    auto dropped = s->begin().value();
    fill(dropped);
  }
  EXPECT_EQ(testing::file_size(path), committed_len);
  {
    auto refused = s->begin().value();
    fill(refused);
    EXPECT_EQ(refused.commit().error().kind, EngineError::Kind::NamespaceQuotaExceeded);
  }
  EXPECT_EQ(testing::file_size(path), committed_len);
  ASSERT_TRUE(s->put("b", "2").ok());
  s.reset();
  auto verified = Store::verify(path);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->pending_transactions, 0u);
  EXPECT_EQ(verified->valid_bytes, verified->file_bytes);
  s = must_open(path);
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace orvane::storage
