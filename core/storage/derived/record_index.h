#pragma once
// A derived index over the records under one key prefix: how many keys lie
// under it, and which of them hold a value that does not decode.
//
// Readers that seek into a prefix instead of walking it from its first record
// use it to fail exactly where a walk from the first record would have failed
// (a record that does not decode fails the whole read), without visiting the
// records they skip; counts come without a walk at all. A domain derives from
// it, says what decodes, and may follow more of each record (see `stored`).

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "common/bytes.h"
#include "storage/derived/derived.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

class RecordIndex : public DerivedIndex {
 public:
  // The number of committed keys under the prefix, decodable or not.
  uint64_t count() const { return count_; }
  // Whether a key under the prefix that sorts before `bound` holds a value that
  // does not decode; with no bound, whether any key does.
  bool undecodable_before(std::optional<BytesView> bound) const;

  void on_commit(std::span<const CommittedChange> changes) noexcept final;

 protected:
  explicit RecordIndex(Bytes prefix) : DerivedIndex(std::move(prefix)) {}

  // Fills the index from one walk of the prefix of `store`. The constructor
  // of the derived class calls it once its own members are ready.
  void build(const Store& store);

  // Takes note of `value`, now stored under `key` (which may have held another
  // value before), and tells whether it decodes. May throw std::bad_alloc.
  virtual bool stored(BytesView key, BytesView value) = 0;
  // Forgets `key`, which no longer exists (or now holds a value that does not
  // decode).
  virtual void removed(BytesView /*key*/) noexcept {}

 private:
  uint64_t count_ = 0;
  std::set<Bytes, std::less<>> undecodable_;
};

}  // namespace orvane::storage
