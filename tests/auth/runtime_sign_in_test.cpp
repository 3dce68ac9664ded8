// The sign-in flow of the runtime against the control-plane double: the
// attempt and its callback, the stored routes and the relay between two
// runtimes of one installation, session resolution, sign-out and companies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "auth/runtime/runtime.hpp"
#include "broker/commands/github/github.hpp"
#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace rt = auth::runtime;
using auth::core::NativeAuthError;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Names the vault that every runtime and hand-opened manager here uses. It also forms the device
// id of a session without a stored rotation.
const std::string kInstallation = "0123456789abcdef0123456789abcdef";
// The double and the runtime's clock both start from this instant, so expiry times can be compared
// exactly and a test moves time by changing now_.
constexpr std::int64_t kT = 1'900'000'000;

// Runs sign-ins with a shell script in place of the browser opener. A complete one goes begin,
// opened_url, authorize, deliver, outcome: begin blocks on a background thread until a callback, a
// cancel or an error ends it, while the test thread plays the browser. Runtimes from make() share
// the state directory, keyring and installation, so they see each other's stored routes and
// sessions, but a pending attempt belongs to the runtime that began it.
class SignInFlow : public ::testing::Test {
 protected:
  SignInFlow() : runtime_(base::Runtime::Options{2, {}}) {
    double_.configure_issuer({{"now", kT}, {"lifetime", 600}});
    // The URL arrives as the script's first argument. The '%s' format keeps percent escapes in it
    // from being read as printf directives, and no newline is added.
    write_opener("record", "printf '%s' \"$1\" > \"" + url_file() + "\"\n");
    write_opener("fail", "exit 1\n");
    // Records the URL at once, then stays alive for three seconds, longer than the 500 ms opener
    // wait its test sets.
    write_opener("linger", "printf '%s' \"$1\" > \"" + url_file() + "\"\nexec sleep 3\n");
    auth_ = make(opener("record"));
  }
  ~SignInFlow() override {
    // Nothing may still wait when the runtime goes.
    if (auth_) (void)runtime_.block_on(auth_->cancel());
  }

  std::string url_file() const { return (dir_.path() / "opened-url").string(); }
  std::string opener(std::string_view name) const { return (dir_.path() / std::string(name)).string(); }
  // The stream is closed before the script is made executable and run, because starting a file
  // that is still open for writing can fail as busy.
  void write_opener(std::string_view name, const std::string& body) {
    { std::ofstream(opener(name)) << "#!/bin/sh\n" << body; }
    std::filesystem::permissions(opener(name), std::filesystem::perms::owner_all);
  }

  // `opener_wait`: how long an opener may run before it counts as opened; a
  // short one only where the opener is meant to outlive it.
  std::shared_ptr<rt::NativeAuthRuntime> make(const std::string& opener_program,
                                              std::chrono::milliseconds overall_timeout = 30s,
                                              std::chrono::milliseconds opener_wait = 60s) {
    rt::RuntimeOptions options;
    options.http.ca_file_for_testing = double_.ca_file();
    options.http.overall_timeout = overall_timeout;
    // The runtime reads the time through now_, which is atomic because its calls run on other
    // threads than the test that moves the clock.
    options.clock = [this]() -> auth::core::Result<std::int64_t> { return now_.load(); };
    options.opener.program = opener_program;
    options.opener.wait = opener_wait;
    auto built =
        rt::build_native_auth_runtime(double_.issuer(), double_.origin(), dir_.path() / "state", kInstallation,
                                      std::make_unique<MemoryRootSecretStore>(keyring_), runtime_, std::move(options));
    // Throws because the gtest ASSERT macros cannot be used in a function that returns a value.
    if (!built) throw std::runtime_error("runtime not built");
    return *built;
  }

