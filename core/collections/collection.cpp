/*
 * Keeps collections, schema definitions, migrations, index declarations, records and index entries
 * as internal keys of one storage engine. Each key is a kind prefix followed by length-prefixed
 * components built by component_key, so everything under one collection, or one index value,
 * shares a prefix that walk_prefix can scan. A record's stored value also carries its index items,
 * so an upsert or delete can find and remove that record's old index entries without another
 * lookup. The functions that take a Transaction do the work. The overloads that take a Store wrap
 * them in in_transaction, so their writes commit together or not at all.
 */
#include "collections/collection.h"

#include <algorithm>
#include <utility>

namespace orvane::collections {

namespace {

// First byte of every encoded definition, migration, index declaration and record; each decoder
// rejects any other value.
constexpr uint8_t kFormat = 1;
// The index count is stored as a u16, so 0xFFFF is the largest count that fits.
constexpr uint64_t kMaxIndexes = 0xFFFF;
// Index names are stored behind a u16 length, so they are limited to 0xFFFF bytes.
constexpr uint64_t kMaxIndexName = 0xFFFF;
// The smallest encoded index item: u16 name length and u32 value length.
constexpr uint64_t kMinIndexItem = 6;

// Deletes the entry of every item of `indexes` for `primary_key`, in order.
CollectionStatus delete_entries(storage::Transaction& txn, BytesView collection, BytesView primary_key,
                                const std::vector<IndexValue>& indexes) {
  // Each entry key is rebuilt from the stored name and value. The first failure returns at once,
  // and deletes made before it stay in the uncommitted transaction.
  for (const IndexValue& item : indexes) {
    ORVANE_ASSIGN(Bytes key, index_entry_key(collection, item.name, item.value, primary_key));
    ORVANE_TRY(txn.delete_internal(key));
  }
  return {};
}

}  // namespace

// Only Kind::Store's text keeps a "{}" placeholder. The final return covers a value outside the
// listed kinds.
std::string_view error_text(CollectionErrorKind kind) {
  using Kind = CollectionErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::CollectionNotFound:
      return "collection does not exist";
    case Kind::IndexNotFound:
      return "index does not exist";
    case Kind::EmptyName:
      return "collection/index name must not be empty";
    case Kind::EmptyPrimaryKey:
      return "primary key must not be empty";
    case Kind::ComponentTooLarge:
      return "collection component is too large";
    case Kind::TooManyIndexes:
      return "record has too many indexes";
    case Kind::SchemaVersionNotIncreasing:
      return "schema version must increase";
    case Kind::CorruptMetadata:
      return "collection metadata is corrupt or unsupported";
    case Kind::CorruptRecord:
      return "collection record is corrupt or unsupported";
    case Kind::UniqueViolation:
      return "unique index violation";
  }
  return "unknown collection error";
}

// ---- Keys -------------------------------------------------------------------

CollectionResult<Bytes> component_key(BytesView prefix, std::initializer_list<BytesView> components) {
  // The exact length is summed first so the key is reserved once: each component costs a four-byte
  // length plus its bytes. Example: a prefix of p bytes with "users" and "42" gives p + 9 + 6 = p
  // + 15.
  uint64_t total = prefix.size();
  for (BytesView part : components) {
    // A component whose length does not fit the four-byte length field fails here, before any byte
    // is written.
    if (static_cast<uint64_t>(part.size()) > kU32Max) return fail(CollectionError::Kind::ComponentTooLarge);
    total += 4 + static_cast<uint64_t>(part.size());
  }
  Bytes key;
  key.reserve(static_cast<size_t>(total));
  key.append(prefix);
  // The lengths keep components apart, so ("ab","c") and ("a","bc") give different keys.
  for (BytesView part : components) put_key_component(key, part);
  return key;
}

CollectionResult<Bytes> meta_key(BytesView collection) { return component_key(kMetaPrefix, {collection}); }

// Both versions are fixed four-byte big-endian components, so within one collection the migration
// keys order numerically by from-version, then to-version.
CollectionResult<Bytes> migration_key(BytesView collection, uint32_t from_version, uint32_t to_version) {
  Bytes from;
  Bytes to;
  put_u32_be(from, from_version);
  put_u32_be(to, to_version);
  return component_key(kMigrationPrefix, {collection, from, to});
}

// The collection's length is part of this prefix, so a walk over "user" cannot reach the
// migrations of "users".
CollectionResult<Bytes> migration_prefix(BytesView collection) {
  return component_key(kMigrationPrefix, {collection});
}

