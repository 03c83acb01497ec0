#include "transaction_domains.h"

namespace orvane::transaction_domains {

using objects::ObjectError;
using objects::ObjectId;
using storage::Transaction;

std::string DomainTransactionError::message() const {
  switch (kind) {
    case Kind::Store:
      return "store error: " + (engine ? engine->message() : std::string());
    case Kind::EmptyName:
      return "queue/stream/topic name cannot be empty";
    case Kind::NameTooLong:
      return "name is too long";
    case Kind::PayloadTooLarge:
      return "payload/object is too large";
    case Kind::CorruptMetadata:
      return "transactional metadata is corrupt";
    case Kind::CounterExhausted:
      return "transactional counter/offset is exhausted";
    case Kind::ObjectNotFound:
      return "object does not exist";
    case Kind::EmptyReferenceName:
      return "object reference namespace/name must not be empty";
    case Kind::ReferenceNameTooLong:
      return "object reference namespace/name is too long";
  }
  return "transaction domain error";
}

namespace {

Err<DomainTransactionError> fail_store(storage::EngineError e) {
  return err(DomainTransactionError::store(std::move(e)));
}

}  // namespace

Bytes object_key(const ObjectId& id) { return objects::object_key(id); }

Bytes encode_object(BytesView content) { return objects::encode_object(content); }

DomainResult<Bytes> reference_key(BytesView ns, BytesView name) {
  auto key = objects::reference_key(ns, name);
  if (key) return std::move(key).value();
  // The object builder reports only the two name faults.
  return err(DomainTransactionError::of(key.error().kind == ObjectError::Kind::EmptyReferenceName
                                            ? DomainTransactionError::Kind::EmptyReferenceName
                                            : DomainTransactionError::Kind::ReferenceNameTooLong));
}

DomainResult<ObjectId> put_object(Transaction& tx, BytesView content) {
  ObjectId id = objects::object_id(content);
  if (auto w = objects::write_object_data(tx, id, content); !w) return fail_store(std::move(w).error());
  return id;
}

Status<DomainTransactionError> link_object(Transaction& tx, BytesView ns, BytesView name, const ObjectId& id) {
  if (!tx.get_internal(object_key(id))) return err(DomainTransactionError::of(DomainTransactionError::Kind::ObjectNotFound));
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  if (auto s = objects::write_reference(tx, key, id); !s) return fail_store(std::move(s).error());
  return {};
}

DomainResult<ObjectId> put_linked_object(Transaction& tx, BytesView content, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(ObjectId id, put_object(tx, content));
  ORVANE_TRY(link_object(tx, ns, name, id));
  return id;
}

DomainResult<bool> unlink_object(Transaction& tx, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  auto removed = objects::remove_reference(tx, key);
  if (!removed) return fail_store(std::move(removed).error());
  return *removed;
}

}  // namespace orvane::transaction_domains
