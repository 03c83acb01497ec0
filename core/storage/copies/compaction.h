#pragma once
// The compacted copy: every live key/value pair of an open store written into a
// brand-new store file (fresh identity, counters from 1), then verified. The
// copy is built under a temporary sibling of the destination and published
// under the destination's name only once it is complete. The snapshot and the
// compacted generation build on the same writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/copies/checkpoint.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

struct CompactionReport {
  uint64_t source_bytes = 0;
  uint64_t compacted_bytes = 0;
  uint64_t keys = 0;
};

// Writes the live pairs of `store`, in key order and without change capture,
// into a new store at `destination` and verifies it. The destination must not
// exist; it appears only complete and verified, and a failure leaves none. The
// open store is left unchanged. Refusals are I/O errors: "compaction
// destination must differ from source store", "compaction destination already
// exists", "compacted store failed verification".
[[nodiscard]] EngineResult<CompactionReport> compact_copy_to(Store& store, const std::string& destination);

namespace compaction {

// Writes every live pair of `source`, in key order, into the freshly opened,
// empty store `destination` as one transaction without change capture (put
// records with sequences 1..n, then the commit record), streaming straight from
// the ordered map; nothing is written when `source` holds no pair. Syncs the
// destination by its durability mode in every case. Gives the number of pairs.
[[nodiscard]] EngineResult<uint64_t> write_live_pairs(const Store& source, Store& destination);

// A compacted copy written, synced, closed and verified under a temporary
// sibling of its destination, not yet published. Dropping it removes the
// temporary.
struct Staged {
  maintenance::Temporary file;
  CompactionReport report;
};

// Makes the compacted copy of `store` for `destination` under a temporary
// sibling named with `infix` (`fallback_word` standing in for a file name that
// is missing or not UTF-8), with the refusals of compact_copy_to.
[[nodiscard]] EngineResult<Staged> stage(Store& store, const std::string& destination, std::string_view infix,
                                         std::string_view fallback_word);

// Publishes a staged copy as `destination` (maintenance::publish); a
// destination that appeared meanwhile is "compaction destination already exists".
[[nodiscard]] EngineStatus publish(const Staged& staged, const std::string& destination);

}  // namespace compaction

}  // namespace orvane::storage
