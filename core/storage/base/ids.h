#pragma once
// Fresh 16-byte identifiers and nonces, drawn from the operating system's
// entropy source.

#include <cstddef>

#include "common/bytes.h"
#include "storage/base/errors.h"

namespace orvane::storage {

inline constexpr size_t kRandomIdSize = 16;

// 16 random bytes; the Io error of the entropy source when it fails.
EngineResult<Bytes> random_id();

}  // namespace orvane::storage
