// The sign-in runtime's records (device identifiers and their rotations, the
// stored session, projections and credentials), its configuration, the lock
// file, the runtime's vault access and locks, its construction, the browser
// opener and the outcome channel of a sign-in.

#include "auth/runtime/runtime.hpp"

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
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/namespace.hpp"

namespace auth::runtime {
namespace {

// Holds one installation's sign-in state and the machinery around it. Sessions and device
// rotations are JSON records in a vault that is opened anew for each load or save. Work that reads
// and then writes them is guarded by lock_sign_in, which takes a mutex inside the process and then
// a lock file shared between processes. The lock file wait and the outcome channel follow one
// pattern: a completion handler is kept under a mutex, taken out once, and posted to its own
// executor after the mutex is released.
constexpr std::string_view kDevicePrefix = "device_";

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly 32 characters are required, and upper case letters and dashes are refused, so an
// identifier has a single spelling and can be compared as plain text.
bool valid_installation_id(std::string_view id) noexcept {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), is_lower_hex);
}

}  // namespace

std::optional<std::string> device_id_for_installation(std::string_view installation_id) {
  if (!valid_installation_id(installation_id)) return std::nullopt;
  // The result is 39 characters long: the 7 of the prefix and the 32 of the installation id.
  return std::string(kDevicePrefix).append(installation_id);
}

bool valid_device_id(std::string_view text) noexcept {
  // The prefix test has to come first: substr throws when the text is shorter than the offset.
  return text.starts_with(kDevicePrefix) && valid_installation_id(text.substr(kDevicePrefix.size()));
}

// Checked both when a record is read and before it is saved, so a record that from_json would
// refuse later is not written. A map holding exactly kMaxDeviceRotations entries is still valid.
bool StoredDeviceRotations::valid() const noexcept {
  if (companies.size() > kMaxDeviceRotations) return false;
  return std::all_of(companies.begin(), companies.end(), [](const auto& entry) {
    return control_plane::valid_company_id(entry.first) && valid_device_id(entry.second);
  });
}