  // A begin call running in the background.
  std::future<auth::core::Result<void>> begin(std::shared_ptr<rt::NativeAuthRuntime> auth = nullptr) {
    // Removed before the task starts; otherwise opened_url could return the URL of an earlier
    // attempt in the same test.
    std::filesystem::remove(url_file());
    if (!auth) auth = auth_;
    // The task holds its own shared_ptr, so the runtime outlives the call even if the fixture's
    // auth_ is replaced meanwhile.
    return std::async(std::launch::async, [this, auth] { return runtime_.block_on(auth->begin_attempt()); });
  }
  // The URL the opener was given, waiting for it.
  std::string opened_url() {
    // Polls for up to 6000 times 10 ms, one minute. A missing file and an empty one both mean not
    // yet, since the shell creates the file before printf fills it.
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(url_file());
      std::string url((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!url.empty()) return url;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the opener was never run";
    return {};
  }
  // What the browser would do: the authorization page answers with the
  // callback (as its Location and its body).
  std::string authorize(const std::string& url) {
    platform::http::ClientOptions options;
    options.ca_file_for_testing = double_.ca_file();
    platform::http::Request request(platform::http::Method::Get, url);
    const platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{1 << 16, true}; };
    auto response = platform::http::perform(request, policy, options);
    // The redirect itself is the wanted answer: it points to the app's own URL scheme, which an
    // HTTP client could not follow.
    if (!response || response->status != 302) {
      ADD_FAILURE() << "authorization failed";
      return {};
    }
    return std::string(response->body.view());
  }
  // Goes to auth_. A test whose attempt was begun by another runtime has to call handle_callback
  // on that one.
  auth::core::Result<void> deliver(const std::string& callback) {
    return runtime_.block_on(auth_->handle_callback(callback));
  }
  // Consumes the future, so call it once per begin. On a timeout it marks the test failed and
  // returns SessionUnavailable, so that the caller still has a result to look at.
  static auth::core::Result<void> outcome(std::future<auth::core::Result<void>>& f) {
    if (f.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "begin never answered";
      return base::unexpected(NativeAuthError::SessionUnavailable);
    }
    return f.get();
  }
  // Expired routes are not counted, so the number can drop by moving now_ alone.
  std::size_t stored_routes() {
    auto routes = auth_->load_callback_routes();
    EXPECT_TRUE(routes);
    return routes ? routes->size() : 0;
  }
  // Signs in completely through the double.
  void sign_in() {
    // A failing ASSERT in here leaves just this helper; the test that called it runs on.
    auto f = begin();
    const std::string callback = authorize(opened_url());
    ASSERT_TRUE(deliver(callback));
    ASSERT_TRUE(outcome(f));
  }
  // Tests drop earlier traffic with a bare requests() call and then count, so they rely on each
  // logged request being handed out once. Calling this therefore also uses up the entries for
  // other paths.
  std::vector<Json> token_requests() {
    std::vector<Json> out;
    for (auto& r : double_.requests()) {
      if (r.value("event", "") == "request" && r.value("path", "") == "/api/tamsel-auth/oauth2/token") {
        out.push_back(r);
      }
    }
    return out;
  }
  // For tests that know a session exists: it throws on a failed read and on an empty store alike.
  // The double dereference goes through the result and then the optional.
  rt::StoredNativeSession stored() {
    auto s = auth_->load_session();
    if (!s || !*s) throw std::runtime_error("no session stored");
    return **s;
  }
  auth::core::Result<rt::NativeAuthSessionProjection> resolve(bool force = false) {
    return runtime_.block_on(auth_->resolve_session(force));
  }

  test_doubles::ControlPlaneDouble double_;
  base::Runtime runtime_;
  zorva_test::TempDir dir_;
  // Shared with the vault managers that some tests open by hand; with the same keyring they can
  // open what the runtime stored and write entries it will read.
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::atomic<std::int64_t> now_{kT};
  // Declared last and so released first, while the runtime, the directory and the double it was
  // built on still exist.
  std::shared_ptr<rt::NativeAuthRuntime> auth_;
};

TEST_F(SignInFlow, CompletesAndStoresTheSession) {
  auto f = begin();
  const std::string callback = authorize(opened_url());
  // The route exists while the attempt waits, so that another process can find the relay;
  // completing the attempt removes it again, as checked below.
  EXPECT_EQ(stored_routes(), 1u);
  // A deep link to this instance goes straight to the pending attempt.
  runtime_.block_on(auth_->route_callback(callback));
  ASSERT_TRUE(outcome(f));
  EXPECT_EQ(stored_routes(), 0u);
  const auto session = stored();
  EXPECT_EQ(session.subject, "user-1");
  // The 600 is the lifetime given to the double in the constructor; the offline lease runs a full
  // day of 86,400 seconds.
  EXPECT_EQ(session.access_token_expires_at, kT + 600);
  EXPECT_EQ(session.offline_lease_expires_at, kT + 86400);
  // The same callback again finds nothing pending.
  auto again = deliver(callback);
  ASSERT_FALSE(again);
  // The replay is told apart from a callback with an unknown state, which gives
  // CallbackStateMismatch while an attempt is waiting.
  EXPECT_EQ(again.error(), NativeAuthError::CallbackReplayed);
}

TEST_F(SignInFlow, SecondBeginCancelAndStrayCallbacks) {
  auto first = begin();
  // Waiting for the opener makes sure the first attempt is really pending; without it the second
  // begin could win the race.
  const std::string url = opened_url();
  auto second = runtime_.block_on(auth_->begin_attempt());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), NativeAuthError::InProgress);

  // A callback with another state leaves the attempt waiting.
  auto stray = deliver("tamsel-zorva://oauth/callback?code=c&state=another-state");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), NativeAuthError::CallbackStateMismatch);
  // A timeout here is the proof that the stray callback did not end the attempt.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  ASSERT_TRUE(runtime_.block_on(auth_->cancel()));
  auto cancelled = outcome(first);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), NativeAuthError::Cancelled);
  EXPECT_EQ(stored_routes(), 0u);
  EXPECT_TRUE(runtime_.block_on(auth_->cancel()));  // nothing pending: null
  (void)url;
}

