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
