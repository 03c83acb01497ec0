#pragma once
// What a commit tells the derived indexes (see derived/derived.h): the store
// keeps a list of DerivedIndex and hands each the final state of the keys
// under its prefix that a commit wrote, after the commit was applied.

#include <optional>
#include <span>
#include <utility>

#include "common/bytes.h"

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

}  // namespace orvane::storage
