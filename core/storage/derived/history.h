#pragma once
// Numbered event histories of stored records (jobs, workflows).
//
// The entries of one record live under that record's history prefix (the
// domain's history prefix and the record's id); each key is that prefix
// followed by the entry's sequence as a u64 big-endian, so a prefix walk yields
// the entries in sequence order. An entry value is, little-endian: u8 format
// (1), u64 sequence, i64 at_ms, u8 kind, u32 detail length, the detail bytes;
// exactly 22 bytes plus the detail. The kinds a domain defines are 0 to its top
// kind.
//
// The functions report a HistoryFault; each domain turns it into its own error
// type (its corrupt-record, history-exhausted, field-too-large and store cases).

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/derived/read_view.h"
#include "storage/engine/engine.h"

namespace orvane::history {

struct HistoryEntry {
  uint64_t sequence = 0;
  int64_t at_ms = 0;
  uint8_t kind = 0;
  Bytes detail;

  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryFault {
  enum class Kind : uint8_t {
    Store = 0,          // the engine refused a write
    FieldTooLarge = 1,  // a detail longer than a u32 length allows
    Corrupt = 2,        // a stored key or value of the wrong shape
    Exhausted = 3,      // the last sequence is the u64 maximum
  };
  Kind kind = Kind::Corrupt;
  std::optional<storage::EngineError> engine;  // Store only

  static HistoryFault of(Kind k) { return HistoryFault{k, std::nullopt}; }
};

template <class T>
using HistoryResult = Result<T, HistoryFault>;

inline constexpr size_t kEntryFixedSize = 22;

// The key of entry `sequence` under a record's history prefix.
Bytes entry_key(BytesView record_prefix, uint64_t sequence);

// The stored value of `entry`; FieldTooLarge for a detail that a u32 cannot
// measure.
HistoryResult<Bytes> encode_entry(const HistoryEntry& entry);

// The entry stored in `value`, or nothing when the value breaks the layout
// (shorter than its fixed part, format other than 1, kind above `top_kind`,
// length other than 22 plus the detail). The key is not consulted.
std::optional<HistoryEntry> decode_entry(BytesView value, uint8_t top_kind);

// The sequence the next entry of a record takes, from the greatest key under
// its history prefix in `view`: 0 when there is none, else that key's sequence
// plus one. Corrupt when the greatest key is not exactly the prefix plus 8
// bytes, Exhausted when its sequence is the u64 maximum. Reads one key.
HistoryResult<uint64_t> next_sequence(const storage::ReadView& view, BytesView record_prefix);

// Stages the put of `entry` under entry_key(record_prefix, entry.sequence) in
// `tx`; nothing is staged when the entry does not encode. Never commits.
HistoryResult<Unit> append(storage::Transaction& tx, BytesView record_prefix, const HistoryEntry& entry);

// Every entry under a record's history prefix, decoded with decode_entry (the
// first value that fails makes the whole read Corrupt), sorted by their stored
// sequence. A record without entries gives an empty list.
HistoryResult<std::vector<HistoryEntry>> read(const storage::ReadView& view, BytesView record_prefix,
                                              uint8_t top_kind);

}  // namespace orvane::history
