#pragma once
// The stored sign-in session and what is made of it: its stored form, the
// projection the web front end receives, the credential of control-plane
// requests, the device identifiers and their rotations, and the sign-in
// locks with the state of the session as read under them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "auth/core.hpp"
#include "base/async_mutex.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "platform/fd.hpp"

namespace auth::runtime {

// Vault of the sign-in data and the entry of the stored session.
inline constexpr std::string_view kVaultPurpose = "native-auth-session-v1";
inline constexpr std::string_view kSessionKey = "oidc-token-family-v1";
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
// The stored form: every key but "activeCompanyId" required, nothing else.
constexpr auto json_record(base::json::Tag<StoredNativeSession>) {
  return base::json::record<StoredNativeSession>("StoredNativeSession")
      .field("accessToken", &StoredNativeSession::access_token)
      .field("accessTokenExpiresAt", &StoredNativeSession::access_token_expires_at)
      .field("activeCompanyId", &StoredNativeSession::active_company_id)
      .field("authTime", &StoredNativeSession::auth_time)
      .field("idToken", &StoredNativeSession::id_token)
      .field("idTokenExpiresAt", &StoredNativeSession::id_token_expires_at)
      .field("offlineLeaseExpiresAt", &StoredNativeSession::offline_lease_expires_at)
      .field("refreshToken", &StoredNativeSession::refresh_token)
      .field("sessionId", &StoredNativeSession::session_id)
      .field("subject", &StoredNativeSession::subject)
      .field("verificationKey", &StoredNativeSession::verification_key)
      .no_array_form();
}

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
  ControlPlaneCredential(std::string token, std::string device, std::string company, std::string url)
      : access_token(std::move(token)),
        device_id(std::move(device)),
        company_id(std::move(company)),
        control_plane_url(std::move(url)) {}
  ControlPlaneCredential(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential& operator=(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential(const ControlPlaneCredential&) = default;
  ControlPlaneCredential& operator=(const ControlPlaneCredential&) = default;
  ~ControlPlaneCredential() { base::wipe(access_token); }

  static base::Expected<ControlPlaneCredential, Failure> from_session(NativeAuthSessionProjection projection);
};

// The claims belong to the stored session: same subject, session and
// authentication time; otherwise SessionIdentityChanged.
core::Result<void> validate_stored_identity(const StoredNativeSession& session,
                                            const core::ValidatedIdTokenClaims& claims);

// The plausible "email" of a userinfo body whose "sub" is `subject`.
std::optional<std::string> userinfo_email(std::string_view body, std::string_view subject);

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
  // The same without waiting: the error is would-block (EWOULDBLOCK) when
  // another descriptor holds the lock.
  static base::Expected<AuthProcessGuard, std::error_code> try_acquire(const std::filesystem::path& path);

  bool holds() const noexcept { return fd_.valid(); }

 private:
  platform::Fd fd_;
};

}  // namespace process_lock

// Both sign-in locks, released in reverse order: the file lock first, then
// the operation lock. Held only around local reads and writes of the stored
// sign-in data.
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

// What the stored session calls for, as read under the sign-in locks without
// any request: signed out (nothing usable is stored; a damaged or ended
// session has been removed), usable as stored (its ID token checked offline),
// or due for a refresh.
struct StoredSessionState {
  enum class Kind : std::uint8_t { SignedOut, Usable, Due };
  Kind kind = Kind::SignedOut;
  std::optional<StoredNativeSession> session;  // Usable and Due
  std::int64_t now = 0;                        // the time the state was judged at
  // The device rotations as the same opening of the vault held them, when
  // asked for and a session is stored (the read's own failure included).
  std::optional<core::Result<StoredDeviceRotations>> rotations;
};

// The sign-in locks with the stored session as it stood when they were taken.
struct LockedSession {
  SignInLocks locks;
  std::optional<StoredNativeSession> session;  // none: signed out
};

}  // namespace auth::runtime
