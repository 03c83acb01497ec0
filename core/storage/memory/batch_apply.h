#pragma once
// Applying many operations to the map at once: the operations are ordered by
// the first eight bytes of their keys, so that keys that sort together reach
// the tree together, and what each visit reads is asked for ahead. Commits,
// replay and apply_operations share it.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"
#include "storage/memory/operation.h"
#include "storage/memory/quota.h"

namespace orvane::storage {

// One operation of a batch: the first eight bytes of its key, what applying it
// needs (`ref`, the caller's choice, below 2^32) and its key's hash code in the
// map. Sixteen bytes, as a large commit plans one per operation.
struct BatchItem {
  uint64_t prefix;
  uint32_t ref;
  uint32_t code;
};

// Asks for large pages under [begin, end), fresh room of a large batch's
// list that the batch writes first: the system then supplies it in one fault
// per large page rather than one per small page. Advice only; room that
// spans no whole large page is left as it is.
void advise_batch_pages(const void* begin, const void* end) noexcept;

// Below this many operations, grouping them costs more than it saves.
constexpr size_t kGroupedApplyMin = 64;

// Sorts `items` by prefix, keeping the order of equal prefixes. A transaction
// with change capture ends in its change records, whose keys ascend: that
// sorted tail is kept as it is, the rest is radix-sorted (from the highest
// bits in which its prefixes differ down, bucket by bucket) and the two are
// merged in place, the earlier items first on equal prefixes. The scratch
// space is as large as the unsorted part only. Below 2^32 items.
void sort_by_prefix(std::vector<BatchItem>& items);

// Plans a batch of `count` operations for apply_planned: prepare(i) gives
// operation i's key and the `ref` that the apply step receives. Small batches
// need no plan (an empty one); many operations are ordered by the first eight
// bytes of their key, and by list position within a group: the operations on
// one key keep their order (equal keys share those bytes), so the outcome is
// that of list order, while keys that sort together reach the map's tree
// together instead of at random. Planning allocates; applying the plan does not.
// The refs callers give stay below twice the count; a batch too large for
// them to fit a BatchItem goes in list order.
template <class Prepare>
std::vector<BatchItem> plan_batch(const KvMap& map, size_t count, Prepare prepare) {
  std::vector<BatchItem> order;
  if (count < kGroupedApplyMin || count > UINT32_MAX / 2) return order;
  order.reserve(count);
  advise_batch_pages(order.data(), order.data() + count);
  for (size_t i = 0; i < count; ++i) {
    const auto [key, ref] = prepare(i);
    order.push_back(BatchItem{key_prefix(key), static_cast<uint32_t>(ref), map.hash_code(key)});
  }
  sort_by_prefix(order);
  return order;
}

// Applies a batch of `count` operations to `map` in the order `order` gives
// (list order when it is empty): apply(ref, code) receives the operation's
// `ref` and its key's hash code in the map. What a visit reads is asked for
// ahead: fetch_far(ref) sixteen operations before it, fetch_near(ref) and the
// key's index slot eight before.
template <class Prepare, class FetchFar, class FetchNear, class Apply>
void apply_planned(KvMap& map, size_t count, const std::vector<BatchItem>& order, Prepare prepare,
                   FetchFar fetch_far, FetchNear fetch_near, Apply apply) {
  if (order.empty()) {
    for (size_t i = 0; i < count; ++i) {
      const auto [key, ref] = prepare(i);
      apply(ref, map.hash_code(key));
    }
    return;
  }
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) fetch_far(order[i + 2 * kAhead].ref);
    if (i + kAhead < count) {
      fetch_near(order[i + kAhead].ref);
      map.prefetch(order[i + kAhead].code);
    }
    apply(order[i].ref, order[i].code);
  }
}

// Plans and applies a batch at once, where a failure to allocate may stop it
// anywhere (replay and apply_operations build maps nobody sees yet).
template <class Prepare, class FetchFar, class FetchNear, class Apply>
void apply_grouped(KvMap& map, size_t count, Prepare prepare, FetchFar fetch_far, FetchNear fetch_near, Apply apply) {
  const std::vector<BatchItem> order = plan_batch(map, count, prepare);
  apply_planned(map, count, order, prepare, fetch_far, fetch_near, apply);
}

// Puts or erases as `is_put` says, keeping the namespace sums (when given) in step.
inline void apply_one(KvMap& map, NamespaceBytes* sums, bool is_put, BytesView key, BytesView value, uint32_t code) {
  if (is_put) {
    auto old = map.put(key, value, code);
    if (sums != nullptr) {
      if (old) sums->sub(key, *old);
      sums->add(key, value.size());
    }
  } else if (auto old = map.erase(key, code)) {
    if (sums != nullptr) sums->sub(key, *old);
  }
}

// Applies operations in order: a put inserts or replaces, a delete removes the
// key if present.
void apply_operations(KvMap& map, const std::vector<Operation>& operations);

}  // namespace orvane::storage
