/*
 * Exercises the client side of the control plane, from the plain mapping of a status and body to a
 * failure up to whole requests for JSON reads, defect posts and proxied calls. The request tests
 * first script replies in a local HTTPS double, then block on the runtime until the call ends, and
 * often read back what the double recorded. Messages taken from refusals are kept in a store with
 * a fixed capacity that outlives a single call, so tests that depend on it clear it first. The
 * failure switch of base::random is shared in the same way and is turned off right after use.
 */
#include "auth/control_plane.hpp"
#include "auth/runtime/session.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "fixtures/control_plane_double.hpp"

namespace {

namespace cp = auth::control_plane;
using cp::ControlPlaneFailure;
using test_doubles::ControlPlaneDouble;

// The optional is passed on as the body argument of refusal_failure, where nullopt stands for a
// reply without a body.
std::optional<base::SecretBytes> bytes(std::string_view s) { return base::SecretBytes::from_string(s); }

// Without a message the key is left out entirely, which the mapping table tests separately from a
// blank or null message.
std::string refusal(std::string_view code, std::optional<std::string> message) {
  nlohmann::json j{{"ok", false}, {"code", code}};
  if (message) j["message"] = *message;
  return j.dump();
}

TEST(ControlPlaneRefusals, MappingTable) {
  // Messages kept by earlier tests count towards the limit of 64, and a full store would turn
  // expected Refused rows into Unavailable.
  cp::clear_interned_messages_for_testing();
  using K = ControlPlaneFailure::Kind;
  // A row without a body is passed on as nullopt. The message stays empty for the Unauthorized and
  // Unavailable kinds, which carry no text for the user.
  struct Row {
    long status;
    std::optional<std::string> body;
    K kind;
    std::string message;
  };
  // These texts stand in when the server names a known code but sends no message. For
  // github_relogin the default also replaces an unusable message, such as one with a line break.
  const std::string relogin(cp::kReloginMessage), access(cp::kAccessMessage);
  // The status picks the fallback: 401 and 403 end as Unauthorized, other statuses as Unavailable.
  // A 401 is Refused only for github_relogin. A 403 with plan_limit needs a message, the two
  // access codes do not in general need one, as the first shows, and "forbidden" stays
  // Unauthorized even with text. Other statuses are Refused when both code and message are usable.
  const std::vector<Row> rows = {
      {401, refusal("github_relogin", std::nullopt), K::Refused, relogin},
      {401, refusal("github_relogin", "  Log in again  "), K::Refused, "Log in again"},
      {401, refusal("github_relogin", "bad\nline"), K::Refused, relogin},
      {401, refusal("other", "x"), K::Unauthorized, ""},
      {401, std::nullopt, K::Unauthorized, ""},
      {401, R"({"ok":true,"code":"github_relogin"})", K::Unauthorized, ""},
      {403, std::nullopt, K::Unauthorized, ""},
      {403, "not json", K::Unauthorized, ""},
      {403, refusal("forbidden", "You may not"), K::Unauthorized, ""},
      {403, refusal("repository_access_denied", std::nullopt), K::Refused, access},
      {403, refusal("installation_access_denied", "Ask an admin"), K::Refused, "Ask an admin"},
      {403, refusal("plan_limit", "Upgrade"), K::Refused, "Upgrade"},
      {403, refusal("plan_limit", std::nullopt), K::Unauthorized, ""},
      {500, std::nullopt, K::Unavailable, ""},
      {500, refusal("anything", "Try later"), K::Refused, "Try later"},
      {500, refusal("anything", "   "), K::Unavailable, ""},
      {500, R"({"ok":false,"code":"x","message":null})", K::Unavailable, ""},
      {500, refusal("Upper", "m"), K::Unavailable, ""},
      {500, refusal("digit1", "m"), K::Unavailable, ""},
      {500, refusal("hy-phen", "m"), K::Unavailable, ""},
      {500, refusal("", "m"), K::Unavailable, ""},
      {500, refusal(std::string(65, 'a'), "m"), K::Unavailable, ""},
      {500, refusal(std::string(64, 'a'), "m"), K::Refused, "m"},
      {500, refusal("x", "tab\there"), K::Unavailable, ""},
      {500, refusal("x", "c1\u0085x"), K::Unavailable, ""},
      {500, R"({"ok":false,"code":"x","code":"y","message":"m"})", K::Unavailable, ""},
      {404, R"({"ok":false,"code":"x","message":"m","extra":[1]})", K::Refused, "m"},
  };
  // The rows accept codes of 1 to 64 lowercase letters and underscores, and expect digits, hyphens
  // and capitals to be turned down. A repeated key spoils the whole body, while an unknown extra
  // key does no harm. Messages are trimmed, and a tab or a C1 control character inside makes them
  // unusable.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body.value_or("<none>"));
    auto body = row.body ? bytes(*row.body) : std::nullopt;
    const auto f = cp::refusal_failure(row.status, body);
    EXPECT_EQ(f.kind, row.kind);
    EXPECT_EQ(f.message, row.message);
  }
}

