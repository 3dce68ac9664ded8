#include "base/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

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

bool is_single_dot(std::string_view seg) {
  return seg == "." || lower(seg) == "%2e";
}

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
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (is_single_dot(seg)) {
      trailing_slash = last;
    } else {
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

std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::optional<Url> parse(std::string_view text) {
  const std::string cleaned = clean_input(text);
  auto parsed = boost::urls::parse_absolute_uri(cleaned);
  if (!parsed) {
    // An absolute URI may not carry a fragment; try the full URI grammar.
    parsed = boost::urls::parse_uri(cleaned);
    if (!parsed) return std::nullopt;
  }
  const boost::urls::url_view& v = *parsed;
  Url u;
  u.scheme = lower(v.scheme());
  const bool special = is_special_scheme(u.scheme);
  u.has_authority = v.has_authority();
  if (v.has_userinfo()) {
    u.username = std::string(v.encoded_user());
    if (v.has_password()) u.password = std::string(v.encoded_password());
  }
  u.host = special ? lower(v.encoded_host()) : std::string(v.encoded_host());
  if (special && u.has_authority && u.host.empty()) return std::nullopt;
  if (v.has_port() && !v.port().empty()) {
    const std::string_view p = v.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(value);
    if (default_port(u.scheme) != port) u.port = port;
  }
  // After an authority the path is empty or starts with "/"; anything else
  // means the authority did not end where the grammar says (e.g. "h:12a/").
  if (u.has_authority && !v.encoded_path().empty() && v.encoded_path().front() != '/') return std::nullopt;
  u.path = resolve_dot_segments(v.encoded_path());
  if (special && u.path.empty()) u.path.push_back('/');
  if (v.has_query()) u.query = std::string(v.encoded_query());
  if (v.has_fragment()) u.fragment = std::string(v.encoded_fragment());
  return u;
}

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
    out += "/.";
  }
  out += url.path;
  if (url.query) out.append("?").append(*url.query);
  if (url.fragment) out.append("#").append(*url.fragment);
  return out;
}

}  // namespace base::url
