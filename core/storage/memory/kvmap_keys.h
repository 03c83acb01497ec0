#pragma once
// How the map compares and separates keys: the order of two keys, of a key
// against a stored one by its part at a node's skip, common prefixes, the
// separators between leaves and the skips that fences give a node. Private
// to the map's sources (kvmap_*.cpp); what the hot paths call stays inline.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "storage/memory/kvmap.h"

namespace orvane::storage {

namespace kvmap_detail {

inline int compare_keys(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Order of `key` (with its part `part` at a node's skip) against a stored key
// and its part there; both keys reached the node.
inline int compare_to(BytesView key, uint64_t part, uint64_t other_part, BytesView other) {
  if (part != other_part) return part < other_part ? -1 : 1;
  return compare_keys(key, other);
}

// As compare_to against the key of entry `e`, which is read only when the
// parts are equal.
inline int compare_to_entry(BytesView key, uint64_t part, uint64_t other_part, const Entry* e) {
  if (part != other_part) return part < other_part ? -1 : 1;
  return compare_keys(key, e->key());
}

// The number of leading bytes `a` and `b` share.
inline uint32_t common_prefix(BytesView a, BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  return static_cast<uint32_t>(std::mismatch(a.data(), a.data() + n, b.data()).first - a.data());
}

// The shortest beginning of `right` that sorts above `left`, for left < right:
// it separates the two as `right` itself does, and is mostly short enough to
// be kept inline.
inline BytesView separator_between(BytesView left, BytesView right) {
  return right.substr(0, common_prefix(left, right) + 1);
}

// The skip of a node whose fences are `low` and `high`.
inline uint32_t skip_for(BytesView low, BytesView high) { return std::min(common_prefix(low, high), kMaxSkip); }

// As skip_for, where either fence may be open (nullptr).
inline uint32_t skip_between(const Bytes* low, const Bytes* high) {
  return low != nullptr && high != nullptr ? skip_for(*low, *high) : 0;
}

}  // namespace kvmap_detail

using kvmap_detail::Entry;
using kvmap_detail::kMaxSkip;
using kvmap_detail::compare_keys;
using kvmap_detail::compare_to;
using kvmap_detail::common_prefix;
using kvmap_detail::compare_to_entry;
using kvmap_detail::separator_between;
using kvmap_detail::skip_between;
using kvmap_detail::skip_for;

}  // namespace orvane::storage
