#include "messaging/queue.h"

namespace orvane::queue {

std::string QueueError::message() const {
  switch (kind) {
    case Kind::Store:
      return "store error: " + engine.message();
    case Kind::InvalidEncoding:
      return "queue record has invalid encoding";
    case Kind::CountOverflow:
      return "queue count overflowed";
  }
  return "queue error";
}

Bytes message_key(BytesView name, uint64_t id) {
  Bytes key;
  key.reserve(kQueuePrefix.size() + 4 + name.size() + kMessageInfix.size() + 8);
  key.append(kQueuePrefix);
  put_key_component(key, name);
  key.append(kMessageInfix);
  put_u64_be(key, id);
  return key;
}

bool is_message_key(BytesView key) {
  const uint64_t fixed = kQueuePrefix.size() + 4 + kMessageInfix.size() + 8;
  if (key.size() < fixed || !starts_with(key, kQueuePrefix)) return false;
  const uint64_t name_len = get_u32_be(key.data() + kQueuePrefix.size());
  if (key.size() != fixed + name_len) return false;
  const size_t infix_at = kQueuePrefix.size() + 4 + static_cast<size_t>(name_len);
  return key.substr(infix_at, kMessageInfix.size()) == kMessageInfix;
}

namespace {

bool increment(uint64_t& counter) {
  if (counter == UINT64_MAX) return false;
  ++counter;
  return true;
}

}  // namespace

QueueResult<QueueStats> aggregate_stats(const storage::Store& store) {
  QueueStats stats;
  bool invalid = false;
  bool overflow = false;
  store.walk_prefix(kQueuePrefix, false, [&](BytesView key, BytesView value) {
    if (!is_message_key(key)) return true;
    if (value.size() < kMessageFixedSize || static_cast<uint8_t>(value[0]) != 1 ||
        value.size() != kMessageFixedSize + uint64_t{get_u32_le(value.data() + 34)}) {
      invalid = true;
      return false;
    }
    uint64_t* by_state = nullptr;
    switch (static_cast<uint8_t>(value[1])) {
      case static_cast<uint8_t>(MessageState::Ready):
        by_state = &stats.ready;
        break;
      case static_cast<uint8_t>(MessageState::Leased):
        by_state = &stats.leased;
        break;
      case static_cast<uint8_t>(MessageState::Dead):
        by_state = &stats.dead;
        break;
      default:
        invalid = true;
        return false;
    }
    if (!increment(stats.total) || !increment(*by_state)) {
      overflow = true;
      return false;
    }
    if (by_state == &stats.ready) {
      const int64_t available_at = get_i64_le(value.data() + 18);
      if (!stats.oldest_ready_at_ms || available_at < *stats.oldest_ready_at_ms) stats.oldest_ready_at_ms = available_at;
    }
    return true;
  });
  if (invalid) return err(QueueError::of(QueueError::Kind::InvalidEncoding));
  if (overflow) return err(QueueError::of(QueueError::Kind::CountOverflow));
  return stats;
}

}  // namespace orvane::queue
