/*
 * Checks how DomainError renders messages and how the fail helpers build a Result's error, using a
 * sample kind enum. error_text gives one text row per kind. The tests show that {} is filled with
 * an engine cause, a wrapped error's message or given text, and that {0} to {2} are filled with
 * numbers by position. A concept probes at compile time which argument lists with_values accepts.
 */
#include "common/domain_error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

enum class SampleKind : uint8_t { Store = 0, Fixed = 1, Wrapped = 2, Pair = 3, Triple = 4 };

std::string_view error_text(SampleKind kind) {
  switch (kind) {
    case SampleKind::Store:
      return "store error: {}";
    case SampleKind::Fixed:
      return "a fixed text";
    case SampleKind::Wrapped:
      return "inner: {}";
    case SampleKind::Pair:
      return "got {1} after {0}";
    case SampleKind::Triple:
      return "{0}/{1}/{2}";
  }
  // Returned for a value outside the enum, as static_cast<SampleKind>(9) shows in the rendering
  // test.
  return "sample error";
}

// A cause needs only message(), and its fixed text makes the rendered detail easy to check.
struct SampleCause {
  std::string message() const { return "cause text"; }
};

using SampleError = DomainError<SampleKind, SampleCause>;

// An error holds three numbers: with_values takes up to three integers of any
// width, and a call with a fourth does not compile.
template <class... Numbers>
concept TakesValues = requires(const Numbers&... numbers) { SampleError::with_values(SampleKind::Triple, numbers...); };
static_assert(TakesValues<> && TakesValues<int> && TakesValues<uint32_t, uint64_t> &&
              TakesValues<uint64_t, uint64_t, uint8_t>);
static_assert(!TakesValues<uint64_t, uint64_t, uint64_t, uint64_t>, "a fourth number does not compile");
static_assert(!TakesValues<std::string> && !TakesValues<double>, "only integers are shown");

// Text passed to with_text is inserted as given, so its own {0} is not expanded. with_values fills
// places it is not given with 0, so Triple with 5 renders 5/0/0.
TEST(DomainError, RendersTheRowOfItsKind) {
  const struct {
    const char* name;
    SampleError error;
    const char* text;
  } cases[] = {
      {"fixed", SampleError::of(SampleKind::Fixed), "a fixed text"},
      {"engine cause is the detail", SampleError::store(SampleCause{}), "store error: cause text"},
      {"text is the detail", SampleError::with_text(SampleKind::Wrapped, "x {0} y"), "inner: x {0} y"},
      {"wrapped error's text", SampleError::wrap(SampleKind::Wrapped, SampleCause{}), "inner: cause text"},
      {"numbers by place", SampleError::with_values(SampleKind::Pair, 7, UINT64_MAX),
       "got 18446744073709551615 after 7"},
      {"three numbers", SampleError::with_values(SampleKind::Triple, 1, uint32_t{2}, UINT64_MAX),
       "1/2/18446744073709551615"},
      {"places not given show 0", SampleError::with_values(SampleKind::Triple, 5), "5/0/0"},
      {"outside the table", SampleError::of(static_cast<SampleKind>(9)), "sample error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.name;
}

// fail and fail_store convert into the Result's error. fail sets the given kind; fail_store sets
// kind Store and keeps the cause as engine.
TEST(DomainError, FailAndFailStoreBuildTheResultError) {
  const auto run = [](int step) -> Result<int, SampleError> {
    if (step == 0) return fail(SampleKind::Fixed);
    if (step == 1) return fail_store(SampleCause{});
    return step;
  };
  EXPECT_EQ(run(0).error().kind, SampleKind::Fixed);
  EXPECT_EQ(run(1).error().kind, SampleKind::Store);
  EXPECT_TRUE(run(1).error().engine.has_value());
  EXPECT_EQ(run(2).value(), 2);
}

}  // namespace
}  // namespace orvane
