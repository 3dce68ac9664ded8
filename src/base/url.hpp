#pragma once
// Absolute URL parsing on Boost.URL with the browser-style (WHATWG) behaviours
// this application relies on: leading/trailing C0 controls and spaces are
// trimmed and tabs/newlines removed before parsing, the scheme is lower-cased,
// an empty port counts as no port, and "." / ".." path segments are resolved.
// For the special schemes http, https, ws and wss the host goes through the
// browser host parser (percent-decoding, international names to their ASCII
// form by UTS #46, IPv4 numbers in their dotted form, forbidden characters
// refused), the scheme's default port is dropped and an empty path becomes
// "/". Non-ASCII characters elsewhere are percent-encoded as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

// What a URL's host is. Only special schemes tell domains and addresses
// apart; the host of any other scheme is opaque.
enum class HostKind { none, domain, ipv4, ipv6, opaque };

struct Url {
  std::string scheme;                   // lower case
  std::string username;                 // as written (percent-encoded)
  std::string password;                 // empty when absent
  std::string host;                     // special schemes: parsed (see HostKind); else as written
  HostKind host_kind = HostKind::none;  // none when the host is empty or absent
  bool has_authority = false;           // "//" present
  std::optional<std::uint16_t> port;    // none when absent, empty or the default
  std::string path;                     // as written, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// The text with the run of slashes and backslashes that follows the scheme
// of a special URL written as the "//" browsers read it as ("https:h.example"
// and "https:\\h.example" become "https://h.example"); any other text as
// it is. parse() reads every URL through it.
std::string with_authority_slashes(std::string text);

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse(std::string_view text);

// The URL's normalised text, which parses back to the same URL. A path that
// starts with "//" in a URL without authority is written after "/." (as
// browsers do), so that it can never be read back as an authority:
// "s:/.//host/p" stays that, never "s://host/p".
std::string serialize(const Url& url);

bool is_special_scheme(std::string_view scheme);

struct Host {
  HostKind kind = HostKind::none;
  std::string text;  // domain: lower-case ASCII; ipv4: dotted decimal; ipv6: in brackets
};

// The host parser of the special schemes, over a host as it stands in a URL
// (percent-encoded, an IPv6 literal in brackets). None when the host is not
// valid: a name that fails UTS #46 processing, a forbidden character, a last
// label that is a number but no valid IPv4 address.
std::optional<Host> parse_special_host(std::string_view encoded_host);

// "%XY" sequences become their byte; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

}  // namespace base::url
