#pragma once
// Random identifiers: a fixed prefix followed by 32 lowercase hexadecimal
// digits made from 16 bytes of operating-system randomness.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::ids {

// Lowercase hex of `nbytes` random bytes; none when randomness is unavailable.
std::optional<std::string> random_hex(std::size_t nbytes);

// prefix + 32 lowercase hex digits; none when randomness is unavailable.
std::optional<std::string> random_id(std::string_view prefix);

// Exactly `length` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// Exactly `prefix`, then exactly 32 characters of 0-9 or a-f.
bool is_valid_id(std::string_view prefix, std::string_view text);

}  // namespace base::ids
