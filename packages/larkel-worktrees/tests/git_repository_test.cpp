/*
 * Runs the asynchronous Repository calls against real git repositories built in a temporary
 * folder, and in two tests against a fake git that logs what it was given. A test usually builds
 * history with RepoBuilder, opens a handle through open_ok, drives each call to its end with
 * run_async, and then looks at the returned value or error. Many checks compare whole error values
 * or message texts, so a reworded message in the library fails here. A handle stays open while
 * RepoBuilder changes the repository under it, so the tests also require later calls to see the
 * new state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "larkel_git/repository.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_git::error::GitError;
using larkel_git::operation::GitOperation;
using larkel_git::repository::GitSettings;
using larkel_git::repository::Repository;
using larkel_test::RepoBuilder;
using larkel_test::run_async;

namespace {

// A helper that returns a value cannot use ASSERT macros, so a failed open is thrown instead.
// GoogleTest reports the exception as a failure of the running test and ends it there.
Repository open_ok(const fs::path& folder, GitSettings settings = {}) {
  auto repo = run_async(Repository::open(folder, std::move(settings)));
  if (!repo) throw std::runtime_error("open failed: " + repo.error().debug());
  // `*repo` is an lvalue, so without the move the handle would be copied out of the result.
  return std::move(*repo);
}

class GitRepository : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so names such as "repo" can be used
  // again without clashing.
  larkel_test::TempDir tmp;
};

}  // namespace

TEST_F(GitRepository, OpensFromTheTopAndFromASubfolder) {
  RepoBuilder b(tmp.path() / "repo");
  // The nested path matters: the commit has to leave a real sub/deeper folder for the second open
  // to start from.
  b.commit("sub/deeper/f.txt", "x", "first");

  auto top = open_ok(b.dir());
  // Compares spelling, not just identity, so it holds only while b.dir() is written the way git
  // prints the top folder.
  EXPECT_EQ(top.workdir(), b.dir());
  EXPECT_EQ(top.git_dir(), b.dir() / ".git");  // git prints ".git", joined on

  auto sub = open_ok(b.dir() / "sub" / "deeper");
  EXPECT_EQ(sub.workdir(), b.dir());
  // From a subfolder git prints the git folder as an absolute path, which must not be joined on
  // again. The spelling may differ from the one above, so the next check asks the file system
  // whether both name the same folder.
  EXPECT_TRUE(sub.git_dir().is_absolute());
  EXPECT_TRUE(fs::equivalent(sub.git_dir(), b.dir() / ".git"));
}

TEST_F(GitRepository, OpenFailures) {
  // Missing folder: NotARepo, even though git exists.
  auto missing = run_async(Repository::open(tmp.path() / "missing"));
  ASSERT_FALSE(missing);
  // The error carries the folder as the caller gave it, and the message is built from that same
  // path.
  EXPECT_EQ(missing.error(), GitError(GitError::NotARepo{tmp.path() / "missing"}));
  EXPECT_EQ(missing.error().to_string(), "not a git repository: " + (tmp.path() / "missing").string());

  // A folder outside any repository.
  fs::create_directories(tmp.path() / "plain");
  // Git searches upwards through parent folders, so this case needs a temporary folder that does
  // not itself lie inside a repository.
  auto plain = run_async(Repository::open(tmp.path() / "plain"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is<GitError::NotARepo>()) << plain.error().debug();

  // No git on the child's PATH, folder present: NotInstalled.
  GitSettings no_git;
  // Nothing creates no-bin, so a search of this PATH finds no git. The folder opened next does
  // exist, which leaves the missing program as the only cause.
  no_git.env = {{"PATH", (tmp.path() / "no-bin").string()}};
  auto not_installed = run_async(Repository::open(tmp.path() / "plain", no_git));
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error(), GitError(GitError::NotInstalled{}));
  // ... and with the folder missing too, the folder is what is reported.
  auto neither = run_async(Repository::open(tmp.path() / "missing", no_git));
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().is<GitError::NotARepo>());
}

TEST_F(GitRepository, SettingsReachEveryGitChild) {
  RepoBuilder b(tmp.path() / "repo");
  b.commit("f.txt", "x", "first");
  larkel_test::FakeGit fake(tmp.path());
  // The fake answers like rev-parse for the open, and logs what it got.
  GitSettings settings;
  const char* path = std::getenv("PATH");
  // An extra global option, chosen so that its place in the logged command line can be checked
  // below.
  settings.global_args = {"-c", "core.hooksPath=/dev/null"};
  // The fake's folder comes first in PATH, so a lookup of git finds it before the real one.
  settings.env = {{"PATH", std::string(LARKEL_FAKE_GIT_DIR) + ":" + path},
                  {"LARKEL_FAKE_GIT_LOG", fake.log_path().string()},
                  {"LARKEL_FAKE_GIT_DO", "outhex:" + larkel_test::hex("/repo\n.git\n")}};
  auto repo = open_ok(b.dir(), settings);
  // The fake's two output lines are read as the top folder and the git folder. The relative ".git"
  // is joined to the first, giving /repo/.git. Neither value resembles b.dir(), so both must come
  // from git's answer and not from the folder passed to open.
  EXPECT_EQ(repo.workdir(), fs::path("/repo"));
  EXPECT_EQ(repo.git_dir(), fs::path("/repo/.git"));
  auto log = fake.log();
  ASSERT_TRUE(log);
  // The order is part of the check: the built-in setting, then the caller's global arguments, then
  // the subcommand. Git accepts `-c` as a global option only before the subcommand, and for a
  // repeated key the later value wins, so callers can override the built-in one.
  EXPECT_EQ(log->args, (std::vector<std::string>{"-c", "core.quotePath=false", "-c", "core.hooksPath=/dev/null",
                                                 "rev-parse", "--show-toplevel", "--git-dir"}));
  // The handle gives back only what the caller set; the built-in quotePath option is not mixed in.
  EXPECT_EQ(repo.cmd().global_arguments(), settings.global_args);
  EXPECT_EQ(repo.cmd().environment(), settings.env);
}

TEST_F(GitRepository, CurrentBranchAndDetachedHead) {
  RepoBuilder b(tmp.path() / "repo");
  b.commit("f.txt", "1", "one");
  // The slash checks that the whole branch name comes back, not just its last part.
  b.git({"checkout", "-q", "-b", "feature/x"});
  auto repo = open_ok(b.dir());
  auto branch = run_async(repo.current_branch());
  ASSERT_TRUE(branch) << branch.error().debug();
  EXPECT_EQ(*branch, "feature/x");

  b.git({"checkout", "-q", "--detach"});
  // The same handle is asked again after HEAD moved, so an answer kept from the first call would
  // fail here. A detached HEAD is a success holding no name, not an error.
  branch = run_async(repo.current_branch());
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, std::nullopt);
}

TEST_F(GitRepository, DefaultBranchChoices) {
  // origin's HEAD names trunk.
  RepoBuilder upstream(tmp.path() / "upstream", "trunk");
  upstream.commit("f.txt", "1", "one");
  // Cloning sets refs/remotes/origin/HEAD to the upstream's current branch. "trunk" is neither
  // main nor master, so the fallback names cannot produce it.
  ASSERT_EQ(larkel_test::run_git(tmp.path(), {"clone", "-q", "upstream", "clone"}).status, 0);
  auto clone = open_ok(tmp.path() / "clone");
  auto def = run_async(clone.default_branch());
  ASSERT_TRUE(def) << def.error().debug();
  EXPECT_EQ(*def, "trunk");

  // No remote, master only.
  RepoBuilder master(tmp.path() / "master", "master");
  master.commit("f.txt", "1", "one");
  // The temporary handle lives until the end of the full expression, so it outlasts the run_async
  // call that uses it.
  def = run_async(open_ok(master.dir()).default_branch());
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, "master");

  // Neither main nor master.
  RepoBuilder neither(tmp.path() / "neither", "dev");
  neither.commit("f.txt", "1", "one");
  // "dev" is checked out and is the only branch, yet it is not offered: the current branch is no
  // substitute for a default one.
  def = run_async(open_ok(neither.dir()).default_branch());
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, std::nullopt);

  // origin's HEAD names "-x": never an answer; main is.
  RepoBuilder dashed(tmp.path() / "dashed", "main");
  const auto sha = dashed.commit("f.txt", "1", "one");
  // The low-level update-ref accepts a branch part starting with a dash, which `git branch` would
  // refuse.
  dashed.git({"update-ref", "refs/remotes/origin/-x", sha});
  dashed.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/-x"});
  // Makes sure git really reports the dashed name. Otherwise "main" below could be the result of a
  // failed read of origin's HEAD and would prove nothing about the dash.
  ASSERT_EQ(dashed.git({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}), "origin/-x\n");
  def = run_async(open_ok(dashed.dir()).default_branch());
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, "main");
}

TEST_F(GitRepository, Ancestry) {
  RepoBuilder b(tmp.path() / "repo");
  const auto first = b.commit("f.txt", "1", "one");
  const auto second = b.commit("f.txt", "2", "two");
  // An orphan branch starts without a parent, so "lone" shares no history with the first two
  // commits.
  b.git({"checkout", "-q", "--orphan", "unrelated"});
  const auto lone = b.commit("g.txt", "3", "lone");
  auto repo = open_ok(b.dir());

  struct Case {
    std::string a, d;
    bool expected;
  };
  // The four pairs cover a commit with itself, which counts as an ancestor, the true order, the
  // reversed order and unrelated histories. Only the first two are true.
  for (const Case& c :
       {Case{first, first, true}, Case{first, second, true}, Case{second, first, false}, Case{first, lone, false}}) {
    // A "no" is a successful result holding false. Git's own failure, exit code 128 below, must
    // stay an error and not be read as "no".
    auto r = run_async(repo.is_ancestor(c.a, c.d));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, c.expected) << c.a << " " << c.d;
  }

  auto unknown = run_async(repo.is_ancestor("no-such-rev", first));
  ASSERT_FALSE(unknown);
  // as<> gives a pointer that is null when the error is of another kind, so it is asserted before
  // the fields are read.
  const auto* nz = unknown.error().as<GitError::NonZero>();
  ASSERT_TRUE(nz) << unknown.error().debug();
  EXPECT_EQ(nz->code, 128);
  EXPECT_NE(nz->stderr_text.find("no-such-rev"), std::string::npos);

  auto empty = run_async(repo.is_ancestor("", first));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), GitError(GitError::InvalidInput{"revision is empty"}));
  // Each argument is checked for emptiness, and the message is the same for both, without telling
  // which one was empty.
  empty = run_async(repo.is_ancestor(first, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid input: revision is empty");
}

TEST_F(GitRepository, ShaOfAndHeadSha) {
  RepoBuilder b(tmp.path() / "repo");
  const auto sha = b.commit("f.txt", "1", "one");
  auto repo = open_ok(b.dir());

  auto found = run_async(repo.sha_of("main"));
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, sha);
  // An unknown revision is an empty optional here, while is_ancestor reports the same name as an
  // error.
  auto unknown = run_async(repo.sha_of("no-such-rev"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);

  auto head = run_async(repo.head_sha());
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, sha);
}

TEST_F(GitRepository, DashedRevisionIsRefusedWithoutRunningGit) {
  RepoBuilder b(tmp.path() / "repo");
  b.commit("f.txt", "1", "one");
  // Every git child of this handle is the fake; it answers the open.
  larkel_test::FakeGit fake(tmp.path());
  GitSettings settings;
  settings.env = fake.cmd("outhex:" + larkel_test::hex(b.dir().string() + "\n.git\n")).environment();
  auto repo = open_ok(b.dir(), settings);
  // Proves that this handle's git is the fake. Without that, the missing log at the end could just
  // mean that the real git had run.
  ASSERT_TRUE(fake.log());
  // The open has already written the log, so it is removed; if it exists later, a git child ran
  // after this point.
  fs::remove(fake.log_path());

  for (const char* rev : {"-x", "--output=/tmp/x"}) {
    auto r = run_async(repo.sha_of(rev));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitError(GitError::InvalidInput{"revision starts with '-'"}));
  }
  EXPECT_FALSE(fs::exists(fake.log_path()));  // git never ran
}

TEST_F(GitRepository, NoCommitsYet) {
  RepoBuilder b(tmp.path() / "repo");
  // Opening needs only the folders, not a commit, so it works on an empty repository.
  auto repo = open_ok(b.dir());
  // With no commit HEAD resolves to nothing. head_sha passes on git's failure, unlike sha_of,
  // which turns an unknown name into an empty optional.
  auto head = run_async(repo.head_sha());
  ASSERT_FALSE(head);
  const auto* nz = head.error().as<GitError::NonZero>();
  ASSERT_TRUE(nz) << head.error().debug();
  EXPECT_EQ(nz->code, 128);
  auto branch = run_async(repo.current_branch());
  // An unborn branch: git cannot name HEAD.
  EXPECT_FALSE(branch);
  auto def = run_async(repo.default_branch());
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, std::nullopt);  // main has no commit yet
}

TEST_F(GitRepository, AddWorktreeFromAStartPoint) {
  RepoBuilder b(tmp.path() / "repo");
  const auto first = b.commit("f.txt", "1", "one");
  // Moves main past `first`, so that added->head == first can only hold if the start point was
  // used instead of HEAD.
  b.commit("f.txt", "2", "two");
  auto repo = open_ok(b.dir());

  // Nothing here creates "data", so the call also has to work when the parent folder is missing.
  const fs::path folder = tmp.path() / "data" / "wt-one";
  auto added = run_async(repo.add_worktree_from(folder, "team/one", first));
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_TRUE(fs::equivalent(added->path, folder));
  EXPECT_EQ(added->head, first);
  EXPECT_EQ(added->branch, "team/one");
  EXPECT_FALSE(added->is_main);
  EXPECT_FALSE(added->locked);

  // Found again through another written form of the folder.
  auto again = run_async(repo.worktree_at(tmp.path() / "data" / "." / "wt-one" / ""));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, *added);

  struct Case {
    std::string branch, start;
    std::string reason;
  };
  // Each row has one bad part. "two" is a fit branch name, so its rows fail on the start point;
  // "a/b/c" fails on the name, whereas "team/one" with its single slash passed above. The last
  // start point is well formed and fails only once it is looked up.
  const Case refused[] = {
      {"two", "main..HEAD", "ref name \"main..HEAD\" contains forbidden sequence \"..\""},
      {"two", "-x", "ref name \"-x\" starts with '-' (would be parsed as a flag)"},
      {"a/b/c", "main", "branch name \"a/b/c\" has more than one prefix segment"},
      {"two", "no-such-start", "start point \"no-such-start\" does not resolve"},
  };
  for (const auto& c : refused) {
    auto r = run_async(repo.add_worktree_from(tmp.path() / "data" / "wt-two", c.branch, c.start));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GitError(GitError::InvalidInput{c.reason}));
  }
  // No refusal may leave a half-made folder behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "wt-two"));

  // An existing branch is git's own refusal.
  auto taken = run_async(repo.add_worktree_from(tmp.path() / "data" / "wt-two", "team/one", "main"));
  ASSERT_FALSE(taken);
  const auto* nz = taken.error().as<GitError::NonZero>();
  ASSERT_TRUE(nz) << taken.error().debug();
  EXPECT_NE(nz->stderr_text.find("already exists"), std::string::npos) << nz->stderr_text;
}

TEST_F(GitRepository, WorktreeListingsAndLookups) {
  RepoBuilder b(tmp.path() / "repo");
  const auto sha = b.commit("f.txt", "1", "one");
  b.git(
      {"worktree", "add", "-q", "--lock", "--reason", "on a stick", "-b", "locked", (tmp.path() / "locked").string()});
  b.git({"worktree", "add", "-q", "--detach", (tmp.path() / "detached").string()});
  b.git({"worktree", "add", "-q", "-b", "gone", (tmp.path() / "gone").string()});
  // Deleting the folder directly leaves git's record of it in place, so the worktree is still
  // listed.
  fs::remove_all(tmp.path() / "gone");  // prunable now

  auto repo = open_ok(b.dir());
  // The main worktree comes first; git lists the linked ones in its own order.
  const auto entries = larkel_git::worktree::parse_worktree_list(b.git({"worktree", "list", "--porcelain"}));
  ASSERT_EQ(entries.size(), 4u);
  using larkel_git::worktree::WorktreeInfo;
  EXPECT_EQ(entries[0], (WorktreeInfo{b.dir(), sha, "main", true, false}));
  // A path that is not found gives an empty record, so the comparison fails with a readable
  // difference. The return type is spelled out because `return {}` cannot be deduced.
  auto listed = [&](const fs::path& p) -> WorktreeInfo {
    for (const auto& e : entries) {
      if (e.path == p) return e;
    }
    return {};
  };
  EXPECT_EQ(listed(tmp.path() / "locked"), (WorktreeInfo{tmp.path() / "locked", sha, "locked", false, true}));
  EXPECT_EQ(listed(tmp.path() / "detached"), (WorktreeInfo{tmp.path() / "detached", sha, std::nullopt, false, false}));
  EXPECT_EQ(listed(tmp.path() / "gone").branch, "gone");

  auto main_wt = run_async(repo.worktree_at(b.dir()));
  ASSERT_TRUE(main_wt);
  EXPECT_TRUE(main_wt->is_main);
  auto locked = run_async(repo.worktree_at(tmp.path() / "locked"));
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->locked);
  // Opened from a linked worktree: its own git folder.
  auto linked = open_ok(tmp.path() / "detached");
  EXPECT_EQ(linked.workdir(), tmp.path() / "detached");
  // A linked worktree keeps its own HEAD under .git/worktrees. That is why this handle reports a
  // detached HEAD while the main worktree stays on main.
  EXPECT_EQ(linked.git_dir(), b.dir() / ".git" / "worktrees" / "detached");
  auto detached = run_async(linked.current_branch());
  ASSERT_TRUE(detached);
  EXPECT_EQ(*detached, std::nullopt);

  // A folder that exists but is no worktree; a folder that is gone.
  fs::create_directories(tmp.path() / "elsewhere");
  auto elsewhere = run_async(repo.worktree_at(tmp.path() / "elsewhere"));
  ASSERT_FALSE(elsewhere);
  // This folder resolves but matches no listed worktree. The deleted one below fails earlier,
  // while its path is being resolved, although git still lists it.
  EXPECT_EQ(elsewhere.error(), GitError(GitError::Parse{"new worktree at \"" + (tmp.path() / "elsewhere").string() +
                                                        "\" not present in `git worktree list`"}));
  auto gone = run_async(repo.worktree_at(tmp.path() / "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            GitError(GitError::Parse{"canonicalize worktree path: No such file or directory (os error 2)"}));
}

TEST_F(GitRepository, OperationsInProgress) {
  // One repository; each operation is left stopped on a conflict, looked at,
  // then aborted.
  RepoBuilder b(tmp.path() / "repo");
  b.conflicting_branches();
  b.commit("c.txt", "later\n", "later");  // so reverting main~1 conflicts too
  auto repo = open_ok(b.dir());
  // A starting point without any operation, so that a later answer comes from the command just
  // started.
  EXPECT_EQ(repo.current_operation(), std::nullopt);

  struct Case {
    std::vector<std::string> start, abort;
    GitOperation expected;
    const char* marker;  // what git leaves in its folder meanwhile
  };
  // Both rebase backends are covered, since they leave different folders and must give the same
  // answer. `bisect start` needs no conflict: the session itself is the operation.
  const Case cases[] = {
      {{"merge", "other"}, {"merge", "--abort"}, GitOperation::Merge, "MERGE_HEAD"},
      {{"cherry-pick", "other"}, {"cherry-pick", "--abort"}, GitOperation::CherryPick, "CHERRY_PICK_HEAD"},
      {{"revert", "--no-edit", "main~1"}, {"revert", "--abort"}, GitOperation::Revert, "REVERT_HEAD"},
      {{"bisect", "start"}, {"bisect", "reset"}, GitOperation::Bisect, "BISECT_LOG"},
      {{"rebase", "main", "other"}, {"rebase", "--abort"}, GitOperation::Rebase, "rebase-merge"},
      {{"rebase", "--apply", "main", "other"}, {"rebase", "--abort"}, GitOperation::Rebase, "rebase-apply"},
  };
  for (const auto& c : cases) {
    b.git_status(c.start);  // stops on the conflict
    // Checked before the handle is asked, so a command that did not stop as planned is told apart
    // from a failure to recognise it.
    EXPECT_TRUE(fs::exists(repo.git_dir() / c.marker)) << c.marker;
    EXPECT_EQ(repo.current_operation(), c.expected) << c.marker;
    b.git(c.abort);
    // `rebase main other` switches to "other" first, and aborting returns there. The next case
    // needs main as the current branch again.
    b.git({"checkout", "-q", "main"});
    EXPECT_EQ(repo.current_operation(), std::nullopt) << c.start[0];
  }
}

TEST_F(GitRepository, WorktreeAndBranchChangesRefuseBadRequests) {
  RepoBuilder b(tmp.path() / "repo");
  b.commit("f.txt", "1", "one");
  b.git({"branch", "keep"});
  auto repo = open_ok(b.dir());

  // Only a local branch can be checked out as an existing branch.
  b.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  auto remote_only = run_async(repo.add_worktree_existing(tmp.path() / "wt", "origin/main"));
  ASSERT_FALSE(remote_only);
  EXPECT_EQ(remote_only.error().to_string(),
            "invalid input: no local branch named \"origin/main\" (a remote-only branch or a tag "
            "needs `--from` instead)");
  EXPECT_FALSE(fs::exists(tmp.path() / "wt"));

  auto added = run_async(repo.add_worktree_existing(tmp.path() / "wt", "keep"));
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(added->branch, "keep");

  // The main worktree is never removed, whatever path names it.
  auto main = run_async(repo.remove_worktree(b.dir() / ".", true));
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().to_string(), "invalid input: cannot remove main worktree");

  // A plain delete keeps a branch checked out or with unmerged work; an
  // empty name runs nothing.
  auto busy = run_async(repo.delete_branch("keep", false));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is<GitError::NonZero>());
  // The empty name is refused even with force, and as invalid input, not as a failure of git.
  auto empty = run_async(repo.delete_branch("", true));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invalid input: branch name is empty");
}
