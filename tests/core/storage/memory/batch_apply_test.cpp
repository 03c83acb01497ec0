// Ordering a batch by key prefix: the order must be that of a stable sort,
// as the operations on one key (which share a prefix) apply in list order.

#include "storage/memory/batch_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace orvane::storage {
namespace {

TEST(BatchApply, SortByPrefixIsAStableSort) {
  struct Case {
    const char* shows;
    std::function<uint64_t(uint64_t random, size_t i, size_t n)> prefix;
    bool sorted_tail;  // the second half ascends already, as change records do
  };
  const Case cases[] = {
      {"random prefixes", [](uint64_t r, size_t, size_t) { return r; }, false},
      {"random prefixes before an ascending tail", [](uint64_t r, size_t, size_t) { return r; }, true},
      {"few distinct prefixes, many equal", [](uint64_t r, size_t, size_t) { return r & 0xFF; }, false},
      {"a long shared head, differing in the low bits",
       [](uint64_t r, size_t, size_t) { return 0x6b65793a00000000ull | (r & 0xFFFF); }, false},
      {"descending, equal in the low bits", [](uint64_t, size_t i, size_t n) { return (n - i) << 40; }, false},
      {"half of them one prefix", [](uint64_t r, size_t, size_t) { return (r & 1) != 0 ? 5 : r; }, true},
      {"all equal", [](uint64_t, size_t, size_t) { return uint64_t{9}; }, false},
  };
  std::mt19937_64 rng(11);
  const auto by_prefix = [](const BatchItem& a, const BatchItem& b) { return a.prefix < b.prefix; };
  for (const Case& c : cases) {
    for (const size_t n : {size_t{2}, size_t{33}, size_t{500}, size_t{5000}, size_t{300000}}) {
      SCOPED_TRACE(::testing::Message() << c.shows << ", " << n << " items");
      std::vector<BatchItem> items(n);
      for (size_t i = 0; i < n; ++i) items[i] = BatchItem{c.prefix(rng(), i, n), static_cast<uint32_t>(i), 0};
      if (c.sorted_tail) std::stable_sort(items.begin() + n / 2, items.end(), by_prefix);
      std::vector<BatchItem> expected = items;
      std::stable_sort(expected.begin(), expected.end(), by_prefix);
      sort_by_prefix(items);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(items[i].prefix, expected[i].prefix) << "at " << i;
        ASSERT_EQ(items[i].ref, expected[i].ref) << "at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::storage
