// The object methods of the Python Store: content-addressed puts, whole and
// chunked reads, descriptions, verification, references and the two sweeps.
// Each converts its arguments, checks the id length, runs one engine operation
// under the slot lock (copying what it returns), and builds the Python result or
// raises the ObjectError as OrvaneStoreError after the unlock. The object
// staging of the Python Transaction only stages; the commit runs each staged
// operation through the engine transaction.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "methods.h"
#include "objects/objects.h"

namespace orvane::py {
namespace {

using objects::ObjectId;
template <class T>
using ObjectResult = objects::ObjectResult<T>;

// The same message is used by every method that takes an id, including the staged link_object.
constexpr std::string_view kIdLengthText = "object id must be exactly 32 bytes";

// Checks the length of a converted id and copies it into an identifier.
bool parse_object_id(BytesView bytes, ObjectId& id) { return parse_fixed_id(bytes, kIdLengthText, id); }

// Copies an engine view out while the slot is still locked.
ObjectResult<std::optional<Bytes>> copy_content(ObjectResult<std::optional<BytesView>> r) {
  // Runs inside the with_open_store callback, so the view into engine storage is copied into owned
  // Bytes before the lock is released. Errors pass through, and an absent object stays an empty
  // optional.
  if (!r.ok()) return r.take_error();
  if (!r.value()) return std::optional<Bytes>{};
  return std::optional<Bytes>{Bytes(*r.value())};
}

// bytes, or None for an absent object.
PyObject* content_result(std::optional<ObjectResult<std::optional<Bytes>>>& r) {
  // An empty outer optional means with_open_store refused the call and has already set the
  // exception. An engine error is raised as a domain error, absence gives None, and content gives
  // bytes.
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  const std::optional<Bytes>& content = r->value();
  if (!content) return none();
  return bytes_object(*content).release();
}

PyObject* id_result(std::optional<ObjectResult<ObjectId>>& r) {
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // id_view yields the identifier's bytes, so the caller receives a bytes object of the id's
  // length.
  return bytes_object(objects::id_view(r->value())).release();
}

// Builds a dict with "id" and "size" (for example {"id": b"...", "size": 5}) and adds "metadata"
// only when the metadata is non-empty, so empty metadata means the key is absent, not an empty
// dict.
PyObject* py_object_info(const objects::ObjectInfo& info) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "id", bytes_object(objects::id_view(info.id))) ||
      !set_item(dict.get(), "size", Ref::steal(PyLong_FromUnsignedLongLong(info.size)))) {
    return nullptr;
  }
  if (!info.metadata.empty()) {
    Ref meta = Ref::steal(PyDict_New());
    if (!meta) return nullptr;
    for (const auto& [key, value] : info.metadata) {
      Ref k = text_object(key);
      Ref v = text_object(value);
      // On any failure the Refs release the partly built dicts, and null is returned with the
      // error set.
      if (!k || !v || PyDict_SetItem(meta.get(), k.get(), v.get()) != 0) return nullptr;
    }
    if (!set_item(dict.get(), "metadata", std::move(meta))) return nullptr;
  }
  return dict.release();
}

// Builds a name-to-int dict with its keys in the order given.
PyObject* py_report(std::initializer_list<std::pair<const char*, uint64_t>> fields) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : fields) {
    if (!set_item(dict.get(), key, Ref::steal(PyLong_FromUnsignedLongLong(value)))) return nullptr;
  }
  return dict.release();
}

// ---- Methods --------------------------------------------------------------------

PyObject* store_put_object(PyStore& self, const Args& args) {
  BytesView content;
  // to_bytes gives a view rather than a copy; the engine call finishes inside this method, while
  // the arguments are still alive.
  if (!args.convert("content", content, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::put_object(store, content); });
  return id_result(r);
}

PyObject* store_put_object_with_metadata(PyStore& self, const Args& args) {
  BytesView content;
  objects::Metadata metadata;
  if (!args.convert("content", content, to_bytes) || !args.convert("metadata", metadata, to_text_pairs)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    // The converted metadata is moved into the engine call instead of being copied.
    return objects::put_object_with_metadata(store, content, std::move(metadata));
  });
  return id_result(r);
}

PyObject* store_get_object(PyStore& self, const Args& args) {
  BytesView id_bytes;
  ObjectId id;
  // The id length is checked before the store is locked, so a 31-byte id raises the length error
  // without touching the store.
  if (!args.convert("id", id_bytes, to_bytes) || !parse_object_id(id_bytes, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return copy_content(objects::get_object(store, id)); });
  return content_result(r);
}

PyObject* store_get_object_chunk(PyStore& self, const Args& args) {
  BytesView id_bytes;
  uint64_t offset = 0;
  // The initial values match the signature's defaults, offset=0 and limit=65536.
  uint64_t limit = 65536;
  ObjectId id;
  if (!args.convert("id", id_bytes, to_bytes) || !args.convert("offset", offset, to_u64) ||
      !args.convert("limit", limit, to_u64) || !parse_object_id(id_bytes, id)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return copy_content(objects::get_object_chunk(store, id, offset, limit));
  });
  return content_result(r);
}

