// The maintenance copies: checkpoints, compacted copies, snapshots, restores and
// compacted generations, with the file helpers they share.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/storage/store_file_fixture.h"
#include "storage/copies/checkpoint.h"
#include "storage/copies/compaction.h"
#include "storage/copies/generation.h"
#include "storage/copies/restore.h"
#include "storage/copies/snapshot.h"
#include "storage/engine/cdc.h"
#include "storage/log/log.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::records_of;
using testing::read_file;
using testing::ScratchDir;
using testing::StoreFileBuilder;

// Builds a key under the internal prefix, used here for the fixture's internal pair col:x.
Bytes internal(const std::string& rest) { return Bytes(kInternalPrefix) + rest; }


// Names in `dir` that contain `needle` (leftover temporaries).
std::vector<std::string> names_containing(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The needle may match anywhere in the name, so a hidden temporary is found by the infix in
    // its middle.
    if (name.find(needle) != std::string::npos) out.push_back(name);
  }
  return out;
}

// 64 header bytes, one put record per live pair and one commit record: the
// exact length of a compacted copy of `store`.
uint64_t compacted_size(const Store& store) {
  // An empty store compacts to the bare header with no commit record, as
  // Compaction.EmptyStoreGivesABareHeader checks.
  if (store.key_count() == 0) return kHeaderSize;
  uint64_t size = kHeaderSize + kRecordOverhead;
  // An empty prefix walks every live pair, internal pairs and change records included; each put
  // record costs 33 bytes on top of its key and value.
  for (const auto& [k, v] : store.scan_prefix({})) size += 33 + k.size() + v.size();
  return size;
}

// A store with overwritten, deleted, internal and change-recorded pairs.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_path_ = dir_.file("source.orvane");
    store_ = must_open(source_path_);
    ASSERT_TRUE(store_);
    // Twenty overwrites of one key leave 19 superseded records. With the puts of a, b and gone,
    // the delete and the internal put, the fixture makes 25 committed transactions.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_->put("counter", std::to_string(i)).ok());
    ASSERT_TRUE(store_->put("a", "alpha").ok());
    // A pair with an empty value stays live and must survive every copy.
    ASSERT_TRUE(store_->put("b", "").ok());
    ASSERT_TRUE(store_->put("gone", "soon").ok());
    // The deleted key leaves no live pair, so the compacted copies must not carry it.
    ASSERT_TRUE(store_->delete_key("gone").ok());
    ASSERT_TRUE(store_->put_internal(internal("col:x"), "inside").ok());
  }

  // Appends records of a transaction that never commits.
  // Leaves an uncommitted transaction at the end of the source file, as a
  // process that died before its commit does, and reopens the source.
  void add_pending() {
    // The store is closed before raw records are appended so no open store holds the file, then
    // reopened so it reads them.
    store_.reset();
    testing::append_uncommitted_put(source_path_, "pending", "value");
    store_ = must_open(source_path_);
  }

  ScratchDir dir_;
  std::string source_path_;
  std::unique_ptr<Store> store_;
};

// ---------------------------------------------------------------------------
// Shared helpers

