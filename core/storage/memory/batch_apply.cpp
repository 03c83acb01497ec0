#include "storage/memory/batch_apply.h"

#include <algorithm>
#include <memory>

namespace orvane::storage {

namespace {

// Merges the sorted `head`, the scratch copy of the first head.size() items,
// with the ascending rest of `items`, into `items`; the head goes first on
// equal prefixes. Each write lands at or before the next unread item of the
// rest, so the merge needs no room beyond the head.
void merge_sorted_head(std::vector<BatchItem>& items, const BatchItem* head, size_t head_size) {
  const size_t n = items.size();
  size_t i = 0;
  size_t j = head_size;
  size_t k = 0;
  while (i < head_size && j < n) items[k++] = items[j].prefix < head[i].prefix ? items[j++] : head[i++];
  while (i < head_size) items[k++] = head[i++];
}

}  // namespace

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
  const auto spare = std::make_unique_for_overwrite<BatchItem[]>(head);
  BatchItem* src = items.data();
  BatchItem* dst = spare.get();
  for (int d = 0; d < kDigits; ++d) {
    size_t* count = counts.data() + d * kBuckets;
    const int shift = d * kBits;
    if (count[(src[0].prefix >> shift) & (kBuckets - 1)] == head) continue;
    size_t at = 0;
    for (size_t b = 0; b < kBuckets; ++b) at += std::exchange(count[b], at);
    for (size_t i = 0; i < head; ++i) dst[count[(src[i].prefix >> shift) & (kBuckets - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src == items.data()) std::copy(src, src + head, spare.get());
  merge_sorted_head(items, spare.get(), head);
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
