/*
 * Makes lowercase hexadecimal identifiers from random bytes and checks the same form; both sides
 * share one byte count, so what random_id makes for a prefix passes is_valid_id with it.
 */
#include "base/ids.hpp"

#include <cstdint>
#include <vector>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace base::ids {

namespace {
constexpr std::size_t kIdBytes = 16;
}

std::optional<std::string> random_hex(std::size_t nbytes) {
  std::vector<std::uint8_t> bytes(nbytes);
  if (!base::random::fill(bytes)) return std::nullopt;
  return hex_encode(bytes);
}

std::optional<std::string> random_id(std::string_view prefix) {
  auto hex = random_hex(kIdBytes);
  if (!hex) return std::nullopt;
  return std::string(prefix) + *hex;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_id(std::string_view prefix, std::string_view text) {
  // The prefix test must come first: substr throws when the text is shorter than the prefix.
  return text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()), kIdBytes * 2);
}

}  // namespace base::ids
