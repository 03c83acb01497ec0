/*
 * Stores content-addressed objects in the key-value store: each object's data sits under the data
 * prefix keyed by the SHA-256 of its content, optional metadata sits under the meta prefix with
 * the same id, and named references in namespaces map a name to an id. Functions taking a
 * Transaction only stage their writes in the caller's transaction, while those taking a Store
 * begin and commit their own. Reads go through read_content, which decodes the data value and is
 * followed by count_read for the bytes handed out. The two sweeps first gather every id some
 * reference names, then walk the data keys and delete the chosen objects' data and metadata in one
 * commit.
 */
#include "objects/objects.h"

#include <algorithm>
#include <cstring>

namespace orvane::objects {

using storage::EngineError;
using storage::Store;
using storage::Transaction;

std::string_view error_text(ObjectErrorKind kind) {
  using Kind = ObjectErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::NotFound:
      return "object does not exist";
    case Kind::TooLarge:
      return "object is too large";
    case Kind::CorruptData:
      return "object data is corrupt or unsupported";
    case Kind::CorruptReference:
      return "object reference is corrupt";
    case Kind::EmptyReferenceName:
      return "object reference namespace/name must not be empty";
    case Kind::ReferenceNameTooLong:
      return "object reference namespace/name is too long";
    case Kind::InvalidMetadata:
      return "object metadata is too large or invalid";
    case Kind::DuplicateMetadataKey:
      return "object metadata contains a duplicate key";
    case Kind::CorruptMetadata:
      return "object metadata is corrupt or unsupported";
    case Kind::InvalidExpiry:
      return "object metadata expires_at_unix must be a decimal integer of Unix seconds: an optional + or - and "
             "ASCII digits, within the signed 64-bit range";
  }
  return "object error";
}

