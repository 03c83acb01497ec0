#pragma once
// Turning arbitrary bytes into UTF-8 text for messages and names.

#include <string>

#include "common/bytes.h"

namespace orvane {

// Gives `bytes` as valid UTF-8: every maximal ill-formed subsequence is replaced
// by one U+FFFD, the way Unicode recommends (and Python's "replace" decodes).
std::string utf8_lossy(BytesView bytes);

}  // namespace orvane
