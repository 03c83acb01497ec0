/*
 * Generates random 16-byte identifiers by filling a buffer from platform::fill_entropy.
 */
#include "storage/base/ids.h"

#include "storage/base/platform.h"

namespace orvane::storage {

EngineResult<Bytes> random_id() {
  Bytes id(kRandomIdSize, '\0');
  auto filled = platform::fill_entropy(id.data(), id.size());
  // The entropy failure's errno becomes an Io error with the system's text.
  if (!filled) return err(EngineError::from_errno(filled.error()));
  return id;
}

std::optional<std::array<char, kRandomIdSize>> random_id_array() {
  std::array<char, kRandomIdSize> id{};
  if (!platform::fill_entropy(id.data(), id.size())) return std::nullopt;
  return id;
}

}  // namespace orvane::storage
