/*
 * Carries out the phone pairing commands of the main window: giving out this computer's pairing
 * identity, approving, looking up and forgetting phones, and sealing envelopes that tell an
 * approved phone how to reach a running daemon. The commands at the end build a Context with
 * app_context and hand it to the function that does the work. That function checks the window and
 * the request first, resolves the signed-in device where it needs one, and only then runs custody
 * on the blocking pool through run_custody. Sealing goes on from there: it reads the daemon's home
 * files with daemon_reach, then seals and signs once per phone and project. Trouble with a single
 * phone or project becomes a SealSkip in the reply, while a bad request, a missing device, a
 * custody failure or an unusable clock fails the whole command.
 */
#include "broker/commands/phone_pairing/desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "phone_pairing/computer_name.hpp"
#include "phone_pairing/wire.hpp"
#include "platform/fd.hpp"

namespace phone_pairing::desktop {

namespace fs = std::filesystem;
using kavri_daemon::launcher::RelayConfig;

namespace {

// The first check of each function that serves a command, so a call from another window ends
// before the request is looked at or custody is reached.
bool main_window(const platform::shell::CallingWindow& window) { return window.label == kMainWindow; }

// Borrows from the buffer: the view must not outlive the bytes it was taken from.
std::string_view text_of(const base::SecretBytes& bytes) { return bytes.view(); }

// Overwrites every text inside a parsed document before it is released (the
// key pair file may hold the daemon's private key).
void wipe_json(nlohmann::json& j) noexcept {
  if (j.is_string()) {
    // get_ref reaches the string stored in the document itself; get would hand back a copy, and
    // wiping that would leave the original text in memory.
    base::wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    // Arrays yield their elements and objects their member values, so in {"a": ["x"]} the text x
    // is reached by the third nested call.
    for (auto& child : j) wipe_json(child);
  }
}

// Wipes the document on every way out of a scope, early returns included. Because the destructor
// is declared there is no implicit move, so placing one in an optional copies it, and the
// temporary and the copy each wipe their own text.
struct WipedJson {
  nlohmann::json value;
  ~WipedJson() { wipe_json(value); }
};

// Invalid UTF-8 and malformed JSON both give none; the caller picks the reason to report.
std::optional<WipedJson> parse_file(const base::SecretBytes& bytes) {
  if (!base::valid_utf8(text_of(bytes))) return std::nullopt;
  auto parsed = base::json::parse(text_of(bytes));
  if (!parsed) return std::nullopt;
  return WipedJson{std::move(*parsed)};
}

// The relay section of config.json as far as it is read here.
struct DaemonRelay {
  // Tells a relay section that exists from one that is missing or null; daemon_reach reports the
  // relay as off in either case unless enabled is also true.
  bool present = false;
  // Stays false when the section has no such member, so a relay counts as on only when the file
  // says so.
  bool enabled = false;
  // Empty when the member is missing, which daemon_reach treats as a mismatch and not as a
  // default, and likewise for use_tls.
  std::optional<std::string> endpoint;
  std::optional<bool> use_tls;
};

// {"daemon": {"relay": {"enabled": bool, "endpoint": text, "useTls": bool}}},
// everything else ignored; none when a named member has the wrong type.
std::optional<DaemonRelay> read_config(const nlohmann::json& file) {
  if (!file.is_object()) return std::nullopt;
  const auto daemon = file.find("daemon");
  // The daemon section is required: without it the whole config counts as unreadable.
  if (daemon == file.end() || !daemon->is_object()) return std::nullopt;
  DaemonRelay out;
  const auto relay = daemon->find("relay");
  // A missing or null relay section is a valid config with the relay off, so the defaults are
  // returned and not none.
  if (relay == daemon->end() || relay->is_null()) return out;
  if (!relay->is_object()) return std::nullopt;
  out.present = true;
  if (const auto it = relay->find("enabled"); it != relay->end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.enabled = it->get<bool>();
  }
  if (const auto it = relay->find("endpoint"); it != relay->end()) {
    if (!it->is_string()) return std::nullopt;
    out.endpoint = it->get<std::string>();
  }
  if (const auto it = relay->find("useTls"); it != relay->end()) {
    if (!it->is_boolean()) return std::nullopt;
    out.use_tls = it->get<bool>();
  }
  return out;
}

// Runs a custody operation (and whatever else `work` reads) on the blocking
// pool; a task that ends without an answer is custody_unavailable.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_custody(base::Runtime& runtime, Work work) {
  using R = std::invoke_result_t<Work&>;
  // The coroutine waits here without holding a runtime worker while the work runs; the work is
  // moved in, so it must own whatever it uses.
  std::optional<R> out = co_await runtime.try_spawn_blocking(std::move(work));
  // R is built from a failure here, so the work has to return a Result type and not a plain value.
  if (!out) co_return R(base::unexpected(PhonePairingFailure::custody_unavailable()));
  co_return std::move(*out);
}

// Prefers the hook of the Context over the platform's own lookup. A computer with no name is no
// failure: the identity reply then simply carries none.
std::optional<std::string> cleaned_name(const Context& ctx) {
  auto raw = ctx.raw_computer_name ? ctx.raw_computer_name() : computer_name::platform::raw_computer_name();
  if (!raw) return std::nullopt;
  return computer_name::clean(*raw);
}

}  // namespace

