#pragma once
// Content-addressed objects. An object is an immutable byte string stored under
// the SHA-256 digest of its content; beside it the store may keep one list of
// metadata pairs, and any number of named references (namespace, name) may point
// at it. Everything lives under internal keys in the domain word "obj":
//
//   0xFF "mlx:obj:data:" id(32)                     -> 01, u64 LE length, content
//   0xFF "mlx:obj:meta:" id(32)                     -> 01, u32 LE count, entries
//   0xFF "mlx:obj:ref:" u32 BE n, ns, u32 BE m, name -> the 32 id bytes
//
// Objects are removed only in bulk, by the orphan collector and the expiry purge.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::objects {

// The SHA-256 digest of an object's content.
using ObjectId = Sha256Digest;

inline constexpr size_t kObjectIdSize = 32;
inline constexpr std::string_view kDataPrefix{"\xFFmlx:obj:data:", 14};
inline constexpr std::string_view kMetaPrefix{"\xFFmlx:obj:meta:", 14};
inline constexpr std::string_view kRefPrefix{"\xFFmlx:obj:ref:", 13};
inline constexpr size_t kObjectKeySize = 46;
inline constexpr size_t kDataHeaderSize = 9;

// Metadata limits.
inline constexpr size_t kMaxMetadataKey = 4096;
inline constexpr size_t kMaxMetadataValue = 65536;
inline constexpr uint64_t kMaxMetadataTotal = 0x40000;
// The metadata key whose value is an object's expiry time in Unix seconds.
inline constexpr std::string_view kExpiresAtKey{"expires_at_unix"};

enum class ObjectErrorKind : uint8_t {
  Store = 0,
  NotFound = 1,
  TooLarge = 2,
  CorruptData = 3,
  CorruptReference = 4,
  EmptyReferenceName = 5,
  ReferenceNameTooLong = 6,
  InvalidMetadata = 7,
  DuplicateMetadataKey = 8,
  CorruptMetadata = 9,
  InvalidExpiry = 10,
};
std::string_view error_text(ObjectErrorKind kind);
using ObjectError = storage::DomainError<ObjectErrorKind>;

template <class T>
using ObjectResult = Result<T, ObjectError>;

using MetadataPair = std::pair<Bytes, Bytes>;
using Metadata = std::vector<MetadataPair>;

struct ObjectInfo {
  Metadata metadata;  // normalised, empty when the object has none
  ObjectId id{};
  uint64_t size = 0;
};

struct ObjectRef {
  Bytes name;
  ObjectId id{};
};

struct ObjectGcReport {
  uint64_t scanned = 0;
  uint64_t referenced = 0;
  uint64_t removed = 0;
};

struct ObjectPurgeReport {
  uint64_t scanned = 0;
  uint64_t expired = 0;
  uint64_t referenced = 0;
  uint64_t removed = 0;
};

// ---- Keys and values (pure functions) --------------------------------------

// The SHA-256 digest of `content`, computed in one pass.
ObjectId object_id(BytesView content);
inline BytesView id_view(const ObjectId& id) { return digest_view(id); }
// Copies a 32-byte view into an identifier; the caller has checked the length.
ObjectId id_from_view(BytesView bytes);

// The 46-byte data and metadata keys of an object.
Bytes object_key(const ObjectId& id);
Bytes metadata_key(const ObjectId& id);

// The data value: format byte 1, the content length as u64 LE, the content.
Bytes encode_object(BytesView content);
// The content of a well-formed data value (at least 9 bytes, format byte 1, total
// length exactly 9 + the stated length), or CorruptData.
ObjectResult<BytesView> decode_object(BytesView value);

// The reference key of (namespace, name). EmptyReferenceName when either is empty
// (tested first), ReferenceNameTooLong when either does not fit a u32 length.
ObjectResult<Bytes> reference_key(BytesView ns, BytesView name);
// The first 17 + n bytes of every reference key of `ns`, with the same checks.
ObjectResult<Bytes> reference_namespace_prefix(BytesView ns);
// The name stored in a reference key of `ns` (possibly empty), or
// CorruptReference when the key is not one of that namespace or its name length
// disagrees with the bytes behind it.
ObjectResult<Bytes> decode_reference_name(BytesView key, BytesView ns);

// Sorts `pairs` by key (unsigned bytes) and checks the limits: keys of 1 to 4096
// bytes, values of at most 65536 bytes, no key twice, at most 262144 key and
// value bytes in total. The first fault in sorted order is reported.
ObjectResult<Metadata> normalize_metadata(Metadata pairs);
// The metadata value of a list, entries in list order.
ObjectResult<Bytes> encode_metadata(const Metadata& pairs);
// Decodes and normalises a stored metadata value. A malformed value is
// CorruptMetadata; a well-formed one that breaks a rule fails as normalising does.
ObjectResult<Metadata> decode_metadata(BytesView value);

