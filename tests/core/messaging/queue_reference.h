#pragma once
// The reference the queue tests compare with: what one walk of a queue's
// message range in key order, decoding every value, answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messaging/queue.h"
#include "storage/engine/engine.h"

namespace orvane::queue::testing {

// The common prefix of the message keys of queue `name`.
inline Bytes message_prefix(BytesView name) {
  Bytes key = message_key(name, 0);
  key.resize(key.size() - 8);
  return key;
}

struct Reference {
  bool invalid = false;           // some record under the prefix does not decode
  std::optional<Bytes> best_key;  // the record a claim at now_ms takes
  QueueMessage best;              // its payload is in best_payload
  Bytes best_payload;
  QueueStats stats;
  std::vector<Bytes> dead_keys;
};

inline Reference reference(const storage::Store& store, BytesView name, int64_t now_ms) {
  Reference r;
  for (const auto& [key, value] : store.scan_prefix(message_prefix(name))) {
    std::optional<QueueMessage> m = decode_message(value);
    if (!m) {
      r.invalid = true;
      return r;
    }
    ++r.stats.total;
    switch (m->state) {
      case MessageState::Ready:
        ++r.stats.ready;
        if (!r.stats.oldest_ready_at_ms || m->available_at_ms < *r.stats.oldest_ready_at_ms) {
          r.stats.oldest_ready_at_ms = m->available_at_ms;
        }
        break;
      case MessageState::Leased:
        ++r.stats.leased;
        break;
      case MessageState::Dead:
        ++r.stats.dead;
        r.dead_keys.push_back(key);
        break;
    }
    const bool eligible = (m->state == MessageState::Ready && m->available_at_ms <= now_ms) ||
                          (m->state == MessageState::Leased && m->lease_until_ms <= now_ms);
    if (eligible && (!r.best_key || m->priority > r.best.priority ||
                     (m->priority == r.best.priority && m->id < r.best.id))) {
      r.best_key = key;
      r.best = *m;
      r.best_payload = Bytes(m->payload);
    }
  }
  return r;
}

inline void expect_same_stats(const QueueStats& got, const QueueStats& want, const std::string& where) {
  EXPECT_EQ(got.ready, want.ready) << where;
  EXPECT_EQ(got.leased, want.leased) << where;
  EXPECT_EQ(got.dead, want.dead) << where;
  EXPECT_EQ(got.total, want.total) << where;
  EXPECT_EQ(got.oldest_ready_at_ms, want.oldest_ready_at_ms) << where;
}

}  // namespace orvane::queue::testing
