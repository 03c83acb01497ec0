/*
 * Locks a slot for one call and turns its state into a refusal or a Python exception. SlotGuard
 * takes the mutex when built, gives it up at once if the slot is poisoned, and poisons the slot if
 * an exception began unwinding after it was built. return_store_quietly hands a borrowed store
 * back to its slot.
 */
#include "slot.h"

#include <exception>

#include "errors.h"

namespace orvane::py {

SlotGuard::SlotGuard(StoreSlot& slot)
    : slot_(&slot), lock_(slot.mutex), uncaught_(std::uncaught_exceptions()) {
  // A poisoned slot is released at once, so locked() reports false and no work runs under its
  // mutex.
  if (slot.poisoned) lock_.unlock();
}

SlotGuard::~SlotGuard() {
  if (!lock_.owns_lock()) return;
  // Comparing with the count taken at construction separates an unwind through this scope from a
  // guard that is only destroyed while an earlier exception is in flight.
  if (std::uncaught_exceptions() > uncaught_) slot_->poisoned = true;
  lock_.unlock();
}

void SlotGuard::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

SlotRefusal SlotGuard::check_open() const {
  if (!lock_.owns_lock()) return SlotRefusal::Poisoned;
  switch (slot_->state) {
    case SlotState::Open: return slot_->store->must_reopen() ? SlotRefusal::MustReopen : SlotRefusal::None;
    case SlotState::Borrowed: return SlotRefusal::Busy;
    case SlotState::Closed: return SlotRefusal::Closed;
  }
  // Reached only for a value outside the enum.
  return SlotRefusal::Closed;
}

PyObject* raise_refusal(SlotRefusal refusal) noexcept {
  switch (refusal) {
    case SlotRefusal::Poisoned: return raise_message(PyExc_RuntimeError, kPoisonedText);
    case SlotRefusal::Busy: return raise_error(ErrorClass::StoreBusy, kBusyText);
    case SlotRefusal::Closed: return raise_error(ErrorClass::StoreClosed, kClosedText);
    case SlotRefusal::MustReopen:
      return map_engine_error(storage::EngineError::of(storage::EngineError::Kind::MustReopen));
    case SlotRefusal::None: break;
  }
  // None sets no Python error, so callers check for None before calling this.
  return nullptr;
}

void return_store_quietly(StoreSlot& slot, std::unique_ptr<storage::Store> store) noexcept {
  if (!store) return;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.poisoned && slot.state == SlotState::Borrowed) {
      slot.store = std::move(store);
      slot.state = SlotState::Open;
      return;
    }
  }
  // The store is dropped after the lock's scope, so it closes without the mutex held. A poisoned
  // slot, or one that is not Borrowed, does not get it back.
  store.reset();  // closes it, outside the mutex
}

}  // namespace orvane::py
