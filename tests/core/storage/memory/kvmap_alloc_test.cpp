// The committed map when memory runs out. Every allocation that a put,
// put_entry or erase makes is failed in turn, and after each failure the map
// must be exactly as it was; and after reserve_inserts, the insertions of
// ordinary batches must allocate nothing at all. This file replaces the global
// operator new with one that counts and can be told to fail, so it is built
// as an executable of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "kvmap_model.h"
#include "storage/memory/kvmap.h"

namespace {

// Allocations to let through before one fails; negative: none fails.
long g_fail_after = -1;
// Allocations made so far.
size_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  if (g_fail_after >= 0 && g_fail_after-- == 0) throw std::bad_alloc();
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Not inlined, so that the compiler does not take the free() for a mismatch
// with the operator new it cannot see through.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane::storage {
namespace {

using testing::expect_contents;
using testing::Model;

// Runs `op` with its first, then its second, ... allocation failing, until it
// runs through; after each failure the map must be sound and hold `model`.
// Allocations that succeeded before a failure may serve the next try. Then
// applies `change` to `model`, which the map must hold when `op` allocated
// anything. Gives the number of failures.
int fail_until_done(KvMap& map, Model& model, const std::function<void()>& op, const std::function<void()>& change) {
  for (int failures = 0;; ++failures) {
    bool threw = false;
    g_fail_after = failures;
    try {
      op();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_after = -1;
    if (!threw) {
      change();
      if (failures > 0) {
        EXPECT_NO_FATAL_FAILURE(expect_contents(map, model));
      }
      return failures;
    }
    EXPECT_NO_FATAL_FAILURE(expect_contents(map, model));
    if (::testing::Test::HasFailure()) return failures;
  }
}

// Keys of one numbered family, of a few lengths: short ones fit in a string
// without an allocation, long ones (as a change record's) need one when
// copied into a separator, or into one that held a shorter key.
Bytes numbered(bool long_key, uint64_t i) {
  Bytes k = long_key ? "\xFFmlx:cdc:change:" : "\xFF\xFF";
  put_u64_be(k, i);
  return k + Bytes(i % 5, 'x');
}

// Puts the keys `from` to `to` - 1 (of every `step`-th number) with small values.
void load(KvMap& map, Model& model, bool long_keys, uint64_t from, uint64_t to, uint64_t step = 1) {
  for (uint64_t i = from; i < to; i += step) {
    const Bytes k = numbered(long_keys, i);
    map.put(k, "v");
    model[k] = Bytes(1, 'v');
  }
}

enum class Kind { Put, PutEntry, Erase };

// One step on a map of a given shape. `allocations` is the number it makes
// (nodes, a separator copy, an entry), which shows that the shape reached the
// splits or merges it is about.
struct Step {
  const char* shows;
  std::function<void(KvMap&, Model&)> build;
  Kind kind;
  Bytes key;
  Bytes value;
  int allocations;
};

// Runs the step on a fresh map of its shape with the first, then the second,
// ... allocation failing, until it runs through. After each failure the map
// must be sound and unchanged; the step then runs again without failures
// (put_entry with the same entry, which stayed the caller's) and must give
// the map `after`. Gives the number of failures.
int fail_each_allocation(const Step& step, const Model& before, const Model& after) {
  for (int failures = 0;; ++failures) {
    KvMap map;
    Model scratch;
    step.build(map, scratch);
    KvMap::Entry* e = step.kind == Kind::PutEntry ? map.make_entry(step.key, step.value) : nullptr;
    bool erased = false;
    const auto run = [&] {
      if (step.kind == Kind::Put) map.put(step.key, step.value);
      if (step.kind == Kind::PutEntry) map.put_entry(e);
      if (step.kind == Kind::Erase) erased = map.erase(step.key).has_value();
    };
    bool threw = false;
    g_fail_after = failures;
    try {
      run();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    g_fail_after = -1;
    if (threw) {
      EXPECT_NO_FATAL_FAILURE(expect_contents(map, before));
      run();
    }
    EXPECT_TRUE(erased || step.kind != Kind::Erase);
    EXPECT_NO_FATAL_FAILURE(expect_contents(map, after));
    if (!threw || ::testing::Test::HasFailure()) return failures;
  }
}

TEST(KvMapAllocation, AFailedStepLeavesTheMapAsItWas) {
  const Bytes big(3000, 'b');  // an entry of its own, always a fresh allocation
  // Ascending loads fill the root with 64 full leaves at 4096 keys; from then
  // on a level-1 node splits every 48 leaves, the root fills up with 64 of
  // them when the last one has 64 leaves too.
  const uint64_t two_levels_full = 64 * (63 * 49 + 64);
  const Step steps[] = {
      {"the first key: a root leaf and the hash index", [](KvMap&, Model&) {}, Kind::PutEntry, "k", "v", 2},
      {"the first key through put: its entry (in a new slab) too", [](KvMap&, Model&) {}, Kind::Put, "k", "v", 4},
      {"an append past a full right edge splits the leaf and the root, and adds a root",
       [](KvMap& m, Model& mo) { load(m, mo, false, 0, 4096); }, Kind::PutEntry, numbered(false, 4096), "v", 3},
      {"as above, with a separator long enough to need its own copy",
       [](KvMap& m, Model& mo) { load(m, mo, true, 0, 4096); }, Kind::PutEntry, numbered(true, 4096), "v", 4},
      {"an insertion into a full middle leaf below a full root",
       [](KvMap& m, Model& mo) { load(m, mo, true, 0, 2 * 4096, 2); }, Kind::PutEntry, numbered(true, 2001), "v", 4},
      {"an append past two full levels of inner nodes on the right edge",
       [&](KvMap& m, Model& mo) { load(m, mo, false, 0, two_levels_full); }, Kind::PutEntry,
       numbered(false, two_levels_full), "v", 4},
      {"a larger value for a present key takes a new entry",
       [](KvMap& m, Model& mo) { load(m, mo, true, 0, 300); }, Kind::Put, numbered(true, 150), big, 1},
      {"an erase that evens two leaves out copies the new separator",
       [](KvMap& m, Model& mo) {
         load(m, mo, true, 0, 4096);
         // Thin the second leaf to the least a leaf may hold beside a full one.
         for (uint64_t i = 64; i < 64 + 64 - 16; ++i) {
           m.erase(numbered(true, i));
           mo.erase(numbered(true, i));
         }
       },
       Kind::Erase, numbered(true, 64 + 63), "", 1},
      {"an erase that merges leaves and then inner nodes on the right edge needs no memory",
       [](KvMap& m, Model& mo) { load(m, mo, true, 0, 4097); }, Kind::Erase, numbered(true, 4096), "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shows);
    KvMap map;
    Model before;
    step.build(map, before);
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, before));
    Model after = before;
    if (step.kind == Kind::Erase) {
      after.erase(step.key);
    } else {
      after[step.key] = step.value;
    }
    EXPECT_EQ(fail_each_allocation(step, before, after), step.allocations);
  }
}

// Random insertions from empty into a few thousand keys and then random
// erasures down to empty, each one failed at every allocation: the hash index
// grows, leaves split (and the root when it fills), leaves even out and merge.
TEST(KvMapAllocation, EveryStepOfARandomFillAndDrain) {
  std::mt19937_64 rng(99);
  for (const bool long_keys : {false, true}) {
    SCOPED_TRACE(long_keys ? "long keys" : "short keys");
    KvMap map;
    Model model;
    std::vector<Bytes> keys;
    for (int i = 0; i < 2500; ++i) keys.push_back(numbered(long_keys, rng() % 1000000));
    int failures = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const Bytes value = std::to_string(i);
      const auto change = [&] { model[keys[i]] = value; };
      if (i % 2 == 0) {
        failures += fail_until_done(map, model, [&] { map.put(keys[i], value); }, change);
      } else {
        KvMap::Entry* e = map.make_entry(keys[i], value);
        failures += fail_until_done(map, model, [&] { map.put_entry(e); }, change);
      }
      if (::testing::Test::HasFailure()) return;
    }
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
    // Leaf splits, hash index growths and slabs, and with long keys the
    // separator copies as well.
    EXPECT_GT(failures, long_keys ? 100 : 50);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (const Bytes& k : keys) {
      fail_until_done(map, model, [&] { map.erase(k); }, [&] { model.erase(k); });
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(map.empty());
  }
}

// After reserve_inserts(n), a batch of n operations of an ordinary shape
// allocates nothing: neither tree nodes nor a larger hash index. The keys are
// short, so that separators need no allocation either.
TEST(KvMapAllocation, ReservedBatchesAllocateNothing) {
  enum class Base { Empty, FiveKeys, Random, Ascending };
  enum class Batch { Appends, RandomInserts, EraseThenInsert };
  static const char* const kBase[] = {"empty map", "five keys", "random keys", "ascending keys"};
  static const char* const kBatch[] = {"appends", "random inserts", "erasures, then random inserts"};
  struct Case {
    Base base;
    Batch batch;
  };
  // Random insertions into the full leaves of an ascending load split about
  // one leaf each, more than a reservation lays in; they are not among these.
  const Case cases[] = {
      {Base::Empty, Batch::Appends},        {Base::Empty, Batch::RandomInserts},
      {Base::FiveKeys, Batch::EraseThenInsert}, {Base::Random, Batch::Appends},
      {Base::Random, Batch::RandomInserts}, {Base::Random, Batch::EraseThenInsert},
      {Base::Ascending, Batch::Appends},    {Base::Ascending, Batch::EraseThenInsert},
  };
  std::mt19937_64 rng(5);
  const auto random_key = [&rng] {
    Bytes k = "r";
    put_u64_be(k, rng() >> 8);  // below the appended keys, which start with 0xFF
    return k;
  };
  for (const Case& c : cases) {
    for (const size_t n : {size_t{1}, size_t{2}, size_t{10}, size_t{300}, size_t{5000}}) {
      SCOPED_TRACE(::testing::Message() << n << " " << kBatch[static_cast<int>(c.batch)] << " on "
                                        << kBase[static_cast<int>(c.base)]);
      KvMap map;
      Model model;
      if (c.base == Base::FiveKeys) load(map, model, false, 0, 5);
      if (c.base == Base::Ascending) load(map, model, false, 0, 20000);
      if (c.base == Base::Random) {
        // With erasures on the way, which leave removed slots in the hash index.
        for (int i = 0; i < 30000; ++i) {
          const Bytes k = random_key();
          map.put(k, "v");
          model[k] = Bytes(1, 'v');
          if (i % 3 == 0) {
            map.erase(model.begin()->first);
            model.erase(model.begin());
          }
        }
      }
      // The batch: entries to put, and keys to erase before them.
      std::vector<KvMap::Entry*> puts;
      std::vector<Bytes> erases;
      const uint64_t top = 1000000;
      for (size_t i = 0; i < n; ++i) {
        const Bytes k = c.batch == Batch::Appends ? numbered(false, top + i) : random_key();
        if (model.count(k) != 0) continue;
        puts.push_back(map.make_entry(k, "new"));
        model[k] = "new";
      }
      if (c.batch == Batch::EraseThenInsert) {
        // Erase as many of the old keys as there are new ones (all of them
        // when there are no more), spread over the map.
        size_t j = 0;
        const size_t old = map.size();
        for (auto it = map.begin(); it != map.end() && erases.size() < puts.size(); ++it, ++j) {
          if (old <= puts.size() || j % (old / puts.size()) == 0) erases.emplace_back(it->first);
        }
        for (const Bytes& k : erases) model.erase(k);
      }
      map.reserve_inserts(puts.size());
      const size_t before = g_allocations;
      for (const Bytes& k : erases) map.erase(k);
      for (KvMap::Entry* e : puts) map.put_entry(e);
      EXPECT_EQ(g_allocations - before, 0u);
      map.trim();
      ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
    }
  }
}

// reserve_entries lays in a batch's entry memory at once: making the batch's
// entries then allocates nothing. A reservation that cannot be had leaves the
// map as it was, and the entries then come slab by slab.
TEST(KvMapAllocation, ReservedEntriesComeFromOneBlock) {
  const Bytes value(100, 'v');
  constexpr size_t kCount = 3000;  // several slabs' worth
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the reservation fails" : "the reservation holds");
    KvMap map;
    Model model;
    load(map, model, false, 0, 10);
    std::vector<Bytes> keys;
    size_t payload = 0;
    for (size_t i = 0; i < kCount; ++i) {
      keys.push_back(numbered(false, 100 + i));
      payload += keys.back().size() + value.size();
    }
    if (fail) g_fail_after = 0;
    const bool reserved = map.reserve_entries(kCount, payload);
    g_fail_after = -1;
    EXPECT_EQ(reserved, !fail);
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));

    std::vector<KvMap::Entry*> entries;
    entries.reserve(kCount);
    const size_t before = g_allocations;
    for (const Bytes& k : keys) entries.push_back(map.make_entry(k, value));
    if (fail) {
      EXPECT_GT(g_allocations - before, 0u);
    } else {
      EXPECT_EQ(g_allocations - before, 0u);
    }
    map.reserve_inserts(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      map.put_entry(entries[i]);
      model[keys[i]] = value;
    }
    map.trim();
    ASSERT_NO_FATAL_FAILURE(expect_contents(map, model));
  }
}

}  // namespace
}  // namespace orvane::storage
