/*
 * Builds a git child's arguments and environment step by step, and gives the failure kinds their
 * fixed texts. git_command makes the base; callers then append arguments, environment changes and
 * input through setters that return the same object. Nothing touches the real environment: changes
 * are kept in a list in call order, and environment() replays them over a fresh copy. env_value()
 * answers for one variable from that same list, so the two must keep agreeing that the last change
 * wins.
 */
#include "broker/git/git_vocabulary.hpp"

#include <algorithm>

namespace broker::worktree_catalog {

std::string_view WorktreeCatalogError::text() const noexcept {
  switch (kind_) {
    case Kind::invalid:
      return "plan_worktree_invalid";
    case Kind::catalog_unavailable:
      return "plan_worktree_catalog_unavailable";
    case Kind::git_failed:
      return "plan_worktree_git_failed";
    case Kind::storage_failed:
      return "plan_worktree_storage_failed";
    case Kind::preserved_partial:
      return "plan_worktree_preserved_partial";
    case Kind::catalog_mismatch:
      return "plan_worktree_catalog_mismatch";
    case Kind::git_untrusted:
      return "plan_worktree_git_untrusted";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "plan_worktree_git_failed";
}

bool valid_oid(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

GitCommand& GitCommand::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

GitCommand& GitCommand::args(std::span<const std::string> list) {
  args_.insert(args_.end(), list.begin(), list.end());
  return *this;
}

GitCommand& GitCommand::args(std::initializer_list<std::string_view> list) {
  for (auto a : list) args_.emplace_back(a);
  return *this;
}

GitCommand& GitCommand::set_env(std::string name, std::string value) {
  env_.push_back({std::move(name), std::move(value)});
  return *this;
}

GitCommand& GitCommand::remove_env(std::string name) {
  env_.push_back({std::move(name), std::nullopt});
  return *this;
}

GitCommand& GitCommand::stdin_bytes(std::string bytes) {
  stdin_ = std::move(bytes);
  return *this;
}

std::vector<std::string> GitCommand::argv() const {
  // The overrides come first because git accepts "-c" settings only before the subcommand, which
  // is among the caller's arguments.
  std::vector<std::string> all = overrides_;
  all.insert(all.end(), args_.begin(), args_.end());
  return all;
}

std::optional<std::string> GitCommand::env_value(std::string_view name, bool* inherited) const {
  // Walks backwards so that the first match is the last change made. After set_env("LANG", "C")
  // and remove_env("LANG") the result is none with `inherited` false, while an untouched name
  // gives none with `inherited` true.
  for (auto it = env_.rbegin(); it != env_.rend(); ++it) {
    if (it->name == name) {
      if (inherited) *inherited = false;
      return it->value;
    }
  }
  if (inherited) *inherited = true;
  return std::nullopt;
}

platform::process::Environment GitCommand::environment() const {
  auto env = platform::process::current_environment();
  for (const auto& change : env_) {
    if (change.value) {
      env[change.name] = *change.value;
    } else {
      env.erase(change.name);
    }
  }
  return env;
}

GitCommand git_command(const std::filesystem::path& folder) {
  GitCommand cmd;
  cmd.folder_ = folder;
  // The count of 1 makes git read just the pair numbered 0; a further pair needs number 1 and a
  // count of 2. GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE are removed because inherited values
  // would point git away from `folder`.
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_TERMINAL_PROMPT", "0")
      .set_env("GIT_OPTIONAL_LOCKS", "0")
      .set_env("GIT_PAGER", "cat")
      .set_env("LANG", "C")
      .set_env("LC_ALL", "C")
      .set_env("GIT_CONFIG_COUNT", "1")
      .set_env("GIT_CONFIG_KEY_0", "core.longpaths")
      .set_env("GIT_CONFIG_VALUE_0", "true")
      .remove_env("GIT_CONFIG_PARAMETERS")
      .remove_env("GIT_DIR")
      .remove_env("GIT_WORK_TREE")
      .remove_env("GIT_INDEX_FILE");
  cmd.overrides_ = {"-c", "core.fsmonitor=false", "-c", "commit.gpgsign=false"};
  return cmd;
}

}  // namespace broker::worktree_catalog
