/*
 * Turns a request path into a finished response: the path becomes a table key, the key an asset,
 * the asset's Brotli bytes the plain file. serve drives this chain, and for pages it also writes
 * the nonces and builds the policy header. No state is kept between calls; the table is passed in
 * and only read. Order matters inside serve, because the policy must name the same nonces that
 * were written into the page.
 */
#include "app/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>

#include "base/random.hpp"
#include "base/url.hpp"

namespace app::web_assets {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Looks at the last path segment alone, so a dot in a folder name does not count: "/v1.2/readme"
// gives an empty extension and "/a/Logo.PNG" gives "png".
std::string extension_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

struct ExtensionType {
  std::string_view ext;
  std::string_view type;
  bool sniffed;  // images and fonts: the bytes decide
};

constexpr std::array kExtensionTypes{
    ExtensionType{"html", "text/html", false},
    ExtensionType{"htm", "text/html", false},
    ExtensionType{"js", "text/javascript", false},
    ExtensionType{"mjs", "text/javascript", false},
    ExtensionType{"css", "text/css", false},
    ExtensionType{"json", "application/json", false},
    ExtensionType{"map", "application/json", false},
    ExtensionType{"wasm", "application/wasm", false},
    ExtensionType{"txt", "text/plain", false},
    ExtensionType{"xml", "application/xml", false},
    ExtensionType{"png", "image/png", true},
    ExtensionType{"jpg", "image/jpeg", true},
    ExtensionType{"jpeg", "image/jpeg", true},
    ExtensionType{"gif", "image/gif", true},
    ExtensionType{"webp", "image/webp", true},
    ExtensionType{"avif", "image/avif", true},
    ExtensionType{"bmp", "image/bmp", true},
    ExtensionType{"ico", "image/x-icon", true},
    ExtensionType{"svg", "image/svg+xml", true},
    ExtensionType{"ttf", "application/font-sfnt", true},
    ExtensionType{"otf", "application/font-sfnt", true},
    ExtensionType{"woff", "font/woff", true},
    ExtensionType{"woff2", "font/woff2", true},
};

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// The type the bytes themselves name, for images and fonts; empty when they
// name none of them.
std::string_view sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
  // RIFF keeps a four-byte length after its tag, so the format name starts at offset 8. The size
  // test comes first because substr throws when the offset lies past the end.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  if (bytes.size() >= 12 && bytes.substr(4, 8) == "ftypavif"sv) return "image/avif";
  // The sv suffix keeps all four bytes. Converted from a plain literal, the view would end at the
  // first zero byte, be empty, and match every input.
  if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(bytes, "BM"sv)) return "image/bmp";
  if (starts_with_bytes(bytes, "\x00\x01\x00\x00"sv) || starts_with_bytes(bytes, "true"sv) ||
      starts_with_bytes(bytes, "OTTO"sv)) {
    return "application/font-sfnt";
  }
  if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
  // SVG is text: an optional byte-order mark and white space, then the root
  // element or an XML declaration followed by it.
  std::string_view text = bytes;
  if (starts_with_bytes(text, "\xef\xbb\xbf"sv)) text.remove_prefix(3);
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  // Bounds the search for the root element to 4096 bytes after the leading white space. An SVG
  // with a longer prologue yields no type here, and content_type then falls back to the extension.
  const std::string_view head = text.substr(0, 4096);
  if (starts_with_bytes(head, "<svg"sv)) return "image/svg+xml";
  if ((starts_with_bytes(head, "<?xml"sv) || starts_with_bytes(head, "<!--"sv) ||
       starts_with_bytes(head, "<!DOCTYPE svg"sv)) &&
      head.find("<svg"sv) != std::string_view::npos) {
    return "image/svg+xml";
  }
  return {};
}

