#pragma once
// The sign-in runtime: the one object of the process that holds the sign-in
// issuer and control-plane addresses, the installation's device identifiers,
// the sign-in vault (stored session, device rotations), the HTTP client of
// every sign-in and control-plane request, the clock, and the sign-in locks.
//
// Locks, outermost first; a lock is never awaited while a later one is held:
//   1. "refresh.lock", a file lock beside the stored sign-in, held across one
//      refresh request and its stores, so that two instances never spend the
//      same refresh token; sign-out takes it too, so that it revokes the
//      tokens a refresh in flight is about to store. Nothing else takes it.
//   2. the sign-in locks: the in-process operation lock, then the file lock
//      "operation.lock" shared with other instances. They guard reading and
//      writing the stored sign-in data (session, callback routes, device
//      rotations) and are held only for that local work: never across a
//      request to the issuer or the control plane, and never while the broker
//      state mutex is awaited.
//   3. the pending-attempt slot, the e-mail cache and the refresh slot: plain
//      mutexes held for a look or a swap.
// Inside the process a refresh is single-flight: callers that need one while
// it is out join it and share its outcome.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/control_plane.hpp"
#include "auth/core.hpp"
#include "auth/runtime/attempt.hpp"
#include "auth/runtime/callback_relay.hpp"
#include "auth/runtime/companies.hpp"
#include "auth/runtime/routes.hpp"
#include "auth/runtime/session.hpp"
#include "base/async_mutex.hpp"
#include "base/json.hpp"
#include "base/poison_mutex.hpp"
#include "base/runtime.hpp"
#include "platform/http.hpp"
#include "storage/vault_state.hpp"

namespace auth {

// The failure every sign-in command rejects with: {"reason": text}.
struct NativeAuthCommandFailure {
  std::string reason;
  static NativeAuthCommandFailure of(core::NativeAuthError error) {
    return NativeAuthCommandFailure{std::string(core::reason(error))};
  }
};
constexpr auto json_record(base::json::Tag<NativeAuthCommandFailure>) {
  return base::json::record<NativeAuthCommandFailure>("NativeAuthCommandFailure")
      .field("reason", &NativeAuthCommandFailure::reason)
      .no_array_form();
}

}  // namespace auth

namespace auth::runtime {

// The lock files of the sign-in folder.
inline constexpr std::string_view kOperationLockFileName = "operation.lock";
inline constexpr std::string_view kRefreshLockFileName = "refresh.lock";
// Environment overrides of the two addresses.
inline constexpr const char* kIssuerOverrideVariable = "TAMSEL_ZORVA_AUTH_ISSUER";
inline constexpr const char* kControlPlaneOverrideVariable = "TAMSEL_ZORVA_CONTROL_PLANE_URL";

// The override when it holds a character that is not white space, else the
// default when it does, else none.
std::optional<std::string> select_configured_endpoint(const std::optional<std::string>& override_value,
                                                      std::string_view default_value);

// The control plane's base address: trimmed, trailing "/" removed, https
// with a host and no path, user name, password, query or fragment.
core::Result<std::string> validate_control_plane_url(std::string_view text);

// Seconds since the Unix epoch, or the failure of reading the clock.
using Clock = std::function<core::Result<std::int64_t>()>;
// The system clock; a time before the epoch fails with SessionUnavailable.
core::Result<std::int64_t> system_clock_seconds();

// How the runtime is built besides its addresses.
struct RuntimeOptions {
  platform::http::ClientOptions http;
  Clock clock;  // empty: the system clock
  BrowserOpener opener;
};

class NativeAuthRuntime : public std::enable_shared_from_this<NativeAuthRuntime> {
 public:
  NativeAuthRuntime(std::string installation_id, std::string device_id, std::string issuer,
                    std::string control_plane_url, std::filesystem::path state_dir,
                    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
                    RuntimeOptions options);
  NativeAuthRuntime(const NativeAuthRuntime&) = delete;
  NativeAuthRuntime& operator=(const NativeAuthRuntime&) = delete;

  const std::string& device_id() const noexcept { return device_id_; }
  const std::string& installation_id() const noexcept { return installation_id_; }
  const std::string& issuer() const noexcept { return issuer_; }
  const std::string& control_plane_url() const noexcept { return control_plane_url_; }
  platform::http::Client& http() noexcept { return http_; }
  base::Runtime& async_runtime() noexcept { return *async_runtime_; }
  core::Result<std::int64_t> now() const { return clock_(); }

  // The sign-in vault's folder and its lock files.
  std::filesystem::path vault_directory() const;
  std::filesystem::path operation_lock_path() const;
  std::filesystem::path refresh_lock_path() const;

