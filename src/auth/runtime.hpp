#pragma once
// The sign-in runtime: the one object of the process that holds the sign-in
// issuer and control-plane addresses, the installation's device identifiers,
// the sign-in vault (stored session, device rotations), the HTTP client of
// every sign-in and control-plane request, the clock, and the two sign-in
// locks (an in-process operation lock, then a file lock shared with other
// instances of the application).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/control_plane.hpp"
#include "auth/core.hpp"
#include "base/async_mutex.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/poison_mutex.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/fd.hpp"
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

// Vault of the sign-in data and its entries.
inline constexpr std::string_view kVaultPurpose = "native-auth-session-v1";
inline constexpr std::string_view kSessionKey = "oidc-token-family-v1";
inline constexpr std::string_view kOperationLockFileName = "operation.lock";
// Environment overrides of the two addresses.
inline constexpr const char* kIssuerOverrideVariable = "TAMSEL_ZORVA_AUTH_ISSUER";
inline constexpr const char* kControlPlaneOverrideVariable = "TAMSEL_ZORVA_CONTROL_PLANE_URL";
// Offline lease granted at sign-in and by each refresh.
inline constexpr std::int64_t kOfflineLeaseSeconds = 86400;

// The signed-in session as stored under "oidc-token-family-v1". Token texts
// are wiped when released.
struct StoredNativeSession {
  std::string access_token;
  std::int64_t access_token_expires_at = 0;
  std::optional<std::string> active_company_id;
  std::int64_t auth_time = 0;
  std::string id_token;
  std::int64_t id_token_expires_at = 0;
  std::int64_t offline_lease_expires_at = 0;
  std::string refresh_token;
  std::string session_id;
  std::string subject;
  core::IdTokenVerificationKey verification_key;

  StoredNativeSession() = default;
  StoredNativeSession(const StoredNativeSession&) = default;
  StoredNativeSession& operator=(const StoredNativeSession&) = default;
  StoredNativeSession(StoredNativeSession&&) noexcept = default;
  StoredNativeSession& operator=(StoredNativeSession&&) noexcept = default;
  ~StoredNativeSession();

  // The offline lease ends at least a full lease after the sign-in.
  bool well_formed() const noexcept;
};

// Compact JSON, keys in the stored order; "activeCompanyId" null when unset.
std::string write_stored_session(const StoredNativeSession& session);
// Every key but "activeCompanyId" required; an unknown or repeated key, a
// wrong type or a fractional number fails with TokenInvalid.
core::Result<StoredNativeSession> read_stored_session(std::string_view text);

// What the web front end receives for the current session.
struct NativeAuthSessionProjection {
  struct AccountRequired {};
  struct Ready {
    std::string access_token;
    std::string device_id;
    std::int64_t expires_at = 0;
    std::int64_t offline_lease_expires_at = 0;
    std::optional<std::string> company_id;
    std::string control_plane_url;
    std::optional<std::string> email;
    Ready() = default;
    Ready(const Ready&) = default;
    Ready& operator=(const Ready&) = default;
    Ready(Ready&&) noexcept = default;
    Ready& operator=(Ready&&) noexcept = default;
    ~Ready() { base::wipe(access_token); }
  };
  std::variant<AccountRequired, Ready> value;

  bool ready() const noexcept { return std::holds_alternative<Ready>(value); }
};
void json_write(base::json::Writer& w, const NativeAuthSessionProjection& projection);

// What a credentialed control-plane request needs, taken from a ready
// session. The access token is wiped when the credential is released.
struct ControlPlaneCredential {
  std::string access_token;
  std::string device_id;
  std::string company_id;
  std::string control_plane_url;

  enum class Failure : std::uint8_t {
    SignedOut,  // the projection is "account_required"
    Unusable,   // no or an invalid company, a blank token or device identifier
  };

