// The history layout shared by jobs (33-byte record prefixes, kinds 0-5) and
// workflows (32-byte record prefixes, kinds 0-8).

#include "storage/derived/history.h"

#include <gtest/gtest.h>

#include "core/temp_store.h"

namespace orvane::history {
namespace {

using Fault = HistoryFault::Kind;

class HistoryTest : public orvane::testing::TempStore {};

TEST_F(HistoryTest, NextSequenceFollowsTheGreatestKeyOfEachPrefixLength) {
  struct Layout {
    Bytes prefix;
    uint8_t top_kind;
  } layouts[] = {{Bytes("\xFFmlx:job:history:") + Bytes(16, 'j'), 5}, {Bytes("\xFFmlx:wf:history:") + Bytes(16, 'w'), 8}};
  for (const Layout& l : layouts) {
    const storage::CommittedView view(store());
    EXPECT_EQ(*next_sequence(view, l.prefix), 0u) << "no entries";
    // Sequences 255 and 256 differ in more than the last byte of the eight-byte suffix, so the
    // next sequence depends on the key order.
    for (uint64_t seq : {0, 255, 256}) raw_put(entry_key(l.prefix, seq), *encode_entry({seq, 1, l.top_kind, ""}));
    EXPECT_EQ(*next_sequence(view, l.prefix), 257u) << "big-endian: 256 sorts after 255";
    // The greatest key alone decides, whatever its shape.
    struct Case {
      const char* name;
      Bytes last_key;
      std::optional<Fault> fault;
    } cases[] = {
        {"one byte short", l.prefix + Bytes(7, '\xFF'), Fault::Corrupt},
        {"one byte long", l.prefix + Bytes(9, '\xFF'), Fault::Corrupt},
        {"the u64 maximum", l.prefix + Bytes(8, '\xFF'), Fault::Exhausted},
    };
    // Every bad key is all 0xFF after the prefix and so sorts after the real entries, making it
    // the greatest key. It is deleted after each check so that the next case sees the valid
    // entries again.
    for (const Case& c : cases) {
      raw_put(c.last_key, "x");
      auto next = next_sequence(view, l.prefix);
      ASSERT_FALSE(next.ok()) << c.name;
      // A suffix of the wrong length counts as Corrupt, while the full-length maximum counts as
      // Exhausted because it has no next sequence.
      EXPECT_EQ(next.error().kind, *c.fault) << c.name;
      raw_delete(c.last_key);
    }
    EXPECT_EQ(*next_sequence(view, l.prefix), 257u);

    auto all = read(view, l.prefix, l.top_kind);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 3u);
    // A single entry whose kind is above the top makes the whole read fail.
    raw_put(entry_key(l.prefix, 9), *encode_entry({9, 1, static_cast<uint8_t>(l.top_kind + 1), ""}));
    EXPECT_EQ(read(view, l.prefix, l.top_kind).error().kind, Fault::Corrupt) << "a kind above the top";
  }
}

TEST_F(HistoryTest, AppendStagesOnlyInsideTheTransaction) {
  const Bytes prefix = Bytes("\xFFmlx:wf:history:") + Bytes(16, 'a');
  auto tx = store().begin();
  ASSERT_TRUE(tx.ok());
  // Kind 7 lies within the 0-8 range that the read below accepts.
  ASSERT_TRUE(append(*tx, prefix, {0, -4, 7, "detail"}).ok());
  const storage::TransactionView staged(*tx);
  // Only the transaction's view sees the staged entry; the committed view stays empty until
  // commit.
  EXPECT_EQ(*next_sequence(staged, prefix), 1u);
  EXPECT_EQ(*next_sequence(storage::CommittedView(store()), prefix), 0u);
  ASSERT_TRUE(tx->commit().ok());
  auto all = read(storage::CommittedView(store()), prefix, 8);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<HistoryEntry>{{0, -4, 7, "detail"}}));
  // The stored value is a fixed-size part followed by the detail bytes, six of them for "detail".
  EXPECT_EQ(store().get(entry_key(prefix, 0))->size(), kEntryFixedSize + 6);
}

}  // namespace
}  // namespace orvane::history
