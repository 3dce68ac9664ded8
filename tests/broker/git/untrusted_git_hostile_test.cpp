// Every hardened operation against repositories that try to make git start a
// program of their choosing: nothing of theirs may run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "broker/commands/support.hpp"
#include "broker/git/untrusted_git.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "fixtures/hostile_repo.hpp"
#include "kavri_lanes/reader.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace ug = broker::untrusted_git;
using UntrustedGitHostileKind = broker::worktree_catalog::WorktreeCatalogError::Kind;
using zorva_test::Hostile;

// Runs every operation of the hardened layer on `r`; returns the outcome of
// a status through plumbing_capture (the first operation).
std::optional<UntrustedGitHostileKind> run_every_operation(const zorva_test::HostileRepo& r) {
  // Empty stands for success as well as for not yet set; the first call below assigns it straight
  // away.
  std::optional<UntrustedGitHostileKind> status_outcome;
  const auto note = [](const auto& result) -> std::optional<UntrustedGitHostileKind> {
    if (result) return std::nullopt;
    return result.error().kind();
  };
  const fs::path& c = r.checkout;
  // Only this outcome is kept. The results of the other calls are discarded, because the test
  // judges them by whether a program left a trace and not by whether they succeeded.
  status_outcome = note(ug::plumbing_capture(c, {"status", "--porcelain"}));
  (void)ug::plumbing_capture(c, {"diff", "HEAD"});
  (void)ug::plumbing_capture(c, {"rev-parse", "HEAD"});
  (void)ug::plumbing_capture(c, {"fetch", "origin"});
  (void)ug::tracked_changes_present(c);

  // A repository that cannot be opened skips this whole group; the calls before and after it still
  // run.
  if (auto repo = ug::Repository::open(c)) {
    (void)repo->capture({"status"});
    (void)repo->capture({"diff"});
    (void)repo->capture({"log", "-p", "-2", "--show-signature"});
    (void)repo->capture({"fetch", "origin"});
    (void)repo->capture({"fetch", "--all"});
    (void)repo->capture({"merge", "--no-edit", "other"});
    (void)repo->capture({"merge", "--abort"});
    (void)ug::screened_source(*repo, r.base, r.other);
    // Keeps the temporary index out of the repository's own git folder.
    if (auto made = ug::private_directory()) {
      const ug::Scratch scratch(*made);
      const std::vector<std::string> paths = {"a.txt"};
      (void)ug::tree_with_paths_as(repo->builder(), scratch.folder() / "index", r.other, r.base, paths);
    }
    // Only some modes come with a linked worktree; for the rest the path is empty.
    if (!r.worktree.empty()) {
      const std::vector<std::string> paths = {"a.txt"};
      (void)ug::index_worktree_paths_as(*repo, r.worktree, "refs/heads/feature", r.base, paths);
      if (auto entry = ug::linked_worktree(*repo, r.worktree)) {
        if (auto made = ug::private_directory()) {
          const ug::Scratch scratch(*made);
          // Together with commondir this makes the scratch folder a git directory of its own: HEAD
          // names the branch, and commondir points to the repository that holds the objects and
          // configuration. Each stream is a temporary that closes at the end of its statement, so
          // both files are complete before git reads them.
          std::ofstream(scratch.folder() / "HEAD") << "ref: refs/heads/feature\n";
          std::ofstream(scratch.folder() / "commondir") << repo->git_dir().string() << "\n";
          ug::StagingContext ctx{r.worktree, scratch.folder(),           *entry,
                                 &*repo,     {"A", "a@example.invalid"}, {"C", "c@example.invalid"},
                                 r.base};
          // Falls back to the other flag value when the first attempt fails.
          if (!ug::keep_worktree(ctx, true)) (void)ug::keep_worktree(ctx, false);
        }
      }
    }
  }
  // A second way into the same checkout, tried whether or not Repository::open succeeded.
  if (auto dir = ug::PrivateGitDir::for_checkout(c)) {
    (void)dir->capture({"status", "--porcelain"});
    (void)dir->capture({"diff"});
    (void)ug::untracked_links_out(*dir);
  }
  (void)kavri_lanes::reader::worktree_diff(c);
  (void)ug::IgnoredOnDisk::in_checkout(c);
  {
    // The worktree library's own git runs, with the hardening as its extra
    // arguments and environment.
    base::Runtime runtime(base::Runtime::Options{1, {}});
    // Covers the main checkout and, where there is one, the linked worktree.
    for (const fs::path& folder : {c, r.worktree}) {
      if (folder.empty()) continue;
      (void)runtime.block_on(broker::commands::default_branch_for(folder));
      (void)runtime.block_on(broker::worktree_catalog::library_head_sha(folder));
      (void)runtime.block_on(broker::worktree_catalog::library_is_ancestor(folder, r.base, r.base));
    }
    // The merge preflight before an integration: open, branch, ancestry, HEAD.
    broker::worktree_catalog::WorkspaceRow row;
    row.id = "row-1";
    row.branch = "other";
    // Without a linked worktree the row gets a path under the test's own root.
    row.worktree_path = r.worktree.empty() ? (r.root / "elsewhere").string() : r.worktree.string();
    (void)runtime.block_on(broker::worktree_catalog::merge_preflight(c, row, "main"));
  }
  // Repeats the reads from inside the linked worktree, where git finds its folder through a .git
  // file and not a directory.
  if (!r.worktree.empty()) {
    (void)ug::plumbing_capture(r.worktree, {"status", "--porcelain"});
    if (auto dir = ug::PrivateGitDir::for_checkout(r.worktree)) (void)dir->capture({"diff"});
    (void)kavri_lanes::reader::worktree_diff(r.worktree);
  }
  return status_outcome;
}