namespace {

// The reference-name checks shared by every builder: emptiness first, then the
// u32 length field.
Status<ObjectError> check_reference_part(BytesView part) {
  // Emptiness is tested before length, so an empty part always reports EmptyReferenceName.
  if (part.empty()) return fail(ObjectError::Kind::EmptyReferenceName);
  if (part.size() > kU32Max) return fail(ObjectError::Kind::ReferenceNameTooLong);
  return {};
}

// The identifiers that references of any namespace name, sorted and distinct.
// Every reference value must be exactly 32 bytes.
ObjectResult<std::vector<ObjectId>> named_ids(const Store& store) {
  // The walk covers every namespace and stops at the first value of the wrong size, and that value
  // fails the whole call even if earlier ones were fine.
  std::vector<ObjectId> ids;
  bool corrupt = false;
  store.walk_prefix(kRefPrefix, false, [&](BytesView, BytesView value) {
    if (value.size() != kObjectIdSize) {
      corrupt = true;
      return false;
    }
    ids.push_back(id_from_view(value));
    return true;
  });
  if (corrupt) return fail(ObjectError::Kind::CorruptReference);
  // Sorting lets contains_id binary-search, and unique collapses several names pointing at one id,
  // so a sweep's referenced count is of distinct ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The "expires_at_unix" pair of a normalised (key-sorted) list, or nullptr.
const MetadataPair* expiry_pair(const Metadata& sorted) {
  // The binary search is only valid because normalize_metadata sorted the pairs by key and
  // rejected duplicates, so there is at most one match.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), kExpiresAtKey,
                             [](const MetadataPair& p, BytesView k) { return BytesView(p.first) < k; });
  if (it == sorted.end() || it->first != kExpiresAtKey) return nullptr;
  return &*it;
}

bool contains_id(const std::vector<ObjectId>& sorted, const ObjectId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// Deletes the data and metadata keys of every object of `ids` in one transaction
// and commits it.
Status<ObjectError> remove_objects(Store& store, const std::vector<ObjectId>& ids) {
  // A failing delete returns before the commit is reached, so no deletion from the batch is
  // committed.
  auto begun = store.begin();
  if (!begun) return fail_store(std::move(begun).error());
  Transaction tx = std::move(begun).value();
  for (const ObjectId& id : ids) {
    if (auto s = tx.delete_internal(object_key(id)); !s) return fail_store(std::move(s).error());
    if (auto s = tx.delete_internal(metadata_key(id)); !s) return fail_store(std::move(s).error());
  }
  if (auto s = tx.commit(); !s) return fail_store(std::move(s).error());
  return {};
}

// Called even when nothing was removed, so every sweep that gets this far counts one run.
void count_sweep(Store& store, uint64_t removed) {
  storage::StoreMetrics::add(store.metrics().object_gc_runs, 1);
  storage::StoreMetrics::add(store.metrics().object_gc_removed, removed);
}

// Looks up and checks the data value of `id` without counting a read. Object
// keys lie outside the change feed, so their values are bytes of the general
// map, and the view of the content lasts until the next commit.
ObjectResult<std::optional<BytesView>> read_content(const Store& store, const ObjectId& id) {
  // An absent key gives an empty optional rather than an error; a present value that does not
  // decode gives CorruptData.
  const std::optional<BytesView> value = store.map().find(object_key(id));
  if (!value) return std::optional<BytesView>{};
  ORVANE_ASSIGN(BytesView content, decode_object(*value));
  return std::optional<BytesView>{content};
}

// Callers pass the number of bytes actually handed back, which for a chunk read is the chunk size,
// not the object size.
void count_read(uint64_t bytes) {
  storage::object_reads().fetch_add(1);
  storage::object_bytes_read().fetch_add(bytes);
}

}  // namespace

// ---- Keys and values --------------------------------------------------------

ObjectId object_id(BytesView content) { return sha256(content); }

ObjectId id_from_view(BytesView bytes) { return fixed_id_from<ObjectId>(bytes); }

// The key is the prefix followed by the 32 raw id bytes; the sweeps treat any data key of another
// length as corrupt.
Bytes object_key(const ObjectId& id) { return prefixed_key(kDataPrefix, id_view(id)); }
Bytes metadata_key(const ObjectId& id) { return prefixed_key(kMetaPrefix, id_view(id)); }

// The value is format byte 1, the content length as 8 little-endian bytes, then the content; "abc"
// becomes 01, 03 00 00 00 00 00 00 00, then the three bytes, twelve bytes in all.
Bytes encode_object(BytesView content) {
  Bytes value;
  value.reserve(kDataHeaderSize + content.size());
  put_u8(value, 1);
  put_u64_le(value, content.size());
  value.append(content);
  return value;
}

ObjectResult<BytesView> decode_object(BytesView value) {
  if (value.size() < kDataHeaderSize || static_cast<uint8_t>(value[0]) != 1) {
    return fail(ObjectError::Kind::CorruptData);
  }
  uint64_t length = get_u64_le(value.data() + 1);
  // The stored length must match the remaining bytes exactly, so both trailing and missing bytes
  // are CorruptData; the returned view points into `value`.
  if (length != value.size() - kDataHeaderSize) return fail(ObjectError::Kind::CorruptData);
  return value.substr(kDataHeaderSize);
}

// The key is the reference prefix, then ns and name each as a 4-byte big-endian length and its
// bytes; for ns "a" and name "bc" that adds 00 00 00 01 'a' 00 00 00 02 'b' 'c'.
ObjectResult<Bytes> reference_key(BytesView ns, BytesView name) {
  // Both parts are tested for emptiness before either is tested for length.
  if (ns.empty() || name.empty()) return fail(ObjectError::Kind::EmptyReferenceName);
  ORVANE_TRY(check_reference_part(ns));
  ORVANE_TRY(check_reference_part(name));
  Bytes key;
  key.reserve(kRefPrefix.size() + 8 + ns.size() + name.size());
  key.append(kRefPrefix);
  put_key_component(key, ns);
  put_key_component(key, name);
  return key;
}

// Because the namespace's length is encoded before its bytes, a walk under this prefix for "a"
// cannot pick up references of namespace "ab".
ObjectResult<Bytes> reference_namespace_prefix(BytesView ns) {
  ORVANE_TRY(check_reference_part(ns));
  Bytes prefix;
  prefix.reserve(kRefPrefix.size() + 4 + ns.size());
  prefix.append(kRefPrefix);
  put_key_component(prefix, ns);
  return prefix;
}

ObjectResult<Bytes> decode_reference_name(BytesView key, BytesView ns) {
  ORVANE_ASSIGN(Bytes prefix, reference_namespace_prefix(ns));
  if (!starts_with(key, prefix)) return fail(ObjectError::Kind::CorruptReference);
  BytesView rest = key.substr(prefix.size());
  // After the namespace prefix the rest must be exactly one length field and that many name bytes;
  // anything shorter or longer is CorruptReference.
  if (rest.size() < 4) return fail(ObjectError::Kind::CorruptReference);
  uint64_t length = get_u32_be(rest.data());
  if (length != rest.size() - 4) return fail(ObjectError::Kind::CorruptReference);
  return Bytes(rest.substr(4));
}

ObjectResult<Metadata> normalize_metadata(Metadata pairs) {
  // An empty list is returned without any checks.
  if (pairs.empty()) return pairs;
  // Sorting first puts equal keys next to each other, so the duplicate test only compares
  // neighbours; errors are therefore reported in key order, not input order.
  std::sort(pairs.begin(), pairs.end(),
            [](const MetadataPair& a, const MetadataPair& b) { return a.first < b.first; });
  uint64_t total = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    if (key.empty() || key.size() > kMaxMetadataKey || value.size() > kMaxMetadataValue) {
      return fail(ObjectError::Kind::InvalidMetadata);
    }
    if (i > 0 && key == pairs[i - 1].first) return fail(ObjectError::Kind::DuplicateMetadataKey);
    // Each pair adds at most 4096 + 65536 bytes, so the sum cannot wrap.
    total += static_cast<uint64_t>(key.size()) + value.size();
  }
  if (total > kMaxMetadataTotal) return fail(ObjectError::Kind::InvalidMetadata);
  return pairs;
}

