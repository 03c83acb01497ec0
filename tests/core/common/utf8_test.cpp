/*
 * Checks that utf8_lossy keeps well-formed UTF-8 unchanged and replaces each maximal ill-formed
 * subsequence with one U+FFFD.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Each maximal ill-formed subsequence becomes one U+FFFD (as Python's
// "replace" error handler does).
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  // R is U+FFFD in UTF-8. A byte that cannot extend a valid prefix becomes its own subsequence. C0
  // never begins a sequence and A0 cannot follow ED, so every byte in those inputs gives one R.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    Bytes in;
    std::string out;
  } cases[] = {
      {"ascii", "col", "col"},
      {"empty", "", ""},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone 0xFF", "a\xFF" "b", "a" + R + "b"},
      {"truncated three-byte sequence", "\xE2\x82", R},
      {"truncated four-byte sequence then ascii", "\xF0\x9F\x98" "A", R + "A"},
      {"overlong two-byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"continuation byte alone", "\x80", R},
      {"lead byte followed by a lead byte", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace orvane