TEST_F(SignInFlow, RejectedCallbackEndsTheAttempt) {
  // The authorization page still answers with a redirect, but the callback it gives now carries a
  // refusal instead of a usable code.
  double_.configure_issuer({{"authorizeError", "access_denied"}});
  auto f = begin();
  const std::string callback = authorize(opened_url());
  auto handled = deliver(callback);
  ASSERT_FALSE(handled);
  // The state matches, so this refusal ends the attempt, unlike a stray callback. Both the
  // delivering call and the waiting begin report it, and the state counts as used afterwards.
  EXPECT_EQ(handled.error(), NativeAuthError::CallbackRejected);
  auto result = outcome(f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), NativeAuthError::CallbackRejected);
  auto again = deliver(callback);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), NativeAuthError::CallbackReplayed);
}

TEST_F(SignInFlow, OpenerOutcomes) {
  // An opener that fails leaves nothing pending and no route.
  auto failing = make(opener("fail"));
  auto failed = runtime_.block_on(failing->begin_attempt());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativeAuthError::BrowserUnavailable);
  // Read through auth_, which works because both runtimes use the same stored route list.
  EXPECT_EQ(stored_routes(), 0u);
  auto nothing = failing->take_pending();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // One that never ends in time counts as opened; the sign-in completes.
  auto lingering = make(opener("linger"), 30s, 500ms);
  // Begun on the lingering runtime, so the callback below must go to that runtime as well.
  auto f = begin(lingering);
  const std::string callback = authorize(opened_url());
  ASSERT_TRUE(runtime_.block_on(lingering->handle_callback(callback)));
  EXPECT_TRUE(outcome(f));
}

TEST_F(SignInFlow, TokenAndKeySetFaults) {
  struct Case {
    std::string name;
    Json script;
    NativeAuthError want;
  };
  // The first body is valid JSON with a 200 status but lacks the refresh token. The last answer is
  // 65,537 spaces, one byte more than 65,536, so it is refused for its size.
  const Case cases[] = {
      {"no refresh token",
       {{"route", "/api/tamsel-auth/oauth2/token"},
        {"body", R"({"token_type":"Bearer","access_token":"a","id_token":"x.y.z"})"}},
       NativeAuthError::TokenInvalid},
      {"token endpoint refuses",
       {{"route", "/api/tamsel-auth/oauth2/token"}, {"status", 400}, {"body", "{}"}},
       NativeAuthError::ExchangeFailed},
      {"key set over the bound",
       {{"route", "/api/tamsel-auth/jwks"}, {"bodyRepeat", {{"byte", " "}, {"count", 65537}}}},
       NativeAuthError::JwksUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted before the attempt starts. Each script has to be spent by one request: the key set
    // case needs the ordinary token answer again after two cases that replaced it.
    double_.script(c.script);
    auto f = begin();
    const std::string callback = authorize(opened_url());
    auto handled = deliver(callback);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error(), c.want);
    // The error has to reach both sides, the call that delivered the callback and the begin that
    // waits for it.
    auto result = outcome(f);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    EXPECT_EQ(*auth_->load_session(), std::nullopt);
  }
}

TEST_F(SignInFlow, AnotherInstanceForwardsThroughTheRelay) {
  auto f = begin();
  const std::string callback = authorize(opened_url());
  // A second runtime of the same installation (as a callback-only launch
  // has) finds the route and forwards the callback to the relay.
  auto other = make(opener("fail"));
  // route_callback returns no result, so the forwarding is judged by the first runtime's begin
  // completing.
  runtime_.block_on(other->route_callback(callback));
  ASSERT_TRUE(outcome(f));
  EXPECT_EQ(stored().subject, "user-1");
  EXPECT_EQ(stored_routes(), 0u);
}

TEST_F(SignInFlow, StoredRouteRules) {
  // Nothing listens on this port. The test looks at how routes are stored and does not forward to
  // them.
  const rt::callback_relay::RelayRegistration registration(4242, std::string(64, 'a'));
  ASSERT_TRUE(auth_->register_callback_route("s-0", registration));
  // A live route for the same state is not overwritten; the second registration is refused.
  auto twice = auth_->register_callback_route("s-0", registration);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), NativeAuthError::InProgress);
  // 900 seconds after registration the route no longer counts.
  now_ += 899;
  EXPECT_EQ(stored_routes(), 1u);
  now_ += 1;
  EXPECT_EQ(stored_routes(), 0u);

  // All 32 fit although "s-0" was stored before them: it has expired and takes no place. The next
  // one would be the 33rd live route and is refused.
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(auth_->register_callback_route("s-" + std::to_string(i), registration));
  auto full = auth_->register_callback_route("s-33", registration);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), NativeAuthError::InProgress);

  // A stored list of 33 routes is refused by every reader.
  std::string list = R"({"routes":[)";
  // Written as raw JSON because registering refuses a 33rd route. The clock stands at kT + 900 and
  // the entries run to kT + 5000, so the list is refused for its length and not for its age.
  for (int i = 0; i < 33; ++i) {
    if (i) list += ",";
    list += R"({"state":"x)" + std::to_string(i) + R"(","expires_at":)" + std::to_string(kT + 5000) +
            R"(,"registration":{"port":1,"secret":")" + std::string(64, 'a') + R"("}})";
  }
  list += "]}";
  {
    // A second manager on the same directory and keyring replaces the entry behind the runtime's
    // back. The block ends its life before the runtime reads the vault again.
    storage::vault_state::NativeStateManager manager(dir_.path() / "state",
                                                     std::make_unique<MemoryRootSecretStore>(keyring_));
    auto session = manager.open(kInstallation, rt::kVaultPurpose);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->store_insert(std::string(rt::kCallbackRoutesKey),
                                      std::vector<std::uint8_t>(list.begin(), list.end())));
    // Without the snapshot the inserted entry would stay in this session's memory and the runtime
    // would not see it.
    ASSERT_TRUE(session->save_snapshot());
  }
  EXPECT_EQ(auth_->load_callback_routes().error(), NativeAuthError::CustodyUnavailable);
  EXPECT_EQ(auth_->register_callback_route("s-new", registration).error(), NativeAuthError::CustodyUnavailable);
  // Removing fails as well, even though "x0" is in the list, so an overlong list cannot be worked
  // down entry by entry.
  EXPECT_EQ(auth_->remove_callback_route("x0").error(), NativeAuthError::CustodyUnavailable);
  auto f = runtime_.block_on(auth_->begin_attempt());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), NativeAuthError::CustodyUnavailable);
}

