#include "storage/memory/batch_apply.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>

#include "storage/base/platform.h"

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

// Sorts the `n` items at `a` by prefix, keeping the order of equal prefixes,
// with `scratch` room for as many: the items are spread into buckets by the
// highest bits in which their prefixes differ (up to 16 of them, about as
// many as the items need), and each bucket is sorted the same way on the bits
// below; a few items are sorted by insertion. Random prefixes so take one
// pass over the items and a short sort per bucket, where sorting by digits
// from the lowest up takes one pass per digit of all 64 bits.
void sort_range(BatchItem* a, size_t n, BatchItem* scratch) {
  constexpr size_t kInsertionMax = 32;
  if (n <= kInsertionMax) {
    for (size_t i = 1; i < n; ++i) {
      const BatchItem item = a[i];
      size_t j = i;
      for (; j > 0 && a[j - 1].prefix > item.prefix; --j) a[j] = a[j - 1];
      a[j] = item;
    }
    return;
  }
  uint64_t differ = 0;
  for (size_t i = 1; i < n; ++i) differ |= a[i].prefix ^ a[0].prefix;
  if (differ == 0) return;
  const int high = std::bit_width(differ);  // the bits from here down tell the items apart
  const int width = std::min({high, 16, std::max(8, static_cast<int>(std::bit_width(n)))});
  const int shift = high - width;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  std::vector<uint32_t> start((size_t{1} << width) + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[((a[i].prefix >> shift) & mask) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  {
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) scratch[at[(a[i].prefix >> shift) & mask]++] = a[i];
  }
  std::copy(scratch, scratch + n, a);
  if (shift == 0) return;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b + 1] - start[b] > 1) sort_range(a + start[b], start[b + 1] - start[b], scratch + start[b]);
  }
}

}  // namespace

// Sorts `items` by prefix, keeping the order of equal prefixes. A transaction
// with change capture ends in its change records, whose keys ascend: that
// sorted tail is kept as it is, the rest is sorted by sort_range and the two
// are merged, the earlier items first on equal prefixes.
void sort_by_prefix(std::vector<BatchItem>& items) {
  if (items.size() < 2) return;
  size_t head = items.size() - 1;  // items [head, end) ascend
  while (head > 0 && items[head - 1].prefix <= items[head].prefix) --head;
  if (head == 0) return;
  const auto spare = std::make_unique_for_overwrite<BatchItem[]>(head);
  advise_batch_pages(spare.get(), spare.get() + head);
  sort_range(items.data(), head, spare.get());
  std::copy(items.data(), items.data() + head, spare.get());
  merge_sorted_head(items, spare.get(), head);
}

void advise_batch_pages(const void* begin, const void* end) noexcept {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(kLarge - 1);
  if (last > first) platform::advise_large_pages(reinterpret_cast<void*>(first), static_cast<size_t>(last - first));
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
