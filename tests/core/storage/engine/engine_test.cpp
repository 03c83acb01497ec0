// Opening under the single-writer rule, transactions, commit, quotas, metrics
// and the error texts of the engine.

#include "storage/engine/engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/storage/store_file_fixture.h"
#include "storage/base/platform.h"
#include "storage/derived/read_view.h"
#include "storage/engine/cdc.h"
#include "storage/log/log.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::records_of;
using testing::ScratchDir;


// Builds an internal-namespace key by putting kInternalPrefix before rest.
Bytes internal(const std::string& rest) { return Bytes(kInternalPrefix) + rest; }

TEST(EngineErrors, MessagesAndClassifiers) {
  EngineError quota = EngineError::of(EngineError::Kind::NamespaceQuotaExceeded);
  quota.text = "user";
  quota.a = 100;
  // The quota message takes the namespace from text and the limit from a.
  EXPECT_EQ(quota.message(), "store namespace quota exceeded for user: maximum 100 value bytes");
  EngineError seq = EngineError::of(EngineError::Kind::NonMonotonicSequence);
  // a and b fill the previous and current sequences of the message.
  seq.a = seq.b = 5;
  EXPECT_EQ(seq.message(), "non-monotonic log sequence: previous 5, current 5");
  EXPECT_EQ(map_io_error(ENOSPC).message(),
            "store cannot accept writes because the filesystem is full or the quota is exhausted");
  EXPECT_EQ(map_io_error(EDQUOT).kind, EngineError::Kind::StorageFull);
  EXPECT_EQ(map_io_error(EIO).kind, EngineError::Kind::Io);
  // rfind at position 0 checks that the message starts with this text.
  EXPECT_EQ(map_io_error(EIO).message().rfind("I/O error: ", 0), 0u);
  // ENOMEM is the process out of memory only for a write that was undone; any other failed call may have
  // taken effect, and is an I/O error with the system's text.
  EXPECT_EQ(EngineError::from_errno(ENOMEM).message(), "I/O error: " + std::string(std::strerror(ENOMEM)));
  EXPECT_EQ(map_io_error(ENOMEM).kind, EngineError::Kind::Io);
  // map_undone_write_error reads ENOMEM as out of memory, while map_io_error reads it as an I/O
  // error.
  EXPECT_TRUE(map_undone_write_error(ENOMEM).is_out_of_memory());
  EXPECT_EQ(map_undone_write_error(ENOSPC).kind, EngineError::Kind::StorageFull);
  EXPECT_EQ(map_undone_write_error(EIO).kind, EngineError::Kind::Io);
  EXPECT_TRUE(is_lock_contention(EWOULDBLOCK));
  EXPECT_FALSE(is_lock_contention(EBADF));
  // Contention on the lock means another writer holds the store; any other lock failure is an I/O
  // error.
  EXPECT_EQ(map_lock_error(EWOULDBLOCK).kind, EngineError::Kind::AlreadyOpen);
  EXPECT_EQ(map_lock_error(EBADF).kind, EngineError::Kind::Io);
}

TEST(EngineKeys, NamespacesAndReservedKeys) {
  const struct {
    Bytes key;
    std::string ns;
  } cases[] = {
      {"plain", "user"},
      {Bytes("\xFFmlx", 4), "user"},
      {Bytes(), "user"},
      {internal(""), "internal:"},
      {internal("col:x:y"), "internal:col"},
      {internal("cdc:change:") + "\x00\x01", "internal:cdc"},
      {internal("jobs"), "internal:jobs"},
      {internal("a\xFF" "b:c"), "internal:a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namespace_for_key(c.key), c.ns) << c.ns;
    // Only keys in the user namespace pass ensure_user_key.
    EXPECT_EQ(ensure_user_key(c.key).ok(), c.ns == "user") << c.ns;
  }
  EXPECT_EQ(next_counter(0).value(), 1u);
  EXPECT_EQ(next_counter(41).value(), 42u);
  // next_counter refuses to step past UINT64_MAX rather than wrap to 0.
  EXPECT_EQ(next_counter(UINT64_MAX).error().kind, EngineError::Kind::CounterExhausted);
}

TEST(EngineOpen, NewStoreAndSingleWriter) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto first = must_open(path);
  // A new store is just its 64-byte header, and both counters start at 1.
  EXPECT_EQ(testing::file_size(path), 64u);
  EXPECT_EQ(first->next_tx_id(), 1u);
  EXPECT_EQ(first->next_sequence(), 1u);
  ASSERT_TRUE(first->put("k", "v").ok());

  std::filesystem::create_symlink(path, dir.file("link"));
  std::filesystem::create_directory(dir.file("sub"));
  // Each spelling names the same file, so each open is refused and counted as one lock contention.
  const std::string other_forms[] = {path, dir.file("link"), dir.file("sub/../s"), dir.path() + "//./s"};
  for (const std::string& p : other_forms) {
    const uint64_t before = lock_contentions().load();
    auto again = Store::open(p);
    ASSERT_FALSE(again.ok()) << p;
    EXPECT_EQ(again.error().message(), "store is already open by another writer");
    EXPECT_EQ(lock_contentions().load(), before + 1);
  }
  EXPECT_EQ(first->get("k").value(), "v") << "the open store is unaffected";
  first.reset();
  // After the first store is dropped, its lock is free and opening through the symlink works.
  auto reopened = must_open(dir.file("link"));
  EXPECT_EQ(reopened->get("k").value(), "v");
}

