#pragma once
// The per-project scripts file ".larkel/scripts.toml" at the top of a working
// tree: lifecycle scripts for its workspaces. The file is optional and
// advisory; a missing, unreadable or malformed file means no scripts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkel_settings::project_scripts {

enum class ScriptKind { Setup, Run, Cleanup };

struct ProjectScripts {
  std::optional<std::string> setup;  // exactly as written in the file
  std::optional<std::string> run;
  std::optional<std::string> cleanup;
  bool auto_setup = false;
  std::vector<std::string> default_tabs;

  // The script with white space trimmed at both ends; none when the key is
  // absent or holds only white space.
  std::optional<std::string> script(ScriptKind kind) const;

  bool operator==(const ProjectScripts&) const = default;
};

// Never fails. A file that cannot be read (missing, not a regular file, not
// UTF-8) gives the defaults silently; invalid TOML, a duplicate key or a
// known key of the wrong type gives the defaults and a warning diagnostic
// "scripts.toml parse failed; ignoring per-project lifecycle scripts" with
// the fields `path` and `err`. Unknown keys are ignored.
ProjectScripts load_for_project(const std::filesystem::path& worktree);

}  // namespace larkel_settings::project_scripts
