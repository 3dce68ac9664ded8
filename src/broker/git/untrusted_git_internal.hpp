#pragma once
// What the parts of the untrusted git runner share (untrusted_git.cpp,
// untrusted_git_files.cpp, untrusted_git_leave_out.cpp): small text and path
// helpers. Included by those files only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "broker/git/untrusted_git.hpp"

namespace broker::untrusted_git {
namespace detail {

// Invalid sequences become U+FFFD, one per byte that starts no valid one.
std::string utf8_lossy(std::string_view s);
// The non-empty pieces of `s` between NUL bytes.
std::vector<std::string_view> split_nul(std::string_view s);
// A revision argument that git could take for an option (or none at all).
bool option_like(std::string_view revision);
// `text` (a path a git file or variable holds) taken from `base` when
// relative.
std::filesystem::path joined_path(const std::filesystem::path& base, std::string_view text);
// `builder`'s commands with GIT_INDEX_FILE set to `index`.
CommandBuilder with_index(CommandBuilder builder, std::filesystem::path index);

}  // namespace detail

using namespace detail;

}  // namespace broker::untrusted_git
