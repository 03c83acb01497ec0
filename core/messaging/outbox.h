#pragma once
// The outbox: a durable list of events (topic, payload, creation time), written
// alone or inside the same engine transaction as other changes, listed in pages
// by the id of the transaction that wrote them, and deleted when acknowledged.
//
// An event is identified by (tx_id, nonce): the id of the writing transaction
// and 16 random bytes. Key (42 bytes): 0xFF "mlx:outbox:event:", tx_id u64
// big-endian, nonce; so events come in tx id order and, within one
// transaction, in nonce byte order. Value (little endian): format byte 1,
// tx_id u64, nonce, created_at_ms i64, topic (u32 length + bytes), payload
// (u32 length + bytes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"
#include "storage/engine/tx_keyed_records.h"

namespace orvane::outbox {

inline constexpr std::string_view kEventPrefix = storage::kOutboxEventKeys.prefix;
inline constexpr size_t kEventKeySize = storage::kOutboxEventKeys.key_size;
inline constexpr size_t kNonceSize = 16;

struct EventId {
  uint64_t tx_id = 0;
  Bytes nonce;  // 16 bytes

  bool operator==(const EventId&) const = default;
};

struct OutboxEvent {
  uint64_t tx_id = 0;
  Bytes nonce;
  int64_t created_at_ms = 0;
  Bytes topic;
  Bytes payload;

  bool operator==(const OutboxEvent&) const = default;
};

enum class OutboxErrorKind : uint8_t { Store = 0, EmptyTopic = 1, FieldTooLarge = 2, CorruptRecord = 3, Entropy = 4 };
std::string_view error_text(OutboxErrorKind kind);
using OutboxError = storage::DomainError<OutboxErrorKind>;

template <class T>
using OutboxResult = Result<T, OutboxError>;

// The 42-byte key of event (tx_id, nonce); `nonce` is 16 bytes.
Bytes event_key(uint64_t tx_id, BytesView nonce);
// The value of `event`. FieldTooLarge when the topic or payload does not fit a
// u32 length; the topic is not checked for emptiness here.
OutboxResult<Bytes> encode_event(const OutboxEvent& event);
// Decodes a stored value. CorruptRecord unless it is exactly one value of the
// layout above with a non-empty topic. The ids are the value's own.
OutboxResult<OutboxEvent> decode_event(BytesView value);

// Writes one event into `tx` (uncommitted) with the transaction's id and a
// fresh nonce. EmptyTopic before anything is drawn or written; Entropy when no
// nonce can be drawn; FieldTooLarge; Store for the write. Every event a
// transaction writes shares its tx id.
[[nodiscard]] OutboxResult<EventId> emit_event(storage::Transaction& tx, BytesView topic, BytesView payload,
                                               int64_t created_at_ms);

// emit_event in a transaction of its own, committed. The transaction is begun
// first, so a refused call still uses up one transaction id.
[[nodiscard]] OutboxResult<EventId> emit_outbox_event(storage::Store& store, BytesView topic, BytesView payload,
                                                      int64_t created_at_ms);

// The number of stored events, decodable or not, without a walk.
uint64_t outbox_len(storage::Store& store);

// Deletes the event in a transaction of its own and gives true; false, with
// nothing begun or written, when it is not stored. The value is not decoded.
[[nodiscard]] OutboxResult<bool> ack_outbox_event(storage::Store& store, uint64_t tx_id, BytesView nonce);

// Up to `limit` events (every one for a limit of 0) of the transactions after
// `after` (from the first when absent), in key order. A page may end inside
// one transaction's events; passing its id as the next `after` skips the rest
// of them. CorruptRecord when an event that does not decode lies before the
// end of the page, also one that `after` skips. Seeks to its position and
// visits only the events it returns.
[[nodiscard]] OutboxResult<std::vector<OutboxEvent>> outbox_events_after(storage::Store& store,
                                                                         std::optional<uint64_t> after,
                                                                         uint64_t limit);

}  // namespace orvane::outbox
