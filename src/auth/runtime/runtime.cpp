#include "auth/runtime.hpp"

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
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "build_config.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/namespace.hpp"

namespace auth::runtime {
namespace {

constexpr std::string_view kDevicePrefix = "device_";

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_installation_id(std::string_view id) noexcept {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), is_lower_hex);
}

}  // namespace

std::optional<std::string> device_id_for_installation(std::string_view installation_id) {
  if (!valid_installation_id(installation_id)) return std::nullopt;
  return std::string(kDevicePrefix).append(installation_id);
}

bool valid_device_id(std::string_view text) noexcept {
  return text.starts_with(kDevicePrefix) &&
         valid_installation_id(text.substr(kDevicePrefix.size()));
}

bool StoredDeviceRotations::valid() const noexcept {
  if (companies.size() > kMaxDeviceRotations) return false;
  return std::all_of(companies.begin(), companies.end(), [](const auto& entry) {
    return control_plane::valid_company_id(entry.first) && valid_device_id(entry.second);
  });
}

core::Result<std::string> StoredDeviceRotations::rotate(std::string_view default_device_id,
                                                        std::string_view company_id,
                                                        std::string_view expected,
                                                        std::string_view replacement) {
  const auto refused = base::unexpected(core::NativeAuthError::CustodyUnavailable);
  const auto it = companies.find(std::string(company_id));
  const std::string current = it != companies.end() ? it->second : std::string(default_device_id);
  if (current != expected) return current;
  if (replacement == expected || replacement == default_device_id) return refused;
  for (const auto& [company, device] : companies) {
    if (device == replacement) return refused;
  }
  if (it == companies.end() && companies.size() >= kMaxDeviceRotations) return refused;
  companies[std::string(company_id)] = std::string(replacement);
  return std::string(replacement);
}

std::string StoredDeviceRotations::to_json() const { return base::json::to_json(*this); }

core::Result<StoredDeviceRotations> StoredDeviceRotations::from_json(std::string_view text) {
  auto record = base::json::read_text<StoredDeviceRotations>(text);
  if (!record || !record->valid()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return std::move(record).value();
}

}  // namespace auth::runtime

// ---------------------------------------------------------------------------
// Stored session.