// Layout: format byte 1, the pair count as u32 LE, then per pair the key and value lengths as u32
// LE followed by the key and value bytes; one pair ("k", "v") takes 5 + 8 + 2 = 15 bytes.
ObjectResult<Bytes> encode_metadata(const Metadata& pairs) {
  if (pairs.size() > kU32Max) return fail(ObjectError::Kind::InvalidMetadata);
  uint64_t size = 5;
  for (const auto& [key, value] : pairs) {
    if (key.size() > kU32Max || value.size() > kU32Max) return fail(ObjectError::Kind::InvalidMetadata);
    size += 8 + static_cast<uint64_t>(key.size()) + value.size();
  }
  Bytes out;
  out.reserve(size);
  put_u8(out, 1);
  put_u32_le(out, static_cast<uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    put_u32_le(out, static_cast<uint32_t>(key.size()));
    put_u32_le(out, static_cast<uint32_t>(value.size()));
    out.append(key);
    out.append(value);
  }
  return out;
}

ObjectResult<Metadata> decode_metadata(BytesView value) {
  Reader r(value);
  uint8_t format = 0;
  uint32_t count = 0;
  // A short read, a format byte other than 1 or a missing count all give CorruptMetadata.
  if (!r.u8(format) || format != 1 || !r.u32(count)) return fail(ObjectError::Kind::CorruptMetadata);
  Metadata pairs;
  // Every entry takes at least its 8 length bytes, so the value's own length
  // bounds how many entries can be real, whatever the stored count claims.
  pairs.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / 8)));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t k = 0, v = 0;
    BytesView key, val;
    if (!r.u32(k) || !r.u32(v) || !r.raw(k, key) || !r.raw(v, val)) {
      return fail(ObjectError::Kind::CorruptMetadata);
    }
    pairs.emplace_back(Bytes(key), Bytes(val));
  }
  // Leftover bytes after the counted pairs are corrupt as well.
  if (!r.at_end()) return fail(ObjectError::Kind::CorruptMetadata);
  // The decoded list is normalised again, so a stored value with a duplicate or oversized key
  // fails with that kind rather than CorruptMetadata.
  return normalize_metadata(std::move(pairs));
}

// Accepts one optional sign followed by at least one ASCII digit, with leading zeros allowed and
// no whitespace; "", "+" and "-" all give nothing.
std::optional<int64_t> parse_expiry(BytesView value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) {
    negative = value[pos] == '-';
    ++pos;
  }
  if (pos == value.size()) return std::nullopt;
  // Accumulate towards the sign so that -2^63 parses without overflow.
  int64_t result = 0;
  for (; pos < value.size(); ++pos) {
    char c = value[pos];
    if (c < '0' || c > '9') return std::nullopt;
    int64_t digit = c - '0';
    if (negative) {
      // For "-9223372036854775808" the last step has result -922337203685477580 and digit 8;
      // (INT64_MIN + 8) / 10 truncates to the same value, so the test passes and the result lands
      // exactly on INT64_MIN.
      if (result < (INT64_MIN + digit) / 10) return std::nullopt;
      result = result * 10 - digit;
    } else {
      if (result > (INT64_MAX - digit) / 10) return std::nullopt;
      result = result * 10 + digit;
    }
  }
  return result;
}