// ---------------------------------------------------------------------------

SealSkip SealSkip::project(std::string project_id, SkipReason reason) {
  // Which identifiers are set tells how far a skip reaches: a project alone means no phone got an
  // envelope for it, a phone alone means it was left out of all projects, and both mean just that
  // one pair failed.
  return {std::nullopt, std::move(project_id), std::string(reason.code), std::string(reason.message)};
}
SealSkip SealSkip::phone(std::string phone_id, SkipReason reason) {
  return {std::move(phone_id), std::nullopt, std::string(reason.code), std::string(reason.message)};
}
SealSkip SealSkip::pair(std::string phone_id, std::string project_id, SkipReason reason) {
  return {std::move(phone_id), std::move(project_id), std::string(reason.code), std::string(reason.message)};
}

// An identifier that is not set is left out of the object, not written as null, so a reader can
// tell the reach of the skip by which members exist.
void json_write(base::json::Writer& w, const SealSkip& skip) {
  w.begin_object();
  if (skip.phone_id) w.member("phoneId", *skip.phone_id);
  if (skip.project_id) w.member("projectId", *skip.project_id);
  w.member("code", skip.code);
  w.member("message", skip.message);
  w.end_object();
}

// Reads a whole file of bounded size into a buffer that wipes itself. None means it could not be
// opened or read, is not a regular file or is over the bound; an empty file is a success with an
// empty buffer.
std::optional<base::SecretBytes> read_small(const fs::path& path) {
  // Non-blocking, so that opening a FIFO with no writer returns at once;
  // anything but a regular file is refused after the open.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The sign is tested first, since a negative size cast to unsigned would turn into a huge
  // number.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxHomeFileBytes) return std::nullopt;
  // Sized from the reported size (one byte more, to see the end without a
  // second buffer), growing to the bound only for a file that grew since.
  base::SecretBytes buffer(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kMaxHomeFileBytes));
  std::size_t filled = 0;
  while (filled < kMaxHomeFileBytes) {
    // A full buffer must grow before the next read: asking for zero bytes would return 0 and pass
    // for the end of the file. For a 100-byte file the buffer holds 101, the first read can fill
    // 100, and the next has one byte of room and returns 0.
    if (filled == buffer.size()) buffer.resize(kMaxHomeFileBytes);
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    // A signal arrived before anything was read, so the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unused tail, so that callers see only bytes that came from the file.
  buffer.resize(filled);
  return buffer;
}

