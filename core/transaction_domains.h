#pragma once
// Domain operations that run inside a caller's engine transaction: the object
// operations staged by a Python transaction, and the queue, stream and topic
// operations of the messaging domain. They read through the transaction's own
// view (its earlier writes first, then the committed map), write only into the
// transaction, commit nothing and change no counter. All of them report
// DomainTransactionError.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "objects/objects.h"
#include "storage/engine/engine.h"
#include "storage/base/errors.h"

namespace orvane::transaction_domains {

struct DomainTransactionError {
  enum class Kind : uint8_t {
    Store = 0,
    EmptyName = 1,
    NameTooLong = 2,
    PayloadTooLarge = 3,
    CorruptMetadata = 4,
    CounterExhausted = 5,
    ObjectNotFound = 6,
    EmptyReferenceName = 7,
    ReferenceNameTooLong = 8,
  };
  Kind kind;
  // The wrapped engine error, for Kind::Store only.
  std::optional<storage::EngineError> engine;

  static DomainTransactionError of(Kind k) { return DomainTransactionError{k, std::nullopt}; }
  static DomainTransactionError store(storage::EngineError e) {
    return DomainTransactionError{Kind::Store, std::move(e)};
  }

  // The fixed display text; the Store case shows "store error: " and the engine text.
  std::string message() const;
};

template <class T>
using DomainResult = Result<T, DomainTransactionError>;

// Object keys and values, byte-identical to those of the object store.
Bytes object_key(const objects::ObjectId& id);
Bytes encode_object(BytesView content);
// EmptyReferenceName when the namespace or name is empty (tested first),
// ReferenceNameTooLong when either does not fit a u32 length.
DomainResult<Bytes> reference_key(BytesView ns, BytesView name);

// Stores `content` inside `tx` unless the transaction already sees its data key
// (committed, or put earlier in the same transaction), and gives its identifier.
// No metadata is written.
DomainResult<objects::ObjectId> put_object(storage::Transaction& tx, BytesView content);
// Points (ns, name) at `id`. ObjectNotFound when the transaction sees no data
// under the id (tested before the name); the data value is not examined.
Status<DomainTransactionError> link_object(storage::Transaction& tx, BytesView ns, BytesView name,
                                           const objects::ObjectId& id);
// put_object, then link_object with the identifier it gave.
DomainResult<objects::ObjectId> put_linked_object(storage::Transaction& tx, BytesView content, BytesView ns,
                                                  BytesView name);
// Deletes the reference (ns, name) when the transaction sees it; gives whether it did.
DomainResult<bool> unlink_object(storage::Transaction& tx, BytesView ns, BytesView name);

// Queue and stream keys and values, byte-identical to those the queue and
// stream modules write. queue_namespace does not test for an empty name;
// NameTooLong when a name does not fit a u32 length.
DomainResult<Bytes> queue_namespace(BytesView name);
DomainResult<Bytes> tuple_key(BytesView prefix, std::initializer_list<BytesView> components);
DomainResult<Bytes> encode_queue_message(uint64_t id, BytesView payload, int64_t available_at_ms, int32_t priority);
DomainResult<Bytes> encode_stream_entry(BytesView payload);

// Pushes a ready message to queue `name` inside `tx` and gives its id. The id
// counter is read through the transaction's view, so pushes to one queue in
// one transaction take consecutive ids. The message is encoded before
// anything is written: a refused payload leaves `tx` untouched.
DomainResult<uint64_t> push_queue(storage::Transaction& tx, BytesView name, BytesView payload,
                                  int64_t available_at_ms, int32_t priority);
// Appends an entry to stream `name` inside `tx` and gives its offset (a topic
// is the stream of its name). As push_queue for counters and encoding.
DomainResult<uint64_t> append_stream(storage::Transaction& tx, BytesView name, BytesView payload);

}  // namespace orvane::transaction_domains
