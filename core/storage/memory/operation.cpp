/*
 * Builds operations that own their bytes: one buffer holds the key followed by the value, and both
 * views point into it.
 */
#include "storage/memory/operation.h"

#include <cstring>

namespace orvane::storage {

Operation Operation::copy_of(Kind kind, BytesView key, BytesView value) {
  Operation op;
  op.kind = kind;
  op.owned = std::make_unique<char[]>(key.size() + value.size() + 1);
  // The copies are skipped for empty views, whose data may be null.
  if (!key.empty()) std::memcpy(op.owned.get(), key.data(), key.size());
  if (!value.empty()) std::memcpy(op.owned.get() + key.size(), value.data(), value.size());
  op.key = BytesView(op.owned.get(), key.size());
  op.value = BytesView(op.owned.get() + key.size(), value.size());
  return op;
}

}  // namespace orvane::storage
