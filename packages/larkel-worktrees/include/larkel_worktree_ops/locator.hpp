#pragma once
// Where the worktree of a workspace lives, and whether an occupied folder at
// that place is one a workspace creation may take back.

#include <filesystem>
#include <string>
#include <string_view>

#include "larkel_core/project.hpp"
#include "larkel_git/expected.hpp"

namespace larkel_worktree_ops::locator {

// data_dir / "projects" / project_id / "worktrees" / slug. Joins only:
// nothing is created or checked (the slug is validated beforehand).
std::filesystem::path worktree_path(const std::filesystem::path& data_dir, std::string_view project_id,
                                    std::string_view slug);

struct LocatorError {
  std::string message;
  bool operator==(const LocatorError&) const = default;
};

// Shared read-only by a workspace creation.
class WorktreeLocator {
 public:
  virtual ~WorktreeLocator() = default;

  virtual std::string debug() const = 0;
  virtual larkel_git::Expected<std::filesystem::path, LocatorError> locate(const larkel_core::project::Project& project,
                                                                           std::string_view slug) const = 0;

  // True only when `occupied` and the located folder both canonicalise to
  // the same path; any failure or doubt answers false.
  bool may_reclaim(const larkel_core::project::Project& project, std::string_view slug,
                   const std::filesystem::path& occupied) const;
};

// Lays worktrees out under a data folder chosen by the host application.
class HostDerivedLocator final : public WorktreeLocator {
 public:
  explicit HostDerivedLocator(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }

  std::string debug() const override;
  // Never fails: worktree_path of the data folder, the project's id and the slug.
  larkel_git::Expected<std::filesystem::path, LocatorError> locate(const larkel_core::project::Project& project,
                                                                   std::string_view slug) const override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace larkel_worktree_ops::locator
