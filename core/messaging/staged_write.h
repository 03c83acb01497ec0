#pragma once
// What the queue push and the stream append share as writes into an open
// engine transaction: the error they report when a caller's transaction stages
// them (the forms that commit on their own map it to their domain's error), and
// the counter step that gives each message its id and each entry its offset.

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "storage/base/errors.h"
#include "storage/engine/engine.h"

namespace orvane::messaging {

struct StagedWriteError {
  enum class Kind : uint8_t {
    Store = 0,
    EmptyName = 1,
    NameTooLong = 2,
    PayloadTooLarge = 3,
    CorruptMetadata = 4,
    CounterExhausted = 5,
  };
  Kind kind;
  // The wrapped engine error, for Kind::Store only.
  std::optional<storage::EngineError> engine;

  static StagedWriteError of(Kind k) { return StagedWriteError{k, std::nullopt}; }
  static StagedWriteError store(storage::EngineError e) { return StagedWriteError{Kind::Store, std::move(e)}; }

  // The fixed display text; the Store case shows "store error: " and the engine text.
  std::string message() const;
};

template <class T>
using StagedResult = Result<T, StagedWriteError>;

// The u64 counter under `key` as `tx` sees it (`absent` when there is none),
// after putting its successor into `tx`. CorruptMetadata for a counter that is
// not 8 bytes, CounterExhausted when it holds the u64 maximum; neither writes.
[[nodiscard]] StagedResult<uint64_t> take_counter(storage::Transaction& tx, BytesView key, uint64_t absent);

}  // namespace orvane::messaging
