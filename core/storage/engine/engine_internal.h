#pragma once
// What the store and its transactions share inside the engine: the store's
// private bookkeeping (its log writer among it) and a few small helpers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "storage/engine/commit_observer.h"
#include "storage/engine/engine.h"
#include "storage/log/log_writer.h"
#include "storage/memory/quota.h"

namespace orvane::storage {

inline uint64_t elapsed_us(uint64_t from_ns, uint64_t to_ns) { return to_ns >= from_ns ? (to_ns - from_ns) / 1000 : 0; }

inline bool hi_unbounded(const std::optional<Bytes>& hi) { return !hi.has_value() || hi->empty(); }

// Copies of the pairs that walk(visitor) visits, in order.
template <class Walk>
std::vector<KeyValue> copied_pairs(Walk walk) {
  std::vector<KeyValue> out;
  walk([&](BytesView k, BytesView v) {
    out.emplace_back(Bytes(k), Bytes(v));
    return true;
  });
  return out;
}

struct Store::Impl {
  // Appends the records of the store and its transactions; it also holds the
  // refusal of writes after a failed write or sync.
  LogWriter log;
  // Committed value bytes per quota namespace, kept exact as commits apply.
  NamespaceBytes namespace_bytes;
  // The lists of the last transaction, kept for the next one so that a small
  // transaction allocates none of its own.
  std::vector<Operation> spare_operations;
  std::vector<KvMap::Entry*> spare_held;
  // The derived indexes and the tag each was installed under; a commit routes
  // its changes to them by prefix. `derived_first_bytes` marks the first byte
  // of every index's prefix, so that keys no index follows are passed over at
  // the cost of one lookup.
  std::vector<std::pair<const void*, std::unique_ptr<DerivedIndex>>> derived;
  std::array<bool, 256> derived_first_bytes{};
  // The lists a commit gathers its changes for the derived indexes in, kept
  // from one commit to the next so that a small commit allocates none.
  std::vector<size_t> observed_picked;
  std::vector<CommittedChange> observed;
  // Set for good when a commit's record is in the file but the map could not
  // be brought to it (see Store::must_reopen).
  bool must_reopen = false;

  // Whether some derived index may follow `key`.
  bool may_be_derived(BytesView key) const {
    return !derived.empty() && (key.empty() || derived_first_bytes[static_cast<unsigned char>(key[0])]);
  }
  // Tells every derived index to build itself again (the map changed in a way
  // the indexes could not follow).
  void mark_derived_stale() noexcept {
    for (auto& d : derived) d.second->mark_stale();
  }
};

// Lists longer than this are freed rather than kept for the next transaction.
inline constexpr size_t kSpareListMax = 1024;

// Whether two paths name the same file (see backup_to).
EngineResult<bool> paths_refer_to_same_file(const std::string& first, const std::string& second);

}  // namespace orvane::storage
