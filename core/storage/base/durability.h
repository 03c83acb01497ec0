#pragma once
// How far a store syncs its file: every commit fully (Strict), the data of
// every commit (Data), or never (Relaxed, left to the operating system).

#include <cstdint>

#include "storage/base/errors.h"

namespace orvane::storage {

enum class Durability : uint8_t { Strict = 0, Data = 1, Relaxed = 2 };

// Forces a file to stable storage as `durability` says (nothing for relaxed).
EngineStatus sync_file(int fd, Durability durability);

}  // namespace orvane::storage
