/*
 * Gives the staged-write errors their texts and implements take_counter, the read-increment-write
 * step inside an open transaction that hands out the counter values.
 */
#include "messaging/staged_write.h"

#include "common/checked.h"

namespace orvane::messaging {

std::string_view error_text(StagedWriteErrorKind kind) {
  using Kind = StagedWriteErrorKind;
  switch (kind) {
    case Kind::Store:
      return "store error: {}";
    case Kind::EmptyName:
      return "queue/stream/topic name cannot be empty";
    case Kind::NameTooLong:
      return "name is too long";
    case Kind::PayloadTooLarge:
      return "payload/object is too large";
    case Kind::CorruptMetadata:
      return "transactional metadata is corrupt";
    case Kind::CounterExhausted:
      return "transactional counter/offset is exhausted";
  }
  return "transaction domain error";
}

StagedResult<uint64_t> take_counter(storage::Transaction& tx, BytesView key, uint64_t absent) {
  uint64_t n = absent;
  // Reading through tx sees earlier puts in the same transaction, so two takes in one transaction
  // get successive values.
  if (auto stored = tx.get_internal(key)) {
    if (stored->size() != 8) return fail(StagedWriteError::Kind::CorruptMetadata);
    n = get_u64_le(stored->data());
  }
  const auto next = checked_next(n);
  if (!next) return fail(StagedWriteError::Kind::CounterExhausted);
  Bytes counter;
  put_u64_le(counter, *next);
  if (auto put = tx.put_internal(key, counter); !put) return fail_store(std::move(put).error());
  // The value before the increment is returned. For example, with no key and absent = 1, the call
  // writes 2 and returns 1.
  return n;
}

}  // namespace orvane::messaging
