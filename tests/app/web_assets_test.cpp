/*
 * Checks how a table of compressed assets becomes HTTP responses: which key a path selects, what
 * content type and script policy the response gets, and how nonces are filled in. Some tests read
 * the table embedded in the program, others a TestTable compressed while the test runs. Lookups go
 * through serve_key, which folds a serve call into one comparable string, while the typing and
 * decompression functions are also called directly. The nonce test turns on the failure switch of
 * base::random, which lives outside the test and has to be turned off again.
 */
#include "app/web_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace {

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only be used in a function
// that returns void.
std::string brotli(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  // size goes in as the capacity of the buffer and comes back as the number of bytes written.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // Cut off the unused zero bytes; decompress is expected to reject anything that follows the end
  // of the stream.
  out.resize(size);
  return out;
}

// A table built at test time; keys must be given in sorted order.
struct TestTable {
  std::vector<std::string> keys;
  std::vector<std::string> data;
  std::vector<app::web_assets::Asset> assets;
  // These are views only, so the characters must outlive the table; the one caller that passes
  // digests uses a string literal.
  std::vector<std::string_view> digests;

  TestTable(std::vector<std::pair<std::string, std::string>> files, std::vector<std::string_view> d = {})
      : digests(std::move(d)) {
    for (auto& [key, bytes] : files) {
      keys.push_back(key);
      data.push_back(brotli(bytes));
    }
    // Runs after the first loop because growing keys or data can move their strings, which would
    // invalidate views taken earlier.
    for (std::size_t i = 0; i < keys.size(); ++i) assets.push_back({keys[i], data[i]});
  }
  // Call this on an object that outlives every use of the result.
  app::web_assets::AssetTable table() const { return {assets, digests}; }
};

// Keys in these tests start with "/", so the "error: " prefix cannot be mistaken for one.
std::string serve_key(const app::web_assets::AssetTable& table, std::string_view path) {
  auto r = app::web_assets::serve(table, path, "default-src 'self'");
  if (!r) return "error: " + r.error();
  return r->key;
}

// Covers the empty path, a trailing slash, escapes in either hex case and the fallback to the
// entry page. An incomplete escape such as "/assets/%" also ends at the entry page instead of
// failing.
TEST(WebAssetsTest, RequestPathsServeTheRightPageOfTheEmbeddedFrontEnd) {
  const app::web_assets::AssetTable table = app::web_assets::embedded();
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/foundation", "/foundation.html"},
      {"/foundation/", "/foundation.html"},
      {"/foundation%2Ehtml", "/foundation.html"},
      {"/foundation%2ehtml", "/foundation.html"},
      {"/x/y", "/index.html"},
      {"/x/y/", "/index.html"},
      {"/assets/ipc.js", "/assets/ipc.js"},
      {"/assets/ipc%2Ejs", "/assets/ipc.js"},
      {"/assets/%", "/index.html"},
      // The trailing "/" is dropped before escapes are decoded.
      {"/foundation%2F", "/index.html"},
      {"/foundation/%2Ehtml", "/index.html"},
      {"/assets/ipc.js.html", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_key(table, c.path), c.key) << "path " << c.path;
}

TEST(WebAssetsTest, EveryPageCarriesThePolicyWithEveryScriptDigest) {
  const app::web_assets::AssetTable table = app::web_assets::embedded();
  // With no digests the loop below would append nothing and the policy check would prove little.
  ASSERT_FALSE(table.script_digests.empty());
  const std::string base = "default-src 'self'; object-src 'none'";
  for (std::string_view path : {"/", "/foundation", "/foundation.html", "/nowhere"}) {
    auto r = app::web_assets::serve(table, path, base);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content_type, "text/html");
    ASSERT_TRUE(r->policy);
    // The digests follow 'self' in table order, each after one space. The exact comparison also
    // shows that these pages add no nonce sources.
    std::string expected = base + "; script-src 'self'";
    for (std::string_view d : table.script_digests) expected.append(" ").append(d);
    EXPECT_EQ(*r->policy, expected) << path;
  }
  // Scripts and style sheets carry no policy of their own.
  auto script = app::web_assets::serve(table, "/assets/ipc.js", base);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);
  auto css = app::web_assets::serve(table, "/assets/console.css", base);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css");
}

