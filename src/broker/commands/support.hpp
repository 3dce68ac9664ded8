#pragma once
// Small routines that command bodies and service functions share.
// (The sidecar launch request's argument resolution joins here with its
// caller, the sidecar spawn; the default branch of a checkout with its first
// caller, the execution preparation.)

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "broker/untrusted_git.hpp"

namespace broker::commands {

inline constexpr std::string_view kLeftOutLinkAndIgnored =
    "plan_worktree_integration_left_out_link_and_ignored";
inline constexpr std::string_view kLeftOutIgnored = "plan_worktree_integration_left_out_ignored";
inline constexpr std::string_view kLeftOutLink = "plan_worktree_integration_left_out_link";

// The reason of an integration that had to leave changes out, from the kinds
// it met (in any order, repeats allowed); none when it left nothing out.
std::optional<std::string_view> left_out_reason(std::span<const untrusted_git::LeftOut> kinds);

// Shows `folder` in the file manager with "xdg-open" (looked up on this
// process's PATH), waiting for it to exit. True when revealing failed: the
// program could not be started, did not exit with status 0, or had not
// exited after kRevealTimeout (it is then stopped).
bool reveal_in_file_manager(const std::filesystem::path& folder);

inline constexpr std::chrono::minutes kRevealTimeout{2};

}  // namespace broker::commands
