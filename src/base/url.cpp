/*
 * Parses URLs much as browsers do, on top of a strict URI grammar, and writes them back as text.
 * Input is first cleaned and its authority slashes are repaired, then Boost.URL splits it, and the
 * pieces are normalised into an owning Url. Hosts of the http and ws families go through
 * percent-decoding, IDNA, lower-casing and number detection, so different spellings of one host
 * end up as the same text. Other schemes keep their host as written. Failures are reported as an
 * empty optional.
 */
#include "base/url.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/encoding.hpp"

namespace base::url {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_single_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }

// A dot may also be written as %2e in either case, so the mixed spellings count as well.
bool is_double_dot(std::string_view seg) {
  const std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path the way browsers do:
// a trailing "." or ".." leaves a trailing slash.
std::string resolve_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  bool trailing_slash = false;
  while (true) {
    const std::size_t next = path.find('/', pos);
    const std::string_view seg = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    const bool last = next == std::string_view::npos;
    if (is_double_dot(seg)) {
      // A ".." at the root has nothing to remove and is dropped. "/a/b/.." leaves only "a" and
      // sets the trailing slash, giving "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (is_single_dot(seg)) {
      trailing_slash = last;
    } else {
      // Empty segments are kept, so "/a//b" stays as it is and "/a/" keeps its final slash through
      // an empty last segment.
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

// Trims C0 controls and spaces, drops tabs and line breaks, and
// percent-encodes bytes outside ASCII, which the URI grammar below does not
// take (the host parser decodes them again).
std::string clean_input(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // These are dropped inside the text too, so a URL broken across lines is joined again. This
    // must happen before the scheme is looked for.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (b >= 0x80) {
      // Bytes are encoded one at a time: the two UTF-8 bytes C3 A9 become "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. A
// trailing dot yields an empty last part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, dot - pos));
    pos = dot + 1;
  }
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A single "0" does not come this way: it is read as decimal below.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap also keeps the next multiplication within 64 bits. 0x100000000 is still at or above
    // the largest limit in parse_ipv4(), so a capped value is refused there.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

// Decides whether a host has to be an IPv4 address. A last part of digits counts even when it is
// no valid number: "a.09" is bad octal, yet it returns true, so parse_special_host() refuses it
// instead of keeping it as a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that the earlier parts leave over. "127.1" has two parts, so
  // the last must be below 1 << 24, and 127 << 24 plus 1 gives 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    // Hosts are decoded once before this check, so a percent sign still present is refused:
    // "%2541" decodes to "%41" and goes no further.
    case '%':
      return true;
    default:
      return false;
  }
}

// Plain ASCII hosts skip the IDNA library. Labels that already start with "xn--" still go through
// it, in any letter case, so that their encoded form is checked.
bool needs_idna(std::string_view host) {
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  const std::string l = lower(host);
  for (const auto label : split_dots(l)) {
    if (label.starts_with("xn--")) return true;
  }
  return false;
}

// UTS #46 ToASCII, non-transitional, as browsers apply it to hosts.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // The library allocates the result, so it has to be released with idn2_free after being copied.
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the sign. Incomplete or malformed ones such as "%4" at
    // the end or "%zz" are copied literally instead of failing.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The order of steps matters. Decoding comes first so that escaped digits and dots are seen by the
// later checks: "%3127.1" becomes "127.1" and then 127.0.0.1. IDNA runs before the forbidden-byte
// check, so the check covers the characters that mapping produces.
std::optional<Host> parse_special_host(std::string_view encoded_host) {
  if (encoded_host.empty()) return std::nullopt;
  if (encoded_host.front() == '[') {
    if (encoded_host.size() < 2 || encoded_host.back() != ']') return std::nullopt;
    const auto address = boost::urls::parse_ipv6_address(encoded_host.substr(1, encoded_host.size() - 2));
    if (!address) return std::nullopt;
    // Writing the parsed address back gives one spelling for equal addresses: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]".
    return Host{HostKind::ipv6, "[" + address->to_string() + "]"};
  }
  std::string domain = percent_decode(encoded_host);
  if (!base::valid_utf8(domain)) return std::nullopt;
  if (needs_idna(domain)) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    domain = std::move(*ascii);
  }
  domain = lower(domain);
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
  }
  if (ends_in_a_number(domain)) {
    auto dotted = parse_ipv4(domain);
    if (!dotted) return std::nullopt;
    return Host{HostKind::ipv4, std::move(*dotted)};
  }
  return Host{HostKind::domain, std::move(domain)};
}