// The limit is 4096 UTF-16 units, not bytes. The emoji takes 4 bytes but 2 units, so 4094 + 2 =
// 4096 passes although the string has 4098 bytes, and 4095 + 2 = 4097 does not.
TEST(ControlPlaneRefusals, MessageLengthInUtf16Units) {
  const std::string astral = "\U0001F600";  // two UTF-16 units
  EXPECT_TRUE(cp::usable_message(std::string(4096, 'a')));
  EXPECT_FALSE(cp::usable_message(std::string(4097, 'a')));
  EXPECT_TRUE(cp::usable_message(std::string(4094, 'a') + astral));
  EXPECT_FALSE(cp::usable_message(std::string(4095, 'a') + astral));
  // Trimming comes before measuring: 4100 characters go in and 4096 come out.
  EXPECT_EQ(cp::usable_message("  " + std::string(4096, 'a') + "  ")->size(), 4096u);
}

TEST(ControlPlaneRefusals, AtMost64InternedMessages) {
  cp::clear_interned_messages_for_testing();
  std::vector<std::string_view> first;
  for (int i = 0; i < 64; ++i) {
    const auto f = cp::refusal_failure(500, bytes(refusal("x", "message " + std::to_string(i))));
    ASSERT_EQ(f.kind, ControlPlaneFailure::Kind::Refused);
    // The stored view outlives both the failure and the body it was read from, because it refers
    // to the kept copy of the text.
    first.push_back(f.message);
  }
  // The 65th distinct message does not push out an older one; the refusal loses its text and is
  // reported as Unavailable.
  const auto extra = cp::refusal_failure(500, bytes(refusal("x", "message 64")));
  EXPECT_EQ(extra.kind, ControlPlaneFailure::Kind::Unavailable);
  // A relogin refusal keeps its kind even when the store is full, since its default text needs no
  // slot.
  const auto extra_relogin = cp::refusal_failure(401, bytes(refusal("github_relogin", "new one")));
  EXPECT_EQ(extra_relogin.message, cp::kReloginMessage);
  // A text that is already kept is found again although no slot is free.
  const auto again = cp::refusal_failure(500, bytes(refusal("x", "message 7")));
  EXPECT_EQ(again.kind, ControlPlaneFailure::Kind::Refused);
  EXPECT_EQ(again.message.data(), first[7].data());  // the same kept text
  // Leaves the store empty for later tests. The views in first must not be read after this.
  cp::clear_interned_messages_for_testing();
}

// ---------------------------------------------------------------------------
// Against the double

class ControlPlaneAgainstDouble : public ::testing::Test {
 protected:
  // The client gets the double's CA file because it would otherwise not trust the double's
  // certificate. The credential registered here matches the token and default company that
  // defect() sends.
  ControlPlaneAgainstDouble()
      : client_(runtime_,
                platform::http::ClientOptions{std::chrono::seconds(5), std::chrono::seconds(5), double_.ca_file()}) {
    double_.accept_defect_credential("tok-secret", "co_1");
  }

  // Returns the body or the mapped failure. The base address ends in two extra slashes on purpose,
  // so the recorded path shows whether base and route are joined with a single one. Without a
  // company no company header is expected.
  base::Expected<base::SecretBytes, ControlPlaneFailure> get(std::string route, std::size_t bound,
                                                             std::optional<std::string> company = {}) {
    return runtime_.block_on(cp::get_json(client_, double_.origin() + "//", route, "tok-secret", company, bound));
  }

