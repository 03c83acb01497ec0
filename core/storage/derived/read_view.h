#pragma once
// What a domain operation reads through: the committed map of a Store, or the
// view of an open Transaction (its own writes first, then the committed map).
// One body per operation, written against ReadView, serves both the Store form
// of an operation and its transaction twin.

#include <optional>

#include "common/bytes.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

class ReadView {
 public:
  virtual ~ReadView() = default;
  // The value of `key` as the view sees it, or nothing when it has none; how
  // long a view held by the result lasts is said by each view below.
  virtual std::optional<ReadValue> get(BytesView key) const = 0;
  // As Store::walk and Store::walk_prefix.
  virtual void walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const = 0;
  virtual void walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const = 0;
};

// The committed map; values last as Store::get says (until the next commit).
class CommittedView final : public ReadView {
 public:
  explicit CommittedView(const Store& store) : store_(store) {}
  std::optional<ReadValue> get(BytesView key) const override { return store_.get(key); }
  void walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const override {
    store_.walk(lo, hi, reverse, visit);
  }
  void walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const override {
    store_.walk_prefix(prefix, reverse, visit);
  }

 private:
  const Store& store_;
};

// A transaction's view; values last as Transaction::get_internal says (until
// the transaction writes the same key again or finishes).
class TransactionView final : public ReadView {
 public:
  explicit TransactionView(const Transaction& tx) : tx_(tx) {}
  std::optional<ReadValue> get(BytesView key) const override { return tx_.get_internal(key); }
  void walk(BytesView lo, const std::optional<Bytes>& hi, bool reverse, const PairVisitor& visit) const override {
    tx_.walk_internal(lo, hi, reverse, visit);
  }
  void walk_prefix(BytesView prefix, bool reverse, const PairVisitor& visit) const override {
    tx_.walk_prefix_internal(prefix, reverse, visit);
  }

 private:
  const Transaction& tx_;
};

}  // namespace orvane::storage
