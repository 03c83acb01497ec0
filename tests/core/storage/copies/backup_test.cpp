// Verification of store files and byte-for-byte backups.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/engine.h"
#include "storage/engine/engine_internal.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::ScratchDir;

// A fresh store is only its 64-byte header: verify reports 64 file bytes, all of them valid, and
// no records or keys.
TEST(Verify, FreshStoreAndFailures) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  // reset closes the store at once, since verify refuses a file that an open store still holds, as
  // the last check below shows.
  must_open(path).reset();
  auto v = Store::verify(path);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->file_bytes, 64u);
  EXPECT_EQ(v->valid_bytes, 64u);
  EXPECT_EQ(v->records, 0u);
  EXPECT_EQ(v->keys, 0u);

  testing::write_file(dir.file("empty"), "");
  // Files shorter than the header, here empty or 63 bytes, fail while the header is read, before
  // any magic check.
  testing::write_file(dir.file("short"), Bytes(63, 'x'));
  Bytes bad = testing::read_file(path);
  // Only the first byte changes, so an otherwise whole header fails on its magic bytes.
  bad[0] = 'X';
  testing::write_file(dir.file("bad"), bad);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("empty"), "I/O error: failed to fill whole buffer"},
      {dir.file("short"), "I/O error: failed to fill whole buffer"},
      {dir.file("bad"), "store header error: store header has invalid magic bytes"},
  };
  for (const auto& c : cases) {
    auto r = Store::verify(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A missing path gives an Io error, and verify does not create the file.
  auto missing = Store::verify(dir.file("missing"));
  EXPECT_EQ(missing.error().kind, EngineError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing"))) << "verify never creates";

  auto open = must_open(path);
  EXPECT_EQ(Store::verify(path).error().message(), "store is already open by another writer");
}

TEST(Verify, GarbageTailsAndCounts) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  {
    auto s = must_open(path);
    ASSERT_TRUE(s->put("a", "1").ok());
    ASSERT_TRUE(s->put("b", "2").ok());
  }
  // The uncommitted put counts as one pending transaction beside the two committed ones. Only the
  // committed pairs and their change records are keys, 4 in all.
  testing::append_uncommitted_put(path, "c", "3");
  const uint64_t len = testing::file_size(path);
  auto v = Store::verify(path).value();
  EXPECT_EQ(v.records, 7u);
  EXPECT_EQ(v.committed_transactions, 2u);
  EXPECT_EQ(v.pending_transactions, 1u);
  EXPECT_EQ(v.keys, 4u) << "two user keys and their change records";

  Bytes bytes = testing::read_file(path);
  // Twenty-four garbage bytes are tolerated: they stay outside valid_bytes and the file is left as
  // it was. Twenty-five bytes are read as a record and fail on its magic bytes.
  testing::write_file(path, bytes + Bytes(24, 'g'));
  v = Store::verify(path).value();
  EXPECT_EQ(v.valid_bytes, len);
  EXPECT_EQ(v.file_bytes, len + 24);
  EXPECT_EQ(testing::file_size(path), len + 24) << "verify never repairs";
  testing::write_file(path, bytes + Bytes(25, 'g'));
  EXPECT_EQ(Store::verify(path).error().message(), "log error: record has invalid magic bytes");
}

TEST(Backup, CopiesTheRawFile) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  StoreOptions options;
  // With repair off, opening keeps the "torn" bytes, so the backup must copy them and the pending
  // transaction verbatim.
  options.repair_torn_tail = false;
  {
    auto s = must_open(path);
    ASSERT_TRUE(s->put("a", "1").ok());
  }
  testing::append_uncommitted_put(path, "b", "2");
  testing::write_file(path, testing::read_file(path) + "torn");
  auto s = must_open(path, options);
  // A longer existing destination is cut to the source length, so both passes end byte-equal to
  // the source.
  testing::write_file(dir.file("longer"), Bytes(10000, 'z'));
  for (const std::string& dest : {dir.file("new"), dir.file("longer")}) {
    auto copied = s->backup_to(dest);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_EQ(copied.value(), testing::file_size(path));
    EXPECT_EQ(testing::read_file(dest), testing::read_file(path));
    auto v = Store::verify(dest);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->header.store_id, s->header().store_id);
    EXPECT_EQ(v->pending_transactions, 1u);
  }
  // umask can only be read by setting it, so the old mask is put back at once; a new backup file
  // gets 0666 less that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir.file("new")).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
}

TEST(Backup, RefusesTheStoreItselfAndHeldStores) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  auto s = must_open(path);
  ASSERT_TRUE(s->put("a", "1").ok());
  const Bytes before = testing::read_file(path);
  std::filesystem::create_symlink(path, dir.file("link"));
  ASSERT_EQ(::link(path.c_str(), dir.file("hard").c_str()), 0);
  // Each form reaches the source file through a doubled slash, a "." component, a symbolic link or
  // a hard link. Each is refused and the source bytes stay unchanged.
  for (const std::string& dest : {path, dir.path() + "//s", dir.path() + "/./s", dir.file("link"), dir.file("hard")}) {
    auto r = s->backup_to(dest);
    ASSERT_FALSE(r.ok()) << dest;
    EXPECT_EQ(r.error().message(), "backup destination must differ from source store") << dest;
    EXPECT_EQ(testing::read_file(path), before) << dest;
  }
  auto other = must_open(dir.file("other"));
  ASSERT_TRUE(other->put("keep", "me").ok());
  const Bytes other_bytes = testing::read_file(dir.file("other"));
  // A destination that another open store holds is refused with the engine's already-open text,
  // and that file's bytes stay as they were.
  auto held = s->backup_to(dir.file("other"));
  EXPECT_EQ(held.error().message(), "store is already open by another writer");
  EXPECT_EQ(testing::read_file(dir.file("other")), other_bytes);

  // A destination in a missing directory fails with kind Io.
  auto missing_dir = s->backup_to(dir.file("no/such/dir"));
  EXPECT_EQ(missing_dir.error().kind, EngineError::Kind::Io);
}

TEST(SameFile, PathForms) {
  ScratchDir dir;
  const std::string a = dir.file("a");
  testing::write_file(a, "x");
  std::filesystem::create_directory(dir.file("d"));
  std::filesystem::create_symlink(a, dir.file("l"));
  const struct {
    std::string first, second;
    bool same;
  } cases[] = {
      {a, a, true},
      {a, dir.path() + "//a/", true},
      {dir.file("missing"), dir.path() + "/./missing", true},
      {a, dir.file("l"), true},
      {a, dir.file("d/../a"), true},
      {a, dir.file("missing"), false},
      {a, dir.file("d"), false},
  };
  // Paths compare by the file they reach, so doubled and trailing slashes, ".", a symbolic link
  // and "d/.." all match. Two spellings of a missing file also match, while a missing file against
  // an existing one does not.
  for (const auto& c : cases) {
    auto r = paths_refer_to_same_file(c.first, c.second);
    ASSERT_TRUE(r.ok()) << c.second;
    EXPECT_EQ(r.value(), c.same) << c.first << " vs " << c.second;
  }
  // With the missing path given first and an existing one second, the call fails with Io instead
  // of answering false.
  EXPECT_EQ(paths_refer_to_same_file(dir.file("missing"), a).error().kind, EngineError::Kind::Io);
}

}  // namespace
}  // namespace orvane::storage
