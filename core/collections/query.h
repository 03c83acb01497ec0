#pragma once
// Range queries over a collection's secondary index: the records whose index
// value lies between two optional bounds, in index-value order, ascending or
// descending, optionally limited. Reads the committed map only.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collections/collection.h"
#include "common/bytes.h"
#include "common/result.h"
#include "storage/engine/engine.h"

namespace orvane::collections {

// One end of a range: no bound, or a value taken inclusively or exclusively.
struct IndexBound {
  enum class Kind : uint8_t { None = 0, Inclusive = 1, Exclusive = 2 };
  Kind kind = Kind::None;
  Bytes value;

  static IndexBound none() { return IndexBound{}; }
  static IndexBound inclusive(BytesView v) { return IndexBound{Kind::Inclusive, Bytes(v)}; }
  static IndexBound exclusive(BytesView v) { return IndexBound{Kind::Exclusive, Bytes(v)}; }
};

struct IndexRangeQuery {
  IndexBound start;
  IndexBound end;
  bool descending = false;
  std::optional<uint64_t> limit;
};

// One result of a range query: the value of the matching entry and its record.
struct IndexedRecord {
  Bytes index_value;
  CollectionRecord record;
  bool operator==(const IndexedRecord&) const = default;
};

enum class QueryErrorKind : uint8_t {
  Collection = 0,  // the text is the collection error's met while reading a record
  EmptyName = 1,
  IndexNotFound = 2,
  ComponentTooLarge = 3,
  CorruptIndexMetadata = 4,
  CorruptIndexEntry = 5,
  MissingRecord = 6,
};
std::string_view error_text(QueryErrorKind kind);
using QueryError = storage::DomainError<QueryErrorKind>;

template <class T>
using QueryResult = Result<T, QueryError>;

namespace query {

// The same bytes as collections::component_key, reported as a QueryError.
[[nodiscard]] QueryResult<Bytes> component_key(BytesView prefix, std::initializer_list<BytesView> components);

// IndexNotFound when the index is not declared, CorruptIndexMetadata unless the
// declaration is [1, 0] or [1, 1].
[[nodiscard]] QueryResult<Unit> validate_index_exists(const storage::Store& store, BytesView collection,
                                                      BytesView index);

// Splits an entry key under `prefix` (entry prefix + [C] + [I]) into its index
// value and primary key; CorruptIndexEntry unless the rest is exactly [V] + [P].
// The views point into `key`.
[[nodiscard]] QueryResult<std::pair<BytesView, BytesView>> decode_index_entry(BytesView prefix, BytesView key);

// True when `value` satisfies both ends (bytes compared unsigned, a proper
// prefix first).
[[nodiscard]] bool within_bounds(BytesView value, const IndexBound& start, const IndexBound& end);

}  // namespace query

// The records of `index` whose value is within the query's bounds, ascending by
// (index value, primary key), the whole order reversed when descending, then cut
// to the limit. Every entry of the index is checked for consistency, also those
// outside the bounds; records are read only for the entries that are returned.
[[nodiscard]] QueryResult<std::vector<IndexedRecord>> query_index_range(const storage::Store& store,
                                                                        BytesView collection, BytesView index,
                                                                        const IndexRangeQuery& query);

}  // namespace orvane::collections