  // Posts to the route the double knows as "/defects/result". The credential is a local object,
  // which works because block_on returns only once the request has finished.
  base::Expected<cp::DefectRouteReply, cp::DefectRequestFailure> defect(const nlohmann::json& body,
                                                                        std::string company = "co_1") {
    const auth::runtime::ControlPlaneCredential cred("tok-secret", "device_" + std::string(32, 'a'), std::move(company),
                                                     double_.origin() + "/");
    return runtime_.block_on(cp::post_defect_route(client_, cred, cp::DefectRoute::Result, body));
  }

  // Members are built in this order and destroyed in reverse: client_ uses both double_ and
  // runtime_, so it has to stay last.
  ControlPlaneDouble double_;
  base::Runtime runtime_{base::Runtime::Options{2, {}}};
  platform::http::Client client_;
};

// The bound is inclusive: with a bound of 100, a body of 100 bytes is returned and one of 101
// fails, whether or not its length was declared.
TEST_F(ControlPlaneAgainstDouble, BodyBounds) {
  double_.script({{"route", "/at"}, {"bodyRepeat", {{"byte", "a"}, {"count", 100}}}});
  double_.script({{"route", "/over"}, {"bodyRepeat", {{"byte", "a"}, {"count", 101}}}});
  double_.script(
      {{"route", "/over-undeclared"}, {"contentLength", false}, {"bodyRepeat", {{"byte", "a"}, {"count", 101}}}});
  double_.script({{"route", "/undeclared"}, {"contentLength", false}, {"bodyRepeat", {{"byte", "b"}, {"count", 100}}}});
  // The connection closes after 10 of the 50 bytes; a body cut short must fail even though what
  // arrived is below the bound.
  double_.script({{"route", "/cut"}, {"closeAfter", 10}, {"body", std::string(50, 'c')}});

  auto at = get("/at", 100);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->view(), std::string(100, 'a'));
  auto undeclared = get("/undeclared", 100);
  ASSERT_TRUE(undeclared);
  EXPECT_EQ(undeclared->size(), 100u);
  for (const char* route : {"/over", "/over-undeclared", "/cut"}) {
    SCOPED_TRACE(route);
    auto r = get(route, 100);
    ASSERT_FALSE(r);
    // Too long and cut short give the same failure, so a caller of get_json cannot tell them
    // apart.
    EXPECT_EQ(r.error(), ControlPlaneFailure::unavailable());
  }
  // The request itself: bearer, company, fresh trace header, path joined once.
  auto first = double_.next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["method"], "GET");
  EXPECT_EQ((*first)["path"], "/at");
  EXPECT_EQ(ControlPlaneDouble::header_values(*first, "authorization"), std::vector<std::string>{"Bearer tok-secret"});
  // The client must not add this header on its own.
  EXPECT_TRUE(ControlPlaneDouble::header_values(*first, "accept-encoding").empty());
}

TEST_F(ControlPlaneAgainstDouble, DeclaredLengthOverBoundIsNotRead) {
  // The body would take minutes to arrive: only the declared length can end
  // this request quickly, and the outcome says which check did.
  double_.script({{"route", "/big"},
                  {"contentLength", 101},
                  {"trickleMs", 5000},
                  {"bodyRepeat", {{"byte", "a"}, {"count", 101}}}});
  // Sent through the client directly, because get_json would reduce the outcome to a plain
  // failure.
  platform::http::Request request(platform::http::Method::Get, double_.origin() + "/big");
  auto policy = [](long) { return platform::http::BodyLimit{100, true}; };
  auto r = runtime_.block_on(client_.send(std::move(request), policy));
  // Going over the bound is not a transport error: the status and declared length are still
  // reported, with an empty body and OverBound as the outcome.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 101u);
  EXPECT_EQ(r->outcome, platform::http::BodyOutcome::OverBound);
  EXPECT_TRUE(r->body.empty());
  auto via_sender = get("/big", 100);
  EXPECT_FALSE(via_sender);
}

