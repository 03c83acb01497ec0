#pragma once
// The committed map's tests compare it with std::map as the model.

#include <gtest/gtest.h>

#include <map>

#include "storage/memory/kvmap.h"

namespace orvane::storage::testing {

using Model = std::map<Bytes, Bytes>;

// The map's structure is sound and its walk in key order gives the model.
inline void expect_contents(const KvMap& map, const Model& model) {
  ASSERT_EQ(map.check_invariants(), "");
  ASSERT_EQ(map.size(), model.size());
  auto m = model.begin();
  for (auto it = map.begin(); it != map.end(); ++it, ++m) {
    ASSERT_NE(m, model.end());
    ASSERT_EQ(it->first, m->first);
    ASSERT_EQ(it->second, m->second);
  }
  ASSERT_EQ(m, model.end());
}

}  // namespace orvane::storage::testing
