// The change-feed methods of the Python Store: page through the feed, read one
// transaction's changes, prune old ones. Each converts its arguments, runs one
// engine operation under the slot lock (copying what it returns), and builds
// the Python result or raises the ChangeFeedError as OrvaneStoreError after the
// unlock.

#include <optional>
#include <vector>

#include "methods.h"
#include "storage/engine/cdc.h"

namespace orvane::py {
namespace {

namespace cdc = storage::cdc;
using cdc::ChangeRecord;

PyObject* py_change(const ChangeRecord& c) {
  const bool put = c.kind == cdc::ChangeKind::Put;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "tx_id", Ref::steal(PyLong_FromUnsignedLongLong(c.tx_id))) ||
      !set_item(dict.get(), "sequence", Ref::steal(PyLong_FromUnsignedLong(c.sequence))) ||
      !set_item(dict.get(), "kind", Ref::steal(PyUnicode_FromString(put ? "put" : "delete"))) ||
      !set_item(dict.get(), "key", bytes_object(c.key)) ||
      !set_item(dict.get(), "value_len",
                c.value_len ? Ref::steal(PyLong_FromUnsignedLongLong(*c.value_len)) : Ref::steal(none())) ||
      !set_item(dict.get(), "value_sha256",
                c.value_sha256 ? bytes_object(digest_view(*c.value_sha256)) : Ref::steal(none()))) {
    return nullptr;
  }
  return dict.release();
}

// The list of change dicts, or the error raised.
PyObject* change_list(std::optional<cdc::ChangeResult<std::vector<ChangeRecord>>>& r) {
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_list(r->value(), py_change);
}

PyObject* changes_after(PyStore& self, const Args& args) {
  std::optional<uint64_t> after;
  uint64_t limit = 100;
  if (!args.convert("after_tx_id", after, to_optional(to_u64)) || !args.convert("limit", limit, to_u64)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) { return cdc::changes_after(store, after, limit); });
  return change_list(r);
}

PyObject* prune_changes_through(PyStore& self, const Args& args) {
  uint64_t through = 0;
  uint64_t limit = 100;
  if (!args.convert("tx_id", through, to_u64) || !args.convert("limit", limit, to_u64)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return cdc::prune_changes_through(store, through, limit); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return PyLong_FromUnsignedLongLong(r->value());
}

PyObject* changes_for_transaction(PyStore& self, const Args& args) {
  uint64_t tx_id = 0;
  if (!args.convert("tx_id", tx_id, to_u64)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return cdc::changes_for_transaction(store, tx_id); });
  return change_list(r);
}

const MethodRegistrar store_methods(
    MethodOwner::Store, "cdc",
    {
        store_method<"changes_after($self, after_tx_id=None, limit=100)\n--\n\n",
                     changes_after, ArgumentCause::Original>(),
        store_method<"prune_changes_through($self, tx_id, limit=100)\n--\n\n",
                     prune_changes_through, ArgumentCause::Original>(),
        store_method<"changes_for_transaction($self, tx_id)\n--\n\n",
                     changes_for_transaction, ArgumentCause::Original>(),
    });

}  // namespace
}  // namespace orvane::py
