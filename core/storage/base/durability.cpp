/*
 * Turns a durability setting into a platform sync of a file, mapping failures through
 * map_io_error.
 */
#include "storage/base/durability.h"

#include "storage/base/platform.h"

namespace orvane::storage {

EngineStatus sync_file(int fd, Durability durability) {
  if (durability == Durability::Relaxed) return {};
  auto r = platform::sync(fd, durability == Durability::Strict);
  if (!r) return err(map_io_error(r.error()));
  return {};
}

}  // namespace orvane::storage
