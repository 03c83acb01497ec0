/*
 * Turns history entries into stored keys and values and back: append stages the pair that
 * entry_key and encode_entry make, next_sequence derives the number for a new entry from the
 * greatest existing key, and read walks a record's prefix decoding every value. Append writes
 * whatever sequence the entry carries, so an entry reusing an existing sequence overwrites that
 * key.
 */
#include "storage/derived/history.h"

#include <algorithm>

#include "common/checked.h"
#include "common/names.h"

namespace orvane::history {

Bytes entry_key(BytesView record_prefix, uint64_t sequence) {
  Bytes key;
  // Eight bytes for the big-endian sequence; a 5-byte prefix gives a 13-byte key.
  key.reserve(record_prefix.size() + 8);
  key.append(record_prefix);
  put_u64_be(key, sequence);
  return key;
}

HistoryResult<Bytes> encode_entry(const HistoryEntry& entry) {
  // Checked before any bytes are built, so an oversized detail stages nothing.
  if (!fits_u32_length(entry.detail)) return err(HistoryFault::of(HistoryFault::Kind::FieldTooLarge));
  Bytes value;
  value.reserve(kEntryFixedSize + entry.detail.size());
  put_u8(value, 1);
  put_u64_le(value, entry.sequence);
  put_i64_le(value, entry.at_ms);
  put_u8(value, entry.kind);
  put_lp_bytes(value, entry.detail);
  return value;
}

std::optional<HistoryEntry> decode_entry(BytesView value, uint8_t top_kind) {
  Reader r(value);
  uint8_t format = 0;
  HistoryEntry entry;
  BytesView detail;
  // Any short read fails, and at_end rejects trailing bytes, so the value must be exactly 22 bytes
  // plus its detail.
  if (!r.u8(format) || format != 1 || !r.u64(entry.sequence) || !r.i64(entry.at_ms) || !r.u8(entry.kind) ||
      entry.kind > top_kind || !r.lp_bytes(detail) || !r.at_end()) {
    return std::nullopt;
  }
  // The detail views the input value, so it is copied into the entry.
  entry.detail.assign(detail);
  return entry;
}

HistoryResult<uint64_t> next_sequence(const storage::ReadView& view, BytesView record_prefix) {
  std::optional<Bytes> last;
  // A reverse walk that stops at its first visit reads only the greatest key.
  view.walk_prefix(record_prefix, true, [&](BytesView key, BytesView) {
    last.emplace(key);
    return false;
  });
  if (!last) return uint64_t{0};
  // A key with extra or missing bytes after the prefix has no sequence to read.
  if (last->size() != record_prefix.size() + 8) return err(HistoryFault::of(HistoryFault::Kind::Corrupt));
  const auto next = checked_next(get_u64_be(last->data() + record_prefix.size()));
  if (!next) return err(HistoryFault::of(HistoryFault::Kind::Exhausted));
  return *next;
}

HistoryResult<Unit> append(storage::Transaction& tx, BytesView record_prefix, const HistoryEntry& entry) {
  ORVANE_ASSIGN(Bytes value, encode_entry(entry));
  auto put = tx.put_internal(entry_key(record_prefix, entry.sequence), value);
  if (!put.ok()) return err(HistoryFault{HistoryFault::Kind::Store, std::move(put).error()});
  return Unit{};
}

HistoryResult<std::vector<HistoryEntry>> read(const storage::ReadView& view, BytesView record_prefix,
                                              uint8_t top_kind) {
  std::vector<HistoryEntry> entries;
  bool corrupt = false;
  // The first undecodable value stops the walk; entries gathered so far are dropped.
  view.walk_prefix(record_prefix, false, [&](BytesView, BytesView value) {
    auto entry = decode_entry(value, top_kind);
    if (!entry) {
      corrupt = true;
      return false;
    }
    entries.push_back(std::move(*entry));
    return true;
  });
  if (corrupt) return err(HistoryFault::of(HistoryFault::Kind::Corrupt));
  // Keys sort by sequence already; the stored sequence decides, should a value
  // disagree with its key.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.sequence < b.sequence; });
  return entries;
}

}  // namespace orvane::history
