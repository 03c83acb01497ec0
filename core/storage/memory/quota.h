#pragma once
// Committed value bytes per quota namespace, kept exact as commits apply, so
// that the namespace quota check costs time in the size of a commit, never in
// the size of the store.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace orvane::storage {

using u128 = unsigned __int128;

// The internal key prefix: the byte 0xFF followed by "mlx:". The keys under it
// fall into one namespace per domain word; every other key is the user's.
inline constexpr std::string_view kInternalPrefix{"\xFFmlx:", 5};

// True when `key` begins with the internal prefix.
inline bool is_internal_key(BytesView key) { return starts_with(key, kInternalPrefix); }

class NamespaceBytes {
 public:
  NamespaceBytes() = default;
  // Copies and moves start without the lookup shortcut below.
  NamespaceBytes(const NamespaceBytes& o) : user_(o.user_), internal_(o.internal_) {}
  NamespaceBytes(NamespaceBytes&& o) noexcept : user_(o.user_), internal_(std::move(o.internal_)) { o.last_ = nullptr; }
  NamespaceBytes& operator=(const NamespaceBytes& o) {
    user_ = o.user_;
    internal_ = o.internal_;
    last_ = nullptr;
    return *this;
  }
  NamespaceBytes& operator=(NamespaceBytes&& o) noexcept {
    user_ = o.user_;
    internal_ = std::move(o.internal_);
    last_ = nullptr;
    o.last_ = nullptr;
    return *this;
  }

  // Counts `n` more (or fewer) value bytes under the namespace of `key`.
  void add(BytesView key, uint64_t n);
  void sub(BytesView key, uint64_t n);
  // Makes sure the namespace of `key` has its sum, so that add and sub for
  // it allocate nothing afterwards.
  void prepare(BytesView key);

  // The committed sum of the namespace named `name` ("user" or "internal:"
  // and a domain word, as namespace_for_key names it).
  u128 sum_of(const std::string& name) const;
  // True when some namespace's sum does not fit in a u64.
  bool any_overflow() const;

 private:
  // Internal sums are keyed by the raw domain word: several words can share a
  // name (invalid UTF-8 is replaced in names), so names are formed only when
  // asked for.
  // The sum of the domain word of `key`, created at 0 when `create` is set.
  u128* internal_sum(BytesView key, bool create);

  u128 user_ = 0;
  std::map<Bytes, u128, std::less<>> internal_;
  // The entry of the word last asked for: the keys of one commit mostly share
  // their domain (change records, a collection's records).
  std::map<Bytes, u128, std::less<>>::value_type* last_ = nullptr;
};

// The domain word of an internal key: the bytes after the prefix up to the
// next ':' or the end.
BytesView domain_word(BytesView internal_key);

}  // namespace orvane::storage
