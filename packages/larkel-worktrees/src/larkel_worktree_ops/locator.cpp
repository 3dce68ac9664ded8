/*
 * Derives a worktree's directory from the data directory, project id and slug, and lets an
 * occupied path be reclaimed just when it resolves on disk to that same directory.
 */
#include "larkel_worktree_ops/locator.hpp"

#include <system_error>

#include "larkel_git/text.hpp"
#include "larkel_worktree_ops/paths.hpp"

namespace larkel_worktree_ops::locator {

// Data directory /d, project p1 and slug fix give /d/projects/p1/worktrees/fix; nothing is created
// or looked up.
std::filesystem::path worktree_path(const std::filesystem::path& data_dir, std::string_view project_id,
                                    std::string_view slug) {
  return data_dir / "projects" / project_id / "worktrees" / slug;
}

// Fails closed: no location, or a path that canonical cannot resolve, such as a missing one,
// answers false. Both sides have their symlinks resolved before they are compared.
bool WorktreeLocator::may_reclaim(const larkel_core::project::Project& project, std::string_view slug,
                                  const std::filesystem::path& occupied) const {
  auto located = locate(project, slug);
  if (!located) return false;
  std::error_code ec;
  const auto a = std::filesystem::canonical(*located, ec);
  if (ec) return false;
  const auto b = std::filesystem::canonical(occupied, ec);
  if (ec) return false;
  return paths::components_equal(a, b);
}

std::string HostDerivedLocator::debug() const {
  return "HostDerivedLocator { data_dir: " + larkel_git::text::quoted(data_dir_.native()) + " }";
}

larkel_git::Expected<std::filesystem::path, LocatorError> HostDerivedLocator::locate(
    const larkel_core::project::Project& project, std::string_view slug) const {
  return worktree_path(data_dir_, project.id, slug);
}

}  // namespace larkel_worktree_ops::locator
