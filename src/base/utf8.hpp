#pragma once
// Turning bytes that should be UTF-8 into text that is.

#include <string>
#include <string_view>

namespace base {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal subpart (the Unicode recommended practice); well-formed text comes
// back unchanged.
std::string lossy_utf8(std::string_view text);

}  // namespace base
