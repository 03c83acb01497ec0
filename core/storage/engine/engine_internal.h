#pragma once
// What the store and its transactions share inside the engine: the store's
// private bookkeeping and a few small helpers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/derived/derived.h"
#include "storage/engine/engine.h"
#include "storage/log/header.h"
#include "storage/memory/quota.h"

namespace orvane::storage {

inline EngineError refusal_error() {
  return EngineError::io("store refuses writes after a failed write or sync; it must be reopened");
}

inline EngineError foreign_process_error() { return EngineError::io("store was opened by another process"); }

inline uint64_t elapsed_us(uint64_t from_ns, uint64_t to_ns) { return to_ns >= from_ns ? (to_ns - from_ns) / 1000 : 0; }

inline bool hi_unbounded(const std::optional<Bytes>& hi) { return !hi.has_value() || hi->empty(); }

// Copies of the pairs that walk(visitor) visits, in order.
template <class Walk>
std::vector<KeyValue> copied_pairs(Walk walk) {
  std::vector<KeyValue> out;
  walk([&](BytesView k, BytesView v) {
    out.emplace_back(Bytes(k), Bytes(v));
    return true;
  });
  return out;
}

// Writes `v` little-endian into the sizeof(T) bytes at `p`.
template <class T>
void store_le(char* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The record counters that appends move; gathered records are counted when
// gathered and taken back out if they never reach the file.
struct AppendCounts {
  uint64_t puts = 0;
  uint64_t deletes = 0;
  uint64_t commits = 0;
  uint64_t records_appended = 0;
  uint64_t bytes_appended = 0;

  static AppendCounts of(const StoreMetrics& m) {
    return AppendCounts{m.puts, m.deletes, m.commits, m.records_appended, m.bytes_appended};
  }
  void restore(StoreMetrics& m) const {
    m.puts = puts;
    m.deletes = deletes;
    m.commits = commits;
    m.records_appended = records_appended;
    m.bytes_appended = bytes_appended;
  }
};

// Gathered records are written once they pass this size, so one transaction
// costs few write calls while its buffer stays small.
constexpr size_t kPendingWriteBytes = size_t{1} << 20;

struct Store::Impl {
  // File offset just past the last valid record: where the next record goes.
  // It counts the gathered records, which belong at written_pos.
  uint64_t write_pos = kHeaderSize;
  // File offset just past the last record actually written.
  uint64_t written_pos = kHeaderSize;
  // File offset just past the last commit record written (or where replay
  // stopped): the records behind it belong to a transaction that has not
  // committed, and are cut off if it never does.
  uint64_t uncommitted_from = kHeaderSize;
  // Encoded records not yet written, in order.
  Bytes pending;
  // After a failed write: the file offset at which the first record that did
  // not reach the file would have begun; UINT64_MAX otherwise.
  uint64_t failed_record_at = UINT64_MAX;
  // The counters as they were before the first gathered record was counted.
  AppendCounts before_pending;
  // Set when torn bytes lie behind write_pos (opened without repair); the first
  // write cuts them off so that no record is ever written behind them.
  bool torn_tail = false;
  // Set when a failed write could not be undone or a commit's sync failed.
  bool refuse_writes = false;
  // Committed value bytes per quota namespace, kept exact as commits apply.
  NamespaceBytes namespace_bytes;
  // The lists of the last transaction, kept for the next one so that a small
  // transaction allocates none of its own.
  std::vector<Operation> spare_operations;
  std::vector<KvMap::Entry*> spare_held;
  // The derived indexes and the tag each was installed under; a commit routes
  // its changes to them by prefix. `derived_first_bytes` marks the first byte
  // of every index's prefix, so that keys no index follows are passed over at
  // the cost of one lookup.
  std::vector<std::pair<const void*, std::unique_ptr<DerivedIndex>>> derived;
  std::array<bool, 256> derived_first_bytes{};
  // The lists a commit gathers its changes for the derived indexes in, kept
  // from one commit to the next so that a small commit allocates none.
  std::vector<size_t> observed_picked;
  std::vector<CommittedChange> observed;

  // Whether some derived index may follow `key`.
  bool may_be_derived(BytesView key) const {
    return !derived.empty() && (key.empty() || derived_first_bytes[static_cast<unsigned char>(key[0])]);
  }
  // Tells every derived index to build itself again (the map changed in a way
  // the indexes could not follow).
  void mark_derived_stale() noexcept {
    for (auto& d : derived) d.second->mark_stale();
  }
};

// Lists longer than this are freed rather than kept for the next transaction.
inline constexpr size_t kSpareListMax = 1024;

}  // namespace orvane::storage
