// Queue message keys and the totals over all queues that the health report reads.

#include "core/temp_store.h"
#include "messaging/queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace orvane::queue {
namespace {

// A stored message: format 1, the state, available_at_ms at offset 18, the
// payload length at offset 34, then the payload.
Bytes message_value(MessageState state, int64_t available_at_ms, BytesView payload = "p") {
  Bytes v(kMessageFixedSize, '\0');
  v[0] = 1;
  v[1] = static_cast<char>(state);
  Bytes at;
  put_i64_le(at, available_at_ms);
  v.replace(18, 8, at);
  Bytes len;
  put_u32_le(len, static_cast<uint32_t>(payload.size()));
  v.replace(34, 4, len);
  return v + Bytes(payload);
}

class QueueStatsTest : public orvane::testing::TempStore {
 protected:
  void put(BytesView key, BytesView value) { raw_put(key, value); }
};

TEST(QueueKeys, OnlyTheMessageShapeIsAMessage) {
  const Bytes key = message_key("jobs", 7);
  EXPECT_EQ(key, Bytes("\xFFmlx:q:\x00\x00\x00\x04jobs:m:\x00\x00\x00\x00\x00\x00\x00\x07", 26));

  Bytes counter_of_tricky_name = Bytes(kQueuePrefix);
  put_key_component(counter_of_tricky_name, "a:m:b");
  counter_of_tricky_name += ":seq";
  const struct {
    const char* name;
    Bytes key;
    bool message;
  } cases[] = {
      {"message", key, true},
      {"message of a name holding :m:", message_key("x:m:12345678", 1), true},
      {"empty queue name", message_key("", 1), true},
      {"counter of a name holding :m:", counter_of_tricky_name, false},
      {"id one byte short", key.substr(0, key.size() - 1), false},
      {"one byte too many", key + "!", false},
      {"name length past the key", Bytes("\xFFmlx:q:\xFF\xFF\xFF\xFF:m:12345678", 22), false},
      {"other infix", Bytes("\xFFmlx:q:\x00\x00\x00\x04jobs:n:12345678", 26), false},
      {"other prefix", Bytes("\xFFmlx:qq\x00\x00\x00\x04jobs:m:12345678", 26), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_key(c.key), c.message) << c.name;
}

TEST_F(QueueStatsTest, EmptyStoreHasNoMessages) {
  auto stats = aggregate_stats(*store_);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->ready + stats->leased + stats->dead + stats->total, 0u);
  EXPECT_FALSE(stats->oldest_ready_at_ms);
}

TEST_F(QueueStatsTest, CountsByStateAndFindsTheOldestReadyMessage) {
  put(message_key("a", 1), message_value(MessageState::Ready, 500));
  put(message_key("a", 2), message_value(MessageState::Ready, -20));
  put(message_key("a", 3), message_value(MessageState::Leased, -1000));  // not ready: no oldest time
  put(message_key("b:m:c", 1), message_value(MessageState::Dead, 5));
  put(message_key("b:m:c", 2), message_value(MessageState::Ready, 7, ""));
  // Queue records that are not messages, and message-like keys elsewhere, are ignored.
  Bytes counter = Bytes(kQueuePrefix);
  put_key_component(counter, "b:m:c");
  counter += ":next";
  put(counter, "12345678");
  put(Bytes("\xFFmlx:qx:") + ":m:", "junk");
  ASSERT_TRUE(store_->put("user:m:key", "junk").ok());

  auto stats = aggregate_stats(*store_);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->ready, 3u);
  EXPECT_EQ(stats->leased, 1u);
  EXPECT_EQ(stats->dead, 1u);
  EXPECT_EQ(stats->total, 5u);
  EXPECT_EQ(stats->oldest_ready_at_ms, -20);
}

TEST_F(QueueStatsTest, MalformedMessagesAreRefused) {
  const Bytes good = message_value(MessageState::Ready, 1, "abc");
  Bytes other_format = good;
  other_format[0] = 2;
  Bytes other_state = good;
  other_state[1] = 3;
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {
      {"too short", good.substr(0, 37)},
      {"format byte", other_format},
      {"state byte", other_state},
      {"payload longer than stated", good + "d"},
      {"payload shorter than stated", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    put(message_key("q", 1), c.value);
    auto stats = aggregate_stats(*store_);
    ASSERT_FALSE(stats.ok()) << c.name;
    EXPECT_EQ(stats.error().message(), "queue record has invalid encoding") << c.name;
  }
  EXPECT_EQ(QueueError::of(QueueError::Kind::CountOverflow).message(), "queue count overflowed");
}

}  // namespace
}  // namespace orvane::queue
