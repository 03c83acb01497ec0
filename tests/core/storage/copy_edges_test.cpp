// Edge cases of the maintenance copies and backups: counters at
// the top of their range and destinations that are not regular files.

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/generation.h"
#include "store_file_fixture.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::ScratchDir;
using testing::StoreFileBuilder;

constexpr uint64_t kMax = UINT64_MAX;

// A generation's final record carries its high-water marks, and an open hands
// out the next id and sequence. A source one step below the top still opens,
// but its generation would end at the u64 maximum, which no open accepts: it is
// refused instead of written.
TEST(GenerationCounters, FinalCountersStayOpenable) {
  const struct {
    const char* name;
    StoreFileBuilder source;
    bool refused;
  } cases[] = {
      {"transaction id two below the top",
       StoreFileBuilder().put(kMax - 2, 1, "k", "v").commit(kMax - 2, 2), false},
      {"transaction id one below the top", StoreFileBuilder().put(kMax - 1, 1, "k", "v").commit(kMax - 1, 2), true},
      {"sequence two below the top", StoreFileBuilder().put(1, kMax - 3, "k", "v").commit(1, kMax - 2), false},
      {"sequence one below the top", StoreFileBuilder().put(1, kMax - 2, "k", "v").commit(1, kMax - 1), true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    c.source.write(dir.file("s.db"));
    auto store = must_open(dir.file("s.db"));
    ASSERT_TRUE(store) << c.name;
    auto report = compact_generation_to(*store, dir.file("g.db"));
    if (c.refused) {
      ASSERT_FALSE(report.ok()) << c.name;
      EXPECT_EQ(report.error().message(), "generation high-water counter exhausted") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.file("g.db"))) << c.name;
      continue;
    }
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().message();
    store.reset();
    auto reopened = Store::open(dir.file("g.db"));
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().message();
    EXPECT_EQ((*reopened)->get("k"), std::optional<BytesView>("v")) << c.name;
  }
}

// A backup opens its destination for writing and truncates it; a character
// device such as /dev/null accepts the bytes but can be neither cut to length
// nor synced, so both are limited to regular files (they fail with EINVAL here).
TEST(BackupDestination, DeviceDestinationTakesTheCopy) {
  ScratchDir dir;
  auto store = must_open(dir.file("s.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("k", "v").ok());
  auto copied = store->backup_to("/dev/null");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, testing::file_size(dir.file("s.db")));
}

}  // namespace
}  // namespace orvane::storage