TEST(EngineOpen, OpenFailuresLeaveNoWriterBehind) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // A 10-byte file is too short to be a store, so opening it fails.
  testing::write_file(path, Bytes(10, 'x'));
  EXPECT_FALSE(Store::open(path).ok());
  testing::write_file(path, Bytes());
  // An empty file opens as a new store, which can only succeed if the failed open released its
  // lock.
  EXPECT_TRUE(Store::open(path).ok()) << "the failed open left no lock and no writer entry";
  auto missing_dir = Store::open(dir.file("no/such/dir"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().kind, EngineError::Kind::Io);
}

TEST(EngineOpen, PathsWithNulBytesAreRefused) {
  ScratchDir dir;
  // The NUL byte must be refused, not used to cut the path short at "s".
  const std::string bad = dir.file("s") + Bytes(1, '\0') + "x";
  auto s = Store::open(bad);
  EXPECT_EQ(s.error().message(), "I/O error: path contains an interior NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s"))) << "no file was created under the cut-off name";
  EXPECT_EQ(Store::verify(bad).error().message(), "I/O error: path contains an interior NUL byte");
  auto good = must_open(dir.file("t"));
  // backup_to applies the same check to its target path.
  EXPECT_EQ(good->backup_to(bad).error().message(), "I/O error: path contains an interior NUL byte");
}

TEST(EngineCommit, OneShotPutWritesThreeRecords) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  ASSERT_TRUE(s->put("k", "v").ok());
  const StoreMetrics& m = s->metrics();
  EXPECT_EQ(m.commits, 1u);
  // Two puts: the user's and its change record, followed by a commit, all under tx 1 with
  // sequences 1 to 3.
  EXPECT_EQ(m.puts, 2u);
  EXPECT_EQ(m.deletes, 0u);
  EXPECT_EQ(m.records_appended, 3u);
  // bytes_appended counts everything after the 64-byte header.
  EXPECT_EQ(m.bytes_appended, testing::file_size(path) - 64);
  EXPECT_EQ(m.commit_errors, 0u);
  EXPECT_GE(m.commit_latency_max_us, m.fsync_latency_max_us);
  const auto recs = records_of(path);
  ASSERT_EQ(recs.size(), 3u);
  const RecordKind kinds[] = {RecordKind::Put, RecordKind::Put, RecordKind::Commit};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recs[i].kind, kinds[i]);
    EXPECT_EQ(recs[i].tx_id, 1u);
    EXPECT_EQ(recs[i].sequence, i + 1);
  }
  // The payload begins with a 4-byte key length, so the key, which is the change key of tx 1
  // sequence 0, starts at byte 4.
  EXPECT_EQ(recs[1].payload.substr(4, 28), cdc::change_key(1, 0));
}

