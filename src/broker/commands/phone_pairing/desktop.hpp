#pragma once
// The phone commands of the page: the computer's identity for a phone to
// pin, approving a phone (a signature the phone checks against that
// identity), looking an approval up, forgetting a phone, and sealing
// envelopes that let approved phones reach open projects' daemons through
// the relay. Every command refuses windows other than "main"; custody
// operations run on the blocking pool, one task each.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "broker/core/repository_access.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_daemon/launcher.hpp"
#include "phone_pairing/custody.hpp"
#include "phone_pairing/pairing.hpp"
#include "platform/shell.hpp"

namespace auth::runtime {
class NativeAuthRuntime;
}

namespace phone_pairing::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::size_t kMaxSealPhones = 64;
inline constexpr std::size_t kMaxSealProjects = 256;
inline constexpr std::size_t kMaxHomeFileBytes = 65536;

// ---------------------------------------------------------------------------
// Requests and replies.

struct IdentityReply {
  std::string identity_public_key;
  std::optional<std::string> computer_name;
};
constexpr auto json_record(base::json::Tag<IdentityReply>) {
  return base::json::record<IdentityReply>("IdentityReply")
      .field("identityPublicKey", &IdentityReply::identity_public_key)
      .field("computerName", &IdentityReply::computer_name);
}

struct ApproveRequest {
  std::string phone_id;
  std::string phone_public_key;
};
constexpr auto json_record(base::json::Tag<ApproveRequest>) {
  return base::json::record<ApproveRequest>("ApproveRequest")
      .field("phoneId", &ApproveRequest::phone_id)
      .field("phonePublicKey", &ApproveRequest::phone_public_key);
}

struct PhoneRequest {
  std::string phone_id;
};
constexpr auto json_record(base::json::Tag<PhoneRequest>) {
  return base::json::record<PhoneRequest>("PhoneRequest").field("phoneId", &PhoneRequest::phone_id);
}

struct ApprovalReply {
  std::string approval_signature;
};
constexpr auto json_record(base::json::Tag<ApprovalReply>) {
  return base::json::record<ApprovalReply>("ApprovalReply")
      .field("approvalSignature", &ApprovalReply::approval_signature);
}

struct ApprovedReply {
  bool approved = false;
};
constexpr auto json_record(base::json::Tag<ApprovedReply>) {
  return base::json::record<ApprovedReply>("ApprovedReply").field("approved", &ApprovedReply::approved);
}

struct SealPhone {
  std::string phone_id;
  std::string public_key;
};
constexpr auto json_record(base::json::Tag<SealPhone>) {
  return base::json::record<SealPhone>("SealPhone")
      .field("phoneId", &SealPhone::phone_id)
      .field("publicKey", &SealPhone::public_key);
}

// Exactly one of projectKey and repositoryHandleId (null counts as absent).
struct SealProject {
  std::string project_id;
  std::optional<std::string> project_key;
  std::optional<std::string> repository_handle_id;
};
constexpr auto json_record(base::json::Tag<SealProject>) {
  return base::json::record<SealProject>("SealProject")
      .field("projectId", &SealProject::project_id)
      .field("projectKey", &SealProject::project_key)
      .field("repositoryHandleId", &SealProject::repository_handle_id);
}

struct SealRequest {
  std::vector<SealPhone> phones;
  std::vector<SealProject> projects;
};
constexpr auto json_record(base::json::Tag<SealRequest>) {
  return base::json::record<SealRequest>("SealRequest")
      .field("phones", &SealRequest::phones)
      .field("projects", &SealRequest::projects);
}

struct SealedEnvelopeReply {
  std::string phone_id;
  std::string project_id;
  std::string ciphertext;
  std::string signature;
  std::uint64_t issued_at = 0;
};
constexpr auto json_record(base::json::Tag<SealedEnvelopeReply>) {
  return base::json::record<SealedEnvelopeReply>("SealedEnvelopeReply")
      .field("phoneId", &SealedEnvelopeReply::phone_id)
      .field("projectId", &SealedEnvelopeReply::project_id)
      .field("ciphertext", &SealedEnvelopeReply::ciphertext)
      .field("signature", &SealedEnvelopeReply::signature)
      .field("issuedAt", &SealedEnvelopeReply::issued_at);
}

// A code with its sentence, for one phone, one project or one pair.
struct SkipReason {
  std::string_view code;
  std::string_view message;
  bool operator==(const SkipReason&) const = default;
};

inline constexpr SkipReason kPhoneNotApproved{"phone_not_approved",
                                              "This computer hasn't approved that phone with that key. Pair it again."};
inline constexpr SkipReason kRelayUnconfigured{"relay_unconfigured",
                                               "This app has no relay set up, so phones can't reach its projects."};
inline constexpr SkipReason kNotFound{"not_found", "That project isn't open in Tamsel on this machine."};
inline constexpr SkipReason kNotRunning{"not_running", "The project's agent runtime isn't running on this computer."};
inline constexpr SkipReason kDaemonIdentityUnreadable{"daemon_unreadable",
                                                      "The app couldn't read the project's agent runtime's identity."};
inline constexpr SkipReason kDaemonConfigUnreadable{
    "daemon_unreadable", "The project's agent runtime has a configuration the app couldn't read."};
inline constexpr SkipReason kRelayOff{
    "relay_off", "The project's agent runtime was started without the relay. Restart it to reach it from a phone."};
inline constexpr SkipReason kRelayMismatch{
    "relay_mismatch",
    "The project's agent runtime uses another relay than this app. Restart it to reach it from a phone."};