  // The stored session. Each call opens the vault anew; callers that may
  // write it, or need a consistent one, hold both sign-in locks.
  core::Result<std::optional<StoredNativeSession>> load_session();
  core::Result<void> save_session(const StoredNativeSession& session);
  core::Result<void> clear_session();

  // The device rotations ("device-rotations-v1"); empty when none is stored.
  core::Result<StoredDeviceRotations> load_device_rotations();
  core::Result<void> save_device_rotations(const StoredDeviceRotations& rotations);

  // The ready projection of a stored session: the device identifier in force
  // for its company and the ID token's e-mail.
  // `read`: the device rotations as read with the session, else read here.
  core::Result<NativeAuthSessionProjection> project_ready_session(
      const StoredNativeSession& session, std::optional<core::Result<StoredDeviceRotations>> read = std::nullopt);

  // The in-process operation lock (one holder, FIFO).
  base::AsyncMutex& operation_lock() noexcept { return operation_lock_; }
  // Takes the lock file: at once when it is free, else by waiting on the
  // blocking pool; the caller holds the operation lock. CustodyUnavailable when the file cannot be opened or locked;
  // Cancelled when the wait is cancelled (the lock, once obtained, is then
  // released at once).
  boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>> acquire_process_operation();
  // The same wait for any lock file of the sign-in folder.
  boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>> acquire_lock_file(std::filesystem::path path);
  // Both locks in order; on any failure nothing stays held.
  boost::asio::awaitable<core::Result<SignInLocks>> lock_sign_in();

  // Stored callback routes that still count (expired ones dropped), and
  // their custody. Callers hold both sign-in locks.
  core::Result<std::vector<StoredCallbackRoute>> load_callback_routes();
  core::Result<void> save_callback_routes(const std::vector<StoredCallbackRoute>& routes);
  core::Result<void> register_callback_route(std::string_view state,
                                             const callback_relay::RelayRegistration& registration);
  core::Result<void> remove_callback_route(std::string_view state);

  // The interactive sign-in: answers once the attempt has ended.
  boost::asio::awaitable<core::Result<void>> begin_attempt();
  // Creates nothing: starts the relay, stores route and pending
  // authorization for `attempt` and spawns the callback task.
  boost::asio::awaitable<core::Result<void>> start_attempt(core::AuthorizationAttempt attempt, OutcomeSender outcome);
  boost::asio::awaitable<core::Result<void>> cancel();
  core::Result<std::optional<PendingAuthorization>> take_pending();
  // Completes the pending sign-in with a callback URL; the outcome also
  // reaches the waiting begin call.
  boost::asio::awaitable<core::Result<void>> handle_callback(std::string callback_url);
  boost::asio::awaitable<core::Result<core::IdTokenVerificationKey>> fetch_verification_key(std::string_view id_token);
  // Delivers a callback to the attempt it belongs to, here or in another
  // instance through its relay; reports nothing.
  boost::asio::awaitable<void> route_callback(std::string url);

  // The stored session judged without a request; the caller holds both
  // sign-in locks. With `force_refresh` a usable session counts as due. With
  // `with_rotations` the device rotations are read from the same opening of
  // the vault as the session.
  core::Result<StoredSessionState> read_stored_locked(bool force_refresh, bool with_rotations = false);
  // The stored session made usable (refreshed when due, dropped when its
  // lease ended or the refresh token was refused); none: signed out. Takes
  // the sign-in locks itself, only around its reads and writes; a refresh
  // joins the one in flight, if any. The caller holds no sign-in lock.
  boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> resolve_stored(bool force_refresh);
  // resolve_stored, projected for the web front end.
  boost::asio::awaitable<core::Result<NativeAuthSessionProjection>> resolve_session(bool force_refresh);
  // Both sign-in locks and the stored session as they find it (read without
  // a request: a session due for a refresh is given as stored). For callers
  // that read or write beside the session under the locks after resolving it.
  boost::asio::awaitable<core::Result<LockedSession>> lock_current_session();
  // Token revocation; RevokeFailed without a 2xx answer.
  boost::asio::awaitable<core::Result<void>> revoke(std::string_view token, std::string_view hint);
  // Removes the stored session, then (with no lock held) revokes both tokens
  // and ends the issuer's session.
  boost::asio::awaitable<core::Result<void>> sign_out();
  // The signed-in account's e-mail: the ID token's, the cached one, or the
  // userinfo endpoint's; none when not known or signed out.
  boost::asio::awaitable<core::Result<std::optional<std::string>>> account_email();
  // True only when the sign-in vault has no snapshot at all, so that no
  // session can be stored; looks without opening the vault or taking a lock.
  bool nothing_ever_stored() const;
  // What a control-plane request needs from the current session: signed out
  // at once when nothing was ever stored, else resolved under both locks.
  boost::asio::awaitable<base::Expected<ControlPlaneCredential, ControlPlaneCredential::Failure>>
  control_plane_credential();

