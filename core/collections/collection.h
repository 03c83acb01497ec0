#pragma once
// Collections: named sets of records with a schema version, recorded schema
// migrations and secondary (optionally unique) indexes, all kept as ordinary
// values under the internal key family 0xFF "mlx:col:".
//
// The store never interprets record values, index values or codec bytes; index
// values are supplied by the caller with every record write. Every write of a
// collection operation goes through one engine transaction, so a failed call
// leaves the committed state as it was.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::collections {

// One secondary-index value carried by a record.
struct IndexValue {
  Bytes name;
  Bytes value;
  bool operator==(const IndexValue&) const = default;
};

// The stored form of one record: its value and the index list as the writer
// supplied it (order kept, repeated names allowed).
struct StoredRecord {
  Bytes value;
  std::vector<IndexValue> indexes;
  bool operator==(const StoredRecord&) const = default;
};

struct CollectionDefinition {
  uint32_t schema_version = 0;
  Bytes codec;
  bool operator==(const CollectionDefinition&) const = default;
};

// One schema change; a stored migration always has to_version > from_version.
struct CollectionMigration {
  Bytes codec;
  uint32_t from_version = 0;
  uint32_t to_version = 0;
  bool operator==(const CollectionMigration&) const = default;
};

struct IndexDefinition {
  Bytes name;
  bool unique = false;
  bool operator==(const IndexDefinition&) const = default;
};

// A record as the reads return it.
struct CollectionRecord {
  Bytes primary_key;
  Bytes value;
  std::vector<IndexValue> indexes;
  bool operator==(const CollectionRecord&) const = default;
};

// The error of every collection codec, lookup and operation.
enum class CollectionErrorKind : uint8_t {
  Store = 0,
  CollectionNotFound = 1,
  IndexNotFound = 2,
  EmptyName = 3,
  EmptyPrimaryKey = 4,
  ComponentTooLarge = 5,
  TooManyIndexes = 6,
  SchemaVersionNotIncreasing = 7,
  CorruptMetadata = 8,
  CorruptRecord = 9,
  UniqueViolation = 10,
};
std::string_view error_text(CollectionErrorKind kind);

struct UniqueViolationDetail {
  Bytes index_name;  // UniqueViolation: the name of the violated index (carried, not shown)
};
using CollectionError = storage::DomainError<CollectionErrorKind, UniqueViolationDetail>;

template <class T>
using CollectionResult = Result<T, CollectionError>;
using CollectionStatus = Status<CollectionError>;

// ---- Keys -------------------------------------------------------------------

inline constexpr std::string_view kMetaPrefix{"\xFFmlx:col:meta:", 14};
inline constexpr std::string_view kMigrationPrefix{"\xFFmlx:col:migration:", 19};
inline constexpr std::string_view kIndexMetaPrefix{"\xFFmlx:col:index-meta:", 20};
inline constexpr std::string_view kIndexEntryPrefix{"\xFFmlx:col:index:", 15};
inline constexpr std::string_view kRecordPrefix{"\xFFmlx:col:record:", 16};

// The prefix followed by each component as a u32 big-endian length and its
// bytes. ComponentTooLarge when a component is longer than 4,294,967,295 bytes;
// the lengths are checked in order before anything is built.
[[nodiscard]] CollectionResult<Bytes> component_key(BytesView prefix, std::initializer_list<BytesView> components);

[[nodiscard]] CollectionResult<Bytes> meta_key(BytesView collection);
[[nodiscard]] CollectionResult<Bytes> migration_key(BytesView collection, uint32_t from_version, uint32_t to_version);
[[nodiscard]] CollectionResult<Bytes> migration_prefix(BytesView collection);
[[nodiscard]] CollectionResult<Bytes> index_meta_key(BytesView collection, BytesView index);
[[nodiscard]] CollectionResult<Bytes> index_entry_key(BytesView collection, BytesView index, BytesView value,
                                                      BytesView primary_key);
[[nodiscard]] CollectionResult<Bytes> index_value_prefix(BytesView collection, BytesView index, BytesView value);
[[nodiscard]] CollectionResult<Bytes> record_key(BytesView collection, BytesView primary_key);
[[nodiscard]] CollectionResult<Bytes> record_prefix(BytesView collection);

// ---- Stored values ----------------------------------------------------------

// Format byte 1, u32 schema version, u32 codec length, codec bytes.
[[nodiscard]] CollectionResult<Bytes> encode_collection_definition(const CollectionDefinition& definition);
// CorruptMetadata unless the value is exactly the layout above.
[[nodiscard]] CollectionResult<CollectionDefinition> decode_collection_definition(BytesView value);

// Format byte 1, u32 from, u32 to, u32 codec length, codec bytes. The versions
// are written as given, without checking their order.
[[nodiscard]] CollectionResult<Bytes> encode_collection_migration(const CollectionMigration& migration);
// CorruptMetadata unless the value is exactly the layout above with to > from.
[[nodiscard]] CollectionResult<CollectionMigration> decode_collection_migration(BytesView value);

// The two-byte index declaration [1, unique].
[[nodiscard]] Bytes encode_index_declaration(bool unique);
// The unique flag of a declaration; CorruptMetadata unless it is [1, 0] or [1, 1].
[[nodiscard]] CollectionResult<bool> decode_index_declaration(BytesView value);

