#pragma once
// The agent runtime's launcher: a node script named by the runtime manifest
// that starts, finds, stops and configures the per-project daemons. Every
// management operation is one run of it with a fixed command line; it
// answers with one JSON value on standard output (standard error and exit
// status are not used). This module finds it, builds its command lines and
// environment, runs it and reads its answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "kavri_daemon/daemon.hpp"

namespace kavri_daemon::launcher {

inline constexpr std::string_view kManifestName = "bundled-runtime.json";

inline constexpr std::string_view kNotSetUpMessage =
    "Tamsel's agent runtime isn't set up on this machine. Run \"tamsel setup runtime\", then try again.";
inline constexpr std::string_view kCannotRunMessage =
    "Tamsel's agent runtime couldn't be run. Run \"tamsel setup runtime\" to set it up again.";
inline constexpr std::string_view kProjectMissingMessage = "That project couldn't be found on this machine.";
inline constexpr std::string_view kBadChoiceMessage = "That choice isn't available for this project.";
inline constexpr std::string_view kUnreadableMessage =
    "Tamsel's agent runtime gave an answer the app couldn't read. Run \"tamsel setup runtime\" to set it "
    "up again.";
inline constexpr std::string_view kNotLoopbackMessage =
    "Tamsel's agent runtime started somewhere the app won't connect to. Run \"tamsel setup runtime\" to "
    "set it up again.";
inline constexpr std::string_view kSilentRefusalMessage = "Tamsel's agent runtime couldn't start, and didn't say why.";
inline constexpr std::string_view kRunFailedMessage = "The app couldn't run Tamsel's agent runtime.";

// A launcher run that has not ended after this long has its process group
// killed and fails like a run that could not complete.
inline constexpr std::chrono::milliseconds kLauncherTimeBound{std::chrono::seconds(300)};
// Standard output beyond this many bytes is no answer: the run is killed.
inline constexpr std::size_t kMaxLauncherOutput = 1024 * 1024;

// The "tamsel" member of the manifest.
struct ManifestTamsel {
  std::filesystem::path node;
  std::filesystem::path cli;
};
struct Manifest {
  ManifestTamsel tamsel;
};

struct LauncherCommand {
  std::filesystem::path program;       // the manifest's node executable
  std::vector<std::string> arguments;  // the cli script first
};

struct RelayConfig {
  std::string endpoint;  // "host:port", trimmed
  bool tls = true;

  bool operator==(const RelayConfig&) const = default;
};

enum class ExecutionMode { os_sandbox, none };
constexpr auto json_enum(base::json::Tag<ExecutionMode>) {
  return base::json::enumeration<ExecutionMode>("ExecutionMode")
      .value(ExecutionMode::os_sandbox, "os_sandbox")
      .value(ExecutionMode::none, "none");
}

// The daemon operations that name a project.
enum class DaemonOp { ensure, stop, status };
std::string_view op_name(DaemonOp op);

// A verified ensure answer.
struct Ensured {
  std::string listen;  // as the launcher wrote it
  base::SecretBytes password;
  std::string started_at;
  bool started = false;
  ExecutionMode execution_mode = ExecutionMode::none;
  std::filesystem::path clients;
  std::optional<std::string> notice;   // absent when blank
  std::optional<std::string> warning;  // absent when blank
};

// The status answer, also the status command's reply ("startedAt" is left
// out when absent).
struct Status {
  bool running = false;
  std::optional<std::string> execution_mode;
  std::optional<std::string> started_at;

  static std::optional<Status> from_answer(const nlohmann::json& answer);
};
void json_write(base::json::Writer& w, const Status& status);

struct Stopped {
  bool stopped = false;

  static std::optional<Stopped> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<Stopped>) {
  return base::json::record<Stopped>("Stopped").field("stopped", &Stopped::stopped);
}

struct ModeReply {
  std::string execution_mode;
  bool chosen = false;

