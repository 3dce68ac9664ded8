#pragma once
// Turning bytes that should be UTF-8 into text that is.

#include <string>
#include <string_view>

#include <cstddef>

namespace base {

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or,
// if it is ill-formed, 0 with `bad` set to the length of its maximal subpart
// (the bytes one U+FFFD replaces).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal subpart (the Unicode recommended practice); well-formed text comes
// back unchanged.
std::string lossy_utf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a multi-byte UTF-8 sequence (the whole text when it fits).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace base
