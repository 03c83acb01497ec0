// Derived indexes follow every commit under their prefix exactly: checked by a
// mirror index against the map after random transactions.

#include "storage/derived/derived.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/temp_store.h"

namespace orvane::storage {
namespace {

const std::string kPrefix = std::string("\xFFmlx:t:", 7);

// Mirrors its prefix and counts keys from `existed` alone.
class MirrorIndex : public DerivedIndex {
 public:
  // The constructor performs the whole build: it walks every committed key under the prefix once,
  // filling pairs and count. builds records how many times the store has constructed an index.
  explicit MirrorIndex(const Store& store) : DerivedIndex(kPrefix) {
    ++builds;
    store.walk_prefix(kPrefix, false, [&](BytesView k, BytesView v) {
      pairs.emplace(Bytes(k), Bytes(v));
      ++count;
      return true;
    });
  }
  // Each change is checked against the mirror before it is applied, and existed must agree with
  // whether pairs already holds the key. count moves only when a new key is inserted or an
  // existing key is deleted. For example, a put to a key already in pairs replaces its value and
  // leaves count unchanged.
  void on_commit(std::span<const CommittedChange> changes) noexcept override {
    ++commits;
    Bytes last;
    for (const CommittedChange& c : changes) {
      EXPECT_TRUE(starts_with(c.key, kPrefix));
      // last starts empty, so the first change always passes; every later key must be strictly
      // greater than the one before it.
      EXPECT_TRUE(last.empty() || last < c.key) << "changes come once per key, in key order";
      last = Bytes(c.key);
      EXPECT_EQ(c.existed, pairs.count(Bytes(c.key)) == 1);
      if (c.value) {
        pairs[Bytes(c.key)] = Bytes(*c.value);
        if (!c.existed) ++count;
      } else {
        pairs.erase(Bytes(c.key));
        if (c.existed) --count;
      }
    }
  }
  // Static, so it keeps counting across the separate instances that a rebuild creates; tests set
  // it to zero before relying on it.
  static inline int builds = 0;
  int commits = 0;
  std::map<Bytes, Bytes> pairs;
  int64_t count = 0;
};

// Reference answer for the mirror: the committed pairs under the prefix, read straight from the
// store.
std::map<Bytes, Bytes> committed(const Store& store) {
  std::map<Bytes, Bytes> out;
  store.walk_prefix(kPrefix, false, [&](BytesView k, BytesView v) {
    out.emplace(Bytes(k), Bytes(v));
    return true;
  });
  return out;
}

class DerivedTest : public testing::TempStore {};

TEST_F(DerivedTest, BuiltOnceOnFirstUseAndKeptExactByEveryCommit) {
  raw_put(kPrefix + "before", "1");
  MirrorIndex::builds = 0;
  MirrorIndex& index = derived_index<MirrorIndex>(store());
  // A second lookup must return the same instance rather than build again.
  EXPECT_EQ(&index, &derived_index<MirrorIndex>(store()));
  EXPECT_EQ(MirrorIndex::builds, 1);
  // Only the key written before the first lookup exists, so the build counts exactly one.
  EXPECT_EQ(index.count, 1);

  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto tx = store().begin();
    ASSERT_TRUE(tx.ok());
    // Small and large transactions (the large ones take the grouped apply path).
    const int ops = (round % 10 == 0) ? 150 : 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) {
      // About one key in eight gets another prefix, which the index must never receive. Suffixes
      // come from only 40 numbers, so puts and deletes often hit keys that already exist.
      const Bytes key = (rng() % 8 == 0 ? std::string("\xFFmlx:u:", 7) : kPrefix) + std::to_string(rng() % 40);
      if (rng() % 3 == 0) {
        ASSERT_TRUE(tx->delete_internal(key).ok());
      } else {
        ASSERT_TRUE(tx->put_internal(key, std::to_string(rng())).ok());
      }
    }
    if (round % 7 == 3) continue;  // dropped: reaches no index
    ASSERT_TRUE(tx->commit().ok());
    ASSERT_EQ(index.pairs, committed(store())) << "round " << round;
    // count is driven only by the existed flags, so matching the map's size checks those flags
    // across all rounds.
    ASSERT_EQ(index.count, static_cast<int64_t>(index.pairs.size()));
  }
  // A commit that writes nothing under the prefix does not call the index.
  const int commits = index.commits;
  ASSERT_TRUE(store().put(Bytes("user"), Bytes("v")).ok());
  EXPECT_EQ(index.commits, commits);
  EXPECT_EQ(MirrorIndex::builds, 1);
}

TEST_F(DerivedTest, FailedCommitChangesNothingAndStaleIndexIsRebuilt) {
  storage::StoreOptions options;
  // The 120-byte limit sits below the 200-byte value staged next, and the test expects that commit
  // to fail.
  options.namespace_max_bytes = 120;
  reopen(options);
  MirrorIndex& index = derived_index<MirrorIndex>(store());
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->put_internal(kPrefix + "big", Bytes(200, 'x')).ok());
  ASSERT_FALSE(tx->commit().ok());
  // A failed commit must not reach on_commit, and it must leave the mirror empty.
  EXPECT_EQ(index.commits, 0);
  EXPECT_TRUE(index.pairs.empty());

  // mark_stale follows this write, so the next lookup must build a fresh instance from committed
  // data that includes the new key.
  raw_put(kPrefix + "a", "1");
  index.mark_stale();
  MirrorIndex::builds = 0;
  MirrorIndex& rebuilt = derived_index<MirrorIndex>(store());
  EXPECT_EQ(MirrorIndex::builds, 1);
  EXPECT_EQ(rebuilt.pairs, committed(store()));
}

}  // namespace
}  // namespace orvane::storage
