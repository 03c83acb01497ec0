// The state of a Python Transaction: the finished test, staging, the hand-back
// of the engine store, rollback and the release of the staged operations.

#include "transaction.h"

#include <utility>

#include "errors.h"

namespace orvane::py {

bool check_not_finished(PyTransaction& tx) noexcept {
  if (!tx.finished && tx.store) return true;
  raise_error(ErrorClass::TransactionFinished, kFinishedText);
  return false;
}

// The index is the position in the whole shared list, core puts and deletes included: after a put
// and a delete, the next staged operation gets 2. The finished test runs before the append, so a
// refused operation is destroyed here and never staged.
std::optional<uint64_t> stage_operation(PyTransaction& tx, std::unique_ptr<PendingOperation> op) {
  if (!check_not_finished(tx)) return std::nullopt;
  tx.operations.push_other(std::move(op));
  return static_cast<uint64_t>(tx.operations.size() - 1);
}

PyObject* stage_returning_index(PyTransaction& tx, std::unique_ptr<PendingOperation> op) {
  auto index = stage_operation(tx, std::move(op));
  if (!index) return nullptr;
  return PyLong_FromUnsignedLongLong(*index);
}

PyObject* stage_returning_none(PyTransaction& tx, std::unique_ptr<PendingOperation> op) {
  if (!stage_operation(tx, std::move(op))) return nullptr;
  return none();
}

bool restore_store(StoreSlot& slot, std::unique_ptr<storage::Store> store) {
  enum class Outcome { Restored, Poisoned, WasOpen, WasClosed } outcome = Outcome::Restored;
  {
    SlotGuard guard(slot);
    // The slot takes the store back only while it is Borrowed; any other state refuses it. The
    // Python error is raised only after the guard's scope has ended.
    if (!guard.locked()) {
      outcome = Outcome::Poisoned;
    } else if (slot.state == SlotState::Borrowed) {
      slot.store = std::move(store);
      slot.state = SlotState::Open;
    } else {
      outcome = slot.state == SlotState::Open ? Outcome::WasOpen : Outcome::WasClosed;
    }
  }
  store.reset();  // a refused store is closed, outside the mutex
  switch (outcome) {
    case Outcome::Restored: return true;
    case Outcome::Poisoned: raise_refusal(SlotRefusal::Poisoned); break;
    case Outcome::WasOpen:
      raise_message(PyExc_RuntimeError, "internal binding error: store unexpectedly available");
      break;
    case Outcome::WasClosed:
      raise_message(PyExc_RuntimeError, "internal binding error: store closed during transaction");
      break;
  }
  return false;
}

bool rollback(PyTransaction& tx) {
  if (!check_not_finished(tx)) return false;
  // Marked finished before the hand-back, so the transaction stays finished even when
  // restore_store refuses the store and raises. The staged operations are released only after the
  // slot's lock is gone.
  tx.finished = true;
  const bool restored = restore_store(*tx.slot, std::move(tx.store));
  release_operations(tx);
  return restored;
}

void release_operations(PyTransaction& tx) noexcept {
  tx.staged_keys.clear();
  tx.operations.clear();
}

}  // namespace orvane::py