Status<ObjectError> check_expiry(const Metadata& normalized) {
  const MetadataPair* expiry = expiry_pair(normalized);
  // Only the expires_at_unix value is checked, and a list without it passes.
  if (expiry != nullptr && !parse_expiry(expiry->second)) return fail(ObjectError::Kind::InvalidExpiry);
  return {};
}

// ---- Shared transaction steps -----------------------------------------------

storage::EngineResult<bool> write_object_data(Transaction& tx, const ObjectId& id, BytesView content) {
  Bytes key = object_key(id);
  // When the data key already exists as the transaction sees it, nothing is written and false is
  // returned; true means this call staged the data.
  if (tx.get_internal(key)) return false;
  ORVANE_TRY(tx.put_internal(key, encode_object(content)));
  return true;
}

storage::EngineStatus write_reference(Transaction& tx, BytesView ref_key, const ObjectId& id) {
  // Any id already stored under the name is overwritten.
  return tx.put_internal(ref_key, id_view(id));
}

storage::EngineResult<bool> remove_reference(Transaction& tx, BytesView ref_key) {
  // An absent reference gives false and stages nothing.
  if (!tx.get_internal(ref_key)) return false;
  ORVANE_TRY(tx.delete_internal(ref_key));
  return true;
}

// ---- Operations inside a caller's transaction ----------------------------------

ObjectResult<ObjectId> put_object(Transaction& tx, BytesView content) {
  // Unlike the store-level put, this writes no metadata and updates no metrics.
  ObjectId id = object_id(content);
  if (auto w = write_object_data(tx, id, content); !w) return fail_store(std::move(w).error());
  return id;
}

Status<ObjectError> link_object(Transaction& tx, BytesView ns, BytesView name, const ObjectId& id) {
  // Existence is judged as the transaction sees it and before the names are checked, so a missing
  // object with a bad name reports NotFound.
  if (!tx.get_internal(object_key(id))) return fail(ObjectError::Kind::NotFound);
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  if (auto s = write_reference(tx, key, id); !s) return fail_store(std::move(s).error());
  return {};
}

ObjectResult<ObjectId> put_linked_object(Transaction& tx, BytesView content, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(ObjectId id, put_object(tx, content));
  // If linking fails, the data put from the line above stays staged in `tx`.
  ORVANE_TRY(link_object(tx, ns, name, id));
  return id;
}

ObjectResult<bool> unlink_object(Transaction& tx, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  auto removed = remove_reference(tx, key);
  if (!removed) return fail_store(std::move(removed).error());
  return *removed;
}

// ---- Store operations ---------------------------------------------------------

ObjectResult<ObjectId> put_object_with_metadata(Store& store, BytesView content, Metadata metadata) {
  // Metadata is validated even when the object turns out to exist already.
  ORVANE_ASSIGN(Metadata normalized, normalize_metadata(std::move(metadata)));
  ORVANE_TRY(check_expiry(normalized));
  ObjectId id = object_id(content);
  // An object that is already stored returns at once: its metadata is not replaced, no transaction
  // begins and no metrics are counted.
  if (store.contains_key(object_key(id))) return id;
  Bytes meta_value;
  if (!normalized.empty()) {
    ORVANE_ASSIGN(meta_value, encode_metadata(normalized));
  }

  // Data and metadata commit together: a failure leaves neither behind, so a
  // retry of the same put can still store the metadata.
  auto begun = store.begin();
  if (!begun) return fail_store(std::move(begun).error());
  Transaction tx = std::move(begun).value();
  if (auto w = write_object_data(tx, id, content); !w) return fail_store(std::move(w).error());
  if (!normalized.empty()) {
    if (auto s = tx.put_internal(metadata_key(id), meta_value); !s) return fail_store(std::move(s).error());
  }
  if (auto s = tx.commit(); !s) return fail_store(std::move(s).error());

  // The metrics count only puts that committed.
  storage::StoreMetrics::add(store.metrics().object_puts, 1);
  storage::StoreMetrics::add(store.metrics().object_bytes_written, content.size());
  return id;
}

ObjectResult<ObjectId> put_object(Store& store, BytesView content) {
  return put_object_with_metadata(store, content, {});
}

