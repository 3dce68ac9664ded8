/*
 * Checks by table which addresses is_embedded_uri() accepts as the application's own, and that
 * page_uri() builds such addresses from a page name.
 */
#include "platform/page_origin.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(PageOriginTest, OnlyPagesOfThePrivateOriginCountAsEmbedded) {
  const struct {
    std::string_view uri;
    bool embedded;
  } cases[] = {
      {"zorva-app://localhost", true},
      {"zorva-app://localhost/", true},
      {"zorva-app://localhost/index.html?x#y", true},
      {"zorva-app://localhost.evil.example/index.html", false},
      {"zorva-app://localhost:8080/index.html", false},
      {"zorva-app://other/index.html", false},
      {"https://localhost/index.html", false},
      {"data:text/html,<p>zorva-app://localhost/</p>", false},
      {"about:blank", false},
      {"", false},
  };
  // The port row shows that the host must end at "/" or at the end of the text.
  for (const auto& c : cases) EXPECT_EQ(platform::page_origin::is_embedded_uri(c.uri), c.embedded) << c.uri;
  EXPECT_EQ(platform::page_origin::page_uri("index.html"), "zorva-app://localhost/index.html");
  // A leading slash is not doubled.
  EXPECT_EQ(platform::page_origin::page_uri("/foundation.html"), "zorva-app://localhost/foundation.html");
}

}  // namespace
