// The committed map against std::map as the model: random puts, replacements
// and erases over keys that share long prefixes, walks in both directions and
// bounds after every phase, through trees of several levels and back to empty.

#include "storage/memory/kvmap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kvmap_model.h"

namespace orvane::storage {
namespace {

using testing::expect_contents;
using testing::Model;

// Keys over a small alphabet with 0x00 and 0xFF, of lengths 0 to 20, many of
// them sharing their first eight bytes or being prefixes of one another.
Bytes random_key(std::mt19937_64& rng, size_t variety) {
  static const char kAlphabet[] = {'\x00', '\x01', 'a', 'b', '\x7F', '\x80', '\xFF'};
  std::uniform_int_distribution<size_t> len(0, 20), pick(0, sizeof kAlphabet - 1);
  Bytes k;
  const size_t n = len(rng);
  if (n > 10 && rng() % 2 == 0) k = "shared-8";  // the same first eight bytes
  while (k.size() < n) k.push_back(kAlphabet[pick(rng) % std::min(variety, sizeof kAlphabet)]);
  return k;
}

Bytes random_value(std::mt19937_64& rng) {
  // Mostly short, sometimes of another size class, sometimes over the slab limit.
  const uint64_t r = rng() % 20;
  const size_t n = r < 14 ? rng() % 40 : (r < 19 ? 40 + rng() % 600 : 1000 + rng() % 4000);
  return Bytes(n, static_cast<char>('A' + rng() % 26));
}

// Point reads and bounds of `probes` give the model's answers.
void expect_probes(const KvMap& map, const Model& model, const std::vector<Bytes>& probes) {
  for (const Bytes& p : probes) {
    auto want = model.find(p);
    auto got = map.find(p);
    ASSERT_EQ(got.has_value(), want != model.end()) << p;
    if (got) {
      ASSERT_EQ(*got, want->second);
    }
    ASSERT_EQ(map.contains(p), want != model.end());
    auto lb = map.lower_bound(p);
    auto mlb = model.lower_bound(p);
    ASSERT_EQ(lb == map.end(), mlb == model.end()) << p;
    if (mlb != model.end()) {
      ASSERT_EQ(lb->first, mlb->first);
    }
    auto ub = map.upper_bound(p);
    auto mub = model.upper_bound(p);
    ASSERT_EQ(ub == map.end(), mub == model.end()) << p;
    if (mub != model.end()) {
      ASSERT_EQ(ub->first, mub->first);
    }
    // Stepping back from a bound gives the model's predecessor.
    if (mlb != model.begin()) {
      ASSERT_EQ(std::prev(lb)->first, std::prev(mlb)->first);
    }
  }
}

void expect_same(const KvMap& map, const Model& model, std::mt19937_64& rng, const char* phase) {
  SCOPED_TRACE(phase);
  ASSERT_EQ(map.empty(), model.empty());
  // Forward and backward walks.
  expect_contents(map, model);
  if (::testing::Test::HasFatalFailure()) return;
  auto r = model.rbegin();
  for (auto it = map.end(); it != map.begin();) {
    --it;
    ASSERT_NE(r, model.rend());
    ASSERT_EQ((*it).first, r->first);
    ++r;
  }
  ASSERT_EQ(r, model.rend());
  // Point reads and bounds, of present keys and of random probes.
  std::vector<Bytes> probes;
  for (const auto& [k, v] : model) {
    if (rng() % 8 == 0) probes.push_back(k);
  }
  for (int i = 0; i < 300; ++i) probes.push_back(random_key(rng, 7));
  expect_probes(map, model, probes);
}

// Applies one random put or erase to both; gives nothing, checks the results
// each operation reports.
void random_op(KvMap& map, Model& model, std::mt19937_64& rng, size_t variety, unsigned erase_percent) {
  const Bytes k = random_key(rng, variety);
  auto old = model.find(k);
  if (rng() % 100 < erase_percent) {
    auto removed = map.erase(k);
    ASSERT_EQ(removed.has_value(), old != model.end());
    if (old != model.end()) {
      ASSERT_EQ(*removed, old->second.size());
      model.erase(old);
    }
    return;
  }
  const Bytes v = random_value(rng);
  auto replaced = map.put(k, v);
  ASSERT_EQ(replaced.has_value(), old != model.end());
  if (old != model.end()) {
    ASSERT_EQ(*replaced, old->second.size());
  }
  model[k] = v;
}

TEST(KvMap, MatchesAnOrderedMapThroughGrowthAndShrinkage) {
  std::mt19937_64 rng(20260101);
  KvMap map;
  Model model;
  expect_same(map, model, rng, "empty");
  for (int i = 0; i < 60000; ++i) ASSERT_NO_FATAL_FAILURE(random_op(map, model, rng, 7, 20));
  expect_same(map, model, rng, "grown");
  map.reserve(map.size() * 3);  // as a large commit does, then more than it needs
  for (int i = 0; i < 60000; ++i) ASSERT_NO_FATAL_FAILURE(random_op(map, model, rng, 7, 50));
  expect_same(map, model, rng, "churned");
  // Erase everything in random order, checking along the way.
  std::vector<Bytes> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(map.erase(keys[i]).value(), model[keys[i]].size());
    model.erase(keys[i]);
    if (i % 5000 == 0) {
      expect_same(map, model, rng, "draining");
      map.trim();
    }
  }
  expect_same(map, model, rng, "drained");
  map.trim();
  for (int i = 0; i < 5000; ++i) ASSERT_NO_FATAL_FAILURE(random_op(map, model, rng, 3, 10));
  expect_same(map, model, rng, "refilled");
}

// Ascending loads (the shape of change records and replayed batches) and
// descending ones, then erasing every other key and contiguous runs, which
// empties whole nodes next to full ones, and filling the gaps again. Keys carry
// their number in their first eight bytes, or behind a long shared prefix.
TEST(KvMap, OrderedLoadsAndRangeErases) {
  std::mt19937_64 rng(7);
  const auto key_of = [](bool shared, uint64_t j) {
    Bytes k = shared ? "\xFFmlx:cdc:change:" : "";
    put_u64_be(k, j);
    return shared ? k : k + "/tail";
  };
  for (int shape = 0; shape < 6; ++shape) {
    const bool shared = shape % 2 == 1;
    const bool ascending = shape < 4;
    // Runs alone (shape 2, 3) take keys out of full nodes beside full ones.
    const bool alternate = shape < 2 || shape >= 4;
    {
      SCOPED_TRACE(::testing::Message() << (shared ? "shared prefix, " : "numbered, ")
                                        << (ascending ? "ascending" : "descending")
                                        << (alternate ? ", every other key" : ", runs only"));
      KvMap map;
      Model model;
      const uint64_t n = 30000;
      for (uint64_t i = 0; i < n; ++i) {
        const Bytes k = key_of(shared, 2 * (ascending ? i : n - 1 - i));
        ASSERT_FALSE(map.put(k, std::to_string(i)).has_value());
        model[k] = std::to_string(i);
      }
      expect_same(map, model, rng, "loaded");
      int i = 0;
      for (auto it = model.begin(); it != model.end(); ++i) {
        const bool in_run = (i >= 300 && i < 4000) || (i > 10000 && i < 20000) || (i > 24700 && i < 28500);
        if ((alternate && i % 2 == 0) || in_run) {
          ASSERT_TRUE(map.erase(it->first).has_value());
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      expect_same(map, model, rng, "thinned");
      for (uint64_t j = 1; j < 2 * n; j += 6) {
        const Bytes k = key_of(shared, j);
        ASSERT_FALSE(map.put(k, "gap").has_value());
        model[k] = "gap";
      }
      expect_same(map, model, rng, "gaps filled");
      for (const auto& [k, v] : model) ASSERT_EQ(map.lower_bound(k)->first, k);
    }
  }
}


// Ascending loads of k * 64^h + 1 keys, the shape of change records and
// queues: just before the last insertion every node on the right edge was
// full, so it split leaves and inner nodes there (the root too when k is 1).
// The map is then emptied from the right end, the left end, or both in turn.
// Every step is checked near the start and the end of the emptying, where the
// edge nodes are smallest; in between, every few steps.
TEST(KvMap, QueueShapedLoadsEmptiedFromEitherEnd) {
  enum class From { Right, Left, Both };
  struct Case {
    uint64_t k;
    int h;
    bool long_keys;
  };
  const Case cases[] = {{1, 1, false}, {3, 1, true}, {1, 2, false}, {1, 2, true}, {2, 2, false}, {3, 2, false}};
  for (const Case& c : cases) {
    uint64_t n = c.k;
    for (int i = 0; i < c.h; ++i) n *= 64;
    ++n;
    for (From from : {From::Right, From::Left, From::Both}) {
      SCOPED_TRACE(::testing::Message() << n << (c.long_keys ? " long" : " short") << " keys, erased from the "
                                        << (from == From::Right ? "right" : from == From::Left ? "left" : "both ends"));
      KvMap map;
      Model model;
      for (uint64_t i = 0; i < n; ++i) {
        Bytes k = c.long_keys ? "\xFFmlx:cdc:change:" : "\xFF\xFF";
        put_u64_be(k, i);
        ASSERT_FALSE(map.put(k, std::to_string(i)).has_value());
        model.emplace(k, std::to_string(i));
        if (i < 200 || i % 512 == 0) {
          ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
      for (uint64_t step = 0; !model.empty(); ++step) {
        const bool right = from == From::Right || (from == From::Both && step % 2 == 0);
        const auto it = right ? std::prev(model.end()) : model.begin();
        ASSERT_EQ(map.erase(it->first), it->second.size());
        ASSERT_FALSE(map.contains(it->first));
        model.erase(it);
        if (!model.empty()) {
          ASSERT_EQ(map.begin()->first, model.begin()->first);
          ASSERT_EQ(std::prev(map.end())->first, model.rbegin()->first);
        }
        if (step < 150 || model.size() < 150 || step % (n / 32 + 1) == 0) {
          ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
      ASSERT_TRUE(map.empty());
      ASSERT_EQ(map.begin(), map.end());
    }
  }
}

// How full the leaves are on average, from 0 to 1.
double leaf_fill(const KvMap& map) {
  return static_cast<double>(map.size()) / static_cast<double>(map.leaf_count() * kvmap_detail::kLeafSlots);
}

// Ascending runs fill their leaves, whether they pass the largest key or run
// below a few larger keys (change records under user keys); two interleaved
// runs still leave their leaves well filled, and random loads keep the fill
// of middle splits. Erasing afterwards keeps every rule of the tree.
TEST(KvMap, AscendingRunsFillTheirLeaves) {
  enum class Shape { Tail, BelowLargerKeys, TwoRuns, Random };
  struct Case {
    const char* name;
    Shape shape;
    double least_fill, most_fill;
  };
  const Case cases[] = {
      {"ascending past the largest key", Shape::Tail, 0.99, 1.0},
      {"ascending below larger keys", Shape::BelowLargerKeys, 0.99, 1.0},
      {"two interleaved ascending runs", Shape::TwoRuns, 0.9, 1.0},
      {"random keys", Shape::Random, 0.6, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(99);
    KvMap map;
    Model model;
    const auto put = [&](const Bytes& k) {
      map.put(k, "v");
      model[k] = Bytes(1, 'v');
    };
    if (c.shape != Shape::Tail) {
      for (int i = 0; i < 5; ++i) put(Bytes("\xFFuser").append(std::to_string(i)));
    }
    const uint64_t n = 40000;
    for (uint64_t i = 0; i < n; ++i) {
      Bytes k;
      if (c.shape == Shape::Random) {
        put_u64_be(k, rng());
      } else {
        k.assign(c.shape == Shape::TwoRuns && i % 2 == 1 ? "\x02run:" : "\x01run:", 5);
        put_u64_be(k, i);
      }
      put(k);
    }
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
    EXPECT_GE(leaf_fill(map), c.least_fill);
    EXPECT_LE(leaf_fill(map), c.most_fill);
    // Erase every third key and a run, then add keys between the rest.
    int i = 0;
    for (auto it = model.begin(); it != model.end(); ++i) {
      if (i % 3 == 0 || (i > 5000 && i < 9000)) {
        ASSERT_TRUE(map.erase(it->first).has_value());
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
    for (int j = 0; j < 5000; ++j) put(random_key(rng, 7));
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
  }
}

// A loaded map is the map the same operations make one by one: its pairs in
// order, full leaves, every rule of the tree, and it goes on taking puts and
// erases. Sizes around one leaf, one inner node and a last inner node too
// small to stand alone; the operations replace and erase keys, and a load may
// start on a map that already holds pairs.
TEST(KvMap, LoadBuildsTheMapOnce) {
  struct Case {
    size_t before, during;
  };
  const Case cases[] = {{0, 0}, {0, 1}, {0, 64}, {0, 65}, {3, 1024}, {0, 64 * 64 + 1}, {500, 3 * 64 * 64 + 100}, {0, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " pairs before, " << c.during << " inserts while loading");
    std::mt19937_64 rng(c.during + 1);
    KvMap map;
    Model model;
    for (size_t i = 0; i < c.before; ++i) ASSERT_NO_FATAL_FAILURE(random_op(map, model, rng, 7, 10));
    map.begin_load();
    // Distinct keys for the inserts, with every tenth key replaced and every
    // twentieth erased on the way; some share long prefixes.
    std::vector<Bytes> added;
    for (size_t i = 0; i < c.during; ++i) {
      Bytes k = i % 4 == 0 ? "shared-8" : "";
      put_u64_be(k, rng());
      const Bytes v = random_value(rng);
      map.put(k, v);
      model[k] = v;
      added.push_back(k);
      if (i % 10 == 9) {
        const Bytes& again = added[rng() % added.size()];
        const Bytes w = random_value(rng);
        ASSERT_EQ(map.put(again, w).has_value(), model.count(again) == 1);
        model[again] = w;
      }
      if (i % 20 == 19) {
        const Bytes& gone = added[rng() % added.size()];
        ASSERT_EQ(map.erase(gone).has_value(), model.erase(gone) == 1);
      }
      ASSERT_EQ(map.size(), model.size());
    }
    for (const Bytes& k : added) ASSERT_EQ(map.find(k).has_value(), model.count(k) == 1);
    map.finish_load();
    ASSERT_NO_FATAL_FAILURE(expect_same(map, model, rng, "loaded"));
    EXPECT_EQ(map.leaf_count(), (map.size() + kvmap_detail::kLeafSlots - 1) / kvmap_detail::kLeafSlots);
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(random_op(map, model, rng, 7, 40));
    ASSERT_NO_FATAL_FAILURE(expect_same(map, model, rng, "changed after loading"));
  }
}

// A map large enough that its entries outgrow the heap slabs and continue
// in mapped ones, with values of several sizes: erased entries leave gaps of
// both kinds that later puts of the same sizes fill. Short walks from random
// keys, forwards and backwards, as scans make them, cross leaves whose
// neighbours hold few entries (after the erasures) and reach both ends.
TEST(KvMap, LargeMapsThroughMappedSlabs) {
  std::mt19937_64 rng(7);
  KvMap map;
  Model model;
  std::vector<Bytes> keys;
  const auto value_for = [&](uint64_t r) { return Bytes(8 + r % 3 * 60, static_cast<char>('a' + r % 26)); };
  for (int i = 0; i < 120000; ++i) {
    Bytes k;
    put_u64_be(k, rng());
    if (i % 3 == 0) k.append("longer key");
    const Bytes v = value_for(rng());
    map.put(k, v);
    model[k] = v;
    keys.push_back(k);
  }
  ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
  // Erase most keys of some stretches (underfull leaves, merged or evened
  // out) and a scattering elsewhere, then put new keys and new values.
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((i / 5000) % 4 == 1 ? i % 8 != 0 : i % 7 == 0) {
      ASSERT_EQ(map.erase(keys[i]).has_value(), model.erase(keys[i]) == 1);
    }
  }
  for (int i = 0; i < 30000; ++i) {
    const Bytes& k = keys[rng() % keys.size()];
    const Bytes v = value_for(rng());
    map.put(k, v);
    model[k] = v;
  }
  ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
  for (int walk = 0; walk < 2000; ++walk) {
    const Bytes& from = walk < 4 ? (walk % 2 == 0 ? model.begin()->first : model.rbegin()->first)
                                 : keys[rng() % keys.size()];
    const size_t steps = 1 + rng() % 130;
    SCOPED_TRACE(::testing::Message() << "walk " << walk << " of " << steps << " steps");
    auto it = map.lower_bound(from);
    auto m = model.lower_bound(from);
    for (size_t i = 0; i < steps && m != model.end(); ++i, ++it, ++m) {
      ASSERT_EQ(it->first, m->first);
      ASSERT_EQ(it->second, m->second);
    }
    ASSERT_EQ(it == map.end(), m == model.end());
    it = map.lower_bound(from);
    m = model.lower_bound(from);
    for (size_t i = 0; i < steps && m != model.begin(); ++i) {
      --it;
      --m;
      ASSERT_EQ(it->first, m->first);
      ASSERT_EQ(it->second, m->second);
    }
  }
  map.clear();
  EXPECT_TRUE(map.empty());
  map.put("after", "clear");
  EXPECT_EQ(map.find("after").value(), "clear");
}

// The address space the process has mapped, in bytes.
size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Entry memory laid in for a batch: entries freed before serve first, so a
// batch they cover maps nothing, and what a batch leaves of its block goes
// back when the batch ends; the entries made from it stay sound.
TEST(KvMap, EntryReservationsUseFreedMemoryFirstAndEndWithTheBatch) {
  constexpr size_t kCount = 200000;  // about 25 MB of entries
  constexpr size_t kSlack = size_t{2} << 20;
  const Bytes value(100, 'v');
  std::vector<Bytes> keys;
  size_t payload = 0;
  for (size_t i = 0; i < kCount; ++i) {
    Bytes k = "key";
    put_u64_be(k, i);
    keys.push_back(k);
    payload += k.size() + value.size();
  }
  KvMap map;
  std::vector<KvMap::Entry*> entries;
  entries.reserve(kCount);
  for (const Bytes& k : keys) entries.push_back(map.make_entry(k, value));
  const std::set<KvMap::Entry*> freed(entries.begin(), entries.end());
  for (KvMap::Entry* e : entries) map.drop_entry(e);
  entries.clear();

  size_t before = mapped_bytes();
  ASSERT_TRUE(map.reserve_entries(kCount, payload));
  EXPECT_LT(mapped_bytes(), before + kSlack) << "the freed entries cover the batch";
  for (const Bytes& k : keys) {
    entries.push_back(map.make_entry(k, value));
    ASSERT_EQ(freed.count(entries.back()), 1u);
  }
  map.release_entry_reserve();

  // Nothing freed now: the block is mapped, and all but the little the batch
  // used goes back at its end.
  before = mapped_bytes();
  ASSERT_TRUE(map.reserve_entries(kCount, payload));
  EXPECT_GT(mapped_bytes(), before + kCount * 100);
  // More than the last slab's tail, so that the block is reached.
  const Bytes other(1000, 'o');
  std::vector<KvMap::Entry*> more;
  for (size_t i = 0; i < 3000; ++i) more.push_back(map.make_entry(keys[i], other));
  map.trim();
  EXPECT_LT(mapped_bytes(), before + more.size() * 1024 + kSlack);

  Model model;
  for (size_t i = 0; i < kCount; ++i) {
    if (i < more.size()) {
      map.drop_entry(entries[i]);
      map.put_entry(more[i]);
      model[keys[i]] = other;
    } else {
      map.put_entry(entries[i]);
      model[keys[i]] = value;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
}

// Keys that all agree in their first 8, 16 or 100 bytes, and a mix of those
// beginnings with unrelated keys: random inserts split nodes whose fences
// share long beginnings, erases down to empty merge and even them out, and a
// load builds them at once; reads and bounds of probes that share the
// beginnings too (present keys, keys one byte off, cut or extended) agree
// with the model throughout.
TEST(KvMap, KeysSharingLongBeginnings) {
  // The beginnings are cut from one string, so that they nest.
  Bytes common;
  for (int i = 0; i < 100; ++i) common.push_back(static_cast<char>("abc"[i % 3]));
  struct Case {
    const char* name;
    std::vector<size_t> beginnings;  // 0: an unrelated key
  };
  const Case cases[] = {
      {"the first 8 bytes shared", {8}},
      {"the first 16 bytes shared", {16}},
      {"the first 100 bytes shared", {100}},
      {"8, 16 and 100 bytes shared, and unrelated keys", {8, 16, 100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.beginnings.size() * 1000 + c.beginnings[0]);
    // Tails over a small alphabet that holds the bytes of the beginnings, so
    // that keys often agree for a few bytes past them, and some keys are
    // beginnings of others.
    const auto make_key = [&] {
      static const char kTail[] = {'\x00', '\x01', 'a', 'b', 'c', '\x80', '\xFF'};
      const size_t b = c.beginnings[rng() % c.beginnings.size()];
      if (b == 0) return random_key(rng, 7);
      Bytes k = common.substr(0, b);
      const size_t n = rng() % 12;
      for (size_t i = 0; i < n; ++i) k.push_back(kTail[rng() % sizeof kTail]);
      return k;
    };
    const auto probes = [&](const Model& model) {
      std::vector<Bytes> out;
      for (const auto& [k, v] : model) {
        if (rng() % 16 != 0) continue;
        out.push_back(k);
        Bytes off = k;
        if (!off.empty()) off.back() = static_cast<char>(off.back() + (rng() % 2 == 0 ? 1 : -1));
        out.push_back(off);
        out.push_back(k.substr(0, rng() % (k.size() + 1)));
        out.push_back(k + Bytes(1, static_cast<char>(rng())));
      }
      for (int i = 0; i < 300; ++i) out.push_back(make_key());
      for (const size_t b : {7, 8, 9, 16, 99, 100}) out.push_back(common.substr(0, b));
      return out;
    };
    const auto check = [&](const KvMap& map, const Model& model, const char* phase) {
      SCOPED_TRACE(phase);
      ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
      ASSERT_NO_FATAL_FAILURE(expect_probes(map, model, probes(model)));
    };
    KvMap map;
    Model model;
    for (int i = 0; i < 30000; ++i) {
      const Bytes k = make_key();
      if (rng() % 100 < 15) {
        ASSERT_EQ(map.erase(k).has_value(), model.erase(k) == 1);
      } else {
        const Bytes v = random_value(rng);
        ASSERT_EQ(map.put(k, v).has_value(), model.count(k) == 1);
        model[k] = v;
      }
      if (i % 5000 == 4999) {
        ASSERT_NO_FATAL_FAILURE(check(map, model, "growing"));
      }
    }
    // Erase in random order: leaves and inner nodes underflow, merge and
    // even out, and the root comes down level by level.
    std::vector<Bytes> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(map.erase(keys[i]).has_value());
      model.erase(keys[i]);
      if (i % 1000 == 0 || model.size() < 200) {
        ASSERT_EQ(map.check_invariants(), "") << i;
      }
      if (i % 4000 == 0) {
        ASSERT_NO_FATAL_FAILURE(check(map, model, "draining"));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(map, model, "drained"));
    // A load of the same shape, then changes to the loaded tree.
    map.begin_load();
    for (int i = 0; i < 20000; ++i) {
      const Bytes k = make_key();
      map.put(k, "loaded");
      model[k] = "loaded";
    }
    map.finish_load();
    ASSERT_NO_FATAL_FAILURE(check(map, model, "loaded"));
    for (int i = 0; i < 20000; ++i) {
      const Bytes k = make_key();
      if (rng() % 2 == 0) {
        ASSERT_EQ(map.erase(k).has_value(), model.erase(k) == 1);
      } else {
        map.put(k, "after");
        model[k] = "after";
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(map, model, "changed after loading"));
  }
}

TEST(KvMap, KeyOrderAndValues) {
  KvMap map;
  const Bytes keys[] = {Bytes("\x01\x02\x00", 3), Bytes("\x01\x02", 2), Bytes("\xFF"), Bytes("\x7F"), Bytes(),
                        Bytes("a"), Bytes("a\0", 2), Bytes("abcdefgh"), Bytes("abcdefgh\0", 9), Bytes("abcdefg")};
  for (const Bytes& k : keys) map.put(k, "v" + k);
  const std::vector<Bytes> order = {Bytes(),         Bytes("\x01\x02", 2), Bytes("\x01\x02\x00", 3), Bytes("a"),
                                    Bytes("a\0", 2),  Bytes("abcdefg"),   Bytes("abcdefgh"),   Bytes("abcdefgh\0", 9),
                                    Bytes("\x7F"),    Bytes("\xFF")};
  std::vector<Bytes> got;
  for (const auto& [k, v] : map) {
    got.emplace_back(k);
    EXPECT_EQ(v, "v" + Bytes(k));
  }
  EXPECT_EQ(got, order);

  // Replacing keeps one entry; an empty value is a value; a view of the map's
  // own bytes can be written back.
  EXPECT_EQ(map.put("a", "").value(), 2u);
  EXPECT_EQ(map.find("a").value(), "");
  const Bytes big(5000, 'x');
  EXPECT_EQ(map.put("a", big).value(), 0u);
  EXPECT_EQ(map.put("b", *map.find("a")), std::nullopt);
  EXPECT_EQ(map.put("a", map.find("a")->substr(10, 20)).value(), 5000u);
  EXPECT_EQ(map.find("a").value(), Bytes(20, 'x'));
  EXPECT_EQ(map.find("b").value(), big);
  EXPECT_EQ(map.size(), 11u);

  KvMap moved(std::move(map));
  EXPECT_EQ(moved.size(), 11u);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  map = std::move(moved);
  EXPECT_EQ(map.lower_bound("abcdefgh\x01")->first, "b");
  EXPECT_EQ(map.upper_bound("\x7F")->first, "\xFF");
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.lower_bound("a"), map.end());
  map.put("again", "1");
  EXPECT_EQ(map.find("again").value(), "1");
}

}  // namespace
}  // namespace orvane::storage
