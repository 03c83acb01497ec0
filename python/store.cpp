// The core methods of the Python Store: open, verify, close, flush, the key
// reads and writes, transaction and the context-manager pair.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "methods.h"

namespace orvane::py {
namespace {

PyObject* store_open(const Args& args) {
  std::string path;
  std::string durability_text = "data";
  bool repair_torn_tail = true;
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> namespace_max_bytes;
  if (!args.convert("path", path, to_path) || !args.convert("durability", durability_text, to_text) ||
      !args.convert("repair_torn_tail", repair_torn_tail, to_bool) ||
      !args.convert("max_bytes", max_bytes, to_optional(to_u64)) ||
      !args.convert("namespace_max_bytes", namespace_max_bytes, to_optional(to_u64))) {
    return nullptr;
  }
  if (max_bytes == 0u) return raise_message(PyExc_ValueError, "max_bytes must be positive");
  if (namespace_max_bytes == 0u) return raise_message(PyExc_ValueError, "namespace_max_bytes must be positive");
  storage::StoreOptions options;
  if (durability_text == "strict") options.durability = storage::Durability::Strict;
  else if (durability_text == "data") options.durability = storage::Durability::Data;
  else if (durability_text == "relaxed") options.durability = storage::Durability::Relaxed;
  else return raise_message(PyExc_ValueError, "durability must be one of: 'strict', 'data', 'relaxed'");
  options.max_bytes = max_bytes;
  options.namespace_max_bytes = namespace_max_bytes;
  options.repair_torn_tail = repair_torn_tail;

  auto opened = storage::Store::open_with_options(path, options);
  if (!opened.ok()) return map_engine_error(opened.error());
  auto slot = std::make_shared<StoreSlot>();
  slot->store = std::move(opened).value();
  return reinterpret_cast<PyObject*>(new_store_object(std::move(slot)));
}

PyObject* store_verify(const Args& args) {
  std::string path;
  if (!args.convert("path", path, to_path)) return nullptr;
  auto report = storage::Store::verify(path);
  if (!report.ok()) return map_engine_error(report.error());
  return reinterpret_cast<PyObject*>(new_verification_report(report.value()));
}

// Drops the engine store of an Open slot; refuses a Borrowed one. A poisoned
// slot still gives up its engine store, so that the file lock and the writer
// registration go now rather than when the object is collected: what the file
// holds is whole whatever the in-memory state, and dropping the store writes
// nothing (it only cuts uncommitted records off the file). The close is then
// still refused with the poisoned error, so the caller learns that the store
// broke; a Borrowed poisoned slot has nothing to drop, since the transaction
// owns the engine store and drops it when it finishes.
PyObject* close_slot(StoreSlot& slot) {
  std::unique_ptr<storage::Store> dropped;
  bool poisoned = false;
  bool busy = false;
  {
    // Locked directly, not through SlotGuard, which gives up a poisoned slot;
    // nothing here can throw.
    std::lock_guard<std::mutex> lock(slot.mutex);
    poisoned = slot.poisoned;
    if (slot.state == SlotState::Open) {
      dropped = std::move(slot.store);
      slot.state = SlotState::Closed;
    } else {
      busy = slot.state == SlotState::Borrowed;
    }
  }
  dropped.reset();  // closes the file and frees its writer registration
  if (poisoned) return raise_refusal(SlotRefusal::Poisoned);
  if (busy) return raise_error(ErrorClass::StoreBusy, "cannot close store while a transaction is active");
  return none();
}

PyObject* store_close(PyStore& self, const Args&) { return close_slot(*self.slot); }

PyObject* store_flush(PyStore& self, const Args&) {
  auto r = with_open_store(self, [](storage::Store& store) { return store.flush(); });
  if (!r) return nullptr;
  if (!r->ok()) return map_engine_error(r->error());
  return none();
}

PyObject* store_get(PyStore& self, const Args& args) {
  BytesView key;
  if (!args.convert("key", key, to_bytes)) return nullptr;
  ValueCopy value;
  auto found = with_open_store(self, [&](storage::Store& store) {
    auto v = store.get(key);
    if (v) value.assign(v->view());
    return v.has_value();
  });
  if (!found) return nullptr;
  if (!*found) return none();
  return value.object();
}

PyObject* store_contains(PyStore& self, const Args& args) {
  BytesView key;
  if (!args.convert("key", key, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return store.contains_key(key); });
  if (!r) return nullptr;
  return boolean(*r);
}

PyObject* store_put(PyStore& self, const Args& args) {
  BytesView key;
  BytesView value;
  if (!args.convert("key", key, to_bytes) || !args.convert("value", value, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return store.put(key, value); });
  if (!r) return nullptr;
  if (!r->ok()) return map_engine_error(r->error());
  return none();
}

PyObject* store_delete(PyStore& self, const Args& args) {
  BytesView key;
  if (!args.convert("key", key, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return store.delete_key(key); });
  if (!r) return nullptr;
  if (!r->ok()) return map_engine_error(r->error());
  return none();
}

PyObject* store_scan_prefix(PyStore& self, const Args& args) {
  BytesView prefix;
  if (!args.convert("prefix", prefix, to_bytes)) return nullptr;
  PairCopies pairs;
  const bool done = with_open_store(self, [&](storage::Store& store) {
    store.walk_prefix(prefix, false, [&](BytesView key, BytesView value) {
      pairs.add(key, value);
      return true;
    });
  });
  if (!done) return nullptr;
  return pairs.list();
}

PyObject* store_transaction(PyStore& self, const Args&) {
  StoreSlot& slot = *self.slot;
  std::unique_ptr<storage::Store> taken;
  SlotRefusal refusal = SlotRefusal::None;
  {
    SlotGuard guard(slot);
    if (!guard.locked()) {
      refusal = SlotRefusal::Poisoned;
    } else if (slot.state == SlotState::Open && slot.store->must_reopen()) {
      refusal = SlotRefusal::MustReopen;
    } else if (slot.state == SlotState::Open) {
      taken = std::move(slot.store);
      slot.state = SlotState::Borrowed;
    } else {
      refusal = slot.state == SlotState::Borrowed ? SlotRefusal::Busy : SlotRefusal::Closed;
    }
  }
  if (refusal == SlotRefusal::Busy) return raise_error(ErrorClass::StoreBusy, "a transaction is already active");
  if (refusal != SlotRefusal::None) return raise_refusal(refusal);
  return reinterpret_cast<PyObject*>(new_transaction_object(std::move(taken), self.slot));
}

PyObject* store_enter(PyStore& self, const Args&) {
  PyObject* obj = reinterpret_cast<PyObject*>(&self);
  Py_INCREF(obj);
  return obj;
}

PyObject* store_exit(PyStore& self, const Args&) {
  Ref closed = Ref::steal(close_slot(*self.slot));
  if (!closed) return nullptr;
  Py_INCREF(Py_False);
  return Py_False;
}

const MethodRegistrar kStoreMethods(
    MethodOwner::Store, "core",
    {
        store_static_method<
            "open(path, *, durability=\"data\", repair_torn_tail=True, max_bytes=None, namespace_max_bytes=None)"
            "\n--\n\n",
            store_open>(),
        store_static_method<"verify(path)\n--\n\n", store_verify>(),
        store_method<"close($self)\n--\n\n", store_close>(),
        store_method<"flush($self)\n--\n\n", store_flush>(),
        store_method<"get($self, key)\n--\n\n", store_get>(),
        store_method<"contains($self, key)\n--\n\n", store_contains>(),
        store_method<"put($self, key, value)\n--\n\n", store_put>(),
        store_method<"delete($self, key)\n--\n\n", store_delete>(),
        store_method<"scan_prefix($self, prefix)\n--\n\n", store_scan_prefix>(),
        store_method<"transaction($self)\n--\n\n", store_transaction>(),
        store_method<"__enter__($self)\n--\n\n", store_enter>(),
        store_method<"__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n", store_exit>(),
    });

}  // namespace
}  // namespace orvane::py
