#pragma once
// The daemon commands of the page: ensure (start or adopt a project's daemon
// and register it), status, stop, the execution mode and the rotation of the
// daemon passwords. Each runs as a task; the launcher runs on the blocking
// pool while the task waits without holding a lock of the daemon table. All
// five refuse every window but "main".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "broker/core/repository_access.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_daemon/launcher.hpp"
#include "platform/shell.hpp"

namespace kavri_daemon::commands {

inline constexpr std::string_view kNotAllowedMessage = "This window can't run agents.";
inline constexpr std::string_view kRestartedReason = "the runtime restarted";
inline constexpr std::string_view kStoppedReason = "the runtime was stopped";

struct EnsureRequest {
  std::string repository_handle_id;
};
constexpr auto json_record(base::json::Tag<EnsureRequest>) {
  return base::json::record<EnsureRequest>("EnsureRequest")
      .field("repositoryHandleId", &EnsureRequest::repository_handle_id);
}

// {"projectKey": ...} or {"repositoryHandleId": ...} (each also as a
// one-element array, read as the first form), never both.
struct StatusRequest {
  enum class Form { project_key, repository_handle };
  Form form = Form::project_key;
  std::string value;
};
base::Expected<StatusRequest, std::string> json_read(base::json::Tag<StatusRequest>, const nlohmann::json& j);

struct ProjectRequest {
  std::string project_key;
};
constexpr auto json_record(base::json::Tag<ProjectRequest>) {
  return base::json::record<ProjectRequest>("ProjectRequest").field("projectKey", &ProjectRequest::project_key);
}

struct ModeRequest {
  std::string repository_handle_id;
  std::string mode;
};
constexpr auto json_record(base::json::Tag<ModeRequest>) {
  return base::json::record<ModeRequest>("ModeRequest")
      .field("repositoryHandleId", &ModeRequest::repository_handle_id)
      .field("mode", &ModeRequest::mode);
}

// "notice" and "warning" are left out when absent.
struct EnsureReply {
  std::string project_key;
  bool started = false;
  launcher::ExecutionMode execution_mode = launcher::ExecutionMode::none;
  std::optional<std::string> notice;
  std::optional<std::string> warning;
};
void json_write(base::json::Writer& w, const EnsureReply& reply);

// The project root of a repository handle under the current repository
// set-up context, or nothing (whatever the reason).
using RootLookup = broker::commands::RootLookup;

// What the command bodies work with.
struct Context {
  base::Runtime& runtime;
  std::shared_ptr<KavriDaemons> daemons;
  RootLookup repository_root;
  std::chrono::milliseconds heartbeat_period = Lease::kHeartbeatPeriod;
  std::chrono::milliseconds launcher_bound = launcher::kLauncherTimeBound;
};

// Runs the launcher's `op` for `root` on the blocking pool and returns its
// standard output.
boost::asio::awaitable<Result<std::string>> launch(Context ctx, std::filesystem::path root, launcher::DaemonOp op);

boost::asio::awaitable<Result<EnsureReply>> ensure(Context ctx, platform::shell::CallingWindow window,
                                                   EnsureRequest request);
boost::asio::awaitable<Result<launcher::Status>> status(Context ctx, platform::shell::CallingWindow window,
                                                        StatusRequest request);
boost::asio::awaitable<Result<launcher::Stopped>> stop(Context ctx, platform::shell::CallingWindow window,
                                                       ProjectRequest request);
boost::asio::awaitable<Result<launcher::ModeReply>> mode_set(Context ctx, platform::shell::CallingWindow window,
                                                             ModeRequest request);
boost::asio::awaitable<Result<launcher::ForgottenReply>> rotate_passwords(Context ctx,
                                                                          platform::shell::CallingWindow window);

// ---------------------------------------------------------------------------
// The proxy commands: the page opens a connection to a project's daemon,
// queues frames on it and ends it; everything the daemon sends, and the end,
// reaches the page on the channel given to connect.

inline constexpr std::string_view kNotRunningMessage =
    "The project's agent runtime isn't running. Open the project again to start it.";
inline constexpr std::string_view kEitherFrameMessage = "A frame is either text or binary.";
inline constexpr std::string_view kUnreadableFrameMessage = "That frame couldn't be read.";

// Exactly one of `text` and `base64` (standard, padded) is expected; null
// counts as absent.
struct SendRequest {
  std::string connection_id;
  std::optional<std::string> text;
  std::optional<std::string> base64;
};
constexpr auto json_record(base::json::Tag<SendRequest>) {
  return base::json::record<SendRequest>("SendRequest")
      .field("connectionId", &SendRequest::connection_id)
      .field("text", &SendRequest::text)
      .field("base64", &SendRequest::base64);
}

// A code outside 3000..4999 (or none) closes with 1000; no reason: "".
struct DisconnectRequest {
  std::string connection_id;
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
};
constexpr auto json_record(base::json::Tag<DisconnectRequest>) {
  return base::json::record<DisconnectRequest>("DisconnectRequest")
      .field("connectionId", &DisconnectRequest::connection_id)
      .field("code", &DisconnectRequest::code)
      .field("reason", &DisconnectRequest::reason);
}

struct ConnectReply {
  std::string connection_id;
};
constexpr auto json_record(base::json::Tag<ConnectReply>) {
  return base::json::record<ConnectReply>("ConnectReply").field("connectionId", &ConnectReply::connection_id);
}

// Registers the connection and starts its proxy task (detached, on the
// runtime) before replying; the task removes the entry when it ends.
boost::asio::awaitable<Result<ConnectReply>> connect(Context ctx, platform::shell::CallingWindow window,
                                                     ProjectRequest request, platform::shell::Channel channel);
// Queues one frame; does not wait for the daemon.
boost::asio::awaitable<Result<void>> send(Context ctx, platform::shell::CallingWindow window, SendRequest request);
// Removes the connection, then queues its close; an unknown id changes
// nothing.
boost::asio::awaitable<Result<void>> disconnect(Context ctx, platform::shell::CallingWindow window,
                                                DisconnectRequest request);

// The commands as the shell registers them: the table from managed state,
// handles resolved by the repository service.
using App = std::reference_wrapper<platform::shell::Shell>;
boost::asio::awaitable<Result<EnsureReply>> zorva_kavri_daemon_ensure(App app, platform::shell::CallingWindow window,
                                                                      EnsureRequest request);
boost::asio::awaitable<Result<launcher::Status>> zorva_kavri_daemon_status(App app,
                                                                           platform::shell::CallingWindow window,
                                                                           StatusRequest request);
boost::asio::awaitable<Result<launcher::Stopped>> zorva_kavri_daemon_stop(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          ProjectRequest request);
boost::asio::awaitable<Result<launcher::ModeReply>> zorva_kavri_project_mode_set(platform::shell::CallingWindow window,
                                                                                 App app, ModeRequest request);
boost::asio::awaitable<Result<launcher::ForgottenReply>> zorva_phone_rotate_daemon_passwords(
    App app, platform::shell::CallingWindow window);

// The proxy commands as registered.
boost::asio::awaitable<Result<ConnectReply>> zorva_kavri_connect(App app, platform::shell::CallingWindow window,
                                                                 ProjectRequest request,
                                                                 platform::shell::Channel channel);
boost::asio::awaitable<Result<void>> zorva_kavri_send(App app, platform::shell::CallingWindow window,
                                                      SendRequest request);
boost::asio::awaitable<Result<void>> zorva_kavri_disconnect(App app, platform::shell::CallingWindow window,
                                                            DisconnectRequest request);

}  // namespace kavri_daemon::commands
