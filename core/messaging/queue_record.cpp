/*
 * Builds the keys of a queue's records and converts a stored message between its struct and its
 * byte form. message_key and is_message_key both go through queue_namespace and name_end, so a key
 * built by one is recognised by the other. decode_message checks exactly the layout encode_message
 * writes.
 */
#include "messaging/queue_record.h"

#include "common/names.h"

namespace orvane::queue {

namespace queue_detail {

Bytes queue_namespace(BytesView name, size_t extra) {
  Bytes out;
  // The 4 is the u32 name length; for example, name "jobs" with a message key's extra of 11
  // reserves 7 + 4 + 4 + 11 = 26 bytes.
  out.reserve(kQueuePrefix.size() + 4 + name.size() + extra);
  out.append(kQueuePrefix);
  put_key_component(out, name);
  return out;
}

}  // namespace queue_detail

using queue_detail::name_end;
using queue_detail::queue_namespace;

Bytes message_key(BytesView name, uint64_t id) {
  Bytes key = queue_namespace(name, kMessageInfix.size() + 8);
  key.append(kMessageInfix);
  put_u64_be(key, id);
  return key;
}

bool is_message_key(BytesView key) {
  const auto end = name_end(key);
  // The size test alone already rejects the counter key: its 5-byte suffix gives end + 5, not end
  // + 11.
  return end && key.size() == *end + kMessageInfix.size() + 8 && key.substr(*end, kMessageInfix.size()) == kMessageInfix;
}

QueueResult<Bytes> encode_message(const QueueMessage& m) {
  if (!fits_u32_length(m.payload)) return fail(QueueError::Kind::PayloadTooLarge);
  Bytes out;
  out.reserve(kMessageFixedSize + m.payload.size());
  put_u8(out, 1);
  put_u8(out, static_cast<uint8_t>(m.state));
  put_u64_le(out, m.id);
  put_u32_le(out, m.attempts);
  put_i32_le(out, m.priority);
  put_i64_le(out, m.available_at_ms);
  put_i64_le(out, m.lease_until_ms);
  put_lp_bytes(out, m.payload);
  return out;
}

std::optional<QueueMessage> decode_message(BytesView value) {
  if (value.size() < kMessageFixedSize) return std::nullopt;
  const char* p = value.data();
  const uint8_t format = static_cast<uint8_t>(p[0]);
  const uint8_t state = static_cast<uint8_t>(p[1]);
  // The u32 payload length is the last four of the 38 fixed bytes, so a 5-byte payload needs a
  // value of exactly 43 bytes.
  const uint64_t payload_len = get_u32_le(p + 34);
  if (format != 1 || state > static_cast<uint8_t>(MessageState::Dead) ||
      static_cast<uint64_t>(value.size()) != kMessageFixedSize + payload_len) {
    return std::nullopt;
  }
  QueueMessage m;
  m.state = static_cast<MessageState>(state);
  m.id = get_u64_le(p + 2);
  m.attempts = get_u32_le(p + 10);
  m.priority = get_le<int32_t>(p + 14);
  m.available_at_ms = get_i64_le(p + 18);
  m.lease_until_ms = get_i64_le(p + 26);
  m.payload = value.substr(kMessageFixedSize);
  return m;
}

}  // namespace orvane::queue
