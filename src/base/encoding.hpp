#pragma once
// Hexadecimal and base64 text forms of byte strings. Every decoder is strict:
// it accepts only the canonical encoding and refuses anything else with none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Lowercase hexadecimal, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Even length, characters 0-9, a-f, A-F only; anything else gives none.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding to a multiple of 4.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict standard base64: exact padding, no white space, no URL-safe
// characters, zero trailing bits, the whole text consumed. The empty text
// decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same, except that the unused low bits of the last character may be
// anything.
std::optional<std::vector<std::uint8_t>> base64_decode_any_tail_bits(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict unpadded base64url: "=" anywhere, characters outside the URL-safe
// alphabet, an impossible length or non-zero trailing bits give none.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates,
// values past U+10FFFF or cut sequences.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace base
