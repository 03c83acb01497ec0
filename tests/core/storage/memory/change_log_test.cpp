// The change log against a plain map: whatever reaches the change log or the
// general map, a store reads exactly the committed pairs of its file.

#include "storage/memory/change_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/hash.h"
#include "core/storage/store_file_fixture.h"
#include "storage/copies/checkpoint.h"
#include "storage/copies/compaction.h"
#include "storage/engine/cdc.h"
#include "storage/log/log.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::storage {
namespace {

using testing::must_open;
using testing::records_of;
using testing::ScratchDir;
using Pairs = std::map<Bytes, Bytes>;

Bytes change_key_of(uint64_t tx, uint32_t sequence) { return cdc::change_key(tx, sequence); }

Bytes change_value_of(uint64_t tx, uint32_t sequence) {
  cdc::ChangeRecord r;
  r.tx_id = tx;
  r.sequence = sequence;
  r.kind = cdc::ChangeKind::Put;
  r.key = Bytes("k").append(std::to_string(tx));
  r.value_len = 1;
  r.value_sha256 = sha256("v");
  return cdc::encode_change(r).value();
}

// The committed pairs of a store file, replayed into a plain map.
Pairs replayed(const std::string& path) {
  Pairs out;
  std::map<uint64_t, std::vector<LogRecord>> pending;
  for (LogRecord& r : records_of(path)) {
    if (r.kind != RecordKind::Commit) {
      pending[r.tx_id].push_back(std::move(r));
      continue;
    }
    for (const LogRecord& op : pending[r.tx_id]) {
      const PayloadView p = decode_payload_view(op.kind, op.payload).value();
      if (op.kind == RecordKind::Put) {
        out[Bytes(p.key)] = Bytes(p.value);
      } else {
        out.erase(Bytes(p.key));
      }
    }
    pending.erase(r.tx_id);
  }
  return out;
}

std::vector<KeyValue> walked(const std::function<void(const PairVisitor&)>& walk, size_t stop_after) {
  std::vector<KeyValue> out;
  walk([&](BytesView k, BytesView v) {
    out.emplace_back(Bytes(k), Bytes(v));
    return out.size() < stop_after;
  });
  return out;
}

// What a walk over [lo, hi) of `pairs` gives, stopping after `stop_after`.
std::vector<KeyValue> expected_walk(const Pairs& pairs, const Bytes& lo, const std::optional<Bytes>& hi, bool reverse,
                                    size_t stop_after) {
  std::vector<KeyValue> in;
  for (const auto& [k, v] : pairs) {
    if (k >= lo && (!hi || hi->empty() || k < *hi)) in.emplace_back(k, v);
  }
  if (reverse) std::reverse(in.begin(), in.end());
  if (in.size() > stop_after) in.resize(stop_after);
  return in;
}

TEST(ChangeLog, TakesOnlyAnAscendingTailOfWellFormedChangeRecords) {
  ChangeLog log(cdc::change_decodes);
  log.reserve(1, 200);
  log.append(change_key_of(10, 0), change_value_of(10, 0));
  using Op = std::tuple<bool, Bytes, Bytes>;
  const Op user{true, "user", "v"};
  const auto put = [](uint64_t tx, uint32_t seq) { return Op{true, change_key_of(tx, seq), change_value_of(tx, seq)}; };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    size_t from;
  };
  const std::vector<Case> cases = {
      {"no change records", {user}, 1},
      {"user puts then an ascending run", {user, user, put(11, 0), put(11, 1)}, 2},
      {"a run alone", {put(11, 0)}, 0},
      {"a run starting at the last key", {user, put(10, 0)}, 2},
      {"a run starting below the last key", {user, put(9, 5), put(11, 0)}, 3},
      {"a run out of order", {put(11, 1), put(11, 0)}, 2},
      {"a repeated key", {put(11, 0), put(11, 0)}, 2},
      {"a delete in the run", {put(11, 0), Op{false, change_key_of(11, 1), ""}}, 2},
      {"a key of another length", {put(11, 0), Op{true, change_key_of(11, 1) + "x", change_value_of(11, 1)}}, 2},
      {"a value that does not decode", {user, Op{true, change_key_of(11, 0), "junk"}}, 2},
      {"a change key before the run", {put(11, 0), user, put(12, 0)}, 3},
  };
  for (const Case& c : cases) {
    size_t bytes = 99;
    const size_t from = log.takeable_tail(
        c.ops.size(),
        [&](size_t i) {
          const auto& [is_put, key, value] = c.ops[i];
          return std::tuple<bool, BytesView, BytesView>(is_put, key, value);
        },
        bytes);
    EXPECT_EQ(from, c.from) << c.name;
    size_t want = 0;
    for (size_t i = c.from; i < c.ops.size(); ++i) want += std::get<2>(c.ops[i]).size();
    EXPECT_EQ(bytes, c.from == c.ops.size() ? 0 : want) << c.name;
  }

