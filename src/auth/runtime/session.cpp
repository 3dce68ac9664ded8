// Session resolution under the sign-in locks, the single-flight refresh,
// revocation, sign-out and the credential of control-plane requests.

#include "auth/runtime/session.hpp"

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

namespace {

constexpr std::int64_t kRefreshMarginSeconds = 30;
constexpr std::size_t kUserinfoBound = 65536;

bool refresh_token_refused(long status) noexcept {
  return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

// The stored session a refresh started from is still the one stored: same
// account, same sign-in, same refresh token (a company selected meanwhile
// does not count as a change).
bool same_token_family(const StoredNativeSession& stored, const StoredNativeSession& from) noexcept {
  return stored.subject == from.subject && stored.session_id == from.session_id && stored.auth_time == from.auth_time &&
         stored.refresh_token == from.refresh_token;
}

}  // namespace

core::Result<StoredSessionState> NativeAuthRuntime::read_stored_locked(bool force_refresh, bool with_rotations) {
  using Kind = StoredSessionState::Kind;
  // One opening of the vault for both values: opening it is most of the
  // read's cost. It is closed before anything below writes the vault.
  std::optional<core::Result<StoredDeviceRotations>> rotations;
  auto loaded = [&]() -> core::Result<std::optional<StoredNativeSession>> {
    auto vault = open_vault();
    if (!vault) return base::unexpected(vault.error());
    auto read = read_session(*vault);
    if (with_rotations && read && *read) rotations = read_device_rotations(*vault);
    return read;
  }();
  if (!loaded) {
    if (loaded.error() != core::NativeAuthError::TokenInvalid) return base::unexpected(loaded.error());
    // An entry that no longer decodes is dropped: signed out.
    if (auto cleared = clear_session(); !cleared) return base::unexpected(cleared.error());
    return StoredSessionState{};
  }
  if (!*loaded) return StoredSessionState{};
  StoredNativeSession session = std::move(**loaded);
  auto now = clock_();
  if (!now) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  const bool malformed = !session.well_formed();
  if (malformed || *now >= session.offline_lease_expires_at) {
    if (auto cleared = clear_session(); !cleared) return base::unexpected(cleared.error());
    if (malformed) return base::unexpected(core::NativeAuthError::TokenInvalid);
    return StoredSessionState{Kind::SignedOut, std::nullopt, *now, std::nullopt};
  }
  const std::int64_t horizon = *now > std::numeric_limits<std::int64_t>::max() - kRefreshMarginSeconds
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : *now + kRefreshMarginSeconds;
  if (force_refresh || session.id_token_expires_at <= horizon || session.access_token_expires_at <= horizon) {
    return StoredSessionState{Kind::Due, std::move(session), *now, std::nullopt};
  }
  auto claims =
      core::validate_presented_id_token(session.id_token, session.verification_key, issuer_, std::nullopt, *now);
  if (!claims) return base::unexpected(claims.error());
  if (auto same = validate_stored_identity(session, *claims); !same) return base::unexpected(same.error());
  return StoredSessionState{Kind::Usable, std::move(session), *now, std::move(rotations)};
}

boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> NativeAuthRuntime::resolve_stored(
    bool force_refresh) {
  using R = core::Result<std::optional<StoredNativeSession>>;
  if (!force_refresh) {
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto state = read_stored_locked(false);
    if (!state) co_return base::unexpected(state.error());
    if (state->kind != StoredSessionState::Kind::Due) co_return R(std::move(state->session));
  }
  co_return co_await join_refresh(force_refresh);
}

boost::asio::awaitable<core::Result<NativeAuthSessionProjection>> NativeAuthRuntime::resolve_session(
    bool force_refresh) {
  const auto account_required = [] {
    return NativeAuthSessionProjection{NativeAuthSessionProjection::AccountRequired{}};
  };
  if (!force_refresh) {
    // The common case answers under one short hold of the locks.
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto state = read_stored_locked(false, true);
    if (!state) co_return base::unexpected(state.error());
    if (state->kind == StoredSessionState::Kind::SignedOut) co_return account_required();
    if (state->kind == StoredSessionState::Kind::Usable) {
      co_return project_ready_session(*state->session, std::move(state->rotations));
    }
  }
  auto session = co_await join_refresh(force_refresh);
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return account_required();
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  co_return project_ready_session(**session);
}

boost::asio::awaitable<core::Result<LockedSession>> NativeAuthRuntime::lock_current_session() {
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto state = read_stored_locked(false);
  if (!state) co_return base::unexpected(state.error());
  co_return LockedSession{std::move(*locks), std::move(state->session)};
}

// ---------------------------------------------------------------------------
// The refresh, single-flight.

struct NativeAuthRuntime::RefreshFlight {
  // Held by the flight until `result` is set; a caller that joins waits for
  // it and then reads the result.
  base::AsyncMutex running;
  // Raised by a caller that forces a refresh, up to the moment the flight
  // judges the stored session.
  std::atomic<bool> forced{false};
  std::optional<core::Result<std::optional<StoredNativeSession>>> result;
};

boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> NativeAuthRuntime::join_refresh(bool force) {
  std::shared_ptr<RefreshFlight> flight;
  std::optional<base::AsyncMutex::Guard> running;
  {
    std::lock_guard slot(refresh_slot_mutex_);
    if (refresh_flight_) {
      flight = refresh_flight_;
      if (force) flight->forced.store(true);
    } else {
      flight = std::make_shared<RefreshFlight>();
      flight->forced.store(force);
      // A fresh mutex: taken at once.
      running = flight->running.try_lock();
      refresh_flight_ = flight;
    }
  }
  if (running) {
    // The flight runs as a task of its own, so that it ends (and frees the
    // refresh lock) whatever becomes of the caller that started it. It is
    // started once the slot is free: its landing takes the slot's mutex.
    async_runtime_->spawn(fly_refresh(shared_from_this(), flight, std::move(*running)));
  }
  { auto done = co_await flight->running.lock(); }
  if (!flight->result) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
  co_return *flight->result;
}

boost::asio::awaitable<void> NativeAuthRuntime::fly_refresh(std::shared_ptr<NativeAuthRuntime> self,
                                                            std::shared_ptr<RefreshFlight> flight,
                                                            base::AsyncMutex::Guard running) {
  // However the flight ends, the slot is freed before its callers are let
  // go: a caller coming later starts a new flight, which first looks at what
  // this one stored.
  struct Land {
    NativeAuthRuntime& runtime;
    const std::shared_ptr<RefreshFlight>& flight;
    base::AsyncMutex::Guard& running;
    ~Land() {
      {
        std::lock_guard slot(runtime.refresh_slot_mutex_);
        if (runtime.refresh_flight_ == flight) runtime.refresh_flight_.reset();
      }
      running.unlock();
    }
  } land{*self, flight, running};
  auto result = co_await self->refresh_once(*flight);
  flight->result.emplace(std::move(result));
}

boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> NativeAuthRuntime::refresh_once(
    const RefreshFlight& flight) {
  using R = core::Result<std::optional<StoredNativeSession>>;
  // Another instance refreshing holds this file until it has stored its
  // outcome; the session is judged only after that.
  auto refresh_lock = co_await acquire_lock_file(refresh_lock_path());
  if (!refresh_lock) co_return base::unexpected(refresh_lock.error());
  StoredSessionState due;
  {
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto state = read_stored_locked(flight.forced.load());
    if (!state) co_return base::unexpected(state.error());
    if (state->kind != StoredSessionState::Kind::Due) co_return R(std::move(state->session));
    due = std::move(*state);
  }
  co_return co_await refresh(std::move(*due.session), due.now);
}

core::Result<std::optional<StoredNativeSession>> NativeAuthRuntime::superseded_refresh_locked() {
  using R = core::Result<std::optional<StoredNativeSession>>;
  auto state = read_stored_locked(false);
  if (!state) return base::unexpected(state.error());
  // A session stored meanwhile that is already due again is not refreshed a
  // second time by this call.
  if (state->kind == StoredSessionState::Kind::Due) {
    return base::unexpected(core::NativeAuthError::ControlPlaneUnavailable);
  }
  return R(std::move(state->session));
}

boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> NativeAuthRuntime::refresh(
    StoredNativeSession session, std::int64_t now) {
  using core::NativeAuthError;
  using R = core::Result<std::optional<StoredNativeSession>>;
  platform::http::Request request(platform::http::Method::Post, issuer_ + "/oauth2/token");
  request.header("content-type", "application/x-www-form-urlencoded");
  request.body(form_body(
      {{"client_id", core::kClientId}, {"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token}}));
  platform::http::BodyPolicy policy = [](long status) {
    return platform::http::BodyLimit{is_2xx(status) ? kTokenBodyBound : 0, false};
  };
  auto sent = co_await http_.send(std::move(request), std::move(policy));
  if (!sent) co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
  // Each store below happens under the sign-in locks and only while the
  // stored session is still the one this refresh started from; when it was
  // removed or replaced meanwhile (sign-in, lease ended), the reply is
  // dropped and the caller gets what is stored now.
  if (!is_2xx(sent->status)) {
    if (!refresh_token_refused(sent->status)) co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto stored = load_session();
    if (!stored && stored.error() != NativeAuthError::TokenInvalid) co_return base::unexpected(stored.error());
    if (!stored || !*stored || !same_token_family(**stored, session)) co_return superseded_refresh_locked();
    if (auto cleared = clear_session(); !cleared) co_return base::unexpected(cleared.error());
    co_return R(std::nullopt);
  }
  if (sent->outcome != platform::http::BodyOutcome::Complete) {
    co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
  }
  auto reply = base::json::read_text<TokenEndpointResponse>(sent->body.view());
  sent->body.clear();
  if (!reply) co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
  if (!equals_ignoring_ascii_case(reply->token_type, "bearer")) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  if (!reply->refresh_token || base::is_blank(*reply->refresh_token)) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  // The old refresh token is spent: the new one is stored before anything
  // else of the reply is looked at.
  {
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto stored = load_session();
    if (!stored && stored.error() != NativeAuthError::TokenInvalid) co_return base::unexpected(stored.error());
    if (!stored || !*stored || !same_token_family(**stored, session)) co_return superseded_refresh_locked();
    // The stored copy, not the one the request started from: it carries a
    // company selected meanwhile.
    session = std::move(**stored);
    base::wipe(session.refresh_token);
    session.refresh_token = std::move(*reply->refresh_token);
    if (auto saved = save_session(session); !saved) co_return base::unexpected(NativeAuthError::CustodyUnavailable);
  }
  if (!reply->access_token || base::is_blank(*reply->access_token) || !reply->id_token) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  auto key = co_await fetch_verification_key(*reply->id_token);
  if (!key) co_return base::unexpected(key.error());
  auto claims = core::validate_presented_id_token(*reply->id_token, *key, issuer_, std::nullopt, now);
  if (!claims) co_return base::unexpected(claims.error());
  if (auto same = validate_stored_identity(session, *claims); !same) co_return base::unexpected(same.error());
  if (now > std::numeric_limits<std::int64_t>::max() - kOfflineLeaseSeconds) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto stored = load_session();
  if (!stored && stored.error() != NativeAuthError::TokenInvalid) co_return base::unexpected(stored.error());
  if (!stored || !*stored || !same_token_family(**stored, session)) co_return superseded_refresh_locked();
  session = std::move(**stored);
  session.offline_lease_expires_at = std::max(session.offline_lease_expires_at, now + kOfflineLeaseSeconds);
  base::wipe(session.access_token);
  base::wipe(session.id_token);
  session.access_token = std::move(*reply->access_token);
  session.access_token_expires_at =
      reply->expires_in && *reply->expires_in > 0 ? saturating_add(now, *reply->expires_in) : claims->exp;
  session.id_token = std::move(*reply->id_token);
  session.id_token_expires_at = claims->exp;
  session.verification_key = std::move(*key);
  if (auto saved = save_session(session); !saved) co_return base::unexpected(NativeAuthError::CustodyUnavailable);
  co_return R(std::move(session));
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::revoke(std::string_view token, std::string_view hint) {
  platform::http::Request request(platform::http::Method::Post, issuer_ + "/oauth2/revoke");
  request.header("content-type", "application/x-www-form-urlencoded");
  request.body(form_body({{"client_id", core::kClientId}, {"token", token}, {"token_type_hint", hint}}));
  platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{0, false}; };
  auto sent = co_await http_.send(std::move(request), std::move(policy));
  if (!sent || !is_2xx(sent->status)) co_return base::unexpected(core::NativeAuthError::RevokeFailed);
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::sign_out() {
  // A refresh in flight (here or in another instance) stores its tokens
  // first, so that the tokens revoked below are the latest ones.
  std::optional<StoredNativeSession> taken;
  core::Result<void> cleared;
  {
    auto refresh_lock = co_await acquire_lock_file(refresh_lock_path());
    if (!refresh_lock) co_return base::unexpected(refresh_lock.error());
    auto locks = co_await lock_sign_in();
    if (!locks) co_return base::unexpected(locks.error());
    auto loaded = load_session();
    if (!loaded) co_return base::unexpected(loaded.error());
    if (!*loaded) co_return core::Result<void>{};
    taken = std::move(*loaded);
    // The local session goes first: from here on every read sees the user
    // signed out, while the issuer is told below with no lock held.
    cleared = clear_session();
  }  // the sign-in locks go, then the refresh lock
  const StoredNativeSession& session = *taken;
  auto refresh_revoked = co_await revoke(session.refresh_token, "refresh_token");
  auto access_revoked = co_await revoke(session.access_token, "access_token");
  std::string url = issuer_ + "/oauth2/end-session?id_token_hint=" + core::form_encode(session.id_token) +
                    "&client_id=" + core::form_encode(core::kClientId);
  platform::http::Request request(platform::http::Method::Get, url);
  base::wipe(url);
  platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{0, false}; };
  auto ended = co_await http_.send(std::move(request), std::move(policy));
  const bool end_failed = !ended || !is_2xx(ended->status);
  if (!cleared) co_return base::unexpected(cleared.error());
  if (!refresh_revoked) co_return base::unexpected(refresh_revoked.error());
  if (!access_revoked) co_return base::unexpected(access_revoked.error());
  if (end_failed) co_return base::unexpected(core::NativeAuthError::RevokeFailed);
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<std::optional<std::string>>> NativeAuthRuntime::account_email() {
  using R = core::Result<std::optional<std::string>>;
  auto session = co_await resolve_stored(false);
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return R(std::nullopt);
  if (auto email = core::id_token_email((*session)->id_token)) co_return R(std::move(email));
  {
    auto cache = email_cache_.lock();
    if (!cache.poisoned() && *cache && (*cache)->first == (*session)->subject) co_return R((*cache)->second);
  }
  // Asked with no sign-in lock held; the cache is keyed by the subject, so
  // an answer for an account signed out meanwhile never serves another.
  auto body = co_await control_plane::get_json(http_, issuer_, "/oauth2/userinfo", (*session)->access_token,
                                               std::nullopt, kUserinfoBound);
  if (!body) co_return R(std::nullopt);
  auto email = userinfo_email(body->view(), (*session)->subject);
  body->clear();
  if (email) {
    auto cache = email_cache_.lock();
    if (!cache.poisoned()) *cache = std::make_pair((*session)->subject, *email);
  }
  co_return R(std::move(email));
}

bool NativeAuthRuntime::nothing_ever_stored() const {
  std::error_code ec;
  const auto found = std::filesystem::symlink_status(vault_directory() / storage::vault_state::kSnapshotFileName, ec);
  return found.type() == std::filesystem::file_type::not_found;
}

boost::asio::awaitable<base::Expected<ControlPlaneCredential, ControlPlaneCredential::Failure>>
NativeAuthRuntime::control_plane_credential() {
  // A sign-in vault that was never written holds no session: signed out,
  // known without waiting for the sign-in locks (or creating the vault).
  if (nothing_ever_stored()) co_return base::unexpected(ControlPlaneCredential::Failure::SignedOut);
  auto projection = co_await resolve_session(false);
  if (!projection) co_return base::unexpected(ControlPlaneCredential::Failure::Unusable);
  co_return ControlPlaneCredential::from_session(std::move(*projection));
}

}  // namespace auth::runtime
