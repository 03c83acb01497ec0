#pragma once
// Derived in-memory indexes over one key prefix of the committed map.
//
// A domain that needs to find records faster than a walk of its prefix (the
// best message of a queue, the due timers of workflows, ...) keeps a
// DerivedIndex. It is made on first use from one walk of its prefix and kept
// exact by the store: every commit that writes keys under the prefix hands it
// the final state of each such key after the commit was applied. Nothing of an
// index is ever stored, so it never shows in scans, the change feed,
// statistics or quotas, and opening a store costs nothing for it.
//
// The store knows nothing of what an index holds: it only routes the changes
// of a commit by prefix (DerivedIndex, in commit_observer.h, is all it sees). A
// commit that fails changes nothing, so it reaches no index.

#include <memory>
#include <utility>

#include "storage/engine/commit_observer.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

// The index of type T of `store`, made with T(store) (one walk of its prefix)
// on first use or after it went stale. T derives from DerivedIndex.
template <class T>
T& derived_index(Store& store) {
  static const char tag = 0;
  DerivedIndex* found = store.find_derived(&tag);
  if (found != nullptr && !found->stale()) return static_cast<T&>(*found);
  auto made = std::make_unique<T>(static_cast<const Store&>(store));
  return static_cast<T&>(store.install_derived(&tag, std::move(made)));
}

}  // namespace orvane::storage
