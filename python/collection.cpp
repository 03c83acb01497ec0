// The collection methods of the Python Store (definitions, migrations, index
// declarations, record writes and reads, scans and index queries) and the two
// record staging methods of Transaction with their staged kinds.
//
// Each Store method converts its arguments, runs one collection operation under
// the slot lock (every result is an owned C++ value), and after the unlock builds
// the Python result or raises the CollectionError / QueryError text as
// OrvaneStoreError.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "collections/collection.h"
#include "collections/query.h"
#include "methods.h"

namespace orvane::py {
namespace {

using collections::CollectionRecord;
using collections::IndexBound;
using collections::IndexValue;

// The codec stored when none (or None) is given.
constexpr std::string_view kDefaultCodec = "bytes";

// ---- Converters -----------------------------------------------------------------

// The index list: a sequence (not a str) of (name, value) tuples whose elements
// are byte-like, as IndexValues in the given order. Duplicates are kept; nothing
// else is checked here.
struct IndexListConverter {
  using value_type = std::vector<IndexValue>;
  // The sequence is first converted into a temporary pair list, so `out` is cleared and refilled
  // only after every element converted; if any element fails, false is returned and `out` keeps
  // its old contents. Each name and value is moved, not copied, into its IndexValue.
  bool operator()(PyObject* obj, value_type& out) const {
    std::vector<std::pair<Bytes, Bytes>> pairs;
    if (!to_sequence(to_pair(to_byte_like, to_byte_like))(obj, pairs)) return false;
    out.clear();
    out.reserve(pairs.size());
    for (auto& [name, value] : pairs) out.push_back(IndexValue{std::move(name), std::move(value)});
    return true;
  }
};
// One shared instance, used for the indexes argument by both the Store upsert and the Transaction
// upsert.
constexpr IndexListConverter to_index_list{};

// An optional byte-like codec; absent and None both give the default codec.
bool convert_codec(const Args& args, Bytes& codec) {
  // The default is built as owned Bytes from kDefaultCodec, so callers get the same owned type
  // whether the codec came from Python or not.
  std::optional<Bytes> given;
  if (!args.convert("codec", given, to_optional(to_byte_like))) return false;
  codec = given ? std::move(*given) : Bytes(kDefaultCodec);
  return true;
}

// ---- Python results ---------------------------------------------------------------

// (primary_key, value, [(index name, index value), ...]) in stored order.
Ref py_record(const CollectionRecord& record) {
  // The index list is built first, each entry a (name, value) bytes tuple. Any allocation that
  // gives null makes the function return nullptr, and the Refs built so far are dropped.
  Ref indexes = Ref::steal(py_list(record.indexes, [](const IndexValue& index) {
    return pair_tuple(bytes_object(index.name), bytes_object(index.value));
  }));
  if (!indexes) return nullptr;
  Ref primary_key = bytes_object(record.primary_key);
  Ref value = bytes_object(record.value);
  if (!primary_key || !value) return nullptr;
  // The new tuple's three slots start empty. PyTuple_SetItem steals a reference, so each element
  // is released from its Ref as it is stored, and no reference is counted twice.
  Ref tuple = Ref::steal(PyTuple_New(3));
  if (!tuple) return nullptr;
  PyTuple_SetItem(tuple.get(), 0, primary_key.release());
  PyTuple_SetItem(tuple.get(), 1, value.release());
  PyTuple_SetItem(tuple.get(), 2, indexes.release());
  return tuple;
}

// True/False from a collection answer, or the mapped error.
template <class R>
PyObject* bool_result(std::optional<R>& r) {
  // An empty r means the operation never ran and its Python error is already set, so nullptr just
  // passes it on.
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return boolean(r->value());
}

// A list of record tuples from a collection answer, one py_record per record in the order the
// operation gave them. A refused call or an error is handled as in bool_result.
template <class R>
PyObject* records_result(std::optional<R>& r) {
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  return py_list(r->value(), py_record);
}

// ---- Store methods ------------------------------------------------------------------

PyObject* store_create_collection(PyStore& self, const Args& args) {
  // Name is only viewed with to_bytes because the operation runs before this call returns, while
  // the argument objects are still alive. The Transaction methods copy instead, because their
  // operations run later at commit. schema_version keeps 1 when omitted, matching the registered
  // signature.
  BytesView name;
  uint32_t schema_version = 1;
  Bytes codec;
  if (!args.convert("name", name, to_bytes) || !args.convert("schema_version", schema_version, to_u32) ||
      !convert_codec(args, codec)) {
    return nullptr;
  }
  // The lambda captures the converted arguments by reference and runs once inside with_open_store.
  // Its result comes back wrapped in an optional.
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::create_collection(store, name, collections::CollectionDefinition{schema_version, codec});
  });
  return bool_result(r);
}

