/*
 * Drives the routing of URLs that reach the application and records where each one ends up. A URL
 * is parsed, then goes either to the page as a pairing event or to the sign-in dispatcher, and
 * Recorder keeps a list for each destination. The tests enter at different points: a single parsed
 * URL, a JSON array announced while running, the command line, and the sink for activated
 * notifications. Most check both lists, so a URL delivered to the wrong place or to both is
 * caught.
 */
#include "app/deep_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entry_mode.hpp"
#include "platform/headless_shell.hpp"

namespace {

using platform::shell::HeadlessShell;
using testing::ElementsAre;
using testing::IsEmpty;

// One event as the shell reports it. The defaulted comparison is what lets ElementsAre compare
// whole events, target included.
struct Pushed {
  std::optional<std::string> target;
  std::string event;
  std::string payload;
  bool operator==(const Pushed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The target
// is left out, so two events that differ only there print alike.
void PrintTo(const Pushed& p, std::ostream* os) { *os << p.event << " " << p.payload; }

// A headless shell that records what reaches the page and what reaches the
// sign-in dispatcher.
struct Recorder {
  std::mutex mutex;
  std::vector<Pushed> events;
  std::vector<std::string> dispatched;
  // Declared last and therefore destroyed first, while the vectors its event callback appends to
  // still exist.
  std::unique_ptr<HeadlessShell> shell;

  Recorder() {
    HeadlessShell::Options options;
    options.platform_paths = false;
    // The callback keeps a pointer to this Recorder, which must stay at its address while the
    // shell lives. The arguments are views, so they are copied into strings before being stored.
    options.on_event = [this](std::optional<std::string_view> target, std::string_view event,
                              std::string_view payload) {
      std::lock_guard lock(mutex);
      events.push_back({target ? std::optional<std::string>(std::string(*target)) : std::nullopt, std::string(event),
                        std::string(payload)});
    };
    shell = std::make_unique<HeadlessShell>(platform::shell::ShellParts{}, std::move(options));
  }

  // The returned function also holds this Recorder's address, so it must not be called after the
  // Recorder is gone.
  app::deep_link::SignInDispatch dispatch() {
    return [this](platform::shell::Shell&, std::string url) { dispatched.push_back(std::move(url)); };
  }
};

// Builds the expected payload by putting quotes around the URL without any escaping, so it suits
// only URLs free of characters that JSON escapes.
Pushed pairing(std::string_view url) { return {std::nullopt, "zorva://pairing-link", "\"" + std::string(url) + "\""}; }

TEST(DeepLinkTest, PairingLinksGoToThePageEverythingElseToTheDispatcher) {
  // Expected texts are the parsed URL written out again, not the input. Surrounding blanks go and
  // the scheme is lower-cased, but "Data+1" and the host "PAIR" keep their case, so "PAIR" is not
  // "pair". For https the host is lower-cased, the default port 443 dropped and "/a/../b" reduced
  // to "/b".
  const struct {
    std::string_view url;
    std::optional<std::string_view> pairing;  // the event's URL, when it is a pairing link
    std::optional<std::string_view> dispatched;
  } cases[] = {
      {"tamsel-zorva://pair#abc", "tamsel-zorva://pair#abc", std::nullopt},
      {"tamsel-zorva://pair#", "tamsel-zorva://pair#", std::nullopt},
      // The parser lower-cases the scheme before the test.
      {"TAMSEL-ZORVA://pair#Data+1", "tamsel-zorva://pair#Data+1", std::nullopt},
      {"  tamsel-zorva://pair#x\n", "tamsel-zorva://pair#x", std::nullopt},
      // Not pairing links: a path or a query before the "#", another host.
      {"tamsel-zorva://pair/x#abc", std::nullopt, "tamsel-zorva://pair/x#abc"},
      {"tamsel-zorva://pairing#abc", std::nullopt, "tamsel-zorva://pairing#abc"},
      {"tamsel-zorva://pair?x=1#abc", std::nullopt, "tamsel-zorva://pair?x=1#abc"},
      {"tamsel-zorva://PAIR#abc", std::nullopt, "tamsel-zorva://PAIR#abc"},
      // The sign-in callback and other schemes go to the dispatcher, which
      // checks them.
      {"tamsel-zorva://oauth/callback?code=c&state=s", std::nullopt, "tamsel-zorva://oauth/callback?code=c&state=s"},
      {"https://Example.com:443/a/../b", std::nullopt, "https://example.com/b"},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto url = base::url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    app::deep_link::route_url(*r.shell, *url, r.dispatch());
    if (c.pairing) {
      EXPECT_THAT(r.events, ElementsAre(pairing(*c.pairing))) << c.url;
    } else {
      EXPECT_THAT(r.events, IsEmpty()) << c.url;
    }
    if (c.dispatched) {
      EXPECT_THAT(r.dispatched, ElementsAre(std::string(*c.dispatched))) << c.url;
    } else {
      EXPECT_THAT(r.dispatched, IsEmpty()) << c.url;
    }
  }
}

// A payload is checked as a whole before anything is routed. In the first bad case the pairing
// link comes before "not a url" and still must not reach the page. The other bad payloads hold a
// number, are an object or a bare string, or are not complete JSON.
TEST(DeepLinkTest, OpenedLaterAnnouncementsRouteAllOrNothingInOrder) {
  {
    Recorder r;
    app::deep_link::route_opened_urls(*r.shell, R"(["tamsel-zorva://oauth/callback?code=1","tamsel-zorva://pair#p"])",
                                      r.dispatch());
    EXPECT_THAT(r.dispatched, ElementsAre("tamsel-zorva://oauth/callback?code=1"));
    EXPECT_THAT(r.events, ElementsAre(pairing("tamsel-zorva://pair#p")));
  }
  {
    Recorder r;
    app::deep_link::route_opened_urls(*r.shell, R"(["tamsel-zorva://a","tamsel-zorva://b"])", r.dispatch());
    EXPECT_THAT(r.dispatched, ElementsAre("tamsel-zorva://a", "tamsel-zorva://b"));
  }
  for (std::string_view bad : {R"(["tamsel-zorva://pair#p", "not a url"])", R"(["tamsel-zorva://a", 1])",
                               R"({"url":"tamsel-zorva://a"})", R"("tamsel-zorva://a")", "[", ""}) {
    Recorder r;
    app::deep_link::route_opened_urls(*r.shell, bad, r.dispatch());
    EXPECT_THAT(r.dispatched, IsEmpty()) << bad;
    EXPECT_THAT(r.events, IsEmpty()) << bad;
  }
}

// Unlike an announced array, a launch list survives bad entries: "plain words" and the https URL
// are dropped one by one and the rest keep their order.
TEST(DeepLinkTest, LaunchUrlsRouteInOrderSkippingTextsThatAreNoUrlOfTheScheme) {
  Recorder r;
  const auto urls = app::deep_link::parse_launch_urls(
      {"tamsel-zorva://x", "plain words", "https://example.com/oauth/callback?code=c", "tamsel-zorva://pair#z"});
  app::deep_link::route_launch_urls(*r.shell, urls, r.dispatch());
  EXPECT_THAT(r.dispatched, ElementsAre("tamsel-zorva://x"));
  EXPECT_THAT(r.events, ElementsAre(pairing("tamsel-zorva://pair#z")));
}

TEST(DeepLinkTest, HandedOverUrlsPassTheSameSchemeFilterAsLaunchUrls) {
  // Whoever announces URLs over the session bus can send anything; only
  // the application's own URLs are routed, as on a command line.
  const std::string texts[] = {"https://example.com/oauth/callback?code=c",
                               "tamsel-zorva://oauth/callback?code=d",
                               "HTTP://x/",
                               "mailto:a@b",
                               "Tamsel-Zorva://pair#p",
                               "tamsel-zorvax://pair#q"};
  Recorder r;
  nlohmann::json payload = nlohmann::json::array();
  for (const auto& t : texts) payload.push_back(t);
  app::deep_link::route_opened_urls(*r.shell, payload.dump(), r.dispatch());
  EXPECT_THAT(r.dispatched, ElementsAre("tamsel-zorva://oauth/callback?code=d"));
  EXPECT_THAT(r.events, ElementsAre(pairing("tamsel-zorva://pair#p")));
  // The argument filter returns the text as it was given, so "Tamsel-Zorva" keeps its capitals
  // here, whereas the routed event above carries the parsed, lower-case form.
  EXPECT_THAT(app::deep_link::launch_urls_from_args(texts),
              ElementsAre("tamsel-zorva://oauth/callback?code=d", "Tamsel-Zorva://pair#p"));
}

TEST(DeepLinkTest, ADoubleSlashPathWithoutAuthorityIsNeitherPairingLinkNorCallback) {
  // The text the dispatcher is given reads back as the URL that was
  // classified: "tamsel-zorva:/.//oauth/callback" has no host, so it is not
  // the sign-in callback, for start-up and for the dispatcher alike.
  for (const std::string_view text :
       {"tamsel-zorva:/.//pair#K", "tamsel-zorva:/.//oauth/callback?code=X", "tamsel-zorva:/..//oauth/callback",
        "tamsel-zorva://oauth/callback?code=X", "tamsel-zorva://pair/#K", "TAMSEL-ZORVA://oauth:/callback"}) {
    Recorder r;
    auto url = base::url::parse(text);
    ASSERT_TRUE(url) << text;
    app::deep_link::route_url(*r.shell, *url, r.dispatch());
    // Has to stop the test on failure, since dispatched[0] is read below.
    ASSERT_THAT(r.dispatched, testing::SizeIs(1)) << text;
    EXPECT_THAT(r.events, IsEmpty()) << text;
    // Asserts agreement, not a particular verdict: the check on the dispatched text must answer as
    // the check on the parsed URL does.
    EXPECT_EQ(entry_mode::is_native_callback_text(r.dispatched[0]), entry_mode::native_callback(*url))
        << text << " dispatched as " << r.dispatched[0];
  }
  Recorder r;
  app::deep_link::route_url(*r.shell, *base::url::parse("tamsel-zorva:/.//pair#K"), r.dispatch());
  app::deep_link::route_url(*r.shell, *base::url::parse("tamsel-zorva:/.//oauth/callback?code=X"), r.dispatch());
  EXPECT_THAT(r.dispatched, ElementsAre("tamsel-zorva:/.//pair#K", "tamsel-zorva:/.//oauth/callback?code=X"));
}

// Flags, foreign URLs, empty text and the bare word "tamsel-zorva" without a colon are passed over
// silently; what remains keeps its order and spelling.
TEST(DeepLinkTest, LaunchUrlsAreTheArgumentsOfTheApplicationsScheme) {
  const std::vector<std::string> args{"--automation",
                                      "tamsel-zorva://pair#a",
                                      "https://example.com/",
                                      "TAMSEL-ZORVA://oauth/callback?code=x",
                                      "tamsel-zorva",
                                      "",
                                      "x y"};
  EXPECT_THAT(app::deep_link::launch_urls_from_args(args),
              ElementsAre("tamsel-zorva://pair#a", "TAMSEL-ZORVA://oauth/callback?code=x"));
}

// The identifier is sent as a JSON string, so a quote and a backslash inside it each gain a
// backslash. An empty target stands for all windows.
TEST(DeepLinkTest, ActivationsReachEveryWindowAsJsonStrings) {
  Recorder r;
  auto sink = app::deep_link::activation_sink(*r.shell);
  sink("sha256:0123");
  sink("quote \" and \\ back");
  EXPECT_THAT(r.events, ElementsAre(Pushed{std::nullopt, "zorva-notification-activated", "\"sha256:0123\""},
                                    Pushed{std::nullopt, "zorva-notification-activated", R"("quote \" and \\ back")"}));
}

}  // namespace