  // A key stored elsewhere raises the floor of later runs.
  log.note_outside(change_key_of(20, 0));
  size_t bytes = 0;
  const Bytes key = change_key_of(15, 0), value = change_value_of(15, 0);
  EXPECT_EQ(log.takeable_tail(
                1, [&](size_t) { return std::tuple<bool, BytesView, BytesView>(true, key, value); }, bytes),
            1u);
}

TEST(ChangeLog, WithoutARecordCheckTakesNoRun) {
  const ChangeLog log;
  const Bytes key = change_key_of(1, 0), value = change_value_of(1, 0);
  size_t bytes = 99;
  EXPECT_EQ(log.takeable_tail(
                1, [&](size_t) { return std::tuple<bool, BytesView, BytesView>(true, key, value); }, bytes),
            1u);
  EXPECT_EQ(bytes, 0u);
}

// The log keeps no tx id or sequence of a value: one that holds other numbers
// than its key's could not be rebuilt, so its run stays in the general map.
TEST(ChangeLog, LeavesAValueHoldingAnotherKeysIdsToTheMap) {
  const ChangeLog log(cdc::change_decodes);
  struct Case {
    const char* name;
    Bytes value;
    size_t from;
  };
  const std::vector<Case> cases = {
      {"the key's own ids", change_value_of(5, 2), 0},
      {"another tx id", change_value_of(6, 2), 1},
      {"another sequence", change_value_of(5, 3), 1},
  };
  const Bytes key = change_key_of(5, 2);
  for (const Case& c : cases) {
    size_t bytes = 0;
    EXPECT_EQ(log.takeable_tail(
                  1, [&](size_t) { return std::tuple<bool, BytesView, BytesView>(true, key, c.value); }, bytes),
              c.from)
        << c.name;
  }
}

// Records keep their tx ids as offsets from a base per block; a tx id 2^32 or
// more past the base begins a new block. Reads see every record in order
// across such jumps, and a run spanning 2^32 tx ids or more is not taken.
TEST(ChangeLog, TxIdsThatJumpPastABlocksSpanReadBackInOrder) {
  ChangeLog log(cdc::change_decodes);
  const uint64_t jump = uint64_t{1} << 32;
  const std::vector<std::pair<uint64_t, uint32_t>> ids = {
      {1, 0}, {1, 1}, {jump, 0}, {jump + 1, 7}, {2 * jump + 1, 0}, {2 * jump + 1, 1}, {UINT64_MAX - 1, 0}, {UINT64_MAX, 3}};
  for (const auto& [tx, seq] : ids) {
    const Bytes key = change_key_of(tx, seq), value = change_value_of(tx, seq);
    size_t bytes = 0;
    ASSERT_EQ(log.takeable_tail(
                  1, [&](size_t) { return std::tuple<bool, BytesView, BytesView>(true, key, value); }, bytes),
              0u);
    log.reserve(1, bytes);
    log.append(key, value);
  }
  ASSERT_TRUE(log.erase(change_key_of(jump + 1, 7)).has_value());
  std::vector<std::pair<uint64_t, uint32_t>> live = ids;
  live.erase(live.begin() + 3);
  ASSERT_EQ(log.size(), live.size());
  ChangeLog::Key key;
  ChangeLog::Pos p = log.lower_bound(ChangeLog::prefix());
  for (const auto& [tx, seq] : live) {
    ASSERT_NE(p, log.end());
    log.key_at(p, key);
    EXPECT_EQ(BytesView(key.data(), key.size()), change_key_of(tx, seq));
    EXPECT_EQ(log.value_at(p), change_value_of(tx, seq));
    EXPECT_EQ(log.find(change_key_of(tx, seq)), std::optional<ChangeLog::Pos>(p));
    EXPECT_EQ(log.lower_bound(change_key_of(tx, seq)), p);
    p = log.next(p);
  }
  EXPECT_EQ(p, log.end());
  EXPECT_FALSE(log.find(change_key_of(jump + 1, 7)).has_value());
  EXPECT_FALSE(log.find(change_key_of(jump, 1)).has_value());
  std::optional<ChangeLog::Pos> back = log.prev(log.end());
  for (auto it = live.rbegin(); it != live.rend(); ++it, back = log.prev(*back)) {
    ASSERT_TRUE(back.has_value());
    log.key_at(*back, key);
    EXPECT_EQ(BytesView(key.data(), key.size()), change_key_of(it->first, it->second));
  }
  EXPECT_FALSE(back.has_value());

  ChangeLog fresh(cdc::change_decodes);
  struct Case {
    const char* name;
    uint64_t last_tx;
    size_t from;
  };
  const std::vector<Case> cases = {{"a run spanning less than 2^32 tx ids", jump + 4, 0},
                                   {"a run spanning 2^32 tx ids", jump + 5, 2}};
  for (const Case& c : cases) {
    const Bytes k0 = change_key_of(5, 0), v0 = change_value_of(5, 0);
    const Bytes k1 = change_key_of(c.last_tx, 0), v1 = change_value_of(c.last_tx, 0);
    size_t bytes = 0;
    EXPECT_EQ(fresh.takeable_tail(
                  2,
                  [&](size_t i) { return std::tuple<bool, BytesView, BytesView>(true, i == 0 ? k0 : k1, i == 0 ? v0 : v1); },
                  bytes),
              c.from)
        << c.name;
  }
}