// Works as a compare and swap on the company's device identifier, in memory; the caller has to
// save the record afterwards. Say the default is A and the company has no entry: expecting A with
// replacement B stores B and returns it. A second caller that still expects A then gets B back,
// and its own replacement is dropped.
core::Result<std::string> StoredDeviceRotations::rotate(std::string_view default_device_id, std::string_view company_id,
                                                        std::string_view expected, std::string_view replacement) {
  const auto refused = base::unexpected(core::NativeAuthError::CustodyUnavailable);
  const auto it = companies.find(std::string(company_id));
  // A company without an entry uses the default identifier, so its first rotation is compared with
  // that one.
  const std::string current = it != companies.end() ? it->second : std::string(default_device_id);
  if (current != expected) return current;
  // A rotation has to bring a new identifier. The default or one that another company already uses
  // would make two companies share a device.
  if (replacement == expected || replacement == default_device_id) return refused;
  for (const auto& [company, device] : companies) {
    if (device == replacement) return refused;
  }
  // The limit stops new companies only. One that already has an entry can still rotate when the
  // map is full.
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

// Each copy of a session holds its own token strings, so each one wipes them as it goes.
StoredNativeSession::~StoredNativeSession() {
  base::wipe(access_token);
  base::wipe(id_token);
  base::wipe(refresh_token);
}

bool StoredNativeSession::well_formed() const noexcept {
  // Checked first so that the sum on the next line cannot overflow. An auth_time too close to the
  // maximum counts as malformed.
  if (auth_time > std::numeric_limits<std::int64_t>::max() - kOfflineLeaseSeconds) return false;
  // The lease has to reach at least kOfflineLeaseSeconds past the sign-in. A later end is
  // accepted, an earlier one is not.
  return offline_lease_expires_at >= auth_time + kOfflineLeaseSeconds;
}

std::string write_stored_session(const StoredNativeSession& session) { return base::json::to_json(session); }

core::Result<StoredNativeSession> read_stored_session(std::string_view text) {
  auto session = base::json::read_text<StoredNativeSession>(text);
  // Unreadable text gets its own error, apart from the CustodyUnavailable of a vault failure. The
  // company commands rely on the difference and treat this case as signed out.
  if (!session) return base::unexpected(core::NativeAuthError::TokenInvalid);
  return std::move(session).value();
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
    // The key is written even without a company, with null as its value, so a reader finds the
    // same members in each ready reply. The email below is handled the same way.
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

base::Expected<ControlPlaneCredential, ControlPlaneCredential::Failure> ControlPlaneCredential::from_session(
    NativeAuthSessionProjection projection) {
  // SignedOut and Unusable are kept apart: the first means no account, the second a ready session
  // that lacks a valid company, a token or a device identifier. The strings are moved out after
  // the checks have passed.
  auto* ready = std::get_if<NativeAuthSessionProjection::Ready>(&projection.value);
  if (ready == nullptr) return base::unexpected(Failure::SignedOut);
  if (!ready->company_id || !control_plane::valid_company_id(*ready->company_id) ||
      base::is_blank(ready->access_token) || base::is_blank(ready->device_id)) {
    // The projection's token is wiped as the projection goes.
    return base::unexpected(Failure::Unusable);
  }
  return ControlPlaneCredential(std::move(ready->access_token), std::move(ready->device_id),
                                std::move(*ready->company_id), std::move(ready->control_plane_url));
}

core::Result<void> validate_stored_identity(const StoredNativeSession& session,
                                            const core::ValidatedIdTokenClaims& claims) {
  // The subject alone is not enough: the same account signing in again has another session id or
  // auth_time and counts as a changed identity.
  if (claims.sub != session.subject || claims.sid != session.session_id || claims.auth_time != session.auth_time) {
    return base::unexpected(core::NativeAuthError::SessionIdentityChanged);
  }
  return {};
}

std::optional<std::string> userinfo_email(std::string_view body, std::string_view subject) {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto sub = parsed->find("sub");
  // The email is taken only from a reply about the expected subject; a missing, non-text or
  // different sub gives none. The type test must stand before get_ref, which throws on a value of
  // another type.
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
  // A blank override counts as unset and falls through to the default. The chosen text is returned
  // as it stands, so trimming is left to the validation that follows.
  if (override_value && !base::is_blank(*override_value)) return *override_value;
  if (!base::is_blank(default_value)) return std::string(default_value);
  return std::nullopt;
}

core::Result<std::string> validate_control_plane_url(std::string_view text) {
  const auto invalid = base::unexpected(core::NativeAuthError::ConfigurationInvalid);
  // White space goes first and trailing slashes after it, so an address ending in two slashes and
  // a space is accepted and returned without them.
  std::string_view trimmed = base::trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto url = base::url::parse(trimmed);
  if (!url) return invalid;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return invalid;
  }
  // "user:@host" names an empty password, which still counts.
  if (trimmed.find('@') != std::string_view::npos) return invalid;
  // The slashes were removed before parsing, and a bare origin parses with the path "/". Another
  // path therefore means that the text named more than scheme, host and port.
  if (url->scheme != "https" || url->host.empty() || url->path != "/") return invalid;
  return std::string(trimmed);
}

core::Result<std::int64_t> system_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 is refused, so the callers' expiry arithmetic starts from a value of
  // zero or more.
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
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
  // keeps the descriptor out of started programs such as the browser opener, which would otherwise
  // keep the lock alive after the guard is closed.
  platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::unexpected(std::error_code(errno, std::generic_category()));
  // A signal may interrupt the wait, which is then started again. With LOCK_NB a lock held
  // elsewhere fails with EWOULDBLOCK and leaves through the error return.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return base::unexpected(std::error_code(errno, std::generic_category()));
  }
  // The guard owns the descriptor, and closing it releases the lock. flock ties the lock to this
  // one open, so a second open in the same process has to wait as well.
  return AuthProcessGuard(std::move(fd));
}

}  // namespace