// After the scheme of a special URL, browsers skip any run of slashes and
// backslashes and read an authority: "https:h.example/v1",
// "https:/h.example/v1" and "https:///h.example/v1" all name the host
// h.example. The URI grammar below would read the first two as a path
// without a host, so the run is written as the "//" it stands for.
std::string with_authority_slashes(std::string text) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text.front())) return text;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || (text[colon] >= '0' && text[colon] <= '9') ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':' ||
      !is_special_scheme(lower(std::string_view(text).substr(0, colon)))) {
    return text;
  }
  std::size_t rest = colon + 1;
  while (rest < text.size() && (text[rest] == '/' || text[rest] == '\\')) ++rest;
  // Exactly two forward slashes need no change. Two backslashes also end at colon + 3, which is
  // why the characters are compared too.
  if (rest == colon + 3 && text.compare(colon + 1, 2, "//") == 0) return text;
  return text.substr(0, colon + 1) + "//" + text.substr(rest);
}

std::optional<Url> parse(std::string_view text) {
  const std::string cleaned = with_authority_slashes(clean_input(text));
  auto parsed = boost::urls::parse_absolute_uri(cleaned);
  if (!parsed) {
    // An absolute URI may not carry a fragment; try the full URI grammar.
    parsed = boost::urls::parse_uri(cleaned);
    if (!parsed) return std::nullopt;
  }
  // The view points into cleaned, so the parts are copied into strings before returning.
  const boost::urls::url_view& v = *parsed;
  Url u;
  u.scheme = lower(v.scheme());
  const bool special = is_special_scheme(u.scheme);
  u.has_authority = v.has_authority();
  if (v.has_userinfo()) {
    u.username = std::string(v.encoded_user());
    if (v.has_password()) u.password = std::string(v.encoded_password());
  }
  if (special && u.has_authority) {
    auto host = parse_special_host(v.encoded_host());
    if (!host) return std::nullopt;
    u.host = std::move(host->text);
    u.host_kind = host->kind;
  } else {
    u.host = std::string(v.encoded_host());
    if (!u.host.empty()) u.host_kind = HostKind::opaque;
  }
  if (v.has_port() && !v.port().empty()) {
    const std::string_view p = v.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // from_chars reports values too large for unsigned as an error; the last test refuses those
    // from 65536 up, before the narrowing cast.
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(value);
    if (default_port(u.scheme) != port) u.port = port;
  }
  // After an authority the path is empty or starts with "/"; anything else
  // means the authority did not end where the grammar says (e.g. "h:12a/").
  if (u.has_authority && !v.encoded_path().empty() && v.encoded_path().front() != '/') return std::nullopt;
  u.path = resolve_dot_segments(v.encoded_path());
  if (special && u.path.empty()) u.path.push_back('/');
  // Presence is tested apart from content: "/a?" has an empty query, which serialize() writes back
  // as "?", while "/a" has none.
  if (v.has_query()) u.query = std::string(v.encoded_query());
  if (v.has_fragment()) u.fragment = std::string(v.encoded_fragment());
  return u;
}

// Joins the parts as stored without encoding anything, so they must already be in their encoded
// form.
std::string serialize(const Url& url) {
  std::string out = url.scheme;
  out.push_back(':');
  if (url.has_authority) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out.append(":").append(url.password);
      out.push_back('@');
    }
    out += url.host;
    if (url.port) out.append(":").append(std::to_string(*url.port));
  } else if (url.path.starts_with("//")) {
    // Without this prefix a path such as "//a" would be read back as an authority. On parsing,
    // "/.//a" loses its dot segment and becomes "//a" again.
    out += "/.";
  }
  out += url.path;
  if (url.query) out.append("?").append(*url.query);
  if (url.fragment) out.append("#").append(*url.fragment);
  return out;
}

}  // namespace base::url