TEST(WebAssetsTest, ScriptDigestsAreTheSha256OfEachEmbeddedScript) {
  const app::web_assets::AssetTable table = app::web_assets::embedded();
  std::set<std::string> expected;
  for (const app::web_assets::Asset& a : table.assets) {
    // The digest covers the decompressed script, not the stored Brotli bytes.
    auto bytes = app::web_assets::decompress(a.brotli);
    ASSERT_TRUE(bytes) << a.key;
    if (a.key.ends_with(".js")) {
      const base::Sha256Digest d = base::sha256(*bytes);
      expected.insert("'sha256-" + base::base64_encode(std::span<const std::uint8_t>(d)) + "'");
    }
  }
  const std::set<std::string> actual(table.script_digests.begin(), table.script_digests.end());
  EXPECT_EQ(actual, expected);
  // The sets hide repeats, so the sizes are compared too: two scripts with equal content must
  // share one listed digest.
  EXPECT_EQ(table.script_digests.size(), expected.size());
  // A 32-byte digest is 44 base64 characters with padding, so an entry is 8 + 44 + 1 = 53 long.
  for (const std::string& d : actual) EXPECT_EQ(d.size(), std::string_view("'sha256-").size() + 44 + 1) << d;
  EXPECT_TRUE(std::is_sorted(table.assets.begin(), table.assets.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
}

TEST(WebAssetsTest, LookupOrderPrefersTheKeyThenHtmlThenFolderIndex) {
  // The list is in byte order: "." sorts before "/", so "/page.html" precedes "/page/index.html".
  const TestTable t({
      {"/docs", "plain docs file"},
      {"/docs.html", "<p>docs page</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/index.html", "<p>entry</p>"},
      {"/page.html", "<p>page</p>"},
      {"/page/index.html", "<p>page folder</p>"},
  });
  const app::web_assets::AssetTable table = t.table();
  EXPECT_EQ(serve_key(table, "/docs"), "/docs");
  EXPECT_EQ(serve_key(table, "/page"), "/page.html");
  EXPECT_EQ(serve_key(table, "/guide"), "/guide/index.html");
  EXPECT_EQ(serve_key(table, "/guide/"), "/guide/index.html");
  EXPECT_EQ(serve_key(table, "/missing/deep/path"), "/index.html");

  // Without an entry page a path that names nothing fails.
  const TestTable bare(std::vector<std::pair<std::string, std::string>>{{"/a.js", "1"}});
  EXPECT_TRUE(serve_key(bare.table(), "/nothing").starts_with("error: "));
  EXPECT_EQ(serve_key(bare.table(), "/a.js"), "/a.js");
}

TEST(WebAssetsTest, ImagesAndFontsAreTypedByTheirBytesOthersByTheirName) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; converted from a plain literal, the string would end at the
  // first one.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::string jpeg = "\xff\xd8\xff\xe0\0\x10JFIF"s;
  const std::string ttf = "\0\1\0\0\0\x10\0\x80"s;
  const struct {
    std::string_view key;
    std::string bytes;
    std::string_view type;
  } cases[] = {
      {"/logo.png", png, "image/png"},
      {"/photo.png", jpeg, "image/jpeg"},  // the bytes win over the name
      {"/star.jpg", jpeg, "image/jpeg"},
      {"/icon.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"/icon2.svg", "  <svg viewBox=\"0 0 1 1\"></svg>", "image/svg+xml"},
      {"/font.ttf", ttf, "application/font-sfnt"},
      {"/font.otf", "OTTO\0\x0b"s, "application/font-sfnt"},
      {"/font.woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"/odd.png", "not an image", "image/png"},  // nothing sniffed: the name decides
      {"/app.js", png, "text/javascript"},        // scripts are never sniffed
      {"/page.html", "<p>", "text/html"},
      {"/style.CSS", "a{}", "text/css"},
      {"/data.bin", "x", "application/octet-stream"},
      {"/noextension", "x", "application/octet-stream"},
  };
  // The extension is matched without regard to case, as "/style.CSS" shows, and an unknown or
  // absent one gives application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(app::web_assets::content_type(c.key, c.bytes), c.type) << c.key;
}

TEST(WebAssetsTest, NoncePlaceholdersBecomeFreshNoncesListedInThePolicy) {
  const std::string page =
      "<script nonce=\"{{ZORVA_SCRIPT_NONCE}}\">a()</script><script nonce=\"{{ZORVA_SCRIPT_NONCE}}\">b()"
      "</script><style nonce=\"{{ZORVA_STYLE_NONCE}}\">p{}</style>";
  const TestTable t({{"/index.html", page}}, {"'sha256-abc'"});
  auto first = app::web_assets::serve(t.table(), "/", "default-src 'self'");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body.find("{{"), std::string::npos);

  std::vector<std::string> nonces;
  for (std::size_t at = 0; (at = first->body.find("nonce=\"", at)) != std::string::npos;) {
    // Skip the 7 characters of nonce=" so that at stands on the value and the next search moves
    // forward.
    at += 7;
    const std::size_t end = first->body.find('"', at);
    nonces.push_back(first->body.substr(at, end - at));
    EXPECT_FALSE(nonces.back().empty());
    EXPECT_TRUE(std::all_of(nonces.back().begin(), nonces.back().end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  ASSERT_EQ(nonces.size(), 3u);
  // Equal placeholders still get a nonce each.
  EXPECT_NE(nonces[0], nonces[1]);
  // Nonces come in page order, before the digests. With 11, 22 and 33 the script part ends in
  // 'nonce-11' 'nonce-22' 'sha256-abc' and the style part in 'nonce-33'.
  EXPECT_EQ(*first->policy, "default-src 'self'; script-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] +
                                "' 'sha256-abc'; style-src 'self' 'nonce-" + nonces[2] + "'");

  // Each response draws new nonces.
  auto second = app::web_assets::serve(t.table(), "/", "default-src 'self'");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body, first->body);

  // No randomness: the page is not served rather than served with a
  // predictable nonce.
  base::random::set_failure_for_testing(true);
  auto failed = app::web_assets::serve(t.table(), "/", "default-src 'self'");
  // Reset before the check, so later tests get randomness back whatever the result.
  base::random::set_failure_for_testing(false);
  EXPECT_FALSE(failed);
}

TEST(WebAssetsTest, MalformedStoredBytesFailTheRequest) {
  const std::string good = brotli("hello world");
  EXPECT_EQ(app::web_assets::decompress(good), "hello world");
  // An empty asset is a valid result, distinct from a failure.
  EXPECT_EQ(app::web_assets::decompress(brotli("")), "");
  EXPECT_FALSE(app::web_assets::decompress(good.substr(0, good.size() - 1)));  // cut short
  EXPECT_FALSE(app::web_assets::decompress(good + "trailing"));
  EXPECT_FALSE(app::web_assets::decompress("\xff\xff\xff\xff not brotli"));

  // A large asset decompresses across many output blocks.
  std::string big;
  // The largest product, 199999 * 7919 = 1583792081, still fits in a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 104729);
  EXPECT_EQ(app::web_assets::decompress(brotli(big)), big);

  const std::string broken_key = "/index.html";
  const std::string broken_data = "\x01\x02\x03";
  // The key matches the entry page, so the lookup succeeds and the failure comes from the stored
  // bytes.
  const app::web_assets::Asset broken[] = {{broken_key, broken_data}};
  EXPECT_FALSE(app::web_assets::serve({broken, {}}, "/", ""));
}

}  // namespace
