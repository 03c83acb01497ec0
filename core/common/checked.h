#pragma once
// Checked arithmetic for caller-supplied times, durations and counters. Every
// domain reports an overflow with its own error; nothing here ever wraps.

#include <cstdint>
#include <optional>

namespace orvane {

// a + b, or nothing when the signed 64-bit sum overflows.
inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a - b, or nothing when the signed 64-bit difference overflows.
inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// a * b, or nothing when the signed 64-bit product overflows.
inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// `t` plus a duration that must not be negative: nothing when `duration` < 0
// or the sum overflows.
inline std::optional<int64_t> add_duration(int64_t t, int64_t duration) {
  if (duration < 0) return std::nullopt;
  return checked_add(t, duration);
}

// The same 64 bits read as signed: an unsigned duration of 2^63 or more comes
// out negative, which add_duration refuses.
inline int64_t as_signed_bits(uint64_t v) { return static_cast<int64_t>(v); }

// Adds one unless the counter already holds its maximum; false then, with the
// counter unchanged.
template <class U>
inline bool checked_increment(U& counter) {
  static_assert(std::is_unsigned_v<U>);
  if (counter == static_cast<U>(~U{0})) return false;
  ++counter;
  return true;
}

// v + 1, or nothing at the type's maximum.
template <class U>
inline std::optional<U> checked_next(U v) {
  static_assert(std::is_unsigned_v<U>);
  if (v == static_cast<U>(~U{0})) return std::nullopt;
  return static_cast<U>(v + 1);
}

}  // namespace orvane
