/*
 * Picks the reason for left-out changes, checks sidecar launches against the executable registry,
 * opens folders on the desktop and finds a default branch. The two launch functions build on each
 * other: resolve_registry_argv repeats launch_entry before it looks at a verification made
 * earlier, so a caller can release its lock between the two. The other helpers are independent of
 * them.
 */
#include "broker/commands/support.hpp"

#include <algorithm>

#include "broker/git/worktree_catalog.hpp"
#include "platform/process.hpp"

namespace broker::commands {

std::optional<std::string_view> left_out_reason(std::span<const untrusted_git::LeftOut> kinds) {
  const auto has = [&](untrusted_git::LeftOut kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  const bool link = has(untrusted_git::LeftOut::link_out);
  const bool ignored = has(untrusted_git::LeftOut::ignored_on_disk);
  // The combination is tested first, or a single-kind test would hide it: link_out,
  // ignored_on_disk, link_out gives kLeftOutLinkAndIgnored.
  if (link && ignored) return kLeftOutLinkAndIgnored;
  if (ignored) return kLeftOutIgnored;
  if (link) return kLeftOutLink;
  return std::nullopt;
}

base::Expected<const registry::RegisteredExecutable*, std::string> launch_entry(
    const registry::ExecutableRegistry& registry, const SidecarLaunchRequest& request) {
  const registry::RegisteredExecutable* entry = registry.entry(request.entryId);
  if (entry == nullptr)
    return base::unexpected(registry::RegistryError(registry::RegistryError::EntryNotRegistered).reason());
  // Left-out arguments and an empty list both pass, since there is nothing to compare.
  if (request.arguments) {
    for (const std::string& argument : *request.arguments) {
      if (std::find(entry->allowedArguments.begin(), entry->allowedArguments.end(), argument) ==
          entry->allowedArguments.end()) {
        return base::unexpected(std::string(kSidecarArgumentNotAllowed));
      }
    }
  }
  return entry;
}

base::Expected<ResolvedLaunch, std::string> resolve_registry_argv(
    const registry::ExecutableRegistry& registry, const SidecarLaunchRequest& request,
    const base::Expected<registry::VerifiedExecutable, registry::RegistryError>& verification) {
  auto entry = launch_entry(registry, request);
  // Entry and argument failures come before a failed verification, so they win when both apply.
  if (!entry) return base::unexpected(std::move(entry).error());
  if (!verification) return base::unexpected(verification.error().reason());
  if (auto same = registry::still_verified(**entry, *verification); !same) {
    return base::unexpected(same.error().reason());
  }
  ResolvedLaunch launch;
  launch.program = (*entry)->launch_path(verification->canonical_path);
  // One slot is for the program itself: two requested arguments reserve three.
  launch.argv.reserve(1 + (request.arguments ? request.arguments->size() : 0));
  launch.argv.push_back(launch.program);
  if (request.arguments) launch.argv.insert(launch.argv.end(), request.arguments->begin(), request.arguments->end());
  return launch;
}

bool reveal_in_file_manager(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  // Debian's `open` is openvt (it starts a program on a virtual console), so
  // the desktop's opener is named explicitly.
  platform::process::Command command;
  command.program = "xdg-open";
  command.args = {folder.string()};
  command.environment = platform::process::current_environment();
  command.stdin_mode = platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::null();
  command.stderr_sink = platform::process::OutputSink::null();
  auto child = platform::process::spawn(command);
  if (!child) return true;
  auto status = child->wait(wait);
  // The result means failure, so exit status 0 gives false.
  if (status) return !status->success();
  // No status within the wait means the opener is still running. If it cannot be detached it is
  // stopped instead, and the call still returns false.
  if (!child->detach()) (void)child->terminate(platform::process::kDefaultStopBudget);
  return false;
}

boost::asio::awaitable<std::string> default_branch_for(std::filesystem::path folder) {
  auto branch = co_await worktree_catalog::repository_default_branch(std::move(folder));
  co_return branch ? std::move(*branch) : std::string("main");
}

}  // namespace broker::commands