// Collects what a phone needs to reach one daemon: its server id, its public key and the password.
// The config is checked before the identity files, and the first check that fails names the
// reason, so a daemon with its relay off is reported that way even if its key file is also
// missing.
base::Expected<DaemonReach, SkipReason> daemon_reach(const fs::path& home, base::SecretBytes password,
                                                     const RelayConfig& relay) {
  // On every failure the password goes with this frame (its buffer wipes
  // itself), like every file buffer.
  const auto config_bytes = read_small(home / "config.json");
  if (!config_bytes) return base::unexpected(kDaemonIdentityUnreadable);
  std::optional<DaemonRelay> config;
  // Text that is not JSON and JSON of the wrong shape both leave config empty and end in the same
  // reason.
  if (auto parsed = parse_file(*config_bytes)) config = read_config(parsed->value);
  if (!config) return base::unexpected(kDaemonConfigUnreadable);
  if (!config->present || !config->enabled) return base::unexpected(kRelayOff);
  // The texts are compared exactly, so another spelling of the same address is a mismatch. The
  // daemon must use the very relay that will be written into the envelope, or the phone would be
  // sent to a relay where the daemon is not connected.
  if (!config->endpoint || *config->endpoint != relay.endpoint) return base::unexpected(kRelayMismatch);
  if (!config->use_tls || *config->use_tls != relay.tls) return base::unexpected(kRelayMismatch);

  const auto server_bytes = read_small(home / "server-id");
  if (!server_bytes || !base::valid_utf8(text_of(*server_bytes))) return base::unexpected(kDaemonIdentityUnreadable);
  // Trimming lets the file end in a newline. The result still points into server_bytes, which
  // therefore has to live until the string is built at the end.
  const std::string_view server_id = base::trim_white_space(text_of(*server_bytes));
  if (!wire::valid_server_id(server_id)) return base::unexpected(kDaemonIdentityUnreadable);

  const auto key_bytes = read_small(home / "daemon-keypair.json");
  if (!key_bytes) return base::unexpected(kDaemonIdentityUnreadable);
  auto key_file = parse_file(*key_bytes);
  if (!key_file || !key_file->value.is_object()) return base::unexpected(kDaemonIdentityUnreadable);
  // This iterator points into key_file, whose text is wiped when the function returns, so the key
  // is copied out into the result.
  const auto public_key = key_file->value.find("publicKeyB64");
  if (public_key == key_file->value.end() || !public_key->is_string() ||
      !wire::valid_daemon_public_key(public_key->get_ref<const std::string&>())) {
    return base::unexpected(kDaemonIdentityUnreadable);
  }
  return DaemonReach{std::string(server_id), public_key->get<std::string>(), std::move(password)};
}

// Turns nanoseconds into whole milliseconds, rounding down, and gives none outside 1 to
// kMaxIssuedAt. For example 1,999,999 gives 1, while 999,999 gives 0 and is refused.
std::optional<std::uint64_t> issued_at_millis(std::int64_t epoch_nanos) noexcept {
  // Also catches the -1 with which system_clock_nanos reports a failed clock.
  if (epoch_nanos < 0) return std::nullopt;
  const auto millis = static_cast<std::uint64_t>(epoch_nanos / 1'000'000);
  if (millis < 1 || millis > wire::kMaxIssuedAt) return std::nullopt;
  return millis;
}

// ---------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> current_device_id(const DeviceLookup& lookup) {
  // A lookup that throws, one that answers none and an identifier of the wrong form all end as
  // signed_out, so callers have one failure to handle and never see an exception from the lookup.
  std::optional<std::string> device;
  try {
    device = co_await lookup();
  } catch (...) {
    device.reset();
  }
  if (!device || !wire::lowercase_hex_id(*device, wire::kDevicePrefix)) {
    co_return base::unexpected(PhonePairingFailure::signed_out());
  }
  co_return std::move(*device);
}

// Only a session in the Ready state has a device to give; a null runtime, a failed resolve and any
// other state give none. The shared pointer is taken by value so that the runtime stays alive
// while this coroutine is suspended.
boost::asio::awaitable<std::optional<std::string>> session_device_id(
    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth) {
  if (!auth) co_return std::nullopt;
  auto session = co_await auth->resolve_session(false);
  if (!session) co_return std::nullopt;
  auto* ready = std::get_if<auth::runtime::NativeAuthSessionProjection::Ready>(&session->value);
  if (ready == nullptr) co_return std::nullopt;
  co_return ready->device_id;
}

// Needs no signed-in device, only custody.
boost::asio::awaitable<Result<IdentityReply>> identity(Context ctx, platform::shell::CallingWindow window) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  // The work takes its own copy of the Context because it runs on another thread, and because
  // ctx.runtime is still needed below to start it.
  auto work = [custody = ctx.custody, ctx]() -> Result<IdentityReply> {
    auto key = custody->identity();
    if (!key) return base::unexpected(std::move(key).error());
    return IdentityReply{base::base64url_encode(key->public_key()), cleaned_name(ctx)};
  };
  co_return co_await run_custody(ctx.runtime, std::move(work));
}

// Has three outcomes: a failure, a success holding an identity, and a success holding none. Unlike
// identity, it treats the lack of a key as an ordinary answer.
boost::asio::awaitable<Result<std::optional<IdentityReply>>> existing_identity(Context ctx,
                                                                               platform::shell::CallingWindow window) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  auto work = [custody = ctx.custody, ctx]() -> Result<std::optional<IdentityReply>> {
    auto key = custody->existing_identity();
    if (!key) return base::unexpected(std::move(key).error());
    if (!*key) return std::optional<IdentityReply>();
    return std::optional<IdentityReply>(IdentityReply{base::base64url_encode((*key)->public_key()), cleaned_name(ctx)});
  };
  co_return co_await run_custody(ctx.runtime, std::move(work));
}

