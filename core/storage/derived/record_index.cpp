/*
 * Keeps count_ and undecodable_ in step with committed keys: build counts each key of one walk,
 * and on_commit adjusts both from each change's existed flag and final value, telling the derived
 * class through stored and removed.
 */
#include "storage/derived/record_index.h"

#include <new>

namespace orvane::storage {

bool RecordIndex::undecodable_before(std::optional<BytesView> bound) const {
  if (undecodable_.empty()) return false;
  // The set is sorted, so its first key decides against the bound.
  return !bound || BytesView(*undecodable_.begin()) < *bound;
}

void RecordIndex::build(const Store& store) {
  store.walk_prefix(prefix(), false, [&](BytesView key, BytesView value) {
    ++count_;
    // Undecodable keys still count.
    if (!stored(key, value)) {
      removed(key);
      undecodable_.emplace(key);
    }
    return true;
  });
}

void RecordIndex::on_commit(std::span<const CommittedChange> changes) noexcept {
  try {
    for (const CommittedChange& c : changes) {
      if (!c.value) {
        // Deleting a key that did not exist leaves the count unchanged.
        if (c.existed) --count_;
        removed(c.key);
        if (!undecodable_.empty()) {
          if (auto it = undecodable_.find(c.key); it != undecodable_.end()) undecodable_.erase(it);
        }
        continue;
      }
      if (!c.existed) ++count_;
      if (stored(c.key, *c.value)) {
        if (!undecodable_.empty()) {
          if (auto it = undecodable_.find(c.key); it != undecodable_.end()) undecodable_.erase(it);
        }
      } else {
        removed(c.key);
        undecodable_.emplace(c.key);
      }
    }
  } catch (const std::bad_alloc&) {
    // A half-applied commit leaves the index inexact; stale makes derived_index rebuild it on next
    // use.
    mark_stale();
  }
}

}  // namespace orvane::storage