  // Companies of the signed-in account (CompanyUnavailable when the list is
  // refused or not valid as a whole).
  boost::asio::awaitable<core::Result<std::vector<NativeCompany>>> list_companies(const StoredNativeSession& session);
  boost::asio::awaitable<core::Result<NativeCompaniesProjection>> resolve_companies();
  boost::asio::awaitable<core::Result<NativeCompaniesProjection>> select_company(std::string company_id);
  core::Result<void> store_active_company(StoredNativeSession& session, std::string_view company_id);

  PendingSlot& pending() noexcept { return pending_; }
  const BrowserOpener& opener() const noexcept { return opener_; }

  // The e-mail last learned from the userinfo endpoint and its subject.
  base::PoisonMutex<std::optional<std::pair<std::string, std::string>>>& email_cache() noexcept { return email_cache_; }

  // Raised when a sign-in vault had to be set aside (or the installation
  // identity started afresh); reported and lowered by take.
  void raise_custody_set_aside() noexcept { custody_set_aside_.store(true); }
  bool take_custody_set_aside() noexcept { return custody_set_aside_.exchange(false); }

  // A defect-route POST with the credential.
  boost::asio::awaitable<base::Expected<control_plane::DefectRouteReply, control_plane::DefectRequestFailure>>
  defect_request(const ControlPlaneCredential& credential, control_plane::DefectRoute route,
                 const nlohmann::json& body);

  // A request the web front end composed, sent to the control plane as given
  // (allowed headers only, nothing added).
  boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>>
  proxy_control_plane(std::string method, std::string route, std::vector<std::pair<std::string, std::string>> headers,
                      std::optional<std::string> body);

 private:
  // The vault for one call: the caller drops the session before it returns.
  core::Result<storage::vault_state::NativeStateSession> open_vault();
  // load_session and load_device_rotations from a vault already open.
  static core::Result<std::optional<StoredNativeSession>> read_session(storage::vault_state::NativeStateSession& vault);
  static core::Result<StoredDeviceRotations> read_device_rotations(storage::vault_state::NativeStateSession& vault);
  // A refresh shared by every caller that needs it while it is out.
  struct RefreshFlight;
  boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> join_refresh(bool force);
  static boost::asio::awaitable<void> fly_refresh(std::shared_ptr<NativeAuthRuntime> self,
                                                  std::shared_ptr<RefreshFlight> flight,
                                                  base::AsyncMutex::Guard running);
  boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> refresh_once(const RefreshFlight& flight);
  // The refresh request for `session` and its stores; the caller holds the
  // refresh lock and no sign-in lock.
  boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> refresh(StoredNativeSession session,
                                                                                   std::int64_t now);
  // Under the sign-in locks, the outcome of a refresh whose stored session
  // was removed or replaced while its request was out: what is stored now.
  core::Result<std::optional<StoredNativeSession>> superseded_refresh_locked();
  boost::asio::awaitable<core::Result<void>> exchange_authorization_code(const PendingAuthorization& pending,
                                                                         std::string_view callback_url);

  std::string device_id_;
  std::string installation_id_;
  std::string issuer_;
  std::string control_plane_url_;
  storage::vault_state::NativeStateManager state_manager_;
  base::Runtime* async_runtime_;
  platform::http::Client http_;
  Clock clock_;
  base::AsyncMutex operation_lock_;
  base::PoisonMutex<std::optional<std::pair<std::string, std::string>>> email_cache_;
  std::atomic<bool> custody_set_aside_{false};
  BrowserOpener opener_;
  PendingSlot pending_;
  std::mutex refresh_slot_mutex_;
  std::shared_ptr<RefreshFlight> refresh_flight_;  // the refresh in flight, if any
};

// Builds the runtime from explicit overrides (none: unset). Every failure is
// ConfigurationInvalid.
core::Result<std::shared_ptr<NativeAuthRuntime>> build_native_auth_runtime(
    const std::optional<std::string>& issuer_override, const std::optional<std::string>& control_plane_override,
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    RuntimeOptions options = {});

}  // namespace auth::runtime

namespace auth {

// The application's runtime: the overrides come from TAMSEL_ZORVA_AUTH_ISSUER
// and TAMSEL_ZORVA_CONTROL_PLANE_URL (unset, or not UTF-8: the built-in
// defaults).
core::Result<std::shared_ptr<runtime::NativeAuthRuntime>> build_shared_native_auth_runtime(
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    runtime::RuntimeOptions options = {});

// The deep-link dispatcher's task for one URL: routes it (route_callback)
// and ends.
boost::asio::awaitable<void> dispatch_deep_link_then(std::shared_ptr<runtime::NativeAuthRuntime> runtime,
                                                     std::string url);

}  // namespace auth
