#pragma once
// The start-up sequence: everything the process does, from the invocation
// check to the end of the shell's event loop, for any shell implementation.
// run() uses it with the application's shell; the test harness with the
// headless one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell_context.hpp"
#include "base/expected.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace app::startup {

inline constexpr int kShellBuildFailedStatus = 1;
inline constexpr int kContextFailedStatus = 101;
inline constexpr std::string_view kShellBuildFailedLine = "Tamsel Zorva failed to start.\n";
inline constexpr std::string_view kContextThreadFailedLine = "unable to create thread with 8MiB stack\n";
inline constexpr std::string_view kContextPanickedLine = "the generated shell context panicked during creation\n";
inline constexpr std::size_t kContextThreadStackBytes = 8388608;

// Builds the shell from its parts; the failure text is not shown to anyone.
using ShellBuilder =
    std::function<base::Expected<std::unique_ptr<platform::shell::Shell>, std::string>(platform::shell::ShellParts)>;

// What a test program may put in place of the set-up step's own look-ups.
// The application passes none; it never reads any setting that would fill
// these.
struct SetupSeams {
  // The shipped sidecar host path to use (none inside: no sidecar host)
  // instead of looking beside the running executable.
  std::optional<std::optional<std::filesystem::path>> sidecar_host;
  // The root-secret keepers to use instead of the keychain.
  broker::commands::RootSecretStoreFactory root_secret_store;
  // The only certificate authority the sign-in runtime's HTTPS client
  // trusts, in place of the system store.
  std::optional<std::string> https_ca_file;
  // The browsers attested sessions look for, in place of the installed
  // Chromium-family browsers at their usual paths.
  std::optional<std::vector<std::filesystem::path>> browser_candidates;
  // The program that opens pages in the user's browser, in place of
  // "/usr/bin/xdg-open".
  std::optional<std::string> browser_opener;
  // The user record and fixed folders harness detection uses, in place of
  // the real ones.
  std::optional<broker::harness_detection::DetectionSources> harness_detection;
  // How long an agent sign-in may run, in place of its fixed deadline.
  std::optional<std::chrono::milliseconds> agent_sign_in_deadline;
  // The computer's raw name phone pairing shows (none inside: no name), and
  // the sealing clock in signed nanoseconds since the epoch, in place of the
  // machine's.
  std::optional<std::optional<std::string>> computer_name;
  std::optional<std::int64_t> phone_clock_nanos;
};

// The text that ends set-up when the broker state mutex is found poisoned as
// the installation identifier is read back from it.
inline constexpr std::string_view kBrokerStateUnavailableText = "broker state unavailable during setup";

// "tamsel-zorva-sidecar-host" in the folder of `executable` when that file
// exists, else none.
std::optional<std::filesystem::path> sidecar_host_beside(const std::filesystem::path& executable);

// Runs the whole sequence with `args` (the arguments after the program path)
// and returns the exit status: 0 when the event loop ended normally, 1 when
// the shell could not be built, 2 for a refused invocation, 101 when the
// generated context or the set-up step failed. Each failure has printed its
// line on standard error.
int start(std::span<const std::string> args, const ShellBuilder& build_shell, const SetupSeams& seams = {});

// Builds the generated shell context on a thread of its own with an 8 MiB
// stack, joined at once. The failure is the line to print.
base::Expected<shell_context::ShellContext, std::string_view> build_context();
// The same with another builder, run on that thread (tests look at the
// thread from inside).
base::Expected<shell_context::ShellContext, std::string_view> build_context(
    const std::function<shell_context::ShellContext()>& build);

// What the shell is given of the generated context: the application's
// facts, its pages served from the embedded table under the page policy, the
// default icon, the permission check over the context's table, and the
// diagnostics log for the shell's own lines. The windows stay with the
// caller (the set-up step creates them).
platform::shell::ShellConfig shell_config(shell_context::ShellContext context);

// The set-up step: runs once on the main thread when the event loop is
// ready. `windows` are the configured windows (empty for a callback-only
// launch), `callback_only` the invocation check's verdict.
base::Expected<void, std::string> setup(platform::shell::Shell& shell,
                                        const std::vector<platform::shell::WindowConfig>& windows, bool callback_only,
                                        const SetupSeams& seams = {});

}  // namespace app::startup
