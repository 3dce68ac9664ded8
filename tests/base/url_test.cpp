#include "base/url.hpp"

#include <gtest/gtest.h>

using base::url::parse;

TEST(Url, ParsesComponentsWithBrowserNormalisation) {
  auto u = parse("HTTPS://Example.COM:443/a/./b/../c?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  auto v = parse("  http://h:8080  ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, 8080);
  EXPECT_EQ(v->path, "/");

  auto w = parse("tamsel-zorva://oauth:/callback");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->port);  // an empty port is no port

  auto x = parse("tamsel-zorva://u:p@Host/x/%2e%2E/y/..");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->username, "u");
  EXPECT_EQ(x->password, "p");
  EXPECT_EQ(x->host, "Host");  // opaque hosts keep their case
  EXPECT_EQ(x->path, "/");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "relative/path", "://x", "http://h:99999/", "http://h:12a/", "1http://x"}) {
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
  };
  for (const auto& c : cases) {
    auto url = parse(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(base::url::serialize(*url), c.out) << c.in;
  }
}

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
