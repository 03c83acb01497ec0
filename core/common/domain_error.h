#pragma once
// DomainError: the error value of every domain above the engine (collections,
// objects, jobs, messaging, workflows, reports, store copies). A domain names
// its cases in a Kind enum and gives their display texts in one table, the
// function `std::string_view error_text(Kind)` declared beside the enum (found
// by argument-dependent lookup). A text is fixed, or a shape whose "{}" shows
// the error's detail and whose "{0}", "{1}", "{2}" show its numbers.
//
// The cause type is a parameter so that this header stays below the engine;
// storage/base/errors.h names the engine-error form every domain uses.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace orvane {

// `shape` with "{}" replaced by `detail` and "{N}" by the decimal values[N].
std::string render_error_text(std::string_view shape, std::string_view detail,
                              const std::array<uint64_t, 3>& values);

// The extra data of a domain error that carries none.
struct NoExtra {};

template <class K, class Cause, class Extra = NoExtra>
  requires std::is_enum_v<K>
struct DomainError : Extra {
  using Kind = K;

  Kind kind{};
  // The engine failure behind the error, for the case that wraps one (Store);
  // when present its text is the detail shown.
  std::optional<Cause> engine;
  // The detail shown otherwise: a wrapped error's text, an I/O error's text,
  // a field as written.
  std::string text;
  // The numbers the text shows, by place.
  static constexpr size_t kMaxValues = 3;
  std::array<uint64_t, kMaxValues> values{};
  // Whether the failure is the process running out of memory, here or in the
  // error this one wraps; the binding raises such an error as MemoryError.
  bool out_of_memory = false;

  DomainError() = default;
  explicit DomainError(Kind k) : kind(k) {}
  // The Store case wrapping the engine failure `cause`. A result of this error
  // is built from an engine error this way, so ORVANE_TRY on an engine result
  // inside a domain function passes the failure on as the Store case.
  explicit DomainError(Cause cause)
    requires requires { Kind::Store; }
      : kind(Kind::Store), engine(std::move(cause)) {
    if constexpr (requires(const Cause& c) { c.is_out_of_memory(); }) out_of_memory = engine->is_out_of_memory();
  }

  static DomainError of(Kind k) { return DomainError(k); }
  static DomainError store(Cause cause)
    requires requires { Kind::Store; }
  {
    return DomainError(std::move(cause));
  }
  static DomainError with_text(Kind k, std::string detail) {
    DomainError e(k);
    e.text = std::move(detail);
    return e;
  }
  // The case `k` standing for the error `inner` of another domain, showing its text.
  template <class Inner>
    requires requires(const Inner& e) { e.message(); }
  static DomainError wrap(Kind k, const Inner& inner) {
    DomainError e = with_text(k, inner.message());
    if constexpr (requires { inner.out_of_memory; }) e.out_of_memory = inner.out_of_memory;
    return e;
  }
  // The case `k` showing the integers `numbers` by place ({0}, {1}, {2}). An
  // error holds at most three numbers, so a call with a fourth does not compile.
  template <class... Numbers>
    requires(sizeof...(Numbers) <= kMaxValues && (std::integral<Numbers> && ...))
  static DomainError with_values(Kind k, const Numbers&... numbers) {
    DomainError e(k);
    e.values = {static_cast<uint64_t>(numbers)...};
    return e;
  }

  // The display text: the kind's row of the domain's table, filled in.
  std::string message() const {
    const std::string detail = engine ? engine->message() : text;
    return render_error_text(error_text(kind), detail, values);
  }
};

// `return fail(kind)` gives the error of `kind` from a function whose result
// carries that kind's DomainError (Result converts it).
template <class Kind>
  requires std::is_enum_v<Kind>
Err<Kind> fail(Kind kind) {
  return Err<Kind>{kind};
}

// `return fail_store(e)` gives the Store case wrapping the engine failure `e`
// from a function whose result carries a DomainError with that cause.
template <class Cause>
  requires std::is_class_v<Cause>
Err<Cause> fail_store(Cause cause) {
  return Err<Cause>{std::move(cause)};
}

}  // namespace orvane
