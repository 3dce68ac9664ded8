#pragma once
// One row of the workspace store's `projects` table: a repository root the
// user has opened.

#include <optional>
#include <string>

namespace larkel_core::project {

struct Project {
  std::string id;                             // random UUID, 36 lowercase characters
  std::string name;                           // display name given at insert
  std::string root_path;                      // repository root; unique over all projects
  std::string default_branch;                 // default branch given at insert
  std::string created_at;                     // RFC 3339 time of insert
  std::optional<std::string> last_opened_at;  // time of the last touch
  double sort_order = 0.0;                    // display rank; 0 means not ranked yet

  bool operator==(const Project&) const = default;
};

}  // namespace larkel_core::project
