// The commit of a Python Transaction: every staged operation, in staging order,
// inside one engine transaction, the core kinds put and delete among them.

#include "commit.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "transaction.h"

namespace orvane::py {
namespace {

// Owns the engine store taken out of a Transaction for its commit. Should the
// commit be cut short by an exception (out of memory, or an internal fault),
// the engine transaction has been dropped without a commit record by then, and
// the transaction still ends as a failed commit does: finished, its store back
// in the slot and its operations released.
class StoreHandback {
 public:
  explicit StoreHandback(PyTransaction& tx) : tx_(tx), store_(std::move(tx.store)) {}
  ~StoreHandback() {
    if (!store_) return;
    tx_.finished = true;
    return_store_quietly(*tx_.slot, std::move(store_));
    release_operations(tx_);
  }
  StoreHandback(const StoreHandback&) = delete;
  StoreHandback& operator=(const StoreHandback&) = delete;

  storage::Store& store() { return *store_; }
  std::unique_ptr<storage::Store> take() { return std::move(store_); }

 private:
  PyTransaction& tx_;
  std::unique_ptr<storage::Store> store_;
};

// The user delete: ReservedKey for an internal key, then the engine delete.
storage::EngineStatus delete_user_key(storage::Transaction& tx, BytesView key) {
  ORVANE_TRY(storage::ensure_user_key(key));
  return tx.delete_internal(key);
}

// Carries out every staged operation in order inside `engine_tx`, collecting
// the results of the kinds that have one; gives the first failure. Puts and
// deletes, most of a bulk load, go straight from the staged bytes into the
// engine transaction, without an outcome per operation.
std::optional<OperationError> apply_operations(const StagedOperations& operations, storage::Transaction& engine_tx,
                                               CommitResults& results) {
  engine_tx.reserve(operations.core_count(), operations.core_bytes());
  // The bytes of the operations a few steps on are asked for ahead: staged
  // long before, they are rarely still in the cache.
  constexpr size_t kAhead = 8;
  const auto fetch = [&](size_t i) {
    const StagedOperation& op = operations[i];
    __builtin_prefetch(op.key_bytes.data());
    if (!op.value_bytes.empty()) __builtin_prefetch(op.value_bytes.data());
  };
  for (size_t i = 0; i < std::min(kAhead, operations.size()); ++i) fetch(i);
  for (size_t i = 0; i < operations.size(); ++i) {
    if (i + kAhead < operations.size()) fetch(i + kAhead);
    const StagedOperation& op = operations[i];
    if (op.is_core()) {
      auto r = op.is_put() ? engine_tx.put(op.key_view(), op.value_view()) : delete_user_key(engine_tx, op.key_view());
      if (!r.ok()) return OperationError::engine(r.error());
      continue;
    }
    OperationOutcome outcome = op.other->apply(engine_tx);
    if (!outcome.ok()) return std::move(outcome).error();
    if (outcome.value()) results.emplace_back(i, std::move(*outcome.value()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommitResults> commit_operations(PyTransaction& tx, BeforeCommit before_commit, void* context) {
  if (!check_not_finished(tx)) return std::nullopt;
  StoreHandback handback(tx);

  CommitResults results;
  std::optional<OperationError> failure;
  bool hook_failed = false;
  {
    auto begun = handback.store().begin();
    if (!begun.ok()) {
      failure = OperationError::engine(begun.error());
    } else {
      storage::Transaction& engine_tx = begun.value();
      failure = apply_operations(tx.operations, engine_tx, results);
      // The engine transaction holds its own copy of every write now: the
      // staged list goes before the commit needs its memory.
      release_operations(tx);
      if (!failure && before_commit != nullptr) hook_failed = !before_commit(results, context);
      if (!failure && !hook_failed) {
        auto committed = engine_tx.commit();
        if (!committed.ok()) failure = OperationError::engine(committed.error());
      }
    }
    // A failed engine transaction is dropped here without a commit record.
  }

  tx.finished = true;
  const bool restored = restore_store(*tx.slot, handback.take());
  release_operations(tx);
  if (!restored || hook_failed) return std::nullopt;
  if (failure) {
    failure->raise();
    return std::nullopt;
  }
  return results;
}

}  // namespace orvane::py
