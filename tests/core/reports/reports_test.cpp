// Storage statistics and the health report.

#include "reports/reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/cdc.h"

namespace orvane::reports {
namespace {

using namespace storage;
using storage::testing::must_open;
using storage::testing::ScratchDir;

// Builds a key under the internal prefix, so the report counts it as internal data rather than as
// a user key.
Bytes internal(const std::string& rest) { return Bytes(kInternalPrefix) + rest; }

// Builds a 38-byte queue record: byte 0 is 1, byte 1 is the state, and bytes 18 to 25 hold the
// availability time in little-endian order. QueueTotalsAndLag shows the report reading state 0 as
// ready and state 1 as leased.
Bytes queue_message(uint8_t state, int64_t available_at_ms) {
  Bytes v(38, '\0');
  v[0] = 1;
  v[1] = static_cast<char>(state);
  Bytes at;
  put_i64_le(at, available_at_ms);
  // replace overwrites the eight zero bytes at offset 18 in place, so the record keeps its 38-byte
  // length.
  v.replace(18, 8, at);
  return v;  // empty payload
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open(const StoreOptions& options = {}) {
    // The old store is dropped first because an open store holds its file, and opening the same
    // path again would meet it still open.
    store_.reset();
    store_ = must_open(path_, options);
    ASSERT_TRUE(store_);
  }
  // Writes a pair without change capture, so only the pair itself is live.
  void raw_put(BytesView key, BytesView value) {
    // Without change capture the commit adds no change record, so the key and value counts in the
    // tests below grow by exactly the pairs written.
    auto tx = store_->begin_without_cdc();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->put_internal(key, value).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // The size is measured through the path, which names the store's file unless a test renames it.
  uint64_t file_size() const { return storage::testing::file_size(path_); }

  ScratchDir dir_;
  std::string path_ = dir_.file("ops.db");
  std::unique_ptr<Store> store_;
};

TEST_F(OperationsTest, EmptyStore) {
  auto stats = storage_stats(*store_);
  ASSERT_TRUE(stats.ok());
  // A fresh store is only its 64-byte header. The fields are file bytes, then all keys, user keys,
  // internal keys, key bytes and value bytes, in the order the key-sorting test below pins, and
  // all but the first are zero.
  EXPECT_EQ(*stats, (StorageStats{64, 0, 0, 0, 0, 0}));

  auto health = health_report(*store_);
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->storage, *stats);
  // The report has one row per domain in a fixed order; the tests below index it by position, so
  // collections is row 1, cdc row 9 and workflows row 14.
  ASSERT_EQ(health->namespaces.size(), 15u);
  const char* names[] = {"ttl",    "collections", "queues",  "jobs",          "schedules",
                         "cron",   "triggers",    "outbox",  "rpc",           "cdc",
                         "streams", "subscriptions", "consumer_groups", "objects", "workflows"};
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(health->namespaces[i], (NamespaceStats{names[i], 0, 0}));
  // The backlog is file bytes less live key and value bytes, so with nothing live it equals the 64
  // header bytes.
  EXPECT_EQ(health->compaction_backlog_bytes, 64u);
  EXPECT_EQ(health->queue_total, 0u);
  EXPECT_FALSE(health->queue_oldest_ready_at_ms);
  EXPECT_FALSE(health->queue_ready_lag_ms);
  EXPECT_TRUE(health->within_limit);
  EXPECT_EQ(health->store_id, store_->header().store_id);
  EXPECT_EQ(health->format_major, 1);
  EXPECT_EQ(health->format_minor, 0);
  EXPECT_FALSE(health->max_bytes);
  EXPECT_FALSE(health->namespace_max_bytes);
}

TEST_F(OperationsTest, OnePutCountsTheKeyAndItsChangeRecord) {
  ASSERT_TRUE(store_->put("k", "vvv").ok());
  auto stats = storage_stats(*store_);
  ASSERT_TRUE(stats.ok());
  // One put writes the user key and a change record, giving 2 keys, 1 user and 1 internal. Key
  // bytes 29 are 1 for "k" plus 28 for the change key, and value bytes 63 are 3 for "vvv" plus the
  // change record's 60, which matches the cdc row.
  EXPECT_EQ(*stats, (StorageStats{file_size(), 2, 1, 1, 29, 63}));
  auto health = health_report(*store_);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->namespaces[9], (NamespaceStats{"cdc", 1, 60}));
  // Backlog is the file size less the 92 live bytes: 29 of key plus 63 of value.
  EXPECT_EQ(health->compaction_backlog_bytes, file_size() - 92);
  EXPECT_EQ(health->metrics.commits, 1u);
  // puts counts both the user pair and its change record, and bytes_appended leaves out the 64
  // header bytes.
  EXPECT_EQ(health->metrics.puts, 2u);
  EXPECT_EQ(health->metrics.bytes_appended, file_size() - 64);
  EXPECT_EQ(health->lock_contentions_total, lock_contentions().load());
}

TEST_F(OperationsTest, KeysAreSortedIntoUserInternalAndDomainRows) {
  const struct {
    Bytes key;
    size_t value_len;
  } pairs[] = {
      {Bytes("\xFFmlx", 4), 1},           // user: shorter than the prefix
      {internal(""), 2},                  // internal, no domain
      {internal("col"), 3},               // internal, no colon after the word
      {internal("col:a"), 4},             // collections
      {internal("col:b"), 5},             // collections
      {internal("colx:a"), 6},            // another word: no row
      {internal("q:"), 7},                // queues (no message shape, so no queue totals)
      {internal("cg:z"), 8},              // consumer_groups
      {internal("wf:"), 9},               // workflows
      {internal("zzz:a"), 10},            // unknown domain
      {Bytes("plain"), 11},               // user
  };
  // Each key is written alone without change capture, so value lengths 1 to 11 give 66 value
  // bytes.
  for (const auto& p : pairs) raw_put(p.key, Bytes(p.value_len, 'v'));

  auto health = health_report(*store_);
  ASSERT_TRUE(health.ok()) << health.error().message();
  uint64_t key_bytes = 0;
  for (const auto& p : pairs) key_bytes += p.key.size();
  // Of the 11 keys only the two outside the internal prefix are user keys; the other 9 count as
  // internal even when they name no known domain or no domain at all.
  EXPECT_EQ(health->storage, (StorageStats{file_size(), 11, 2, 9, key_bytes, 66}));
  // Each row must agree with a range walk over its own prefix.
  for (size_t i = 0; i < kHealthDomains.size(); ++i) {
    NamespaceStats walked{std::string(kHealthDomains[i].name), 0, 0};
    // The prefix is the word followed by a colon, so "col" with no colon and "colx:a" fall outside
    // the collections row.
    store_->walk_prefix(internal(std::string(kHealthDomains[i].word) + ":"), false, [&](BytesView, BytesView v) {
      ++walked.keys;
      walked.value_bytes += v.size();
      return true;
    });
    EXPECT_EQ(health->namespaces[i], walked) << walked.name;
  }
  // Collections holds col:a and col:b, so its value bytes are 4 + 5 = 9.
  EXPECT_EQ(health->namespaces[1], (NamespaceStats{"collections", 2, 9}));
  EXPECT_EQ(health->namespaces[2], (NamespaceStats{"queues", 1, 7}));
  EXPECT_EQ(health->namespaces[12], (NamespaceStats{"consumer_groups", 1, 8}));
  EXPECT_EQ(health->namespaces[14], (NamespaceStats{"workflows", 1, 9}));
}

TEST_F(OperationsTest, BacklogGrowsWithSupersededRecords) {
  raw_put("key", "value");
  auto before = health_report(*store_);
  ASSERT_TRUE(before.ok());
  const uint64_t size_before = file_size();
  // Each rewrite of the same pair supersedes the earlier record while the live bytes stay the
  // same, so every appended byte becomes backlog.
  for (int i = 0; i < 50; ++i) raw_put("key", "value");
  auto after = health_report(*store_);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->storage.key_bytes, before->storage.key_bytes);
  EXPECT_EQ(after->storage.value_bytes, before->storage.value_bytes);
  EXPECT_EQ(after->compaction_backlog_bytes - before->compaction_backlog_bytes, file_size() - size_before);
}