// Blocks the calling thread for as long as another holder keeps the lock, so it belongs on the
// blocking pool and not on an executor thread.
base::Expected<AuthProcessGuard, std::error_code> AuthProcessGuard::acquire(const std::filesystem::path& path) {
  return open_locked(path, LOCK_EX);
}

// A held lock and a file that cannot be opened both come back as errors. acquire_lock_file does
// not tell them apart and tries again on the pool.
base::Expected<AuthProcessGuard, std::error_code> AuthProcessGuard::try_acquire(const std::filesystem::path& path) {
  return open_locked(path, LOCK_EX | LOCK_NB);
}

}  // namespace process_lock

// ---------------------------------------------------------------------------
// The runtime.

NativeAuthRuntime::NativeAuthRuntime(std::string installation_id, std::string device_id, std::string issuer,
                                     std::string control_plane_url, std::filesystem::path state_dir,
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

// The lock files below live in this folder too, so processes that share a vault also share its
// locks.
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
  // A vault that was set aside does not fail the call: the event is signalled and the work goes on
  // with the session that was opened.
  if (opened->set_aside) raise_custody_set_aside();
  return std::move(opened->session);
}

// There are three outcomes: an error, an empty optional when nothing is stored, or the session. A
// stored but unreadable record is an error, TokenInvalid.
core::Result<std::optional<StoredNativeSession>> NativeAuthRuntime::load_session() {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  return read_session(*vault);
}

