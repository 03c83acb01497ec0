// Timing of the storage engine alone, without the Python binding: the bulk load,
// relaxed one-shot puts, random point reads, reopening (recovery), resident
// memory per key, and reads on a large map: random gets and 100-pair scans. Keys are 16 random bytes and values 100 random bytes, as in the
// Python suite, so the figures compare with bench/results.md.
//
//   engine_bench DIR [workload ...]   workloads: bulk autocommit autocommit-shared reads
//                                     reopen memory memory-reopen map-gets map-scans
//                                     (default: bulk autocommit reads reopen)
//   options: --bulk N (1000000) --size N (200000) --gets N (1000000)
//            --map N (1000000) --scans N (100000)
//
// autocommit-shared is autocommit with keys that share their first eight bytes
// in groups of 100 (a random group prefix, then 8 random bytes), in random
// order: the shape of domain keys under one name.
//
// map-gets and map-scans share one store of --map keys, loaded once per process
// in transactions of 1000 puts: --gets random gets (half absent), and --scans
// walks of 100 pairs from random present keys, copying each pair out.
//
// Memory is measured in a process of its own: `engine_bench DIR memory` gives the
// peak resident growth while loading, then `engine_bench DIR memory-reopen` the
// peak while reopening that store.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/engine/engine.h"

using orvane::Bytes;
using orvane::BytesView;
using orvane::storage::Durability;
using orvane::storage::Store;
using orvane::storage::StoreOptions;

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 100;
constexpr size_t kBatch = 1000;

// splitmix64: a fixed, fast stream of random bytes.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void fill(char* p, size_t n) {
    while (n > 0) {
      uint64_t v = next();
      size_t k = n < 8 ? n : 8;
      std::memcpy(p, &v, k);
      p += k;
      n -= k;
    }
  }
};

