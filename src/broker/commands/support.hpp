#pragma once
// Small routines that command bodies and service functions share.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/executables/registry.hpp"
#include "broker/git/untrusted_git.hpp"

namespace broker::commands {

inline constexpr std::string_view kSidecarArgumentNotAllowed = "sidecar_argument_not_allowed";

// The `request` of zorva_local_sidecar_spawn: a registered entry and the
// arguments asked for (none when left out).
struct SidecarLaunchRequest {
  std::string entryId;
  std::optional<std::vector<std::string>> arguments;
};
constexpr auto json_record(base::json::Tag<SidecarLaunchRequest>) {
  return base::json::record<SidecarLaunchRequest>("SidecarLaunchRequest")
      .field("entryId", &SidecarLaunchRequest::entryId)
      .field("arguments", &SidecarLaunchRequest::arguments);
}

// What to start: the verified program and its argument vector (the program's
// path text, then the requested arguments in order).
struct ResolvedLaunch {
  std::string program;
  std::vector<std::string> argv;
};

// The entry a launch request names, checked against the registry: it must
// be registered ("registry_entry_not_registered") and every argument must be
// byte-for-byte one of its allowed arguments ("sidecar_argument_not_allowed").
// The caller holds the broker state mutex.
base::Expected<const registry::RegisteredExecutable*, std::string> launch_entry(
    const registry::ExecutableRegistry& registry, const SidecarLaunchRequest& request);

// The checks of launch_entry, then the entry's verification, made earlier
// without the broker state mutex by registry::verify_registered of a copy of
// the entry that the caller found still equal to the registered one: its
// failure (the registry's reason), or the entry's pin mismatch reason when
// the verified file changed since. Starts nothing; the caller holds the
// broker state mutex.
base::Expected<ResolvedLaunch, std::string> resolve_registry_argv(
    const registry::ExecutableRegistry& registry, const SidecarLaunchRequest& request,
    const base::Expected<registry::VerifiedExecutable, registry::RegistryError>& verification);

inline constexpr std::string_view kLeftOutLinkAndIgnored = "plan_worktree_integration_left_out_link_and_ignored";
inline constexpr std::string_view kLeftOutIgnored = "plan_worktree_integration_left_out_ignored";
inline constexpr std::string_view kLeftOutLink = "plan_worktree_integration_left_out_link";

// The reason of an integration that had to leave changes out, from the kinds
// it met (in any order, repeats allowed); none when it left nothing out.
std::optional<std::string_view> left_out_reason(std::span<const untrusted_git::LeftOut> kinds);

// Shows `folder` in the file manager with "xdg-open" (looked up on this
// process's PATH). True when revealing failed: the program could not be
// started or exited with another status than 0. One still running after
// `wait` counts as revealed (an opener may stay with the file manager) and
// is reaped in the background.
bool reveal_in_file_manager(const std::filesystem::path& folder,
                            std::chrono::milliseconds wait = std::chrono::seconds(10));

// The default branch of the repository that contains `folder`: origin's HEAD
// without "origin/", else "main", else "master"; "main" whenever the folder
// is in no repository or git cannot tell. Never fails. Its git runs are
// hardened like every run on a user's checkout.
boost::asio::awaitable<std::string> default_branch_for(std::filesystem::path folder);

}  // namespace broker::commands
