#pragma once
// The unit a transaction writes: a put or a delete of one key. The map applies
// operations (see batch_apply.h) and the log encodes them as records.

#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace orvane::storage {

// One write of a transaction. The key and value bytes are held once, by the
// transaction that made the operation (or in `owned` for an operation made on
// its own, as decode_operation makes them); the views stay valid while that
// holder lives, also when the operation itself moves.
struct Operation {
  enum class Kind : uint8_t { Put, Delete };
  Kind kind = Kind::Put;
  BytesView key;
  BytesView value;  // empty for a delete
  std::unique_ptr<char[]> owned;

  // An operation holding its own copy of `key` and `value`.
  static Operation copy_of(Kind kind, BytesView key, BytesView value);
};

}  // namespace orvane::storage
