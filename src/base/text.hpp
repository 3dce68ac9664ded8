#pragma once
// Small helpers for plain text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, line feed, carriage return, form feed and vertical tab: the
// white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `text` without the characters of `blanks` at either end (empty when it
// holds nothing else).
constexpr std::string_view trim(std::string_view text, std::string_view blanks = kAsciiSpace) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The texts as owned strings, e.g. an argument list written in place.
inline std::vector<std::string> strings(std::initializer_list<std::string_view> list) {
  return {list.begin(), list.end()};
}

}  // namespace base
