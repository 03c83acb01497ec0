#pragma once
// Compacted generations: the live pairs of an open store written into a new
// file that keeps the source's header (identity, creation time, format) and ends
// with an empty commit record above every transaction id and sequence the
// source's log has used, so a store reopened from it continues the source's
// counters. The generation is built under a temporary sibling of the
// destination and published under its name only once complete and verified;
// nothing but the destination is left behind, and nothing at all on failure.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/copies/checkpoint.h"
#include "storage/engine/engine.h"

namespace orvane::storage {

struct GenerationReport {
  StoreId store_id{};
  uint64_t source_bytes = 0;
  uint64_t generation_bytes = 0;
  uint64_t keys = 0;
  uint64_t high_water_tx_id = 0;
  uint64_t high_water_sequence = 0;
};

enum class GenerationErrorKind : uint8_t {
  Store = 0,
  Log = 1,                // the text is the damaged record's; `log` holds its error
  Io = 2,                 // the text is the I/O error's
  DestinationExists = 3,
  DestinationSameAsSource = 4,
  HighWaterExhausted = 5,
  VerificationFailed = 6,
  Entropy = 7,            // the text is the entropy source's
  TemporaryUnavailable = 8,
};
std::string_view error_text(GenerationErrorKind kind);

struct GenerationLogFailure {
  StoreError log{StoreError::Kind::InvalidMagic};  // Log: the damaged record's error
};
using GenerationError = DomainError<GenerationErrorKind, GenerationLogFailure>;

template <class T>
using GenerationResult = Result<T, GenerationError>;

// Writes the compacted generation of `store` to `destination`, which must not
// exist. The store is synced and otherwise unchanged; on failure neither the
// destination nor a temporary (source image or build) remains.
[[nodiscard]] GenerationResult<GenerationReport> compact_generation_to(Store& store, const std::string& destination);

// Builds the generation into the reserved, empty file `target` (whose identity
// is `reserved`) from the live pairs of `store` and the high water of `image`,
// a raw copy of the store file of `image_bytes` bytes, and verifies it. Does
// not publish or remove anything.
[[nodiscard]] GenerationResult<GenerationReport> build_generation(Store& store, const std::string& target,
                                                                  const maintenance::FileId& reserved,
                                                                  const std::string& image, uint64_t image_bytes);

namespace generation {

// Creates a new, empty source image next to `destination` (".<name>.source-<16
// hex digits>.tmp") exclusively and gives its path.
[[nodiscard]] GenerationResult<std::string> reserve_source_image(const std::string& destination);

struct HighWater {
  uint64_t tx_id = 0;
  uint64_t sequence = 0;
  bool operator==(const HighWater&) const = default;
};

// The largest transaction id and, separately, the largest sequence over every
// complete record of the store file at `path`, committed or not (0 and 0 without
// records). A torn tail ends the walk; a damaged record is GenerationError::Log.
// The file is read as a stream, never held in memory as a whole.
[[nodiscard]] GenerationResult<HighWater> log_high_water(const std::string& path);

}  // namespace generation

}  // namespace orvane::storage