TEST(EngineCommit, RecordCountsOfTheBasicShapes) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  const auto appended = [&] { return s->metrics().records_appended; };

  auto tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.put("a", "1").ok());
  ASSERT_TRUE(tx.commit().ok());
  // Without change capture a put is two records, the put and the commit.
  EXPECT_EQ(appended(), 2u);

  uint64_t before = testing::file_size(path);
  ASSERT_TRUE(s->begin().value().commit().ok());
  // A commit record is 29 bytes, the same 29-byte header as the put record in the quota test.
  EXPECT_EQ(testing::file_size(path) - before, 29u) << "an empty transaction is one commit record";
  EXPECT_EQ(s->metrics().commits, 2u);

  before = appended();
  ASSERT_TRUE(s->delete_key("never-there").ok());
  // Delete, change record and commit make three records.
  EXPECT_EQ(appended() - before, 3u);
  EXPECT_EQ(s->metrics().deletes, 1u);

  // A refused user write uses up a transaction id and writes nothing.
  const uint64_t tx_before = s->next_tx_id();
  before = testing::file_size(path);
  auto refused = s->put(internal("col:x"), "v");
  EXPECT_EQ(refused.error().message(), "keys beginning with the Orvane Store internal namespace are reserved");
  EXPECT_EQ(s->delete_key(internal("x")).error().kind, EngineError::Kind::ReservedKey);
  // Each refused write still used up a transaction id.
  EXPECT_EQ(s->next_tx_id(), tx_before + 2);
  EXPECT_EQ(testing::file_size(path), before);
  ASSERT_TRUE(s->put_internal(internal("col:x"), "v").ok());
  // This 4-byte key sits outside the internal namespace, so put accepts it.
  ASSERT_TRUE(s->put(Bytes("\xFFmlx", 4), "user key").ok());
}

TEST(EngineTransaction, ReservedKeysAndFinishedTransactions) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  auto tx = s->begin().value();
  EXPECT_EQ(tx.put(internal("q:1"), "v").error().kind, EngineError::Kind::ReservedKey);
  ASSERT_TRUE(tx.put_internal(internal("q:1"), "v").ok());
  ASSERT_TRUE(tx.commit().ok());
  EXPECT_TRUE(tx.finished());
  EXPECT_EQ(tx.put("a", "b").error().message(), "transaction is already finished");
  // The reserved-key check comes before the finished check, so a reserved key reports ReservedKey
  // even here.
  EXPECT_EQ(tx.put(internal("x"), "b").error().kind, EngineError::Kind::ReservedKey) << "reserved check first";
  EXPECT_EQ(tx.delete_internal("a").error().kind, EngineError::Kind::TransactionFinished);
  const uint64_t errors = s->metrics().commit_errors;
  EXPECT_EQ(tx.commit().error().kind, EngineError::Kind::TransactionFinished);
  // Committing a finished transaction counts as a commit error.
  EXPECT_EQ(s->metrics().commit_errors, errors + 1);
  EXPECT_EQ(s->get(internal("q:1")).value(), "v");
}

TEST(EngineTransaction, BeginAtTheLastIdIsExhausted) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  testing::StoreFileBuilder().commit(UINT64_MAX - 1, 1).write(path);
  auto s = must_open(path);
  // The file's last commit is UINT64_MAX - 1, so the next id is UINT64_MAX, and begin cannot take
  // it.
  EXPECT_EQ(s->next_tx_id(), UINT64_MAX);
  EXPECT_EQ(s->begin().error().message(), "transaction or sequence counter exhausted");
  EXPECT_EQ(s->begin_without_cdc().error().kind, EngineError::Kind::CounterExhausted);
  EXPECT_EQ(s->next_tx_id(), UINT64_MAX) << "a failed begin changes nothing";
}

TEST(EngineQuota, MaxBytesAllowsExactlyTheLimit) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // 29 header bytes, a 4-byte key length, 1 key byte and 3 value bytes make 37.
  const uint64_t record = 29 + 4 + 1 + 3;  // put of "k" = "abc"
  for (uint64_t slack : {uint64_t{0}, uint64_t{1}}) {
    std::filesystem::remove(path);
    StoreOptions options;
    // With slack 0 the limit is 101 bytes, room for the put record alone; with slack 1 it is 100,
    // so even the put is refused.
    options.max_bytes = 64 + record - slack;
    auto s = must_open(path, options);
    auto tx = s->begin_without_cdc().value();
    const uint64_t seq = s->next_sequence();
    auto r = tx.put("k", "abc");
    EXPECT_EQ(s->next_sequence(), seq + 1) << "the sequence is used up either way";
    if (slack == 0) {
      EXPECT_TRUE(r.ok());
      // The file is now full: the commit record no longer fits, and nothing
      // of the failed transaction stays.
      EXPECT_EQ(tx.commit().error().kind, EngineError::Kind::StorageQuotaExceeded);
      EXPECT_EQ(testing::file_size(path), 64u);
      EXPECT_EQ(s->metrics().commit_errors, 1u);
    } else {
      EXPECT_EQ(r.error().message(), "store storage quota exceeded: maximum " + std::to_string(64 + record - 1) + " bytes");
      EXPECT_EQ(testing::file_size(path), 64u);
      EXPECT_TRUE(tx.operations().empty()) << "a failed put records no operation";
    }
  }
}

