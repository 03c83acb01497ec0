#pragma once
// A value-or-error result. The core never throws across module borders: every
// fallible operation returns a Result whose error is one of the error types of
// its module.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// Wraps an error value so that Result<T, E> can be built from it even when T and
// E are the same type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_same_v<T, Unit> : v_(std::in_place_index<0>, Unit{}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Re-wraps the error for a caller whose result has another value type.
  Err<E> take_error() { return Err<E>{std::move(error())}; }

 private:
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace orvane

// Returns the error of `expr` from the enclosing function, converted by the
// enclosing result's error constructor.
#define ORVANE_TRY(expr)                                   \
  do {                                                     \
    auto orvane_try_r_ = (expr);                           \
    if (!orvane_try_r_.ok()) return orvane_try_r_.take_error(); \
  } while (0)

#define ORVANE_CONCAT_INNER(a, b) a##b
#define ORVANE_CONCAT(a, b) ORVANE_CONCAT_INNER(a, b)
// Declares `decl` from the value of `expr`, or returns its error.
#define ORVANE_ASSIGN(decl, expr) ORVANE_ASSIGN_IMPL(ORVANE_CONCAT(orvane_as_r_, __LINE__), decl, expr)
#define ORVANE_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) return tmp.take_error();   \
  decl = std::move(tmp).value()