TEST_F(OperationsTest, WithinLimitAcceptsAFileOfExactlyMaxBytes) {
  ASSERT_TRUE(store_->put("k", "v").ok());
  const uint64_t size = file_size();
  // A limit equal to the file size counts as within it, one byte less does not, and one byte more
  // does.
  for (const auto& [limit, within] : {std::pair{size, true}, std::pair{size - 1, false}, std::pair{size + 1, true}}) {
    StoreOptions options;
    options.max_bytes = limit;
    options.namespace_max_bytes = 12345;
    // Limits are passed when the store is opened, so each pass reopens it; the report echoes both
    // limits back.
    open(options);
    auto health = health_report(*store_);
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->within_limit, within) << limit;
    EXPECT_EQ(health->max_bytes, limit);
    EXPECT_EQ(health->namespace_max_bytes, 12345u);
  }
}

TEST_F(OperationsTest, QueueTotalsAndLag) {
  // A queue key is internal("q:"), then the eight fixed bytes, then the message id as a big-endian
  // u64.
  const Bytes q = internal("q:") + Bytes("\x00\x00\x00\x01q:m:", 8);
  auto id = [](uint64_t n) {
    Bytes b;
    put_u64_be(b, n);
    return b;
  };
  // Message 1 has state 1 and is counted as leased; only ready messages set the oldest time and
  // the lag.
  raw_put(q + id(1), queue_message(1, -5));
  raw_put(q + id(2), queue_message(0, INT64_MAX));  // ready, in the future: no lag
  auto future = health_report(*store_);
  ASSERT_TRUE(future.ok()) << future.error().message();
  EXPECT_EQ(future->queue_ready, 1u);
  EXPECT_EQ(future->queue_leased, 1u);
  EXPECT_EQ(future->queue_total, 2u);
  EXPECT_EQ(future->queue_oldest_ready_at_ms, INT64_MAX);
  EXPECT_EQ(future->queue_ready_lag_ms, 0u);

  // The oldest time keeps the raw -1000, while the lag treats it as 0. The lag is therefore the
  // current clock in milliseconds, bounded by the readings taken just before and after the report.
  raw_put(q + id(3), queue_message(0, -1000));  // a negative time counts as 0
  const uint64_t before = health_clock_ms(platform::wall_clock());
  auto past = health_report(*store_);
  const uint64_t after = health_clock_ms(platform::wall_clock());
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->queue_oldest_ready_at_ms, -1000);
  ASSERT_TRUE(past->queue_ready_lag_ms);
  EXPECT_GE(*past->queue_ready_lag_ms, before);
  EXPECT_LE(*past->queue_ready_lag_ms, after);

  // One undecodable queue record fails the whole health report with the queue error text, yet
  // storage_stats on the same store still succeeds.
  raw_put(q + id(4), "broken");
  auto broken = health_report(*store_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "queue health error: queue record has invalid encoding");
  EXPECT_TRUE(storage_stats(*store_).ok());
}

