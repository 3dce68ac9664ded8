#pragma once
// Reads and writes `projects` rows. Each statement runs in its own
// Db::with_conn; an operation of two statements takes the lock twice.

#include <optional>
#include <string_view>
#include <utility>

#include "larkel_core/project.hpp"
#include "larkel_storage/db.hpp"
#include "larkel_storage/error.hpp"

namespace larkel_storage::repositories::project {

class ProjectRepo {
 public:
  explicit ProjectRepo(db::Db db) : db_(std::move(db)) {}

  // Inserts the project; when its root path is already recorded, stamps that
  // project's last_opened_at instead and returns it as it was before.
  error::Result<larkel_core::project::Project> insert_or_touch(std::string_view name, std::string_view root_path,
                                                               std::string_view default_branch) const;

  // Inserts with a fresh id, ranked after every project. A root path already
  // recorded gives Conflict {"projects", "root_path"}.
  error::Result<larkel_core::project::Project> insert(std::string_view name, std::string_view root_path,
                                                      std::string_view default_branch) const;

  error::Result<std::optional<larkel_core::project::Project>> get_by_root_path(std::string_view root_path) const;
  error::Result<std::optional<larkel_core::project::Project>> get_by_id(std::string_view id) const;

  // Sets last_opened_at to now; succeeds whether or not a row matched.
  error::Result<void> update_last_opened_at(std::string_view id) const;

 private:
  db::Db db_;
};

}  // namespace larkel_storage::repositories::project