TEST_F(ControlPlaneAgainstDouble, RefusalsThroughTheSender) {
  cp::clear_interned_messages_for_testing();
  const std::string pad8193 = [] {
    std::string body = refusal("busy", "Come back later");
    // Inserts a pad member before the closing brace. Its fixed characters are 8 before the filler
    // and 1 after, hence the 9. The refusal is 54 bytes, so the filler is 8193 - 54 - 9 = 8130 and
    // the total 54 + 9 + 8130 = 8193.
    body.insert(body.size() - 1, ",\"pad\":\"" + std::string(8193 - body.size() - 9, 'p') + "\"");
    return body;
  }();
  ASSERT_EQ(pad8193.size(), 8193u);
  // Drops the last filler character with the closing quote and brace, then puts those two back:
  // 8193 - 3 + 2 = 8192, and the JSON stays well formed.
  const std::string pad8192 = pad8193.substr(0, pad8193.size() - 3) + "\"}";
  ASSERT_EQ(pad8192.size(), 8192u);
  double_.script({{"route", "/relogin"}, {"status", 401}, {"body", refusal("github_relogin", std::nullopt)}});
  double_.script({{"route", "/forbidden"}, {"status", 403}, {"body", refusal("forbidden", "No")}});
  double_.script({{"route", "/8192"}, {"status", 503}, {"body", pad8192}});
  double_.script({{"route", "/8193"}, {"status", 503}, {"body", pad8193}});

  auto relogin = get("/relogin", 1000);
  ASSERT_FALSE(relogin);
  EXPECT_EQ(relogin.error(), ControlPlaneFailure::refused(cp::kReloginMessage));
  auto forbidden = get("/forbidden", 1000);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), ControlPlaneFailure::unauthorized());
  // The bound of 1000 applies to successful bodies only; a refusal body has its own limit of 8192
  // bytes, so this message still gets through.
  auto at = get("/8192", 1000);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind, ControlPlaneFailure::Kind::Refused);
  EXPECT_EQ(at.error().message, "Come back later");
  // One byte more and the body is not used, so the 503 falls back to Unavailable although its
  // message would have been usable.
  auto over = get("/8193", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ControlPlaneFailure::unavailable());
  cp::clear_interned_messages_for_testing();
}

TEST_F(ControlPlaneAgainstDouble, TraceparentFreshOrAbsent) {
  // One script entry answers the three calls below, and the recorded requests are then told apart
  // by their order.
  double_.script({{"route", "/t"}, {"times", 3}, {"body", "{}"}});
  ASSERT_TRUE(get("/t", 100, "co_1"));
  ASSERT_TRUE(get("/t", 100));
  {
    base::random::set_failure_for_testing(true);
    auto r = get("/t", 100);
    // Switched back before the assertion, because a failing ASSERT leaves the test at once and the
    // switch would stay on.
    base::random::set_failure_for_testing(false);
    ASSERT_TRUE(r);  // still sent, without the header
  }
  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The expected form is 00-, 32 hex digits, a dash, 16 hex digits and -01, which makes 3 + 32 + 1
  // + 16 + 3 = 55 characters.
  const auto shape_ok = [](const std::string& v) {
    if (v.size() != 55 || !v.starts_with("00-") || v[35] != '-' || !v.ends_with("-01")) {
      return false;
    }
    // The two hex fields start at 3 and 36 and cover 3 to 34 and 36 to 51. Capital hex digits are
    // refused.
    for (std::size_t i : {std::size_t(3), std::size_t(36)}) {
      const std::size_t n = i == 3 ? 32 : 16;
      for (std::size_t k = i; k < i + n; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(v[k])) && (v[k] < 'a' || v[k] > 'f')) {
          return false;
        }
      }
    }
    return true;
  };
  const auto t0 = ControlPlaneDouble::header_values(requests[0], "traceparent");
  const auto t1 = ControlPlaneDouble::header_values(requests[1], "traceparent");
  ASSERT_EQ(t0.size(), 1u);
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_TRUE(shape_ok(t0[0])) << t0[0];
  EXPECT_TRUE(shape_ok(t1[0])) << t1[0];
  // Each request draws its own value, even when sent through the same client.
  EXPECT_NE(t0[0], t1[0]);
  EXPECT_TRUE(ControlPlaneDouble::header_values(requests[2], "traceparent").empty());
  EXPECT_EQ(ControlPlaneDouble::header_values(requests[0], "x-tamsel-company-id"), std::vector<std::string>{"co_1"});
  EXPECT_TRUE(ControlPlaneDouble::header_values(requests[1], "x-tamsel-company-id").empty());
}

