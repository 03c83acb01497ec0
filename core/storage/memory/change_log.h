#pragma once
// The committed change records, kept apart from the general map.
//
// A commit with change capture ends in its change records, whose 28-byte keys
// (prefix, tx id, sequence) ascend from one commit to the next; they are read
// as ranges and removed from the oldest on. So they live in two dense arrays:
// fixed-size records (tx id, sequence, where the value lies) in blocks, and the
// value bytes in large chunks, both appended at the end and released from the
// front. A key is never stored: it is rebuilt from the tx id and sequence. Nor
// is a value: the chunks hold its compact form (see change_value.h), from
// which the tx id and sequence rebuild the stored bytes on read.
//
// Only runs that keep that order are taken: a run of puts of well-formed keys,
// each above the last key ever taken, each value a change value of its own key
// (the tx id and sequence it holds are the key's). Everything else under the
// prefix (a key of another length, an overwrite, a key below the last one)
// goes to the general map, so that each key lies in exactly one of the two;
// readers merge them (see Store).

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "common/bytes.h"

namespace orvane::storage {

class ChangeLog {
 public:
  static constexpr size_t kKeySize = 28;
  using Key = std::array<char, kKeySize>;
  // A record's place in the log (see end()).
  using Pos = uint64_t;

  // The prefix all its keys share.
  static BytesView prefix();
  // Whether `key` has the shape of a key this log takes (the prefix and 28 bytes).
  static bool well_formed(BytesView key);

  // Tells whether a value is a change record (one the change feed reads back);
  // a run is taken only when every value in it is.
  using RecordCheck = bool (*)(BytesView value);

  // A log that takes no runs: every key stays in the general map.
  ChangeLog() = default;
  // A log that takes the runs whose values `is_change_record` accepts.
  explicit ChangeLog(RecordCheck is_change_record) : is_change_record_(is_change_record) {}
  // A move leaves an empty log behind, whose lists may need memory of their
  // own: it may throw std::bad_alloc. Assigning allocates nothing.
  ChangeLog(ChangeLog&&) = default;
  ChangeLog& operator=(ChangeLog&&) noexcept = default;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Live records.
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The start of the tail of a committing transaction's `count` operations
  // that this log takes whole, or `count` when it takes none; get(i) gives
  // operation i as (is_put, key, value), and `bytes` receives the value bytes
  // of the tail (0 when none is taken). The tail is the run of operations
  // under the prefix that ends the list: it is taken when it holds only puts
  // of well-formed keys in ascending order, each value a change record that
  // decodes and holds the tx id and sequence of its key, starting above every
  // key this log has seen and spanning fewer than 2^32 tx ids, and no
  // operation before it lies under the prefix (so that each key lies in one
  // place only).
  template <class Get>
  size_t takeable_tail(size_t count, Get get, size_t& bytes) const;

  // Takes note of a well-formed key stored outside this log (in the general
  // map): later runs must start above it. Other keys are passed over.
  void note_outside(BytesView key) noexcept;

  // Makes room for `records` more records holding `bytes` value bytes in all,
  // so that appending them allocates nothing. Throws std::bad_alloc.
  void reserve(size_t records, size_t bytes);
  // Appends the record of well-formed `key` (above every key appended before)
  // with `value`, a change value that holds the key's tx id and sequence (as
  // takeable_tail checks); the room must have been reserved.
  void append(BytesView key, BytesView value) noexcept;

  // The position of the live record of `key`, if any.
  std::optional<Pos> find(BytesView key) const;
  // Removes `key`; gives the length of its value when it was present.
  std::optional<size_t> erase(BytesView key) noexcept;
  // Releases the blocks and chunks that only removed records still use.
  void trim() noexcept;
  void clear() noexcept;