// The namespace limit is 1000 value bytes, counted per namespace.
TEST(EngineQuota, NamespaceLimits) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  StoreOptions options;
  options.namespace_max_bytes = 1000;
  {
    auto s = must_open(path, options);
    ASSERT_TRUE(s->put("a", Bytes(1000, 'x')).ok());
    // 1000 + 1 bytes exceeds the limit, so nothing is committed.
    auto over = s->put("b", "1");
    EXPECT_EQ(over.error().message(), "store namespace quota exceeded for user: maximum 1000 value bytes");
    EXPECT_FALSE(s->contains_key("b"));
    EXPECT_EQ(s->metrics().commit_errors, 1u);
    ASSERT_TRUE(s->put("a", Bytes(500, 'y')).ok()) << "replacing a value counts the new length only";
    // After "a" shrinks to 500, "b" at 500 brings the total to exactly 1000.
    ASSERT_TRUE(s->put("b", Bytes(500, 'z')).ok());
    ASSERT_TRUE(s->put("tiny", "").ok());

    // Order-independent: growing one key and shrinking another in the same
    // transaction is judged by the final sum.
    auto tx = s->begin_without_cdc().value();
    ASSERT_TRUE(tx.put("a", Bytes(900, 'g')).ok());
    ASSERT_TRUE(tx.put("b", Bytes(100, 's')).ok());
    // The final total is 900 + 100 + 0 = 1000. Growing "a" first would pass 1000 only midway, and
    // only the final sum is judged.
    ASSERT_TRUE(tx.commit().ok());

    // Put twice, then delete: the quota sees the key as deleted.
    tx = s->begin_without_cdc().value();
    ASSERT_TRUE(tx.put("c", Bytes(5000, 'c')).ok());
    ASSERT_TRUE(tx.put("c", Bytes(5000, 'c')).ok());
    ASSERT_TRUE(tx.delete_internal("c").ok());
    ASSERT_TRUE(tx.commit().ok());
    EXPECT_FALSE(s->contains_key("c"));
  }
  // Reopened with a lower limit: deletes in the namespace fail until one brings
  // it within the limit.
  options.namespace_max_bytes = 500;
  // The stored 1000 bytes are over the new 500 limit.
  auto s = must_open(path, options);
  auto tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.delete_internal("tiny").ok());
  // Deleting the empty "tiny" leaves 1000 bytes, still over 500.
  EXPECT_EQ(tx.commit().error().kind, EngineError::Kind::NamespaceQuotaExceeded);
  tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.delete_internal("a").ok());
  // Removing "a" (900 bytes) leaves 100, within the limit.
  EXPECT_TRUE(tx.commit().ok());
}

// Domain words that are not valid UTF-8 share the name their replacement
// characters give them, and so share one quota.
TEST(EngineQuota, NamespacesAreJudgedByName) {
  ScratchDir dir;
  StoreOptions options;
  options.namespace_max_bytes = 10;
  auto s = must_open(dir.file("s"), options);
  auto tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.put_internal(internal("\xFE:a"), Bytes(6, 'x')).ok());
  ASSERT_TRUE(tx.commit().ok());
  tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.put_internal(internal("\xFD:b"), Bytes(6, 'x')).ok());
  auto r = tx.commit();
  // \xFE and \xFD both become U+FFFD, so the second 6-byte put joins the first in one namespace:
  // 12 > 10.
  EXPECT_EQ(r.error().message(), "store namespace quota exceeded for internal:\xEF\xBF\xBD: maximum 10 value bytes");
  tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.put_internal(internal("other:b"), Bytes(6, 'x')).ok());
  // A differently named domain has its own 10-byte budget.
  EXPECT_TRUE(tx.commit().ok());
}

TEST(EngineQuota, ChangeRecordsCountTowardTheirNamespace) {
  ScratchDir dir;
  StoreOptions options;
  // A 1-byte key gives a 59 + 1 = 60-byte change record, so three make 180 and a fourth would make
  // 240.
  options.namespace_max_bytes = 200;  // one change record of a 1-byte key is 60 bytes
  auto s = must_open(dir.file("s"), options);
  ASSERT_TRUE(s->put("a", "1").ok());
  ASSERT_TRUE(s->put("b", "1").ok());
  ASSERT_TRUE(s->put("c", "1").ok());
  auto fourth = s->put("d", "1");
  EXPECT_EQ(fourth.error().message(), "store namespace quota exceeded for internal:cdc: maximum 200 value bytes");
  // Pruning the feed (deletes of change keys record nothing) makes room again.
  std::vector<Bytes> change_keys;
  s->walk_prefix(cdc::kChangePrefix, false, [&](BytesView k, BytesView) {
    change_keys.emplace_back(k);
    return true;
  });
  ASSERT_EQ(change_keys.size(), 3u);
  auto prune = s->begin().value();
  // Deleting the three change records frees their 180 bytes and stages no change records of its
  // own.
  for (const Bytes& k : change_keys) ASSERT_TRUE(prune.delete_internal(k).ok());
  ASSERT_TRUE(prune.commit().ok());
  EXPECT_TRUE(s->put("d", "1").ok());
}