TEST_F(SignInFlow, NonCallbackUrlsAreDroppedWithoutTakingALock) {
  // Holds the lock that a routed callback would have to wait for. Both URLs must be dropped before
  // that point: the first is no callback at all and the second has no state.
  auto held = auth_->operation_lock().try_lock();
  ASSERT_TRUE(held);
  auto routed = std::async(std::launch::async, [&] {
    runtime_.block_on(auth_->route_callback("tamsel-zorva://pair#abc"));
    runtime_.block_on(auth_->route_callback("tamsel-zorva://oauth/callback?code=c"));
  });
  EXPECT_EQ(routed.wait_for(5s), std::future_status::ready);
  // Released before `routed` is destroyed. That destructor waits for the task, so if routing did
  // take the lock, the test would hang instead of failing.
  held.reset();
}

TEST_F(SignInFlow, ResolutionTimeRules) {
  sign_in();
  (void)double_.requests();
  // Access token expires at kT+600: 31 seconds before, nothing is sent.
  now_ = kT + 569;
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(token_requests().empty());
  // 30 seconds before, it is refreshed; the lease moves with the refresh.
  now_ = kT + 570;
  auto refreshed = resolve();
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->ready());
  // One request, and the lease is counted from the refresh time, not from the sign-in.
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(stored().offline_lease_expires_at, kT + 570 + 86400);

  // A lease ending now drops the session.
  now_ = stored().offline_lease_expires_at;
  auto dropped = resolve();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->ready());
  EXPECT_EQ(*auth_->load_session(), std::nullopt);
}

TEST_F(SignInFlow, MalformedLeaseAndUndecodableEntry) {
  sign_in();
  auto session = stored();
  // One second less than a full day after auth_time is taken as a damaged record. Resolution
  // reports it as an error and removes the entry.
  session.offline_lease_expires_at = session.auth_time + 86399;
  ASSERT_TRUE(auth_->save_session(session));
  auto bad = resolve();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NativeAuthError::TokenInvalid);
  EXPECT_EQ(*auth_->load_session(), std::nullopt);

  // An undecodable entry: sign-out fails and keeps it, resolution drops it.
  {
    storage::vault_state::NativeStateManager manager(dir_.path() / "state",
                                                     std::make_unique<MemoryRootSecretStore>(keyring_));
    auto vault = manager.open(kInstallation, rt::kVaultPurpose);
    ASSERT_TRUE(vault);
    // An empty object is valid JSON but has none of the session's fields, so decoding fails after
    // the vault has been opened normally.
    ASSERT_TRUE(vault->store_insert(std::string(rt::kSessionKey), std::vector<std::uint8_t>{'{', '}'}));
    ASSERT_TRUE(vault->save_snapshot());
  }
  (void)double_.requests();
  auto out = runtime_.block_on(auth_->sign_out());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), NativeAuthError::TokenInvalid);
  // Here resolution removes the entry without an error, unlike the malformed lease above, and the
  // user is asked to sign in again.
  auto next = resolve();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->ready());
  // Covers both calls: without a readable session there are no tokens to revoke or refresh, so
  // neither may contact the issuer.
  EXPECT_TRUE(double_.requests().empty());
}