// The phone and its key come from the request, but the device they are approved under comes from
// the session, so the caller cannot name another one. The request is checked before the device
// lookup, so a malformed one costs no session work.
boost::asio::awaitable<Result<ApprovalReply>> approve(Context ctx, platform::shell::CallingWindow window,
                                                      ApproveRequest request) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  if (!wire::lowercase_hex_id(request.phone_id, wire::kPhonePrefix)) {
    co_return base::unexpected(PhonePairingFailure::invalid());
  }
  const auto phone_key = wire::decode_key(request.phone_public_key);
  if (!phone_key) co_return base::unexpected(PhonePairingFailure::invalid());
  auto device = co_await current_device_id(ctx.device_id);
  if (!device) co_return base::unexpected(std::move(device).error());
  // Everything is moved or copied into the work, so nothing in it refers back to this coroutine's
  // variables from the pool thread.
  auto work = [custody = ctx.custody, phone = std::move(request.phone_id), key = *phone_key,
               device_id = std::move(*device)]() -> Result<ApprovalReply> {
    auto signature = custody->approve(phone, key, device_id);
    if (!signature) return base::unexpected(std::move(signature).error());
    return ApprovalReply{base::base64url_encode(*signature)};
  };
  co_return co_await run_custody(ctx.runtime, std::move(work));
}

// The lookup is made for the current device together with the phone, so it needs a signed-in
// session just as approve does.
boost::asio::awaitable<Result<ApprovedReply>> approved(Context ctx, platform::shell::CallingWindow window,
                                                       PhoneRequest request) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  if (!wire::lowercase_hex_id(request.phone_id, wire::kPhonePrefix)) {
    co_return base::unexpected(PhonePairingFailure::invalid());
  }
  auto device = co_await current_device_id(ctx.device_id);
  if (!device) co_return base::unexpected(std::move(device).error());
  auto work = [custody = ctx.custody, phone = std::move(request.phone_id),
               device_id = std::move(*device)]() -> Result<ApprovedReply> {
    auto found = custody->approval_lookup(device_id, phone);
    if (!found) return base::unexpected(std::move(found).error());
    return ApprovedReply{*found};
  };
  co_return co_await run_custody(ctx.runtime, std::move(work));
}

// Does not ask for the device, so a phone can be forgotten while signed out.
boost::asio::awaitable<Result<void>> forget(Context ctx, platform::shell::CallingWindow window, PhoneRequest request) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  if (!wire::lowercase_hex_id(request.phone_id, wire::kPhonePrefix)) {
    co_return base::unexpected(PhonePairingFailure::invalid());
  }
  auto work = [custody = ctx.custody, phone = std::move(request.phone_id)]() { return custody->forget(phone); };
  co_return co_await run_custody(ctx.runtime, std::move(work));
}

