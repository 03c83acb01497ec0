/*
 * Walks the bytes once, copying ASCII and any multi-byte sequence whose bytes all fall in range,
 * and writing one U+FFFD otherwise.
 */
#include "common/utf8.h"

namespace orvane {

namespace {

constexpr std::string_view kReplacement{"\xEF\xBF\xBD", 3};

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

std::string utf8_lossy(BytesView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, get no width and become one
    // U+FFFD each; E0 and F0 raise the second-byte floor against overlong forms, ED caps it below
    // the surrogates, F4 caps it at U+10FFFF.
    if (in(c, 0xC2, 0xDF)) {
      width = 2;
    } else if (in(c, 0xE0, 0xEF)) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Count how many bytes of the sequence are well formed.
    size_t good = 1;
    if (i + 1 < n && in(static_cast<unsigned char>(bytes[i + 1]), lo, hi)) {
      good = 2;
      while (good < width && i + good < n && in(static_cast<unsigned char>(bytes[i + good]), 0x80, 0xBF)) ++good;
    }
    if (good == width) {
      out.append(bytes.substr(i, width));
    } else {
      out.append(kReplacement);
    }
    // Only the well-formed prefix is consumed: E2 82 41 gives one U+FFFD for E2 82, then "A".
    i += good;
  }
  return out;
}

}  // namespace orvane