namespace auth::runtime {
namespace {

// The stored key object: exactly its three members.
struct StoredKeyRecord {
  std::string exponent;
  std::string key_id;
  std::string modulus;
};
constexpr auto json_record(base::json::Tag<StoredKeyRecord>) {
  return base::json::record<StoredKeyRecord>("IdTokenVerificationKey")
      .field("exponent", &StoredKeyRecord::exponent)
      .field("keyId", &StoredKeyRecord::key_id)
      .field("modulus", &StoredKeyRecord::modulus)
      .no_array_form();
}

// The stored form of a session, read strictly.
struct SessionRecord {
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
  StoredKeyRecord verification_key;
  ~SessionRecord() {
    base::wipe(access_token);
    base::wipe(id_token);
    base::wipe(refresh_token);
  }
};
constexpr auto json_record(base::json::Tag<SessionRecord>) {
  return base::json::record<SessionRecord>("StoredNativeSession")
      .field("accessToken", &SessionRecord::access_token)
      .field("accessTokenExpiresAt", &SessionRecord::access_token_expires_at)
      .field("activeCompanyId", &SessionRecord::active_company_id)
      .field("authTime", &SessionRecord::auth_time)
      .field("idToken", &SessionRecord::id_token)
      .field("idTokenExpiresAt", &SessionRecord::id_token_expires_at)
      .field("offlineLeaseExpiresAt", &SessionRecord::offline_lease_expires_at)
      .field("refreshToken", &SessionRecord::refresh_token)
      .field("sessionId", &SessionRecord::session_id)
      .field("subject", &SessionRecord::subject)
      .field("verificationKey", &SessionRecord::verification_key)
      .no_array_form();
}

}  // namespace

StoredNativeSession::~StoredNativeSession() {
  base::wipe(access_token);
  base::wipe(id_token);
  base::wipe(refresh_token);
}

bool StoredNativeSession::well_formed() const noexcept {
  if (auth_time > std::numeric_limits<std::int64_t>::max() - kOfflineLeaseSeconds) return false;
  return offline_lease_expires_at >= auth_time + kOfflineLeaseSeconds;
}

std::string write_stored_session(const StoredNativeSession& s) {
  base::json::Writer w;
  w.begin_object();
  w.member("accessToken", s.access_token);
  w.member("accessTokenExpiresAt", s.access_token_expires_at);
  w.key("activeCompanyId");
  if (s.active_company_id) {
    w.value(*s.active_company_id);
  } else {
    w.null();
  }
  w.member("authTime", s.auth_time);
  w.member("idToken", s.id_token);
  w.member("idTokenExpiresAt", s.id_token_expires_at);
  w.member("offlineLeaseExpiresAt", s.offline_lease_expires_at);
  w.member("refreshToken", s.refresh_token);
  w.member("sessionId", s.session_id);
  w.member("subject", s.subject);
  w.key("verificationKey");
  w.begin_object();
  w.member("exponent", s.verification_key.exponent);
  w.member("keyId", s.verification_key.key_id);
  w.member("modulus", s.verification_key.modulus);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

core::Result<StoredNativeSession> read_stored_session(std::string_view text) {
  auto record = base::json::read_text<SessionRecord>(text);
  if (!record) return base::unexpected(core::NativeAuthError::TokenInvalid);
  StoredNativeSession s;
  s.access_token = std::move(record->access_token);
  s.access_token_expires_at = record->access_token_expires_at;
  s.active_company_id = std::move(record->active_company_id);
  s.auth_time = record->auth_time;
  s.id_token = std::move(record->id_token);
  s.id_token_expires_at = record->id_token_expires_at;
  s.offline_lease_expires_at = record->offline_lease_expires_at;
  s.refresh_token = std::move(record->refresh_token);
  s.session_id = std::move(record->session_id);
  s.subject = std::move(record->subject);
  s.verification_key = core::IdTokenVerificationKey{std::move(record->verification_key.exponent),
                                                    std::move(record->verification_key.key_id),
                                                    std::move(record->verification_key.modulus)};
  return s;
}

// ---------------------------------------------------------------------------
// Projection, credential, identity, userinfo.

void json_write(base::json::Writer& w, const NativeAuthSessionProjection& projection) {
  w.begin_object();
  if (const auto* ready = std::get_if<NativeAuthSessionProjection::Ready>(&projection.value)) {
    w.member("status", "ready");
    w.member("accessToken", ready->access_token);
    w.member("deviceId", ready->device_id);
    w.member("expiresAt", ready->expires_at);
    w.member("offlineLeaseExpiresAt", ready->offline_lease_expires_at);
    w.key("companyId");
    if (ready->company_id) {
      w.value(*ready->company_id);
    } else {
      w.null();
    }
    w.member("controlPlaneUrl", ready->control_plane_url);
    w.key("email");
    if (ready->email) {
      w.value(*ready->email);
    } else {
      w.null();
    }
  } else {
    w.member("status", "account_required");
  }
  w.end_object();
}

base::Expected<ControlPlaneCredential, ControlPlaneCredential::Failure>
ControlPlaneCredential::from_session(NativeAuthSessionProjection projection) {
  auto* ready = std::get_if<NativeAuthSessionProjection::Ready>(&projection.value);
  if (ready == nullptr) return base::unexpected(Failure::SignedOut);
  if (!ready->company_id || !control_plane::valid_company_id(*ready->company_id) ||
      core::is_blank(ready->access_token) || core::is_blank(ready->device_id)) {
    // The projection's token is wiped as the projection goes.
    return base::unexpected(Failure::Unusable);
  }
  return ControlPlaneCredential(std::move(ready->access_token), std::move(ready->device_id),
                                std::move(*ready->company_id), std::move(ready->control_plane_url));
}

core::Result<void> validate_stored_identity(const StoredNativeSession& session,
                                            const core::ValidatedIdTokenClaims& claims) {
  if (claims.sub != session.subject || claims.sid != session.session_id ||
      claims.auth_time != session.auth_time) {
    return base::unexpected(core::NativeAuthError::SessionIdentityChanged);
  }
  return {};
}

std::optional<std::string> userinfo_email(std::string_view body, std::string_view subject) {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto sub = parsed->find("sub");
  if (sub == parsed->end() || !sub->is_string() || sub->get_ref<const std::string&>() != subject) {
    return std::nullopt;
  }
  const auto email = parsed->find("email");
  if (email == parsed->end() || !email->is_string()) return std::nullopt;
  return core::plausible_email(email->get_ref<const std::string&>());
}

// ---------------------------------------------------------------------------
// Configuration.

std::optional<std::string> select_configured_endpoint(const std::optional<std::string>& override_value,
                                                      std::string_view default_value) {
  if (override_value && !core::is_blank(*override_value)) return *override_value;
  if (!core::is_blank(default_value)) return std::string(default_value);
  return std::nullopt;
}

core::Result<std::string> validate_control_plane_url(std::string_view text) {
  const auto invalid = base::unexpected(core::NativeAuthError::ConfigurationInvalid);
  std::string_view trimmed = core::trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto url = base::url::parse(trimmed);
  if (!url) return invalid;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return invalid;
  }
  // "user:@host" names an empty password, which still counts.
  if (trimmed.find('@') != std::string_view::npos) return invalid;
  if (url->scheme != "https" || url->host.empty() || url->path != "/") return invalid;
  return std::string(trimmed);
}

core::Result<std::int64_t> system_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  return static_cast<std::int64_t>(seconds);
}

// ---------------------------------------------------------------------------
// The lock file.

namespace process_lock {
namespace {

// Opens (creating) the lock file and takes its exclusive lock with `operation`
// (LOCK_EX, or LOCK_EX | LOCK_NB not to wait).
base::Expected<AuthProcessGuard, std::error_code> open_locked(const std::filesystem::path& path, int operation) {
  // The folder is the sign-in vault's, private like every folder the
  // application keeps its state in.
  if (auto made = platform::fs::ensure_private_directory(path.parent_path()); !made) {
    return base::unexpected(made.error());
  }
  platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return base::unexpected(std::error_code(errno, std::generic_category()));
  }
  return AuthProcessGuard(std::move(fd));
}

}  // namespace

base::Expected<AuthProcessGuard, std::error_code> AuthProcessGuard::acquire(
    const std::filesystem::path& path) {
  return open_locked(path, LOCK_EX);
}

