#pragma once
// Committed value bytes per quota namespace, kept exact as commits apply, so
// that the namespace quota check costs time in the size of a commit, never in
// the size of the store.

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"

namespace orvane::storage {

using u128 = unsigned __int128;

class NamespaceBytes {
 public:
  // Counts `n` more (or fewer) value bytes under the namespace of `key`.
  void add(BytesView key, uint64_t n);
  void sub(BytesView key, uint64_t n);

  // The committed sum of the namespace named `name` ("user" or "internal:"
  // and a domain word, as namespace_for_key names it).
  u128 sum_of(const std::string& name) const;
  // True when some namespace's sum does not fit in a u64.
  bool any_overflow() const;

 private:
  // Internal sums are keyed by the raw domain word: several words can share a
  // name (invalid UTF-8 is replaced in names), so names are formed only when
  // asked for.
  u128 user_ = 0;
  std::map<Bytes, u128, std::less<>> internal_;
};

// The domain word of an internal key: the bytes after the prefix up to the
// next ':' or the end.
BytesView domain_word(BytesView internal_key);

}  // namespace orvane::storage