TEST_F(SignInFlow, RefreshAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<NativeAuthError> want;  // none: account required
    // Whether a session is still stored after the call.
    bool kept;
  };
  // A 401 means the refresh token is refused, so the session goes. 429 and 503 may pass, so it
  // stays. The last row lacks an id token and fails, yet its new refresh token must be kept,
  // because the old one may have been spent by the exchange.
  const Case cases[] = {
      {"401", 401, "{}", std::nullopt, false},
      {"429", 429, "{}", NativeAuthError::ControlPlaneUnavailable, true},
      {"503", 503, "{}", NativeAuthError::ControlPlaneUnavailable, true},
      {"new refresh token only", 200, R"({"token_type":"bearer","refresh_token":"rt-new","access_token":"a"})",
       NativeAuthError::TokenInvalid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    const std::string old_refresh = stored().refresh_token;
    double_.script({{"route", "/api/tamsel-auth/oauth2/token"}, {"status", c.status}, {"body", c.body}});
    // Forced, because the clock has not moved and the access token would otherwise be used as it
    // is.
    auto out = resolve(/*force=*/true);
    if (c.want) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.want);
    } else {
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->ready());
    }
    auto left = auth_->load_session();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->has_value(), c.kept);
    if (c.kept) {
      // For the 200 answer the stored session holds "rt-new" even though the call failed; for 429
      // and 503 it holds the token from before.
      EXPECT_EQ((*left)->refresh_token, c.status == 200 ? std::string("rt-new") : old_refresh);
    }
    // Clears what a kept session left behind, so the next row signs in from an empty store.
    ASSERT_TRUE(auth_->clear_session());
  }
}

TEST_F(SignInFlow, SignOut) {
  // Nothing stored: no request.
  (void)double_.requests();
  // Signing out with nothing stored counts as success.
  ASSERT_TRUE(runtime_.block_on(auth_->sign_out()));
  EXPECT_TRUE(double_.requests().empty());

  sign_in();
  (void)double_.requests();
  ASSERT_TRUE(runtime_.block_on(auth_->sign_out()));
  std::vector<std::string> paths;
  for (auto& r : double_.requests()) paths.push_back(r.value("path", ""));
  // One revocation for each of the two tokens, then the end of the issuer's session. The last path
  // is compared by its beginning, since the id token follows it.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/api/tamsel-auth/oauth2/revoke");
  EXPECT_EQ(paths[1], "/api/tamsel-auth/oauth2/revoke");
  EXPECT_TRUE(paths[2].starts_with("/api/tamsel-auth/oauth2/end-session?id_token_hint="));
  EXPECT_EQ(*auth_->load_session(), std::nullopt);

  // A failing revocation still removes the session.
  sign_in();
  // The local session must go even though the issuer refuses; the caller still learns of it
  // through RevokeFailed.
  double_.script({{"route", "/api/tamsel-auth/oauth2/revoke"}, {"status", 500}});
  auto out = runtime_.block_on(auth_->sign_out());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), NativeAuthError::RevokeFailed);
  EXPECT_EQ(*auth_->load_session(), std::nullopt);
  auto projection = resolve();
  ASSERT_TRUE(projection);
  EXPECT_FALSE(projection->ready());
}

// A usable session and the device rotations are read from one opening of the
// vault; a rotation record that cannot be read fails the resolution as it
// always did, and is never taken for a damaged session.
TEST_F(SignInFlow, AUsableSessionIsProjectedWithTheRotationsStoredBesideIt) {
  sign_in();
  auto session = stored();
  // The rotations are looked up by the active company, so the session has to name the company the
  // record is stored under.
  session.active_company_id = "co_1";
  ASSERT_TRUE(auth_->save_session(session));
  rt::StoredDeviceRotations rotations;
  rotations.companies["co_1"] = "device_" + std::string(32, 'c');
  ASSERT_TRUE(auth_->save_device_rotations(rotations));
  (void)double_.requests();

  auto ready = resolve();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->ready());
  EXPECT_EQ(std::get<rt::NativeAuthSessionProjection::Ready>(ready->value).device_id, "device_" + std::string(32, 'c'));

  {
    storage::vault_state::NativeStateManager manager(dir_.path() / "state",
                                                     std::make_unique<MemoryRootSecretStore>(keyring_));
    auto vault = manager.open(kInstallation, rt::kVaultPurpose);
    ASSERT_TRUE(vault);
    // Valid JSON with one extra key, which is enough for the record to be refused.
    const std::string unreadable = R"({"companies":{},"x":1})";
    ASSERT_TRUE(vault->store_insert(std::string(rt::kDeviceRotationsKey),
                                    std::vector<std::uint8_t>(unreadable.begin(), unreadable.end())));
    ASSERT_TRUE(vault->save_snapshot());
  }
  auto failed = resolve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativeAuthError::CustodyUnavailable);
  // Reading through stored() also proves the entry decodes, because it would throw otherwise.
  EXPECT_EQ(stored().active_company_id, "co_1");  // the session stays

  // An empty record replaces the unreadable one. With no rotation for "co_1" the device id falls
  // back to the installation's own.
  ASSERT_TRUE(auth_->save_device_rotations(rt::StoredDeviceRotations{}));
  auto again = resolve();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->ready());
  EXPECT_EQ(std::get<rt::NativeAuthSessionProjection::Ready>(again->value).device_id, "device_" + kInstallation);
  // The access token was fresh throughout, so none of the three resolutions had a reason to
  // refresh.
  EXPECT_TRUE(token_requests().empty());
}

