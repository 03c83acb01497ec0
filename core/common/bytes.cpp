/*
 * Computes the exclusive upper key of a prefix range and renders byte strings as lowercase
 * hexadecimal.
 */
#include "common/bytes.h"

namespace orvane {

std::optional<Bytes> prefix_upper_bound(BytesView prefix) {
  Bytes upper(prefix);
  // Trailing 0xFF bytes are dropped until one can be incremented. For example "ab\xFF" becomes
  // "ac", while "\xFF\xFF" empties and yields nothing.
  while (!upper.empty()) {
    auto last = static_cast<unsigned char>(upper.back());
    if (last != 0xFF) {
      upper.back() = static_cast<char>(last + 1);
      return upper;
    }
    upper.pop_back();
  }
  return std::nullopt;
}

std::string to_hex(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte is written high nibble first.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace orvane