TEST_F(ControlPlaneAgainstDouble, RedirectNotFollowedAndSilenceTimesOut) {
  double_.script({{"route", "/moved"},
                  {"status", 302},
                  {"headers", {{"Location", double_.origin() + "/target"}}},
                  {"body", "{}"}});
  // The target would answer with a valid body, so a client that followed the redirect would
  // succeed and leave a second request behind.
  double_.script({{"route", "/target"}, {"body", "{}"}});
  auto moved = get("/moved", 100);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), ControlPlaneFailure::unavailable());
  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/moved");

  double_.script({{"route", "/silent"}, {"silence", true}});
  // A client with shorter limits than the fixture's, so that the silent route ends the request in
  // about a second at most. It is used directly to see TimedOut itself rather than the failure
  // get_json would make of it.
  platform::http::Client short_client(
      runtime_,
      platform::http::ClientOptions{std::chrono::seconds(1), std::chrono::milliseconds(700), double_.ca_file()});
  platform::http::Request request(platform::http::Method::Get, double_.origin() + "/silent");
  auto policy = [](long) { return platform::http::BodyLimit{100, true}; };
  auto r = runtime_.block_on(short_client.send(std::move(request), policy));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), platform::http::TransportError::TimedOut);
}

TEST_F(ControlPlaneAgainstDouble, TransportRefusals) {
  auto policy = [](long) { return platform::http::BodyLimit{100, true}; };
  // Without the test CA the double's certificate is not trusted.
  platform::http::Client system_store(runtime_);
  // The TLS handshake fails, so the double records no request, which the last check of this test
  // relies on.
  auto untrusted = runtime_.block_on(
      system_store.send(platform::http::Request(platform::http::Method::Get, double_.origin() + "/x"), policy));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), platform::http::TransportError::Failed);

  // Aims at the double's own port, so the refusal is about the http scheme and not about an
  // unreachable server.
  platform::http::Request plain(platform::http::Method::Get,
                                "http://127.0.0.1:" + std::to_string(double_.port()) + "/x");
  auto r1 = runtime_.block_on(client_.send(std::move(plain), policy));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), platform::http::TransportError::NotBuildable);
  // Covers CR LF, a lone LF, a zero byte and another control byte. The zero byte needs the
  // explicit length 3, since the string would otherwise end after "a".
  for (const std::string& value :
       {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x01")}) {
    platform::http::Request bad(platform::http::Method::Get, double_.origin() + "/x");
    bad.header("accept", value);
    auto r = runtime_.block_on(client_.send(std::move(bad), policy));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform::http::TransportError::NotBuildable);
  }
  // Neither the untrusted connection nor the requests that could not be built reached the double.
  EXPECT_TRUE(double_.requests().empty());
}