ObjectResult<std::optional<BytesView>> get_object(const Store& store, const ObjectId& id) {
  ORVANE_ASSIGN(std::optional<BytesView> content, read_content(store, id));
  // Absent objects count no read.
  if (content) count_read(content->size());
  return content;
}

ObjectResult<std::optional<BytesView>> get_object_chunk(const Store& store, const ObjectId& id, uint64_t offset,
                                                        uint64_t limit) {
  ORVANE_ASSIGN(std::optional<BytesView> content, read_content(store, id));
  if (!content) return content;
  uint64_t size = content->size();
  uint64_t start = std::min(offset, size);
  // Start is clamped to the size and the sum is guarded against overflow; with size 10, offset 4
  // and limit 100 the chunk is bytes 4 to 10, and an offset of 20 gives an empty view.
  uint64_t end = limit > UINT64_MAX - start ? size : std::min(size, start + limit);
  count_read(end - start);
  return std::optional<BytesView>{content->substr(static_cast<size_t>(start), static_cast<size_t>(end - start))};
}

ObjectResult<std::optional<ObjectInfo>> object_info(const Store& store, const ObjectId& id) {
  ORVANE_ASSIGN(std::optional<BytesView> content, read_content(store, id));
  if (!content) return std::optional<ObjectInfo>{};
  // The read counts even when the metadata then fails to decode.
  count_read(content->size());
  ObjectInfo info;
  info.id = id;
  info.size = content->size();
  // Without a metadata key the info carries an empty list.
  if (const auto meta = store.get(metadata_key(id))) {
    ORVANE_ASSIGN(info.metadata, decode_metadata(meta->view()));
  }
  return std::optional<ObjectInfo>{std::move(info)};
}

ObjectResult<bool> verify_object(const Store& store, const ObjectId& id) {
  ORVANE_ASSIGN(std::optional<BytesView> content, read_content(store, id));
  // Gives false both for an absent object and for content whose hash no longer matches its id.
  if (!content) return false;
  count_read(content->size());
  return sha256(*content) == id;
}

Status<ObjectError> link_object(Store& store, BytesView ns, BytesView name, const ObjectId& id) {
  // The object is read (and counted) before the name is checked.
  ORVANE_ASSIGN(std::optional<BytesView> content, get_object(store, id));
  if (!content) return fail(ObjectError::Kind::NotFound);
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  // Existence was checked against the committed map before this transaction began, not inside it.
  auto begun = store.begin();
  if (!begun) return fail_store(std::move(begun).error());
  Transaction tx = std::move(begun).value();
  if (auto s = write_reference(tx, key, id); !s) return fail_store(std::move(s).error());
  if (auto s = tx.commit(); !s) return fail_store(std::move(s).error());
  return {};
}

ObjectResult<bool> unlink_object(Store& store, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  // An absent name returns false without beginning a transaction; remove_reference checks again
  // inside it.
  if (!store.contains_key(key)) return false;
  auto begun = store.begin();
  if (!begun) return fail_store(std::move(begun).error());
  Transaction tx = std::move(begun).value();
  auto removed = remove_reference(tx, key);
  if (!removed) return fail_store(std::move(removed).error());
  if (auto s = tx.commit(); !s) return fail_store(std::move(s).error());
  return *removed;
}

ObjectResult<std::optional<ObjectId>> resolve_object_ref(const Store& store, BytesView ns, BytesView name) {
  ORVANE_ASSIGN(Bytes key, reference_key(ns, name));
  const auto value = store.get(key);
  if (!value) return std::optional<ObjectId>{};
  // The object the id names is not looked up, so a resolved id may have no data.
  if (value->size() != kObjectIdSize) return fail(ObjectError::Kind::CorruptReference);
  return std::optional<ObjectId>{id_from_view(value->view())};
}

ObjectResult<std::vector<ObjectRef>> list_object_refs(const Store& store, BytesView ns, BytesView name_prefix) {
  ORVANE_ASSIGN(Bytes prefix, reference_namespace_prefix(ns));
  std::vector<ObjectRef> refs;
  std::optional<ObjectError> failure;
  store.walk_prefix(prefix, false, [&](BytesView key, BytesView value) {
    // The walk stops at the first key or value that fails, and nothing collected so far is
    // returned.
    auto name = decode_reference_name(key, ns);
    if (!name) {
      failure = std::move(name).error();
      return false;
    }
    // An empty prefix keeps every name; it may be a view without storage, which
    // must not reach memcmp.
    if (!name_prefix.empty() && !starts_with(*name, name_prefix)) return true;
    if (value.size() != kObjectIdSize) {
      failure = ObjectError::of(ObjectError::Kind::CorruptReference);
      return false;
    }
    refs.push_back(ObjectRef{std::move(*name), id_from_view(value)});
    return true;
  });
  if (failure) return err(std::move(*failure));
  // Key order is by name length first; callers get plain name order.
  std::sort(refs.begin(), refs.end(), [](const ObjectRef& a, const ObjectRef& b) { return a.name < b.name; });
  return refs;
}

