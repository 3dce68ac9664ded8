#pragma once
// Absolute URL parsing on Boost.URL with the browser-style (WHATWG) behaviours
// this application relies on: leading/trailing C0 controls and spaces are
// trimmed and tabs/newlines removed before parsing, the scheme is lower-cased,
// an empty port counts as no port, and "." / ".." path segments are resolved.
// For the special schemes http, https, ws and wss the host is lower-cased, the
// scheme's default port is dropped and an empty path becomes "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

struct Url {
  std::string scheme;                   // lower case
  std::string username;                 // as written (percent-encoded)
  std::string password;                 // empty when absent
  std::string host;                     // as written (lower-cased for special schemes)
  bool has_authority = false;           // "//" present
  std::optional<std::uint16_t> port;    // none when absent, empty or the default
  std::string path;                     // as written, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse(std::string_view text);

// The URL's normalised text, which parses back to the same URL. A path that
// starts with "//" in a URL without authority is written after "/." (as
// browsers do), so that it can never be read back as an authority:
// "s:/.//host/p" stays that, never "s://host/p".
std::string serialize(const Url& url);

bool is_special_scheme(std::string_view scheme);

}  // namespace base::url
