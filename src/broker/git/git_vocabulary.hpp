#pragma once
// The shared vocabulary of git runs against a user's checkout: the failure
// type, the object id check and the base git command every run starts from.
// The worktree catalog and the hardened runner both speak it; it sits below
// both so that neither includes the other for it.
//
// A GitCommand can only be started by the hardened runner of
// broker::untrusted_git (see untrusted_git.hpp): it has no way to turn itself
// into a child process, so no caller can start git around the runner's
// checks.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "platform/process.hpp"

namespace broker::untrusted_git {
struct CommandAccess;
class Repository;
enum class LeftOut : std::uint8_t;
}  // namespace broker::untrusted_git

namespace broker::worktree_catalog {

class WorktreeCatalogError {
 public:
  enum class Kind : std::uint8_t {
    invalid,
    catalog_unavailable,
    git_failed,
    storage_failed,
    preserved_partial,
    catalog_mismatch,
    git_untrusted,
  };

  constexpr WorktreeCatalogError() noexcept = default;
  constexpr WorktreeCatalogError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a reason is its kind

  constexpr Kind kind() const noexcept { return kind_; }
  // The display text, which callers pass on unchanged as a command failure.
  std::string_view text() const noexcept;
  std::string reason() const { return std::string(text()); }

  bool operator==(const WorktreeCatalogError&) const = default;

 private:
  Kind kind_ = Kind::git_failed;
};

// A failed result of that kind.
inline base::Unexpected<WorktreeCatalogError> fail(WorktreeCatalogError::Kind kind) {
  return base::unexpected(WorktreeCatalogError(kind));
}

// True exactly for 40 or 64 characters of 0-9 and a-f.
bool valid_oid(std::string_view text) noexcept;

// A git child to be: arguments, working folder, changes to the inherited
// environment (applied in order, a later change of one variable replacing an
// earlier one) and standard input.
class GitCommand {
 public:
  struct EnvChange {
    std::string name;
    std::optional<std::string> value;  // none: removed
    bool operator==(const EnvChange&) const = default;
  };

  GitCommand& arg(std::string a);
  GitCommand& args(std::span<const std::string> list);
  GitCommand& args(std::initializer_list<std::string_view> list);
  GitCommand& set_env(std::string name, std::string value);
  GitCommand& remove_env(std::string name);
  // Standard input: the null device unless set.
  GitCommand& stdin_bytes(std::string bytes);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  // Everything after the program name: our configuration overrides, then the
  // caller's arguments.
  std::vector<std::string> argv() const;
  const std::vector<std::string>& caller_args() const noexcept { return args_; }
  const std::vector<EnvChange>& env_changes() const noexcept { return env_; }
  // The final value of `name` after the changes (none: removed or unset by
  // the changes; `inherited` tells whether the inherited value is used).
  std::optional<std::string> env_value(std::string_view name, bool* inherited = nullptr) const;
  // The inherited environment with the changes applied.
  platform::process::Environment environment() const;
  bool hardened() const noexcept { return hardened_; }

 private:
  friend GitCommand git_command(const std::filesystem::path& folder);
  friend struct untrusted_git::CommandAccess;
  GitCommand() = default;

  std::filesystem::path folder_;
  std::vector<std::string> overrides_;  // "-c" pairs of the base, hardening and private folder
  std::vector<std::string> args_;
  std::vector<EnvChange> env_;
  std::optional<std::string> stdin_;
  bool hardened_ = false;
  bool own_configuration_ = false;  // git reads only configuration we wrote
};

// The base command: "git" from the inherited PATH, in `folder`, standard
// input the null device, system configuration, prompts and optional locks
// off, a fixed pager and locale, fsmonitor and commit signing off.
GitCommand git_command(const std::filesystem::path& folder);

}  // namespace broker::worktree_catalog