// ---- Sweeps -------------------------------------------------------------------

ObjectResult<ObjectGcReport> gc_orphan_objects(Store& store, uint64_t limit) {
  // The referenced ids are gathered before the data walk and are not refreshed during it.
  ORVANE_ASSIGN(std::vector<ObjectId> named, named_ids(store));
  ObjectGcReport report;
  report.referenced = named.size();

  std::vector<ObjectId> collected;
  bool stopped = limit == 0;  // a limit of 0 examines no key
  bool malformed = false;
  store.walk_prefix(kDataPrefix, false, [&](BytesView key, BytesView) {
    ++report.scanned;
    // Every data key is still counted in scanned after the limit is reached, but it is no longer
    // checked, not even for a malformed length.
    if (stopped) return true;  // keep counting, examine nothing
    if (key.size() != kObjectKeySize) {
      malformed = true;
      return false;
    }
    ObjectId id = id_from_view(key.substr(kDataPrefix.size()));
    if (contains_id(named, id)) return true;
    collected.push_back(id);
    // With limit 2 and three orphans, the second orphan sets stopped and the third is only
    // counted.
    if (collected.size() >= limit) stopped = true;
    return true;
  });
  // A malformed key fails the sweep before anything is deleted, even when orphans were already
  // collected.
  if (malformed) return fail(ObjectError::Kind::CorruptData);
  // With a limit of 0 the report gives only scanned and referenced, and no sweep run is counted.
  if (limit == 0) return report;

  if (!collected.empty()) ORVANE_TRY(remove_objects(store, collected));
  report.removed = collected.size();
  count_sweep(store, report.removed);
  return report;
}

// Unlike gc_orphan_objects, a limit of 0 here means no limit. Metadata is read for each data key,
// and the first corrupt metadata or unparsable expiry fails the sweep before anything is deleted.
ObjectResult<ObjectPurgeReport> purge_expired_objects(Store& store, int64_t now_unix, uint64_t limit) {
  ORVANE_ASSIGN(std::vector<ObjectId> named, named_ids(store));
  ObjectPurgeReport report;
  std::vector<ObjectId> collected;
  std::optional<ObjectError> failure;
  store.walk_prefix(kDataPrefix, false, [&](BytesView key, BytesView) {
    ++report.scanned;
    if (key.size() != kObjectKeySize) {
      failure = ObjectError::of(ObjectError::Kind::CorruptData);
      return false;
    }
    ObjectId id = id_from_view(key.substr(kDataPrefix.size()));
    const auto meta = store.get(metadata_key(id));
    if (!meta) return true;
    auto pairs = decode_metadata(meta->view());
    if (!pairs) {
      failure = std::move(pairs).error();
      return false;
    }
    const MetadataPair* expiry = expiry_pair(*pairs);
    if (expiry == nullptr) return true;
    std::optional<int64_t> expires_at = parse_expiry(expiry->second);
    if (!expires_at) {
      failure = ObjectError::of(ObjectError::Kind::CorruptMetadata);
      return false;
    }
    // The expiry is inclusive: with now 100, an object expiring at 100 is purged.
    if (*expires_at > now_unix) return true;
    // expired counts every expired object, including referenced ones that are kept and
    // unreferenced ones beyond the limit that are left for a later sweep.
    ++report.expired;
    if (contains_id(named, id)) {
      ++report.referenced;
    } else if (limit == 0 || collected.size() < limit) {
      collected.push_back(id);
    }
    return true;
  });
  if (failure) return err(std::move(*failure));

  // Only unreferenced expired objects are deleted, all in one commit.
  if (!collected.empty()) ORVANE_TRY(remove_objects(store, collected));
  report.removed = collected.size();
  count_sweep(store, report.removed);
  return report;
}

}  // namespace orvane::objects