TEST(MaintenancePaths, ComponentComparison) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/d/store.db", "/d/store.db", true},
      {"/d//store.db", "/d/store.db", true},
      {"/d/./store.db", "/d/store.db", true},
      {"/d/store.db/", "/d/store.db", true},
      {"./store.db", "./store.db", true},
      {"store.db", "./store.db", false},  // a leading "." counts
      {"/d/../d/store.db", "/d/store.db", false},  // ".." is not resolved
      {"d/store.db", "/d/store.db", false},
      {"", "", true},
      {"/", "//", true},
  };
  // Comparison is by path components only: repeated slashes, trailing slashes and inner "."
  // disappear, while a leading "." stays a component and ".." is never resolved.
  for (const auto& c : cases) EXPECT_EQ(maintenance::same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(MaintenancePaths, SiblingNames) {
  // The random value is printed as 16 lowercase hex digits with leading zeros; its zero bytes show
  // that the padding is kept.
  const uint64_t r = 0x00ab00cd00ef0012ull;
  const struct {
    std::string destination;
    std::string sibling;
  } cases[] = {
      {"/d/cp.db", "/d/.cp.db.checkpoint-00ab00cd00ef0012.tmp"},
      {"cp.db", ".cp.db.checkpoint-00ab00cd00ef0012.tmp"},
      {"./cp.db", "./.cp.db.checkpoint-00ab00cd00ef0012.tmp"},
      {"/d/sub/", "/d/.sub.checkpoint-00ab00cd00ef0012.tmp"},
      {"/d/bad\xFFname", "/d/.checkpoint.checkpoint-00ab00cd00ef0012.tmp"},
      {"/d/..", "/d/.checkpoint.checkpoint-00ab00cd00ef0012.tmp"},
      {"/", "./.checkpoint.checkpoint-00ab00cd00ef0012.tmp"},
      {"/top", "/.top.checkpoint-00ab00cd00ef0012.tmp"},
  };
  // The sibling is the destination's directory, then ".", the file name, the infix, the hex value
  // and ".tmp". A trailing slash is dropped, a name with a 0xFF byte or ".." is replaced by the
  // word, and a bare "/" puts the sibling under "./".
  for (const auto& c : cases) {
    EXPECT_EQ(maintenance::sibling_path(c.destination, ".checkpoint-", "checkpoint", r), c.sibling) << c.destination;
  }
  EXPECT_EQ(maintenance::sibling_path("/d/g.db", ".source-", "generation", 1), "/d/.g.db.source-0000000000000001.tmp");

  // A file name that would make the sibling's name too long gives way to the
  // word (".g.db.source-0000000000000001.tmp" has 33 bytes).
  EXPECT_EQ(maintenance::sibling_path("/d/g.db", ".source-", "generation", 1, 33),
            "/d/.g.db.source-0000000000000001.tmp");
  // The fifth argument caps the sibling's file-name length: at 33 the 33-byte name fits, and at 32
  // it falls back to the word.
  EXPECT_EQ(maintenance::sibling_path("/d/g.db", ".source-", "generation", 1, 32),
            "/d/.generation.source-0000000000000001.tmp");
  // A 255-byte name with no directory exceeds the default cap, so the word replaces it and no
  // directory part is added.
  EXPECT_EQ(maintenance::sibling_path(std::string(255, 'n'), ".checkpoint-", "checkpoint", r),
            ".checkpoint.checkpoint-00ab00cd00ef0012.tmp");
}

TEST(MaintenancePaths, ReservationCreatesAnEmptyExclusiveFile) {
  ScratchDir dir;
  // The reserved file is created empty beside the destination, so its name is taken before any
  // copying starts.
  auto reserved = checkpoint::reserve_temporary_sibling(dir.file("cp.db"));
  ASSERT_TRUE(reserved.ok()) << reserved.error().message();
  const std::string name = std::filesystem::path(*reserved).filename().string();
  EXPECT_EQ(std::filesystem::path(*reserved).parent_path().string(), dir.path());
  EXPECT_EQ(name.rfind(".cp.db.checkpoint-", 0), 0u);
  // The prefix is followed by 16 hex digits and the 4 bytes of ".tmp".
  EXPECT_EQ(name.size(), std::string(".cp.db.checkpoint-").size() + 16 + 4);
  EXPECT_EQ(testing::file_size(*reserved), 0u);

  auto missing = checkpoint::reserve_temporary_sibling(dir.file("no/such/cp.db"));
  ASSERT_FALSE(missing.ok());
  // A missing directory comes back as the system's ENOENT text.
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
}

TEST(MaintenancePaths, PublicationLinksExclusivelyAndKeepsTheTemporary) {
  ScratchDir dir;
  const std::string temporary = dir.file(".t.tmp");
  testing::write_file(temporary, "complete copy");
  testing::write_file(dir.file("existing"), "keep me");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  const struct {
    const char* name;
    std::string destination;
    int err;  // 0: published
  } cases[] = {
      {"new name", dir.file("published"), 0},
      {"existing file", dir.file("existing"), EEXIST},
      {"dangling symbolic link", dir.file("dangling"), EEXIST},
      {"missing directory", dir.file("missing/published"), ENOENT},
  };
  for (const auto& c : cases) {
    // publish gives the errno on failure. An existing file and a dangling symbolic link, which is
    // not followed, both give EEXIST, and a missing directory gives ENOENT.
    auto published = maintenance::publish(temporary, c.destination);
    EXPECT_EQ(published.ok() ? 0 : published.error(), c.err) << c.name;
  }
  EXPECT_EQ(read_file(dir.file("published")), "complete copy");
  // The temporary survives publication, so removing it is left to the caller.
  EXPECT_EQ(read_file(temporary), "complete copy");
  EXPECT_EQ(read_file(dir.file("existing")), "keep me");
  // The dangling link's target is never created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

// ---------------------------------------------------------------------------
// Checkpoints

TEST_F(MaintenanceTest, CheckpointIsAVerifiedByteCopy) {
  // The pending transaction lets the test check that a checkpoint copies uncommitted bytes too.
  add_pending();
  const std::string dest = dir_.file("cp.db");
  auto report = checkpoint_to(*store_, dest);
  ASSERT_TRUE(report.ok()) << report.error().message();

  const Bytes source_bytes = read_file(source_path_);
  // A checkpoint copies every byte, the pending transaction included, and keeps the source's store
  // id.
  EXPECT_EQ(read_file(dest), source_bytes);
  EXPECT_EQ(report->source_store_id, store_->header().store_id);
  EXPECT_EQ(report->checkpoint_store_id, store_->header().store_id);
  EXPECT_EQ(report->file_bytes, source_bytes.size());
  EXPECT_EQ(report->valid_bytes, report->file_bytes);
  EXPECT_EQ(report->keys, store_->key_count());
  // The fixture's 25 commits are counted as committed, and the appended transaction is counted
  // apart as pending.
  EXPECT_EQ(report->committed_transactions, 25u);
  EXPECT_EQ(report->pending_transactions, 1u);
  // No reserved temporary remains after a successful checkpoint.
  EXPECT_TRUE(names_containing(dir_.path(), ".checkpoint-").empty());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // umask is read by setting it and put back at once; the checkpoint gets 0666 less that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(MaintenanceTest, CheckpointRefusals) {
  const std::string other = dir_.file("other.db");
  testing::write_file(other, "not a store");
  // The link lets the refusal cases name the source through a symbolic link.
  ASSERT_EQ(::symlink(source_path_.c_str(), dir_.file("link.db").c_str()), 0);
  const Bytes before = read_file(source_path_);
  const struct {
    std::string destination;
    std::string message;
  } cases[] = {
      {source_path_, "checkpoint destination must differ from source store"},
      {dir_.path() + "//source.orvane", "checkpoint destination must differ from source store"},
      {dir_.file("link.db"), "checkpoint destination must differ from source store"},
      {other, "checkpoint destination already exists"},
      {dir_.file("missing/cp.db"), "I/O error: No such file or directory"},
  };
  // Three spellings of the source are refused as the same store. An existing file of any content
  // is refused as already existing, and a missing directory gives the system text. None alters a
  // file or leaves a temporary.
  for (const auto& c : cases) {
    auto r = checkpoint_to(*store_, c.destination);
    ASSERT_FALSE(r.ok()) << c.destination;
    EXPECT_EQ(r.error().message(), c.message) << c.destination;
  }
  EXPECT_EQ(read_file(other), "not a store");
  EXPECT_EQ(read_file(source_path_), before);
  EXPECT_TRUE(names_containing(dir_.path(), ".checkpoint-").empty());
}

TEST(Checkpoint, TornTailFailsVerificationAndLeavesNothing) {
  ScratchDir dir;
  const std::string path = dir.file("torn.db");
  // The second put stays uncommitted and cut(5) leaves its record torn at the end of the file.
  StoreFileBuilder().put(1, 1, "k", "v").commit(1, 2).put(2, 3, "k", "w").cut(5).write(path);
  StoreOptions keep;
  // With repair off the torn bytes stay in the file, so the copy's verification disagrees with the
  // bytes copied, and neither the destination nor a temporary is left.
  keep.repair_torn_tail = false;
  auto store = must_open(path, keep);
  ASSERT_TRUE(store);
  auto r = checkpoint_to(*store, dir.file("cp.db"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "checkpoint verification does not match copied bytes");
  EXPECT_FALSE(std::filesystem::exists(dir.file("cp.db")));
  EXPECT_TRUE(names_containing(dir.path(), ".checkpoint-").empty());
}

TEST(Checkpoint, ErrorTexts) {
  const struct {
    CheckpointError error;
    const char* message;
  } cases[] = {
      {CheckpointError::store(EngineError::of(EngineError::Kind::AlreadyOpen)),
       "store error: store is already open by another writer"},
      {maintenance::io_error<CheckpointError>(ENOENT), "I/O error: No such file or directory"},
      {CheckpointError::of(CheckpointError::Kind::IdentityMismatch), "checkpoint store identity does not match source"},
      {CheckpointError::of(CheckpointError::Kind::TemporaryUnavailable), "could not reserve a checkpoint temporary file"},
  };
  // Checkpoint errors put "store error: " before a wrapped engine error and "I/O error: " before
  // an errno's system text.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  CheckpointError entropy = CheckpointError::of(CheckpointError::Kind::Entropy);
  entropy.text = "no entropy";
  // Entropy failures append their text after a colon.
  EXPECT_EQ(entropy.message(), "failed to obtain randomness for checkpoint temporary file: no entropy");
}

// ---------------------------------------------------------------------------
// Compacted copies and snapshots

TEST_F(MaintenanceTest, CompactedCopyHoldsOneRecordPerLivePair) {
  // The pending pair is not live, so the compacted copy must leave it out.
  add_pending();
  const std::string dest = dir_.file("compact.db");
  auto report = compact_copy_to(*store_, dest);
  ASSERT_TRUE(report.ok()) << report.error().message();

  EXPECT_EQ(report->source_bytes, testing::file_size(source_path_));
  EXPECT_EQ(report->keys, store_->key_count());
  // compacted_size recomputes the exact length from the live pairs, so any extra record in the
  // copy would show up here.
  EXPECT_EQ(report->compacted_bytes, compacted_size(*store_));
  EXPECT_EQ(testing::file_size(dest), report->compacted_bytes);

  const std::vector<LogRecord> records = records_of(dest);
  // The copy holds one put per live pair plus a single commit.
  ASSERT_EQ(records.size(), store_->key_count() + 1);
  size_t i = 0;
  // Records follow scan order, all in transaction 1, with sequences 1 to n and the commit at n +
  // 1.
  for (const auto& [k, v] : store_->scan_prefix({})) {
    EXPECT_EQ(records[i].kind, RecordKind::Put);
    EXPECT_EQ(records[i].tx_id, 1u);
    EXPECT_EQ(records[i].sequence, i + 1);
    EXPECT_EQ(records[i].payload, encode_put(k, v).value());
    ++i;
  }
  EXPECT_EQ(records.back().kind, RecordKind::Commit);
  EXPECT_EQ(records.back().sequence, i + 1);

  auto copy = must_open(dest);
  ASSERT_TRUE(copy);
  // A compacted copy is a new store with its own id, while its contents equal the source's.
  EXPECT_NE(copy->header().store_id, store_->header().store_id);
  EXPECT_EQ(copy->scan_prefix(""), store_->scan_prefix(""));
}

TEST_F(MaintenanceTest, CompactedCopyKeepsTransactionIdsAboveCarriedChangeRecords) {
  // The copy restarts at transaction 1 but carries change records of the
  // source's transactions; a new commit must not reuse one of their ids.
  uint64_t highest_change_tx = 0;
  // Change keys carry their transaction id as a big-endian u64 right after the change prefix; this
  // finds the highest id the copy will carry.
  store_->walk_prefix(cdc::kChangePrefix, false, [&](BytesView key, BytesView) {
    highest_change_tx = std::max(highest_change_tx, get_u64_be(key.data() + cdc::kChangePrefix.size()));
    return true;
  });
  // The fixture's 25 transactions put the highest id above 2, so the copy's own counter,
  // restarting at 1, starts below carried change records.
  ASSERT_GT(highest_change_tx, 2u);
  const std::string dest = dir_.file("compact.db");
  ASSERT_TRUE(compact_copy_to(*store_, dest).ok());

  auto copy = must_open(dest);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->put("after", "x").ok());
  size_t change_records_of_after = 0;
  copy->walk_prefix(cdc::kChangePrefix, false, [&](BytesView key, BytesView value) {
    auto change = cdc::decode_change(value);
    EXPECT_TRUE(change.ok());
    if (change.ok() && change->key == "after") {
      ++change_records_of_after;
      // The new commit's change record must lie above every carried one.
      EXPECT_GT(get_u64_be(key.data() + cdc::kChangePrefix.size()), highest_change_tx);
    }
    return true;
  });
  EXPECT_EQ(change_records_of_after, 1u);
  // No change record was added under the highest carried id, so the copy has as many there as the
  // source.
  EXPECT_EQ(copy->scan_prefix(cdc::change_tx_prefix(highest_change_tx)).size(),
            store_->scan_prefix(cdc::change_tx_prefix(highest_change_tx)).size());
}

TEST(Compaction, WithoutChangeRecordsTheCopyContinuesAtTransactionTwo) {
  ScratchDir dir;
  auto store = must_open(dir.file("s.db"));
  ASSERT_TRUE(store);
  auto tx = store->begin_without_cdc();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->put("k", "v").ok());
  ASSERT_TRUE(tx->commit().ok());
  ASSERT_TRUE(compact_copy_to(*store, dir.file("c.db")).ok());
  auto copy = must_open(dir.file("c.db"));
  ASSERT_TRUE(copy);
  // The copy's single commit uses transaction 1, and with no change records to stay above, the
  // next id is 2.
  EXPECT_EQ(copy->next_tx_id(), 2u);
}

TEST(Compaction, EmptyStoreGivesABareHeader) {
  ScratchDir dir;
  auto store = must_open(dir.file("s.db"));
  ASSERT_TRUE(store);
  auto copy = compact_copy_to(*store, dir.file("c.db"));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->keys, 0u);
  // With no live pairs the copy is only the 64-byte header.
  EXPECT_EQ(copy->compacted_bytes, 64u);
  EXPECT_EQ(testing::file_size(dir.file("c.db")), 64u);

  auto snap = snapshot_to(*store, dir.file("snap.db"));
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->keys, 0u);
  // A snapshot of an empty store has the same bare-header size.
  EXPECT_EQ(snap->snapshot_bytes, 64u);
}