// `n` records of `width` bytes in one block.
struct Blob {
  Bytes data;
  size_t width;
  Blob(size_t n, size_t w, uint64_t seed) : data(n * w, '\0'), width(w) {
    Rng r{seed};
    r.fill(data.data(), data.size());
  }
  BytesView at(size_t i) const { return BytesView(data.data() + i * width, width); }
  size_t size() const { return data.size() / width; }
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of this process (user and system), which other load on a
// shared machine disturbs less than wall time.
double cpu_now() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<Store> open_fresh(const std::string& path, Durability d) {
  std::filesystem::remove(path);
  StoreOptions o;
  o.durability = d;
  auto s = Store::open_with_options(path, o);
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.error().message().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

StoreOptions relaxed() {
  StoreOptions o;
  o.durability = Durability::Relaxed;
  return o;
}

template <class R>
void check(const R& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

void report(const char* name, double ops, double seconds, const char* unit, double cpu = 0) {
  std::printf("%-28s %12.0f %s/s  (%.3f s", name, ops / seconds, unit, seconds);
  if (cpu > 0) std::printf(", %.3f s processor", cpu);
  std::printf(")\n");
  std::fflush(stdout);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Loads `keys` pairs in transactions of kBatch puts (change capture on).
void load_batches(Store& s, const Blob& keys, const Blob& values) {
  for (size_t i = 0; i < keys.size(); i += kBatch) {
    auto tx = s.begin();
    check(tx, "begin");
    const size_t end = std::min(keys.size(), i + kBatch);
    for (size_t j = i; j < end; ++j) check(tx->put(keys.at(j), values.at(j)), "put");
    check(tx->commit(), "commit");
  }
}

void bulk(const std::string& dir, size_t n) {
  Blob keys(n, kKeyBytes, 1), values(n, kValueBytes, 2);
  const std::string path = dir + "/bulk.orvane";
  auto s = open_fresh(path, Durability::Data);
  const double c0 = cpu_now();
  const double t0 = now();
  auto tx = s->begin();
  check(tx, "begin");
  for (size_t i = 0; i < n; ++i) check(tx->put(keys.at(i), values.at(i)), "put");
  const double t1 = now();
  check(tx->commit(), "commit");
  const double t2 = now();
  report("bulk load (one tx, data)", static_cast<double>(n), t2 - t0, "puts", cpu_now() - c0);
  std::printf("  puts %.3f s, commit %.3f s (sync %.3f s)\n", t1 - t0, t2 - t1,
              static_cast<double>(s->metrics().fsync_latency_total_us) / 1e6);
}

void autocommit(const std::string& dir, size_t n) {
  Blob keys(n, kKeyBytes, 3), values(n, kValueBytes, 4);
  auto s = open_fresh(dir + "/auto.orvane", Durability::Relaxed);
  const double c0 = cpu_now();
  const double t0 = now();
  for (size_t i = 0; i < n; ++i) check(s->put(keys.at(i), values.at(i)), "put");
  report("one-shot puts (relaxed)", static_cast<double>(n), now() - t0, "puts", cpu_now() - c0);
}

void autocommit_shared(const std::string& dir, size_t n) {
  constexpr size_t kGroup = 100;
  Blob keys(n, kKeyBytes, 17), values(n, kValueBytes, 18);
  Blob prefixes(n / kGroup + 1, 8, 19);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(keys.data.data() + i * kKeyBytes, prefixes.at(i % prefixes.size()).data(), 8);
  }
  auto s = open_fresh(dir + "/auto-shared.orvane", Durability::Relaxed);
  const double c0 = cpu_now();
  const double t0 = now();
  for (size_t i = 0; i < n; ++i) check(s->put(keys.at(i), values.at(i)), "put");
  report("one-shot puts, shared prefixes", static_cast<double>(n), now() - t0, "puts", cpu_now() - c0);
}

void reads(const std::string& dir, size_t n, size_t gets) {
  Blob keys(n, kKeyBytes, 5), values(n, kValueBytes, 6), absent(gets / 2 + 1, kKeyBytes, 7);
  auto s = open_fresh(dir + "/reads.orvane", Durability::Relaxed);
  load_batches(*s, keys, values);
  Rng r{8};
  std::vector<BytesView> queries;
  queries.reserve(gets);
  for (size_t i = 0; i < gets; ++i) {
    queries.push_back(i % 2 == 0 ? keys.at(r.next() % n) : absent.at(i / 2));
  }
  size_t found = 0;
  const double t0 = now();
  for (BytesView q : queries) found += s->get(q).has_value() ? 1 : 0;
  const double t = now() - t0;
  report("random gets (half absent)", static_cast<double>(gets), t, "gets");
  if (found != (gets + 1) / 2) std::printf("  unexpected: %zu found\n", found);
}

// The store that map-gets and map-scans read: `n` keys, loaded on first use.
struct BigMap {
  Blob keys;
  std::unique_ptr<Store> store;
};

BigMap& big_map(const std::string& dir, size_t n) {
  static std::unique_ptr<BigMap> big;
  if (!big) {
    big = std::make_unique<BigMap>(BigMap{Blob(n, kKeyBytes, 12), nullptr});
    Blob values(n, kValueBytes, 13);
    big->store = open_fresh(dir + "/map.orvane", Durability::Relaxed);
    load_batches(*big->store, big->keys, values);
  }
  return *big;
}

void map_gets(const std::string& dir, size_t n, size_t gets) {
  BigMap& big = big_map(dir, n);
  Blob absent(gets / 2 + 1, kKeyBytes, 14);
  Rng r{15};
  std::vector<BytesView> queries;
  queries.reserve(gets);
  for (size_t i = 0; i < gets; ++i) queries.push_back(i % 2 == 0 ? big.keys.at(r.next() % n) : absent.at(i / 2));
  Bytes copy;
  size_t found = 0;
  const double c0 = cpu_now();
  const double t0 = now();
  for (BytesView q : queries) {
    if (auto v = big.store->get(q)) {
      copy.assign(v->data(), v->size());
      ++found;
    }
  }
  const double t = now() - t0;
  report("random gets, large map", static_cast<double>(gets), t, "gets", cpu_now() - c0);
  std::printf("  %.1f ns/get on %zu keys\n", t * 1e9 / static_cast<double>(gets), n);
  if (found != (gets + 1) / 2) std::printf("  unexpected: %zu found\n", found);
}

void map_scans(const std::string& dir, size_t n, size_t scans) {
  constexpr size_t kPairs = 100;
  BigMap& big = big_map(dir, n);
  Rng r{16};
  std::vector<BytesView> starts;
  starts.reserve(scans);
  for (size_t i = 0; i < scans; ++i) starts.push_back(big.keys.at(r.next() % n));
  // Pairs are copied into one buffer, as the binding does before it builds
  // its objects.
  Bytes bytes;
  std::vector<std::pair<size_t, size_t>> lengths;
  size_t pairs = 0;
  const std::optional<Bytes> open_end;
  const double c0 = cpu_now();
  const double t0 = now();
  for (BytesView lo : starts) {
    bytes.clear();
    lengths.clear();
    big.store->walk(lo, open_end, false, [&](BytesView k, BytesView v) {
      lengths.emplace_back(k.size(), v.size());
      bytes.append(k);
      bytes.append(v);
      return lengths.size() < kPairs;
    });
    pairs += lengths.size();
  }
  const double t = now() - t0;
  report("100-pair scans, large map", static_cast<double>(scans), t, "scans", cpu_now() - c0);
  std::printf("  %.2f us/scan on %zu keys, %.1f pairs/scan\n", t * 1e6 / static_cast<double>(scans), n,
              static_cast<double>(pairs) / static_cast<double>(scans));
}

void reopen_one(const std::string& path, const char* name) {
  const double c0 = cpu_now();
  const double t0 = now();
  auto s = Store::open_with_options(path, relaxed());
  const double t = now() - t0;
  const double c = cpu_now() - c0;
  check(s, "reopen");
  report(name, static_cast<double>((*s)->metrics().recovery_records), t, "records", c);
  std::printf("  %llu records, %zu keys\n", static_cast<unsigned long long>((*s)->metrics().recovery_records),
              (*s)->map().size());
}

void reopen(const std::string& dir, size_t bulk_n, size_t n) {
  const std::string big = dir + "/bulk.orvane";
  if (!std::filesystem::exists(big)) bulk(dir, bulk_n);
  reopen_one(big, "reopen of the bulk store");
  const std::string batched = dir + "/batched.orvane";
  {
    Blob keys(n, kKeyBytes, 9), values(n, kValueBytes, 10);
    auto s = open_fresh(batched, Durability::Relaxed);
    load_batches(*s, keys, values);
  }
  reopen_one(batched, "reopen of 1000-put txs");
}

void memory(const std::string& dir, size_t n) {
  const std::string path = dir + "/memory.orvane";
  {
    auto s = open_fresh(path, Durability::Relaxed);
    Rng r{11};
    reset_peak();
    const long base = status_kib("VmRSS");
    for (size_t i = 0; i < n; i += kBatch) {
      Blob keys(kBatch, kKeyBytes, r.next()), values(kBatch, kValueBytes, r.next());
      auto tx = s->begin();
      check(tx, "begin");
      for (size_t j = 0; j < kBatch; ++j) check(tx->put(keys.at(j), values.at(j)), "put");
      check(tx->commit(), "commit");
    }
    const long peak = status_kib("VmHWM");
    std::printf("%-28s %12.1f bytes/key beyond key+value (peak %ld KiB over %ld KiB)\n", "memory after load",
                static_cast<double>(peak - base) * 1024.0 / static_cast<double>(n) - kKeyBytes - kValueBytes,
                peak - base, base);
  }
}

// Peak resident growth while opening the store that `memory` wrote; run it in a
// fresh process, or the heap that the load freed hides the growth.
void memory_reopen(const std::string& dir, size_t n) {
  const std::string path = dir + "/memory.orvane";
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "run the memory workload first\n");
    std::exit(1);
  }
  reset_peak();
  const long base = status_kib("VmRSS");
  auto s = Store::open_with_options(path, relaxed());
  check(s, "reopen");
  const long peak = status_kib("VmHWM");
  const long held = status_kib("VmRSS");
  std::printf("%-28s %12.1f bytes/key beyond key+value at the peak, %.1f held after open\n", "memory while reopening",
              static_cast<double>(peak - base) * 1024.0 / static_cast<double>(n) - kKeyBytes - kValueBytes,
              static_cast<double>(held - base) * 1024.0 / static_cast<double>(n) - kKeyBytes - kValueBytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DIR [bulk|autocommit|autocommit-shared|reads|reopen|memory|memory-reopen|map-gets|"
                 "map-scans ...] [--bulk N] [--size N] [--gets N] [--map N] [--scans N]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  size_t bulk_n = 1000000, size = 200000, gets = 1000000, map_n = 1000000, scans = 100000;
  std::vector<std::string> work;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--bulk" || a == "--size" || a == "--gets" || a == "--map" || a == "--scans") && i + 1 < argc) {
      size_t v = std::strtoull(argv[++i], nullptr, 10);
      (a == "--bulk" ? bulk_n : a == "--size" ? size : a == "--gets" ? gets : a == "--map" ? map_n : scans) = v;
    } else {
      work.push_back(a);
    }
  }
  if (work.empty()) work = {"bulk", "autocommit", "reads", "reopen"};
  for (const std::string& w : work) {
    if (w == "bulk") {
      bulk(dir, bulk_n);
    } else if (w == "autocommit") {
      autocommit(dir, size);
    } else if (w == "autocommit-shared") {
      autocommit_shared(dir, size);
    } else if (w == "reads") {
      reads(dir, size, gets);
    } else if (w == "reopen") {
      reopen(dir, bulk_n, size);
    } else if (w == "memory") {
      memory(dir, size);
    } else if (w == "memory-reopen") {
      memory_reopen(dir, size);
    } else if (w == "map-gets") {
      map_gets(dir, map_n, gets);
    } else if (w == "map-scans") {
      map_scans(dir, map_n, scans);
    } else {
      std::fprintf(stderr, "unknown workload %s\n", w.c_str());
      return 2;
    }
  }
  return 0;
}