TEST_F(ControlPlaneAgainstDouble, DefectRequests) {
  // The body must be a JSON object and the company id may not contain a dot. Both are checked
  // before anything is sent, as the empty request list shows.
  auto array = defect(nlohmann::json::array());
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), cp::DefectRequestFailure::InvalidRequest);
  auto dotted = defect(nlohmann::json::object(), "co.1");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error(), cp::DefectRequestFailure::Unauthorized);
  EXPECT_TRUE(double_.requests().empty());

  double_.script({{"route", "/defects/result"}, {"body", R"({"ok":true})"}});
  auto ok = defect({{"id", "d1"}, {"n", 1}});
  ASSERT_TRUE(ok);
  // A success keeps the raw reply bytes, without parsing them into fields.
  ASSERT_TRUE(std::holds_alternative<base::SecretBytes>(ok->value));
  EXPECT_EQ(std::get<base::SecretBytes>(ok->value).view(), R"({"ok":true})");
  auto sent = double_.next_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["method"], "POST");
  // Keys appear in sorted order because nlohmann::json stores objects that way by default.
  EXPECT_EQ(ControlPlaneDouble::body_of(*sent), R"({"id":"d1","n":1})");
  EXPECT_EQ(ControlPlaneDouble::header_values(*sent, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(ControlPlaneDouble::header_values(*sent, "x-tamsel-company-id"), std::vector<std::string>{"co_1"});
  EXPECT_EQ(ControlPlaneDouble::header_values(*sent, "traceparent").size(), 1u);

  double_.script(
      {{"route", "/defects/result"}, {"status", 422}, {"body", refusal("defect_closed", " Already closed ")}});
  auto refused = defect(nlohmann::json::object());
  // A refusal the server explains is a successful result holding a Refusal, not an error. Callers
  // have to look at which alternative the reply holds.
  ASSERT_TRUE(refused);
  const auto& r = std::get<cp::DefectRouteReply::Refusal>(refused->value);
  EXPECT_EQ(r.code, "defect_closed");
  // The spaces stay, unlike in refusal_failure, which trims the message.
  EXPECT_EQ(r.message, " Already closed ");  // as received

  // A message of spaces only is no explanation, so the same status and code now end as an error.
  double_.script({{"route", "/defects/result"}, {"status", 422}, {"body", refusal("defect_closed", "   ")}});
  auto blank = defect(nlohmann::json::object());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), cp::DefectRequestFailure::Unavailable);

  // A relogin refusal without text is still delivered as a Refusal, filled in with the default
  // message.
  double_.script({{"route", "/defects/result"}, {"status", 401}, {"body", refusal("github_relogin", std::nullopt)}});
  auto relogin = defect(nlohmann::json::object());
  ASSERT_TRUE(relogin);
  EXPECT_EQ(std::get<cp::DefectRouteReply::Refusal>(relogin->value).message, cp::kReloginMessage);
  double_.script({{"route", "/defects/result"}, {"status", 401}, {"body", ""}});
  auto unauthorized = defect(nlohmann::json::object());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), cp::DefectRequestFailure::Unauthorized);
}

}  // namespace