TEST_F(MaintenanceTest, CompactionAndSnapshotRefusals) {
  const std::string other = dir_.file("other.db");
  testing::write_file(other, "keep me");
  const struct {
    std::string destination;
    std::string message;
  } cases[] = {
      {source_path_, "I/O error: compaction destination must differ from source store"},
      {dir_.path() + "/./source.orvane", "I/O error: compaction destination must differ from source store"},
      {other, "I/O error: compaction destination already exists"},
      {dir_.file("missing/c.db"), "I/O error: No such file or directory"},
  };
  // Every compaction refusal has kind Io, including "must differ" and "already exists". A snapshot
  // gives the same text after "store error: ", the form of a wrapped compaction error.
  for (const auto& c : cases) {
    auto compacted = compact_copy_to(*store_, c.destination);
    ASSERT_FALSE(compacted.ok()) << c.destination;
    EXPECT_EQ(compacted.error().kind, EngineError::Kind::Io);
    EXPECT_EQ(compacted.error().message(), c.message);
    auto snapshot = snapshot_to(*store_, c.destination);
    ASSERT_FALSE(snapshot.ok()) << c.destination;
    EXPECT_EQ(snapshot.error().message(), "store error: " + c.message);
  }
  EXPECT_EQ(read_file(other), "keep me");
}

