/*
 * Builds the read-only reports from one forward walk over the live map. The internal tally counts
 * keys and byte sums and, when asked, assigns each internal key to a health-domain row by its
 * prefix. storage_stats keeps only the totals. health_report adds the compaction backlog, the
 * queue totals from the queue module, header and option fields, store metrics and process-wide
 * counters. The domain prefixes are built once and cached for the process.
 */
#include "reports/reports.h"

#include "storage/base/platform.h"
#include "storage/memory/committed_cursor.h"

namespace orvane::reports {

using storage::ForwardCursor;
using storage::is_internal_key;
using storage::kInternalPrefix;
using storage::Store;
using storage::StoreHeader;
namespace platform = storage::platform;

std::string_view error_text(ReportErrorKind kind) {
  using Kind = ReportErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::QueueHealth:
      return "queue health error: {}";
    case Kind::Io:
      return "I/O error: {}";
    case Kind::StorageAccountingOverflow:
      return "storage accounting overflow";
  }
  return "operations error";
}

namespace {

// Adds n only when the result fits in a u64; on false, sum is left unchanged. Example: sum =
// UINT64_MAX - 2 with n = 3 fails.
bool checked_add(uint64_t& sum, uint64_t n) {
  if (sum > UINT64_MAX - n) return false;
  sum += n;
  return true;
}

// 0xFF "mlx:" + word + ":" for every health domain, in report order.
const std::array<Bytes, kHealthDomains.size()>& domain_prefixes() {
  // A function-local static, so the fifteen prefixes are built on the first call only; the object
  // entry, for example, is 0xFF "mlx:obj:".
  static const std::array<Bytes, kHealthDomains.size()> prefixes = [] {
    std::array<Bytes, kHealthDomains.size()> out;
    for (size_t i = 0; i < kHealthDomains.size(); ++i) {
      out[i] = Bytes(kInternalPrefix) + Bytes(kHealthDomains[i].word) + ":";
    }
    return out;
  }();
  return prefixes;
}

// The health domain an internal key belongs to, or -1. `hint` is the domain of
// the previous key: keys arrive in order, so a domain's keys come in one run.
int domain_of(BytesView key, int hint) {
  const auto& prefixes = domain_prefixes();
  // Keys arrive sorted, so a key usually shares the previous key's domain and this single prefix
  // test skips the word search.
  if (hint >= 0 && starts_with(key, prefixes[static_cast<size_t>(hint)])) return hint;
  // Called only for keys that passed is_internal_key, so the internal prefix can be cut off.
  BytesView rest = key.substr(kInternalPrefix.size());
  const size_t colon = rest.find(':');
  // With the cut prefix, "obj:data:..." gives colon 3 and word "obj", which is row 13; a key with
  // no colon after the prefix belongs to no row.
  if (colon == BytesView::npos) return -1;
  const BytesView word = rest.substr(0, colon);
  for (size_t i = 0; i < kHealthDomains.size(); ++i) {
    // A word missing from the table gives -1, so that key counts in the totals but in no row.
    if (kHealthDomains[i].word == word) return static_cast<int>(i);
  }
  return -1;
}

struct Tally {
  StorageStats stats;
  std::vector<NamespaceStats> rows;
};

// One pass over the live map: the storage statistics and, when `rows` is set,
// the domain rows.
ReportResult<Tally> tally(const Store& store, bool rows) {
  Tally t;
  // The file length comes from the open descriptor; a failed stat becomes Io carrying the
  // platform's error text.
  auto info = platform::stat_fd(store.fd());
  if (!info.ok()) {
    return err(ReportError::with_text(ReportErrorKind::Io, platform::error_text(info.error())));
  }
  t.stats.file_bytes = info->size;
  if (rows) {
    t.rows.reserve(kHealthDomains.size());
    // One zeroed row per domain in table order, so a domain's index is also its row index.
    for (const HealthDomain& d : kHealthDomains) t.rows.push_back(NamespaceStats{std::string(d.name), 0, 0});
  }

  // Every row sum is part of value_bytes, so a row can only overflow once the
  // total has: testing the totals covers the rows too.
  int hint = -1;
  // Starts at the empty key, so the pass visits every live key in key order.
  for (ForwardCursor c(store.map(), store.changes(), BytesView(), true); c.valid(); c.step()) {
    const BytesView key = c.key();
    const uint64_t value_len = c.value().size();
    ++t.stats.live_keys;
    // Checked before the key is classified, so every key, user or internal, counts toward the sums
    // that may overflow.
    if (!checked_add(t.stats.key_bytes, key.size()) || !checked_add(t.stats.value_bytes, value_len)) {
      return fail(ReportErrorKind::StorageAccountingOverflow);
    }
    if (!is_internal_key(key)) {
      ++t.stats.user_keys;
      continue;
    }
    ++t.stats.internal_keys;
    if (!rows) continue;
    // The hint may become -1 here, and the next key then gets a full word search.
    hint = domain_of(key, hint);
    if (hint < 0) continue;
    NamespaceStats& row = t.rows[static_cast<size_t>(hint)];
    ++row.keys;
    row.value_bytes += value_len;
  }
  return t;
}

}  // namespace

