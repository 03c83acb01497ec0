// The core methods of the Python Transaction: reads that see its staged puts
// and deletes, put and delete, commit, rollback and the context-manager pair.

#include <map>
#include <optional>

#include "commit.h"
#include "methods.h"

namespace orvane::py {
namespace {

// The key index of the staged puts and deletes, first brought up to date with
// the operations staged since the previous read.
const std::map<BytesView, const StagedOperation*>& staged_keys(PyTransaction& tx) {
  StagedKeys& index = tx.staged_keys;
  for (; index.indexed < tx.operations.size(); ++index.indexed) {
    const StagedOperation& op = tx.operations[index.indexed];
    if (op.is_core()) index.newest.insert_or_assign(op.key_view(), &op);
  }
  return index.newest;
}

// The value a staged write leaves: the put's value, or nothing for a delete.
std::optional<BytesView> staged_value(const StagedOperation& op) {
  if (!op.is_put()) return std::nullopt;
  return op.value_view();
}

PyObject* tx_get(PyTransaction& self, const Args& args) {
  BytesView key;
  if (!args.convert("key", key, to_bytes) || !check_not_finished(self)) return nullptr;
  const auto& staged = staged_keys(self);
  if (auto it = staged.find(key); it != staged.end()) {
    auto value = staged_value(*it->second);
    if (!value) return none();
    return bytes_object(*value).release();
  }
  // The transaction owns the engine store: no slot lock is involved.
  auto value = self.store->get(key);
  if (!value) return none();
  return bytes_object(value->view()).release();
}

PyObject* tx_contains(PyTransaction& self, const Args& args) {
  BytesView key;
  if (!args.convert("key", key, to_bytes) || !check_not_finished(self)) return nullptr;
  const auto& staged = staged_keys(self);
  if (auto it = staged.find(key); it != staged.end()) return boolean(it->second->is_put());
  return boolean(self.store->contains_key(key));
}

PyObject* tx_scan_prefix(PyTransaction& self, const Args& args) {
  BytesView prefix;
  if (!args.convert("prefix", prefix, to_bytes) || !check_not_finished(self)) return nullptr;
  // Merges the committed pairs under the prefix with the staged writes under
  // it, both in key order; a staged write replaces the committed pair.
  const auto& staged = staged_keys(self);
  auto next = staged.lower_bound(prefix);
  auto in_range = [&] { return next != staged.end() && starts_with(next->first, prefix); };
  PairCopies pairs;
  auto take_staged = [&] {
    if (auto value = staged_value(*next->second)) pairs.add(next->first, *value);
    ++next;
  };
  self.store->walk_prefix(prefix, false, [&](BytesView key, BytesView value) {
    while (in_range() && next->first < key) take_staged();
    if (in_range() && next->first == key) {
      take_staged();
    } else {
      pairs.add(key, value);
    }
    return true;
  });
  while (in_range()) take_staged();
  return pairs.list();
}

PyObject* tx_put(PyTransaction& self, const Args& args) {
  StagedBytes key;
  StagedBytes value;
  if (!args.convert("key", key, to_staged_bytes) || !args.convert("value", value, to_staged_bytes)) return nullptr;
  if (!check_not_finished(self)) return nullptr;
  self.operations.push_put(std::move(key), std::move(value));
  return none();
}

PyObject* tx_delete(PyTransaction& self, const Args& args) {
  StagedBytes key;
  if (!args.convert("key", key, to_staged_bytes)) return nullptr;
  if (!check_not_finished(self)) return nullptr;
  self.operations.push_delete(std::move(key));
  return none();
}

PyObject* tx_commit(PyTransaction& self, const Args&) {
  if (!commit_operations(self)) return nullptr;
  return none();
}

// The dict of a commit's results, {staging index: result}, into `*context`
// (a Ref); built before the commit takes effect (see BeforeCommit).
bool build_results_dict(const CommitResults& results, void* context) {
  Ref& out = *static_cast<Ref*>(context);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  for (const auto& [index, result] : results) {
    Ref key = Ref::steal(PyLong_FromSize_t(index));
    Ref value = Ref::steal(py_operation_result(result));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return false;
  }
  out = std::move(dict);
  return true;
}

PyObject* tx_commit_with_results(PyTransaction& self, const Args&) {
  Ref dict;
  if (!commit_operations(self, build_results_dict, &dict)) return nullptr;
  return dict.release();
}

PyObject* tx_rollback(PyTransaction& self, const Args&) {
  if (!rollback(self)) return nullptr;
  return none();
}

PyObject* tx_enter(PyTransaction& self, const Args&) {
  PyObject* obj = reinterpret_cast<PyObject*>(&self);
  Py_INCREF(obj);
  return obj;
}

PyObject* tx_exit(PyTransaction& self, const Args& args) {
  if (!self.finished) {
    const bool ok = Py_IsNone(args.get("exc_type")) ? commit_operations(self).has_value() : rollback(self);
    if (!ok) return nullptr;
  }
  Py_INCREF(Py_False);
  return Py_False;
}

const MethodRegistrar kTransactionMethods(
    MethodOwner::Transaction, "core",
    {
        transaction_method<"get($self, key)\n--\n\n", tx_get, BorrowKind::Shared>(),
        transaction_method<"contains($self, key)\n--\n\n", tx_contains, BorrowKind::Shared>(),
        transaction_method<"scan_prefix($self, prefix)\n--\n\n", tx_scan_prefix, BorrowKind::Shared>(),
        transaction_method<"put($self, key, value)\n--\n\n", tx_put>(),
        transaction_method<"delete($self, key)\n--\n\n", tx_delete>(),
        transaction_method<"commit($self)\n--\n\n", tx_commit>(),
        transaction_method<"commit_with_results($self)\n--\n\n", tx_commit_with_results>(),
        transaction_method<"rollback($self)\n--\n\n", tx_rollback>(),
        transaction_method<"__enter__($self)\n--\n\n", tx_enter, BorrowKind::Shared>(),
        transaction_method<"__exit__($self, exc_type, _exc_value, _traceback)\n--\n\n", tx_exit>(),
    });

}  // namespace
}  // namespace orvane::py