// Seals one envelope for each approved phone and each reachable project. With 2 approved phones
// and 3 projects that is up to 6 envelopes; if one project is not running, the reply has 4
// envelopes and a single skip for that project, not one per phone.
boost::asio::awaitable<Result<SealReply>> seal(Context ctx, platform::shell::CallingWindow window,
                                               SealRequest request) {
  if (!main_window(window)) co_return base::unexpected(PhonePairingFailure::not_allowed());
  // Bounds the work before anything is allocated, since the sealing below grows with phones times
  // projects.
  if (request.phones.size() > kMaxSealPhones || request.projects.size() > kMaxSealProjects) {
    co_return base::unexpected(PhonePairingFailure::invalid());
  }
  // Runs parallel to request.phones: entry i is the decoded key of phone i. One bad phone refuses
  // the whole request, so the positions never shift.
  std::vector<wire::Key32> requested_keys;
  requested_keys.reserve(request.phones.size());
  for (const SealPhone& phone : request.phones) {
    auto key = wire::decode_key(phone.public_key);
    if (!wire::lowercase_hex_id(phone.phone_id, wire::kPhonePrefix) || !key) {
      co_return base::unexpected(PhonePairingFailure::invalid());
    }
    requested_keys.push_back(*key);
  }
  for (const SealProject& project : request.projects) {
    // Equal answers mean both or neither were given, and exactly one is required. The loop below
    // relies on this when it reads repository_handle_id without a test because project_key is
    // empty.
    if (project.project_key.has_value() == project.repository_handle_id.has_value() ||
        !wire::valid_project_id(project.project_id)) {
      co_return base::unexpected(PhonePairingFailure::invalid());
    }
  }
  auto device = co_await current_device_id(ctx.device_id);
  if (!device) co_return base::unexpected(std::move(device).error());
  const std::string device_id = std::move(*device);

  // A single trip to custody brings both the approved phones and the signing identity, so the
  // loops below need no further custody call.
  auto work = [custody = ctx.custody, device_id]() { return custody->seal_inputs(device_id); };
  auto inputs = co_await run_custody(ctx.runtime, std::move(work));
  if (!inputs) co_return base::unexpected(std::move(inputs).error());

  SealReply reply;
  // Requested phones approved under this device with exactly these key
  // bytes, in request order; duplicates are kept.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < request.phones.size(); ++i) {
    const auto approved_phone = inputs->phones.find(request.phones[i].phone_id);
    // The identifier alone is not enough: a known phone sent with a different key is skipped, so
    // nothing is sealed to a key that was not approved.
    if (approved_phone != inputs->phones.end() && approved_phone->second == requested_keys[i]) {
      kept.push_back(i);
    } else {
      reply.skipped.push_back(SealSkip::phone(request.phones[i].phone_id, kPhoneNotApproved));
    }
  }

  // The relay and the time are read once, so all envelopes of a reply carry the same relay and the
  // same issue time.
  const std::optional<RelayConfig> relay = ctx.relay ? ctx.relay() : kavri_daemon::launcher::configured_relay();
  const auto issued_at = issued_at_millis(ctx.clock_nanos());
  // Every envelope and its signature include the time, so without a usable one nothing can be
  // sealed and the command fails as a whole.
  if (!issued_at) co_return base::unexpected(PhonePairingFailure::clock_invalid());

  for (SealProject& project : request.projects) {
    // Tested inside the loop so that each project gets its own skip entry in the reply.
    if (!relay) {
      reply.skipped.push_back(SealSkip::project(project.project_id, kRelayUnconfigured));
      continue;
    }
    std::string key;
    if (project.project_key) {
      key = *project.project_key;
    } else {
      std::optional<fs::path> root;
      try {
        root = co_await ctx.repository_root(*project.repository_handle_id);
      } catch (...) {
        // A lookup that throws counts as a repository that was not found and costs only this
        // project.
        root.reset();
      }
      // The lookup may resume on a blocking thread: sealing goes on on the
      // runtime's own workers.
      co_await boost::asio::post(ctx.runtime.executor(), boost::asio::use_awaitable);
      if (!root) {
        reply.skipped.push_back(SealSkip::project(project.project_id, kNotFound));
        continue;
      }
      key = kavri_daemon::project_key(*root);
    }
    const auto home = ctx.daemons ? ctx.daemons->home(key) : std::nullopt;
    auto endpoint = ctx.daemons ? ctx.daemons->endpoint(key) : std::nullopt;
    // Having no daemon registry at all looks the same as a daemon that is not running.
    if (!home || !endpoint) {
      reply.skipped.push_back(SealSkip::project(project.project_id, kNotRunning));
      continue;
    }
    // The password moves into the result and lives for this round of the loop only; each plaintext
    // below gets its own clone of it.
    auto reach = daemon_reach(*home, std::move(endpoint->password), *relay);
    if (!reach) {
      reply.skipped.push_back(SealSkip::project(project.project_id, reach.error()));
      continue;
    }
    // With no approved phone this loop does nothing, yet the project's own problems have already
    // been reported above.
    for (const std::size_t i : kept) {
      const SealPhone& phone = request.phones[i];
      wire::EnvelopePlaintext plaintext{
          std::string(wire::kEnvelopeSchema), phone.phone_id,  device_id,  project.project_id,      reach->server_id,
          reach->daemon_public_key_b64,       relay->endpoint, relay->tls, reach->password.clone(), *issued_at};
      // Sealing has to come first because the signature is made over the sealed bytes, together
      // with the phone, device, project and time.
      const auto sealed = wire::seal(requested_keys[i], plaintext);
      const auto signature =
          sealed ? inputs->identity.sign_envelope(phone.phone_id, device_id, project.project_id, *issued_at, *sealed)
                 : std::nullopt;
      if (!sealed || !signature) {
        reply.skipped.push_back(SealSkip::pair(phone.phone_id, project.project_id, kSealFailed));
        continue;
      }
      reply.envelopes.push_back(SealedEnvelopeReply{phone.phone_id, project.project_id, base::base64url_encode(*sealed),
                                                    base::base64url_encode(*signature), *issued_at});
    }
  }
  co_return reply;
}

