#pragma once
// Named priority queues. For now this module holds what the storage engine's
// health report needs: the message key shape and the totals over all queues.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/engine.h"
#include "storage/errors.h"

namespace orvane::queue {

// Every queue record lives under 0xFF "mlx:q:".
inline constexpr std::string_view kQueuePrefix{"\xFFmlx:q:", 7};
// The separator between a queue's name and a message id.
inline constexpr std::string_view kMessageInfix{":m:", 3};
// A stored message: format byte, state byte, ..., payload length (u32 LE) at
// offset 34, then the payload.
inline constexpr size_t kMessageFixedSize = 38;

enum class MessageState : uint8_t { Ready = 0, Leased = 1, Dead = 2 };

// Totals over the messages of every queue.
struct QueueStats {
  uint64_t ready = 0;
  uint64_t leased = 0;
  uint64_t dead = 0;
  uint64_t total = 0;
  std::optional<int64_t> oldest_ready_at_ms;  // absent when no message is ready
};

struct QueueError {
  enum class Kind : uint8_t {
    Store = 0,
    InvalidEncoding = 1,
    CountOverflow = 2,
  };
  Kind kind = Kind::Store;
  storage::EngineError engine = storage::EngineError::of(storage::EngineError::Kind::Io);  // Store

  static QueueError of(Kind k) {
    QueueError e;
    e.kind = k;
    return e;
  }
  std::string message() const;
};

template <class T>
using QueueResult = Result<T, QueueError>;

// The key of message `id` of queue `name`: the queue prefix, the name as a u32
// big-endian length and its bytes, ":m:", then the id as 8 big-endian bytes.
// The caller has checked that the name fits a u32 length.
Bytes message_key(BytesView name, uint64_t id);

// True exactly for a key of message_key's shape. Only this shape is a message:
// other queue records (counters and the like) never are, whatever bytes the
// queue's name holds.
bool is_message_key(BytesView key);

// Counts the messages of every queue by state and finds the earliest
// available_at_ms among ready ones. Walks only the queue prefix range of the
// committed map and writes nothing. A message value of the wrong shape is
// InvalidEncoding; a count past the u64 maximum is CountOverflow.
[[nodiscard]] QueueResult<QueueStats> aggregate_stats(const storage::Store& store);

}  // namespace orvane::queue