// Parses an expiry value: an optional '+' or '-' and one or more ASCII digits
// forming a signed 64-bit number, nothing else. Nothing when it does not parse.
std::optional<int64_t> parse_expiry(BytesView value);
// InvalidExpiry when the normalised list holds an "expires_at_unix" value that
// parse_expiry rejects. Such a value, once stored, makes every expiry purge
// fail, so puts refuse it; stored metadata is never judged by this.
Status<ObjectError> check_expiry(const Metadata& normalized);

// ---- Shared transaction steps --------------------------------------------
// The store operations below and the staged operations of a Python transaction
// both write through these, inside the caller's transaction.

// Puts the data value of `content` (whose identifier is `id`) unless the
// transaction already sees a value under its data key. Gives whether it wrote.
storage::EngineResult<bool> write_object_data(storage::Transaction& tx, const ObjectId& id, BytesView content);
// Puts `id` under a reference key, replacing any earlier reference.
storage::EngineStatus write_reference(storage::Transaction& tx, BytesView ref_key, const ObjectId& id);
// Deletes a reference key when the transaction sees it. Gives whether it did.
storage::EngineResult<bool> remove_reference(storage::Transaction& tx, BytesView ref_key);

// ---- Operations inside a caller's transaction -----------------------------
// The object operations a Python transaction stages. They read through the
// transaction's view (its earlier writes first, then the committed map), write
// only into it, commit nothing and count nothing.

// Stores `content` inside `tx` unless the transaction already sees its data key
// (committed, or put earlier in the same transaction), and gives its identifier.
// No metadata is written.
ObjectResult<ObjectId> put_object(storage::Transaction& tx, BytesView content);
// Points (ns, name) at `id`. NotFound when the transaction sees no data under
// the id (tested before the name); the data value is not examined.
Status<ObjectError> link_object(storage::Transaction& tx, BytesView ns, BytesView name, const ObjectId& id);
// put_object, then link_object with the identifier it gave.
ObjectResult<ObjectId> put_linked_object(storage::Transaction& tx, BytesView content, BytesView ns, BytesView name);
// Deletes the reference (ns, name) when the transaction sees it; gives whether it did.
ObjectResult<bool> unlink_object(storage::Transaction& tx, BytesView ns, BytesView name);

// ---- Store operations ------------------------------------------------------

// Stores `content` with `metadata` and gives its identifier. Metadata is checked
// first (its limits, then its expiry value), also when the object exists;
// content already stored keeps its first metadata and nothing is written. A new
// object's data and metadata commit together in one transaction.
ObjectResult<ObjectId> put_object_with_metadata(storage::Store& store, BytesView content, Metadata metadata);
ObjectResult<ObjectId> put_object(storage::Store& store, BytesView content);

// The content of a stored object, as a view valid until the next commit, or
// nothing when it is absent. A successful read counts in the process-wide
// object read counters.
ObjectResult<std::optional<BytesView>> get_object(const storage::Store& store, const ObjectId& id);
// The bytes [min(offset, size), min(size, start + limit)) of the content, the
// sum saturating; empty when the range is empty, nothing when the object is absent.
ObjectResult<std::optional<BytesView>> get_object_chunk(const storage::Store& store, const ObjectId& id,
                                                        uint64_t offset, uint64_t limit);
// The object's metadata, identifier and size, or nothing when it is absent.
ObjectResult<std::optional<ObjectInfo>> object_info(const storage::Store& store, const ObjectId& id);
// Whether the object is stored and its content hashes to `id`.
ObjectResult<bool> verify_object(const storage::Store& store, const ObjectId& id);

// Points (ns, name) at a stored object, replacing any earlier reference.
Status<ObjectError> link_object(storage::Store& store, BytesView ns, BytesView name, const ObjectId& id);
// Removes the reference (ns, name); gives whether there was one.
ObjectResult<bool> unlink_object(storage::Store& store, BytesView ns, BytesView name);
// The identifier that (ns, name) names, or nothing.
ObjectResult<std::optional<ObjectId>> resolve_object_ref(const storage::Store& store, BytesView ns, BytesView name);
// The references of `ns` whose names begin with `name_prefix`, sorted by name bytes.
ObjectResult<std::vector<ObjectRef>> list_object_refs(const storage::Store& store, BytesView ns,
                                                      BytesView name_prefix);

// Removes up to `limit` objects that no reference names, in identifier order,
// all in one transaction; a limit of 0 only reports.
ObjectResult<ObjectGcReport> gc_orphan_objects(storage::Store& store, uint64_t limit);
// Removes expired objects ("expires_at_unix" <= now_unix) that no reference
// names, at most `limit` of them (0: no limit), all in one transaction.
ObjectResult<ObjectPurgeReport> purge_expired_objects(storage::Store& store, int64_t now_unix, uint64_t limit);

}  // namespace orvane::objects