namespace {

using auth::core::NativeAuthError;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Reuses the double, runtime and client of the base fixture; the tests defined on the base are not
// run again for this class.
class ControlPlaneProxy : public ControlPlaneAgainstDouble {
 protected:
  // Takes no token, unlike get() and defect(): an authorization header is sent only if the caller
  // lists one in headers.
  base::Expected<cp::ControlPlaneProxyReply, NativeAuthError> proxy(std::string method, std::string route,
                                                                    Headers headers = {},
                                                                    std::optional<std::string> body = std::nullopt) {
    return runtime_.block_on(cp::proxy_request(client_, double_.origin() + "/", std::move(method), std::move(route),
                                               std::move(headers), std::move(body)));
  }
};

TEST_F(ControlPlaneProxy, RouteAndMethodChecks) {
  struct Row {
    std::string method, route;
    NativeAuthError error;
  };
  // The two errors separate the checks: a wrong method or route shape is ConfigurationInvalid,
  // while a space or control character inside a well-shaped route is ControlPlaneUnavailable. The
  // method is compared exactly, so "get" is turned down. A route may have 2048 characters
  // including its slash, which makes "/" plus 2048 letters one too long.
  const std::vector<Row> rows = {
      {"GET", "", NativeAuthError::ConfigurationInvalid},
      {"GET", "x", NativeAuthError::ConfigurationInvalid},
      {"GET", "//x", NativeAuthError::ConfigurationInvalid},
      {"GET", "/" + std::string(2048, 'a'), NativeAuthError::ConfigurationInvalid},
      {"get", "/x", NativeAuthError::ConfigurationInvalid},
      {"PUT", "/x", NativeAuthError::ConfigurationInvalid},
      {"GET", "/a b", NativeAuthError::ControlPlaneUnavailable},
      {"GET", "/a\r\nx: y", NativeAuthError::ControlPlaneUnavailable},
      {"GET", "/a\tb", NativeAuthError::ControlPlaneUnavailable},
  };
  for (const auto& row : rows) {
    // Shortened because one of the routes is over 2000 characters long.
    SCOPED_TRACE(row.method + " " + row.route.substr(0, 20));
    auto r = proxy(row.method, row.route);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  // A request body one byte over the bound is refused rather than cut.
  auto big = proxy("POST", "/x", {}, std::string(cp::kProxyBodyBound + 1, 'b'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), NativeAuthError::ConfigurationInvalid);
  EXPECT_TRUE(double_.requests().empty());

  double_.script({{"route", "/"}, {"body", "root"}});
  // The longest accepted route: 1 + 2047 = 2048 characters.
  double_.script({{"route", "/" + std::string(2047, 'a')}, {"body", "long"}});
  auto root = proxy("GET", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, "root");
  auto longest = proxy("GET", "/" + std::string(2047, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->body, "long");
}

TEST_F(ControlPlaneProxy, HeadersFilteredAndNothingAdded) {
  double_.script({{"route", "/api/x?y=1"}, {"method", "POST"}, {"status", 404}, {"body", "gone"}});
  // Header names are matched regardless of case. "cookie" and "x-other" are to be dropped, while
  // the caller's authorization value is passed on.
  auto r = proxy("POST", "/api/x?y=1",
                 {{"Accept", "application/json"},
                  {"X-Tamsel-Company-Id", "co_1"},
                  {"Authorization", "Bearer page-token"},
                  {"cookie", "a=b"},
                  {"x-other", "1"},
                  {"Idempotency-Key", "k\t1"}},
                 "{\"a\":1}");
  ASSERT_TRUE(r);
  // An HTTP error status is an ordinary reply here, with its body intact, not an error of the
  // call.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "gone");
  EXPECT_EQ(base::json::to_json(*r), R"({"status":404,"body":"gone"})");
  auto sent = double_.next_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(ControlPlaneDouble::body_of(*sent), "{\"a\":1}");
  std::vector<std::string> names;
  for (const auto& pair : (*sent)["headers"]) names.push_back(pair[0].get<std::string>());
  // The vector comparison fixes the order as well as the names, and any extra header would fail
  // it. Forwarded names arrive in lowercase, Host and Content-Length belong to the HTTP request
  // itself, and no traceparent is added, unlike in the other two senders.
  const std::vector<std::string> expected = {"Host",          "accept",          "x-tamsel-company-id",
                                             "authorization", "idempotency-key", "Content-Length"};
  EXPECT_EQ(names, expected);
  // A tab is the one control character these tests expect to pass in a header value.
  EXPECT_EQ(ControlPlaneDouble::header_values(*sent, "idempotency-key"), std::vector<std::string>{"k\t1"});
}

TEST_F(ControlPlaneProxy, ControlBytesInHeaderValuesNeverSent) {
  for (const std::string& value :
       {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x1b")}) {
    auto r = proxy("GET", "/x", {{"accept", value}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeAuthError::ControlPlaneUnavailable);
  }
  // A dropped header is not looked at.
  double_.script({{"route", "/x"}, {"body", "ok"}});
  // Filtering comes before the check of the values, so line breaks in a header that is not
  // forwarded do not stop the request.
  EXPECT_TRUE(proxy("GET", "/x", {{"x-dropped", "a\r\nb"}}));
  // Only this last call was recorded, so the four bad values above were refused before sending.
  EXPECT_EQ(double_.requests().size(), 1u);
}

TEST_F(ControlPlaneProxy, ResponseBodies) {
  double_.script({{"route", "/bin"}, {"bodyBase64", "/w=="}});
  // No length is declared, so the limit has to be applied while the bytes arrive. The bound is the
  // same one that limits request bodies.
  double_.script(
      {{"route", "/max"}, {"contentLength", false}, {"bodyRepeat", {{"byte", "m"}, {"count", cp::kProxyBodyBound}}}});
  double_.script({{"route", "/over"},
                  {"contentLength", false},
                  {"bodyRepeat", {{"byte", "m"}, {"count", cp::kProxyBodyBound + 1}}}});
  auto bin = proxy("GET", "/bin");
  // This reply is far below the bound, so it fails for its content and not for its size.
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error(), NativeAuthError::ControlPlaneUnavailable);
  auto max = proxy("GET", "/max");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->body.size(), cp::kProxyBodyBound);
  auto over = proxy("GET", "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), NativeAuthError::ControlPlaneUnavailable);
}

// The accepted text mixes sequences of one to four bytes. The refused ones are a byte that cannot
// occur in UTF-8, an overlong form of zero, a surrogate, a value above U+10FFFF and a sequence
// that stops before its last byte.
TEST(ControlPlaneUtf8, Validity) {
  EXPECT_TRUE(cp::valid_utf8("plain \u00e9 \u20ac \U0001F600"));
  for (const std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(cp::valid_utf8(bad));
  }
}

}  // namespace
