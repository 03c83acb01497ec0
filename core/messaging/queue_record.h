#pragma once
// The records of the named queues: their keys, the stored message and its
// codec, and the error and the counts every queue function reports.
//
// A queue owns two kinds of keys under 0xFF "mlx:q:" followed by its name as a
// u32 big-endian length and the name bytes: the id counter (":next", 8 bytes,
// u64 little-endian, the id the next push assigns) and one key per message
// (":m:" and the id as u64 big-endian).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"

namespace orvane::queue {

// Every queue record lives under 0xFF "mlx:q:".
inline constexpr std::string_view kQueuePrefix{"\xFFmlx:q:", 7};
// The separator between a queue's name and a message id.
inline constexpr std::string_view kMessageInfix{":m:", 3};
// The suffix of a queue's id counter key.
inline constexpr std::string_view kCounterSuffix{":next", 5};
// A stored message: the fixed fields (38 bytes), then the payload.
inline constexpr size_t kMessageFixedSize = 38;

enum class MessageState : uint8_t { Ready = 0, Leased = 1, Dead = 2 };

// One stored message. `payload` views bytes owned elsewhere (the stored value
// it was decoded from, or the caller's buffer).
struct QueueMessage {
  MessageState state = MessageState::Ready;
  uint64_t id = 0;
  uint32_t attempts = 0;
  int32_t priority = 0;
  int64_t available_at_ms = 0;
  int64_t lease_until_ms = 0;  // 0 whenever the message is not leased
  BytesView payload;
};

// Counts by state; `oldest_ready_at_ms` is the smallest available_at_ms of a
// ready message, absent when none is ready.
struct QueueStats {
  uint64_t ready = 0;
  uint64_t leased = 0;
  uint64_t dead = 0;
  uint64_t total = 0;
  std::optional<int64_t> oldest_ready_at_ms;
};

enum class QueueErrorKind : uint8_t {
  Store = 0,
  EmptyName = 1,
  NameTooLong = 2,
  PayloadTooLarge = 3,
  InvalidEncoding = 4,
  IdSpaceExhausted = 5,
  AttemptsExhausted = 6,
  TimeOverflow = 7,
  CountOverflow = 8,
  MessageNotFound = 9,     // values: the id
  NotLeased = 10,          // values: the id
  GenerationMismatch = 11, // values: the id, the stored attempts, the caller's generation
};
// The text table sits with the queue operations, in queue.cpp.
std::string_view error_text(QueueErrorKind kind);
using QueueError = storage::DomainError<QueueErrorKind>;

template <class T>
using QueueResult = Result<T, QueueError>;

// The key of message `id` of queue `name`: the queue prefix, the name as a u32
// big-endian length and its bytes, ":m:", then the id as 8 big-endian bytes.
// The caller has checked that the name fits a u32 length. Every message key a
// queue writes or looks up by id is built here.
Bytes message_key(BytesView name, uint64_t id);

// True exactly for a key of message_key's shape. Only this shape is a message
// for the all-queue totals: other queue records (counters and the like) never
// are, whatever bytes the queue's name holds.
bool is_message_key(BytesView key);

// The stored form of `message`: 38 + payload bytes. PayloadTooLarge for a
// payload longer than a u32 length allows.
[[nodiscard]] QueueResult<Bytes> encode_message(const QueueMessage& message);

// The one decoder of stored messages: accepted only when the value has at
// least 38 bytes, format byte 1, a state byte of at most 2 and exactly the
// payload length it states; nothing otherwise. The payload views `value`.
std::optional<QueueMessage> decode_message(BytesView value);

// What the queue handle and the index share of the key layout.
namespace queue_detail {

// The namespace of a queue: the queue prefix, then the name as a u32
// big-endian length and its bytes, with room reserved for `extra` more bytes.
Bytes queue_namespace(BytesView name, size_t extra);

// Where the name of a queue key ends, when `key` has the queue prefix and a
// name length that fits in it. Inline: the index runs it on every change of a
// commit under the queue prefix.
inline std::optional<size_t> name_end(BytesView key) {
  const size_t head = kQueuePrefix.size() + 4;
  if (key.size() < head || !starts_with(key, kQueuePrefix)) return std::nullopt;
  const uint64_t end = head + uint64_t{get_u32_be(key.data() + kQueuePrefix.size())};
  if (end > key.size()) return std::nullopt;
  return static_cast<size_t>(end);
}

}  // namespace queue_detail

}  // namespace orvane::queue