TEST(EngineReads, KeyOrderAndPoints) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  auto tx = s->begin().value();
  for (const char* k : {"b", "a", "ab"}) ASSERT_TRUE(tx.put(k, k).ok());
  ASSERT_TRUE(tx.put(Bytes("\x01\x02\x00", 3), "3").ok());
  ASSERT_TRUE(tx.put(Bytes("\x01\x02", 2), "2").ok());
  ASSERT_TRUE(tx.put("\x7F", "7f").ok());
  ASSERT_TRUE(tx.put("\xFE", "fe").ok());
  ASSERT_TRUE(tx.put("empty", "").ok());
  ASSERT_TRUE(tx.put("gone", "x").ok());
  // Writes gathered in a transaction stay invisible to the store until commit.
  EXPECT_FALSE(s->get("a").has_value()) << "uncommitted writes are invisible to the store";
  ASSERT_TRUE(tx.commit().ok());
  ASSERT_TRUE(s->delete_key("gone").ok());

  EXPECT_FALSE(s->get("gone").has_value());
  EXPECT_FALSE(s->contains_key("gone"));
  ASSERT_TRUE(s->get("empty").has_value());
  EXPECT_EQ(s->get("empty").value(), "");

  std::vector<Bytes> keys;
  for (const auto& [k, v] : s->scan_prefix("")) keys.push_back(k);
  // Keys compare bytewise unsigned: a prefix sorts before its extensions, and \x7F sorts before
  // \xFE.
  const std::vector<Bytes> user_order = {Bytes("\x01\x02", 2), Bytes("\x01\x02\x00", 3), "a", "ab", "b", "empty",
                                         "\x7F", "\xFE"};
  ASSERT_GT(keys.size(), user_order.size());
  EXPECT_EQ(std::vector<Bytes>(keys.begin(), keys.begin() + user_order.size()), user_order);
  // Every key past the user keys is a change record; these sort last.
  for (size_t i = user_order.size(); i < keys.size(); ++i) EXPECT_TRUE(cdc::is_change_key(keys[i]));

  const auto scan_keys = [&](BytesView prefix) {
    std::vector<Bytes> out;
    for (const auto& [k, v] : s->scan_prefix(prefix)) out.push_back(k);
    return out;
  };
  EXPECT_EQ(scan_keys("a"), (std::vector<Bytes>{"a", "ab"})) << "a key equal to the prefix is included";
  EXPECT_EQ(scan_keys("ab"), (std::vector<Bytes>{"ab"}));
  EXPECT_TRUE(scan_keys("zz").empty());
}

