/*
 * Fills a domain error's shape text in one left-to-right pass, copying every character that is not
 * a placeholder.
 */
#include "common/domain_error.h"

namespace orvane {

std::string render_error_text(std::string_view shape, std::string_view detail,
                              const std::array<uint64_t, 3>& values) {
  std::string out;
  size_t i = 0;
  while (i < shape.size()) {
    if (shape.substr(i, 2) == "{}") {
      out += detail;
      i += 2;
    } else if (shape[i] == '{' && i + 2 < shape.size() && shape[i + 1] >= '0' && shape[i + 1] <= '2' &&
               shape[i + 2] == '}') {
      // The digit was checked to be 0 to 2, so the index stays inside the array; "{3}" is copied
      // as plain text.
      out += std::to_string(values[static_cast<size_t>(shape[i + 1] - '0')]);
      i += 3;
    } else {
      out += shape[i++];
    }
  }
  return out;
}

}  // namespace orvane