TEST_F(MaintenanceTest, SnapshotReportsBothIdentitiesAndSizes) {
  const std::string dest = dir_.file("snap.db");
  auto report = snapshot_to(*store_, dest);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->destination, dest);
  EXPECT_EQ(report->source_store_id, store_->header().store_id);
  // The snapshot has a fresh id that differs from the source's and matches what verify reads from
  // the new file.
  EXPECT_NE(report->snapshot_store_id, report->source_store_id);
  EXPECT_EQ(report->snapshot_store_id, Store::verify(dest)->header.store_id);
  EXPECT_EQ(report->keys, store_->key_count());
  EXPECT_EQ(report->source_bytes, testing::file_size(source_path_));
  // A snapshot has exactly the length of a compacted copy of the same store.
  EXPECT_EQ(report->snapshot_bytes, compacted_size(*store_));
  EXPECT_EQ(SnapshotError::of(SnapshotError::Kind::VerificationFailed).message(), "snapshot verification failed");
}

// ---------------------------------------------------------------------------
// Restores

TEST(Restore, CopiesAClosedStoreByteForByte) {
  ScratchDir dir;
  const std::string source = dir.file("s.db");
  {
    auto store = must_open(source);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", "v").ok());
    ASSERT_TRUE(store->put("k2", "v2").ok());
  }
  auto report = restore_copy(source, dir.file("r.db"));
  ASSERT_TRUE(report.ok()) << report.error().message();
  // A restore of a closed store is a byte-for-byte copy.
  EXPECT_EQ(read_file(dir.file("r.db")), read_file(source));
  EXPECT_EQ(report->bytes, testing::file_size(source));
  EXPECT_EQ(report->keys, 4u);  // two pairs and their change records
  // The reported id is the one in the source's header.
  EXPECT_EQ(report->store_id, Store::verify(source)->header.store_id);
}