// Transaction reads against a reference model: every get, prefix scan and
// range walk in both directions, after a mixed history of commits and writes.
TEST(EngineReads, TransactionViewMatchesModel) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  uint64_t rng = 12345;
  const auto next = [&] {
    // A 64-bit linear congruential step with a fixed seed, so every run sees the same history; the
    // top 31 bits are the output.
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(rng >> 33);
  };
  const auto random_key = [&] {
    // NUL and \xFF test both ends of byte order, and lengths of 0 to 3 let keys be prefixes of one
    // another.
    static const char kAlphabet[] = {'a', 'b', '\0', '\xFF'};
    Bytes k;
    const size_t len = next() % 4;
    for (size_t i = 0; i < len; ++i) k.push_back(kAlphabet[next() % 4]);
    return k;
  };
  std::map<Bytes, Bytes> committed;
  for (int round = 0; round < 30; ++round) {
    auto tx = s->begin_without_cdc().value();
    // The model starts from the committed state and is dropped if this round does not commit.
    std::map<Bytes, Bytes> model = committed;
    const int ops = static_cast<int>(next() % 12);
    for (int i = 0; i < ops; ++i) {
      const Bytes k = random_key();
      if (next() % 3 == 0) {
        ASSERT_TRUE(tx.delete_internal(k).ok());
        model.erase(k);
      } else {
        // Mix short values (copied into the index) and long ones.
        const Bytes v = next() % 2 ? std::to_string(next()) : Bytes(40 + next() % 10, 'v');
        ASSERT_TRUE(tx.put_internal(k, v).ok());
        model[k] = v;
      }
      // Interleave reads with writes so the lazy index catches up midway.
      const Bytes probe = random_key();
      auto got = tx.get_internal(probe);
      auto want = model.find(probe);
      ASSERT_EQ(got.has_value(), want != model.end());
      if (got) {
        EXPECT_EQ(*got, want->second);
      }
    }
    for (int q = 0; q < 20; ++q) {
      const Bytes prefix = random_key();
      std::vector<KeyValue> want;
      for (const auto& [k, v] : model) {
        if (starts_with(k, prefix)) want.emplace_back(k, v);
      }
      ASSERT_EQ(tx.scan_prefix_internal(prefix), want) << "prefix " << to_hex(prefix);
      std::vector<KeyValue> backwards;
      tx.walk_prefix_internal(prefix, true, [&](BytesView k, BytesView v) {
        backwards.emplace_back(Bytes(k), Bytes(v));
        return true;
      });
      // The reversed walk, turned back around, must equal the forward prefix scan.
      std::reverse(backwards.begin(), backwards.end());
      ASSERT_EQ(backwards, want) << "reverse prefix " << to_hex(prefix);

      const Bytes lo = random_key();
      const std::optional<Bytes> hi = next() % 4 == 0 ? std::nullopt : std::optional<Bytes>(random_key());
      for (bool reverse : {false, true}) {
        std::vector<KeyValue> range_want;
        for (const auto& [k, v] : model) {
          // An empty upper bound could bound nothing and means "none".
          if (k >= lo && (!hi || hi->empty() || k < *hi)) range_want.emplace_back(k, v);
        }
        if (reverse) std::reverse(range_want.begin(), range_want.end());
        // Stop after three pairs now and then: the visitor's false ends the walk.
        const size_t limit = next() % 3 == 0 ? 3 : SIZE_MAX;
        if (range_want.size() > limit) range_want.resize(limit);
        std::vector<KeyValue> got;
        tx.walk_internal(lo, hi, reverse, [&](BytesView k, BytesView v) {
          got.emplace_back(Bytes(k), Bytes(v));
          return got.size() < limit;
        });
        ASSERT_EQ(got, range_want) << "walk lo=" << to_hex(lo) << " hi=" << (hi ? to_hex(*hi) : "none") << " reverse="
                                   << reverse;
      }
    }
    // About one round in four is dropped uncommitted, so the store must keep only the previous
    // state.
    if (next() % 4 != 0) {
      ASSERT_TRUE(tx.commit().ok());
      committed = model;
    }
    const std::vector<KeyValue> pairs = s->scan_prefix({});
    const std::map<Bytes, Bytes> now(pairs.begin(), pairs.end());
    ASSERT_EQ(now, committed);
  }
}

TEST(EngineReads, OwnWritesShadowCommittedValues) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  ASSERT_TRUE(s->put("k", "committed").ok());
  ASSERT_TRUE(s->put("p1", "c1").ok());
  ASSERT_TRUE(s->put("p2", "c2").ok());
  auto tx = s->begin().value();
  ASSERT_TRUE(tx.put("k", "1").ok());
  ASSERT_TRUE(tx.put("k", "2").ok());
  // Within a transaction, the newest write to a key wins.
  EXPECT_EQ(tx.get_internal("k").value(), "2");
  ASSERT_TRUE(tx.delete_internal("k").ok());
  EXPECT_FALSE(tx.get_internal("k").has_value());
  // The store still sees the committed value until commit.
  EXPECT_EQ(s->get("k").value(), "committed");

  ASSERT_TRUE(tx.put("p2", "t2").ok());
  ASSERT_TRUE(tx.delete_internal("p1").ok());
  ASSERT_TRUE(tx.put("p3", "t3").ok());
  // The deleted p1 is hidden and the new p3 appears, merged in key order with the committed pairs.
  EXPECT_EQ(tx.scan_prefix_internal("p"), (std::vector<KeyValue>{{"p2", "t2"}, {"p3", "t3"}}));

  // A short value read from the transaction stays readable while the
  // transaction writes other keys.
  auto view = tx.get_internal("p3").value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.put("other" + std::to_string(i), "x").ok());
  EXPECT_EQ(view, "t3");
}

