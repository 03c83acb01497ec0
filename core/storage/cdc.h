#pragma once
// Change records: one internal pair per put or delete of a committing
// transaction, written into that same transaction so that a change becomes
// visible exactly when the data does.
//
// Key (28 bytes): 0xFF "mlx:cdc:change:", tx_id u64 big-endian, sequence u32
// big-endian. Value (format 1, little endian): 1, tx_id u64, sequence u32, kind
// u8 (0 put, 1 delete), key length u32, key, presence u8, and for a put
// value_len u64 and the 32-byte SHA-256 of the value.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "storage/engine.h"
#include "storage/errors.h"

namespace orvane::storage::cdc {

// The prefix of every change key (16 bytes).
inline constexpr std::string_view kChangePrefix{"\xFFmlx:cdc:change:", 16};
inline constexpr size_t kChangeKeySize = 28;

enum class ChangeKind : uint8_t { Put = 0, Delete = 1 };

struct ChangeRecord {
  uint64_t tx_id = 0;
  uint32_t sequence = 0;
  ChangeKind kind = ChangeKind::Put;
  Bytes key;
  std::optional<uint64_t> value_len;
  std::optional<Sha256Digest> value_sha256;

  bool operator==(const ChangeRecord&) const = default;
};

struct ChangeFeedError {
  enum class Kind : uint8_t { Store = 0, Corrupt = 1, FieldTooLarge = 2 };
  Kind kind;
  EngineError store{};  // Store: the wrapped engine error

  static ChangeFeedError corrupt() { return ChangeFeedError{Kind::Corrupt}; }
  static ChangeFeedError wrap(EngineError e) { return ChangeFeedError{Kind::Store, std::move(e)}; }
  std::string message() const;
};

template <class T>
using ChangeResult = Result<T, ChangeFeedError>;

// The 28-byte key of change `sequence` of transaction `tx_id`.
Bytes change_key(uint64_t tx_id, uint32_t sequence);
// The 24-byte prefix shared by the change keys of one transaction.
Bytes change_tx_prefix(uint64_t tx_id);
// True when `key` lies under the change-feed prefix (such keys are never recorded).
inline bool is_change_key(BytesView key) { return starts_with(key, kChangePrefix); }

// The value bytes of `record`. FieldTooLarge for a key past the u32 maximum;
// Corrupt when exactly one of value_len and value_sha256 is present.
ChangeResult<Bytes> encode_change(const ChangeRecord& record);
// Decodes a stored change value; every malformation is Corrupt.
ChangeResult<ChangeRecord> decode_change(BytesView bytes);

// The decoder's bounds-checked reader.
class Cursor {
 public:
  explicit Cursor(BytesView data) : data_(data) {}
  ChangeResult<uint8_t> u8();
  // A u32 little-endian length, then that many bytes.
  ChangeResult<BytesView> bytes();
  ChangeResult<BytesView> fixed(uint64_t n);
  uint64_t remaining() const { return data_.size() - pos_; }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// Records the operations `tx` holds when called (not the change records this
// adds) as change pairs written through tx.put_internal. Keys under the change
// prefix are skipped and take no sequence. Errors of the internal puts come back
// unchanged; an encoding failure is InvalidOperation.
EngineStatus stage_changes(Transaction& tx);

}  // namespace orvane::storage::cdc
