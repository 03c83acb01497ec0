/*
 * Runs object, queue and stream writes inside a caller's transaction, turning object-module and
 * engine failures into DomainTransactionError. The key and value builders are checked wrappers
 * around the object and messaging encoders. take_counter is the shared read-then-increment step:
 * it reads a counter through the transaction, puts its successor back, and returns the old value.
 * push_queue and append_stream each validate, take an id from their counter, build a big-endian
 * keyed record and put it, all within the same transaction.
 */
#include "transaction_domains.h"

#include "common/checked.h"
#include "common/names.h"
#include "messaging/messaging.h"
#include "messaging/queue.h"

namespace orvane::transaction_domains {

using objects::ObjectError;
using objects::ObjectId;
using storage::Transaction;

std::string DomainTransactionError::message() const {
  switch (kind) {
    case Kind::Store:
      // A Store error built without an engine error shows the prefix followed by empty text.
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

// Wraps any engine failure as a Kind::Store error that keeps the engine message.
Err<DomainTransactionError> fail_store(storage::EngineError e) {
  return err(DomainTransactionError::store(std::move(e)));
}

}  // namespace

Bytes object_key(const ObjectId& id) { return objects::object_key(id); }

Bytes encode_object(BytesView content) { return objects::encode_object(content); }

DomainResult<Bytes> reference_key(BytesView ns, BytesView name) {
  auto key = objects::reference_key(ns, name);
  // On success the built key is moved out; only the two name faults are left to translate below.
  if (key) return std::move(key).value();
  // The object builder reports only the two name faults.
  return err(DomainTransactionError::of(key.error().kind == ObjectError::Kind::EmptyReferenceName
                                            ? DomainTransactionError::Kind::EmptyReferenceName
                                            : DomainTransactionError::Kind::ReferenceNameTooLong));
}

DomainResult<ObjectId> put_object(Transaction& tx, BytesView content) {
  // The id depends only on the content, so storing the same content twice gives the same id.
  ObjectId id = objects::object_id(content);
  if (auto w = objects::write_object_data(tx, id, content); !w) return fail_store(std::move(w).error());
  return id;
}

Status<DomainTransactionError> link_object(Transaction& tx, BytesView ns, BytesView name, const ObjectId& id) {
  // The existence test comes before the names are checked, so a missing object is reported even
  // when the names are also invalid.
  if (!tx.get_internal(object_key(id))) return err(DomainTransactionError::of(DomainTransactionError::Kind::ObjectNotFound));
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  if (auto s = objects::write_reference(tx, key, id); !s) return fail_store(std::move(s).error());
  return {};
}

DomainResult<ObjectId> put_linked_object(Transaction& tx, BytesView content, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(ObjectId id, put_object(tx, content));
  // The object check in link_object passes because the transaction's view already sees the data
  // put_object just wrote.
  ORVANE_TRY(link_object(tx, ns, name, id));
  return id;
}

DomainResult<bool> unlink_object(Transaction& tx, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  auto removed = objects::remove_reference(tx, key);
  // The result tells whether a reference was there to delete; a missing reference gives false, not
  // an error.
  if (!removed) return fail_store(std::move(removed).error());
  return *removed;
}

namespace {

using Kind = DomainTransactionError::Kind;

// The u64 counter under `key` as the transaction sees it (`absent` when there
// is none), after putting its successor. CorruptMetadata for a counter that is not 8 bytes, CounterExhausted when it
// holds the u64 maximum.
DomainResult<uint64_t> take_counter(Transaction& tx, BytesView key, uint64_t absent) {
  // Example: with absent 1 and no stored counter, n is 1, 2 is stored, and 1 is returned. A second
  // call in the same transaction reads 2, stores 3 and returns 2.
  uint64_t n = absent;
  if (auto stored = tx.get_internal(key)) {
    // The counter is a little-endian u64, so any stored length other than 8 is taken as corrupt
    // instead of being read partly.
    if (stored->size() != 8) return err(DomainTransactionError::of(Kind::CorruptMetadata));
    n = get_u64_le(stored->data());
  }
  const auto next = checked_next(n);
  // When the counter is exhausted this returns before the put, so the stored counter stays as it
  // was.
  if (!next) return err(DomainTransactionError::of(Kind::CounterExhausted));
  Bytes counter;
  put_u64_le(counter, *next);
  if (auto put = tx.put_internal(key, counter); !put) return fail_store(std::move(put).error());
  return n;
}

}  // namespace

DomainResult<Bytes> queue_namespace(BytesView name) {
  // Only the length is tested; an empty name still gives the bare queue prefix.
  if (!fits_u32_length(name)) return err(DomainTransactionError::of(Kind::NameTooLong));
  Bytes ns(queue::kQueuePrefix);
  put_key_component(ns, name);
  return ns;
}

DomainResult<Bytes> tuple_key(BytesView prefix, std::initializer_list<BytesView> components) {
  auto key = messaging::tuple_key(prefix, components);
  // Any failure from the messaging builder is reported as NameTooLong.
  if (!key) return err(DomainTransactionError::of(Kind::NameTooLong));
  return std::move(key).value();
}

DomainResult<Bytes> encode_queue_message(uint64_t id, BytesView payload, int64_t available_at_ms, int32_t priority) {
  queue::QueueMessage m;
  m.id = id;
  m.priority = priority;
  m.available_at_ms = available_at_ms;
  m.payload = payload;
  auto value = queue::encode_message(m);
  // Any encoder refusal is reported as PayloadTooLarge.
  if (!value) return err(DomainTransactionError::of(Kind::PayloadTooLarge));
  return std::move(value).value();
}

DomainResult<Bytes> encode_stream_entry(BytesView payload) {
  auto value = messaging::encode_entry(payload);
  if (!value) return err(DomainTransactionError::of(Kind::PayloadTooLarge));
  return std::move(value).value();
}

DomainResult<uint64_t> push_queue(Transaction& tx, BytesView name, BytesView payload, int64_t available_at_ms,
                                  int32_t priority) {
  // The empty-name test is done here because queue_namespace does not do it.
  if (name.empty()) return err(DomainTransactionError::of(Kind::EmptyName));
  ORVANE_ASSIGN(const Bytes ns, queue_namespace(name));
  // The value holds the id, so it is encoded once the id is known; its one
  // failure, a payload too long, is found before anything is written.
  if (!fits_u32_length(payload)) return err(DomainTransactionError::of(Kind::PayloadTooLarge));
  // Queue ids start at 1: the first push to a queue with no counter gets id 1 and leaves 2 in the
  // counter.
  ORVANE_ASSIGN(const uint64_t id, take_counter(tx, ns + Bytes(queue::kCounterSuffix), 1));
  ORVANE_ASSIGN(const Bytes value, encode_queue_message(id, payload, available_at_ms, priority));
  // Key layout is namespace, message infix, then the id as big-endian, so a queue's messages sort
  // by id.
  Bytes key = ns + Bytes(queue::kMessageInfix);
  put_u64_be(key, id);
  if (auto put = tx.put_internal(key, value); !put) return fail_store(std::move(put).error());
  return id;
}

DomainResult<uint64_t> append_stream(Transaction& tx, BytesView name, BytesView payload) {
  if (name.empty()) return err(DomainTransactionError::of(Kind::EmptyName));
  ORVANE_ASSIGN(const Bytes base, tuple_key(messaging::kStreamPrefix, {name}));
  // The entry is encoded before the counter is taken, so a refused payload writes nothing.
  ORVANE_ASSIGN(const Bytes value, encode_stream_entry(payload));
  // Stream offsets start at 0, unlike queue ids.
  ORVANE_ASSIGN(const uint64_t offset, take_counter(tx, base + Bytes(messaging::kNextSuffix), 0));
  Bytes key = base + Bytes(messaging::kEntryInfix);
  put_u64_be(key, offset);
  if (auto put = tx.put_internal(key, value); !put) return fail_store(std::move(put).error());
  return offset;
}

}  // namespace orvane::transaction_domains