// Change records are kept compactly and rebuilt on read. A rebuilt value
// belongs to the read that gave it: reading another change record afterwards,
// through the store, a transaction or their read views, leaves it intact.
TEST(EngineReads, RebuiltChangeRecordsSurviveLaterReads) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  ASSERT_TRUE(s->put("a", "1").ok());
  ASSERT_TRUE(s->put("bb", "22").ok());
  // Both change records live in the change log, so every read must rebuild their bytes.
  ASSERT_EQ(s->changes().size(), 2u) << "both change records are held by the change log";
  const std::vector<KeyValue> feed = s->scan_prefix(cdc::kChangePrefix);
  ASSERT_EQ(feed.size(), 2u);
  ASSERT_NE(feed[0].second, feed[1].second);

  // Reading the second record after the first checks that the second rebuild does not overwrite
  // the value the first returned.
  const auto check = [&](const char* reader, const auto& read) {
    const auto first = read(feed[0].first);
    const auto second = read(feed[1].first);
    ASSERT_TRUE(first.has_value() && second.has_value()) << reader;
    EXPECT_EQ(*first, feed[0].second) << reader << ": the first value, read again after the second read";
    EXPECT_EQ(*second, feed[1].second) << reader;
  };
  check("Store::get", [&](BytesView key) { return s->get(key); });
  check("CommittedView", [&](BytesView key) { return CommittedView(*s).get(key); });
  auto tx = s->begin().value();
  check("Transaction::get_internal, no writes", [&](BytesView key) { return tx.get_internal(key); });
  // After a write, reads go through the transaction's own writes as well as the store.
  ASSERT_TRUE(tx.put("c", "3").ok());
  check("Transaction::get_internal", [&](BytesView key) { return tx.get_internal(key); });
  check("TransactionView", [&](BytesView key) { return TransactionView(tx).get(key); });
}

TEST(EngineReads, OwnWritesWalkSkipsCommittedPairs) {
  ScratchDir dir;
  auto s = must_open(dir.file("s"));
  ASSERT_TRUE(s->put("p1", "c1").ok());
  ASSERT_TRUE(s->put("p4", "c4").ok());
  auto tx = s->begin().value();
  using Own = std::vector<std::pair<Bytes, std::optional<Bytes>>>;
  const auto own = [&](BytesView prefix, size_t limit = SIZE_MAX) {
    Own out;
    tx.walk_own_prefix(prefix, [&](BytesView k, std::optional<BytesView> v) {
      out.emplace_back(Bytes(k), v ? std::optional<Bytes>(Bytes(*v)) : std::nullopt);
      // Returning false once limit pairs are gathered ends the walk.
      return out.size() < limit;
    });
    return out;
  };
  EXPECT_TRUE(own("").empty()) << "no writes yet";
  ASSERT_TRUE(tx.put("p3", "t3").ok());
  ASSERT_TRUE(tx.put("p2", "x").ok());
  ASSERT_TRUE(tx.delete_internal("p1").ok());
  ASSERT_TRUE(tx.put("p2", "t2").ok());
  ASSERT_TRUE(tx.put("q", "t").ok());
  // Only this transaction's writes appear: a delete shows as nullopt, and the committed p4 is
  // absent.
  EXPECT_EQ(own("p"), (Own{{"p1", std::nullopt}, {"p2", "t2"}, {"p3", "t3"}})) << "newest write per key, in key order";
  EXPECT_EQ(own("p", 1), (Own{{"p1", std::nullopt}}));
  EXPECT_EQ(own("").size(), 4u);
  EXPECT_TRUE(own("r").empty());
}

// A compacted copy restarts transaction ids but keeps the old change records:
// new ids must stay above the ids in their keys.
TEST(EngineOpen, TransactionIdsStayAboveChangeRecordKeys) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::vector<Bytes> keys;
    uint64_t next_tx;
  } cases[] = {
      {"old change records", {cdc::change_key(100, 0), cdc::change_key(250, 3), cdc::change_key(7, 1)}, 251},
      {"ids below the log's own", {cdc::change_key(1, 0)}, 3},
      {"short keys under the prefix are skipped", {cdc::change_key(40, 0), Bytes(cdc::kChangePrefix) + "\xFF"}, 41},
      {"the u64 maximum can never collide", {cdc::change_key(UINT64_MAX, 0)}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::StoreFileBuilder f;
    uint64_t seq = 1;
    for (const Bytes& k : c.keys) f.put(2, seq++, k, "v");
    f.commit(2, seq);
    const std::string path = dir.file(std::to_string(n++));
    f.write(path);
    auto s = must_open(path);
    EXPECT_EQ(s->next_tx_id(), c.next_tx) << c.name;
    // A put under the new id must succeed without colliding with an old change key.
    ASSERT_TRUE(s->put("x", "y").ok()) << c.name;
  }
}