  static std::optional<ModeReply> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<ModeReply>) {
  return base::json::record<ModeReply>("ModeReply")
      .field("executionMode", &ModeReply::execution_mode)
      .field("chosen", &ModeReply::chosen);
}

struct ForgottenReply {
  std::uint32_t forgotten = 0;

  static std::optional<ForgottenReply> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<ForgottenReply>) {
  return base::json::record<ForgottenReply>("ForgottenReply").field("forgotten", &ForgottenReply::forgotten);
}

// Refusal codes passed on for ensure, status and stop.
inline constexpr std::string_view kDaemonCodes[] = {"busy", "mode_refused", "start_failed", "runtime_missing",
                                                    "sandbox_unavailable"};
inline constexpr std::string_view kSetModeCodes[] = {"bad_usage", "mode_unwritable", "runtime_missing"};
inline constexpr std::string_view kForgetCodes[] = {"runtime_missing"};

// Selects the manifest in `resources`/runtime when it is an existing file
// and none is selected yet; true when this call selected it. The selection
// holds for the rest of the run: the home manifest is then never read.
bool use_shipped_runtime(const std::filesystem::path& resources);
// The selected shipped manifest, if any.
std::optional<std::filesystem::path> shipped_manifest();
// Clears the selection. Tests only.
void reset_shipped_runtime_for_testing();

// Every later launcher run gets the environment entry `name`=`value` (in
// place of one of that name it would inherit), and so do the daemons it
// starts and the agents they run: the application's crash recovery knows
// its own agent processes by it. An empty name gives the runs none.
void use_agent_mark(std::string name, std::string value);

// The node executable and the cli script of the selected manifest (shipped,
// else ~/.tamsel/tools); both absolute existing files.
Result<std::pair<std::filesystem::path, std::filesystem::path>> runtime_cli(const std::filesystem::path& home);

Result<LauncherCommand> launcher_command(const std::filesystem::path& home, DaemonOp op,
                                         const std::filesystem::path& project);
Result<LauncherCommand> set_mode_command(const std::filesystem::path& home, const std::filesystem::path& project,
                                         std::string_view mode);
Result<LauncherCommand> agent_login_command(const std::filesystem::path& home, std::string_view operation,
                                            std::optional<std::string_view> provider);
Result<LauncherCommand> forget_passwords_command(const std::filesystem::path& home);

// The relay the launcher hands to phones: TAMSEL_ZORVA_RELAY_ENDPOINT when
// not blank, else the built-in relay; none when that text is not a plain
// "host:port". TLS is off only for TAMSEL_ZORVA_RELAY_TLS "0".
std::optional<RelayConfig> configured_relay();

// The launcher child's whole environment: ours without the variables that
// could change how node or the runtime behaves, plus the shipped manifest,
// the relay setting and the agent mark (use_agent_mark).
std::vector<std::pair<std::string, std::string>> launcher_env();

// Runs the command (in a process group of its own, standard input and error
// on the null device) to its end and returns its standard output. Blocks;
// call it on the blocking pool.
Result<std::string> run_launcher(const LauncherCommand& command,
                                 std::chrono::milliseconds time_bound = kLauncherTimeBound);

// The answer object when "ok" is true. A refusal ("ok" false) keeps its
// "code" when it is one of `accepted` and takes `default_code` otherwise;
// anything else is the unreadable-answer failure.
Result<nlohmann::json> answer_object(std::string_view output, std::span<const std::string_view> accepted,
                                     std::string_view default_code = "start_failed");

// Reads an answer of type T (which provides from_answer).
template <class T>
Result<T> parse_answer(std::string_view output, std::span<const std::string_view> accepted,
                       std::string_view default_code = "start_failed") {
  auto object = answer_object(output, accepted, default_code);
  if (!object) return base::unexpected(std::move(object).error());
  auto record = T::from_answer(*object);
  if (!record) return base::unexpected(KavriFailure::make("start_failed", kUnreadableMessage));
  return std::move(*record);
}

Result<Ensured> parse_ensured(std::string_view output);
Result<Status> parse_status(std::string_view output);
Result<Stopped> parse_stopped(std::string_view output);

}  // namespace kavri_daemon::launcher