// Takes an open vault so that a caller can read the session and the device rotations in one
// opening.
core::Result<std::optional<StoredNativeSession>> NativeAuthRuntime::read_session(
    storage::vault_state::NativeStateSession& vault) {
  auto bytes = vault.store_get(kSessionKey);
  if (!bytes) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  if (!*bytes) return std::optional<StoredNativeSession>();
  std::vector<std::uint8_t>& raw = **bytes;
  auto session = read_stored_session(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Wiped before the result is looked at, because bytes that failed to parse may still contain
  // tokens.
  base::wipe(raw);
  if (!session) return base::unexpected(session.error());
  return std::optional<StoredNativeSession>(std::move(session).value());
}

// Replaces the whole stored record. A caller that changes one field has to start from a session
// loaded under the same locks, or it undoes what was written in between.
core::Result<void> NativeAuthRuntime::save_session(const StoredNativeSession& session) {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  std::string json = write_stored_session(session);
  std::vector<std::uint8_t> copy(json.begin(), json.end());
  base::wipe(json);
  auto inserted = vault->store_insert(std::string(kSessionKey), std::move(copy));
  // Inserting and saving the snapshot are separate steps. A failure of either is reported the same
  // way, and the caller must not take the session as stored.
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<void> NativeAuthRuntime::clear_session() {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  // The delete hands back the removed bytes. They hold the tokens, so they are wiped before the
  // snapshot is saved, whether or not that save succeeds.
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
  return read_device_rotations(*vault);
}

core::Result<StoredDeviceRotations> NativeAuthRuntime::read_device_rotations(
    storage::vault_state::NativeStateSession& vault) {
  auto bytes = vault.store_get(kDeviceRotationsKey);
  if (!bytes) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  // A missing record means that no company has rotated yet, so the default device identifier
  // applies everywhere.
  if (!*bytes) return StoredDeviceRotations{};
  const auto& raw = **bytes;
  return StoredDeviceRotations::from_json(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

core::Result<void> NativeAuthRuntime::save_device_rotations(const StoredDeviceRotations& rotations) {
  if (!rotations.valid()) return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  const std::string json = rotations.to_json();
  auto inserted =
      vault->store_insert(std::string(kDeviceRotationsKey), std::vector<std::uint8_t>(json.begin(), json.end()));
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<NativeAuthSessionProjection> NativeAuthRuntime::project_ready_session(
    const StoredNativeSession& session, std::optional<core::Result<StoredDeviceRotations>> read) {
  // A caller that has already read the rotations passes its result in, errors included, which
  // saves another opening of the vault.
  auto rotations = read ? std::move(*read) : load_device_rotations();
  // A failed read ends the projection. Falling back to the default here could name a device
  // identifier that the company has already rotated away from.
  if (!rotations) return base::unexpected(rotations.error());
  NativeAuthSessionProjection::Ready ready;
  ready.device_id = device_id_;
  if (session.active_company_id) {
    // With an entry that maps company C to device B, a session active in C reports B. A session in
    // another company without an entry, or in none, keeps the default.
    if (auto it = rotations->companies.find(*session.active_company_id); it != rotations->companies.end()) {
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
  // Guards the three members below. A handler that is present means the waiter is still suspended;
  // whoever takes it out is the one that resumes it.
  std::mutex mutex;
  std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
  boost::asio::any_io_executor executor;
  std::optional<base::Expected<process_lock::AuthProcessGuard, std::error_code>> result;

  // Takes the waiting handler, if still there, and resumes it with `cancelled`.
  void complete(bool cancelled) {
    std::unique_lock lock(mutex);
    if (!handler) return;
    // Taking the handler out under the mutex lets the job and a cancellation both call this: the
    // first one finds it, the second returns above.
    auto h = std::move(*handler);
    handler.reset();
    auto ex = executor;
    // Released before the post, so that the mutex is not held while the executor runs its own
    // code.
    lock.unlock();
    auto resume = [h = std::move(h), cancelled]() mutable { std::move(h)(cancelled); };
    // Posting resumes the coroutine on its own executor and not on the pool thread or inside the
    // cancellation call.
    boost::asio::post(ex, std::move(resume));
  }
};

}  // namespace

boost::asio::awaitable<core::Result<process_lock::AuthProcessGuard>> NativeAuthRuntime::acquire_process_operation() {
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
  // Shared ownership is needed because a cancelled coroutine can end while the job is still
  // blocked in flock and will use this state later.
  auto wait = std::make_shared<FileLockWait>();
  base::BlockingPool* pool = &async_runtime_->blocking();
  auto fallback = async_runtime_->executor();
  // A named initiation: GCC 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto initiation = [wait, path, pool, fallback](auto handler) {
    // The slot has to be read here, before the handler is moved into the shared state.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    {
      // The handler is in place before the slot is armed and the job is submitted. Otherwise an
      // early finish would find nobody to resume, and the coroutine would wait forever.
      std::lock_guard lock(wait->mutex);
      wait->executor = boost::asio::get_associated_executor(handler, fallback);
      wait->handler.emplace(std::move(handler));
    }
    if (slot.is_connected()) {
      // Terminal and partial cancellation resume the waiter; a request for total cancellation
      // alone is ignored. The job itself is not interrupted and keeps its pool thread until the
      // lock is granted.
      slot.assign([wait](boost::asio::cancellation_type type) {
        if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial)) !=
            boost::asio::cancellation_type::none) {
          wait->complete(true);
        }
      });
    }
    // A job the pool drops without running lets the waiter go with it, so
    // that the waiting task (and the operation lock it holds) is released.
    auto dropped = std::shared_ptr<void>(nullptr, [wait](void*) {
      // Declared before the lock so that it is destroyed after it: destroying the handler can tear
      // down the suspended coroutine, which must not happen with the mutex held.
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
      // Called outside the block above because complete locks the same mutex, which is not
      // recursive.
      wait->complete(false);
    });
  };
  const bool cancelled = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      std::move(initiation), boost::asio::use_awaitable);
  if (cancelled) co_return base::unexpected(core::NativeAuthError::Cancelled);
  std::lock_guard lock(wait->mutex);
  // The exact system error is dropped here: a folder that cannot be made, a failed open and a
  // failed flock all come out as CustodyUnavailable.
  if (!wait->result || !*wait->result) {
    co_return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  co_return std::move(**wait->result);
}

boost::asio::awaitable<core::Result<SignInLocks>> NativeAuthRuntime::lock_sign_in() {
  // The mutex comes first, so among the tasks of this runtime that sign in here, one at a time
  // waits for the operation lock file and occupies a pool thread. Code that needs both has to keep
  // this order, or two tasks could block each other.
  base::AsyncMutex::Guard operation = co_await operation_lock_.lock();
  auto process = co_await acquire_process_operation();
  // On failure the operation guard is released as this frame ends.
  if (!process) co_return base::unexpected(process.error());
  co_return SignInLocks(std::move(operation), std::move(*process));
}

boost::asio::awaitable<base::Expected<control_plane::DefectRouteReply, control_plane::DefectRequestFailure>>
NativeAuthRuntime::defect_request(const ControlPlaneCredential& credential, control_plane::DefectRoute route,
                                  const nlohmann::json& body) {
  co_return co_await control_plane::post_defect_route(http_, credential, route, body);
}

boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>>
NativeAuthRuntime::proxy_control_plane(std::string method, std::string route,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::optional<std::string> body) {
  auto reply = co_await control_plane::proxy_request(http_, control_plane_url_, std::move(method), std::move(route),
                                                     std::move(headers), std::move(body));
  if (!reply) co_return base::unexpected(NativeAuthCommandFailure::of(reply.error()));
  co_return std::move(*reply);
}

// ---------------------------------------------------------------------------
// Construction.

core::Result<std::shared_ptr<NativeAuthRuntime>> build_native_auth_runtime(
    const std::optional<std::string>& issuer_override, const std::optional<std::string>& control_plane_override,
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    RuntimeOptions options) {
  const auto invalid = base::unexpected(core::NativeAuthError::ConfigurationInvalid);
  const auto issuer_text = select_configured_endpoint(issuer_override, build_config::kDefaultIssuer);
  if (!issuer_text) return invalid;
  const auto control_plane_text =
      select_configured_endpoint(control_plane_override, build_config::kDefaultControlPlaneUrl);
  if (!control_plane_text) return invalid;
  // Nothing is constructed until the issuer, the control plane address and the installation id
  // have all passed. A failure in one of them gives the same ConfigurationInvalid.
  auto issuer = core::validate_issuer(*issuer_text);
  if (!issuer) return invalid;
  auto control_plane_url = validate_control_plane_url(*control_plane_text);
  if (!control_plane_url) return invalid;
  auto device_id = device_id_for_installation(installation_id);
  if (!device_id) return invalid;
  return std::make_shared<NativeAuthRuntime>(std::string(installation_id), std::move(*device_id), std::move(*issuer),
                                             std::move(*control_plane_url), state_dir, std::move(store), async_runtime,
                                             std::move(options));
}

}  // namespace auth::runtime