// Gives None when the collection has no definition, otherwise a (schema_version, codec) tuple.
PyObject* store_collection_definition(PyStore& self, const Args& args) {
  BytesView name;
  if (!args.convert("name", name, to_bytes)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return collections::collection_definition(store, name); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  const auto& definition = r->value();
  if (!definition) return none();
  // pair_tuple takes the two Refs. release hands the tuple's reference to the Python caller.
  return pair_tuple(Ref::steal(PyLong_FromUnsignedLong(definition->schema_version)), bytes_object(definition->codec))
      .release();
}

// expected_version and next_version have no defaults in the signature, so their initial zeros are
// always overwritten on success. The operation's boolean answer is returned as True or False.
PyObject* store_migrate_collection_schema(PyStore& self, const Args& args) {
  BytesView collection;
  uint32_t expected_version = 0;
  uint32_t next_version = 0;
  Bytes codec;
  if (!args.convert("collection", collection, to_bytes) ||
      !args.convert("expected_version", expected_version, to_u32) ||
      !args.convert("next_version", next_version, to_u32) || !convert_codec(args, codec)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::migrate_collection_schema(store, collection, expected_version, next_version, codec);
  });
  return bool_result(r);
}

PyObject* store_collection_migrations(PyStore& self, const Args& args) {
  BytesView collection;
  if (!args.convert("collection", collection, to_bytes)) return nullptr;
  auto r = with_open_store(
      self, [&](storage::Store& store) { return collections::collection_migrations(store, collection); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // Each migration becomes a (from_version, to_version, codec) tuple, built with the same
  // steal-and-set steps as py_record, in the order collection_migrations gave them.
  return py_list(r->value(), [](const collections::CollectionMigration& m) -> Ref {
    Ref from = Ref::steal(PyLong_FromUnsignedLong(m.from_version));
    Ref to = Ref::steal(PyLong_FromUnsignedLong(m.to_version));
    Ref codec = bytes_object(m.codec);
    if (!from || !to || !codec) return nullptr;
    Ref tuple = Ref::steal(PyTuple_New(3));
    if (!tuple) return nullptr;
    PyTuple_SetItem(tuple.get(), 0, from.release());
    PyTuple_SetItem(tuple.get(), 1, to.release());
    PyTuple_SetItem(tuple.get(), 2, codec.release());
    return tuple;
  });
}

// The index name is copied with to_bytes_copy because IndexDefinition owns its name; it is moved
// into the definition inside the lambda, which runs once.
PyObject* store_define_index(PyStore& self, const Args& args) {
  BytesView collection;
  Bytes name;
  bool unique = false;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("name", name, to_bytes_copy) ||
      !args.convert("unique", unique, to_bool)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::define_index(store, collection, collections::IndexDefinition{std::move(name), unique});
  });
  return bool_result(r);
}

// The converted index list is passed through unchanged, so any check of duplicates or unknown
// index names is left to collections::upsert_record.
PyObject* store_upsert_record(PyStore& self, const Args& args) {
  BytesView collection, primary_key, value;
  std::vector<IndexValue> indexes;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("primary_key", primary_key, to_bytes) ||
      !args.convert("value", value, to_bytes) || !args.convert("indexes", indexes, to_index_list)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::upsert_record(store, collection, primary_key, value, indexes);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // A successful upsert carries no value, so the Python call returns None.
  return none();
}

PyObject* store_get_record(PyStore& self, const Args& args) {
  BytesView collection, primary_key;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("primary_key", primary_key, to_bytes)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return collections::get_record(store, collection, primary_key); });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  const auto& record = r->value();
  // None when no record is stored under primary_key; otherwise the (primary_key, value, indexes)
  // tuple from py_record.
  if (!record) return none();
  return py_record(*record).release();
}