// A write that fails part-way (here: past the file size limit, of a record too
// large to wait for the commit) is cut back, and the store goes on accepting
// writes once the cause is gone.
TEST(EngineWrite, PartialWriteIsCutBack) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  ASSERT_TRUE(s->put("a", "1").ok());
  const uint64_t committed_len = testing::file_size(path);

  {
    // The transaction must end before the store it borrows is dropped.
    auto tx = s->begin().value();
    std::optional<decltype(tx.put("", ""))> r;
    ASSERT_NO_FATAL_FAILURE(testing::with_file_size_limit(committed_len + 100, [&] {
      // A value of 2 MiB is written out at once, and it runs into the file limit set 100 bytes
      // past the committed length.
      r.emplace(tx.put("big", Bytes(size_t{2} << 20, 'x')));
    }));

    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, EngineError::Kind::Io);
    EXPECT_EQ(testing::file_size(path), committed_len) << "the fragment was cut off";
    // The same transaction goes on writing and commits once the cause is gone.
    ASSERT_TRUE(tx.put("small", "2").ok());
    ASSERT_TRUE(tx.commit().ok());
  }
  s.reset();
  s = must_open(path);
  // The failed put left nothing behind that replay would apply.
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"a", "1"}, {"small", "2"}}));
}

// Runs `child` in a forked copy of this process and gives the number it
// returned; the copy ends right after it, running no destructor or test code.
int exit_code_of_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  // _exit skips destructors and atexit handlers, so the child cannot flush or unlock the parent's
  // store.
  if (pid == 0) ::_exit(child());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A store inherited through fork belongs to its opener: in the child every
// write is refused (records the opener had gathered included), reads go on,
// and dropping the transaction and the store writes nothing and leaves the
// opener's lock in place.
TEST(EngineFork, ChildNeitherWritesNorReleasesTheLock) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  ASSERT_TRUE(s->put("a", "1").ok());
  auto tx = s->begin().value();
  ASSERT_TRUE(tx.put("b", "2").ok());  // gathered in memory, not yet written
  const Bytes before = testing::read_file(path);

  // The child gives the number of its first failed check, 0 when all pass.
  const int failed = exit_code_of_child([&] {
    const std::string refused = "I/O error: store was opened by another process";
    const auto is_refused = [&](const EngineError& e) {
      return e.kind == EngineError::Kind::Io && e.message() == refused;
    };
    const auto status_refused = [&](EngineStatus st) { return !st.ok() && is_refused(st.error()); };
    // The platform layer must report the child's own pid, not the opener's.
    if (platform::process_id() != static_cast<int>(::getpid())) return 1;
    if (!status_refused(tx.put("c", "3"))) return 2;
    if (!status_refused(s->flush())) return 3;
    { Transaction dropped = std::move(tx); }  // would write the gathered records
    if (!status_refused(s->put("x", "y"))) return 4;
    auto own = s->begin();
    if (!own.ok() || !status_refused(own->commit())) return 5;
    auto backup = s->backup_to(dir.file("copy"));
    // A refused backup must not leave a file behind.
    if (backup.ok() || !is_refused(backup.error()) || std::filesystem::exists(dir.file("copy"))) return 6;
    // Committed data reads normally in the child; "b" is uncommitted and stays invisible.
    if (s->get("a") != std::optional<BytesView>("1") || s->get("b").has_value()) return 7;
    s.reset();
    return 0;
  });
  EXPECT_EQ(failed, 0) << "check " << failed << " failed in the child";
  // The file must be byte-for-byte what it was before the fork.
  EXPECT_TRUE(testing::read_file(path) == before) << "the child wrote to the store file";

  // The opener still holds its lock: another open file of the store gets none.
  auto other = platform::open_file(path, platform::OpenMode::ReadOnly);
  ASSERT_TRUE(other.ok());
  auto locked = platform::lock_shared(*other);
  platform::close_file(*other);
  // A shared lock from a second open file fails, so the parent's exclusive lock survived the
  // child's exit.
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(is_lock_contention(locked.error()));

  ASSERT_TRUE(tx.put("c", "3").ok());
  // The parent's transaction, moved from only in the child's copy, still commits with all its
  // writes.
  ASSERT_TRUE(tx.commit().ok());
  s.reset();
  s = must_open(path);
  EXPECT_EQ(testing::user_pairs(*s), (std::map<Bytes, Bytes>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

}  // namespace
}  // namespace orvane::storage