namespace auth {
namespace {

// An environment variable; unset or not UTF-8 counts as none.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // The text is copied into a string, since a later change of the environment may invalidate the
  // pointer from getenv.
  if (value == nullptr || !control_plane::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

core::Result<std::shared_ptr<runtime::NativeAuthRuntime>> build_shared_native_auth_runtime(
    const std::filesystem::path& state_dir, std::string_view installation_id,
    std::unique_ptr<storage::vault_state::RootSecretStore> store, base::Runtime& async_runtime,
    runtime::RuntimeOptions options) {
  return runtime::build_native_auth_runtime(environment_text(runtime::kIssuerOverrideVariable),
                                            environment_text(runtime::kControlPlaneOverrideVariable), state_dir,
                                            installation_id, std::move(store), async_runtime, std::move(options));
}

boost::asio::awaitable<void> dispatch_deep_link_then(std::shared_ptr<runtime::NativeAuthRuntime> runtime,
                                                     std::string url) {
  // The shared pointer is a parameter by value, so the coroutine frame keeps the runtime alive
  // until the callback has been handled.
  co_await runtime->route_callback(std::move(url));
}

}  // namespace auth

// ---------------------------------------------------------------------------
// The browser opener.

namespace auth::runtime {

bool BrowserOpener::open(std::string_view url) const {
  platform::process::Command command;
  command.program = program;
  // The address is passed as one argument of its own, so characters such as an ampersand in its
  // query do not split it.
  command.args = {std::string(url)};
  command.environment = platform::process::current_environment();
  command.stdin_mode = platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::null();
  command.stderr_sink = platform::process::OutputSink::null();
  auto child = platform::process::spawn(command);
  if (!child) return false;
  // Blocks the calling thread for up to the configured wait. An opener that ends within that time
  // is judged by its exit status; one that is still running counts as success.
  auto status = child->wait(wait);
  if (status) return status->success();
  // Still running: the page is on its way; the opener is reaped when it ends.
  if (!child->detach()) (void)child->terminate(platform::process::kDefaultStopBudget);
  return true;
}

// ---------------------------------------------------------------------------
// The outcome channel.

struct OutcomeChannel {
  // Guards the members below. closed goes from false to true once, and outcome is settled at that
  // moment; an empty outcome on a closed channel means that the sender went away without sending.
  std::mutex mutex;
  std::optional<Outcome> outcome;
  bool closed = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
  boost::asio::any_io_executor executor;

