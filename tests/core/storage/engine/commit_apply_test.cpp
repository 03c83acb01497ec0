// Large transactions are applied to the map grouped by key, at commit and when
// replayed: the outcome must be that of applying the operations in the order
// they were made, in the map and in the namespace sums the quota check uses.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/storage/store_file_fixture.h"
#include "storage/engine/engine.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::ScratchDir;

Bytes internal(const std::string& rest) { return Bytes(kInternalPrefix) + rest; }

TEST(CommitApply, ManyOperationsOnFewKeysEndAsMadeInOrder) {
  ScratchDir dir;
  const std::string path = dir.file("s");
  std::map<Bytes, Bytes> model;
  uint64_t user_bytes = 0;
  {
    auto s = must_open(path);
    std::mt19937_64 rng(3);
    // Keys that share their first eight bytes, keys that differ early, and
    // internal keys of two domains: every key gets many puts and deletes.
    std::vector<Bytes> keys;
    for (int i = 0; i < 12; ++i) keys.push_back("same-8-b" + std::to_string(i));
    for (int i = 0; i < 12; ++i) keys.push_back(std::string(1, static_cast<char>('A' + i)));
    for (int i = 0; i < 6; ++i) keys.push_back(internal("col:" + std::to_string(i)));
    for (int i = 0; i < 6; ++i) keys.push_back(internal("q:" + std::to_string(i)));
    for (int round = 0; round < 3; ++round) {
      auto tx = s->begin().value();
      for (int i = 0; i < 400; ++i) {
        const Bytes& k = keys[rng() % keys.size()];
        if (rng() % 4 == 0) {
          ASSERT_TRUE(tx.delete_internal(k).ok());
          model.erase(k);
        } else {
          const Bytes v(rng() % 50, static_cast<char>('a' + i % 26));
          ASSERT_TRUE(tx.put_internal(k, v).ok());
          model[k] = v;
        }
      }
      ASSERT_TRUE(tx.commit().ok());
      for (const auto& [k, v] : model) ASSERT_EQ(s->get(k).value_or(ReadValue::viewing("<absent>")), v) << k;
      for (const Bytes& k : keys) EXPECT_EQ(s->contains_key(k), model.count(k) == 1) << k;
    }
    for (const auto& [k, v] : model) {
      if (!is_internal_key(k)) user_bytes += v.size();
    }
  }

  // Replay gives the same content, and the namespace sums are exact: a limit
  // of exactly the user bytes takes a put that adds nothing and refuses one
  // that adds a byte.
  StoreOptions options;
  options.namespace_max_bytes = user_bytes;
  auto s = must_open(path, options);
  for (const auto& [k, v] : model) ASSERT_EQ(s->get(k).value_or(ReadValue::viewing("<absent>")), v) << k;
  auto tx = s->begin_without_cdc().value();
  ASSERT_TRUE(tx.put("fresh-empty", "").ok());
  EXPECT_TRUE(tx.commit().ok());
  auto over = s->begin_without_cdc().value();
  ASSERT_TRUE(over.put("fresh-byte", "x").ok());
  EXPECT_EQ(over.commit().error().kind, EngineError::Kind::NamespaceQuotaExceeded);
}

}  // namespace
}  // namespace orvane::storage