PyObject* store_delete_record(PyStore& self, const Args& args) {
  BytesView collection, primary_key;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("primary_key", primary_key, to_bytes)) {
    return nullptr;
  }
  auto r = with_open_store(
      self, [&](storage::Store& store) { return collections::delete_record(store, collection, primary_key); });
  // True or False as delete_record answers. The staged DeleteRecordOperation drops this answer
  // instead.
  return bool_result(r);
}

PyObject* store_scan_collection(PyStore& self, const Args& args) {
  BytesView collection;
  if (!args.convert("collection", collection, to_bytes)) return nullptr;
  auto r = with_open_store(self,
                           [&](storage::Store& store) { return collections::scan_collection(store, collection); });
  // Every record of the collection as a list of record tuples, in the order scan_collection gives
  // them.
  return records_result(r);
}

// Records whose value for `index` equals `value`, as record tuples.
PyObject* store_query_index_exact(PyStore& self, const Args& args) {
  BytesView collection, index, value;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("index", index, to_bytes) ||
      !args.convert("value", value, to_bytes)) {
    return nullptr;
  }
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::query_index_exact(store, collection, index, value);
  });
  return records_result(r);
}

// A bound from an optional value and its inclusive flag; no value, no bound
// (the flag is then ignored).
IndexBound make_bound(std::optional<Bytes> value, bool inclusive) {
  // For example, start=b"a" with start_inclusive=False gives an Exclusive bound at b"a", while
  // start=None gives IndexBound::none() whatever the flag.
  if (!value) return IndexBound::none();
  return IndexBound{inclusive ? IndexBound::Kind::Inclusive : IndexBound::Kind::Exclusive, std::move(*value)};
}

PyObject* store_query_index_range(PyStore& self, const Args& args) {
  BytesView collection, index;
  std::optional<Bytes> start, end;
  // Both flags default to True, matching the signature. descending and limit are converted
  // straight into the query; a limit of None leaves query.limit empty.
  bool start_inclusive = true;
  bool end_inclusive = true;
  collections::IndexRangeQuery query;
  if (!args.convert("collection", collection, to_bytes) || !args.convert("index", index, to_bytes) ||
      !args.convert("start", start, to_optional(to_byte_like)) ||
      !args.convert("end", end, to_optional(to_byte_like)) ||
      !args.convert("start_inclusive", start_inclusive, to_bool) ||
      !args.convert("end_inclusive", end_inclusive, to_bool) ||
      !args.convert("descending", query.descending, to_bool) ||
      !args.convert("limit", query.limit, to_optional(to_u64))) {
    return nullptr;
  }
  // The bounds are built only after every argument has converted. start and end are moved into
  // them.
  query.start = make_bound(std::move(start), start_inclusive);
  query.end = make_bound(std::move(end), end_inclusive);
  auto r = with_open_store(self, [&](storage::Store& store) {
    return collections::query_index_range(store, collection, index, query);
  });
  if (!r) return nullptr;
  if (!r->ok()) return raise_domain_error(r->error());
  // Each hit becomes (index_value, record tuple), so the caller sees which index value matched
  // each record.
  return py_list(r->value(), [](const collections::IndexedRecord& hit) {
    return pair_tuple(bytes_object(hit.index_value), py_record(hit.record));
  });
}

// ---- Staged kinds ---------------------------------------------------------------------

class UpsertRecordOperation final : public PendingOperation {
 public:
  // Owns copies of every argument so it can be applied at commit time, after the Python call that
  // staged it has returned.
  UpsertRecordOperation(Bytes collection, Bytes primary_key, Bytes value, std::vector<IndexValue> indexes)
      : PendingOperation(OperationKind::UpsertRecord),
        collection_(std::move(collection)),
        primary_key_(std::move(primary_key)),
        value_(std::move(value)),
        indexes_(std::move(indexes)) {}

  // Runs inside the commit's engine transaction through apply_operations. A domain error becomes
  // OperationError::domain and ends the commit at this operation. no_result adds no entry to
  // CommitResults.
  OperationOutcome apply(storage::Transaction& tx) const override {
    auto r = collections::upsert_record(tx, collection_, primary_key_, value_, indexes_);
    if (!r.ok()) return err(OperationError::domain(r.error()));
    return no_result();
  }

 private:
  Bytes collection_;
  Bytes primary_key_;
  Bytes value_;
  std::vector<IndexValue> indexes_;
};

