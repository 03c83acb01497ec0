#pragma once
// The counters of one open store.

#include <cstdint>

namespace orvane::storage {

// The 17 per-store counters, in the order the health report shows them. Every
// update saturates at the u64 maximum.
struct StoreMetrics {
  uint64_t commits = 0;
  uint64_t puts = 0;
  uint64_t deletes = 0;
  uint64_t records_appended = 0;
  uint64_t bytes_appended = 0;
  uint64_t recovery_records = 0;
  uint64_t commit_latency_total_us = 0;
  uint64_t commit_latency_max_us = 0;
  uint64_t fsync_latency_total_us = 0;
  uint64_t fsync_latency_max_us = 0;
  uint64_t commit_errors = 0;
  uint64_t queue_claims = 0;
  uint64_t queue_acks = 0;
  uint64_t object_puts = 0;
  uint64_t object_bytes_written = 0;
  uint64_t object_gc_runs = 0;
  uint64_t object_gc_removed = 0;

  // Adds `n` to `counter`, stopping at the u64 maximum.
  static void add(uint64_t& counter, uint64_t n) {
    counter = (counter > UINT64_MAX - n) ? UINT64_MAX : counter + n;
  }
  static void raise_max(uint64_t& counter, uint64_t v) {
    if (v > counter) counter = v;
  }
};

}  // namespace orvane::storage