TEST_F(OperationsTest, FileSizeComesFromTheOpenFile) {
  ASSERT_TRUE(store_->put("k", "v").ok());
  const uint64_t size = file_size();
  // The path now names another file; the report still measures the store's own.
  ASSERT_EQ(std::rename(path_.c_str(), dir_.file("moved.db").c_str()), 0);
  testing::write_file(path_, "short");
  auto stats = storage_stats(*store_);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->file_bytes, size);
}

TEST(OperationsClock, MillisecondsAndLag) {
  // Negative times give 0 and nanoseconds are cut to whole milliseconds, so 1 s plus 999999999 ns
  // gives 1999. INT64_MAX seconds times 1000 exceeds u64 and saturates at UINT64_MAX.
  EXPECT_EQ(health_clock_ms({-1, 999999999}), 0u);
  EXPECT_EQ(health_clock_ms({0, 0}), 0u);
  EXPECT_EQ(health_clock_ms({1, 999999999}), 1999u);
  EXPECT_EQ(health_clock_ms({INT64_MAX, 0}), UINT64_MAX);
  const struct {
    uint64_t now;
    int64_t oldest;
    uint64_t lag;
  } cases[] = {{1000, 400, 600}, {1000, 1000, 0}, {1000, 5000, 0}, {1000, -7, 1000}, {0, INT64_MIN, 0}};
  for (const auto& c : cases) EXPECT_EQ(queue_ready_lag(c.now, c.oldest), c.lag) << c.now << " " << c.oldest;
}

TEST(ReportErrors, Texts) {
  // Each message is a prefix for the kind followed by the wrapped error's own text, whether that
  // text comes from an engine error or from the text field.
  ReportError store_error = ReportError::of(ReportError::Kind::Store);
  store_error.engine = EngineError::of(EngineError::Kind::AlreadyOpen);
  EXPECT_EQ(store_error.message(), "store error: store is already open by another writer");
  ReportError io = ReportError::of(ReportError::Kind::Io);
  io.text = "Bad file descriptor";
  EXPECT_EQ(io.message(), "I/O error: Bad file descriptor");
  EXPECT_EQ(ReportError::of(ReportError::Kind::StorageAccountingOverflow).message(),
            "storage accounting overflow");
  ReportError queue = ReportError::of(ReportError::Kind::QueueHealth);
  queue.text = queue::QueueError::of(queue::QueueError::Kind::CountOverflow).message();
  EXPECT_EQ(queue.message(), "queue health error: queue count overflowed");
}

}  // namespace
}  // namespace orvane::reports