CollectionResult<Bytes> index_meta_key(BytesView collection, BytesView index) {
  return component_key(kIndexMetaPrefix, {collection, index});
}

// The value stored under this key is the primary key, and a walk over index_value_prefix yields
// those holders.
CollectionResult<Bytes> index_entry_key(BytesView collection, BytesView index, BytesView value,
                                        BytesView primary_key) {
  return component_key(kIndexEntryPrefix, {collection, index, value, primary_key});
}

CollectionResult<Bytes> index_value_prefix(BytesView collection, BytesView index, BytesView value) {
  return component_key(kIndexEntryPrefix, {collection, index, value});
}

CollectionResult<Bytes> record_key(BytesView collection, BytesView primary_key) {
  return component_key(kRecordPrefix, {collection, primary_key});
}

CollectionResult<Bytes> record_prefix(BytesView collection) { return component_key(kRecordPrefix, {collection}); }

// ---- Stored values ----------------------------------------------------------

CollectionResult<Bytes> encode_collection_definition(const CollectionDefinition& definition) {
  // The reserve below counts 1 format byte, 4 version bytes and 4 length bytes ahead of the codec.
  if (static_cast<uint64_t>(definition.codec.size()) > kU32Max) {
    return fail(CollectionError::Kind::ComponentTooLarge);
  }
  Bytes out;
  out.reserve(9 + definition.codec.size());
  put_u8(out, kFormat);
  put_u32_le(out, definition.schema_version);
  put_lp_bytes(out, definition.codec);
  return out;
}

CollectionResult<CollectionDefinition> decode_collection_definition(BytesView value) {
  Reader r(value);
  uint8_t format = 0;
  CollectionDefinition definition;
  BytesView codec;
  // at_end is required, so trailing bytes after the codec make the definition count as corrupt.
  if (!r.u8(format) || format != kFormat || !r.u32(definition.schema_version) || !r.lp_bytes(codec) ||
      !r.at_end()) {
    return fail(CollectionError::Kind::CorruptMetadata);
  }
  definition.codec = Bytes(codec);
  return definition;
}

CollectionResult<Bytes> encode_collection_migration(const CollectionMigration& migration) {
  if (static_cast<uint64_t>(migration.codec.size()) > kU32Max) {
    return fail(CollectionError::Kind::ComponentTooLarge);
  }
  Bytes out;
  // 13 is 1 format byte, two 4-byte versions and a 4-byte codec length.
  out.reserve(13 + migration.codec.size());
  put_u8(out, kFormat);
  put_u32_le(out, migration.from_version);
  put_u32_le(out, migration.to_version);
  put_lp_bytes(out, migration.codec);
  return out;
}

CollectionResult<CollectionMigration> decode_collection_migration(BytesView value) {
  Reader r(value);
  uint8_t format = 0;
  CollectionMigration migration;
  BytesView codec;
  // A migration that does not move to a higher version is rejected on read, matching the rule that
  // migrate_collection_schema enforces on write.
  if (!r.u8(format) || format != kFormat || !r.u32(migration.from_version) || !r.u32(migration.to_version) ||
      migration.to_version <= migration.from_version || !r.lp_bytes(codec) || !r.at_end()) {
    return fail(CollectionError::Kind::CorruptMetadata);
  }
  migration.codec = Bytes(codec);
  return migration;
}

// Exactly two bytes: the format byte, then 1 for unique or 0 for not unique.
Bytes encode_index_declaration(bool unique) {
  Bytes out;
  put_u8(out, kFormat);
  put_u8(out, unique ? 1 : 0);
  return out;
}

CollectionResult<bool> decode_index_declaration(BytesView value) {
  // Any length other than 2, or a flag above 1, is corrupt, so only the two encodings decode.
  if (value.size() != 2 || static_cast<uint8_t>(value[0]) != kFormat || static_cast<uint8_t>(value[1]) > 1) {
    return fail(CollectionError::Kind::CorruptMetadata);
  }
  return static_cast<uint8_t>(value[1]) == 1;
}