inline constexpr SkipReason kSealFailed{"seal_failed", "The app couldn't seal that project's details for that phone."};

// phoneId and projectId are left out when absent.
struct SealSkip {
  std::optional<std::string> phone_id;
  std::optional<std::string> project_id;
  std::string code;
  std::string message;

  static SealSkip project(std::string project_id, SkipReason reason);
  static SealSkip phone(std::string phone_id, SkipReason reason);
  static SealSkip pair(std::string phone_id, std::string project_id, SkipReason reason);
};
void json_write(base::json::Writer& w, const SealSkip& skip);

struct SealReply {
  std::vector<SealedEnvelopeReply> envelopes;
  std::vector<SealSkip> skipped;
};
constexpr auto json_record(base::json::Tag<SealReply>) {
  return base::json::record<SealReply>("SealReply")
      .field("envelopes", &SealReply::envelopes)
      .field("skipped", &SealReply::skipped);
}

// ---------------------------------------------------------------------------
// Daemon home files.

// The file's bytes when it is a regular file of at most 65,536 bytes; opened
// without blocking, so a FIFO or device never holds the caller. The buffer
// wipes itself.
std::optional<base::SecretBytes> read_small(const std::filesystem::path& path);

// What a phone needs to reach a daemon. The password wipes itself.
struct DaemonReach {
  std::string server_id;
  std::string daemon_public_key_b64;
  base::SecretBytes password;
};

// Reads "config.json", "server-id" and "daemon-keypair.json" in `home` and
// checks that the daemon runs with the application's relay.
base::Expected<DaemonReach, SkipReason> daemon_reach(const std::filesystem::path& home, base::SecretBytes password,
                                                     const kavri_daemon::launcher::RelayConfig& relay);

// issuedAt from a clock reading in signed nanoseconds since the epoch: whole
// milliseconds, none before the epoch or outside 1..2^53-1.
std::optional<std::uint64_t> issued_at_millis(std::int64_t epoch_nanos) noexcept;

// ---------------------------------------------------------------------------
// Commands over their surroundings.

// The signed-in session's raw device identifier; none when signed out or
// when the session cannot be resolved.
using DeviceLookup = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
// The canonical root of a repository handle under the bound set-up context.
using RootLookup = broker::commands::RootLookup;

struct Context {
  base::Runtime& runtime;
  std::shared_ptr<custody::PhonePairingCustody> custody;
  DeviceLookup device_id;
  RootLookup repository_root;
  std::shared_ptr<kavri_daemon::KavriDaemons> daemons;
  std::function<std::optional<kavri_daemon::launcher::RelayConfig>()> relay;
  std::function<std::int64_t()> clock_nanos;
  std::function<std::optional<std::string>()> raw_computer_name;
};

// The signed-in device identifier when it is "device_" and 32 lowercase hex
// digits; signed_out otherwise.
boost::asio::awaitable<Result<std::string>> current_device_id(const DeviceLookup& lookup);
// The device identifier of the runtime's ready session, none otherwise.
boost::asio::awaitable<std::optional<std::string>> session_device_id(
    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth);

boost::asio::awaitable<Result<IdentityReply>> identity(Context ctx, platform::shell::CallingWindow window);
boost::asio::awaitable<Result<std::optional<IdentityReply>>> existing_identity(Context ctx,
                                                                               platform::shell::CallingWindow window);
boost::asio::awaitable<Result<ApprovalReply>> approve(Context ctx, platform::shell::CallingWindow window,
                                                      ApproveRequest request);
boost::asio::awaitable<Result<ApprovedReply>> approved(Context ctx, platform::shell::CallingWindow window,
                                                       PhoneRequest request);
boost::asio::awaitable<Result<void>> forget(Context ctx, platform::shell::CallingWindow window, PhoneRequest request);
boost::asio::awaitable<Result<SealReply>> seal(Context ctx, platform::shell::CallingWindow window, SealRequest request);

// Stand-ins for the computer name and the sealing clock, registered in
// managed state by test programs only; the application registers none.
struct Surroundings {
  std::optional<std::optional<std::string>> raw_computer_name;
  std::optional<std::int64_t> clock_nanos;
};

// The commands as the shell registers them.
using App = std::reference_wrapper<platform::shell::Shell>;
using CustodyRef = std::shared_ptr<custody::PhonePairingCustody>;
using AuthRef = std::shared_ptr<auth::runtime::NativeAuthRuntime>;
boost::asio::awaitable<Result<IdentityReply>> zorva_phone_identity(App app, platform::shell::CallingWindow window,
                                                                   CustodyRef custody);
boost::asio::awaitable<Result<std::optional<IdentityReply>>> zorva_phone_existing_identity(
    App app, platform::shell::CallingWindow window, CustodyRef custody);
boost::asio::awaitable<Result<ApprovalReply>> zorva_phone_pairing_approve(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          CustodyRef custody, AuthRef auth,
                                                                          ApproveRequest request);
boost::asio::awaitable<Result<ApprovedReply>> zorva_phone_approved(App app, platform::shell::CallingWindow window,
                                                                   CustodyRef custody, AuthRef auth,
                                                                   PhoneRequest request);
boost::asio::awaitable<Result<void>> zorva_phone_forget_phone(App app, platform::shell::CallingWindow window,
                                                              CustodyRef custody, PhoneRequest request);
boost::asio::awaitable<Result<SealReply>> zorva_phone_envelopes_seal(App app, platform::shell::CallingWindow window,
                                                                     CustodyRef custody, AuthRef auth,
                                                                     SealRequest request);

}  // namespace phone_pairing::desktop
