/*
 * Runs range queries over one secondary index of a collection. `query_index_range` checks the
 * names and the index declaration, then walks every entry key under the entry prefix + [C] + [I].
 * For each entry it decodes the value and primary key with `query::decode_index_entry` and filters
 * it with `query::within_bounds`. When there is a limit it keeps only the best entries in a heap
 * ordered by `ResultOrder`. After the walk it sorts what it kept and only then reads each record
 * through `get_record`.
 */
#include "collections/query.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace orvane::collections {

std::string_view error_text(QueryErrorKind kind) {
  using Kind = QueryErrorKind;
  switch (kind) {
    case Kind::Collection:
      return "collection error: {}";
    case Kind::EmptyName:
      return "collection and index names must not be empty";
    case Kind::IndexNotFound:
      return "index does not exist";
    case Kind::ComponentTooLarge:
      return "query component is too large";
    case Kind::CorruptIndexMetadata:
      return "index metadata is corrupt or unsupported";
    case Kind::CorruptIndexEntry:
      return "index entry is corrupt";
    case Kind::MissingRecord:
      return "index entry points to a missing record";
  }
  return "unknown query error";
}

namespace query {

QueryResult<Bytes> component_key(BytesView prefix, std::initializer_list<BytesView> components) {
  auto key = collections::component_key(prefix, components);
  // Every failure of the shared key builder is reported as ComponentTooLarge, whatever kind it
  // carried.
  if (!key.ok()) return fail(QueryError::Kind::ComponentTooLarge);
  return std::move(key).value();
}

QueryResult<Unit> validate_index_exists(const storage::Store& store, BytesView collection, BytesView index) {
  ORVANE_ASSIGN(Bytes key, component_key(kIndexMetaPrefix, {collection, index}));
  auto stored = store.get(key);
  if (!stored) return fail(QueryError::Kind::IndexNotFound);
  // The declaration is decoded only to reject corrupt metadata; the unique flag plays no part in a
  // range query.
  if (!decode_index_declaration(stored->view()).ok()) return fail(QueryError::Kind::CorruptIndexMetadata);
  return Unit{};
}

QueryResult<std::pair<BytesView, BytesView>> decode_index_entry(BytesView prefix, BytesView key) {
  const auto corrupt = [] { return fail(QueryError::Kind::CorruptIndexEntry); };
  if (!starts_with(key, prefix)) return corrupt();
  BytesView rest = key.substr(prefix.size());
  // Reads one [X] component off the front of `rest`, in 64-bit arithmetic.
  const auto take = [&rest](BytesView& out) {
    if (rest.size() < 4) return false;
    uint64_t len = get_u32_be(rest.data());
    // `rest.size() >= 4` was checked above, so the subtraction cannot wrap. The 64-bit comparison
    // keeps a length near 4,294,967,295 from overflowing.
    if (len > static_cast<uint64_t>(rest.size()) - 4) return false;
    out = rest.substr(4, static_cast<size_t>(len));
    rest.remove_prefix(4 + static_cast<size_t>(len));
    return true;
  };
  BytesView value;
  BytesView primary_key;
  // Exactly two components must fill the rest; a third component or leftover bytes makes the entry
  // corrupt.
  if (!take(value) || !take(primary_key) || !rest.empty()) return corrupt();
  return std::pair(value, primary_key);
}

bool within_bounds(BytesView value, const IndexBound& start, const IndexBound& end) {
  switch (start.kind) {
    case IndexBound::Kind::None:
      break;
    case IndexBound::Kind::Inclusive:
      // An Inclusive start rejects only values below it, and an Exclusive start also rejects an
      // equal value. The end mirrors this, so with no bounds every value passes.
      if (value < BytesView(start.value)) return false;
      break;
    case IndexBound::Kind::Exclusive:
      if (value <= BytesView(start.value)) return false;
      break;
  }
  switch (end.kind) {
    case IndexBound::Kind::None:
      break;
    case IndexBound::Kind::Inclusive:
      if (value > BytesView(end.value)) return false;
      break;
    case IndexBound::Kind::Exclusive:
      if (value >= BytesView(end.value)) return false;
      break;
  }
  return true;
}

}  // namespace query

