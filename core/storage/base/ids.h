#pragma once
// Fresh 16-byte identifiers and nonces, drawn from the operating system's
// entropy source.

#include <array>
#include <cstddef>
#include <optional>

#include "common/bytes.h"
#include "storage/base/errors.h"

namespace orvane::storage {

inline constexpr size_t kRandomIdSize = 16;

// 16 random bytes; the Io error of the entropy source when it fails.
EngineResult<Bytes> random_id();

// The same as a fixed array (the identifier type of jobs and workflows), or
// nothing when the entropy source fails.
std::optional<std::array<char, kRandomIdSize>> random_id_array();

}  // namespace orvane::storage