// Packs eight random bytes, first byte highest, into one number and prints it in decimal: bytes
// 0,0,0,0,0,0,1,2 give 258. Digits alone need no escaping in HTML or in a policy source.
std::optional<std::string> fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  if (!base::random::fill(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return std::to_string(value);
}

// Replaces each occurrence of `placeholder` in `page` by a fresh nonce and
// returns the nonces in order; none when randomness failed.
std::optional<std::vector<std::string>> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    auto nonce = fresh_nonce();
    if (!nonce) return std::nullopt;
    page.replace(at, placeholder.size(), *nonce);
    at += nonce->size();
    nonces.push_back(std::move(*nonce));
  }
  return nonces;
}

}  // namespace

// Binary search, so it depends on the table being sorted by key. The pointer refers into the
// table's own storage.
const Asset* find(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

// The slash is dropped before decoding, so an encoded one at the end stays. "docs/" becomes
// "/docs"; "/" becomes empty, then "index.html", then "/index.html". The empty case must be filled
// before front() is called, which needs a character.
std::string request_key(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = base::url::percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

// The last fallback also catches files that do not exist: "/gone.js" is tried as "/gone.js",
// "/gone.js.html" and "/gone.js/index.html", then gets the start page, whose key and type the
// response carries.
const Asset* resolve(const AssetTable& table, std::string_view path) {
  const std::string key = request_key(path);
  if (const Asset* a = find(table, key)) return a;
  if (const Asset* a = find(table, key + ".html")) return a;
  if (const Asset* a = find(table, key + "/index.html")) return a;
  return find(table, "/index.html");
}

std::optional<std::string> decompress(std::string_view brotli) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 65536> buffer{};
  std::size_t available_in = brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Kept before the result is examined, because the call that reports success may also have
    // produced the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it malformed.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The decoder has advanced next_in and available_in itself, so the next turn only needs an
    // emptied output buffer. The whole input was offered at the start, so a request for more input
    // means a truncated stream and ends in failure.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the stream ended early
  }
}

std::string content_type(std::string_view key, std::string_view bytes) {
  const std::string ext = extension_of(key);
  for (const ExtensionType& t : kExtensionTypes) {
    if (t.ext != ext) continue;
    if (t.sniffed) {
      const std::string_view sniffed = sniff(bytes);
      if (!sniffed.empty()) return std::string(sniffed);
    }
    return std::string(t.type);
  }
  return "application/octet-stream";
}

base::Expected<Response, std::string> serve(const AssetTable& table, std::string_view path,
                                            std::string_view base_policy) {
  const Asset* asset = resolve(table, path);
  if (!asset) return base::unexpected(std::string("no asset for ") + std::string(path));
  auto bytes = decompress(asset->brotli);
  if (!bytes) return base::unexpected("the asset " + std::string(asset->key) + " does not decompress");

  Response response;
  response.key = std::string(asset->key);
  response.content_type = content_type(asset->key, *bytes);
  if (ends_with(asset->key, ".html")) {
    auto script_nonces = replace_nonces(*bytes, kScriptNoncePlaceholder);
    auto style_nonces = replace_nonces(*bytes, kStyleNoncePlaceholder);
    if (!script_nonces || !style_nonces) return base::unexpected(std::string("no randomness for a nonce"));
    // base_policy should hold no script-src or style-src of its own, since browsers honour the
    // first of a repeated directive and ignore later ones. With base "default-src 'self'" and
    // script nonce 7 the result starts "default-src 'self'; script-src 'self' 'nonce-7'"; an empty
    // base adds no leading separator.
    std::string policy(base_policy);
    policy += policy.empty() ? "" : "; ";
    policy += "script-src 'self'";
    for (const std::string& n : *script_nonces) policy += " 'nonce-" + n + "'";
    for (std::string_view d : table.script_digests) policy.append(" ").append(d);
    if (!style_nonces->empty()) {
      policy += "; style-src 'self'";
      for (const std::string& n : *style_nonces) policy += " 'nonce-" + n + "'";
    }
    response.policy = std::move(policy);
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace app::web_assets