  ControlPlaneCredential() = default;
  ControlPlaneCredential(std::string token, std::string device, std::string company,
                         std::string url)
      : access_token(std::move(token)), device_id(std::move(device)),
        company_id(std::move(company)), control_plane_url(std::move(url)) {}
  ControlPlaneCredential(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential& operator=(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential(const ControlPlaneCredential&) = default;
  ControlPlaneCredential& operator=(const ControlPlaneCredential&) = default;
  ~ControlPlaneCredential() { base::wipe(access_token); }

  static base::Expected<ControlPlaneCredential, Failure> from_session(
      NativeAuthSessionProjection projection);
};

// The claims belong to the stored session: same subject, session and
// authentication time; otherwise SessionIdentityChanged.
core::Result<void> validate_stored_identity(const StoredNativeSession& session,
                                            const core::ValidatedIdTokenClaims& claims);

// The plausible "email" of a userinfo body whose "sub" is `subject`.
std::optional<std::string> userinfo_email(std::string_view body, std::string_view subject);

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

// Vault key of the rotation record.
inline constexpr std::string_view kDeviceRotationsKey = "device-rotations-v1";
inline constexpr std::size_t kMaxDeviceRotations = 256;

// "device_" + the installation identity when it is exactly 32 characters of
// 0-9 and a-f; none otherwise.
std::optional<std::string> device_id_for_installation(std::string_view installation_id);

// "device_" followed by exactly 32 characters of 0-9 and a-f.
bool valid_device_id(std::string_view text) noexcept;

// Device identifiers that replaced the default one, per company.
struct StoredDeviceRotations {
  std::map<std::string, std::string> companies;

  // At most 256 entries, valid company keys and device values.
  bool valid() const noexcept;

  // The company's identifier in force after the rotation: the current one,
  // unchanged, when `expected` is stale; `replacement` when it took effect.
  // Fails (CustodyUnavailable) when the replacement is the expected, the
  // default or another company's identifier, or when a 257th company would
  // be added. The caller saves the record.
  core::Result<std::string> rotate(std::string_view default_device_id, std::string_view company_id,
                                   std::string_view expected, std::string_view replacement);

  // The stored form: {"companies":{...}} in ascending key order.
  std::string to_json() const;
  // Reads the stored form; an extra member, a malformed value or a record
  // that is not valid() fails with CustodyUnavailable.
  static core::Result<StoredDeviceRotations> from_json(std::string_view text);
};
constexpr auto json_record(base::json::Tag<StoredDeviceRotations>) {
  return base::json::record<StoredDeviceRotations>("StoredDeviceRotations")
      .field("companies", &StoredDeviceRotations::companies)
      .no_array_form();
}

namespace process_lock {

// An open descriptor of the lock file holding its exclusive advisory lock;
// releasing the guard closes the descriptor, which releases the lock.
class AuthProcessGuard {
 public:
  AuthProcessGuard() = default;
  explicit AuthProcessGuard(platform::Fd fd) noexcept : fd_(std::move(fd)) {}

  // Creates the file's folder (private) and the file when missing, opens it
  // without truncating and waits for its exclusive lock.
  static base::Expected<AuthProcessGuard, std::error_code> acquire(const std::filesystem::path& path);

  bool holds() const noexcept { return fd_.valid(); }

 private:
  platform::Fd fd_;
};

}  // namespace process_lock

// Both sign-in locks, released in reverse order: the file lock first, then
// the operation lock.
class SignInLocks {
 public:
  SignInLocks(base::AsyncMutex::Guard operation, process_lock::AuthProcessGuard process) noexcept
      : operation_(std::move(operation)), process_(std::move(process)) {}
  SignInLocks(SignInLocks&&) noexcept = default;
  SignInLocks& operator=(SignInLocks&&) = delete;

 private:
  base::AsyncMutex::Guard operation_;  // destroyed last
  process_lock::AuthProcessGuard process_;
};

// How the runtime is built besides its addresses.
struct RuntimeOptions {
  platform::http::ClientOptions http;
  Clock clock;  // empty: the system clock
};

class NativeAuthRuntime {
 public:
  NativeAuthRuntime(std::string installation_id, std::string device_id, std::string issuer,
                    std::string control_plane_url, std::filesystem::path state_dir,
                    std::unique_ptr<storage::vault_state::RootSecretStore> store,
                    base::Runtime& async_runtime, RuntimeOptions options);
  NativeAuthRuntime(const NativeAuthRuntime&) = delete;
  NativeAuthRuntime& operator=(const NativeAuthRuntime&) = delete;

  const std::string& device_id() const noexcept { return device_id_; }
  const std::string& installation_id() const noexcept { return installation_id_; }
  const std::string& issuer() const noexcept { return issuer_; }
  const std::string& control_plane_url() const noexcept { return control_plane_url_; }
  platform::http::Client& http() noexcept { return http_; }
  base::Runtime& async_runtime() noexcept { return *async_runtime_; }
  core::Result<std::int64_t> now() const { return clock_(); }

  // The sign-in vault's folder and its lock file.
  std::filesystem::path vault_directory() const;
  std::filesystem::path operation_lock_path() const;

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
  core::Result<NativeAuthSessionProjection> project_ready_session(const StoredNativeSession& session);

  // The in-process operation lock (one holder, FIFO).
  base::AsyncMutex& operation_lock() noexcept { return operation_lock_; }
  // Takes the lock file on the blocking pool; the caller holds the operation
  // lock. CustodyUnavailable when the file cannot be opened or locked;
  // Cancelled when the wait is cancelled (the lock, once obtained, is then
  // released at once).
  boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>> acquire_process_operation();
  // Both locks in order; on any failure nothing stays held.
  boost::asio::awaitable<core::Result<SignInLocks>> lock_sign_in();

  // The e-mail last learned from the userinfo endpoint and its subject.
  base::PoisonMutex<std::optional<std::pair<std::string, std::string>>>& email_cache() noexcept {
    return email_cache_;
  }

  // Raised when a sign-in vault had to be set aside (or the installation
  // identity started afresh); reported and lowered by take.
  void raise_custody_set_aside() noexcept { custody_set_aside_.store(true); }
  bool take_custody_set_aside() noexcept { return custody_set_aside_.exchange(false); }

  // A defect-route POST with the credential.
  boost::asio::awaitable<
      base::Expected<control_plane::DefectRouteReply, control_plane::DefectRequestFailure>>
  defect_request(const ControlPlaneCredential& credential, control_plane::DefectRoute route,
                 const nlohmann::json& body);

  // A request the web front end composed, sent to the control plane as given
  // (allowed headers only, nothing added).
  boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>>
  proxy_control_plane(std::string method, std::string route,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::optional<std::string> body);

 private:
  core::Result<storage::vault_state::NativeStateSession> open_vault();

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
};

// Builds the runtime from explicit overrides (none: unset). Every failure is
// ConfigurationInvalid.
core::Result<std::shared_ptr<NativeAuthRuntime>> build_native_auth_runtime(
    const std::optional<std::string>& issuer_override,
    const std::optional<std::string>& control_plane_override, const std::filesystem::path& state_dir,
    std::string_view installation_id, std::unique_ptr<storage::vault_state::RootSecretStore> store,
    base::Runtime& async_runtime, RuntimeOptions options = {});

}  // namespace auth::runtime

namespace auth {

// The application's runtime: the overrides come from TAMSEL_ZORVA_AUTH_ISSUER
// and TAMSEL_ZORVA_CONTROL_PLANE_URL (unset, or not UTF-8: the built-in
// defaults).
core::Result<std::shared_ptr<runtime::NativeAuthRuntime>> build_shared_native_auth_runtime(
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    runtime::RuntimeOptions options = {});

}  // namespace auth
