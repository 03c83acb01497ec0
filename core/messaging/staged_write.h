#pragma once
// What the queue push and the stream append share as writes into an open
// engine transaction: the error they report when a caller's transaction stages
// them (the forms that commit on their own map it to their domain's error), and
// the counter step that gives each message its id and each entry its offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::messaging {

enum class StagedWriteErrorKind : uint8_t {
  Store = 0,
  EmptyName = 1,
  NameTooLong = 2,
  PayloadTooLarge = 3,
  CorruptMetadata = 4,
  CounterExhausted = 5,
};
inline constexpr size_t kStagedWriteErrorKinds = 6;
std::string_view error_text(StagedWriteErrorKind kind);
using StagedWriteError = storage::DomainError<StagedWriteErrorKind>;

template <class T>
using StagedResult = Result<T, StagedWriteError>;

// The u64 counter under `key` as `tx` sees it (`absent` when there is none),
// after putting its successor into `tx`. CorruptMetadata for a counter that is
// not 8 bytes, CounterExhausted when it holds the u64 maximum; neither writes.
[[nodiscard]] StagedResult<uint64_t> take_counter(storage::Transaction& tx, BytesView key, uint64_t absent);

// The error of a form that runs a staged write in a transaction of its own:
// `kinds` gives its kind for each staged-write kind, and a wrapped engine
// error stays wrapped.
template <class E>
E own_error(const StagedWriteError& e, const std::array<typename E::Kind, kStagedWriteErrorKinds>& kinds) {
  E out(kinds[static_cast<size_t>(e.kind)]);
  out.engine = e.engine;
  return out;
}

}  // namespace orvane::messaging
