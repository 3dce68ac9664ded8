#pragma once
// Text helpers of the git layer: UTF-8 decoding, Unicode white space and the
// quoted form used in messages.

#include <optional>
#include <string>
#include <string_view>

namespace larkel_git::text {

// Unicode White_Space (25 code points).
bool is_white_space(char32_t c) noexcept;

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Nothing when `bytes` is valid UTF-8, otherwise a description of the first
// invalid sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

// `s` (valid UTF-8) without leading and trailing white space.
std::string_view trim_white_space(std::string_view s) noexcept;

// True when `s` (valid UTF-8) holds a white-space code point.
bool contains_white_space(std::string_view s) noexcept;

// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view s) noexcept;

// `s` in double quotes: a double quote or backslash gets a backslash before
// it, tab, carriage return, line feed and NUL are written \t \r \n \0, other
// control characters \u{hex}. Invalid UTF-8 is shown as U+FFFD.
std::string quoted(std::string_view s);

}  // namespace larkel_git::text
