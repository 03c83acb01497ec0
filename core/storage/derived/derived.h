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
// of a commit by prefix. A commit that fails changes nothing, so it reaches no
// index.

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

// The state of one key after a commit: its value, or nothing when the commit
// deleted it. `existed` tells whether the key was in the committed map before
// the commit. Views stay valid for the call only.
struct CommittedChange {
  BytesView key;
  std::optional<BytesView> value;
  bool existed = false;
};

class DerivedIndex {
 public:
  explicit DerivedIndex(Bytes prefix) : prefix_(std::move(prefix)) {}
  virtual ~DerivedIndex() = default;
  DerivedIndex(const DerivedIndex&) = delete;
  DerivedIndex& operator=(const DerivedIndex&) = delete;

  // The keys this index follows: every key that begins with it.
  const Bytes& prefix() const { return prefix_; }

  // Called after a commit was applied, with every key under prefix() that it
  // wrote, once each, in ascending key order. Must not throw: an index that
  // cannot take the changes (out of memory) calls mark_stale(), and the next
  // user builds it again from the map.
  virtual void on_commit(std::span<const CommittedChange> changes) noexcept = 0;

  bool stale() const { return stale_; }
  void mark_stale() noexcept { stale_ = true; }

 private:
  Bytes prefix_;
  bool stale_ = false;
};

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
