/*
 * Pins the URL parser and its serializer, alone and against each other. Each text goes through
 * parse, which gives an empty result for a text it refuses; otherwise the parts are checked
 * directly or handed to serialize. Special schemes such as https get browser treatment: normalised
 * hosts, default ports dropped and a path of at least "/". Other schemes keep their host as
 * written. The round-trip test ties both functions together, since serialized text must read back
 * as the same URL.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

using base::url::parse;

// The path loses its dot segments from left to right: "." is dropped and ".." takes "b" away,
// which leaves /a/c. Port 443 is the default for https, so it reads as no port.
TEST(Url, ParsesComponentsWithBrowserNormalisation) {
  auto u = parse("HTTPS://Example.COM:443/a/./b/../c?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  // Spaces around the text are stripped, 8080 stays because it is not the default for http, and
  // the missing path becomes "/".
  auto v = parse("  http://h:8080  ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, 8080);
  EXPECT_EQ(v->path, "/");

  auto w = parse("tamsel-zorva://oauth:/callback");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->port);  // an empty port is no port

  // Percent-encoded dots count as dots, in either letter case. Here %2e%2E removes "x" and the
  // final ".." removes "y", which leaves only the root.
  auto x = parse("tamsel-zorva://u:p@Host/x/%2e%2E/y/..");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->username, "u");
  EXPECT_EQ(x->password, "p");
  EXPECT_EQ(x->host, "Host");  // opaque hosts keep their case
  EXPECT_EQ(x->path, "/");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "relative/path", "://x", "http://h:99999/", "http://h:12a/", "1http://x",
                           "https:", "https:///", "http:?q"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(Url, SerializesWhatTheParserKeeps) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"tamsel-zorva://pair#x", "tamsel-zorva://pair#x"},
      {"tamsel-zorva://u:p@host:9/a/./b?q=1#f", "tamsel-zorva://u:p@host:9/a/b?q=1#f"},
      {"HTTPS://HOST.example:443", "https://host.example/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      // Without an authority, a path that starts with "//" after its dot
      // segments are resolved keeps a "/." in front: written bare it would
      // read back as an authority ("pair" or "oauth" as the host).
      {"tamsel-zorva:/.//pair#K", "tamsel-zorva:/.//pair#K"},
      {"tamsel-zorva:/..//pair#K", "tamsel-zorva:/.//pair#K"},
      {"tamsel-zorva:/a/..//oauth/callback?code=X", "tamsel-zorva:/.//oauth/callback?code=X"},
      {"tamsel-zorva:/%2e//oauth/callback", "tamsel-zorva:/.//oauth/callback"},
      // An authority, even an empty one, needs no such mark.
      {"tamsel-zorva:////pair#K", "tamsel-zorva:////pair#K"},
      {"tamsel-zorva://h//x", "tamsel-zorva://h//x"},
      {"tamsel-zorva:/./pair#K", "tamsel-zorva:/pair#K"},
      // A special scheme reads an authority after any run of slashes and
      // backslashes, however many there are (none included); other schemes
      // keep what they were given.
      {"https:h.example/v1", "https://h.example/v1"},
      {"https:/h.example/v1", "https://h.example/v1"},
      {"HTTPS:\\\\h.example", "https://h.example/"},
      {"wss:/\\//h.example:443/x", "wss://h.example/x"},
      {"http:////127.0.0.1:80", "http://127.0.0.1/"},
      {"tamsel-zorva:pair#K", "tamsel-zorva:pair#K"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(base::url::serialize(*url), c.out) << c.in;
  }
}

// The inputs cover user info with empty parts, empty and missing authorities, an empty port and
// bare schemes, where a dropped delimiter could change the meaning of the text.
TEST(Url, SerializedTextParsesBackToTheSameUrl) {
  for (const char* text :
       {"tamsel-zorva:/.//pair#K", "tamsel-zorva:/.//oauth/callback?code=X", "tamsel-zorva:/..//oauth/callback",
        "TAMSEL-ZORVA://oauth/callback?code=c#f", "tamsel-zorva://:@oauth/callback", "tamsel-zorva://u@oauth/callback",
        "tamsel-zorva://oauth:/callback", "tamsel-zorva://oauth:7/callback", "tamsel-zorva:oauth/callback",
        "tamsel-zorva:", "tamsel-zorva:?q#f", "tamsel-zorva:///x/../y", "https://EXAMPLE.com:443/a/%2E%2E/b",
        "http://u:p@h:8080/?#", "mailto:x@y"}) {
    auto url = parse(text);
    ASSERT_TRUE(url) << text;
    const std::string once = base::url::serialize(*url);
    auto again = parse(once);
    ASSERT_TRUE(again) << text << " -> " << once;
    EXPECT_EQ(again->scheme, url->scheme) << text;
    EXPECT_EQ(again->username, url->username) << text;
    EXPECT_EQ(again->password, url->password) << text;
    EXPECT_EQ(again->host, url->host) << text;
    EXPECT_EQ(again->has_authority, url->has_authority) << text;
    EXPECT_EQ(again->port, url->port) << text;
    EXPECT_EQ(again->path, url->path) << text;
    EXPECT_EQ(again->query, url->query) << text;
    EXPECT_EQ(again->fragment, url->fragment) << text;
    EXPECT_EQ(base::url::serialize(*again), once) << text;
  }
}

TEST(Url, ParsesSpecialHostsLikeABrowser) {
  using base::url::HostKind;
  const struct {
    const char* in;
    const char* host;  // nullptr: the URL is refused
    HostKind kind;
  } cases[] = {
      {"https://Example.COM/", "example.com", HostKind::domain},
      {"https://bücher.example/x", "xn--bcher-kva.example", HostKind::domain},
      {"https://B%C3%BCcher.example/", "xn--bcher-kva.example", HostKind::domain},
      {"https://XN--BCHER-KVA.example/", "xn--bcher-kva.example", HostKind::domain},
      {"https://faß.example/", "xn--fa-hia.example", HostKind::domain},  // non-transitional
      {"https://127.0.0.1:8443/", "127.0.0.1", HostKind::ipv4},
      {"http://0x7f.1/", "127.0.0.1", HostKind::ipv4},
      {"http://2130706433/", "127.0.0.1", HostKind::ipv4},
      {"http://[::1]:9/", "[::1]", HostKind::ipv6},
      {"http://[0:0::1]/", "[::1]", HostKind::ipv6},
      {"tamsel-zorva://Pair/x", "Pair", HostKind::opaque},
      {"http://1.2.3.256/", nullptr, HostKind::none},
      {"http://1.2.3.4.5/", nullptr, HostKind::none},
      {"http://a%20b.example/", nullptr, HostKind::none},
      {"http://a%25b.example/", nullptr, HostKind::none},
      {"https://xn--a.example/", nullptr, HostKind::none},  // bad punycode
      {"http://[v1.x]/", nullptr, HostKind::none},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    // A refused row has no URL to read, so its kind is never compared.
    if (c.host == nullptr) {
      EXPECT_FALSE(u) << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->host_kind, c.kind) << c.in;
  }
  // Non-ASCII outside the host is percent-encoded as UTF-8.
  auto v = parse("https://h.example/ä?ö#ü");
  ASSERT_TRUE(v);
  EXPECT_EQ(base::url::serialize(*v), "https://h.example/%C3%A4?%C3%B6#%C3%BC");
}
