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

// Runs every staged operation in one engine transaction and commits it; the
// transaction is finished afterwards, its store is back in the slot and its
// operations are released, whatever the outcome. Gives the results, or nullopt
// with the Python error set.
std::optional<CommitResults> commit_operations(PyTransaction& tx);

}  // namespace orvane::py