  // Positions: the records are numbered in the order they were appended (key
  // order); removed ones are passed over. `end()` is past the last record.
  Pos end() const { return tail_; }
  // The first live record whose key is not less than `key`, or end().
  Pos lower_bound(BytesView key) const;
  // The next live record after `p` (or end()); the live record before `p`, or
  // nothing when there is none.
  Pos next(Pos p) const;
  std::optional<Pos> prev(Pos p) const;
  void key_at(Pos p, Key& out) const;
  // The stored value of record `p`, rebuilt into `out`; the view is of `out`.
  BytesView value_at(Pos p, Bytes& out) const;
  // A copy of the stored value of record `p`.
  Bytes value_at(Pos p) const;

  // The bytes this log holds, for tests and statistics.
  size_t memory_bytes() const;

 private:
  // A record's tx id is its block's base plus tx_delta. A removed record
  // keeps its numbers, so that they still ascend through the block.
  struct Record {
    const char* value;  // the compact form; nullptr once removed
    uint32_t sequence;
    uint32_t tx_delta;
  };
  // Records whose tx ids lie in [base, base + 2^32). When the next record's tx
  // id lies past that, the rest of the block is filled with removed copies of
  // its last record, so that the next one begins a block.
  struct Block {
    std::unique_ptr<Record[]> records;
    uint64_t base = 0;
  };
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
    Pos end = 0;  // past the last record whose value lies in this chunk
  };
  static constexpr size_t kBlockRecords = 4096;
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  const Block& block_of(Pos p) const { return blocks_[(p - first_) / kBlockRecords]; }
  const Record& at(Pos p) const { return block_of(p).records[(p - first_) % kBlockRecords]; }
  Record& at(Pos p) { return blocks_[(p - first_) / kBlockRecords].records[(p - first_) % kBlockRecords]; }
  uint64_t tx_at(Pos p) const { return block_of(p).base + at(p).tx_delta; }
  // The position of `key` among all records, removed ones included, or end().
  Pos position_of(std::pair<uint64_t, uint32_t> id) const;
  // Whether `key` lies above every key appended or noted.
  bool above_last(BytesView key) const;
  bool is_change_record(BytesView value) const { return is_change_record_ != nullptr && is_change_record_(value); }
  // Whether `value` is a change value holding the tx id and sequence of
  // well-formed `key`, so that its compact form and the key rebuild it.
  static bool rebuilds(BytesView key, BytesView value);
  // Whether the tx ids of well-formed keys `first` and `last` lie less than
  // 2^32 apart.
  static bool within_span(BytesView first, BytesView last);
  static bool under_prefix(BytesView key);
  // The first live record at or after `p`, or end().
  Pos live_from(Pos p) const noexcept;
  // Moves head_ past removed records.
  void skip_removed_head() noexcept;

  // Records [head_, tail_) may be live, and head_ is live unless it is
  // tail_; blocks_[0] begins at first_.
  std::deque<Block> blocks_;
  Pos first_ = 0;
  Pos head_ = 0;
  Pos tail_ = 0;
  size_t live_ = 0;
  std::deque<Chunk> chunks_;
  RecordCheck is_change_record_ = nullptr;
  // The largest key ever appended or noted outside.
  bool has_last_ = false;
  uint64_t last_tx_ = 0;
  uint32_t last_sequence_ = 0;
};

template <class Get>
size_t ChangeLog::takeable_tail(size_t count, Get get, size_t& bytes) const {
  bytes = 0;
  size_t from = count;
  while (from > 0 && under_prefix(std::get<1>(get(from - 1)))) --from;
  if (from == count) return count;
  size_t total = 0;
  BytesView previous;
  for (size_t i = from; i < count; ++i) {
    const auto [is_put, key, value] = get(i);
    if (!is_put || !well_formed(key) || !is_change_record(value) || !rebuilds(key, value)) return count;
    if (i == from ? !above_last(key) : key <= previous) return count;
    previous = key;
    total += value.size();
  }
  // A run spanning 2^32 tx ids or more could need more than one fresh block.
  if (!within_span(std::get<1>(get(from)), previous)) return count;
  for (size_t i = 0; i < from; ++i) {
    if (under_prefix(std::get<1>(get(i)))) return count;
  }
  bytes = total;
  return from;
}

}  // namespace orvane::storage