// ---------------------------------------------------------------------------
// As registered.

namespace {

// Answers -1 for a failed or unusable clock, which issued_at_millis later turns into none.
std::int64_t system_clock_nanos() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  // Seconds beyond what nanoseconds can hold are no real clock.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit works out at 9,223,372,035 seconds. Stopping one below the plain quotient leaves
  // room for the nanoseconds added next, so the sum cannot overflow.
  if (now.tv_sec < 0 || now.tv_sec > kMaxSeconds) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Builds the Context of a registered command from what the app has registered. The relay hook
// stays unset, so seal falls back to the configured relay.
Context app_context(platform::shell::Shell& app, CustodyRef custody, AuthRef auth) {
  // Registered by the set-up step before any call; the runner reports its
  // absence as the command's fault.
  if (!custody) throw std::logic_error("the phone pairing custody was never registered");
  Context ctx{app.runtime(), std::move(custody),  nullptr, nullptr, app.managed().get<kavri_daemon::KavriDaemons>(),
              nullptr,       &system_clock_nanos, nullptr};
  // The lambda owns the auth handle, so it stays valid however long the command runs. A command
  // that passes a null handle would get no device from it.
  ctx.device_id = [auth = std::move(auth)]() { return session_device_id(auth); };
  ctx.repository_root = broker::commands::repository_root_lookup(app);
  // Registered Surroundings replace the computer name and the clock, each only if it is set. The
  // values are copied into the lambdas, so a replaced clock stands still for the whole command.
  if (const auto seams = app.managed().get<Surroundings>()) {
    if (seams->raw_computer_name) {
      ctx.raw_computer_name = [name = *seams->raw_computer_name]() { return name; };
    }
    if (seams->clock_nanos) ctx.clock_nanos = [nanos = *seams->clock_nanos]() { return nanos; };
  }
  return ctx;
}

}  // namespace

// Passes no auth handle, since identity never looks up the device.
boost::asio::awaitable<Result<IdentityReply>> zorva_phone_identity(App app, platform::shell::CallingWindow window,
                                                                   CustodyRef custody) {
  Context ctx = app_context(app.get(), std::move(custody), nullptr);
  co_return co_await identity(std::move(ctx), std::move(window));
}

// Like the identity command it works without a session, hence the null auth handle.
boost::asio::awaitable<Result<std::optional<IdentityReply>>> zorva_phone_existing_identity(
    App app, platform::shell::CallingWindow window, CustodyRef custody) {
  Context ctx = app_context(app.get(), std::move(custody), nullptr);
  co_return co_await existing_identity(std::move(ctx), std::move(window));
}

// Hands over the auth handle because approve has to find the signed-in device.
boost::asio::awaitable<Result<ApprovalReply>> zorva_phone_pairing_approve(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          CustodyRef custody, AuthRef auth,
                                                                          ApproveRequest request) {
  Context ctx = app_context(app.get(), std::move(custody), std::move(auth));
  co_return co_await approve(std::move(ctx), std::move(window), std::move(request));
}

// Needs the auth handle too, as approvals are looked up under the current device.
boost::asio::awaitable<Result<ApprovedReply>> zorva_phone_approved(App app, platform::shell::CallingWindow window,
                                                                   CustodyRef custody, AuthRef auth,
                                                                   PhoneRequest request) {
  Context ctx = app_context(app.get(), std::move(custody), std::move(auth));
  co_return co_await approved(std::move(ctx), std::move(window), std::move(request));
}

// Goes without an auth handle, matching forget, which never asks for the device.
boost::asio::awaitable<Result<void>> zorva_phone_forget_phone(App app, platform::shell::CallingWindow window,
                                                              CustodyRef custody, PhoneRequest request) {
  Context ctx = app_context(app.get(), std::move(custody), nullptr);
  co_return co_await forget(std::move(ctx), std::move(window), std::move(request));
}

// Uses the fullest Context of these commands: custody, the session's device, the daemon registry,
// the repository lookup and the clock.
boost::asio::awaitable<Result<SealReply>> zorva_phone_envelopes_seal(App app, platform::shell::CallingWindow window,
                                                                     CustodyRef custody, AuthRef auth,
                                                                     SealRequest request) {
  Context ctx = app_context(app.get(), std::move(custody), std::move(auth));
  co_return co_await seal(std::move(ctx), std::move(window), std::move(request));
}

}  // namespace phone_pairing::desktop
