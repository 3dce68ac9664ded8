#pragma once
// The daemon commands of the page: ensure (start or adopt a project's daemon
// and register it), status, stop, the execution mode and the rotation of the
// daemon passwords. Each runs as a task; the launcher runs on the blocking
// pool while the task waits without holding a lock of the daemon table. All
// five refuse every window but "main".

#include <chrono>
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
#include "kavri_daemon.hpp"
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
using RootLookup =
    std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(std::string handle)>;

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
boost::asio::awaitable<Result<launcher::ModeReply>> zorva_kavri_project_mode_set(
    platform::shell::CallingWindow window, App app, ModeRequest request);
boost::asio::awaitable<Result<launcher::ForgottenReply>> zorva_phone_rotate_daemon_passwords(
    App app, platform::shell::CallingWindow window);

}  // namespace kavri_daemon::commands