// Layout: format u8, value length u32 LE, index count u16 LE, the value bytes, then for each item
// a u16 LE name length, the name, and the length-prefixed index value.
CollectionResult<Bytes> encode_record_value(BytesView value, const std::vector<IndexValue>& indexes) {
  if (static_cast<uint64_t>(value.size()) > kU32Max) return fail(CollectionError::Kind::ComponentTooLarge);
  if (static_cast<uint64_t>(indexes.size()) > kMaxIndexes) return fail(CollectionError::Kind::TooManyIndexes);
  // Every item is checked before anything is built, so a failing call never
  // holds a partly written value; the size is exact, from the caller's own data.
  uint64_t total = 7 + static_cast<uint64_t>(value.size());
  for (const IndexValue& item : indexes) {
    if (static_cast<uint64_t>(item.name.size()) > kMaxIndexName ||
        static_cast<uint64_t>(item.value.size()) > kU32Max) {
      return fail(CollectionError::Kind::ComponentTooLarge);
    }
    // Each item costs kMinIndexItem bytes of lengths plus its name and value. Example: a 100-byte
    // value with one index "email" holding 12 bytes gives 7 + 100 + 6 + 5 + 12 = 130.
    total += kMinIndexItem + item.name.size() + item.value.size();
  }
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  put_u8(out, kFormat);
  // These casts cannot truncate, because both sizes were bounded by the checks above.
  put_u32_le(out, static_cast<uint32_t>(value.size()));
  put_u16_le(out, static_cast<uint16_t>(indexes.size()));
  out.append(value);
  for (const IndexValue& item : indexes) {
    put_u16_le(out, static_cast<uint16_t>(item.name.size()));
    out.append(item.name);
    put_lp_bytes(out, item.value);
  }
  return out;
}

CollectionResult<StoredRecord> decode_record_value(BytesView value) {
  const auto corrupt = [] { return fail(CollectionError::Kind::CorruptRecord); };
  Reader r(value);
  uint8_t format = 0;
  uint32_t value_len = 0;
  uint16_t count = 0;
  BytesView body;
  // raw fails when fewer than value_len bytes remain, so an overlong stored length is reported as
  // CorruptRecord.
  if (!r.u8(format) || format != kFormat || !r.u32(value_len) || !r.u16(count) || !r.raw(value_len, body)) {
    return corrupt();
  }
  StoredRecord record;
  record.value = Bytes(body);
  // The stored count is trusted for reservation only as far as the remaining
  // bytes could hold that many items.
  record.indexes.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / kMinIndexItem)));
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t name_len = 0;
    BytesView name;
    BytesView index_value;
    // A truncated name or index value anywhere fails the whole record; no partial record is
    // returned.
    if (!r.u16(name_len) || !r.raw(name_len, name) || !r.lp_bytes(index_value)) return corrupt();
    record.indexes.push_back(IndexValue{Bytes(name), Bytes(index_value)});
  }
  // Bytes left after `count` items mean the count disagrees with the data.
  if (!r.at_end()) return corrupt();
  return record;
}

// Key faults are reported as CorruptMetadata, not CorruptRecord. Example: rest = 00 00 00 02 'a'
// 'b' reads length 2, and the size 6 equals 4 + 2, so "ab" is returned.
CollectionResult<Bytes> decode_record_primary_key(BytesView record_prefix_of_collection, BytesView record_key) {
  const auto corrupt = [] { return fail(CollectionError::Kind::CorruptMetadata); };
  if (!starts_with(record_key, record_prefix_of_collection)) return corrupt();
  BytesView rest = record_key.substr(record_prefix_of_collection.size());
  if (rest.size() < 4) return corrupt();
  uint64_t len = get_u32_be(rest.data());
  // A key with further components after the primary key fails here.
  if (static_cast<uint64_t>(rest.size()) != 4 + len) return corrupt();
  return Bytes(rest.substr(4));
}

// ---- Lookups ----------------------------------------------------------------

CollectionStatus ensure_collection(const storage::Store& store, BytesView collection) {
  // Only the existence of the meta key is tested; its value is not decoded.
  ORVANE_ASSIGN(Bytes key, meta_key(collection));
  if (!store.contains_key(key)) return fail(CollectionError::Kind::CollectionNotFound);
  return {};
}

// Reads through the transaction rather than the store, unlike ensure_collection.
CollectionStatus ensure_collection_tx(const storage::Transaction& txn, BytesView collection) {
  ORVANE_ASSIGN(Bytes key, meta_key(collection));
  if (!txn.get_internal(key)) return fail(CollectionError::Kind::CollectionNotFound);
  return {};
}