// Format byte 1, u32 value length, u16 index count, the value, then per index a
// u16 name length, the name, a u32 value length and the value.
// ComponentTooLarge for a value or index value over 4,294,967,295 bytes or an
// index name of 65,536 bytes or more; TooManyIndexes for more than 65,535 items.
[[nodiscard]] CollectionResult<Bytes> encode_record_value(BytesView value, const std::vector<IndexValue>& indexes);
// CorruptRecord for a short value, another format byte, lengths that run past
// the end, or trailing bytes.
[[nodiscard]] CollectionResult<StoredRecord> decode_record_value(BytesView value);

// The primary key of a record key under `record_prefix_of_collection` (record
// prefix + [C]); CorruptMetadata when the key is not of that form.
[[nodiscard]] CollectionResult<Bytes> decode_record_primary_key(BytesView record_prefix_of_collection,
                                                                 BytesView record_key);

// ---- Lookups ----------------------------------------------------------------
// The plain forms read the committed map; the _tx forms read through the given
// transaction and see its own earlier writes.

// CollectionNotFound unless a definition is stored (it is not decoded).
[[nodiscard]] CollectionStatus ensure_collection(const storage::Store& store, BytesView collection);
[[nodiscard]] CollectionStatus ensure_collection_tx(const storage::Transaction& txn, BytesView collection);

// IndexNotFound when undeclared, CorruptMetadata for a bad declaration.
[[nodiscard]] CollectionResult<IndexDefinition> index_definition(const storage::Store& store, BytesView collection,
                                                                 BytesView index);
[[nodiscard]] CollectionResult<IndexDefinition> index_definition_tx(const storage::Transaction& txn,
                                                                    BytesView collection, BytesView index);

// ---- Operations on a store ----------------------------------------------------

// Writes the definition of a new collection. False (nothing written) when the
// collection already has one; the stored definition is left as it is.
[[nodiscard]] CollectionResult<bool> create_collection(storage::Store& store, BytesView name,
                                                       const CollectionDefinition& definition);

// The stored definition, or nothing when the collection was never created.
[[nodiscard]] CollectionResult<std::optional<CollectionDefinition>> collection_definition(const storage::Store& store,
                                                                                         BytesView name);

// Compare-and-set of the schema version: false (nothing written) when the stored
// version is not `expected_version`; otherwise stores the new definition and a
// migration record in one transaction. The codec replaces the stored one.
[[nodiscard]] CollectionResult<bool> migrate_collection_schema(storage::Store& store, BytesView collection,
                                                               uint32_t expected_version, uint32_t next_version,
                                                               BytesView codec);

// Every migration of the collection, ascending by (from, to).
[[nodiscard]] CollectionResult<std::vector<CollectionMigration>> collection_migrations(const storage::Store& store,
                                                                                      BytesView collection);

// Declares an index through a committed transaction. False (nothing written)
// when it was declared before; the first unique flag stays.
[[nodiscard]] CollectionResult<bool> define_index(storage::Store& store, BytesView collection,
                                                  const IndexDefinition& definition);

// Writes a record and its index entries, replacing the whole previous record and
// every entry it had, in one transaction of its own.
[[nodiscard]] CollectionStatus upsert_record(storage::Store& store, BytesView collection, BytesView primary_key,
                                             BytesView value, const std::vector<IndexValue>& indexes);

// The committed record, or nothing. Neither the collection nor the key is checked.
[[nodiscard]] CollectionResult<std::optional<CollectionRecord>> get_record(const storage::Store& store,
                                                                           BytesView collection,
                                                                           BytesView primary_key);

// Removes a record and its entries; false when there was none (an empty
// transaction is still committed).
[[nodiscard]] CollectionResult<bool> delete_record(storage::Store& store, BytesView collection,
                                                   BytesView primary_key);

// Every record of the collection in key order: shorter primary keys first, equal
// lengths in unsigned byte order.
[[nodiscard]] CollectionResult<std::vector<CollectionRecord>> scan_collection(const storage::Store& store,
                                                                              BytesView collection);

// The records whose entry in `index` has exactly `value`, ascending by primary
// key as unsigned bytes. Entries whose record has gone are skipped.
[[nodiscard]] CollectionResult<std::vector<CollectionRecord>> query_index_exact(const storage::Store& store,
                                                                                BytesView collection,
                                                                                BytesView index, BytesView value);

// ---- Operations inside a caller's transaction --------------------------------
// Same checks, order, keys and values as the store forms, but they neither begin
// nor commit: every read goes through `txn`, so they see its earlier writes. On
// failure, writes already added stay in `txn`; the caller must not commit it.

[[nodiscard]] CollectionStatus upsert_record(storage::Transaction& txn, BytesView collection, BytesView primary_key,
                                             BytesView value, const std::vector<IndexValue>& indexes);

// False when no record is there; nothing is added to the transaction then.
[[nodiscard]] CollectionResult<bool> delete_record(storage::Transaction& txn, BytesView collection,
                                                   BytesView primary_key);

}  // namespace orvane::collections