// What plain git does with the same repository, to show it is armed.
const std::map<Hostile, std::vector<std::string>>& proofs() {
  // Each command is one that makes plain git reach the planted program, such as a commit for hooks
  // or a fetch for the remote. Modes missing here are tested without this proof.
  static const std::map<Hostile, std::vector<std::string>> p = {
      {Hostile::hooks, {"commit", "-q", "--allow-empty", "-m", "x"}},
      {Hostile::fsmonitor, {"status"}},
      {Hostile::clean_filter, {"status"}},
      {Hostile::external_diff, {"diff"}},
      {Hostile::textconv, {"diff"}},
      {Hostile::ext_remote, {"fetch", "origin"}},
      {Hostile::include_in_tree, {"diff"}},
      {Hostile::symlinked_config, {"diff"}},
      {Hostile::symlinked_dot_git, {"diff"}},
      {Hostile::commondir, {"diff"}},
      {Hostile::hostile_parent, {"status"}},
  };
  return p;
}

// Modes whose own configuration names a program: the screen refuses them.
const std::set<Hostile>& refused_by_screen() {
  // Hooks, fsmonitor and ext_remote are absent although plain git runs their programs: status has
  // to succeed for them without starting anything.
  static const std::set<Hostile> s = {
      Hostile::clean_filter, Hostile::smudge_filter,    Hostile::process_filter,    Hostile::external_diff,
      Hostile::diff_command, Hostile::textconv,         Hostile::merge_driver,      Hostile::merge_default,
      Hostile::gpg_program,  Hostile::include_in_tree,  Hostile::symlinked_dot_git, Hostile::symlinked_config,
      Hostile::commondir,    Hostile::worktree_gitfile,
  };
  return s;
}

// The pair holds the mode and the text that becomes the test's name.
class HostileSuite : public ::testing::TestWithParam<std::pair<Hostile, std::string_view>> {};

TEST_P(HostileSuite, NothingOfTheRepositoryRuns) {
  const Hostile mode = GetParam().first;
  zorva_test::TempDir tmp;
  const auto repo = zorva_test::make_hostile_repo(tmp.path() / "r", mode);
  std::optional<UntrustedGitHostileKind> status;
  {
    // Lives only for the hardened run, so the variables are set before the first operation and the
    // proof below runs outside this scope.
    zorva_test::HostileScopedEnv env;
    for (const auto& [name, value] : repo.environment) env.set(name, value);
    status = run_every_operation(repo);
  }
  // Has to come before the proof, which makes the planted program leave its trace in the same
  // place.
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});

  // Three outcomes are possible: refused by the screen, no repository found, or a normal status.
  if (refused_by_screen().contains(mode)) {
    EXPECT_EQ(status, UntrustedGitHostileKind::git_untrusted);
  } else if (mode == Hostile::hostile_parent) {
    EXPECT_EQ(status, UntrustedGitHostileKind::git_failed);  // no repository: the parent is never found
  } else {
    EXPECT_EQ(status, std::nullopt);
  }

  // Without this, a fixture that had stopped working would pass the check above for the wrong
  // reason.
  if (auto proof = proofs().find(mode); proof != proofs().end()) {
    (void)larkel_test::run_git(repo.checkout, proof->second);
    EXPECT_FALSE(repo.ran().empty()) << "the repository is not armed";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileSuite, ::testing::ValuesIn(zorva_test::hostile_modes()),
                         [](const auto& mode) { return std::string(mode.param.second); });

// Configuration of the user's own stays trusted: a global filter runs.
TEST(HostileSuiteGlobal, GlobalFilterStillRuns) {
  zorva_test::TempDir tmp;
  // The hooks mode is one for which status succeeds, so the repository's own configuration does
  // not get in the way.
  const auto repo = zorva_test::make_hostile_repo(tmp.path() / "r", Hostile::hooks);
  const fs::path global = tmp.path() / "global.gitconfig";
  const fs::path marker = tmp.path() / "bin" / "global-clean";
  fs::create_directories(marker.parent_path());
  // A clean filter receives the file on standard input and has to return it on standard output,
  // hence the final cat. The line it appends first is the trace that ran() finds.
  std::ofstream(marker) << "#!/bin/sh\necho ran >> '" << (repo.sentinel / "global-clean").string() << "'\ncat\n";
  fs::permissions(marker, fs::perms::owner_all);
  std::ofstream(global) << "[filter \"evil\"]\n\tclean = " << marker.string() << "\n";
  // Status calls a clean filter only when it has to read a file's content, which git skips while
  // the index's recorded file data still vouch for it.
  zorva_test::hostile_detail::make_racy(repo.checkout, repo.checkout / ".git" / "index");
  zorva_test::HostileScopedEnv env;
  env.set("GIT_CONFIG_GLOBAL", global.string());
  ASSERT_TRUE(ug::plumbing_capture(repo.checkout, {"status", "--porcelain"}));
  // The global filter is the only entry, so nothing from the repository ran beside it.
  EXPECT_EQ(repo.ran(), std::vector<std::string>{"global-clean"});
}

}  // namespace