namespace {

// A missing declaration gives IndexNotFound; a malformed one gives CorruptMetadata from the
// decoder.
CollectionResult<IndexDefinition> read_index_definition(const std::optional<storage::ReadValue>& stored,
                                                        BytesView index) {
  if (!stored) return fail(CollectionError::Kind::IndexNotFound);
  ORVANE_ASSIGN(bool unique, decode_index_declaration(stored->view()));
  return IndexDefinition{Bytes(index), unique};
}

}  // namespace

CollectionResult<IndexDefinition> index_definition(const storage::Store& store, BytesView collection,
                                                   BytesView index) {
  ORVANE_ASSIGN(Bytes key, index_meta_key(collection, index));
  return read_index_definition(store.get(key), index);
}

CollectionResult<IndexDefinition> index_definition_tx(const storage::Transaction& txn, BytesView collection,
                                                      BytesView index) {
  ORVANE_ASSIGN(Bytes key, index_meta_key(collection, index));
  return read_index_definition(txn.get_internal(key), index);
}

// ---- Operations inside a transaction ----------------------------------------

CollectionStatus upsert_record(storage::Transaction& txn, BytesView collection, BytesView primary_key,
                               BytesView value, const std::vector<IndexValue>& indexes) {
  // The collection must exist in the transaction's view before anything is read or written.
  ORVANE_TRY(ensure_collection_tx(txn, collection));
  if (primary_key.empty()) return fail(CollectionError::Kind::EmptyPrimaryKey);

  ORVANE_ASSIGN(Bytes key, record_key(collection, primary_key));
  std::optional<StoredRecord> old;
  // A stored record that fails to decode stops the upsert with CorruptRecord, before any write.
  if (auto stored = txn.get_internal(key)) {
    ORVANE_ASSIGN(StoredRecord decoded, decode_record_value(stored->view()));
    old = std::move(decoded);
  }

  // Declarations and uniqueness are checked against what was stored before this
  // call only; the items of one call are never checked against each other.
  for (const IndexValue& item : indexes) {
    // Every item must name a declared index, including non-unique ones; otherwise the call fails
    // with IndexNotFound.
    ORVANE_ASSIGN(IndexDefinition definition, index_definition_tx(txn, collection, item.name));
    if (!definition.unique) continue;
    ORVANE_ASSIGN(Bytes prefix, index_value_prefix(collection, item.name, item.value));
    bool conflict = false;
    // The walk stops at the first holder other than this primary key. This record's own old entry
    // is not a conflict. Example: unique "email" has "a@x" held by "u1"; upserting u1 with "a@x"
    // passes, while u2 fails with index_name "email".
    txn.walk_prefix_internal(prefix, false, [&](BytesView, BytesView holder) {
      conflict = holder != primary_key;
      return !conflict;
    });
    if (conflict) {
      CollectionError violation(CollectionErrorKind::UniqueViolation);
      violation.index_name = Bytes(item.name);
      return err(std::move(violation));
    }
  }

  // The old entries go before the new ones are written. In the other order, an item whose name and
  // value are unchanged would be put and then deleted, losing its entry.
  if (old) ORVANE_TRY(delete_entries(txn, collection, primary_key, old->indexes));
  ORVANE_ASSIGN(Bytes encoded, encode_record_value(value, indexes));
  ORVANE_TRY(txn.put_internal(key, encoded));
  for (const IndexValue& item : indexes) {
    ORVANE_ASSIGN(Bytes entry, index_entry_key(collection, item.name, item.value, primary_key));
    // The entry's value is the primary key, which query_index_exact reads back.
    ORVANE_TRY(txn.put_internal(entry, primary_key));
  }
  return {};
}

// Returns false when no record is stored and true after removing it. The collection's existence is
// not checked.
CollectionResult<bool> delete_record(storage::Transaction& txn, BytesView collection, BytesView primary_key) {
  ORVANE_ASSIGN(Bytes key, record_key(collection, primary_key));
  auto stored = txn.get_internal(key);
  if (!stored) return false;
  // Decoded into an owned record: the view does not survive the writes below.
  ORVANE_ASSIGN(StoredRecord record, decode_record_value(stored->view()));
  // The record and all its index entries are removed in the same transaction.
  ORVANE_TRY(txn.delete_internal(key));
  ORVANE_TRY(delete_entries(txn, collection, primary_key, record.indexes));
  return true;
}

// ---- Operations on a store ----------------------------------------------------