class DeleteRecordOperation final : public PendingOperation {
 public:
  // Owns its collection and key for the same reason as UpsertRecordOperation: it is applied only
  // at commit.
  DeleteRecordOperation(Bytes collection, Bytes primary_key)
      : PendingOperation(OperationKind::DeleteRecord),
        collection_(std::move(collection)),
        primary_key_(std::move(primary_key)) {}

  // Whether a record was there is not reported.
  OperationOutcome apply(storage::Transaction& tx) const override {
    // Only a failure of delete_record matters here; its boolean answer is discarded.
    auto r = collections::delete_record(tx, collection_, primary_key_);
    if (!r.ok()) return err(OperationError::domain(r.error()));
    return no_result();
  }

 private:
  Bytes collection_;
  Bytes primary_key_;
};

// ---- Transaction staging methods ------------------------------------------------------

PyObject* tx_upsert_record(PyTransaction& self, const Args& args) {
  // Every byte argument is copied with to_bytes_copy because the staged operation outlives this
  // call.
  Bytes collection, primary_key, value;
  std::vector<IndexValue> indexes;
  if (!args.convert("collection", collection, to_bytes_copy) ||
      !args.convert("primary_key", primary_key, to_bytes_copy) || !args.convert("value", value, to_bytes_copy) ||
      !args.convert("indexes", indexes, to_index_list)) {
    return nullptr;
  }
  // stage_returning_none takes ownership of the new operation, and the Python call returns None.
  // Nothing touches the store until commit.
  return stage_returning_none(self, std::make_unique<UpsertRecordOperation>(std::move(collection),
                                                                            std::move(primary_key),
                                                                            std::move(value), std::move(indexes)));
}

// Stages a DeleteRecordOperation, copying its arguments just as tx_upsert_record does.
PyObject* tx_delete_record(PyTransaction& self, const Args& args) {
  Bytes collection, primary_key;
  if (!args.convert("collection", collection, to_bytes_copy) ||
      !args.convert("primary_key", primary_key, to_bytes_copy)) {
    return nullptr;
  }
  return stage_returning_none(
      self, std::make_unique<DeleteRecordOperation>(std::move(collection), std::move(primary_key)));
}

// Registers the Store methods under the "collection" group. Each text is a signature followed by
// "\n--\n\n", the CPython docstring form from which __text_signature__ is read.
const MethodRegistrar store_methods(
    MethodOwner::Store, "collection",
    {
        store_method<"create_collection($self, name, *, schema_version=1, codec=None)\n--\n\n",
                     store_create_collection>(),
        store_method<"collection_definition($self, name)\n--\n\n", store_collection_definition>(),
        store_method<"migrate_collection_schema($self, collection, expected_version, next_version, *, "
                     "codec=None)\n--\n\n",
                     store_migrate_collection_schema>(),
        store_method<"collection_migrations($self, collection)\n--\n\n", store_collection_migrations>(),
        store_method<"define_index($self, collection, name, *, unique=False)\n--\n\n", store_define_index>(),
        store_method<"upsert_record($self, collection, primary_key, value, *, indexes=...)\n--\n\n",
                     store_upsert_record>(),
        store_method<"get_record($self, collection, primary_key)\n--\n\n", store_get_record>(),
        store_method<"delete_record($self, collection, primary_key)\n--\n\n", store_delete_record>(),
        store_method<"scan_collection($self, collection)\n--\n\n", store_scan_collection>(),
        store_method<"query_index_exact($self, collection, index, value)\n--\n\n", store_query_index_exact>(),
        store_method<"query_index_range($self, collection, index, *, start=None, end=None, start_inclusive=True, "
                     "end_inclusive=True, descending=False, limit=None)\n--\n\n",
                     store_query_index_range>(),
    });

// The Transaction versions of upsert_record and delete_record take the same signatures as the
// Store ones but stage their work instead of running it.
const MethodRegistrar transaction_methods(
    MethodOwner::Transaction, "collection",
    {
        transaction_method<"upsert_record($self, collection, primary_key, value, *, indexes=...)\n--\n\n",
                           tx_upsert_record>(),
        transaction_method<"delete_record($self, collection, primary_key)\n--\n\n", tx_delete_record>(),
    });

}  // namespace
}  // namespace orvane::py