namespace {

// An entry kept for the result: (index value, primary key).
using Entry = std::pair<Bytes, Bytes>;

// Orders entries in result order: ascending by (value, primary key), or the
// exact reverse when descending. Entry keys are unique, so no two entries tie.
struct ResultOrder {
  bool descending;
  // Value first, primary key only on a tie. For example ("b","1") comes before ("b","2") and
  // ("a","9") before both; `descending` flips every answer, including the primary-key tiebreak.
  bool operator()(BytesView av, BytesView ap, BytesView bv, BytesView bp) const {
    int c = av.compare(bv);
    if (c == 0) c = ap.compare(bp);
    return descending ? c > 0 : c < 0;
  }
  bool operator()(const Entry& a, const Entry& b) const { return (*this)(a.first, a.second, b.first, b.second); }
};

}  // namespace

QueryResult<std::vector<IndexedRecord>> query_index_range(const storage::Store& store, BytesView collection,
                                                          BytesView index, const IndexRangeQuery& query) {
  if (collection.empty() || index.empty()) return fail(QueryError::Kind::EmptyName);
  ORVANE_TRY(query::validate_index_exists(store, collection, index));
  // A zero limit returns empty only after the names and declaration are checked, so those errors
  // still surface, but no entry is walked or checked.
  if (query.limit && *query.limit == 0) return std::vector<IndexedRecord>{};

  ORVANE_ASSIGN(Bytes prefix, query::component_key(kIndexEntryPrefix, {collection, index}));
  const ResultOrder before{query.descending};

  // Entries are stored ordered by value length first, so the walk cannot stop at
  // a bound; every entry is decoded and checked. With a limit only the first
  // `limit` entries in result order are kept, in a heap whose top is the last of
  // them, so memory and sorting grow with the limit, not with the index.
  std::vector<Entry> kept;
  const bool bounded = query.limit.has_value();
  const uint64_t limit = query.limit.value_or(0);
  std::optional<QueryError> failure;
  store.walk_prefix(prefix, false, [&](BytesView key, BytesView holder) {
    auto decoded = query::decode_index_entry(prefix, key);
    if (!decoded.ok()) {
      failure = std::move(decoded).error();
      return false;
    }
    auto [value, primary_key] = decoded.value();
    // The second view the walk passes with each key must equal the primary key decoded from that
    // key; a mismatch stops the walk as corruption.
    if (holder != primary_key) {
      failure = QueryError(QueryErrorKind::CorruptIndexEntry);
      return false;
    }
    if (!query::within_bounds(value, query.start, query.end)) return true;
    // With `before` as comparator the heap top is the entry that comes last in result order. For
    // example, limit 2 ascending over values a, c, b keeps [a, c] with c on top. Then b precedes
    // c, so c is popped and b is pushed.
    if (!bounded || kept.size() < limit) {
      kept.emplace_back(Bytes(value), Bytes(primary_key));
      if (bounded) std::push_heap(kept.begin(), kept.end(), before);
      return true;
    }
    const Entry& last = kept.front();
    // An entry that does not come before the current last one cannot be among the first `limit`
    // and is dropped.
    if (before(value, primary_key, last.first, last.second)) {
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.back() = Entry(Bytes(value), Bytes(primary_key));
      std::push_heap(kept.begin(), kept.end(), before);
    }
    return true;
  });
  if (failure) return err(std::move(*failure));
  if (bounded) {
    // `sort_heap` with the same comparator leaves the kept entries in result order, the same order
    // the unbounded branch gets from a full sort.
    std::sort_heap(kept.begin(), kept.end(), before);
  } else {
    std::sort(kept.begin(), kept.end(), before);
  }

  std::vector<IndexedRecord> results;
  results.reserve(kept.size());
  for (Entry& entry : kept) {
    auto record = get_record(store, collection, entry.second);
    if (!record.ok()) return err(QueryError::wrap(QueryErrorKind::Collection, record.error()));
    // Unlike `query_index_exact`, an entry whose record is gone fails the whole query instead of
    // being skipped.
    if (!record.value()) return fail(QueryError::Kind::MissingRecord);
    results.push_back(IndexedRecord{std::move(entry.first), std::move(*record.value())});
  }
  return results;
}

}  // namespace orvane::collections