namespace {

// Runs `body` inside a transaction of its own and commits it when `body`
// succeeds; on failure the transaction is dropped and nothing becomes visible.
template <class T, class Body>
CollectionResult<T> in_transaction(storage::Store& store, Body&& body) {
  // A failure to begin is turned into a collection error by fail_store.
  auto begun = store.begin();
  if (!begun.ok()) return fail_store(std::move(begun).error());
  storage::Transaction txn = std::move(begun).value();
  // If the body fails, the function returns before commit, so the transaction is dropped
  // uncommitted.
  ORVANE_ASSIGN(T result, body(txn));
  // A failed commit is returned as the result's error.
  ORVANE_TRY(txn.commit());
  return result;
}

}  // namespace

CollectionResult<bool> create_collection(storage::Store& store, BytesView name,
                                         const CollectionDefinition& definition) {
  // Writes directly through store.put_internal, outside in_transaction. An existing name returns
  // false and keeps its first definition.
  if (name.empty()) return fail(CollectionError::Kind::EmptyName);
  ORVANE_ASSIGN(Bytes key, meta_key(name));
  if (store.contains_key(key)) return false;
  ORVANE_ASSIGN(Bytes encoded, encode_collection_definition(definition));
  ORVANE_TRY(store.put_internal(key, encoded));
  return true;
}

CollectionResult<std::optional<CollectionDefinition>> collection_definition(const storage::Store& store,
                                                                           BytesView name) {
  ORVANE_ASSIGN(Bytes key, meta_key(name));
  auto stored = store.get(key);
  // An absent collection is a successful empty optional, unlike a corrupt definition, which fails.
  if (!stored) return std::optional<CollectionDefinition>{};
  ORVANE_ASSIGN(CollectionDefinition definition, decode_collection_definition(stored->view()));
  return std::optional<CollectionDefinition>{std::move(definition)};
}

CollectionResult<bool> migrate_collection_schema(storage::Store& store, BytesView collection,
                                                 uint32_t expected_version, uint32_t next_version,
                                                 BytesView codec) {
  ORVANE_ASSIGN(Bytes key, meta_key(collection));
  auto stored = store.get(key);
  if (!stored) return fail(CollectionError::Kind::CollectionNotFound);
  ORVANE_ASSIGN(CollectionDefinition current, decode_collection_definition(stored->view()));
  // The version test comes before the order test: a stale caller learns only
  // that its expectation did not hold.
  if (current.schema_version != expected_version) return false;
  // Example: with stored version 3 and expected 3, a next version of 3 fails here; a stored
  // version of 4 would already have returned false.
  if (next_version <= expected_version) return fail(CollectionError::Kind::SchemaVersionNotIncreasing);
  // The new definition and the migration record are written in one transaction, so they become
  // visible together.
  return in_transaction<bool>(store, [&](storage::Transaction& txn) -> CollectionResult<bool> {
    ORVANE_ASSIGN(Bytes definition, encode_collection_definition(CollectionDefinition{next_version, Bytes(codec)}));
    ORVANE_TRY(txn.put_internal(key, definition));
    // The key holds both versions, so each step of the schema history keeps its own record.
    ORVANE_ASSIGN(Bytes mkey, migration_key(collection, expected_version, next_version));
    ORVANE_ASSIGN(Bytes migration,
                  encode_collection_migration(CollectionMigration{Bytes(codec), expected_version, next_version}));
    ORVANE_TRY(txn.put_internal(mkey, migration));
    return true;
  });
}

CollectionResult<std::vector<CollectionMigration>> collection_migrations(const storage::Store& store,
                                                                        BytesView collection) {
  ORVANE_ASSIGN(Bytes prefix, migration_prefix(collection));
  std::vector<CollectionMigration> migrations;
  bool corrupt = false;
  // The first undecodable migration stops the walk, and the whole call fails without a partial
  // list.
  store.walk_prefix(prefix, false, [&](BytesView, BytesView value) {
    auto decoded = decode_collection_migration(value);
    if (!decoded.ok()) {
      corrupt = true;
      return false;
    }
    migrations.push_back(std::move(decoded).value());
    return true;
  });
  if (corrupt) return fail(CollectionError::Kind::CorruptMetadata);
  // Ordered by (from, to); stable_sort keeps the walk order for equal pairs.
  std::stable_sort(migrations.begin(), migrations.end(), [](const auto& a, const auto& b) {
    return std::pair(a.from_version, a.to_version) < std::pair(b.from_version, b.to_version);
  });
  return migrations;
}

