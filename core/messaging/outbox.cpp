/*
 * Stores outbox events under keys built from a transaction id and a random nonce, each with a
 * value that repeats those ids. emit_event writes into a caller's transaction, and
 * emit_outbox_event wraps it in a transaction of its own. EventIndex is a derived index over the
 * event prefix that counts the records and tracks which of them fail parse_event. outbox_len reads
 * that count without a walk. outbox_events_after asks the same index about corrupt records before
 * the page starts, then walks only the page.
 */
#include "messaging/outbox.h"

#include "common/names.h"
#include "storage/base/ids.h"
#include "storage/derived/derived.h"
#include "storage/derived/record_index.h"

namespace orvane::outbox {

using storage::Store;
using storage::Transaction;

std::string_view error_text(OutboxErrorKind kind) {
  using Kind = OutboxErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyTopic:
      return "outbox topic cannot be empty";
    case Kind::FieldTooLarge:
      return "outbox field is too large";
    case Kind::CorruptRecord:
      return "outbox record is corrupt";
    case Kind::Entropy:
      return "operating-system entropy is unavailable";
  }
  return "outbox error";
}

namespace {

// A stored event read in place: views into the value.
struct EventView {
  uint64_t tx_id = 0;
  BytesView nonce;
  int64_t created_at_ms = 0;
  BytesView topic;
  BytesView payload;
};

// The views point into `value` and are valid only while it lives. An empty topic is rejected here,
// although encode_parts accepts one.
std::optional<EventView> parse_event(BytesView value) {
  Reader in(value);
  uint8_t format = 0;
  EventView e;
  if (!in.u8(format) || format != 1 || !in.u64(e.tx_id) || !in.raw(kNonceSize, e.nonce) ||
      !in.i64(e.created_at_ms) || !in.lp_bytes(e.topic) || !in.lp_bytes(e.payload) || !in.at_end() ||
      e.topic.empty()) {
    return std::nullopt;
  }
  return e;
}

OutboxResult<Bytes> encode_parts(uint64_t tx_id, BytesView nonce, int64_t created_at_ms, BytesView topic,
                                 BytesView payload) {
  if (!fits_u32_length(topic) || !fits_u32_length(payload)) return fail(OutboxError::Kind::FieldTooLarge);
  Bytes out;
  // 41 is the fixed part: format 1 + tx_id 8 + nonce 16 + created_at_ms 8 + two u32 lengths of 4
  // each.
  out.reserve(41 + topic.size() + payload.size());
  put_u8(out, 1);
  put_u64_le(out, tx_id);
  // The nonce has no length prefix; parse_event reads back exactly kNonceSize bytes.
  out.append(nonce);
  put_i64_le(out, created_at_ms);
  put_lp_bytes(out, topic);
  put_lp_bytes(out, payload);
  return out;
}

// How many events are stored, and which of them do not decode.
class EventIndex final : public storage::RecordIndex {
 public:
  explicit EventIndex(const Store& store) : RecordIndex(Bytes(kEventPrefix)) { build(store); }

 private:
  // A record counts as decodable exactly when parse_event accepts it, the same test decode_event
  // applies.
  bool stored(BytesView, BytesView value) override { return parse_event(value).has_value(); }
};

}  // namespace

Bytes event_key(uint64_t tx_id, BytesView nonce) {
  Bytes key;
  key.reserve(kEventKeySize);
  key.append(kEventPrefix);
  // Big-endian makes key byte order follow numeric tx order; 255 sorts before 256 only in this
  // order.
  put_u64_be(key, tx_id);
  key.append(nonce);
  return key;
}

OutboxResult<Bytes> encode_event(const OutboxEvent& event) {
  return encode_parts(event.tx_id, event.nonce, event.created_at_ms, event.topic, event.payload);
}

OutboxResult<OutboxEvent> decode_event(BytesView value) {
  const std::optional<EventView> v = parse_event(value);
  if (!v) return fail(OutboxError::Kind::CorruptRecord);
  return OutboxEvent{v->tx_id, Bytes(v->nonce), v->created_at_ms, Bytes(v->topic), Bytes(v->payload)};
}

OutboxResult<EventId> emit_event(Transaction& tx, BytesView topic, BytesView payload, int64_t created_at_ms) {
  if (topic.empty()) return fail(OutboxError::Kind::EmptyTopic);
  // The nonce is drawn only after the topic check, so an empty topic costs no entropy.
  auto nonce = storage::random_id();
  if (!nonce) return fail(OutboxError::Kind::Entropy);
  ORVANE_ASSIGN(Bytes value, encode_parts(tx.tx_id(), *nonce, created_at_ms, topic, payload));
  // The key and the value carry the same tx id and nonce, so decode_event gives back the ids the
  // key was built from.
  if (auto put = tx.put_internal(event_key(tx.tx_id(), *nonce), value); !put) return fail_store(std::move(put).error());
  return EventId{tx.tx_id(), std::move(nonce).value()};
}

OutboxResult<EventId> emit_outbox_event(Store& store, BytesView topic, BytesView payload, int64_t created_at_ms) {
  auto tx = store.begin();
  if (!tx) return fail_store(std::move(tx).error());
  ORVANE_ASSIGN(EventId id, emit_event(*tx, topic, payload, created_at_ms));
  if (auto committed = tx->commit(); !committed) return fail_store(std::move(committed).error());
  return id;
}

uint64_t outbox_len(Store& store) { return storage::derived_index<EventIndex>(store).count(); }

OutboxResult<bool> ack_outbox_event(Store& store, uint64_t tx_id, BytesView nonce) {
  const Bytes key = event_key(tx_id, nonce);
  // A missing event returns false before any delete is issued.
  if (!store.contains_key(key)) return false;
  if (auto deleted = store.delete_internal(key); !deleted) return fail_store(std::move(deleted).error());
  return true;
}

OutboxResult<std::vector<OutboxEvent>> outbox_events_after(Store& store, std::optional<uint64_t> after,
                                                           uint64_t limit) {
  std::vector<OutboxEvent> out;
  const std::optional<Bytes> from = storage::first_key_after(storage::kOutboxEventKeys, after);
  // The index answers for the records before `from`, including those that `after` skips, without
  // visiting them.
  if (storage::derived_index<EventIndex>(store).undecodable_before(from)) {
    return fail(OutboxError::Kind::CorruptRecord);
  }
  // With no start key there is nothing after `after`, and the result is an empty page.
  if (!from) return out;
  bool corrupt = false;
  store.walk(*from, prefix_upper_bound(kEventPrefix), false, [&](BytesView, BytesView value) {
    auto event = decode_event(value);
    if (!event) {
      corrupt = true;
      return false;
    }
    // Events of transactions at or before `after` are passed over without being returned.
    if (after && event->tx_id <= *after) return true;
    out.push_back(std::move(event).value());
    // A limit of 0 never stops the walk. With a limit of 2, the walk stops right after the second
    // event is pushed.
    return limit == 0 || out.size() < limit;
  });
  // The walk stops at the first undecodable record, so no partial page is returned.
  if (corrupt) return fail(OutboxError::Kind::CorruptRecord);
  return out;
}

}  // namespace orvane::outbox