PyObject* store_object_info(PyStore& self, const Args& args) {
  BytesView id_bytes;
  ObjectId id;
  if (!args.convert("id", id_bytes, to_bytes) || !parse_object_id(id_bytes, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::object_info(store, id); });
  // Four outcomes: refused (the exception is already set), engine error, absent (None), or the
  // info dict.
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  if (!r->value()) return none();
  return py_object_info(*r->value());
}

PyObject* store_verify_object(PyStore& self, const Args& args) {
  BytesView id_bytes;
  ObjectId id;
  if (!args.convert("id", id_bytes, to_bytes) || !parse_object_id(id_bytes, id)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::verify_object(store, id); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return boolean(r->value());
}

PyObject* store_link_object(PyStore& self, const Args& args) {
  BytesView ns, name, id_bytes;
  ObjectId id;
  if (!args.convert("namespace", ns, to_bytes) || !args.convert("name", name, to_bytes) ||
      !args.convert("id", id_bytes, to_bytes) || !parse_object_id(id_bytes, id)) {
    return nullptr;
  }
  // Success returns None; only an engine error raises.
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::link_object(store, ns, name, id); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return none();
}

PyObject* store_resolve_object_ref(PyStore& self, const Args& args) {
  BytesView ns, name;
  if (!args.convert("namespace", ns, to_bytes) || !args.convert("name", name, to_bytes)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return objects::resolve_object_ref(store, ns, name); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // No reference under the name gives None; otherwise the caller gets the id's bytes.
  if (!r->value()) return none();
  return bytes_object(objects::id_view(*r->value())).release();
}

PyObject* store_unlink_object(PyStore& self, const Args& args) {
  BytesView ns, name;
  if (!args.convert("namespace", ns, to_bytes) || !args.convert("name", name, to_bytes)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::unlink_object(store, ns, name); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // Returns the engine's boolean as a Python bool.
  return boolean(r->value());
}

PyObject* store_list_object_refs(PyStore& self, const Args& args) {
  BytesView ns;
  std::optional<BytesView> name_prefix;
  if (!args.convert("namespace", ns, to_bytes) ||
      !args.convert("name_prefix", name_prefix, to_optional(to_bytes))) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    // A name_prefix of None is passed to the engine as an empty prefix.
    return objects::list_object_refs(store, ns, name_prefix.value_or(BytesView()));
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // Each reference becomes a (name, id) tuple of bytes, in the order the engine lists them.
  return py_list(r->value(), [](const objects::ObjectRef& ref) {
    return pair_tuple(bytes_object(ref.name), bytes_object(objects::id_view(ref.id)));
  });
}

PyObject* store_gc_orphan_objects(PyStore& self, const Args& args) {
  // The default of 100 matches the signature's limit=100. The report dict has the keys scanned,
  // referenced and removed.
  uint64_t limit = 100;
  if (!args.convert("limit", limit, to_u64)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) { return objects::gc_orphan_objects(store, limit); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  const objects::ObjectGcReport& report = r->value();
  return py_report({{"scanned", report.scanned}, {"referenced", report.referenced}, {"removed", report.removed}});
}

PyObject* store_purge_expired_objects(PyStore& self, const Args& args) {
  // now_unix has no default in the signature, so binding requires it; limit defaults to 100 as in
  // the signature.
  int64_t now_unix = 0;
  uint64_t limit = 100;
  if (!args.convert("now_unix", now_unix, to_i64) || !args.convert("limit", limit, to_u64)) return nullptr;
  auto r = with_open_store(self, [&](storage::Store& store) {
    return objects::purge_expired_objects(store, now_unix, limit);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  const objects::ObjectPurgeReport& report = r->value();
  return py_report({{"scanned", report.scanned},
                    {"expired", report.expired},
                    {"referenced", report.referenced},
                    {"removed", report.removed}});
}

// ---- Transaction staging ---------------------------------------------------------------

class PutObjectOperation final : public PendingOperation {
 public:
  // The operation keeps its own copy of the content because apply runs at commit, after the
  // staging call has returned. An engine error becomes a domain OperationError; success yields the
  // new id as an object result.
  explicit PutObjectOperation(Bytes content)
      : PendingOperation(OperationKind::PutObject), content_(std::move(content)) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = objects::put_object(tx, content_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::object(objects::id_view(id.value())));
  }

 private:
  Bytes content_;
};

class PutLinkedObjectOperation final : public PendingOperation {
 public:
  // apply stores the content and links it under the namespace and name in a single engine call,
  // returning the id as put_object does.
  PutLinkedObjectOperation(Bytes content, Bytes ns, Bytes name)
      : PendingOperation(OperationKind::PutLinkedObject),
        content_(std::move(content)),
        ns_(std::move(ns)),
        name_(std::move(name)) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto id = objects::put_linked_object(tx, content_, ns_, name_);
    if (!id.ok()) return err(OperationError::domain(id.error()));
    return result(OperationResult::object(objects::id_view(id.value())));
  }

 private:
  Bytes content_, ns_, name_;
};

class LinkObjectOperation final : public PendingOperation {
 public:
  // The id was already length-checked while staging, so apply links it without another parse.
  LinkObjectOperation(Bytes ns, Bytes name, const ObjectId& id)
      : PendingOperation(OperationKind::LinkObject), ns_(std::move(ns)), name_(std::move(name)), id_(id) {}
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto linked = objects::link_object(tx, ns_, name_, id_);
    if (!linked.ok()) return err(OperationError::domain(linked.error()));
    return no_result();
  }

 private:
  Bytes ns_, name_;
  ObjectId id_;
};

class UnlinkObjectOperation final : public PendingOperation {
 public:
  UnlinkObjectOperation(Bytes ns, Bytes name)
      : PendingOperation(OperationKind::UnlinkObject), ns_(std::move(ns)), name_(std::move(name)) {}
  // The outcome carries the engine's boolean as an unlink result, whereas link_object yields no
  // result.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto removed = objects::unlink_object(tx, ns_, name_);
    if (!removed.ok()) return err(OperationError::domain(removed.error()));
    return result(OperationResult::object_unlink(removed.value()));
  }

 private:
  Bytes ns_, name_;
};

PyObject* tx_put_object(PyTransaction& self, const Args& args) {
  Bytes content;
  // Staging uses to_bytes_copy, not a view, because the staged operation outlives the call's
  // arguments until the commit.
  if (!args.convert("content", content, to_bytes_copy)) return nullptr;
  return stage_returning_index(self, std::make_unique<PutObjectOperation>(std::move(content)));
}

PyObject* tx_put_linked_object(PyTransaction& self, const Args& args) {
  Bytes content, ns, name;
  if (!args.convert("content", content, to_bytes_copy) || !args.convert("namespace", ns, to_bytes_copy) ||
      !args.convert("name", name, to_bytes_copy)) {
    return nullptr;
  }
  return stage_returning_index(
      self, std::make_unique<PutLinkedObjectOperation>(std::move(content), std::move(ns), std::move(name)));
}

PyObject* tx_link_object(PyTransaction& self, const Args& args) {
  Bytes ns, name;
  BytesView id_bytes;
  ObjectId id;
  // The namespace and name are copied. The id is viewed only long enough to parse it into a fixed
  // ObjectId, so the operation keeps no view.
  if (!args.convert("namespace", ns, to_bytes_copy) || !args.convert("name", name, to_bytes_copy) ||
      !args.convert("id", id_bytes, to_bytes) || !parse_object_id(id_bytes, id)) {
    return nullptr;
  }
  return stage_returning_index(self, std::make_unique<LinkObjectOperation>(std::move(ns), std::move(name), id));
}

PyObject* tx_unlink_object(PyTransaction& self, const Args& args) {
  Bytes ns, name;
  if (!args.convert("namespace", ns, to_bytes_copy) || !args.convert("name", name, to_bytes_copy)) return nullptr;
  return stage_returning_index(self, std::make_unique<UnlinkObjectOperation>(std::move(ns), std::move(name)));
}

// Store and Transaction both register put_object, link_object and unlink_object; duplicate names
// are checked per class, so each class ends up with its own methods.
const MethodRegistrar store_methods(
    MethodOwner::Store, "objects",
    {
        store_method<"put_object($self, content)\n--\n\n", store_put_object>(),
        store_method<"put_object_with_metadata($self, content, metadata)\n--\n\n", store_put_object_with_metadata>(),
        store_method<"get_object($self, id)\n--\n\n", store_get_object>(),
        store_method<"get_object_chunk($self, id, offset=0, limit=65536)\n--\n\n", store_get_object_chunk>(),
        store_method<"object_info($self, id)\n--\n\n", store_object_info>(),
        store_method<"verify_object($self, id)\n--\n\n", store_verify_object>(),
        store_method<"link_object($self, namespace, name, id)\n--\n\n", store_link_object>(),
        store_method<"resolve_object_ref($self, namespace, name)\n--\n\n", store_resolve_object_ref>(),
        store_method<"unlink_object($self, namespace, name)\n--\n\n", store_unlink_object>(),
        store_method<"list_object_refs($self, namespace, name_prefix=None)\n--\n\n", store_list_object_refs>(),
        store_method<"gc_orphan_objects($self, limit=100)\n--\n\n", store_gc_orphan_objects>(),
        store_method<"purge_expired_objects($self, now_unix, limit=100)\n--\n\n", store_purge_expired_objects>(),
    });

// Areas sort by name: "staged_objects", "staged_queue" and "staged_stream" keep
// the staged object, queue and stream writes together, in that order, between
// the rpc and the workflow methods of the Transaction.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "staged_objects",
    {
        transaction_method<"put_object($self, content)\n--\n\n", tx_put_object>(),
        transaction_method<"put_linked_object($self, content, namespace, name)\n--\n\n", tx_put_linked_object>(),
        transaction_method<"link_object($self, namespace, name, id)\n--\n\n", tx_link_object>(),
        transaction_method<"unlink_object($self, namespace, name)\n--\n\n", tx_unlink_object>(),
    });

}  // namespace
}  // namespace orvane::py