CollectionResult<bool> define_index(storage::Store& store, BytesView collection, const IndexDefinition& definition) {
  // The collection must exist and the index name must not be empty.
  ORVANE_TRY(ensure_collection(store, collection));
  if (definition.name.empty()) return fail(CollectionError::Kind::EmptyName);
  ORVANE_ASSIGN(Bytes key, index_meta_key(collection, definition.name));
  // Redeclaring an existing index returns false and leaves its unique flag unchanged.
  if (store.contains_key(key)) return false;
  // The declaration is an ordinary internal put of a committed transaction, so it
  // is applied to the map, recorded in the change feed and counted in the quota.
  return in_transaction<bool>(store, [&](storage::Transaction& txn) -> CollectionResult<bool> {
    ORVANE_TRY(txn.put_internal(key, encode_index_declaration(definition.unique)));
    return true;
  });
}

CollectionStatus upsert_record(storage::Store& store, BytesView collection, BytesView primary_key, BytesView value,
                               const std::vector<IndexValue>& indexes) {
  // The status is wrapped in Unit because in_transaction needs a value type to return.
  return in_transaction<Unit>(store, [&](storage::Transaction& txn) -> CollectionResult<Unit> {
    ORVANE_TRY(upsert_record(txn, collection, primary_key, value, indexes));
    return Unit{};
  });
}

CollectionResult<std::optional<CollectionRecord>> get_record(const storage::Store& store, BytesView collection,
                                                             BytesView primary_key) {
  // The collection is not checked, so a missing collection and a missing record both give an empty
  // optional.
  ORVANE_ASSIGN(Bytes key, record_key(collection, primary_key));
  auto stored = store.get(key);
  if (!stored) return std::optional<CollectionRecord>{};
  ORVANE_ASSIGN(StoredRecord record, decode_record_value(stored->view()));
  return std::optional<CollectionRecord>{
      CollectionRecord{Bytes(primary_key), std::move(record.value), std::move(record.indexes)}};
}

CollectionResult<bool> delete_record(storage::Store& store, BytesView collection, BytesView primary_key) {
  // A missing record still commits the (empty) transaction.
  return in_transaction<bool>(
      store, [&](storage::Transaction& txn) { return delete_record(txn, collection, primary_key); });
}

// Primary keys are recovered from the record keys, because the stored value does not hold them.
CollectionResult<std::vector<CollectionRecord>> scan_collection(const storage::Store& store, BytesView collection) {
  ORVANE_ASSIGN(Bytes prefix, record_prefix(collection));
  std::vector<CollectionRecord> records;
  std::optional<CollectionError> failure;
  store.walk_prefix(prefix, false, [&](BytesView key, BytesView value) {
    // A bad key yields CorruptMetadata and a bad value yields CorruptRecord. The first failure
    // ends the walk, and no partial list is returned.
    auto primary_key = decode_record_primary_key(prefix, key);
    if (!primary_key.ok()) {
      failure = std::move(primary_key).error();
      return false;
    }
    auto record = decode_record_value(value);
    if (!record.ok()) {
      failure = std::move(record).error();
      return false;
    }
    records.push_back(CollectionRecord{std::move(primary_key).value(), std::move(record->value),
                                       std::move(record->indexes)});
    return true;
  });
  if (failure) return err(std::move(*failure));
  return records;
}

CollectionResult<std::vector<CollectionRecord>> query_index_exact(const storage::Store& store, BytesView collection,
                                                                  BytesView index, BytesView value) {
  // The index must be declared; the definition itself is used only as this check.
  ORVANE_TRY(index_definition(store, collection, index));
  ORVANE_ASSIGN(Bytes prefix, index_value_prefix(collection, index, value));
  // The entry's value names the record; the primary key inside its key is not read.
  std::vector<Bytes> primary_keys;
  // Holders are collected first, so the get_record lookups run after the walk rather than during
  // it.
  store.walk_prefix(prefix, false, [&](BytesView, BytesView holder) {
    primary_keys.emplace_back(holder);
    return true;
  });
  std::vector<CollectionRecord> records;
  for (const Bytes& primary_key : primary_keys) {
    ORVANE_ASSIGN(std::optional<CollectionRecord> record, get_record(store, collection, primary_key));
    // An entry whose record is missing is skipped without an error.
    if (record) records.push_back(std::move(*record));
  }
  // The result is ordered by primary-key bytes, whatever order the entries were walked in.
  std::stable_sort(records.begin(), records.end(),
                   [](const CollectionRecord& a, const CollectionRecord& b) { return a.primary_key < b.primary_key; });
  return records;
}

}  // namespace orvane::collections
