// The sign-in attempt: starting it, the browser, the callback that ends it,
// the token exchange and the verification key of the ID token.

#include "auth/runtime/attempt.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "auth/runtime/token_requests.hpp"
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/namespace.hpp"

namespace auth::runtime {

// Empties pending_ and hands its content to the caller, who then owns the relay and the outcome
// sender. An empty optional means that no attempt was waiting; an error means that the mutex was
// poisoned.
core::Result<std::optional<PendingAuthorization>> NativeAuthRuntime::take_pending() {
  auto guard = pending_.lock();
  if (guard.poisoned()) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  std::optional<PendingAuthorization> taken = std::move(*guard);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
  // start_attempt would keep answering InProgress.
  guard->reset();
  return taken;
}

namespace {

// Waits for the relay's delivery and hands it to handle_callback; ends when
// the relay ends undelivered.
boost::asio::awaitable<void> callback_task(std::weak_ptr<NativeAuthRuntime> weak,
                                           callback_relay::DeliveryReceiver delivery) {
  auto url = co_await delivery.receive();
  if (!url) co_return;
  // The task holds a weak reference while it waits, so an unanswered attempt does not keep the
  // runtime alive. Once locked, the shared pointer keeps it alive until handle_callback has
  // finished.
  if (auto runtime = weak.lock()) {
    std::string text = std::move(*url);
    (void)co_await runtime->handle_callback(std::move(text));
  } else {
    base::wipe(*url);
  }
}

}  // namespace

// Sets up everything a callback needs before the browser can be opened: the relay, its registered
// route, the pending entry and the task that waits for delivery. The sign-in locks stay held until
// it returns.
boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::start_attempt(core::AuthorizationAttempt attempt,
                                                                            OutcomeSender outcome) {
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  {
    auto guard = pending_.lock();
    if (guard.poisoned()) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
    // One attempt at a time. The pending_ mutex is released after this check, but the sign-in
    // locks are still held, so no other start_attempt can fill the slot before the emplace below.
    if (*guard) co_return base::unexpected(core::NativeAuthError::InProgress);
  }
  auto started = callback_relay::CallbackRelay::start(async_runtime_->io_context(), attempt.state);
  if (!started) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
  if (auto registered = register_callback_route(attempt.state, started->relay.registration()); !registered) {
    co_return base::unexpected(registered.error());
  }
  // The two halves of the relay part here: the receiver goes to callback_task, while the relay
  // itself lives in the pending entry and ends with it.
  callback_relay::DeliveryReceiver delivery = std::move(started->delivery);
  {
    auto guard = pending_.lock();
    if (guard.poisoned()) {
      // The route goes with the relay that no longer exists.
      (void)remove_callback_route(attempt.state);
      co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
    }
    // From here on attempt is moved from, so each use of attempt.state has to come before this
    // line.
    guard->emplace(PendingAuthorization{std::move(attempt), std::move(started->relay), std::move(outcome)});
  }
  async_runtime_->spawn(callback_task(weak_from_this(), std::move(delivery)));
  co_return core::Result<void>{};
}

// Runs a whole sign-in from the caller's view: it stays suspended until handle_callback or cancel
// sends the outcome. No sign-in lock is held while the browser opens or while it waits, because
// both of those need the locks to proceed.
boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::begin_attempt() {
  auto attempt = core::create_authorization_attempt(issuer_);
  if (!attempt) co_return base::unexpected(attempt.error());
  // Copied now because the attempt is moved into start_attempt, while the address is needed after
  // that.
  const std::string url = attempt->authorization_url_text;
  auto [sender, receiver] = make_outcome_channel();
  auto started = co_await start_attempt(std::move(*attempt), std::move(sender));
  if (!started) co_return base::unexpected(started.error());

  const BrowserOpener opener = opener_;
  // The job carries its own copies of the opener and the address, so on the blocking pool it
  // touches neither the runtime nor this coroutine's frame.
  auto open_job = [opener, url] { return opener.open(url); };
  const bool opened = co_await async_runtime_->spawn_blocking(std::move(open_job));
  // Without a browser no callback is expected, so the pending entry and its route are withdrawn;
  // otherwise the next attempt would meet InProgress. The entry may be gone already, for instance
  // through cancel, and then there is no route to remove here.
  if (!opened) {
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto taken = take_pending();
    if (!taken) co_return base::unexpected(taken.error());
    if (*taken) {
      auto removed = remove_callback_route((*taken)->attempt.state);
      if (!removed) co_return base::unexpected(removed.error());
    }
    co_return base::unexpected(core::NativeAuthError::BrowserUnavailable);
  }
  auto outcome = co_await receiver.receive();
  // No outcome arrives when the sender was released unsent, as happens when handle_callback or
  // cancel fails to remove the route.
  if (!outcome) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
  co_return std::move(*outcome);
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::cancel() {
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto taken = take_pending();
  if (!taken) co_return base::unexpected(taken.error());
  // Cancelling with nothing pending succeeds. That includes an attempt whose callback has already
  // been taken by handle_callback: its exchange runs on and decides the outcome itself.
  if (!*taken) co_return core::Result<void>{};
  auto removed = remove_callback_route((*taken)->attempt.state);
  if (!removed) co_return base::unexpected(removed.error());  // released unsent
  (*taken)->outcome.send(base::unexpected(core::NativeAuthError::Cancelled));
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::handle_callback(std::string callback_url) {
  // Wipes the callback address on every way out. Being declared first it is destroyed last, after
  // the exchange that reads the address through a view.
  struct Wipe {
    std::string& text;
    ~Wipe() { base::wipe(text); }
  } wipe_url{callback_url};
  std::optional<PendingAuthorization> taken;
  {
    // The pending entry and its route are withdrawn under one hold of the locks. The entry moves
    // to a variable outside this block, so it outlives the locks and is still there for the
    // exchange.
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto found = take_callback_pending(pending_, callback_url);
    if (!found) co_return base::unexpected(found.error());
    taken.emplace(std::move(*found));
    if (auto removed = remove_callback_route(taken->attempt.state); !removed) {
      co_return base::unexpected(removed.error());  // released unsent
    }
  }
  // The exchange talks to the issuer with no lock held; it takes the locks
  // again only to store the new session. That session is stored before the
  // waiting begin call hears of it, so a read made after begin answered
  // sees it, and one made meanwhile sees what was stored before.
  auto result = co_await exchange_authorization_code(*taken, callback_url);
  taken->outcome.send(result);
  co_return result;
}

boost::asio::awaitable<core::Result<core::IdTokenVerificationKey>> NativeAuthRuntime::fetch_verification_key(
    std::string_view id_token) {
  // The key identifier is read before anything is sent, so a token without a usable one costs no
  // request. A failed fetch gives JwksUnavailable, whereas a key set that yields no matching key
  // gives TokenInvalid.
  auto key_id = core::id_token_key_id(id_token);
  if (!key_id) co_return base::unexpected(core::NativeAuthError::TokenInvalid);
  platform::http::Request request(platform::http::Method::Get, issuer_ + "/jwks");
  platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{kJwksBound, true}; };
  auto sent = co_await http_.send(std::move(request), std::move(policy));
  if (!sent || !is_2xx(sent->status) || sent->outcome != platform::http::BodyOutcome::Complete) {
    co_return base::unexpected(core::NativeAuthError::JwksUnavailable);
  }
  auto key = core::select_rs256_verification_key_diagnostic(sent->body.view(), *key_id);
  if (!key) co_return base::unexpected(core::NativeAuthError::TokenInvalid);
  co_return std::move(*key);
}

// Both parameters refer to storage of the caller, which must stay alive across every suspension;
// handle_callback ensures this by awaiting the call directly. Nothing is stored until all checks
// on the reply and the ID token have passed.
boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::exchange_authorization_code(
    const PendingAuthorization& pending, std::string_view callback_url) {
  using core::NativeAuthError;
  auto code = core::parse_authorization_callback(callback_url, pending.attempt.state);
  if (!code) co_return base::unexpected(code.error());
  std::string verifier(pending.attempt.code_verifier.view());
  platform::http::Request request(platform::http::Method::Post, issuer_ + "/oauth2/token");
  request.header("content-type", "application/x-www-form-urlencoded");
  request.body(form_body({{"client_id", core::kClientId},
                          {"code", *code},
                          {"code_verifier", verifier},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", core::kRedirectUri}}));
  // The form body has been built by now, so the local copies of the verifier and the code are
  // wiped before the wait for the network.
  base::wipe(verifier);
  base::wipe(*code);
  platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{kTokenBodyBound, true}; };
  auto sent = co_await http_.send(std::move(request), std::move(policy));
  if (!sent || !is_2xx(sent->status) || sent->outcome != platform::http::BodyOutcome::Complete) {
    co_return base::unexpected(NativeAuthError::ExchangeFailed);
  }
  auto reply = base::json::read_text<TokenEndpointResponse>(sent->body.view());
  sent->body.clear();
  if (!reply) co_return base::unexpected(NativeAuthError::ExchangeFailed);
  // A reply that cannot be parsed is ExchangeFailed; one that parses but lacks a token, has a
  // blank access token or names another token type is TokenInvalid.
  if (!equals_ignoring_ascii_case(reply->token_type, "Bearer") || !reply->access_token ||
      base::is_blank(*reply->access_token) || !reply->id_token || !reply->refresh_token) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  // Read before the key request, so the time that request takes does not push back the access
  // token's expiry computed below.
  auto now = clock_();
  if (!now) co_return base::unexpected(now.error());
  auto key = co_await fetch_verification_key(*reply->id_token);
  if (!key) co_return base::unexpected(key.error());
  auto claims =
      core::validate_presented_id_token(*reply->id_token, *key, issuer_, std::string_view(pending.attempt.nonce), *now);
  if (!claims) co_return base::unexpected(claims.error());
  // Guards the lease addition below: signed overflow is undefined, so an authentication time
  // within 86400 of the largest value is refused.
  if (claims->auth_time > std::numeric_limits<std::int64_t>::max() - kOfflineLeaseSeconds) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  StoredNativeSession session;
  session.access_token = std::move(*reply->access_token);
  // With the clock at 1000 and a lifetime of 3600 the token expires at 4600. A missing, zero or
  // negative lifetime falls back to the ID token's expiry.
  session.access_token_expires_at =
      reply->expires_in && *reply->expires_in > 0 ? saturating_add(*now, *reply->expires_in) : claims->exp;
  session.auth_time = claims->auth_time;
  session.id_token = std::move(*reply->id_token);
  session.id_token_expires_at = claims->exp;
  // The lease counts from the authentication, not from this exchange: an authentication time of
  // 1000 gives 87400 however late the code is redeemed.
  session.offline_lease_expires_at = claims->auth_time + kOfflineLeaseSeconds;
  session.refresh_token = std::move(*reply->refresh_token);
  session.session_id = claims->sid;
  session.subject = claims->sub;
  session.verification_key = std::move(*key);

  // The new session replaces whatever is stored now; the selected company
  // carries over from the session stored at this moment when it is the same
  // account's.
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  // A stored session that cannot be loaded is treated like none: the company stays unset and the
  // new session is still saved.
  if (auto previous = load_session(); previous && *previous && (*previous)->subject == session.subject) {
    session.active_company_id = (*previous)->active_company_id;
  }
  co_return save_session(session);
}

// Sends a callback address to whoever started the attempt: this runtime if its pending state
// matches, otherwise the relay registered for that state. Each failure ends silently, since there
// is no caller to report to.
boost::asio::awaitable<void> NativeAuthRuntime::route_callback(std::string url) {
  struct Wipe {
    std::string& text;
    ~Wipe() { base::wipe(text); }
  } wipe_url{url};
  auto state = core::callback_route_state(url);
  if (!state) co_return;
  bool ours = false;
  {
    auto guard = pending_.lock();
    if (guard.poisoned()) co_return;
    // Only a peek under the pending_ mutex. The sign-in locks must not be held here, because
    // handle_callback takes them itself and the operation lock admits one holder.
    ours = *guard && (*guard)->attempt.state == *state;
  }
  if (ours) {
    std::string text = url;
    (void)co_await handle_callback(std::move(text));
    co_return;
  }
  std::optional<callback_relay::RelayRegistration> registration;
  {
    // The locks cover only the lookup and are released before forwarding: a delivery leads the
    // receiving runtime into handle_callback, which needs the file lock shared between instances.
    auto locks = co_await lock_sign_in();
    if (!locks) co_return;
    auto routes = load_callback_routes();
    if (!routes) co_return;
    for (auto& route : *routes) {
      if (route.state == *state) {
        registration = std::move(route.registration);
        break;
      }
    }
  }
  if (!registration) co_return;  // never registered, expired or already handled
  std::string text = url;
  (void)co_await callback_relay::forward(std::move(text), std::move(*registration));
}

}  // namespace auth::runtime
