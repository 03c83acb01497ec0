#pragma once
// The commit of a Python Transaction: every staged operation, in staging order,
// inside one engine transaction.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "pending_operation.h"
#include "types.h"

namespace orvane::py {

// The results of a commit: (staging index, result) for each operation whose
// kind has a result, in staging order.
using CommitResults = std::vector<std::pair<size_t, OperationResult>>;

// Builds what a commit hands back from its results, before the commit record
// is written (no slot is locked then: the transaction holds the store), so
// that a commit never fails once it has taken effect. False with the Python
// error set, and the commit does not happen.
using BeforeCommit = bool (*)(const CommitResults& results, void* context);

// Runs every staged operation in one engine transaction and commits it; the
// transaction is finished afterwards, its store is back in the slot and its
// operations are released, whatever the outcome. `before_commit` (when given)
// runs with the results just before the engine commit. Gives the results, or
// nullopt with the Python error set.
std::optional<CommitResults> commit_operations(PyTransaction& tx, BeforeCommit before_commit = nullptr,
                                               void* context = nullptr);

}  // namespace orvane::py
