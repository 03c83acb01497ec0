#pragma once
// The store slot: the mutex-guarded, shared holder of one opened engine store.
// A Store object and every Transaction made from it share one slot. The engine
// store lives in the slot while no transaction has it (Open), is moved into a
// Transaction while one is active (Borrowed), and is dropped by close (Closed).
//
// Rule: no Python object is created or released while a slot's mutex is held,
// because a garbage collection can run finalizers that call back into the same
// store (and the mutex is not recursive). Store methods therefore copy what the
// engine returns into C++ values under the lock, unlock, and only then build
// their Python results or raise. `with_open_store` is the one door for that.
//
// Rule: the interpreter lock is never released while a slot's mutex is held.
// Every call takes the interpreter lock first and the slot's mutex second; a
// thread that gave the interpreter lock up under the mutex could find another
// thread holding it and waiting for the mutex, and neither would go on. The
// binding releases the interpreter lock nowhere; code that comes to release it
// (around a long write or sync) must do so with no slot mutex held.

#include <Python.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "storage/engine/engine.h"

namespace orvane::py {

enum class SlotState : uint8_t { Open, Borrowed, Closed };

struct StoreSlot {
  std::mutex mutex;
  // Set when an internal fault (any C++ exception but std::bad_alloc) unwinds
  // through a call holding the mutex; never cleared. A poisoned slot refuses
  // every call, but close still drops its engine store (see close_slot).
  bool poisoned = false;
  SlotState state = SlotState::Open;
  std::unique_ptr<storage::Store> store;  // held only in state Open

  // Dropping the last handle of an Open slot closes its engine store.
};
using SlotHandle = std::shared_ptr<StoreSlot>;

// Why a slot refused a call; each maps to its exception after the unlock.
enum class SlotRefusal : uint8_t { None, Poisoned, Busy, Closed, MustReopen };

// Raises the exception of a refusal: RuntimeError "Orvane Store binding lock
// was poisoned", StoreBusyError "store is exclusively borrowed by an active
// transaction", StoreClosedError "store is closed" or, for a store whose map
// missed a committed transaction (see storage::Store::must_reopen),
// OrvaneStoreError with the engine's MustReopen text. Returns nullptr.
PyObject* raise_refusal(SlotRefusal refusal) noexcept;

// Exclusive access to a slot for one call. When a C++ exception unwinds through
// the guard's scope while it holds the mutex, the slot is poisoned first. The
// guard cannot tell std::bad_alloc from a broken invariant, so the scopes it
// guards only move the engine store and the state, which allocates nothing;
// work on the engine store goes through with_open_store.
class SlotGuard {
 public:
  explicit SlotGuard(StoreSlot& slot);
  ~SlotGuard();
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  // False when the slot is poisoned; the mutex is then already released.
  bool locked() const { return lock_.owns_lock(); }
  StoreSlot& slot() { return *slot_; }
  // The state check of slot-using methods: None for Open, else the refusal.
  SlotRefusal check_open() const;
  // Releases the mutex before the end of the scope.
  void unlock();

 private:
  StoreSlot* slot_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

// Runs `f(storage::Store&)` on the engine store of an Open slot, under the
// slot's mutex, and returns its result once the mutex is released:
// std::optional<R> (nullopt: the slot refused and the Python error is set), or
// bool when `f` returns void. `f` must return plain C++ values (copies, never
// views into the store's map) and must not touch Python objects; the caller
// builds the Python result, or maps an engine error, after the call. A C++
// exception escaping `f` releases the mutex and propagates; it poisons the
// slot first unless it is std::bad_alloc.
//
// Running out of memory leaves nothing half done: the engine store takes an
// allocation failure all or nothing (every write of a transaction is dropped
// with it unless its commit record was written, and from the record on the
// commit allocates nothing it did not reserve, or has the store refuse writes
// when the map could not take it), a derived index that cannot follow a commit
// goes stale and is rebuilt, and what `f` copies out is its own. So the store
// stays usable and the failure is raised as MemoryError (see guard). A store
// whose map could not be brought to a committed transaction is refused here,
// reads included, until it is closed and opened again.
template <class F>
auto with_open_store(StoreSlot& slot, F&& f) {
  using R = std::invoke_result_t<F&, storage::Store&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Out out{};
  SlotRefusal refusal = SlotRefusal::None;
  slot.mutex.lock();
  if (slot.poisoned) {
    refusal = SlotRefusal::Poisoned;
  } else if (slot.state != SlotState::Open) {
    refusal = slot.state == SlotState::Borrowed ? SlotRefusal::Busy : SlotRefusal::Closed;
  } else if (slot.store->must_reopen()) {
    refusal = SlotRefusal::MustReopen;
  } else {
    try {
      if constexpr (std::is_void_v<R>) {
        f(*slot.store);
        out = true;
      } else {
        out.emplace(f(*slot.store));
      }
    } catch (const std::bad_alloc&) {
      slot.mutex.unlock();
      throw;
    } catch (...) {
      slot.poisoned = true;
      slot.mutex.unlock();
      throw;
    }
  }
  slot.mutex.unlock();
  if (refusal != SlotRefusal::None) raise_refusal(refusal);
  return out;
}

// Puts an engine store back into its slot without raising (the release of an
// unfinished transaction, or an internal fault during a commit): a Borrowed,
// unpoisoned slot becomes Open holding it; otherwise the store is dropped,
// which closes it.
void return_store_quietly(StoreSlot& slot, std::unique_ptr<storage::Store> store) noexcept;

}  // namespace orvane::py
