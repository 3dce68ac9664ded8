/*
 * Runs freshen_default_branch against real git repositories in a temporary folder and checks the
 * returned Freshened value, its summary text and what is left on disk. The fixture commits once to
 * an upstream on main and clones it; tests then move one side or both and call freshen(), which
 * opens the clone anew on each call. local_main() asks git for the branch itself, so a result that
 * claims more than was done is caught.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "larkel_git/repository.hpp"
#include "larkel_worktree_ops/freshen.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_git::repository::GitSettings;
using larkel_git::repository::Repository;
using larkel_test::RepoBuilder;
using larkel_test::run_async;
using larkel_worktree_ops::freshen::freshen_default_branch;
using larkel_worktree_ops::freshen::Freshened;
using larkel_worktree_ops::freshen::SkipReason;

namespace {

Repository worktree_freshen_open_ok(const fs::path& folder, GitSettings settings = {}) {
  auto repo = run_async(Repository::open(folder, std::move(settings)));
  // A failed open becomes an exception, which gtest reports as a failure of the running test, so
  // callers need no check of their own.
  if (!repo) throw std::runtime_error("open failed: " + repo.error().debug());
  return std::move(*repo);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An upstream repository on main and a clone of it.
class Freshen : public ::testing::Test {
 protected:
  Freshen() : upstream(tmp.path() / "upstream") {
    upstream.commit("f.txt", "one\n", "one");
    // The upstream commit has to come first, or the clone would have no main. EXPECT is used
    // because gtest's fatal assertions cannot appear in a constructor.
    EXPECT_EQ(larkel_test::run_git(tmp.path(), {"clone", "-q", "upstream", "clone"}).status, 0);
  }

  RepoBuilder clone() const { return RepoBuilder::existing(tmp.path() / "clone"); }
  std::string local_main() const { return trimmed(clone().git({"rev-parse", "refs/heads/main"})); }
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  Freshened freshen(const std::string& d = "main", GitSettings settings = {}) {
    return run_async(freshen_default_branch(worktree_freshen_open_ok(tmp.path() / "clone", std::move(settings)), d));
  }

  // Must stay ahead of `upstream`: members are built in declaration order, and the constructor
  // needs tmp.path() to place the upstream.
  larkel_test::TempDir tmp;
  RepoBuilder upstream;
};

Freshened skipped(SkipReason r) { return Freshened{Freshened::Skipped{std::move(r)}}; }

}  // namespace

TEST_F(Freshen, SkipReasonsLeaveTheBranchAlone) {
  // Fresh clone: nothing to do.
  EXPECT_EQ(freshen(), skipped({SkipReason::AlreadyUpToDate{}}));
  EXPECT_EQ(freshen().summary(), "the default branch was already up to date");

  // The local branch has a commit the remote lacks.
  auto c = clone();
  // Both sides gain a commit, so the histories diverge and no fast-forward exists; LocalAhead is
  // expected although the remote has news too.
  const std::string ahead = c.commit("mine.txt", "x", "local only");
  upstream.commit("g.txt", "two\n", "two");
  const auto r = freshen();
  EXPECT_EQ(r, skipped({SkipReason::LocalAhead{}}));
  EXPECT_EQ(r.summary(), "the default branch has commits the remote does not; left alone");
  EXPECT_EQ(local_main(), ahead);

  // Only origin/main, no local main.
  c.git({"checkout", "-q", "--detach"});
  // git refuses to delete a branch that is checked out, hence the detached HEAD first.
  c.git({"branch", "-D", "main"});
  const auto only_remote = freshen();
  EXPECT_EQ(only_remote, skipped({SkipReason::RemoteMissing{}}));
  EXPECT_EQ(only_remote.summary(), "the remote has no copy of that branch");

  // A remote without a tracking refspec: the fetch succeeds, but no
  // remote-tracking branch exists.
  c.git({"branch", "main", "refs/remotes/origin/main"});
  // The order matters: main is recreated while origin/main still exists, and the refspec goes
  // before the ref, so a fetch that relies on it cannot bring the ref back.
  c.git({"config", "--unset-all", "remote.origin.fetch"});
  c.git({"update-ref", "-d", "refs/remotes/origin/main"});
  EXPECT_EQ(freshen(), skipped({SkipReason::RemoteMissing{}}));
}

TEST_F(Freshen, UnreachableRemote) {
  clone().git({"remote", "set-url", "origin", (tmp.path() / "gone").string()});
  const auto r = freshen();
  ASSERT_NE(r.skipped(), nullptr);
  ASSERT_TRUE(r.skipped()->is<SkipReason::RemoteUnreachable>());
  EXPECT_EQ(r.summary(), "could not reach the remote; using what is on disk");
}

TEST_F(Freshen, CurrentBranchFastForwardsOnlyWhenClean) {
  const std::string fresh = upstream.commit("f.txt", "two\n", "two");
  auto c = clone();

  // A modified tracked file: left alone.
  std::ofstream(c.dir() / "f.txt") << "edited\n";
  EXPECT_EQ(freshen(), skipped({SkipReason::Dirty{}}));
  EXPECT_EQ(freshen().summary(), "the default branch has uncommitted changes; left alone");
  // Puts the committed content back; otherwise the next call would still end in Dirty.
  c.git({"checkout", "--", "f.txt"});

  // An untracked file alone is clean.
  std::ofstream(c.dir() / "untracked.txt") << "u\n";
  const auto r = freshen();
  EXPECT_EQ(r, (Freshened{Freshened::Updated{"main", fresh}}));
  EXPECT_EQ(r.summary(), "main updated to " + fresh.substr(0, 8));
  EXPECT_EQ(local_main(), fresh);
  // main is checked out here, so the working file has to move along with the ref.
  EXPECT_EQ(read(c.dir() / "f.txt"), "two\n");
  EXPECT_TRUE(fs::exists(c.dir() / "untracked.txt"));
}

TEST_F(Freshen, OtherBranchUpdatedByRefspecFilesUntouched) {
  auto c = clone();
  c.git({"checkout", "-q", "-b", "other"});
  // f.txt now differs on local main (one), on other (other) and soon upstream (two), so a write to
  // the checked-out tree would show below.
  c.commit("f.txt", "other\n", "other");
  const std::string fresh = upstream.commit("f.txt", "two\n", "two");

  EXPECT_EQ(freshen(), (Freshened{Freshened::Updated{"main", fresh}}));
  EXPECT_EQ(local_main(), fresh);
  EXPECT_EQ(trimmed(c.git({"rev-parse", "--abbrev-ref", "HEAD"})), "other");
  EXPECT_EQ(read(c.dir() / "f.txt"), "other\n");

  // main checked out in a linked worktree: git refuses the update.
  upstream.commit("f.txt", "three\n", "three");
  // The third upstream commit leaves main one behind, so there is an update to refuse.
  c.git({"worktree", "add", "-q", (tmp.path() / "linked").string(), "main"});
  const auto refused = freshen();
  ASSERT_NE(refused.skipped(), nullptr);
  EXPECT_TRUE(refused.skipped()->is<SkipReason::Declined>());
  EXPECT_TRUE(refused.summary().starts_with("git declined to update the default branch: ")) << refused.summary();
  EXPECT_EQ(local_main(), fresh);
}

TEST_F(Freshen, BadNameRunsNoGit) {
  larkel_test::FakeGit fake(tmp.path());
  GitSettings settings;
  settings.env = {{"PATH", std::string(LARKEL_FAKE_GIT_DIR) + ":" + std::getenv("PATH")},
                  {"LARKEL_FAKE_GIT_LOG", fake.log_path().string()},
                  {"LARKEL_FAKE_GIT_DO", "exec:" + larkel_test::real_git()}};
  auto repo = worktree_freshen_open_ok(tmp.path() / "clone", settings);
  // Cleared after the open, so a log found at the end can only come from the call below. freshen()
  // would open and update in one step, leaving no point at which to do this.
  fs::remove(fake.log_path());
  const auto r = run_async(freshen_default_branch(repo, "-x"));
  ASSERT_NE(r.skipped(), nullptr);
  ASSERT_TRUE(r.skipped()->is<SkipReason::Declined>());
  EXPECT_EQ(r.summary(),
            "git declined to update the default branch: invalid input: ref name \"-x\" starts "
            "with '-' (would be parsed as a flag)");
  EXPECT_FALSE(fs::exists(fake.log_path()));
}

// An origin whose transport is a command: an empty GIT_ALLOW_PROTOCOL keeps
// git from running it even when the repository's configuration allows it.
TEST_F(Freshen, EmptyProtocolAllowListRunsNoExtCommand) {
  auto c = clone();
  const fs::path sentinel = tmp.path() / "sentinel";
  // git does not allow the ext transport by default, so the second half of the test depends on
  // this setting.
  c.git({"config", "protocol.ext.allow", "always"});
  // In an ext:: address "% " is a literal space within one argument, so sh -c receives the whole
  // touch command as a single string.
  c.git({"remote", "set-url", "origin", "ext::sh -c touch% " + sentinel.string()});

  GitSettings screened;
  screened.env = {{"GIT_ALLOW_PROTOCOL", ""}};
  const auto r = freshen("main", screened);
  ASSERT_NE(r.skipped(), nullptr);
  EXPECT_TRUE(r.skipped()->is<SkipReason::RemoteUnreachable>());
  EXPECT_FALSE(fs::exists(sentinel));

  // The same repository without the screen does run it.
  (void)freshen();
  // Shows that the address really starts the command, so the missing file above is due to the
  // setting. This run has to come second, because the sentinel stays once made.
  EXPECT_TRUE(fs::exists(sentinel));
}