TEST_F(SignInFlow, Companies) {
  // Nothing stored: account required, no request.
  (void)double_.requests();
  auto none = runtime_.block_on(auth_->resolve_companies());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ready);
  EXPECT_TRUE(double_.requests().empty());

  sign_in();
  const Json a = {{"companyId", "A"}, {"name", "Alpha"}, {"role", "owner"}};
  const Json b = {{"companyId", "B"}, {"name", "Beta"}, {"role", "member"}};
  double_.configure_issuer({{"companies", Json::array({a, b})}});
  auto session = stored();
  // "C" is not in the issuer's list. Resolution replaces such a choice with the first company
  // listed, "A", and stores it.
  session.active_company_id = "C";
  ASSERT_TRUE(auth_->save_session(session));
  auto resolved = runtime_.block_on(auth_->resolve_companies());
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(resolved->ready);
  EXPECT_EQ(resolved->ready->active_company_id, "A");
  EXPECT_EQ(stored().active_company_id, "A");
  auto selected = runtime_.block_on(auth_->select_company("B"));
  ASSERT_TRUE(selected);
  EXPECT_EQ(stored().active_company_id, "B");
  // A choice outside the list is an error and, unlike a stale stored one, is not replaced by the
  // first company.
  auto unknown = runtime_.block_on(auth_->select_company("Z"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), NativeAuthError::CompanyUnavailable);

  // An identifier of 65 characters refuses the whole list; nothing stored.
  double_.configure_issuer(
      {{"companies", Json::array({a, {{"companyId", std::string(65, 'x')}, {"name", "n"}, {"role", "r"}}})}});
  // The list also holds the valid company "A", but one bad entry spoils all of it. The stored
  // choice "B" stays untouched.
  auto refused = runtime_.block_on(auth_->resolve_companies());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativeAuthError::CompanyUnavailable);
  EXPECT_EQ(stored().active_company_id, "B");

  // No company: exactly one POST {} for the default, which becomes active.
  double_.configure_issuer(
      {{"companies", Json::array()}, {"defaultCompany", {{"companyId", "D"}, {"name", "Default"}, {"role", "owner"}}}});
  (void)double_.requests();
  auto defaulted = runtime_.block_on(auth_->resolve_companies());
  ASSERT_TRUE(defaulted);
  ASSERT_TRUE(defaulted->ready);
  EXPECT_EQ(defaulted->ready->active_company_id, "D");
  ASSERT_EQ(defaulted->ready->companies.size(), 1u);
  // Counted by path, because the log also holds the request for the list that turned out empty.
  int posts = 0;
  for (auto& r : double_.requests()) {
    if (r.value("path", "") == "/api/tamsel-auth/zorva/companies/default") {
      ++posts;
      EXPECT_EQ(r.value("method", ""), "POST");
      EXPECT_EQ(test_doubles::ControlPlaneDouble::body_of(r), "{}");
    }
  }
  EXPECT_EQ(posts, 1);
}

TEST_F(SignInFlow, GithubInstallAddress) {
  auto signed_out = runtime_.block_on(github::github_install_url(auth_));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), github::kSignInRequired);
  // The sign-in requirement is decided locally, before anything is sent.
  EXPECT_TRUE(double_.requests().empty());

  sign_in();
  double_.configure_issuer({{"companies", Json::array({{{"companyId", "A"}, {"name", "n"}, {"role", "r"}}})}});
  // Stores "A" as the active company before the install address is asked for.
  ASSERT_TRUE(runtime_.block_on(auth_->resolve_companies()));
  // A name of 100 characters is still accepted, so the "ready" row also tests a long address.
  const std::string good = "https://github.com/apps/" + std::string(100, 'a') + "/installations/new";
  auto answer = [](const std::string& url, bool ok) {
    return Json{{"ok", ok}, {"target", {{"status", "ready"}, {"installUrl", url}}}}.dump();
  };
  // Everything but the first row ends in the same general message. That includes the 403, whose
  // own text "No." must not reach the user. The body of 16,385 spaces is one byte over 16,384, and
  // "_" is not accepted as an app name.
  const struct {
    std::string name;
    Json script;
    base::Expected<std::string, std::string> want;
  } cases[] = {
      {"ready", {{"body", answer(good, true)}}, good},
      {"ok false", {{"body", answer(good, false)}}, base::unexpected(std::string(github::kUnavailableNow))},
      {"app name with _",
       {{"body", answer("https://github.com/apps/_/installations/new", true)}},
       base::unexpected(std::string(github::kUnavailableNow))},
      {"16,385 bytes",
       {{"bodyRepeat", {{"byte", " "}, {"count", 16385}}}},
       base::unexpected(std::string(github::kUnavailableNow))},
      {"refused",
       {{"status", 403}, {"body", R"({"ok":false,"code":"forbidden","message":"No."})"}},
       base::unexpected(std::string(github::kUnavailableNow))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = c.script;
    // Added here because the route is the same for all rows.
    script["route"] = "/api/tamsel-auth/github/install-target";
    double_.script(script);
    auto out = runtime_.block_on(github::github_install_url(auth_));
    // Must stop the test on a mismatch, since the branches below read the value or the error of
    // both sides.
    ASSERT_EQ(out.has_value(), c.want.has_value());
    if (out) {
      EXPECT_EQ(*out, *c.want);
    } else {
      EXPECT_EQ(out.error(), c.want.error());
    }
  }
}

