#pragma once
// What the requests of a sign-in and of a refresh to the token endpoint
// share: the bounds of their replies, the form body, and the checks and
// arithmetic on what comes back. File-local to each unit that includes it.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "auth/core.hpp"
#include "base/secret.hpp"

namespace auth::runtime {
namespace {

constexpr std::size_t kJwksBound = 65536;
// A token reply is a few kilobytes; the bound only keeps a broken or hostile
// endpoint from filling memory.
constexpr std::size_t kTokenBodyBound = 1 << 20;

inline bool is_2xx(long status) noexcept { return status >= 200 && status <= 299; }

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

inline base::SecretBytes form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  base::SecretBytes body;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) body.append(std::string_view("&"));
    first = false;
    std::string n = core::form_encode(name);
    std::string v = core::form_encode(value);
    body.append(n);
    body.append(std::string_view("="));
    body.append(v);
    base::wipe(v);
  }
  return body;
}

}  // namespace
}  // namespace auth::runtime
