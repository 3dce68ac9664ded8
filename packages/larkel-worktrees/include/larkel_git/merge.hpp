#pragma once

#include <string>
#include <string_view>

namespace larkel_git::merge {

// Standard error as message text without a length cap: UTF-8 with invalid
// sequences replaced by U+FFFD, white space trimmed.
std::string trim_stderr_lossy(std::string_view bytes);

}  // namespace larkel_git::merge