// ---------------------------------------------------------------------------
// A call waiting on the issuer holds no lock that a session read needs.

class SignInStalls : public SignInFlow {
 protected:
  // The client's overall time-out where the issuer is silent: a request it
  // never answers ends with its call's time-out reason after this long. The
  // reads made meanwhile must settle before it; a machine however loaded
  // answers a read that waits for nothing well within it.
  static constexpr auto kSilence = 10s;

  // Held requests are answered when the test lets them go: the time-out is
  // only there to end a test that hangs.
  SignInStalls() { auth_ = make(opener("record"), 120s); }

  static constexpr const char* kTokenRoute = "/api/tamsel-auth/oauth2/token";

  // Runs `work` on a thread of its own.
  template <class F>
  auto on_the_side(F work) {
    // The returned future joins its thread when destroyed, so whatever `work` captures by
    // reference must be declared before it.
    return std::async(std::launch::async, std::move(work));
  }
  // True once the double logged a request whose path begins with `path`.
  bool arrived(std::string_view path) {
    // Uses up events from the double's log while searching, and gives up after 200 of them or when
    // no further event comes. Matching the beginning of the path lets a query string follow.
    for (int i = 0; i < 200; ++i) {
      auto event = double_.next_request();
      if (!event) return false;
      if (event->value("event", "") == "request" && event->value("path", "").starts_with(path)) return true;
    }
    return false;
  }
  // A session read made now, while `stalled` waits on the issuer: it settles
  // before `stalled` does (a read that waited for the issuer could not);
  // whether it found a ready session.
  template <class Stalled>
  bool read_quickly(const std::future<Stalled>& stalled) {
    // Not forced, so with a fresh stored token it needs nothing from the issuer.
    auto read = on_the_side([this] { return runtime_.block_on(auth_->resolve_session(false)); });
    if (read.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the session read never settled";
      return false;
    }
    // A zero wait just polls. It has to come right after the read settles, because the stalled
    // call may end on its own later.
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << "the session read waited for the issuer";
    auto projection = read.get();
    EXPECT_TRUE(projection);
    // False stands for a failed read as well as for no session; the expectation above tells the
    // two apart.
    return projection && projection->ready();
  }
  // The default bound of 20 s is longer than kSilence, so a call to a silent issuer has time to
  // end with its own error.
  template <class T>
  static T settled(std::future<T>& f, std::chrono::seconds bound = 20s) {
    if (f.wait_for(bound) != std::future_status::ready) throw std::runtime_error("the call never settled");
    return f.get();
  }
};

TEST_F(SignInStalls, ASilentIssuerStallsOnlyTheCallThatAsked) {
  using Ended = std::optional<NativeAuthError>;
  // Turns results of different types into one comparable value: the error, or an empty optional on
  // success.
  const auto error_of = [](const auto& result) { return result ? Ended() : Ended(result.error()); };
  // Rebuilt with the short time-out, because here the issuer does not answer at all and the
  // client's limit is what ends each call.
  auth_ = make(opener("record"), kSilence);

  {
    SCOPED_TRACE("refresh: the stored session stays");
    sign_in();
    const std::string refresh_token = stored().refresh_token;
    double_.script({{"route", kTokenRoute}, {"method", "POST"}, {"silence", true}});
    auto forced = on_the_side([&] { return error_of(runtime_.block_on(auth_->resolve_session(true))); });
    // The request must be out before the read starts; otherwise the read could finish before there
    // was anything to wait for.
    ASSERT_TRUE(arrived(kTokenRoute));
    EXPECT_TRUE(read_quickly(forced));
    EXPECT_EQ(settled(forced), NativeAuthError::ControlPlaneUnavailable);
    // The issuer's silence says nothing about the refresh token, so the session stays usable as it
    // was.
    EXPECT_EQ(stored().refresh_token, refresh_token);
    ASSERT_TRUE(auth_->clear_session());
  }
  {
    SCOPED_TRACE("sign-in token exchange: nothing is stored");
    auto begun = begin();
    const std::string callback = authorize(opened_url());
    // Scripted after the browser step and before delivery, so that the exchange started by this
    // callback is the request left unanswered.
    double_.script({{"route", kTokenRoute}, {"method", "POST"}, {"silence", true}});
    auto exchange = on_the_side([&] { return error_of(deliver(callback)); });
    ASSERT_TRUE(arrived(kTokenRoute));
    // No session is stored until the exchange succeeds, so the read settles at once without one.
    EXPECT_FALSE(read_quickly(exchange));
    EXPECT_EQ(settled(exchange), NativeAuthError::ExchangeFailed);
    EXPECT_EQ(error_of(outcome(begun)), NativeAuthError::ExchangeFailed);
    EXPECT_EQ(*auth_->load_session(), std::nullopt);
  }
  {
    SCOPED_TRACE("sign-out: the local session went first");
    sign_in();
    double_.script({{"route", "/api/tamsel-auth/oauth2/revoke"}, {"method", "POST"}, {"silence", true}});
    auto out = on_the_side([&] { return error_of(runtime_.block_on(auth_->sign_out())); });
    ASSERT_TRUE(arrived("/api/tamsel-auth/oauth2/revoke"));
    // The read finds nothing even while the revocation hangs, which shows that the local session
    // is removed before the issuer is asked.
    EXPECT_FALSE(read_quickly(out));
    EXPECT_EQ(settled(out), NativeAuthError::RevokeFailed);
    EXPECT_EQ(*auth_->load_session(), std::nullopt);
  }
}

