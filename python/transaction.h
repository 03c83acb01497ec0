#pragma once
// Operations of the Python Transaction used by every staging method, by its
// core methods and by the commit (commit.h). A Transaction holds the engine store
// moved out of its slot while it is active; staging only appends to its list,
// nothing reaches the engine before the commit.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "pending_operation.h"
#include "slot.h"
#include "types.h"

namespace orvane::py {

// The finished test: a transaction is finished once committed or rolled back
// (or when it holds no engine store). Raises TransactionFinishedError
// "transaction is finished" and returns false when it is.
bool check_not_finished(PyTransaction& tx) noexcept;

// Appends `op` and gives its staging index (its position in the list), or
// nullopt with TransactionFinishedError raised (the operation is dropped).
// Call it after every argument conversion and check.
std::optional<uint64_t> stage_operation(PyTransaction& tx, std::unique_ptr<PendingOperation> op);

// stage_operation, returning the index as a Python int / returning None.
PyObject* stage_returning_index(PyTransaction& tx, std::unique_ptr<PendingOperation> op);
PyObject* stage_returning_none(PyTransaction& tx, std::unique_ptr<PendingOperation> op);

// Hands an engine store back to its slot. Raises RuntimeError (poisoned slot,
// slot unexpectedly Open or Closed; the store is then dropped) and returns
// false when the slot refuses it.
bool restore_store(StoreSlot& slot, std::unique_ptr<storage::Store> store);

// Finishes the transaction without applying anything and hands the store back.
bool rollback(PyTransaction& tx);

// Releases the staged operations (and the key index over them) of a finished
// transaction, or of one whose commit has handed them all to its engine
// transaction. Must not run under a slot mutex.
void release_operations(PyTransaction& tx) noexcept;

}  // namespace orvane::py
