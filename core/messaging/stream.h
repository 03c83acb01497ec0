#pragma once
// Append-only streams and the topics read from them. A stream is a named log of
// byte strings at offsets 0, 1, 2, ... without gaps; a topic is the stream of
// the same name seen through named subscription cursors, each holding the next
// offset its subscription has yet to consume. Everything lives under internal
// keys (a name component is a u32 big-endian length and the bytes):
//
//   0xFF "mlx:stream:" name ":next"             -> u64 LE, the offset of the next append
//   0xFF "mlx:stream:" name ":e:" u64 BE offset -> 01, u32 LE n, the n payload bytes
//   0xFF "mlx:sub:" topic subscription          -> u64 LE, the subscription's next offset
//
// The handles read the committed map only, and each of their writes commits
// on its own; append_stream stages an append in a caller's transaction. A read
// walks only the entries it returns (a range walk from the first offset
// asked for), so its cost does not grow with the stream. It still fails on
// every malformed entry key of the stream that sorts before the point where
// it stops, also below its first offset: a derived index keeps those keys.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "messaging/staged_write.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::messaging {

inline constexpr std::string_view kStreamPrefix{"\xFFmlx:stream:", 12};
inline constexpr std::string_view kSubscriptionPrefix{"\xFFmlx:sub:", 9};
inline constexpr std::string_view kNextSuffix{":next", 5};
inline constexpr std::string_view kEntryInfix{":e:", 3};
// The entry value's format byte and payload length.
inline constexpr size_t kEntryHeaderSize = 5;

enum class MessagingErrorKind : uint8_t {
  Store = 0,
  EmptyName = 1,
  NameTooLong = 2,
  PayloadTooLarge = 3,
  OffsetExhausted = 4,
  CorruptMetadata = 5,
  CorruptEntry = 6,
  CursorRegression = 7,  // values: the stored cursor, the cursor asked for
};
std::string_view error_text(MessagingErrorKind kind);
using MessagingError = storage::DomainError<MessagingErrorKind>;

template <class T>
using MessagingResult = Result<T, MessagingError>;
using MessagingStatus = Status<MessagingError>;

// One entry read back.
struct StreamEntry {
  uint64_t offset = 0;
  Bytes payload;
  bool operator==(const StreamEntry&) const = default;
};

// ---- Keys and values (pure functions) ----------------------------------------

// `prefix` followed by each component as a u32 big-endian length and its bytes.
// NameTooLong when a component does not fit a u32 length.
MessagingResult<Bytes> tuple_key(BytesView prefix, std::initializer_list<BytesView> components);

// The cursor key of (topic, subscription). EmptyName for an empty subscription
// (the topic is checked by its handle), NameTooLong for an over-long part.
MessagingResult<Bytes> subscription_key(BytesView topic, BytesView subscription);

// The entry value of `payload`, or PayloadTooLarge past a u32 length.
MessagingResult<Bytes> encode_entry(BytesView payload);

// The payload of an entry value (a view into it), or CorruptEntry unless the
// value is format byte 1 and a u32 LE length that the rest matches exactly.
MessagingResult<BytesView> decode_entry(BytesView value);

// True for a key under some stream's entry prefix (the stream prefix, a name
// component and ":e:") that is not exactly that prefix and 8 offset bytes.
// Such a key makes every read of its stream that reaches it fail.
bool is_malformed_entry_key(BytesView key);

// ---- Handles -----------------------------------------------------------------

// A handle on one stream, made per call. It borrows the store for its life and
// keeps no other state: two handles on one name see the same log.
class Stream {
 public:
  // EmptyName or NameTooLong for a bad name; reads and writes nothing.
  static MessagingResult<Stream> open(storage::Store& store, BytesView name);

  const Bytes& name() const { return name_; }
  const Bytes& next_key() const { return next_key_; }
  const Bytes& entry_prefix() const { return entry_prefix_; }
  // `entry_prefix` followed by `offset` as 8 big-endian bytes. Every entry key
  // a stream writes or reads from is built here.
  Bytes entry_key(uint64_t offset) const;

  // The offset the next append takes: the stored counter, 0 when absent,
  // CorruptMetadata when it is not 8 bytes.
  MessagingResult<uint64_t> next_offset() const;
  // The offset of the last entry, or nothing before the first append.
  MessagingResult<std::optional<uint64_t>> tail_offset() const;

  // Appends `payload` and gives its offset. The counter and the entry are put
  // in one commit, the counter first. CorruptMetadata, OffsetExhausted (when
  // the counter holds the u64 maximum) and PayloadTooLarge are found, in that
  // order, before any transaction begins. Nothing becomes visible on failure.
  MessagingResult<uint64_t> append(BytesView payload);

  // The first `limit` entries at or after `from`, by offset. A limit of 0 reads
  // nothing. Fails with CorruptMetadata on the first malformed entry key of the
  // stream that sorts before the point where the read stops (whether below
  // `from` or not), and with CorruptEntry on an entry value at or after `from`
  // that does not decode; whichever such key comes first in key order decides.
  // Entries after the last one returned are not examined.
  MessagingResult<std::vector<StreamEntry>> read_from(uint64_t from, uint64_t limit) const;

 protected:
  friend StagedResult<uint64_t> append_stream(storage::Transaction& tx, BytesView name, BytesView payload);

  Stream(storage::Store& store, Bytes name, Bytes base);

  // The append inside `tx`, of append and of append_stream: the offset is
  // taken from the counter as `tx` sees it (its successor put first), then
  // the encoded entry `value` is put under it. It reads and writes only
  // through `tx`.
  [[nodiscard]] StagedResult<uint64_t> append_in(storage::Transaction& tx, BytesView value) const;

  storage::Store* store_;
  Bytes name_;
  Bytes next_key_;
  Bytes entry_prefix_;
};

// The stream of a topic's name with its subscription cursors. A cursor is 0
// until first set and may lie beyond the stream's tail.
class Topic : public Stream {
 public:
  static MessagingResult<Topic> open(storage::Store& store, BytesView name);

  // The entries from the subscription's cursor on, at most `limit`; the cursor
  // is read (and checked) even for a limit of 0, and never moved.
  MessagingResult<std::vector<StreamEntry>> poll(BytesView subscription, uint64_t limit) const;
  // Moves the cursor to `offset` + 1 and gives it. OffsetExhausted when that
  // passes the u64 maximum, CursorRegression when it is below the cursor. The
  // stream is not consulted.
  MessagingResult<uint64_t> acknowledge_through(BytesView subscription, uint64_t offset);
  // Sets the cursor to any value; the old one is not read.
  MessagingStatus reset_subscription(BytesView subscription, uint64_t next_offset);
  // The cursor, 0 when never set.
  MessagingResult<uint64_t> subscription_state(BytesView subscription) const;

 private:
  explicit Topic(Stream&& stream) : Stream(std::move(stream)) {}
  MessagingResult<uint64_t> read_cursor(BytesView key) const;
};

// Appends an entry to stream `name` inside the caller's `tx` and gives its
// offset (a topic is the stream of its name); nothing is committed. Checked in
// order: EmptyName, NameTooLong, PayloadTooLarge, then the counter as `tx` sees
// it (CorruptMetadata, CounterExhausted), so appends to one stream in one
// transaction take consecutive offsets. A refused append leaves `tx` untouched.
[[nodiscard]] StagedResult<uint64_t> append_stream(storage::Transaction& tx, BytesView name, BytesView payload);

}  // namespace orvane::messaging