  void finish(std::optional<Outcome> value) {
    std::unique_lock lock(mutex);
    // The first call decides the outcome. Later ones change nothing, so a sender's destructor
    // cannot overwrite a value that was sent.
    if (closed) return;
    closed = true;
    outcome = std::move(value);
    // Without a waiter the outcome stays in the channel, and a receive that starts later finds it
    // closed and returns at once.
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
    // The channel being replaced is closed first, so its receiver wakes with no outcome instead of
    // waiting for a sender that no longer exists.
    if (channel_) channel_->finish(std::nullopt);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OutcomeSender::~OutcomeSender() {
  // Covers the paths that end without sending, such as an early return or a dropped task. A sender
  // that was moved from or has sent holds no channel and does nothing.
  if (channel_) channel_->finish(std::nullopt);
}

void OutcomeSender::send(Outcome outcome) {
  if (!channel_) return;
  channel_->finish(std::move(outcome));
  // Letting go of the channel makes a second send return at the top and leaves the destructor with
  // nothing to close.
  channel_.reset();
}

boost::asio::awaitable<std::optional<Outcome>> OutcomeReceiver::receive() {
  // A copy of its own keeps the channel alive while this coroutine is suspended, even if the
  // receiver and the sender are both gone.
  auto channel = channel_;
  auto fallback = co_await boost::asio::this_coro::executor;
  auto initiation = [channel, fallback](auto handler) {
    std::unique_lock lock(channel->mutex);
    // The test and the storing of the waiter share one lock. A finish that came in between would
    // otherwise see no waiter, and the coroutine would stay suspended.
    if (channel->closed) {
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler, fallback);
      auto resume = [h = std::move(handler)]() mutable { std::move(h)(); };
      // Even a ready outcome is delivered by a post, since Asio requires that a handler is not
      // called from inside the initiating function.
      boost::asio::post(ex, std::move(resume));
      return;
    }
    channel->executor = boost::asio::get_associated_executor(handler, fallback);
    channel->waiter.emplace(std::move(handler));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  std::lock_guard lock(channel->mutex);
  // The outcome is moved out, so receive is meant to be awaited once per channel.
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

core::Result<PendingAuthorization> take_callback_pending(PendingSlot& pending, std::string_view callback_url) {
  auto guard = pending.lock();
  if (guard.poisoned()) return base::unexpected(core::NativeAuthError::SessionUnavailable);
  // An empty slot means that no sign-in is waiting or that an earlier callback has already taken
  // it, so a second delivery of the same callback ends here.
  if (!*guard) return base::unexpected(core::NativeAuthError::CallbackReplayed);
  // Parsed to decide whether this callback belongs to the waiting attempt. The code itself is
  // wiped and not returned.
  auto code = core::parse_authorization_callback(callback_url, (*guard)->attempt.state);
  if (code) {
    base::wipe(*code);
  } else if (code.error() != core::NativeAuthError::CallbackRejected) {
    return base::unexpected(code.error());
  }
  PendingAuthorization taken = std::move(**guard);
  // Moving the value out leaves the optional engaged, so it has to be reset, still under the
  // guard, before another callback can look at the slot.
  guard->reset();
  return taken;
}

}  // namespace auth::runtime
