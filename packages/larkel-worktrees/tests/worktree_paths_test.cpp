/*
 * Checks where a worktree folder is placed, when such a folder may be reclaimed, and how two paths
 * are compared. Placement is plain joining of the data folder, the project id and a name, while
 * reclaiming and comparing look at the disk and follow symbolic links. The tests therefore use
 * invented paths such as /nowhere/D where the disk must not matter, and real temporary folders
 * with links where it does.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "larkel_worktree_ops/locator.hpp"
#include "larkel_worktree_ops/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_worktree_ops::locator::HostDerivedLocator;
using larkel_worktree_ops::locator::worktree_path;
using larkel_worktree_ops::paths::path_is_within;
using larkel_worktree_ops::paths::paths_equal;

namespace {
// The root path lies outside the data folders used below, so a location derived from it, and not
// from the id, would fail the comparisons.
larkel_core::project::Project project_with_id(std::string id) {
  larkel_core::project::Project project;
  project.id = std::move(id);
  project.root_path = "/elsewhere/repository";
  return project;
}
const larkel_core::project::Project kP = project_with_id("P");
}  // namespace

TEST(WorktreeLocator, PathIsJoinedWithoutTouchingDisk) {
  EXPECT_EQ(worktree_path("/nowhere/D", "P", "S"), fs::path("/nowhere/D/projects/P/worktrees/S"));
  HostDerivedLocator locator("/nowhere/D");
  auto located = locator.locate(kP, "S");
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, fs::path("/nowhere/D/projects/P/worktrees/S"));
  // Locating must not create the folder or its parents. The check relies on /nowhere/D being
  // absent on the machine that runs the test.
  EXPECT_FALSE(fs::exists("/nowhere/D"));
  EXPECT_EQ(locator.debug(), "HostDerivedLocator { data_dir: \"/nowhere/D\" }");
}

TEST(WorktreeLocator, MayReclaimOnlyTheLocatedFolder) {
  larkel_test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  HostDerivedLocator locator(data);
  const fs::path target = worktree_path(data, "P", "S");

  // The located folder does not exist yet: nothing to reclaim.
  fs::create_directories(tmp.path() / "other");
  EXPECT_FALSE(locator.may_reclaim(kP, "S", tmp.path() / "other"));
  // Even the exact located path is refused while nothing exists there; the same call turns true
  // below once the folder has been created.
  EXPECT_FALSE(locator.may_reclaim(kP, "S", target));

  fs::create_directories(target);
  fs::create_directory_symlink(target, tmp.path() / "link");
  // Three spellings of one folder: the path itself, a link to it, and the path with "/./" at its
  // end. They are accepted because they lead to the located folder, not because their text is the
  // same.
  EXPECT_TRUE(locator.may_reclaim(kP, "S", target));
  EXPECT_TRUE(locator.may_reclaim(kP, "S", tmp.path() / "link"));
  EXPECT_TRUE(locator.may_reclaim(kP, "S", target / "." / ""));
  EXPECT_FALSE(locator.may_reclaim(kP, "S", tmp.path() / "other"));
  // The folder exists, but for "T" the located path ends in worktrees/T, so a folder that belongs
  // to another name is refused.
  EXPECT_FALSE(locator.may_reclaim(kP, "T", target));
  EXPECT_FALSE(locator.may_reclaim(kP, "S", tmp.path() / "missing"));
}

namespace {

// A locator that cannot place anything: reclaiming must answer false.
class FailingLocator final : public larkel_worktree_ops::locator::WorktreeLocator {
 public:
  std::string debug() const override { return "FailingLocator"; }
  larkel_git::Expected<fs::path, larkel_worktree_ops::locator::LocatorError> locate(
      const larkel_core::project::Project&, std::string_view) const override {
    return larkel_git::unexpected(larkel_worktree_ops::locator::LocatorError{"no place"});
  }
};

}  // namespace

TEST(WorktreeLocator, FailingLocateNeverReclaims) {
  larkel_test::TempDir tmp;
  FailingLocator locator;
  // The candidate is an existing folder, so the refusal has to come from the failed locate and not
  // from a missing path.
  EXPECT_FALSE(locator.may_reclaim(kP, "S", tmp.path()));
}

TEST(WorktreePaths, EqualityResolvesLinksAndFallsBackToText) {
  larkel_test::TempDir tmp;
  const fs::path dir = tmp.path() / "dir";
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir, tmp.path() / "link");

  struct Case {
    fs::path a, b;
    bool equal;
  };
  // The /missing rows show the comparison by text: doubled slashes and "." parts do not count, so
  // "/missing//a/./" equals "/missing/a". A ".." stays as written, since without the disk it is
  // unknown whether the part before it is a link, and letter case counts.
  const Case cases[] = {
      {dir, tmp.path() / "link", true},
      {dir, dir.string() + "/", true},
      {dir, dir.string() + "//", true},
      {dir, dir / "sub" / "..", true},  // canonicalised, ".." resolves
      {dir, dir / "sub", false},
      {"/missing/a", "/missing/b", false},
      {"/missing/a", "/missing//a/./", true},
      {"/missing/a/../b", "/missing/b", false},  // no resolution without the disk
      {"/missing/A", "/missing/a", false},
      {"./missing/a", "./missing/a", true},
      {dir, tmp.path() / "dir-missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(WorktreePaths, WithinComparesWholeComponents) {
  larkel_test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path worktree = data / "projects" / "P" / "worktrees" / "S";
  // The folders have to exist before the comparisons, or the link below would lead nowhere and
  // could not be resolved to the data folder.
  fs::create_directories(worktree);
  fs::create_directory_symlink(data, tmp.path() / "data-link");

  struct Case {
    fs::path path, base;
    bool within;
  };
  // A path counts as within itself, and a trailing slash on either side changes nothing. "/x/abc"
  // begins with the text "/x/ab", yet its second component is "abc" and not "ab", so it lies
  // outside.
  const Case cases[] = {
      {worktree, data, true},
      {data, worktree, false},
      {data, data, true},
      {data.string() + "/", data, true},
      {worktree, tmp.path() / "data-link", true},  // base through a link
      {tmp.path() / "data-link" / "projects", data, true},
      {"/x/abc", "/x/ab", false},
      {"/x/ab/c", "/x/ab", true},
      {"/x/ab", "/x/ab/", true},
      {"/x", "/x/ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}
