#pragma once
// The embedded web front end: the files of the front end's output folder,
// stored Brotli-compressed in the program by the build (tools/embed_assets),
// with the SHA-256 sources of its scripts; and how one asset is served to the
// web view from the application's private origin (platform/page_origin.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace app::web_assets {

// Placeholders a page may hold where a script or style element needs a
// nonce; each occurrence is replaced by a fresh random number per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{ZORVA_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{ZORVA_STYLE_NONCE}}";

struct Asset {
  std::string_view key;     // path inside the output folder, beginning with "/"
  std::string_view brotli;  // the file, Brotli-compressed
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by key
  // One "'sha256-<base64>'" source per script (".js") of the table, over its
  // uncompressed bytes.
  std::span<const std::string_view> script_digests;
};

// The table the build made from frontend/dist (generated source).
AssetTable embedded();

// The asset stored under exactly `key`, or null.
const Asset* find(const AssetTable& table, std::string_view key);

// The key a request path names: one trailing "/" dropped, percent-escapes
// decoded, an empty path meaning "index.html"; always with a leading "/".
std::string request_key(std::string_view path);

// The asset a request path is served from: the key itself, else the key and
// ".html", else the key and "/index.html", else "/index.html". Null only
// when the table has no "/index.html".
const Asset* resolve(const AssetTable& table, std::string_view path);

// The bytes of a Brotli stream; none when the stream is malformed.
std::optional<std::string> decompress(std::string_view brotli);

// The content type of an asset: sniffed from its bytes for images and fonts
// (by the name's extension, falling back to the extension's type when the
// bytes tell nothing), from the extension otherwise.
std::string content_type(std::string_view key, std::string_view bytes);

// One response of the private origin.
struct Response {
  std::string key;  // the asset served
  std::string content_type;
  std::string body;
  // The content-security policy header of a page (".html"), none otherwise.
  std::optional<std::string> policy;
};

// Serves `path` from the table. A page's nonce placeholders are replaced and
// its policy is `base_policy` with a "script-src" directive ("'self'", the
// nonce sources, the script digests) and, when the page has style nonce
// placeholders, a "style-src" directive ("'self'" and those nonces). Fails
// when no asset matches, an asset does not decompress or a nonce cannot be
// drawn.
base::Expected<Response, std::string> serve(const AssetTable& table, std::string_view path,
                                            std::string_view base_policy);

}  // namespace app::web_assets