base::Expected<AuthProcessGuard, std::error_code> AuthProcessGuard::try_acquire(
    const std::filesystem::path& path) {
  return open_locked(path, LOCK_EX | LOCK_NB);
}

}  // namespace process_lock

// ---------------------------------------------------------------------------
// The runtime.

NativeAuthRuntime::NativeAuthRuntime(std::string installation_id, std::string device_id,
                                     std::string issuer, std::string control_plane_url,
                                     std::filesystem::path state_dir,
                                     std::unique_ptr<storage::vault_state::RootSecretStore> store,
                                     base::Runtime& async_runtime, RuntimeOptions options)
    : device_id_(std::move(device_id)),
      installation_id_(std::move(installation_id)),
      issuer_(std::move(issuer)),
      control_plane_url_(std::move(control_plane_url)),
      state_manager_(std::move(state_dir), std::move(store)),
      async_runtime_(&async_runtime),
      http_(async_runtime, std::move(options.http)),
      clock_(options.clock ? std::move(options.clock) : Clock(&system_clock_seconds)),
      opener_(std::move(options.opener)) {}

std::filesystem::path NativeAuthRuntime::vault_directory() const {
  return state_manager_.namespace_directory(installation_id_, kVaultPurpose);
}

std::filesystem::path NativeAuthRuntime::operation_lock_path() const {
  return vault_directory() / std::string(kOperationLockFileName);
}

std::filesystem::path NativeAuthRuntime::refresh_lock_path() const {
  return vault_directory() / std::string(kRefreshLockFileName);
}

core::Result<storage::vault_state::NativeStateSession> NativeAuthRuntime::open_vault() {
  // Every caller drops the session before it returns: the key lives for one
  // call, in wiped memory rather than freshly mapped guarded pages.
  auto opened = state_manager_.open_or_set_aside(installation_id_, kVaultPurpose, base::Key32::Hold::per_call);
  if (!opened) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  if (opened->set_aside) raise_custody_set_aside();
  return std::move(opened->session);
}