// A tx id 2^32 or more past its block's base fills the rest of the block with
// removed copies. However the records before such a jump were removed (all of
// them before it, some before and the rest after, with trims between or not),
// reads begin at the first record after it and never land on a removed one.
TEST(ChangeLog, RecordsAfterAJumpPastRemovedOnesReadBack) {
  using Id = std::pair<uint64_t, uint32_t>;
  const uint64_t jump = uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::vector<Id> before;  // appended and all removed, `removed_first` of them before the jump
    size_t removed_first;
    std::vector<Id> after;
    bool trim;
  };
  const std::vector<Case> cases = {
      {"all removed, then a jump of 2^32", {{1, 0}, {1, 1}}, 2, {{1 + jump, 0}, {1 + jump, 1}}, false},
      {"all removed and trimmed, then a jump", {{1, 0}, {1, 1}}, 2, {{1 + jump, 0}, {1 + jump, 1}}, true},
      {"all removed, then a jump to the top", {{7, 0}}, 1, {{UINT64_MAX - 1, 0}, {UINT64_MAX, 2}}, false},
      {"some removed before the jump, the rest after", {{1, 0}, {2, 0}, {3, 0}}, 1, {{3 + jump, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeLog log(cdc::change_decodes);
    const auto append = [&](const Id& id) {
      const Bytes value = change_value_of(id.first, id.second);
      log.reserve(1, value.size());
      log.append(change_key_of(id.first, id.second), value);
    };
    const auto remove = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        ASSERT_TRUE(log.erase(change_key_of(c.before[i].first, c.before[i].second)).has_value());
      }
      if (c.trim) log.trim();
    };
    for (const Id& id : c.before) append(id);
    remove(0, c.removed_first);
    for (const Id& id : c.after) append(id);
    remove(c.removed_first, c.before.size());

    ASSERT_EQ(log.size(), c.after.size());
    for (const Id& id : c.before) {
      EXPECT_FALSE(log.find(change_key_of(id.first, id.second)).has_value());
      EXPECT_FALSE(log.erase(change_key_of(id.first, id.second)).has_value());
    }
    const ChangeLog::Pos first = log.lower_bound(ChangeLog::prefix());
    EXPECT_EQ(log.lower_bound(""), first);
    EXPECT_EQ(log.lower_bound(change_key_of(c.before[0].first, c.before[0].second)), first);
    ChangeLog::Key key;
    ChangeLog::Pos p = first;
    for (const auto& [tx, seq] : c.after) {
      ASSERT_NE(p, log.end());
      log.key_at(p, key);
      EXPECT_EQ(BytesView(key.data(), key.size()), change_key_of(tx, seq));
      EXPECT_EQ(log.value_at(p), change_value_of(tx, seq));
      EXPECT_EQ(log.find(change_key_of(tx, seq)), std::optional<ChangeLog::Pos>(p));
      p = log.next(p);
    }
    EXPECT_EQ(p, log.end());
    EXPECT_EQ(log.prev(first), std::nullopt);

    // The cursors of a store's walks, over an empty map, both ways.
    const KvMap map;
    std::vector<KeyValue> want;
    for (const auto& [tx, seq] : c.after) want.emplace_back(change_key_of(tx, seq), change_value_of(tx, seq));
    std::vector<KeyValue> forward, reverse;
    for (ForwardCursor f(map, log, "", true); f.valid(); f.step()) forward.emplace_back(f.key(), f.value());
    for (ReverseCursor r(map, log, std::nullopt, true); r.valid(); r.step()) reverse.emplace_back(r.key(), r.value());
    EXPECT_EQ(forward, want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(reverse, want);
  }
}

TEST(ChangeLog, PruningFromTheFrontGivesTheMemoryBack) {
  ChangeLog log;
  const int n = 100000;
  for (int tx = 1; tx <= n; ++tx) {
    const Bytes value = change_value_of(tx, 0);
    log.reserve(1, value.size());
    log.append(change_key_of(tx, 0), value);
  }
  ASSERT_EQ(log.size(), static_cast<size_t>(n));
  const size_t full = log.memory_bytes();
  for (int tx = 1; tx <= n - 10; ++tx) ASSERT_TRUE(log.erase(change_key_of(tx, 0)).has_value());
  log.trim();
  EXPECT_EQ(log.size(), 10u);
  EXPECT_LT(log.memory_bytes(), full / 4);
  // What is left reads back, in order, from its first record on.
  ChangeLog::Key key;
  ChangeLog::Pos p = log.lower_bound(ChangeLog::prefix());
  for (int tx = n - 9; tx <= n; ++tx, p = log.next(p)) {
    ASSERT_NE(p, log.end());
    log.key_at(p, key);
    EXPECT_EQ(BytesView(key.data(), key.size()), change_key_of(tx, 0));
    EXPECT_EQ(log.value_at(p), change_value_of(tx, 0));
  }
  EXPECT_EQ(p, log.end());
  EXPECT_FALSE(log.erase(change_key_of(1, 0)).has_value());
  EXPECT_FALSE(log.find(change_key_of(1, 0)).has_value());
}

// Random streams of commits with change capture, commits without it, writes
// under the change prefix in and out of order (overwrites, keys of other
// lengths, values that do not decode), deletes, prunes, reopens and copies.
// After every step the store reads exactly what a plain map replayed from its
// file holds: gets, counts, walks both ways over ranges around the prefix, and
// the merged walks of a transaction with writes of its own.
TEST(ChangeLog, StoreReadsWhatAPlainMapReplayedFromItsFileHolds) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
    ScratchDir dir;
    const std::string path = dir.file("s.db");
    auto store = must_open(path);
    size_t log_seen = 0;
    int copies = 0;

    const auto user_key = [&] { return Bytes("u").append(std::to_string(pick(12))); };
    const auto any_change_key = [&]() -> Bytes {
      const uint64_t tx = 1 + pick(store->next_tx_id() + 2);
      Bytes k = change_key_of(tx, static_cast<uint32_t>(pick(3)));
      if (pick(8) == 0) k.pop_back();
      if (pick(8) == 0) k.append(1, 'z');
      return k;
    };
    const std::vector<Bytes> bounds = {
        "", "u3", "u9", "\xFF", Bytes(cdc::kChangePrefix), cdc::change_key(3, 0), cdc::change_key(8, 1),
        cdc::change_key(40, 0), prefix_upper_bound(cdc::kChangePrefix).value(), Bytes(kInternalPrefix).append("z")};

    for (int step = 0; step < 160; ++step) {
      const uint64_t what = pick(100);
      if (what < 45) {
        auto tx = (pick(5) == 0 ? store->begin_without_cdc() : store->begin()).value();
        for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i) {
          if (pick(4) == 0) {
            ASSERT_TRUE(tx.delete_internal(user_key()).ok());
          } else {
            ASSERT_TRUE(tx.put(user_key(), std::to_string(rng())).ok());
          }
        }
        ASSERT_TRUE(tx.commit().ok());
      } else if (what < 60) {
        // A write under the change prefix, in or out of order.
        auto tx = store->begin_without_cdc().value();
        const uint64_t tx_id = store->next_tx_id() + pick(3);
        const Bytes key = pick(2) == 0 ? any_change_key() : change_key_of(tx_id, 0);
        if (pick(5) == 0) {
          ASSERT_TRUE(tx.delete_internal(key).ok());
        } else {
          ASSERT_TRUE(tx.put_internal(key, pick(6) == 0 ? Bytes("junk") : change_value_of(tx_id, 0)).ok());
        }
        if (pick(3) == 0) {
          ASSERT_TRUE(tx.put("u-with", "x").ok());
        }
        ASSERT_TRUE(tx.commit().ok());
      } else if (what < 72) {
        // Prunes walk from the first record and may meet one that does not decode.
        (void)cdc::prune_changes_through(*store, pick(store->next_tx_id() + 1), pick(6));
      } else if (what < 80) {
        store.reset();
        store = must_open(path);
      } else if (what < 84) {
        const std::string copy = dir.file(Bytes("copy").append(std::to_string(++copies)).append(".db"));
        if (pick(2) == 0) {
          ASSERT_TRUE(compact_copy_to(*store, copy).ok());
        } else {
          ASSERT_TRUE(checkpoint_to(*store, copy).ok());
        }
        auto opened = must_open(copy);
        EXPECT_EQ(opened->scan_prefix({}), store->scan_prefix({}));
        EXPECT_EQ(opened->key_count(), store->key_count());
        if (pick(2) == 0) {
          // Go on with the copy: its change records were written by one transaction.
          store.reset();
          opened.reset();
          std::filesystem::rename(copy, path);
          store = must_open(path);
        }
      } else {
        // A transaction's own writes over the committed pairs, change keys included.
        auto tx = store->begin_without_cdc().value();
        Pairs own = replayed(path);
        for (uint64_t i = 0, n = 1 + pick(5); i < n; ++i) {
          const Bytes key = pick(2) == 0 ? user_key() : any_change_key();
          if (pick(3) == 0) {
            ASSERT_TRUE(tx.delete_internal(key).ok());
            own.erase(key);
          } else {
            const Bytes value = std::to_string(rng());
            ASSERT_TRUE(tx.put_internal(key, value).ok());
            own[key] = value;
          }
        }
        for (int w = 0; w < 6; ++w) {
          const Bytes lo = bounds[pick(bounds.size())];
          const std::optional<Bytes> hi =
              pick(3) == 0 ? std::nullopt : std::optional<Bytes>(bounds[pick(bounds.size())]);
          const bool reverse = pick(2) == 0;
          const size_t stop = 1 + pick(30);
          EXPECT_EQ(walked([&](const PairVisitor& v) { tx.walk_internal(lo, hi, reverse, v); }, stop),
                    expected_walk(own, lo, hi, reverse, stop));
        }
        if (pick(2) == 0) {
          ASSERT_TRUE(tx.commit().ok());
        }
      }

      const Pairs want = replayed(path);
      log_seen = std::max(log_seen, store->changes().size());
      ASSERT_EQ(store->key_count(), want.size()) << "step " << step;
      const std::vector<KeyValue> all = store->scan_prefix({});
      ASSERT_EQ(Pairs(all.begin(), all.end()), want) << "step " << step;
      ASSERT_EQ(store->map().check_invariants(), "");
      for (int g = 0; g < 8; ++g) {
        const Bytes key = pick(2) == 0 ? any_change_key() : user_key();
        const auto it = want.find(key);
        const auto got = store->get(key);
        ASSERT_EQ(got.has_value(), it != want.end()) << "step " << step;
        if (got) {
          EXPECT_EQ(*got, it->second);
        }
        EXPECT_EQ(store->contains_key(key), it != want.end());
      }
      for (int w = 0; w < 4; ++w) {
        const Bytes lo = bounds[pick(bounds.size())];
        const std::optional<Bytes> hi = pick(3) == 0 ? std::nullopt : std::optional<Bytes>(bounds[pick(bounds.size())]);
        const bool reverse = pick(2) == 0;
        const size_t stop = 1 + pick(30);
        EXPECT_EQ(walked([&](const PairVisitor& v) { store->walk(lo, hi, reverse, v); }, stop),
                  expected_walk(want, lo, hi, reverse, stop))
            << "step " << step;
      }
    }
    EXPECT_GT(log_seen, 0u);  // the stream did reach the change log
  }
}

}  // namespace
}  // namespace orvane::storage