TEST_F(SignInStalls, ARefreshInFlightIsSharedAndKeepsACompanySelectedMeanwhile) {
  sign_in();
  const Json a = {{"companyId", "A"}, {"name", "Alpha"}, {"role", "owner"}};
  const Json b = {{"companyId", "B"}, {"name", "Beta"}, {"role", "member"}};
  double_.configure_issuer({{"companies", Json::array({a, b})}});
  // Makes "A", the first company, active, so the later switch to "B" is visible.
  ASSERT_TRUE(runtime_.block_on(auth_->resolve_companies()));
  const rt::StoredNativeSession before = stored();
  ASSERT_EQ(before.active_company_id, "A");
  (void)double_.requests();

  double_.hold(kTokenRoute, "POST", "refresh");
  const auto forced = [this] { return runtime_.block_on(auth_->resolve_session(true)); };
  auto first = on_the_side(forced);
  // The refresh must be held at the issuer before the second call starts, so that there is one in
  // flight for it to join.
  ASSERT_TRUE(double_.wait_held("refresh"));
  auto second = on_the_side(forced);
  // A company chosen while the refresh is out is stored at once and
  // survives the refresh's own store.
  auto chosen = on_the_side([this] { return runtime_.block_on(auth_->select_company("B")); });
  auto selected = settled(chosen, 10s);
  ASSERT_TRUE(selected);
  ASSERT_TRUE(selected->ready);
  EXPECT_EQ(selected->ready->active_company_id, "B");
  EXPECT_TRUE(read_quickly(first));

  // One request was held although two refreshes were forced.
  EXPECT_EQ(double_.release("refresh"), 1);
  const auto one = settled(first);
  const auto two = settled(second);
  ASSERT_TRUE(one && one->ready()) << "first";
  ASSERT_TRUE(two && two->ready()) << "second";
  const auto& ready_one = std::get<rt::NativeAuthSessionProjection::Ready>(one->value);
  const auto& ready_two = std::get<rt::NativeAuthSessionProjection::Ready>(two->value);
  EXPECT_NE(ready_one.access_token, before.access_token);
  EXPECT_EQ(ready_one.access_token, ready_two.access_token);
  // The refresh began while "A" was active. It must pick up the stored choice when it finishes, or
  // writing its session back would undo the switch to "B".
  EXPECT_EQ(ready_one.company_id, "B");
  const auto after = stored();
  EXPECT_EQ(after.active_company_id, "B");
  EXPECT_EQ(after.access_token, ready_one.access_token);
  EXPECT_NE(after.refresh_token, before.refresh_token);
  // The earlier log was dropped before the hold, so this single token request served both callers,
  // as their equal access tokens also show.
  EXPECT_EQ(token_requests().size(), 1u);
}

TEST_F(SignInStalls, SignOutRevokesWhatARefreshInFlightStores) {
  sign_in();
  const std::string old_refresh = stored().refresh_token;
  (void)double_.requests();
  double_.hold(kTokenRoute, "POST", "refresh");
  auto refreshing = on_the_side([this] { return runtime_.block_on(auth_->resolve_session(true)); });
  // Makes sure sign-out meets a refresh that is already out, which is the order this test is
  // about.
  ASSERT_TRUE(double_.wait_held("refresh"));
  auto out = on_the_side([this] { return runtime_.block_on(auth_->sign_out()); });
  // Sign-out waits for the refresh; reads do not, and still find the session.
  EXPECT_TRUE(read_quickly(refreshing));
  // Sign-out can go on from here: the refresh stores its new tokens first, and those are what it
  // then revokes.
  EXPECT_EQ(double_.release("refresh"), 1);
  const auto refreshed = settled(refreshing);
  ASSERT_TRUE(refreshed && refreshed->ready());
  ASSERT_TRUE(settled(out));
  EXPECT_EQ(*auth_->load_session(), std::nullopt);
  std::vector<std::string> revoked;
  for (auto& r : double_.requests()) {
    if (r.value("path", "") != "/api/tamsel-auth/oauth2/revoke") continue;
    revoked.push_back(test_doubles::ControlPlaneDouble::body_of(r));
  }
  // The refresh token is revoked first and the access token second. The first body must not hold
  // the old refresh token, which the exchange has replaced; the second must hold the access token
  // the refresh returned.
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].find(old_refresh), std::string::npos) << "the spent refresh token was revoked";
  const auto& access = std::get<rt::NativeAuthSessionProjection::Ready>(refreshed->value).access_token;
  EXPECT_NE(revoked[1].find("token=" + access), std::string::npos) << revoked[1];
}

}  // namespace