core::Result<std::optional<StoredNativeSession>> NativeAuthRuntime::load_session() {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  auto bytes = vault->store_get(kSessionKey);
  if (!bytes) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  if (!*bytes) return std::optional<StoredNativeSession>();
  std::vector<std::uint8_t>& raw = **bytes;
  auto session = read_stored_session(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  base::wipe(raw);
  if (!session) return base::unexpected(session.error());
  return std::optional<StoredNativeSession>(std::move(session).value());
}

core::Result<void> NativeAuthRuntime::save_session(const StoredNativeSession& session) {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  std::string json = write_stored_session(session);
  std::vector<std::uint8_t> copy(json.begin(), json.end());
  base::wipe(json);
  auto inserted = vault->store_insert(std::string(kSessionKey), std::move(copy));
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<void> NativeAuthRuntime::clear_session() {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  auto removed = vault->store_delete(kSessionKey);
  if (!removed) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  if (!*removed) return {};  // nothing stored: the snapshot stays as it is
  base::wipe(**removed);
  if (!vault->save_snapshot()) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  return {};
}

core::Result<StoredDeviceRotations> NativeAuthRuntime::load_device_rotations() {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  auto bytes = vault->store_get(kDeviceRotationsKey);
  if (!bytes) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  if (!*bytes) return StoredDeviceRotations{};
  const auto& raw = **bytes;
  return StoredDeviceRotations::from_json(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

core::Result<void> NativeAuthRuntime::save_device_rotations(const StoredDeviceRotations& rotations) {
  if (!rotations.valid()) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  const std::string json = rotations.to_json();
  auto inserted = vault->store_insert(std::string(kDeviceRotationsKey),
                                      std::vector<std::uint8_t>(json.begin(), json.end()));
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<NativeAuthSessionProjection> NativeAuthRuntime::project_ready_session(
    const StoredNativeSession& session) {
  auto rotations = load_device_rotations();
  if (!rotations) return base::unexpected(rotations.error());
  NativeAuthSessionProjection::Ready ready;
  ready.device_id = device_id_;
  if (session.active_company_id) {
    if (auto it = rotations->companies.find(*session.active_company_id);
        it != rotations->companies.end()) {
      ready.device_id = it->second;
    }
  }
  ready.access_token = session.access_token;
  ready.expires_at = session.access_token_expires_at;
  ready.offline_lease_expires_at = session.offline_lease_expires_at;
  ready.company_id = session.active_company_id;
  ready.control_plane_url = control_plane_url_;
  ready.email = core::id_token_email(session.id_token);
  return NativeAuthSessionProjection{std::move(ready)};
}

namespace {

// The wait for the lock file: a job on the blocking pool whose waiter can be
// cancelled. Whichever comes first, the job's end or the cancellation,
// completes the waiter; a lock obtained for a waiter that has gone is
// released at once.
struct FileLockWait {
  std::mutex mutex;
  std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
  boost::asio::any_io_executor executor;
  std::optional<base::Expected<process_lock::AuthProcessGuard, std::error_code>> result;

  // Takes the waiting handler, if still there, and resumes it with `cancelled`.
  void complete(bool cancelled) {
    std::unique_lock lock(mutex);
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    auto ex = executor;
    lock.unlock();
    auto resume = [h = std::move(h), cancelled]() mutable { std::move(h)(cancelled); };
    boost::asio::post(ex, std::move(resume));
  }
};

}  // namespace

boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>>
NativeAuthRuntime::acquire_process_operation() {
  co_return co_await acquire_lock_file(operation_lock_path());
}

boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>> NativeAuthRuntime::acquire_lock_file(
    std::filesystem::path path) {
  // A lock nobody holds (nearly always) is taken here, without the round
  // trip through the blocking pool: two thread hand-overs that cost more than
  // the short reads done under the lock. Only a lock that is held, or a file
  // that cannot be had, is waited for on the pool, which also reports the
  // failure.
  if (auto free = process_lock::AuthProcessGuard::try_acquire(path)) co_return std::move(*free);
  auto wait = std::make_shared<FileLockWait>();
  base::BlockingPool* pool = &async_runtime_->blocking();
  auto fallback = async_runtime_->executor();
  // A named initiation: GCC 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto initiation = [wait, path, pool, fallback](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(wait->mutex);
      wait->executor = boost::asio::get_associated_executor(handler, fallback);
      wait->handler.emplace(std::move(handler));
    }
    if (slot.is_connected()) {
      slot.assign([wait](boost::asio::cancellation_type type) {
        if ((type & (boost::asio::cancellation_type::terminal |
                     boost::asio::cancellation_type::partial)) !=
            boost::asio::cancellation_type::none) {
          wait->complete(true);
        }
      });
    }
    // A job the pool drops without running lets the waiter go with it, so
    // that the waiting task (and the operation lock it holds) is released.
    auto dropped = std::shared_ptr<void>(nullptr, [wait](void*) {
      std::optional<boost::asio::any_completion_handler<void(bool)>> orphan;
      std::lock_guard lock(wait->mutex);
      orphan.swap(wait->handler);
    });
    pool->submit([wait, path, dropped] {
      auto guard = process_lock::AuthProcessGuard::acquire(path);
      {
        std::lock_guard lock(wait->mutex);
        // Nobody waits any more: the guard closes here, releasing the lock.
        if (!wait->handler) return;
        wait->result.emplace(std::move(guard));
      }
      wait->complete(false);
    });
  };
  const bool cancelled = co_await boost::asio::async_initiate<
      decltype(boost::asio::use_awaitable), void(bool)>(std::move(initiation),
                                                        boost::asio::use_awaitable);
  if (cancelled) co_return base::unexpected(core::NativeAuthError::Cancelled);
  std::lock_guard lock(wait->mutex);
  if (!wait->result || !*wait->result) {
    co_return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  co_return std::move(**wait->result);
}

boost::asio::awaitable<core::Result<SignInLocks>> NativeAuthRuntime::lock_sign_in() {
  base::AsyncMutex::Guard operation = co_await operation_lock_.lock();
  auto process = co_await acquire_process_operation();
  // On failure the operation guard is released as this frame ends.
  if (!process) co_return base::unexpected(process.error());
  co_return SignInLocks(std::move(operation), std::move(*process));
}

boost::asio::awaitable<
    base::Expected<control_plane::DefectRouteReply, control_plane::DefectRequestFailure>>
NativeAuthRuntime::defect_request(const ControlPlaneCredential& credential,
                                  control_plane::DefectRoute route, const nlohmann::json& body) {
  co_return co_await control_plane::post_defect_route(http_, credential, route, body);
}

boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>>
NativeAuthRuntime::proxy_control_plane(std::string method, std::string route,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::optional<std::string> body) {
  auto reply = co_await control_plane::proxy_request(http_, control_plane_url_, std::move(method),
                                                     std::move(route), std::move(headers),
                                                     std::move(body));
  if (!reply) co_return base::unexpected(NativeAuthCommandFailure::of(reply.error()));
  co_return std::move(*reply);
}

// ---------------------------------------------------------------------------
// Construction.

core::Result<std::shared_ptr<NativeAuthRuntime>> build_native_auth_runtime(
    const std::optional<std::string>& issuer_override,
    const std::optional<std::string>& control_plane_override, const std::filesystem::path& state_dir,
    std::string_view installation_id, std::unique_ptr<storage::vault_state::RootSecretStore> store,
    base::Runtime& async_runtime, RuntimeOptions options) {
  const auto invalid = base::unexpected(core::NativeAuthError::ConfigurationInvalid);
  const auto issuer_text = select_configured_endpoint(issuer_override, build_config::kDefaultIssuer);
  if (!issuer_text) return invalid;
  const auto control_plane_text =
      select_configured_endpoint(control_plane_override, build_config::kDefaultControlPlaneUrl);
  if (!control_plane_text) return invalid;
  auto issuer = core::validate_issuer(*issuer_text);
  if (!issuer) return invalid;
  auto control_plane_url = validate_control_plane_url(*control_plane_text);
  if (!control_plane_url) return invalid;
  auto device_id = device_id_for_installation(installation_id);
  if (!device_id) return invalid;
  return std::make_shared<NativeAuthRuntime>(std::string(installation_id), std::move(*device_id),
                                             std::move(*issuer), std::move(*control_plane_url),
                                             state_dir, std::move(store), async_runtime,
                                             std::move(options));
}

}  // namespace auth::runtime

namespace auth {
namespace {

// An environment variable; unset or not UTF-8 counts as none.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !control_plane::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

core::Result<std::shared_ptr<runtime::NativeAuthRuntime>> build_shared_native_auth_runtime(
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    runtime::RuntimeOptions options) {
  return runtime::build_native_auth_runtime(
      environment_text(runtime::kIssuerOverrideVariable),
      environment_text(runtime::kControlPlaneOverrideVariable), state_dir, installation_id,
      std::move(store), async_runtime, std::move(options));
}

boost::asio::awaitable<void> dispatch_deep_link_then(std::shared_ptr<runtime::NativeAuthRuntime> runtime,
                                                     std::string url) {
  co_await runtime->route_callback(std::move(url));
}

}  // namespace auth

// ---------------------------------------------------------------------------
// The browser opener.

namespace auth::runtime {

bool BrowserOpener::open(std::string_view url) const {
  platform::process::Command command;
  command.program = program;
  command.args = {std::string(url)};
  command.environment = platform::process::current_environment();
  command.stdin_mode = platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::null();
  command.stderr_sink = platform::process::OutputSink::null();
  auto child = platform::process::spawn(command);
  if (!child) return false;
  auto status = child->wait(wait);
  if (status) return status->success();
  // Still running: the page is on its way; the opener is reaped when it ends.
  if (!child->detach()) (void)child->terminate(platform::process::kDefaultStopBudget);
  return true;
}

// ---------------------------------------------------------------------------
// The outcome channel.

struct OutcomeChannel {
  std::mutex mutex;
  std::optional<Outcome> outcome;
  bool closed = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
  boost::asio::any_io_executor executor;

  void finish(std::optional<Outcome> value) {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    outcome = std::move(value);
    if (!waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    auto ex = executor;
    lock.unlock();
    auto resume = [h = std::move(handler)]() mutable { std::move(h)(); };
    boost::asio::post(ex, std::move(resume));
  }
};

OutcomeSender& OutcomeSender::operator=(OutcomeSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->finish(std::nullopt);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OutcomeSender::~OutcomeSender() {
  if (channel_) channel_->finish(std::nullopt);
}

void OutcomeSender::send(Outcome outcome) {
  if (!channel_) return;
  channel_->finish(std::move(outcome));
  channel_.reset();
}

boost::asio::awaitable<std::optional<Outcome>> OutcomeReceiver::receive() {
  auto channel = channel_;
  auto fallback = co_await boost::asio::this_coro::executor;
  auto initiation = [channel, fallback](auto handler) {
    std::unique_lock lock(channel->mutex);
    if (channel->closed) {
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler, fallback);
      auto resume = [h = std::move(handler)]() mutable { std::move(h)(); };
      boost::asio::post(ex, std::move(resume));
      return;
    }
    channel->executor = boost::asio::get_associated_executor(handler, fallback);
    channel->waiter.emplace(std::move(handler));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  std::lock_guard lock(channel->mutex);
  co_return std::move(channel->outcome);
}

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel() {
  auto channel = std::make_shared<OutcomeChannel>();
  return {OutcomeSender(channel), OutcomeReceiver(channel)};
}

TokenEndpointResponse::~TokenEndpointResponse() {
  if (access_token) base::wipe(*access_token);
  if (id_token) base::wipe(*id_token);
  if (refresh_token) base::wipe(*refresh_token);
}

core::Result<PendingAuthorization> take_callback_pending(PendingSlot& pending,
                                                        std::string_view callback_url) {
  auto guard = pending.lock();
  if (guard.poisoned()) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  if (!*guard) return base::unexpected(core::NativeAuthError::CallbackReplayed);
  auto code = core::parse_authorization_callback(callback_url, (*guard)->attempt.state);
  if (code) {
    base::wipe(*code);
  } else if (code.error() != core::NativeAuthError::CallbackRejected) {
    return base::unexpected(code.error());
  }
  PendingAuthorization taken = std::move(**guard);
  guard->reset();
  return taken;
}

// ---------------------------------------------------------------------------
// Stored callback routes.

core::Result<std::vector<StoredCallbackRoute>> NativeAuthRuntime::load_callback_routes() {
  const auto unavailable = base::unexpected(core::NativeAuthError::CustodyUnavailable);
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  auto bytes = vault->store_get(kCallbackRoutesKey);
  if (!bytes) return unavailable;
  std::vector<StoredCallbackRoute> routes;
  if (*bytes) {
    std::vector<std::uint8_t>& raw = **bytes;
    auto stored = base::json::read_text<StoredCallbackRoutes>(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    base::wipe(raw);
    if (!stored || stored->routes.size() > kMaxCallbackRoutes) return unavailable;
    routes = std::move(stored->routes);
  }
  auto now = clock_();
  if (!now) return base::unexpected(now.error());
  std::erase_if(routes, [&](const StoredCallbackRoute& route) { return route.expires_at <= *now; });
  return routes;
}

core::Result<void> NativeAuthRuntime::save_callback_routes(const std::vector<StoredCallbackRoute>& routes) {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  base::json::Writer w;
  w.begin_object();
  w.key("routes");
  w.begin_array();
  for (const auto& route : routes) {
    w.begin_object();
    w.member("state", route.state);
    w.member("expires_at", route.expires_at);
    w.key("registration");
    w.begin_object();
    w.member("port", route.registration.port);
    w.member("secret", route.registration.secret);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string json = std::move(w).take();
  std::vector<std::uint8_t> copy(json.begin(), json.end());
  base::wipe(json);
  auto inserted = vault->store_insert(std::string(kCallbackRoutesKey), std::move(copy));
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<void> NativeAuthRuntime::register_callback_route(
    std::string_view state, const callback_relay::RelayRegistration& registration) {
  auto routes = load_callback_routes();
  if (!routes) return base::unexpected(routes.error());
  if (routes->size() >= kMaxCallbackRoutes ||
      std::any_of(routes->begin(), routes->end(),
                  [&](const StoredCallbackRoute& r) { return r.state == state; })) {
    return base::unexpected(core::NativeAuthError::InProgress);
  }
  auto now = clock_();
  if (!now) return base::unexpected(now.error());
  StoredCallbackRoute route;
  route.state = std::string(state);
  route.registration = registration;
  route.expires_at = *now > std::numeric_limits<std::int64_t>::max() - kCallbackRouteLifetimeSeconds
                         ? std::numeric_limits<std::int64_t>::max()
                         : *now + kCallbackRouteLifetimeSeconds;
  routes->push_back(std::move(route));
  return save_callback_routes(*routes);
}

core::Result<void> NativeAuthRuntime::remove_callback_route(std::string_view state) {
  auto routes = load_callback_routes();
  if (!routes) return base::unexpected(routes.error());
  std::erase_if(*routes, [&](const StoredCallbackRoute& r) { return r.state == state; });
  return save_callback_routes(*routes);
}

// ---------------------------------------------------------------------------
// The sign-in attempt.

core::Result<std::optional<PendingAuthorization>> NativeAuthRuntime::take_pending() {
  auto guard = pending_.lock();
  if (guard.poisoned()) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  std::optional<PendingAuthorization> taken = std::move(*guard);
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
  if (auto runtime = weak.lock()) {
    std::string text = std::move(*url);
    (void)co_await runtime->handle_callback(std::move(text));
  } else {
    base::wipe(*url);
  }
}

}  // namespace

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::start_attempt(
    core::AuthorizationAttempt attempt, OutcomeSender outcome) {
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  {
    auto guard = pending_.lock();
    if (guard.poisoned()) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
    if (*guard) co_return base::unexpected(core::NativeAuthError::InProgress);
  }
  auto started = callback_relay::CallbackRelay::start(async_runtime_->io_context(), attempt.state);
  if (!started) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
  if (auto registered = register_callback_route(attempt.state, started->relay.registration());
      !registered) {
    co_return base::unexpected(registered.error());
  }
  callback_relay::DeliveryReceiver delivery = std::move(started->delivery);
  {
    auto guard = pending_.lock();
    if (guard.poisoned()) {
      // The route goes with the relay that no longer exists.
      (void)remove_callback_route(attempt.state);
      co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
    }
    guard->emplace(PendingAuthorization{std::move(attempt), std::move(started->relay), std::move(outcome)});
  }
  async_runtime_->spawn(callback_task(weak_from_this(), std::move(delivery)));
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::begin_attempt() {
  auto attempt = core::create_authorization_attempt(issuer_);
  if (!attempt) co_return base::unexpected(attempt.error());
  const std::string url = attempt->authorization_url_text;
  auto [sender, receiver] = make_outcome_channel();
  auto started = co_await start_attempt(std::move(*attempt), std::move(sender));
  if (!started) co_return base::unexpected(started.error());

  const BrowserOpener opener = opener_;
  auto open_job = [opener, url] { return opener.open(url); };
  const bool opened = co_await async_runtime_->spawn_blocking(std::move(open_job));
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
  if (!outcome) co_return base::unexpected(core::NativeAuthError::SessionUnavailable);
  co_return std::move(*outcome);
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::cancel() {
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto taken = take_pending();
  if (!taken) co_return base::unexpected(taken.error());
  if (!*taken) co_return core::Result<void>{};
  auto removed = remove_callback_route((*taken)->attempt.state);
  if (!removed) co_return base::unexpected(removed.error());  // released unsent
  (*taken)->outcome.send(base::unexpected(core::NativeAuthError::Cancelled));
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::handle_callback(std::string callback_url) {
  struct Wipe {
    std::string& text;
    ~Wipe() { base::wipe(text); }
  } wipe_url{callback_url};
  std::optional<PendingAuthorization> taken;
  {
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

namespace {

constexpr std::size_t kJwksBound = 65536;
// A token reply is a few kilobytes; the bound only keeps a broken or hostile
// endpoint from filling memory.
constexpr std::size_t kTokenBodyBound = 1 << 20;

bool is_2xx(long status) noexcept { return status >= 200 && status <= 299; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

base::SecretBytes form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  base::SecretBytes body;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) body.append(std::string_view("&"));
    first = false;
    std::string n = core::form_encode(name);
    std::string v = core::form_encode(value);
    body.append(n);
    body.append(std::string_view("="));
    body.append(v);
    base::wipe(v);
  }
  return body;
}

}  // namespace

boost::asio::awaitable<core::Result<core::IdTokenVerificationKey>> NativeAuthRuntime::fetch_verification_key(
    std::string_view id_token) {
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
  if (!equals_ignoring_ascii_case(reply->token_type, "Bearer") || !reply->access_token ||
      core::is_blank(*reply->access_token) || !reply->id_token || !reply->refresh_token) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  auto now = clock_();
  if (!now) co_return base::unexpected(now.error());
  auto key = co_await fetch_verification_key(*reply->id_token);
  if (!key) co_return base::unexpected(key.error());
  auto claims = core::validate_presented_id_token(*reply->id_token, *key, issuer_,
                                                  std::string_view(pending.attempt.nonce), *now);
  if (!claims) co_return base::unexpected(claims.error());
  if (claims->auth_time > std::numeric_limits<std::int64_t>::max() - kOfflineLeaseSeconds) {
    co_return base::unexpected(NativeAuthError::TokenInvalid);
  }
  StoredNativeSession session;
  session.access_token = std::move(*reply->access_token);
  session.access_token_expires_at = reply->expires_in && *reply->expires_in > 0
                                        ? saturating_add(*now, *reply->expires_in)
                                        : claims->exp;
  session.auth_time = claims->auth_time;
  session.id_token = std::move(*reply->id_token);
  session.id_token_expires_at = claims->exp;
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
  if (auto previous = load_session(); previous && *previous && (*previous)->subject == session.subject) {
    session.active_company_id = (*previous)->active_company_id;
  }
  co_return save_session(session);
}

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
    ours = *guard && (*guard)->attempt.state == *state;
  }
  if (ours) {
    std::string text = url;
    (void)co_await handle_callback(std::move(text));
    co_return;
  }
  std::optional<callback_relay::RelayRegistration> registration;
  {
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

// ---------------------------------------------------------------------------
// Session resolution, refresh, revocation, sign-out.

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
  return stored.subject == from.subject && stored.session_id == from.session_id &&
         stored.auth_time == from.auth_time && stored.refresh_token == from.refresh_token;
}

}  // namespace

core::Result<StoredSessionState> NativeAuthRuntime::read_stored_locked(bool force_refresh) {
  using Kind = StoredSessionState::Kind;
  auto loaded = load_session();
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
    return StoredSessionState{Kind::SignedOut, std::nullopt, *now};
  }
  const std::int64_t horizon = *now > std::numeric_limits<std::int64_t>::max() - kRefreshMarginSeconds
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : *now + kRefreshMarginSeconds;
  if (force_refresh || session.id_token_expires_at <= horizon || session.access_token_expires_at <= horizon) {
    return StoredSessionState{Kind::Due, std::move(session), *now};
  }
  auto claims = core::validate_presented_id_token(session.id_token, session.verification_key, issuer_,
                                                  std::nullopt, *now);
  if (!claims) return base::unexpected(claims.error());
  if (auto same = validate_stored_identity(session, *claims); !same) return base::unexpected(same.error());
  return StoredSessionState{Kind::Usable, std::move(session), *now};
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
    auto state = read_stored_locked(false);
    if (!state) co_return base::unexpected(state.error());
    if (state->kind == StoredSessionState::Kind::SignedOut) co_return account_required();
    if (state->kind == StoredSessionState::Kind::Usable) co_return project_ready_session(*state->session);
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

boost::asio::awaitable<core::Result<std::optional<StoredNativeSession>>> NativeAuthRuntime::join_refresh(
    bool force) {
  std::shared_ptr<RefreshFlight> flight;
  {
    std::lock_guard slot(refresh_slot_mutex_);
    if (refresh_flight_) {
      flight = refresh_flight_;
      if (force) flight->forced.store(true);
    } else {
      flight = std::make_shared<RefreshFlight>();
      flight->forced.store(force);
      // A fresh mutex: taken at once.
      auto running = flight->running.try_lock();
      refresh_flight_ = flight;
      // The flight runs as a task of its own, so that it ends (and frees the
      // refresh lock) whatever becomes of the caller that started it.
      async_runtime_->spawn(fly_refresh(shared_from_this(), flight, std::move(*running)));
    }
  }
  {
    auto done = co_await flight->running.lock();
  }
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
  request.body(form_body({{"client_id", core::kClientId},
                          {"grant_type", "refresh_token"},
                          {"refresh_token", session.refresh_token}}));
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
  if (!reply->refresh_token || core::is_blank(*reply->refresh_token)) {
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
  if (!reply->access_token || core::is_blank(*reply->access_token) || !reply->id_token) {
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

boost::asio::awaitable<core::Result<void>> NativeAuthRuntime::revoke(std::string_view token,
                                                                     std::string_view hint) {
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
  const auto found =
      std::filesystem::symlink_status(vault_directory() / storage::vault_state::kSnapshotFileName, ec);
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

// ---------------------------------------------------------------------------
// Companies.

namespace auth::runtime {

namespace {

constexpr std::size_t kCompaniesBound = 65536;

core::NativeAuthError company_failure(const control_plane::ControlPlaneFailure& failure) {
  return failure.kind == control_plane::ControlPlaneFailure::Kind::Unauthorized
             ? core::NativeAuthError::SessionUnavailable
             : core::NativeAuthError::CompanyUnavailable;
}

void write_company(base::json::Writer& w, const NativeCompany& company) {
  w.begin_object();
  w.member("companyId", company.company_id);
  w.member("name", company.name);
  w.member("role", company.role);
  w.end_object();
}

}  // namespace

void json_write(base::json::Writer& w, const NativeCompaniesProjection& projection) {
  w.begin_object();
  if (!projection.ready) {
    w.member("status", "account_required");
  } else {
    w.member("status", "ready");
    w.member("activeCompanyId", projection.ready->active_company_id);
    w.key("companies");
    w.begin_array();
    for (const auto& company : projection.ready->companies) write_company(w, company);
    w.end_array();
  }
  w.end_object();
}

std::optional<std::string> choose_active_company(const std::optional<std::string>& preferred,
                                                 const std::vector<NativeCompany>& companies) {
  if (companies.empty()) return std::nullopt;
  if (preferred) {
    for (const auto& company : companies) {
      if (company.company_id == *preferred) return company.company_id;
    }
  }
  return companies.front().company_id;
}

boost::asio::awaitable<core::Result<std::vector<NativeCompany>>> NativeAuthRuntime::list_companies(
    const StoredNativeSession& session) {
  auto body = co_await control_plane::get_json(http_, issuer_, "/zorva/companies", session.access_token,
                                               std::nullopt, kCompaniesBound);
  if (!body) co_return base::unexpected(company_failure(body.error()));
  auto reply = base::json::read_text<CompaniesResponse>(body->view());
  body->clear();
  if (!reply || !reply->ok) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  for (const auto& company : reply->companies) {
    if (!control_plane::valid_company_id(company.company_id)) {
      co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
    }
  }
  co_return std::move(reply->companies);
}

core::Result<void> NativeAuthRuntime::store_active_company(StoredNativeSession& session,
                                                           std::string_view company_id) {
  if (session.active_company_id && *session.active_company_id == company_id) return {};
  session.active_company_id = std::string(company_id);
  return save_session(session);
}

namespace {

// Under the sign-in locks, the stored session a company command is about to
// write: none when it was removed meanwhile; SessionUnavailable when another
// sign-in replaced it (the list was asked with the previous credential).
core::Result<std::optional<StoredNativeSession>> company_target_locked(NativeAuthRuntime& runtime,
                                                                       const StoredNativeSession& asked_with) {
  using R = core::Result<std::optional<StoredNativeSession>>;
  auto stored = runtime.load_session();
  if (!stored) {
    if (stored.error() == core::NativeAuthError::TokenInvalid) return R(std::nullopt);
    return base::unexpected(stored.error());
  }
  if (!*stored) return R(std::nullopt);
  const StoredNativeSession& now = **stored;
  if (now.subject != asked_with.subject || now.session_id != asked_with.session_id ||
      now.auth_time != asked_with.auth_time) {
    return base::unexpected(core::NativeAuthError::SessionUnavailable);
  }
  return stored;
}

}  // namespace

// The company commands ask the control plane with no sign-in lock held, then
// take the locks to write the active company into the session stored at that
// moment (whose tokens a refresh may have replaced meanwhile).
boost::asio::awaitable<core::Result<NativeCompaniesProjection>> NativeAuthRuntime::resolve_companies() {
  auto session = co_await resolve_stored(false);
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return NativeCompaniesProjection{};
  auto companies = co_await list_companies(**session);
  if (!companies) co_return base::unexpected(companies.error());
  if (companies->empty()) {
    platform::http::Request request(platform::http::Method::Post,
                                    control_plane::join_url(issuer_, "/zorva/companies/default"));
    request.bearer((*session)->access_token);
    request.header("content-type", "application/json");
    request.body(base::SecretBytes::from_string("{}"));
    platform::http::Request traced = control_plane::with_traceparent(std::move(request));
    auto body = co_await control_plane::send_bounded(http_, std::move(traced), kCompaniesBound);
    if (!body) co_return base::unexpected(company_failure(body.error()));
    auto reply = base::json::read_text<DefaultCompanyResponse>(body->view());
    body->clear();
    if (!reply || !reply->ok || !control_plane::valid_company_id(reply->company.company_id)) {
      co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
    }
    companies->push_back(std::move(reply->company));
  }
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto target = company_target_locked(*this, **session);
  if (!target) co_return base::unexpected(target.error());
  if (!*target) co_return NativeCompaniesProjection{};
  // A company selected while the list was out stays when it is listed.
  auto chosen = choose_active_company((*target)->active_company_id, *companies);
  if (!chosen) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  if (auto stored = store_active_company(**target, *chosen); !stored) co_return base::unexpected(stored.error());
  co_return NativeCompaniesProjection{NativeCompaniesProjection::Ready{std::move(*chosen), std::move(*companies)}};
}

boost::asio::awaitable<core::Result<NativeCompaniesProjection>> NativeAuthRuntime::select_company(
    std::string company_id) {
  auto session = co_await resolve_stored(false);
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return NativeCompaniesProjection{};
  auto companies = co_await list_companies(**session);
  if (!companies) co_return base::unexpected(companies.error());
  const bool listed = std::any_of(companies->begin(), companies->end(),
                                  [&](const NativeCompany& c) { return c.company_id == company_id; });
  if (!listed) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto target = company_target_locked(*this, **session);
  if (!target) co_return base::unexpected(target.error());
  if (!*target) co_return NativeCompaniesProjection{};
  if (auto stored = store_active_company(**target, company_id); !stored) co_return base::unexpected(stored.error());
  co_return NativeCompaniesProjection{NativeCompaniesProjection::Ready{std::move(company_id), std::move(*companies)}};
}

}  // namespace auth::runtime
