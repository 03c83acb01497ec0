// The ordered map of committed content against std::map: an arbitrary sequence of puts, erases, bulk
// loads and removals (deep enough to split and merge nodes at several levels, ascending ones that split
// the right edge, removals at either end as a queue makes), reserved batches, replays as an open makes
// them (begin_load, transactions of puts and erases with repeated keys, finish_load), point lookups,
// bound searches and walks in both directions must give the same answers, in unsigned byte order, and
// the map's structure must pass its own check after every change.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "storage/memory/kvmap.h"

using namespace orvane;
using orvane::storage::KvMap;

namespace {

using Reference = std::map<Bytes, Bytes>;

// Keys with long shared beginnings (up to 12 bytes, or 16 or 100) and bytes at the edges of the
// unsigned order, so that comparisons must look past the first eight or sixteen bytes and get 0x00,
// 0x7F, 0x80 and 0xFF right.
Bytes make_key(FuzzedDataProvider& in) {
  static const char kBytes[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', 'a'};
  static const size_t kLong[] = {16, 100};
  const size_t shared = in.ConsumeIntegralInRange<size_t>(0, 14);
  Bytes key(shared > 12 ? kLong[shared - 13] : shared, 'k');
  const size_t tail = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < tail; ++i) key.push_back(kBytes[in.ConsumeIntegralInRange<size_t>(0, 5)]);
  return key;
}

// Bulk keys of seed 1 share their first 104 bytes, those of seed 0 their first 16.
Bytes numbered_key(uint32_t seed, uint32_t i) {
  Bytes key = seed == 1 ? Bytes(88, 'n') + "bulk-prefix-" : Bytes("bulk-prefix-");
  put_u32_be(key, seed);
  put_u32_be(key, i * 2654435761u);  // scattered, not ascending
  return key;
}

// Keys past every other key, in ascending order of `i`.
Bytes ascending_key(uint32_t i) {
  Bytes key = "\xff\xffqueue:";
  put_u32_be(key, i);
  return key;
}

void check_structure(const KvMap& map) {
  const std::string broken = map.check_invariants();
  if (!broken.empty()) std::fprintf(stderr, "structure: %s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
}

void check_bound(const KvMap& map, const Reference& ref, KvMap::const_iterator it, Reference::const_iterator want,
                 FuzzedDataProvider& in) {
  // Walk a few steps forward and back from the bound in both maps.
  const int forward = in.ConsumeIntegralInRange(0, 70);
  auto a = it;
  auto b = want;
  for (int i = 0; i < forward && b != ref.end(); ++i, ++a, ++b) {
    FUZZ_CHECK(a != map.end());
    FUZZ_CHECK(a->first == b->first && a->second == b->second);
  }
  if (b == ref.end()) FUZZ_CHECK(a == map.end());
  const int back = in.ConsumeIntegralInRange(0, 70);
  for (int i = 0; i < back && b != ref.begin(); ++i) {
    --a;
    --b;
    FUZZ_CHECK(a->first == b->first && a->second == b->second);
  }
}

void check_all(const KvMap& map, const Reference& ref) {
  FUZZ_CHECK(map.size() == ref.size());
  FUZZ_CHECK(map.empty() == ref.empty());
  auto a = map.begin();
  for (const auto& [key, value] : ref) {
    FUZZ_CHECK(a != map.end());
    FUZZ_CHECK(a->first == key && a->second == value);
    ++a;
  }
  FUZZ_CHECK(a == map.end());
  // And backwards from the end.
  auto r = ref.rbegin();
  for (auto b = map.end(); r != ref.rend(); ++r) {
    --b;
    FUZZ_CHECK(b->first == r->first && b->second == r->second);
  }
}

// A replay as an open makes it, on whatever the map holds: between begin_load and finish_load come
// transactions of puts and erases (keys repeated within and across them, pairs made ahead now and then),
// each applied with its hash codes computed a few operations ahead and, when large, after a reserve.
// While loading, lookups and the size must already hold; afterwards, the order and the structure.
void replay(KvMap& map, Reference& ref, FuzzedDataProvider& in, uint32_t& appended) {
  map.begin_load();
  const int transactions = in.ConsumeIntegralInRange(0, 12);
  const uint32_t seed = in.ConsumeIntegral<uint8_t>() % 2;
  for (int t = 0; t < transactions; ++t) {
    struct Op {
      Bytes key;
      std::optional<Bytes> value;
      bool made_ahead;
    };
    std::vector<Op> ops;
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    const size_t n = shape % 4 == 0 ? in.ConsumeIntegralInRange<size_t>(64, 1500) : in.ConsumeIntegralInRange<size_t>(0, 40);
    for (size_t i = 0; i < n; ++i) {
      Op op;
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: op.key = make_key(in); break;
        case 1: op.key = numbered_key(seed, in.ConsumeIntegralInRange<uint32_t>(0, 3000)); break;
        case 2: op.key = ascending_key(appended++); break;
        default: op.key = numbered_key(seed, static_cast<uint32_t>(i)); break;
      }
      if (in.ConsumeIntegralInRange(0, 4) != 0) op.value = Bytes(i % 9, static_cast<char>(shape + i));
      op.made_ahead = op.value && in.ConsumeIntegralInRange(0, 3) == 0;
      ops.push_back(std::move(op));
    }
    if (ops.size() >= 64) map.reserve(map.size() + ops.size());
    constexpr size_t kAhead = 8;
    uint32_t codes[kAhead];
    for (size_t i = 0; i < std::min(ops.size(), kAhead); ++i) {
      codes[i] = map.hash_code(ops[i].key);
      map.prefetch(codes[i]);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      const uint32_t code = codes[i % kAhead];
      if (i + kAhead < ops.size()) {
        codes[i % kAhead] = map.hash_code(ops[i + kAhead].key);
        map.prefetch(codes[i % kAhead]);
      }
      const Op& op = ops[i];
      auto it = ref.find(op.key);
      std::optional<size_t> old;
      if (!op.value) {
        old = map.erase(op.key, code);
      } else if (op.made_ahead) {
        old = map.put_entry(map.make_entry(op.key, *op.value), code);
      } else {
        old = map.put(op.key, *op.value, code);
      }
      FUZZ_CHECK(old.has_value() == (it != ref.end()));
      if (old) FUZZ_CHECK(*old == it->second.size());
      if (op.value) {
        ref[op.key] = *op.value;
      } else if (it != ref.end()) {
        ref.erase(it);
      }
    }
    FUZZ_CHECK(map.size() == ref.size());
    for (size_t i = 0; i < ops.size(); i += 7) {
      auto found = map.find(ops[i].key);
      auto it = ref.find(ops[i].key);
      FUZZ_CHECK(found.has_value() == (it != ref.end()));
      if (found) FUZZ_CHECK(BytesView(*found) == it->second);
    }
  }
  map.finish_load();
  if (in.ConsumeBool()) map.trim();
  check_structure(map);
  check_all(map, ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  KvMap map;
  Reference ref;
  // Bulk steps and whole-map comparisons are costly: a few per input keep the runs fast.
  int bulk_left = 2;
  int full_checks_left = 3;
  uint32_t appended = 0;  // ascending keys handed out so far
  // Half the inputs start from a replayed map, as a store does once opened.
  if (in.ConsumeBool()) replay(map, ref, in, appended);
  int replays_left = 1;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0: {
        Bytes key = make_key(in);
        Bytes value = in.ConsumeRandomLengthString(40);
        auto old = map.put(key, value);
        auto it = ref.find(key);
        FUZZ_CHECK(old.has_value() == (it != ref.end()));
        if (old) FUZZ_CHECK(*old == it->second.size());
        ref[key] = value;
        break;
      }
      case 1: {
        Bytes key = make_key(in);
        auto old = map.erase(key);
        auto it = ref.find(key);
        FUZZ_CHECK(old.has_value() == (it != ref.end()));
        if (old) {
          FUZZ_CHECK(*old == it->second.size());
          ref.erase(it);
        }
        break;
      }
      case 2: {
        Bytes key = make_key(in);
        auto found = map.find(key);
        auto it = ref.find(key);
        FUZZ_CHECK(static_cast<bool>(found) == (it != ref.end()));
        FUZZ_CHECK(map.contains(key) == (it != ref.end()));
        if (found) FUZZ_CHECK(BytesView(*found) == it->second);
        break;
      }
      case 3: {
        Bytes key = make_key(in);
        check_bound(map, ref, map.lower_bound(key), ref.lower_bound(key), in);
        check_bound(map, ref, map.upper_bound(key), ref.upper_bound(key), in);
        break;
      }
      case 4: {
        // A bulk load of up to 5000 pairs: two levels of inner nodes above the leaves. Scattered keys
        // split nodes in the middle, ascending ones (past every other key) on the right edge, where
        // 4097 of them split a full root.
        if (bulk_left == 0) break;
        --bulk_left;
        const uint8_t mode = in.ConsumeIntegral<uint8_t>();
        const uint32_t seed = mode % 2;
        const bool ascending = (mode & 2) != 0;
        const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        for (uint32_t i = 0; i < n; ++i) {
          Bytes key = ascending ? ascending_key(appended++) : numbered_key(seed, i);
          Bytes value(i % 7, static_cast<char>(i));
          map.put(key, value);
          ref[key] = value;
          if (i % 512 == 511) check_structure(map);
        }
        break;
      }
      case 5: {
        // Removes every k-th pair of a bulk load: leaves underflow and merge.
        if (bulk_left == 0) break;
        --bulk_left;
        const uint32_t seed = in.ConsumeIntegral<uint8_t>() % 2;
        const uint32_t step = in.ConsumeIntegralInRange<uint32_t>(1, 5);
        for (uint32_t i = 0; i < 5000; i += step) {
          Bytes key = numbered_key(seed, i);
          const bool had = ref.erase(key) == 1;
          FUZZ_CHECK(map.erase(key).has_value() == had);
          if (i % 512 == 0) check_structure(map);
        }
        break;
      }
      case 6:
        if (full_checks_left > 0) {
          --full_checks_left;
          check_all(map, ref);
        }
        break;
      case 7: {
        KvMap moved(std::move(map));
        map = std::move(moved);
        break;
      }
      case 8:
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
          map.clear();
          ref.clear();
        }
        break;
      case 9: {
        // Removals at the ends, as a queue or a stack makes them: from the right, from the left, or
        // from both in turn.
        const int from = in.ConsumeIntegralInRange(0, 2);
        const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
        for (uint32_t i = 0; i < n && !ref.empty(); ++i) {
          const bool right = from == 0 || (from == 2 && i % 2 == 0);
          auto it = right ? std::prev(ref.end()) : ref.begin();
          auto old = map.erase(it->first);
          FUZZ_CHECK(old.has_value() && *old == it->second.size());
          ref.erase(it);
          if (i < 100 || i % 256 == 0) check_structure(map);
        }
        break;
      }
      case 10: {
        // A batch as a commit applies it: reserve_inserts for its puts, then puts of entries made
        // ahead and erases, with the hash codes computed ahead.
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 200);
        std::vector<std::pair<Bytes, std::optional<Bytes>>> batch;
        for (size_t i = 0; i < n; ++i) {
          Bytes key = in.ConsumeBool() ? make_key(in) : ascending_key(appended++);
          if (in.ConsumeIntegralInRange(0, 3) == 0) {
            batch.emplace_back(std::move(key), std::nullopt);
          } else {
            batch.emplace_back(std::move(key), in.ConsumeRandomLengthString(20));
          }
        }
        std::vector<KvMap::Entry*> entries;
        size_t puts = 0;
        for (const auto& [key, value] : batch) {
          entries.push_back(map.make_entry(key, value ? BytesView(*value) : BytesView()));
          puts += value ? 1 : 0;
        }
        map.reserve_inserts(puts);
        for (size_t i = 0; i < batch.size(); ++i) {
          const auto& [key, value] = batch[i];
          const uint32_t code = map.hash_code(key);
          auto it = ref.find(key);
          if (value) {
            auto old = map.put_entry(entries[i], code);
            FUZZ_CHECK(old.has_value() == (it != ref.end()));
            if (old) FUZZ_CHECK(*old == it->second.size());
            ref[key] = *value;
          } else {
            auto old = map.erase(key, code);
            FUZZ_CHECK(old.has_value() == (it != ref.end()));
            if (old) {
              FUZZ_CHECK(*old == it->second.size());
              ref.erase(it);
            }
            map.drop_entry(entries[i]);
          }
        }
        if (in.ConsumeBool()) map.trim();
        break;
      }
      case 11:
        if (replays_left > 0) {
          --replays_left;
          replay(map, ref, in, appended);
        }
        break;
    }
    check_structure(map);
  }
  check_all(map, ref);
  return 0;
}
