#pragma once
// UTF-8 text: turning bytes that should be UTF-8 into text that is, reading
// code points, Unicode white space and trimming.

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

// Unicode White_Space: the 25 code points of the property (the same set as
// ICU's u_isUWhiteSpace).
bool is_white_space(char32_t c) noexcept;

// The code point at text[i] of text that is well-formed UTF-8, `i` moved past
// it. Made for text already checked: a lead byte alone decides the length (a
// stray continuation byte reads as itself, one byte long), continuation bytes
// are not checked, and a sequence cut by the end of the text reads from the
// bytes there are.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

// The code point at s[i] (i < s.size()), `len` set to its length in bytes. A
// byte that does not begin a sequence of 2 to 4 bytes whose continuation
// bytes all follow reads as U+FFFD, one byte long (never white space); the
// bits of a complete sequence are taken as they stand (an over-long form or
// a surrogate is not refused).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// The text without the Unicode white space at either end (code points read as
// code_point_at reads them).
std::string_view trim_white_space(std::string_view text) noexcept;
std::u32string_view trim_white_space(std::u32string_view text) noexcept;

// Empty or white space only.
bool is_blank(std::string_view text) noexcept;

}  // namespace base
