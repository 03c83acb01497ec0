#include "storage/batch_apply.h"

#include <algorithm>

#include "storage/engine.h"

namespace orvane::storage {

// Sorts `items` by prefix, keeping the order of equal prefixes. A transaction
// with change capture ends in its change records, whose keys ascend: that
// sorted tail is kept as it is, the rest is radix-sorted (11 bits at a time,
// from the lowest up, skipping digits all its items share) and the two are
// merged, the earlier items first on equal prefixes.
void sort_by_prefix(std::vector<BatchItem>& items) {
  if (items.size() < 2) return;
  size_t head = items.size() - 1;  // items [head, end) ascend
  while (head > 0 && items[head - 1].prefix <= items[head].prefix) --head;
  if (head == 0) return;

  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  std::vector<size_t> counts(kDigits * kBuckets, 0);
  for (size_t i = 0; i < head; ++i) {
    const uint64_t p = items[i].prefix;
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((p >> (d * kBits)) & (kBuckets - 1))];
  }
  std::vector<BatchItem> spare(items.size());
  BatchItem* src = items.data();
  BatchItem* dst = spare.data();
  for (int d = 0; d < kDigits; ++d) {
    size_t* count = counts.data() + d * kBuckets;
    const int shift = d * kBits;
    if (count[(src[0].prefix >> shift) & (kBuckets - 1)] == head) continue;
    size_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) at += std::exchange(count[b], at);
    for (size_t i = 0; i < head; ++i) dst[count[(src[i].prefix >> shift) & (kBuckets - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data()) std::copy(src, src + head, items.data());
  const auto by_prefix = [](const BatchItem& a, const BatchItem& b) { return a.prefix < b.prefix; };
  const auto mid = items.begin() + static_cast<std::ptrdiff_t>(head);
  std::merge(items.begin(), mid, mid, items.end(), spare.begin(), by_prefix);
  items.swap(spare);
}

void apply_operations(KvMap& map, const std::vector<Operation>& operations) {
  apply_grouped(
      map, operations.size(), [&](size_t i) { return std::pair<BytesView, uint64_t>(operations[i].key, i); },
      [&](uint64_t i) { __builtin_prefetch(&operations[i]); },
      [&](uint64_t i) { __builtin_prefetch(operations[i].key.data()); },
      [&](uint64_t i, uint32_t code) {
        const Operation& op = operations[i];
        apply_one(map, nullptr, op.kind == Operation::Kind::Put, op.key, op.value, code);
      });
}

}  // namespace orvane::storage