ReportResult<StorageStats> storage_stats(const Store& store) {
  // Passing false skips building the rows and matching any prefix.
  ORVANE_ASSIGN(Tally t, tally(store, false));
  return t.stats;
}

uint64_t health_clock_ms(const platform::WallTime& now) {
  // A clock before the epoch gives 0.
  if (now.seconds < 0) return 0;
  // The 128-bit product cannot overflow, and the nanoseconds are cut to whole milliseconds: 1 s
  // and 999999999 ns give 1999.
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(now.seconds) * 1000u + static_cast<uint64_t>(now.nanoseconds) / 1000000u;
  // Saturates at UINT64_MAX rather than wrapping.
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ms);
}

uint64_t queue_ready_lag(uint64_t now_ms, int64_t oldest_ready_at_ms) {
  // A negative time clamps to 0. A ready time after now gives 0: now 5000 and oldest 7000 give lag
  // 0.
  const uint64_t oldest = oldest_ready_at_ms < 0 ? 0 : static_cast<uint64_t>(oldest_ready_at_ms);
  return now_ms > oldest ? now_ms - oldest : 0;
}

ReportResult<HealthReport> health_report(const Store& store) {
  ORVANE_ASSIGN(Tally t, tally(store, true));
  HealthReport r;
  r.storage = t.stats;
  r.namespaces = std::move(t.rows);

  uint64_t live = r.storage.key_bytes;
  // The backlog is the part of the file beyond the live key and value bytes: a file of 10000 with
  // 6000 live gives 4000. If that sum overflows, or the file is no larger, the backlog stays 0.
  if (checked_add(live, r.storage.value_bytes) && r.storage.file_bytes > live) {
    r.compaction_backlog_bytes = r.storage.file_bytes - live;
  }

  // A second walk, over the queue range only; its error is wrapped as QueueHealth.
  auto queues = queue::aggregate_stats(store);
  if (!queues.ok()) {
    return err(ReportError::wrap(ReportErrorKind::QueueHealth, queues.error()));
  }
  r.queue_ready = queues->ready;
  r.queue_leased = queues->leased;
  r.queue_dead = queues->dead;
  r.queue_total = queues->total;
  r.queue_oldest_ready_at_ms = queues->oldest_ready_at_ms;
  const uint64_t now_ms = health_clock_ms(platform::wall_clock());
  // Set only when an oldest ready time exists, so the two fields are present together.
  if (r.queue_oldest_ready_at_ms) r.queue_ready_lag_ms = queue_ready_lag(now_ms, *r.queue_oldest_ready_at_ms);

  const StoreHeader& header = store.header();
  r.store_id = header.store_id;
  r.format_major = header.format_major;
  r.format_minor = header.format_minor;
  r.max_bytes = store.options().max_bytes;
  r.namespace_max_bytes = store.options().namespace_max_bytes;
  r.metrics = store.metrics();
  // These counters span the whole process, not only this store.
  r.lock_contentions_total = storage::lock_contentions().load();
  r.object_reads_total = storage::object_reads().load();
  r.object_bytes_read_total = storage::object_bytes_read().load();
  // No max_bytes means within the limit; the test uses the file length, not the live byte sums.
  r.within_limit = !r.max_bytes || r.storage.file_bytes <= *r.max_bytes;
  return r;
}

}  // namespace orvane::reports