TEST(Restore, Refusals) {
  ScratchDir dir;
  const std::string source = dir.file("s.db");
  const std::string torn = dir.file("torn.db");
  const std::string existing = dir.file("existing.db");
  {
    auto store = must_open(source);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", "v").ok());
  }
  // The raw bytes after the commit make a torn tail, which a restore refuses.
  StoreFileBuilder().put(1, 1, "k", "v").commit(1, 2).raw("MLX1").write(torn);
  testing::write_file(existing, "keep me");

  const struct {
    std::string source;
    std::string destination;
    std::string message;
  } cases[] = {
      // The same path is refused before the (missing) source is read.
      {dir.file("nothing.db"), dir.path() + "//nothing.db", "I/O error: restore destination must differ from source store"},
      {torn, dir.file("r1.db"), "I/O error: restore source has a torn tail"},
      {source, existing, "I/O error: File exists"},
      {dir.file("nothing.db"), dir.file("r2.db"), "I/O error: No such file or directory"},
  };
  // Each failure leaves no new file, and the existing destination keeps its bytes.
  for (const auto& c : cases) {
    auto r = restore_copy(c.source, c.destination);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("r1.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("r2.db")));
  EXPECT_EQ(read_file(existing), "keep me");

  // A source that an open store holds is refused with the engine's already-open text, and no
  // destination appears.
  auto open = must_open(source);
  ASSERT_TRUE(open);
  auto busy = restore_copy(source, dir.file("r3.db"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "store is already open by another writer");
  EXPECT_FALSE(std::filesystem::exists(dir.file("r3.db")));
}

TEST(Restore, MismatchLeavesNoDestination) {
  ScratchDir dir;
  const std::string source = dir.file("s.db");
  {
    auto store = must_open(source);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", "v").ok());
  }
  auto report = Store::verify(source);
  ASSERT_TRUE(report.ok());
  VerifyReport claimed = *report;
  claimed.keys += 1;  // the file changed after it was verified
  // restore_verified checks the copy against the given report; any field that differs, here keys,
  // fails the restore and leaves no destination.
  auto r = restore::restore_verified(source, dir.file("r.db"), claimed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: restored store does not match verified source");
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.db")));
}

// ---------------------------------------------------------------------------
// Compacted generations

TEST_F(MaintenanceTest, GenerationKeepsTheHeaderAndContinuesTheCounters) {
  add_pending();
  const std::string dest = dir_.file("gen.db");
  auto report = compact_generation_to(*store_, dest);
  ASSERT_TRUE(report.ok()) << report.error().message();

  const Bytes gen = read_file(dest);
  // A generation keeps the source header byte for byte, so the store id stays the same.
  EXPECT_EQ(gen.substr(0, kHeaderSize), read_file(source_path_).substr(0, kHeaderSize));
  EXPECT_EQ(report->store_id, store_->header().store_id);
  EXPECT_EQ(report->source_bytes, testing::file_size(source_path_));
  EXPECT_EQ(report->generation_bytes, gen.size());
  // A generation is one payload-free record longer than a compacted copy of the same pairs.
  EXPECT_EQ(report->generation_bytes, compacted_size(*store_) + kRecordOverhead);
  EXPECT_EQ(report->keys, store_->key_count());
  // The pending transaction used the last id and sequences of the source.
  EXPECT_EQ(report->high_water_tx_id, store_->next_tx_id());
  // The pending transaction has used ids, so the high-water marks equal the source's next ids
  // rather than its last committed ones.
  EXPECT_EQ(report->high_water_sequence, store_->next_sequence());
  const std::vector<LogRecord> records = records_of(dest);
  EXPECT_EQ(records.back().kind, RecordKind::Commit);
  // The final commit record carries both marks.
  EXPECT_EQ(records.back().tx_id, report->high_water_tx_id);
  EXPECT_EQ(records.back().sequence, report->high_water_sequence);
  EXPECT_TRUE(names_containing(dir_.path(), ".source-").empty());

  const auto pairs = store_->scan_prefix("");
  // Both values are read from store_ before it is reset.
  const uint64_t expected_tx = report->high_water_tx_id + 1;
  store_.reset();
  auto reopened = must_open(dest);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->scan_prefix(""), pairs);
  // A reopened generation continues one above each high-water mark.
  EXPECT_EQ(reopened->next_tx_id(), expected_tx);
  EXPECT_EQ(reopened->next_sequence(), report->high_water_sequence + 1);
}

TEST(Generation, FinalRecordLiesAboveBothLogs) {
  const struct {
    const char* name;
    StoreFileBuilder source;
    uint64_t keys, tx, sequence;
  } cases[] = {
      {"source above copy",
       StoreFileBuilder().put(1, 1, "a", "1").put(1, 2, "b", "2").put(1, 3, "c", "3").commit(1, 4).put(7, 39, "d", "4")
           .commit(6, 40),
       3, 8, 41},
      {"copy reaches the source",
       StoreFileBuilder().put(1, 1, "a", "1").put(1, 2, "b", "2").put(1, 3, "c", "3").put(1, 4, "d", "4")
           .put(1, 5, "e", "5").put(1, 6, "f", "6").commit(1, 7),
       6, 2, 8},
      {"empty store", StoreFileBuilder(), 0, 1, 1},
  };
  // In "source above copy" the highest transaction is 7, a put above its commit's 6, and the
  // highest sequence is 40, giving 8 and 41. In "copy reaches the source" both logs end at
  // sequence 7, giving 8 and transaction 2. An empty store gives 1 and 1.
  for (const auto& c : cases) {
    ScratchDir dir;
    c.source.write(dir.file("s.db"));
    auto store = must_open(dir.file("s.db"));
    ASSERT_TRUE(store) << c.name;
    auto report = compact_generation_to(*store, dir.file("g.db"));
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().message();
    EXPECT_EQ(report->keys, c.keys) << c.name;
    EXPECT_EQ(report->high_water_tx_id, c.tx) << c.name;
    EXPECT_EQ(report->high_water_sequence, c.sequence) << c.name;
    if (c.keys == 0) {
      // With no pairs the generation is the source header followed by one commit of transaction 1,
      // sequence 1 and an empty payload.
      EXPECT_EQ(read_file(dir.file("g.db")),
                c.source.bytes().substr(0, kHeaderSize) + testing::record_bytes(RecordKind::Commit, 1, 1, {}));
    }
  }
}

TEST_F(MaintenanceTest, GenerationRefusalsLeaveNothingBehind) {
  const std::string other = dir_.file("other.db");
  testing::write_file(other, "keep me");
  const struct {
    std::string destination;
    std::string message;
  } cases[] = {
      {source_path_, "generation destination must differ from source store"},
      {dir_.path() + "/source.orvane/", "generation destination must differ from source store"},
      {other, "generation destination already exists"},
      {dir_.file("link-to-source"), "generation destination already exists"},
      {dir_.file("missing/g.db"), "I/O error: No such file or directory"},
  };
  // A symbolic link to the source is refused as an existing name, not as the source itself.
  ASSERT_EQ(::symlink(source_path_.c_str(), dir_.file("link-to-source").c_str()), 0);
  for (const auto& c : cases) {
    auto r = compact_generation_to(*store_, c.destination);
    ASSERT_FALSE(r.ok()) << c.destination;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(read_file(other), "keep me");
  EXPECT_TRUE(names_containing(dir_.path(), ".source-").empty());
  // A missing directory is not created by the failed attempt.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

// Every copy that creates a file is built under a temporary sibling and
// published complete: afterwards the directory holds the new file and nothing
// else, and a second copy onto the same name is refused without a trace. This
// holds for a name as long as the directory takes too.
TEST_F(MaintenanceTest, EveryCopyLeavesOnlyItsDestination) {
  add_pending();
  using Run = std::function<std::optional<std::string>(const std::string&)>;
  // Success maps to nullopt and failure to its message, so every copy kind compares the same way.
  auto outcome = [](const auto& r) -> std::optional<std::string> {
    if (r.ok()) return std::nullopt;
    return r.error().message();
  };
  const std::string closed_source = dir_.file("checkpoint.db");  // made by the first row
  const struct {
    const char* name;
    Run run;
    const char* refusal;
  } copies[] = {
      {"checkpoint", [&](const std::string& d) { return outcome(checkpoint_to(*store_, d)); },
       "checkpoint destination already exists"},
      {"compaction", [&](const std::string& d) { return outcome(compact_copy_to(*store_, d)); },
       "I/O error: compaction destination already exists"},
      {"snapshot", [&](const std::string& d) { return outcome(snapshot_to(*store_, d)); },
       "store error: I/O error: compaction destination already exists"},
      {"generation", [&](const std::string& d) { return outcome(compact_generation_to(*store_, d)); },
       "generation destination already exists"},
      {"restore", [&](const std::string& d) { return outcome(restore_copy(closed_source, d)); },
       "I/O error: File exists"},
  };
  std::vector<std::string> expected = {"source.orvane"};
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // In the second pass each destination name is padded with "n" to exactly this limit, so a
  // temporary named after it cannot fit and must fall back to the word.
  const long name_max = ::pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  for (const bool longest : {false, true}) {
    for (const auto& c : copies) {
      std::string name = std::string(c.name) + ".db";
      if (longest) name.insert(0, static_cast<size_t>(name_max) - name.size(), 'n');
      const std::string label = std::string(c.name) + (longest ? " (longest name)" : "");
      // The first run must create the file.
      const auto made = c.run(dir_.file(name));
      EXPECT_FALSE(made) << label << ": " << *made;
      expected.push_back(name);
      std::sort(expected.begin(), expected.end());
      // The listing must be the source plus every destination so far, with no temporary left
      // behind.
      EXPECT_EQ(listing(), expected) << label;
      auto copy = must_open(dir_.file(name));
      ASSERT_TRUE(copy) << label;
      // Each copy must open and hold the same pairs as the source.
      EXPECT_EQ(copy->scan_prefix(""), store_->scan_prefix("")) << label;
      copy.reset();

      const Bytes before = read_file(dir_.file(name));
      // A second run onto the same name is refused with that kind's own text and leaves the file
      // and the directory as they were.
      EXPECT_EQ(c.run(dir_.file(name)), std::optional<std::string>(c.refusal)) << label;
      EXPECT_EQ(read_file(dir_.file(name)), before) << label;
      EXPECT_EQ(listing(), expected) << label;
    }
  }
}

TEST(Generation, HighWaterWalk) {
  ScratchDir dir;
  const Bytes big(200 * 1024, 'x');  // spans several reads of the stream buffer
  const struct {
    const char* name;
    StoreFileBuilder file;
    bool ok;
    generation::HighWater hw;
    const char* message;
  } cases[] = {
      {"no records", StoreFileBuilder(), true, {0, 0}, ""},
      {"maxima over every kind, committed or not",
       StoreFileBuilder().put(9, 3, "a", "1").commit(9, 4).put(2, 11, "b", big).del(4, 12, "a"), true, {9, 12}, ""},
      {"torn tail ends the walk", StoreFileBuilder().put(1, 1, "a", "1").commit(1, 2).put(50, 60, "b", "2").cut(3),
       true, {1, 2}, ""},
      {"short torn head", StoreFileBuilder().put(1, 1, "a", "1").raw(Bytes(24, '\0')), true, {1, 1}, ""},
      {"zero tail", StoreFileBuilder().put(1, 1, "a", "1").raw(Bytes(300 * 1024, '\0')), true, {1, 1}, ""},
      {"foreign bytes", StoreFileBuilder().put(1, 1, "a", "1").raw(Bytes(30, 'g')), false, {},
       "log error: record has invalid magic bytes"},
      {"zeros, then a foreign byte", StoreFileBuilder().put(1, 1, "a", "1").raw(Bytes(100 * 1024, '\0') + "g"),
       false, {}, "log error: record has invalid magic bytes"},
      {"unknown kind", StoreFileBuilder().raw(Bytes("MLX1\x09", 5) + Bytes(24, '\0')), false, {},
       "log error: unknown record kind 9"},
  };
  // log_high_water gives the highest transaction id and sequence over every record kind, committed
  // or not. A torn tail or trailing zeros end the walk, while foreign bytes, zeros followed by a
  // foreign byte, or an unknown kind are errors.
  for (const auto& c : cases) {
    c.file.write(dir.file("f.db"));
    auto hw = generation::log_high_water(dir.file("f.db"));
    ASSERT_EQ(hw.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*hw, c.hw) << c.name;
    } else {
      EXPECT_EQ(hw.error().message(), c.message) << c.name;
    }
  }
  // One bit flipped 30000 bytes into the large value breaks the record's checksum, reported as a
  // Log error whose inner kind is ChecksumMismatch.
  Bytes damaged = StoreFileBuilder().put(1, 1, "a", big).bytes();
  damaged[kHeaderSize + 30000] ^= 1;
  testing::write_file(dir.file("f.db"), damaged);
  auto hw = generation::log_high_water(dir.file("f.db"));
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error().kind, GenerationError::Kind::Log);
  EXPECT_EQ(hw.error().log.kind, StoreError::Kind::ChecksumMismatch);
}

TEST(Generation, ErrorTexts) {
  const struct {
    GenerationError::Kind kind;
    const char* message;
  } cases[] = {
      {GenerationError::Kind::HighWaterExhausted, "generation high-water counter exhausted"},
      {GenerationError::Kind::VerificationFailed, "generated store failed identity/state verification"},
      {GenerationError::Kind::TemporaryUnavailable, "could not reserve a generation temporary file"},
  };
  // Each kind has fixed text, and entropy failures append their own text after a colon.
  for (const auto& c : cases) EXPECT_EQ(GenerationError::of(c.kind).message(), c.message);
  GenerationError entropy = GenerationError::of(GenerationError::Kind::Entropy);
  entropy.text = "gone";
  EXPECT_EQ(entropy.message(), "failed to obtain randomness for generation temporary file: gone");
  // A wrapped engine error is prefixed with "store error: ".
  EXPECT_EQ(GenerationError::store(EngineError::of(EngineError::Kind::KeyTooLarge)).message(),
            "store error: key is too large");
}

}  // namespace
}  // namespace orvane::storage
