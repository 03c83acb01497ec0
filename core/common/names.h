#pragma once
// The one check every named record runs on its name: not empty, and short
// enough for the u32 length that keys and values carry. Each domain maps the
// outcome to its own error (and text).

#include <optional>

#include "common/bytes.h"

namespace orvane {

enum class NameProblem : uint8_t { Empty, TooLong };

inline std::optional<NameProblem> check_name(BytesView name) {
  if (name.empty()) return NameProblem::Empty;
  if (static_cast<uint64_t>(name.size()) > kU32Max) return NameProblem::TooLong;
  return std::nullopt;
}

// The domain's `empty` or `too_long` error for a bad name, nothing for a good one.
template <class E>
std::optional<E> check_name(BytesView name, E empty, E too_long) {
  const auto problem = check_name(name);
  if (!problem) return std::nullopt;
  return *problem == NameProblem::Empty ? std::move(empty) : std::move(too_long);
}

// True when `data` fits a u32 length field.
inline bool fits_u32_length(BytesView data) { return static_cast<uint64_t>(data.size()) <= kU32Max; }

}  // namespace orvane
