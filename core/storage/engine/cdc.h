#pragma once
// Change records: one internal pair per put or delete of a committing
// transaction, written into that same transaction so that a change becomes
// visible exactly when the data does.
//
// Key (28 bytes): 0xFF "mlx:cdc:change:", tx_id u64 big-endian, sequence u32
// big-endian. Value: see change_value.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"
#include "storage/memory/change_value.h"
#include "storage/memory/tx_keyed.h"

namespace orvane::storage::cdc {

// The prefix of every change key (16 bytes).
inline constexpr std::string_view kChangePrefix = kChangeKeys.prefix;
inline constexpr size_t kChangeKeySize = kChangeKeys.key_size;

struct ChangeRecord {
  uint64_t tx_id = 0;
  uint32_t sequence = 0;
  ChangeKind kind = ChangeKind::Put;
  Bytes key;
  std::optional<uint64_t> value_len;
  std::optional<Sha256Digest> value_sha256;

  bool operator==(const ChangeRecord&) const = default;
};

enum class ChangeFeedErrorKind : uint8_t { Store = 0, Corrupt = 1, FieldTooLarge = 2 };
std::string_view error_text(ChangeFeedErrorKind kind);
using ChangeFeedError = DomainError<ChangeFeedErrorKind>;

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
// Whether decode_change accepts `bytes` (without copying anything).
bool change_decodes(BytesView bytes);

// Records the operations `tx` holds when called (not the change records this
// adds) as change pairs written through tx.put_internal. Keys under the change
// prefix are skipped and take no sequence. Errors of the internal puts come back
// unchanged; an encoding failure is InvalidOperation.
EngineStatus stage_changes(Transaction& tx);

// ---- Reading the feed ----------------------------------------------------------
//
// Readers keep their own position: the id of the last transaction they have
// seen. A record that does not decode fails a read that reaches it, and also a
// read that skips it on the way to its position.

// Up to `limit` records (none for a limit of 0) of the transactions after
// `after` (from the first when absent), in commit order: by tx id, then
// sequence. A page may end inside one transaction's records; passing that
// transaction's id as the next `after` skips the rest of them (read a
// transaction whole with changes_for_transaction). Seeks to its position and
// visits only the records it returns.
[[nodiscard]] ChangeResult<std::vector<ChangeRecord>> changes_after(Store& store, std::optional<uint64_t> after,
                                                                    uint64_t limit);

// Every record of transaction `tx_id`, by sequence; empty when it has none.
[[nodiscard]] ChangeResult<std::vector<ChangeRecord>> changes_for_transaction(const Store& store, uint64_t tx_id);

// Deletes the oldest records, up to `limit` of them (none for a limit of 0),
// of transactions up to `through`, in one transaction of its own that records
// no changes (nothing is begun when there is nothing to delete). Walks from the
// first record and stops at the first record past `through` or at the limit; a
// record met on the way that does not decode fails the call before anything is
// deleted. Gives the number of records deleted.
[[nodiscard]] ChangeResult<uint64_t> prune_changes_through(Store& store, uint64_t through, uint64_t limit);

}  // namespace orvane::storage::cdc
