#pragma once
// Read-only reports on an open store: storage statistics of the file and the
// live map, and the health report an operator reads at a glance.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "messaging/queue.h"
#include "storage/base/errors.h"
#include "storage/copies/checkpoint.h"
#include "storage/engine/engine.h"

namespace orvane::reports {

struct StorageStats {
  uint64_t file_bytes = 0;
  uint64_t live_keys = 0;
  uint64_t user_keys = 0;
  uint64_t internal_keys = 0;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  bool operator==(const StorageStats&) const = default;
};

// One internal domain's row of the health report.
struct NamespaceStats {
  std::string name;
  uint64_t keys = 0;
  uint64_t value_bytes = 0;
  bool operator==(const NamespaceStats&) const = default;
};

// The internal domains of the health report, in report order: each row covers
// the keys that begin with 0xFF "mlx:" followed by `word` and ":".
struct HealthDomain {
  std::string_view name;
  std::string_view word;
};
inline constexpr std::array<HealthDomain, 15> kHealthDomains{{
    {"ttl", "ttl"},
    {"collections", "col"},
    {"queues", "q"},
    {"jobs", "job"},
    {"schedules", "schedule"},
    {"cron", "cron"},
    {"triggers", "trigger"},
    {"outbox", "outbox"},
    {"rpc", "rpc"},
    {"cdc", "cdc"},
    {"streams", "stream"},
    {"subscriptions", "sub"},
    {"consumer_groups", "cg"},
    {"objects", "obj"},
    {"workflows", "wf"},
}};

struct HealthReport {
  storage::StoreId store_id{};
  uint16_t format_major = 0;
  uint16_t format_minor = 0;
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> namespace_max_bytes;
  StorageStats storage;
  std::vector<NamespaceStats> namespaces;  // one per kHealthDomains entry, same order
  uint64_t compaction_backlog_bytes = 0;
  uint64_t queue_ready = 0;
  uint64_t queue_leased = 0;
  uint64_t queue_dead = 0;
  uint64_t queue_total = 0;
  std::optional<int64_t> queue_oldest_ready_at_ms;
  std::optional<uint64_t> queue_ready_lag_ms;  // present exactly with the oldest ready time
  storage::StoreMetrics metrics;
  uint64_t lock_contentions_total = 0;
  uint64_t object_reads_total = 0;
  uint64_t object_bytes_read_total = 0;
  bool within_limit = true;
};

enum class ReportErrorKind : uint8_t {
  Store = 0,
  QueueHealth = 1,  // the text is the queue error's
  Io = 2,           // the text is the I/O error's
  StorageAccountingOverflow = 3,
};
std::string_view error_text(ReportErrorKind kind);
using ReportError = storage::DomainError<ReportErrorKind>;

template <class T>
using ReportResult = Result<T, ReportError>;

// The file's length (read from the open descriptor) and the counts and byte
// sums of the live map, in one pass. A sum past the u64 maximum is
// StorageAccountingOverflow. Writes nothing.
[[nodiscard]] ReportResult<StorageStats> storage_stats(const storage::Store& store);

// The storage statistics, the fifteen domain rows, the compaction backlog, the
// queue totals, the metric and process-wide counters and the size-limit test.
// The statistics and the rows come from one pass over the live map; the queue
// totals walk the queue range once more. Reads the wall clock; writes nothing.
[[nodiscard]] ReportResult<HealthReport> health_report(const storage::Store& store);

// Milliseconds from the Unix epoch to `now` for the queue lag: saturating, and 0
// for a clock before the epoch.
uint64_t health_clock_ms(const storage::platform::WallTime& now);

// How long the oldest ready message has waited at `now_ms`: a negative
// available time counts as 0, and a time in the future gives 0.
uint64_t queue_ready_lag(uint64_t now_ms, int64_t oldest_ready_at_ms);

}  // namespace orvane::reports
