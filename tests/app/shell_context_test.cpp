/*
 * Checks the generated application context (security policy, identity, package facts, icon,
 * embedded assets and permissions) and the version parser. Two of the tests build a context with
 * `run_inner()` and compare it with literal values, so a change of product version, policy or
 * command grants has to be repeated here. The policy test first cuts the text into directives, so
 * that a mismatch points at the directive concerned. The version test needs no context: it sends a
 * table of accepted and refused texts through `parse_semantic_version`.
 */
#include "app/shell_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_config.hpp"

namespace {

// Cuts the policy at each "; " and keeps the pieces in order. For "a; b" the first find gives 1,
// "a" is stored, the next search starts at 3 and "b" is the rest. An empty policy gives one empty
// piece, and a trailing "; " would add an empty last one, which the exact list below would refuse.
std::vector<std::string> directives_of(const std::string& policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = policy.find("; ", start);
    out.push_back(policy.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

TEST(ShellContextTest, PolicyHasTheSixDirectivesInOrder) {
  // The policy the generated context hands to the shell.
  const std::string policy = app::shell_context::run_inner().content_security_policy;
  // The match is on order and number as well as text. The long `connect-src` entry is a single
  // element because its sources are separated by plain spaces.
  EXPECT_THAT(directives_of(policy),
              testing::ElementsAre(
                  "default-src 'self'", "object-src 'none'", "base-uri 'self'", "frame-ancestors 'none'",
                  "worker-src 'self' blob:",
                  "connect-src 'self' http://localhost:7220 http://127.0.0.1:7220 ws://localhost:7220 "
                  "ws://127.0.0.1:7220 http://eval.tamselzorva.internal:8080 https://api.staging.tamselzorva.com "
                  "wss://realtime.staging.tamselzorva.com https://api.tamselzorva.com "
                  "wss://realtime.tamselzorva.com ws://127.0.0.1:7204 ws://localhost:7204 "
                  "wss://relay.staging.tamselzorva.com wss://relay.tamselzorva.com"));
  // No script, style, image, font or frame directive: those fall back to
  // the page's own origin (the shell adds "script-src" to served pages).
  for (const char* absent : {"script-src", "style-src", "img-src", "font-src", "frame-src"}) {
    // A substring search is enough here: `frame-ancestors`, which is present, does not contain
    // `frame-src`.
    EXPECT_EQ(policy.find(absent), std::string::npos) << absent;
  }
  // The built-in issuer is the production service with the issuer path.
  EXPECT_EQ(build_config::kDefaultIssuer,
            std::string(build_config::kProductionServiceOrigin) + std::string(build_config::kIssuerPath));
}

TEST(ShellContextTest, CarriesIdentityPackageSchemeIconAssetsAndPermissions) {
  const app::shell_context::ShellContext context = app::shell_context::run_inner();
  EXPECT_EQ(context.product_name, "Tamsel Zorva");
  EXPECT_EQ(context.product_version, "1.2.4");
  EXPECT_EQ(context.bundle_identifier, "com.tamselzorva.app");
  EXPECT_EQ(context.content_security_policy, app::shell_context::content_security_policy());
  EXPECT_EQ(context.deep_link.desktop_schemes, std::vector<std::string>{"tamsel-zorva"});
  EXPECT_FALSE(context.deep_link.mobile_app_link);
  EXPECT_EQ(context.deep_link.mobile_schemes, std::vector<std::string>{"tamsel-zorva"});
  EXPECT_EQ(context.dev_server_url, "http://localhost:5422/");

  EXPECT_EQ(context.package.name, "Tamsel Zorva");
  EXPECT_EQ(context.package.version.major, 1u);
  EXPECT_EQ(context.package.version.minor, 2u);
  EXPECT_EQ(context.package.version.patch, 4u);
  EXPECT_TRUE(context.package.version.pre_release.empty());
  EXPECT_TRUE(context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Tamsel Zorva native app");
  EXPECT_EQ(context.package.package_name, "tamsel-zorva");

  EXPECT_EQ(context.default_icon.width, 1024u);
  EXPECT_EQ(context.default_icon.height, 1024u);
  // Four bytes for each pixel: 1024 * 1024 * 4 = 4194304.
  EXPECT_EQ(context.default_icon.draw().rgba.size(), 4194304u);
  // Comparing the data pointers shows that the context refers to the embedded table itself and not
  // to a copy of it.
  EXPECT_EQ(context.assets.assets.data(), app::web_assets::embedded().assets.data());
  EXPECT_EQ(context.permissions.allowed.size(), 93u);
  EXPECT_TRUE(
      app::command_permissions::permits(context.permissions, "plugin:window|start_dragging", "main", "main", true));
}

TEST(ShellContextTest, SemanticVersions) {
  // The refused rows each break one rule: too few or too many numbers, a leading zero, an empty
  // pre-release, an empty identifier between two dots, a letter or a sign in place of a number, no
  // text at all. In "1.2.3+meta-data" the hyphen comes after the plus, so it belongs to the build
  // part and `pre` stays empty.
  const struct {
    const char* text;
    bool ok;
    unsigned major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"1.2.4", true, 1, 2, 4, "", ""},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"10.20.30-rc.1+build.5", true, 10, 20, 30, "rc.1", "build.5"},
      {"1.2.3+meta-data", true, 1, 2, 3, "", "meta-data"},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3-a..b", false, 0, 0, 0, "", ""},
      {"1.2.x", false, 0, 0, 0, "", ""},
      {"-1.2.3", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = app::shell_context::parse_semantic_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // A refused text has no value to read, so its zero columns in the table are never compared.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

}  // namespace
