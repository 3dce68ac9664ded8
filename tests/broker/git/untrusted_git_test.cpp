// The hardened git layer: commands as git sees them, checkouts it opens or
// refuses, pointer files, private git folders, index and tree writing and
// leave-out screening, on real git and on a fake git that records its runs.

#include "broker/git/untrusted_git.hpp"
#include "broker/git/untrusted_git_facts.hpp"

#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/git_run_bound.hpp"
#include "fixtures/hostile_repo.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ug = broker::untrusted_git;
namespace wc = broker::worktree_catalog;
using UntrustedGitKind = wc::WorktreeCatalogError::Kind;

using zorva_test::write_whole_file;

// Reads the bytes of the whole file without translating them. A file that cannot be opened gives
// an empty string and no error, which is how a fake git log that was never written counts as no
// runs at all.
std::string untrusted_git_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns a result into the kind of its error, or into no value when it succeeded. One table column
// can then hold both outcomes, with std::nullopt standing for "must succeed", and a wrong kind is
// told apart from a missing failure.
template <class R>
std::optional<UntrustedGitKind> untrusted_git_kind_of(const R& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// ---------------------------------------------------------------------------
// What git is started with, seen by the fake

struct FakeRun {
  // Arguments in the order the fake logged them. Tests compare the whole vector, so an added,
  // dropped or moved argument shows.
  std::vector<std::string> args;
  // Variables of the run by name. If a name is logged twice within one run, the later line wins.
  std::map<std::string, std::string> env;
};

// Rebuilds the runs from the fake's line log. A "pid " line opens a run and the "arg " and "env "
// lines after it belong to that run. Such lines before the first "pid " are dropped, and lines
// with other first words, such as "blocked ", are passed over.
std::vector<FakeRun> fake_runs(const fs::path& log) {
  std::vector<FakeRun> runs;
  std::istringstream in(untrusted_git_read(log));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid ")) {
      runs.emplace_back();
    } else if (line.starts_with("arg ") && !runs.empty()) {
      runs.back().args.push_back(line.substr(4));
    } else if (line.starts_with("env ") && !runs.empty()) {
      // Splits at the first equals sign, so a value may hold more of them. For "env LANG=C" the
      // sign is at 8, the name is the 4 characters from position 4, and the value is what follows
      // position 8.
      const auto eq = line.find('=');
      runs.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
  }
  return runs;
}

// Puts the fake first on PATH and fills the environment with values a hardened run must drop or
// replace. Tests then call the layer as usual and read from the log what git would have been
// given.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder of the fake goes in front of the old PATH, so "git" finds the fake while other
    // programs are still found. The old value is read before the new one is set.
    env_.set("PATH", std::string(zorva_test::fake_git_dir()) + ":" + std::getenv("PATH"));
    env_.set("LARKEL_FAKE_GIT_LOG", (tmp_.path() / "log").string());
    // Inherited from our own environment: none of them may reach git.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_SSH_COMMAND",
                             "GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH"}) {
      env_.set(name, "/hostile");
    }
    // Unlike the names above, this one is not expected to vanish. It must reach git replaced by
    // ":", so it has a value of its own that would be recognised if it came through.
    env_.set("GIT_EDITOR", "/hostile-editor");
    // A variable that has nothing to do with git must pass unchanged. This shows that the
    // environment is filtered, not emptied.
    env_.set("ZORVA_UNRELATED", "kept");
    // An empty .git folder is enough here: opening the checkout accepts it, and the fake answers
    // from its steps, not from a repository.
    fs::create_directories(tmp_.path() / "checkout" / ".git");
  }
  std::vector<FakeRun> runs() const { return fake_runs(tmp_.path() / "log"); }

  // Declared before env_, so it is destroyed after it: the log folder still exists while the
  // environment is being given up.
  zorva_test::TempDir tmp_;
  zorva_test::HostileScopedEnv env_;
};

// The options expected in front of each hardened subcommand, in this exact order. Git takes -c
// only before the subcommand, and a value given this way beats the one in the repository's own
// configuration files. The tests compare whole argument lists, so a new option in the layer needs
// its pair here at the same place.
const std::vector<std::string> kHardenedPrefix = {"-c", "core.fsmonitor=false",
                                                  "-c", "commit.gpgsign=false",
                                                  "-c", "core.fsmonitor=false",
                                                  "-c", "core.hooksPath=/dev/null",
                                                  "-c", "protocol.allow=never",
                                                  "-c", "submodule.recurse=false",
                                                  "-c", "diff.ignoreSubmodules=all",
                                                  "-c", "credential.helper=",
                                                  "-c", "core.pager=cat",
                                                  "-c", "core.editor=:",
                                                  "-c", "sequence.editor=:",
                                                  "-c", "gc.auto=0",
                                                  "-c", "maintenance.auto=false",
                                                  "-c", "core.untrackedCache=false"};

// A status can make git run programs named in the configuration, so the layer first lists that
// configuration in a run of its own. One call therefore has to leave exactly two runs in the log,
// the screen first.
TEST_F(FakeGit, HardenedStatusIsScreenedThenRunWithFixedArgumentsAndEnvironment) {
  const fs::path folder = tmp_.path() / "checkout";
  ASSERT_TRUE(ug::plumbing_capture(folder, {"status"}));
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 2u);

  // The screen carries the same prefix as the run it guards. It asks for the scope and origin of
  // each entry, separated by NUL bytes, and does not follow includes.
  auto screen = kHardenedPrefix;
  for (const char* a : {"config", "--list", "-z", "--show-scope", "--show-origin", "--no-includes"}) {
    screen.emplace_back(a);
  }
  EXPECT_EQ(seen[0].args, screen);
  auto status = kHardenedPrefix;
  status.emplace_back("status");
  EXPECT_EQ(seen[1].args, status);
  // The prefix is 14 pairs, so 28 arguments, and "status" makes 29. The number is written out so
  // that a change to the shared list alone cannot go unnoticed.
  EXPECT_EQ(seen[1].args.size(), 29u);
  EXPECT_EQ(seen[0].env, seen[1].env);  // same environment and folder

  const auto& env = seen[1].env;
  // Values that must arrive exactly as listed. Variables outside this list are not judged, since
  // the rest of the environment depends on the machine. The ceiling is the parent of the checkout,
  // which keeps git from searching for a repository above it.
  const std::map<std::string, std::string> expected = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_PAGER", "cat"},
      {"LANG", "C"},
      {"LC_ALL", "C"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "core.longpaths"},
      {"GIT_CONFIG_VALUE_0", "true"},
      {"GIT_EDITOR", ":"},
      {"GIT_SEQUENCE_EDITOR", ":"},
      {"GIT_ALLOW_PROTOCOL", ""},
      {"GIT_CEILING_DIRECTORIES", tmp_.path().string()},
      {"ZORVA_UNRELATED", "kept"},
  };
  for (const auto& [name, value] : expected) {
    // Has to be an ASSERT: at() on the next line throws when the name is absent, which would hide
    // which variable was missing.
    ASSERT_TRUE(env.contains(name)) << name;
    EXPECT_EQ(env.at(name), value) << name;
  }
  for (const char* gone : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_SSH_COMMAND",
                           "GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH"}) {
    // Absent, not merely empty. Git treats several of these as set even when their value is empty.
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
}

// An opened repository names its folders to git outright. The inherited folder variables must be
// replaced by the checkout's own, and since git then searches for nothing, no ceiling is set.
TEST_F(FakeGit, RepositoryCommandsSeeOnlyTheFoldersTheySet) {
  const fs::path folder = tmp_.path() / "checkout";
  auto repo = ug::Repository::open(folder);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->capture({"rev-parse", "HEAD"}));  // driver-free: not screened
  const auto seen = runs();
  // Opening has started no git either: the only run in the log is the rev-parse.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].env.at("GIT_DIR"), (folder / ".git").string());
  // In a main checkout the common folder is the git folder itself. The two differ only for a
  // linked worktree.
  EXPECT_EQ(seen[0].env.at("GIT_COMMON_DIR"), (folder / ".git").string());
  EXPECT_EQ(seen[0].env.at("GIT_WORK_TREE"), folder.string());
  EXPECT_FALSE(seen[0].env.contains("GIT_INDEX_FILE"));
  EXPECT_FALSE(seen[0].env.contains("GIT_CEILING_DIRECTORIES"));
}

// Fixes what counts as a result: text that is valid UTF-8 from a run that ended with exit code
// zero. Output printed before a failure does not rescue the run, and no output at all is not a
// failure.
TEST_F(FakeGit, OutputAndFailureRules) {
  const fs::path folder = tmp_.path() / "checkout";
  struct Case {
    // Instructions the fake follows on its run. The hex form writes raw bytes, so "outhex:610a"
    // prints the letter a and a line feed.
    const char* steps;
    std::optional<std::string> out;  // none: plan_worktree_git_failed
  } cases[] = {
      {"outhex:610a", "a\n"},            // trailing line feed kept
      {"", ""},                          // empty output is a success
      {"out:5;killself", std::nullopt},  // killed by a signal after printing
      {"out:5;exit:1", std::nullopt},    // non-zero exit
      {"outhex:ff0a", std::nullopt},     // not UTF-8
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the steps of one case do not carry over to the next.
    zorva_test::HostileScopedEnv steps;
    steps.set("LARKEL_FAKE_GIT_DO", c.steps);
    const auto got = ug::plumbing_capture(folder, {"rev-parse", "HEAD"});
    if (c.out) {
      ASSERT_TRUE(got) << c.steps;
      EXPECT_EQ(*got, *c.out) << c.steps;
    } else {
      EXPECT_EQ(untrusted_git_kind_of(got), UntrustedGitKind::git_failed) << c.steps;
    }
  }
  // git_bytes does not judge the bytes; git_text trims.
  zorva_test::HostileScopedEnv steps;
  // The bytes are a space, 0xff and a line feed. The space and line feed show whether anything is
  // trimmed, and 0xff can occur nowhere in UTF-8.
  steps.set("LARKEL_FAKE_GIT_DO", "outhex:20ff0a");
  // Takes the form the git_bytes and git_text calls want: a function that makes a fresh, hardened
  // command whenever it is called.
  const auto builder = [&] {
    auto cmd = wc::git_command(folder);
    ug::harden(cmd);
    return cmd;
  };
  const std::vector<std::string> args = {"rev-parse"};
  // All three bytes come back, outer white space included. The same output through git_text below
  // is a failure, because text has to be UTF-8.
  EXPECT_EQ(ug::git_bytes(builder, args).value_or(""), std::string(" \xff\n"));
  EXPECT_EQ(untrusted_git_kind_of(ug::git_text(builder, args)), UntrustedGitKind::git_failed);
}

// Leaving out harden() must be caught when the command is run, not when it is built. The command
// itself says it is not hardened, the run is refused with git_failed, and the empty log proves
// that no process was started.
TEST_F(FakeGit, UnhardenedCommandsNeverStart) {
  auto cmd = wc::git_command(tmp_.path() / "checkout");
  EXPECT_FALSE(cmd.hardened());
  const std::vector<std::string> args = {"rev-parse"};
  EXPECT_EQ(untrusted_git_kind_of(ug::git_bytes([&] { return cmd; }, args)), UntrustedGitKind::git_failed);
  EXPECT_TRUE(runs().empty());
}

// A git that never ends is ended at the run's bound with everything it
// started, whichever way the run was started, and the call answers as for a
// git that failed. The fake holds its run until a release file appears, and
// no step of the call ends it: only the bound can.
TEST_F(FakeGit, ARunThatNeverEndsIsEndedAtTheBoundWithItsGroup) {
  const fs::path folder = tmp_.path() / "checkout";
  const fs::path release = tmp_.path() / "release";
  // Copies the folder path into the lambda, so the builder does not depend on the local it was
  // made from.
  const auto hardened = [folder] {
    auto cmd = wc::git_command(folder);
    ug::harden(cmd);
    return cmd;
  };
  struct Case {
    // Shown as the trace of the case, since the cases share one loop and would otherwise fail
    // without a name.
    const char* name;
    std::string steps;  // what the fake does on every run
    std::function<std::optional<UntrustedGitKind>()> run;
  };
  // A hold that applies to each run of the case. The "holdfor:" steps below name a subcommand
  // instead, so the screen before it can finish and it is the later run that hangs.
  const std::string hold = "hold:" + release.string();
  // Each entry reaches the starting of a process by another path: plain capture, the screen, the
  // run after it, a run with standard input, and the configuration query. Putting the bound on one
  // path only would leave another to hang.
  const std::vector<Case> cases = {
      {"a run not screened, whose git started a child of its own", "grandchild:600000;" + hold,
       [&] {
         return untrusted_git_kind_of(ug::plumbing_capture(folder, {"rev-parse", "HEAD"}));
       }},
      {"the configuration screen before a run", hold,
       [&] { return untrusted_git_kind_of(ug::plumbing_capture(folder, {"status"})); }},
      {"the run after the screen", "holdfor:status:" + release.string(),
       [&] { return untrusted_git_kind_of(ug::plumbing_capture(folder, {"status"})); }},
      {"a run fed its standard input", "holdfor:update-index:" + release.string(),
       [&] {
         // The object name only needs the right shape, 40 hexadecimal digits, because the fake
         // looks nothing up.
         const std::vector<std::string> paths = {"a.txt"};
         return untrusted_git_kind_of(ug::index_paths_as(hardened, std::string(40, 'a'), paths));
       }},
      {"the configuration query", hold,
       [&] {
         // Opening starts no git, so the hold first takes effect on the query itself. If opening
         // failed, its kind would be returned and the checks on the time and the held process
         // would fail.
         auto repo = ug::Repository::open(folder);
         if (!repo) return untrusted_git_kind_of(repo);
         auto cmd = repo->command();
         cmd.args({"config", "--get-regexp", "^merge\\."});
         return untrusted_git_kind_of(ug::run_configuration_query(cmd));
       }},
  };
  // The bound ends every run, the screen's own quick ones included: it must
  // leave them time on a loaded machine, or a screen run ends at it and the
  // held run never starts.
  constexpr std::chrono::milliseconds kBound{10000};
  const zorva_test::ScopedGitRunBound bound(kBound);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is read below for process ids. Ids left from the case before would be counted as
    // this one's.
    fs::remove(tmp_.path() / "log");
    zorva_test::HostileScopedEnv steps;
    steps.set("LARKEL_FAKE_GIT_DO", c.steps);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = c.run();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome, UntrustedGitKind::git_failed);
    // The kind alone would not tell the bound from an early failure, as both give git_failed.
    // Having lasted at least the full bound is what separates them.
    EXPECT_GE(took, kBound) << "ended before the bound: not by it";
    // Wide on purpose: a case may have a quick screen in front of the held run, and a loaded
    // machine adds its own delay. It only has to show that the call came back.
    EXPECT_LT(took, std::chrono::seconds(120));

    // Every process of the held run, the held git and what it started, is
    // gone, while the release that would let them go never came.
    std::vector<pid_t> seen;
    std::istringstream log(untrusted_git_read(tmp_.path() / "log"));
    for (std::string line; std::getline(log, line);) {
      // The fake logs "blocked" with its own id when it starts to wait and "grandchild" with the
      // id of the child it started. For "blocked 1234" the text after the 8 characters of the word
      // is the number.
      for (const std::string_view word : {"blocked ", "grandchild "}) {
        if (line.starts_with(word)) seen.push_back(static_cast<pid_t>(std::stol(line.substr(word.size()))));
      }
    }
    ASSERT_FALSE(seen.empty()) << "no run was held";
    // Two ids: the held git and the child it started. With only one, the check below would say
    // nothing about the rest of the group.
    if (std::string_view(c.steps).starts_with("grandchild")) EXPECT_EQ(seen.size(), 2u);
    for (const pid_t pid : seen) EXPECT_TRUE(zorva_test::process_ends(pid)) << pid;
    // Had the file appeared, the processes could have ended by themselves and the checks above
    // would prove nothing about the bound.
    EXPECT_FALSE(fs::exists(release));
  }
  write_whole_file(release, "go\n");  // lets a survivor of a failed check go
}

// ---------------------------------------------------------------------------
// Opening a checkout

TEST(UntrustedGitRepository, OpenShapes) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder real(tmp.path() / "real");
  real.commit("a.txt", "a\n", "first");
  // A link to a whole, valid checkout. It is refused although its target opens, so the folder
  // given has to be a real one.
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  fs::create_directories(tmp.path() / "gitfile");
  // A .git file is how a linked worktree names its git folder. Opening takes main checkouts only,
  // so even a pointer to a valid git folder is refused.
  write_whole_file(tmp.path() / "gitfile" / ".git", "gitdir: " + (tmp.path() / "real" / ".git").string() + "\n");
  fs::create_directories(tmp.path() / "gitlink");
  fs::create_directory_symlink(tmp.path() / "real" / ".git", tmp.path() / "gitlink" / ".git");
  fs::create_directories(tmp.path() / "plain");
  write_whole_file(tmp.path() / "file", "x");
  // Three shapes of an entry named commondir. Its mere presence is refused, whatever it is, since
  // it would send git to a common folder elsewhere.
  for (const char* what : {"file", "folder", "link"}) {
    const fs::path dir = tmp.path() / (std::string("common-") + what);
    fs::create_directories(dir / ".git");
    if (std::string(what) == "file") write_whole_file(dir / ".git" / "commondir", "../x\n");
    if (std::string(what) == "folder") fs::create_directories(dir / ".git" / "commondir");
    // The link leads nowhere, so a check that followed it would find nothing and let the folder
    // pass. The entry itself has to be looked at.
    if (std::string(what) == "link") fs::create_symlink("/nowhere", dir / ".git" / "commondir");
  }

  // Two kinds of refusal: catalog_unavailable when there is no folder or no .git in it,
  // git_untrusted when something is there but has the wrong shape.
  const struct {
    const char* path;
    std::optional<UntrustedGitKind> outcome;
  } cases[] = {
      {"real", std::nullopt},
      {"link", UntrustedGitKind::git_untrusted},
      {"file", UntrustedGitKind::git_untrusted},
      {"gitfile", UntrustedGitKind::git_untrusted},
      {"gitlink", UntrustedGitKind::git_untrusted},
      {"plain", UntrustedGitKind::catalog_unavailable},
      {"missing", UntrustedGitKind::catalog_unavailable},
      {"common-file", UntrustedGitKind::git_untrusted},
      {"common-folder", UntrustedGitKind::git_untrusted},
      {"common-link", UntrustedGitKind::git_untrusted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(untrusted_git_kind_of(ug::Repository::open(tmp.path() / c.path)), c.outcome) << c.path;
  }

  // The work tree stays as given (relative too); the git folder is canonical.
  const fs::path old_cwd = fs::current_path();
  // The current folder becomes a sibling of "real", so that "../real" leads to the good checkout.
  fs::current_path(tmp.path() / "gitlink");
  auto rel = ug::Repository::open("../real");
  // Restored before the ASSERT, which returns from the test when it fails. Otherwise the process
  // would stay in a folder that belongs to this test's temporary tree.
  fs::current_path(old_cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->work_tree(), fs::path("../real"));
  EXPECT_EQ(rel->git_dir(), tmp.path() / "real" / ".git");
  auto repo = ug::Repository::open(tmp.path() / "real");
  // capture() keeps the line feed git prints, while head() of the builder gives the bare name, so
  // one is added for the comparison.
  EXPECT_EQ(repo->capture({"rev-parse", "HEAD"}).value_or(""), real.head() + "\n");
}

// ---------------------------------------------------------------------------
// Small pieces

TEST(UntrustedGitPieces, Pointer) {
  zorva_test::TempDir tmp;
  // A pointer file may end its line the Windows way: the carriage return goes together with the
  // line feed.
  write_whole_file(tmp.path() / "crlf", "gitdir: /x\r\n");
  // All line ends at the end are dropped, but spaces stay on both sides, because they can be part
  // of a path.
  write_whole_file(tmp.path() / "lead", "  text \n\n");
  // The size limit counts the line feed. 4095 letters and one line feed make 4096 bytes and are
  // accepted, while one letter more makes 4097 and is refused.
  write_whole_file(tmp.path() / "max", std::string(4095, 'a') + "\n");
  write_whole_file(tmp.path() / "over", std::string(4096, 'a') + "\n");
  // The byte 0xe9 is a letter in Latin-1, but followed by a line feed it is not valid UTF-8. Such
  // text is refused, not converted.
  write_whole_file(tmp.path() / "latin1", "caf\xe9\n");
  // Its target is the "crlf" file, which is accepted by itself. The refusal is therefore about the
  // link and not about the content.
  fs::create_symlink(tmp.path() / "crlf", tmp.path() / "link");
  ::mkfifo((tmp.path() / "fifo").c_str(), 0600);
  fs::create_directories(tmp.path() / "folder");
  const struct {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"crlf", "gitdir: /x"}, {"lead", "  text "},      {"max", std::string(4095, 'a')},
      {"over", std::nullopt}, {"latin1", std::nullopt}, {"link", std::nullopt},
      {"fifo", std::nullopt}, {"folder", std::nullopt}, {"missing", std::nullopt},
  };
  // For the named pipe, coming back at all is part of the check: a plain blocking open for reading
  // would wait until someone opened the pipe for writing.
  for (const auto& c : cases) {
    const auto got = ug::pointer(tmp.path() / c.name);
    if (c.text) {
      EXPECT_EQ(got.value_or("<failed>"), *c.text) << c.name;
    } else {
      EXPECT_EQ(untrusted_git_kind_of(got), UntrustedGitKind::git_untrusted) << c.name;
    }
  }
}

// Identity lines are split at " <" and at the closing bracket. An empty address is allowed, but a
// line lacking either mark gives no identity, and neither does one whose name is empty after
// trimming.
TEST(UntrustedGitPieces, IdentAndCommitParts) {
  const struct {
    const char* line;
    std::optional<ug::Identity> id;
  } cases[] = {
      {"Ada Lovelace <ada@example.org> 1700000000 +0100", ug::Identity{"Ada Lovelace", "ada@example.org"}},
      {"  <x@y> 1 +0000 ", std::nullopt},  // trimmed first: no " <" is left
      {"\t <x@y>", std::nullopt},
      {"A <>", ug::Identity{"A", ""}},
      {"Ada ada@example.org", std::nullopt},
      {"Ada <ada@example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ug::ident(c.line), c.id) << c.line;

  // A commit with awkward spacing: a carriage return after the tree, two spaces before the
  // committer's date and one after it. Behind the blank line, in the message, stands a line that
  // looks like another author.
  const std::string commit =
      "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\r\n"
      "author Ada Lovelace <ada@example.org> 1700000000 +0100\n"
      "committer Bob <bob@example.org>  1700000001 -0200 \n\nauthor Not <me@x> 1 +0000\n";
  // The author in the header is the one returned, not the similar line in the message. The name
  // and the date come back without the spaces around them.
  const auto author = ug::commit_parts(commit, "author");
  ASSERT_TRUE(author);
  EXPECT_EQ(author->name, "Ada Lovelace");
  EXPECT_EQ(author->date, "1700000000 +0100");
  EXPECT_EQ(ug::commit_parts(commit, "committer")->date, "1700000001 -0200");
  // A field the header does not have gives no value, not empty parts.
  EXPECT_FALSE(ug::commit_parts(commit, "signer"));
}

// An object name is 40 digits for SHA-1 or 64 for SHA-256, and nothing between or around those
// lengths. Only lower-case hexadecimal is taken, so the 40 capital letters are refused although
// they are hexadecimal too.
TEST(UntrustedGitPieces, ValidOid) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(40, 'a'), true},
      {std::string(64, '0'), true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(40, 'A'), false},
      {std::string(39, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::valid_oid(c.text), c.ok) << c.text;
}

// Refused are the keys that make git run a program or read another configuration file. Keys that
// merely set a choice pass, such as filter.x.required or gpg.format. "filter.clean" has no middle
// part and so names no filter. core.hookspath passes as well: the hardened prefix overrides it on
// the command line.
TEST(UntrustedGitPieces, ConfigurationScreenTable) {
  const struct {
    const char* key;
    bool refused;
  } cases[] = {
      {"filter.lfs.clean", true}, {"filter.x.smudge", true},
      {"filter.x.process", true}, {"filter.x.required", false},
      {"diff.external", true},    {"diff.x.command", true},
      {"diff.x.textconv", true},  {"diff.x.external", false},
      {"diff.renames", false},    {"merge.x.driver", true},
      {"merge.default", false},   {"gpg.program", true},
      {"gpg.ssh.program", true},  {"gpg.format", false},
      {"include.path", true},     {"includeif.gitdir:/x/.path", true},
      {"user.name", false},       {"core.hookspath", false},
      {"filter.clean", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ug::refused_configuration(c.key).has_value(), c.refused) << c.key;
}

// ---------------------------------------------------------------------------
// Private git folders

class UntrustedGitPrivateFolders : public ::testing::Test {
 protected:
  // Sends private folders into a folder of the test and points git's per-user configuration at
  // paths that do not exist yet. The settings of whoever runs the tests then cannot change what is
  // ignored, and a test can create these files when it needs them.
  void SetUp() override {
    env_.set("TMPDIR", (tmp_.path() / "tmp").string());
    fs::create_directories(tmp_.path() / "tmp");
    env_.set("GIT_CONFIG_GLOBAL", (tmp_.path() / "global.gitconfig").string());
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string());
  }
  // Everything left in the temporary folder, whatever its name. Tests call it after their private
  // folders have gone out of scope, and an entry found then was not removed.
  std::vector<fs::path> private_folders() const {
    std::vector<fs::path> all;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp")) all.push_back(e.path());
    return all;
  }
  zorva_test::TempDir tmp_;
  zorva_test::HostileScopedEnv env_;
};

TEST_F(UntrustedGitPrivateFolders, BuiltForACheckoutAndRemovedOnRelease) {
  larkel_test::RepoBuilder repo(tmp_.path() / "c");
  repo.commit("a.txt", "a\n", "first");
  // Neither this file nor the user's one ends in a line feed. Simply joined they would make the
  // single rule "local-ignoredglobal-ignored", so the folder has to add the missing line ends.
  write_whole_file(tmp_.path() / "c" / ".git" / "info" / "exclude", "local-ignored");
  write_whole_file(tmp_.path() / "xdg" / "git" / "ignore", "global-ignored");
  write_whole_file(tmp_.path() / "c" / "a.txt", "changed\n");
  {
    // The inner block ends the life of the folder before the test does, so that its removal can be
    // checked afterwards.
    auto dir = ug::PrivateGitDir::for_checkout(tmp_.path() / "c");
    ASSERT_TRUE(dir);
    const fs::path f = dir->folder();
    EXPECT_EQ(f.parent_path(), tmp_.path() / "tmp");
    EXPECT_TRUE(f.filename().string().starts_with("tamsel-git-"));
    // The prefix "tamsel-git-" has 11 characters, and 32 more follow it.
    EXPECT_EQ(f.filename().string().size(), 11u + 32u);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask covers the set-id and sticky bits too, so the mode must be exactly read, write and
    // enter for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(dir->head(), repo.head());
    // HEAD holds the commit itself and no ref name, so the private folder needs no refs of its own
    // to know where the checkout stands.
    EXPECT_EQ(untrusted_git_read(f / "HEAD"), repo.head() + "\n");
    EXPECT_EQ(untrusted_git_read(f / "config"), "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
    // The objects are borrowed, not copied: this file tells git to look in the checkout's object
    // folder as well. The path is the canonical one.
    EXPECT_EQ(untrusted_git_read(f / "objects/info/alternates"),
              fs::canonical(tmp_.path() / "c" / ".git" / "objects").string() + "\n");
    EXPECT_EQ(untrusted_git_read(f / "info/exclude"), "local-ignored\nglobal-ignored\n");
    // The space before M says the change is not staged: the private index agrees with HEAD and
    // only the file on disk differs. The private folder must report the real checkout's state.
    EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or(""), " M a.txt\n");
    // Git may write files the folder's maker did not put there. Release has to take the folder
    // away with all it holds, or the check below finds it.
    write_whole_file(f / "extra" / "file", "git wrote more");
  }
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(UntrustedGitPrivateFolders, EdgeCases) {
  // No commit: refused.
  larkel_test::RepoBuilder empty(tmp_.path() / "empty");
  EXPECT_EQ(untrusted_git_kind_of(ug::PrivateGitDir::for_checkout(tmp_.path() / "empty")),
            UntrustedGitKind::git_failed);

  // No exclude files anywhere: an empty exclude file.
  larkel_test::RepoBuilder plain(tmp_.path() / "plain");
  plain.commit("a.txt", "a\n", "first");
  // A new repository usually gets this file from git's template, so it has to be removed to reach
  // the case.
  fs::remove(tmp_.path() / "plain" / ".git" / "info" / "exclude");
  {
    auto dir = ug::PrivateGitDir::for_checkout(tmp_.path() / "plain");
    ASSERT_TRUE(dir);
    EXPECT_EQ(untrusted_git_read(dir->folder() / "info/exclude"), "");
  }

  // A missing index: one equal to HEAD, so changes show as unstaged.
  write_whole_file(tmp_.path() / "plain" / "a.txt", "b\n");
  // Without any index git would report a.txt as deleted in the index and untracked on disk. The
  // expected " M" needs an index filled from HEAD.
  fs::remove(tmp_.path() / "plain" / ".git" / "index");
  {
    auto dir = ug::PrivateGitDir::for_checkout(tmp_.path() / "plain");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or(""), " M a.txt\n");
  }

  // SHA-256 objects.
  fs::create_directories(tmp_.path() / "sha256");
  // Git chooses the object format when it creates a repository, so this one is made by a direct
  // init.
  larkel_test::run_git(tmp_.path() / "sha256", {"init", "-q", "--object-format=sha256"});
  write_whole_file(tmp_.path() / "sha256" / "a.txt", "a\n");
  larkel_test::run_git(tmp_.path() / "sha256", {"add", "-A"});
  larkel_test::run_git(tmp_.path() / "sha256", {"commit", "-q", "-m", "x"});
  {
    auto dir = ug::PrivateGitDir::for_checkout(tmp_.path() / "sha256");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->head().size(), 64u);
    // The objectformat extension needs repository format version 1, so both lines change together.
    // In a SHA-1 repository the version stays 0 and there is no such section.
    EXPECT_EQ(untrusted_git_read(dir->folder() / "config"),
              "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectformat = sha256\n");
    // The correct answer is empty, so the fallback must be some other text. With an empty fallback
    // a failed run would pass for an unchanged checkout.
    EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or("<failed>"), "");
  }
  EXPECT_TRUE(private_folders().empty());
}

// An index git cannot read is replaced by the HEAD commit's tree, whether it
// is checked as the folder is made or only after a run through it failed; a
// failure with a readable index is not mistaken for one.
TEST_F(UntrustedGitPrivateFolders, UnreadableIndexReplacedAtOnceOrAfterAFailure) {
  larkel_test::RepoBuilder repo(tmp_.path() / "c");
  repo.commit("a.txt", "a\n", "first");
  write_whole_file(tmp_.path() / "c" / "a.txt", "changed\n");
  const fs::path index = tmp_.path() / "c" / ".git" / "index";
  // Kept to put the readable index back and to show at the end that the checkout's own file was
  // not touched by any replacement.
  const std::string intact = untrusted_git_read(index);
  for (const bool broken : {false, true}) {
    write_whole_file(index, broken ? "DIRC but not an index" : intact);
    SCOPED_TRACE(broken ? "unreadable index" : "readable index");
    {
      auto dir = ug::PrivateGitDir::for_checkout(repo.dir());
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or("<failed>"), " M a.txt\n");
      // By default the index is checked while the folder is made. A bad one has been replaced
      // already, so there is nothing left to do in either turn of the loop.
      EXPECT_FALSE(dir->replace_unreadable_index());
    }
    {
      // Here the check is put off until a run has failed. With a bad index the first status
      // therefore really fails, which the next check relies on.
      auto dir = ug::PrivateGitDir::for_checkout(repo.dir(), ug::IndexCheck::after_failure);
      ASSERT_TRUE(dir);
      const auto status = dir->capture({"status", "--porcelain"});
      EXPECT_EQ(status.has_value(), !broken);
      // A failure that has nothing to do with the index, since the ref does not exist. The answer
      // of the next call must still depend on whether the index can be read, not on the fact that
      // a run failed.
      EXPECT_FALSE(dir->capture({"rev-parse", "--verify", "--quiet", "no-such-ref"}));
      EXPECT_EQ(dir->replace_unreadable_index(), broken);
      EXPECT_FALSE(dir->replace_unreadable_index());  // checked once
      EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or("<failed>"), " M a.txt\n");
    }
    // The repair happens in the private copy only. The checkout keeps its index byte for byte,
    // even when it is one git cannot read.
    EXPECT_EQ(untrusted_git_read(index), broken ? "DIRC but not an index" : intact);
  }
  EXPECT_TRUE(private_folders().empty());
}

// The private index starts as the checkout's and then goes its own way: a
// run that rewrites one leaves the other as it was, in both directions.
TEST_F(UntrustedGitPrivateFolders, TheCheckoutsIndexAndThePrivateOneChangeApart) {
  larkel_test::RepoBuilder repo(tmp_.path() / "c");
  repo.commit("a.txt", "a\n", "first");
  const fs::path index = tmp_.path() / "c" / ".git" / "index";
  const std::string before = untrusted_git_read(index);
  auto dir = ug::PrivateGitDir::for_checkout(repo.dir());
  ASSERT_TRUE(dir);
  // Rewrites the private index so that it names no file. If the two shared one file, the checkout
  // would lose its entry too.
  ASSERT_TRUE(dir->capture({"update-index", "--force-remove", "a.txt"}));
  EXPECT_EQ(dir->capture({"ls-files"}).value_or("<failed>"), "");
  EXPECT_EQ(untrusted_git_read(index), before);
  EXPECT_EQ(repo.git({"ls-files"}), "a.txt\n");

  // Now the other direction: the folder is made first and the checkout's index changes afterwards.
  // The private one must not see b.txt.
  auto second = ug::PrivateGitDir::for_checkout(repo.dir());
  ASSERT_TRUE(second);
  write_whole_file(tmp_.path() / "c" / "b.txt", "b\n");
  repo.git({"add", "b.txt"});
  EXPECT_EQ(second->capture({"ls-files"}).value_or("<failed>"), "a.txt\n");
}

// A linked worktree's git paths are absolute, so a line feed in the main
// checkout's path shows in what git prints about them: the private folder
// still borrows the right objects and copies the worktree's own index (a
// staged file is there, which a rebuilt index would not have).
TEST_F(UntrustedGitPrivateFolders, LinkedWorktreeWhateverItsPaths) {
  // The line feed breaks code that takes a path to be one line of output, and the outer spaces
  // break code that trims what git printed. "plain" shows that the setup itself works.
  for (const std::string name : {"plain", "line\nfeed", " spaced "}) {
    const fs::path main = tmp_.path() / name / "main";
    const fs::path worktree = tmp_.path() / (name + "-wt");
    larkel_test::RepoBuilder repo(main);
    repo.commit("a.txt", "a\n", "first");
    repo.git({"worktree", "add", "-q", "-b", "side", worktree.string()});
    // Staged but not committed, so it is in the worktree's own index and in no tree. Finding it
    // through the private folder proves that this index was copied.
    write_whole_file(worktree / "staged.txt", "s\n");
    larkel_test::run_git(worktree, {"add", "staged.txt"});
    auto dir = ug::PrivateGitDir::for_checkout(worktree);
    ASSERT_TRUE(dir) << name;
    EXPECT_EQ(dir->head(), repo.head()) << name;
    EXPECT_EQ(untrusted_git_read(dir->folder() / "objects/info/alternates"),
              fs::canonical(main / ".git" / "objects").string() + "\n")
        << name;
    EXPECT_EQ(dir->capture({"ls-files", "--cached"}).value_or("<failed>"), "a.txt\nstaged.txt\n") << name;
  }
  EXPECT_TRUE(private_folders().empty());
}

// What a private folder learns of its checkout may be kept from an earlier
// folder of the same checkout: whatever git does to HEAD or the ref it names
// in between (a same-size rewrite of the ref included), the next folder has
// the checkout's HEAD as git tells it now, in the main checkout and in a
// linked worktree alike.
TEST_F(UntrustedGitPrivateFolders, HeadFollowedThroughEveryChange) {
  // Sets the settling time to zero for this test, so that what one folder learned can serve the
  // next without a wait. Restoring the usual time in the destructor also covers the early return
  // of a failed ASSERT, so later tests do not run with this setting.
  struct KeepAtOnce {
    KeepAtOnce() { ug::set_facts_settled(std::chrono::seconds(0)); }
    ~KeepAtOnce() { ug::set_facts_settled(ug::kFactsSettled); }
  } keep;
  const fs::path main = tmp_.path() / "main";
  const fs::path worktree = tmp_.path() / "wt";
  larkel_test::RepoBuilder repo(main);
  repo.commit("a.txt", "a\n", "first");
  // The steps need this second commit. They commit, reset by one, commit again and branch off
  // HEAD~1, which is back at "second", and detaching at HEAD~1 then lands on "first". With a
  // single commit that last HEAD~1 would not exist.
  repo.commit("b.txt", "b\n", "second");
  repo.git({"worktree", "add", "-q", "-b", "side", worktree.string()});
  struct Step {
    const char* what;
    std::vector<std::string> git;
  };
  // The order matters, as each step starts where the one before ended. Together they change HEAD
  // as a loose ref, as a packed ref, as a loose ref hiding a packed one, by naming another branch,
  // and as a plain commit.
  const std::vector<Step> steps = {
      {"a commit", {"commit", "-q", "--allow-empty", "-m", "more"}},
      {"a reset to the commit before", {"reset", "-q", "--hard", "HEAD~1"}},
      {"refs packed", {"pack-refs", "--all"}},
      {"a commit over a packed ref", {"commit", "-q", "--allow-empty", "-m", "after packing"}},
      {"another branch", {"checkout", "-q", "-b", "elsewhere", "HEAD~1"}},
      {"a detached HEAD", {"checkout", "-q", "--detach", "HEAD~1"}},
      {"a commit on the detached HEAD", {"commit", "-q", "--allow-empty", "-m", "detached"}},
      {"a branch again", {"checkout", "-q", "elsewhere"}},
  };
  for (const fs::path& checkout : {main, worktree}) {
    SCOPED_TRACE(checkout.filename().string());
    const auto in_checkout = larkel_test::RepoBuilder::existing(checkout);
    const auto head_now = [&] { return in_checkout.head(); };
    {
      // Made before any step, so that there is something kept that the first change can make out
      // of date.
      auto first = ug::PrivateGitDir::for_checkout(checkout);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->head(), head_now());
    }
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // Each checkout has a branch of its own to move to.
      std::vector<std::string> args = step.git;
      for (auto& a : args) {
        // Both checkouts share the branches of one repository, where a name can be created only
        // once. The step that creates the branch and the one that returns to it are renamed alike,
        // for example to "elsewhere-wt".
        if (a == "elsewhere") a += "-" + checkout.filename().string();
      }
      in_checkout.git(args);
      auto dir = ug::PrivateGitDir::for_checkout(checkout);
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->head(), head_now());
      // The steps leave no change on disk, so the status must be empty. An old index or an old
      // HEAD would show up here as staged changes.
      EXPECT_EQ(dir->capture({"status", "--porcelain"}).value_or("<failed>"), "");
    }
  }
  EXPECT_TRUE(private_folders().empty());
}

// The user's excludes file may be kept from an earlier private folder: a
// new one still follows every change of the user's configuration, of the
// file it names (a same-size rewrite included) and of the environment that
// says where the configuration is.
TEST_F(UntrustedGitPrivateFolders, UserExcludesFollowedThroughEveryChange) {
  // As in the test before: what was learned is kept without delay, and the usual settling time
  // comes back when the test ends, however it ends.
  struct KeepAtOnce {
    KeepAtOnce() { ug::set_facts_settled(std::chrono::seconds(0)); }
    ~KeepAtOnce() { ug::set_facts_settled(ug::kFactsSettled); }
  } keep;
  larkel_test::RepoBuilder repo(tmp_.path() / "c");
  repo.commit("a.txt", "a\n", "first");
  write_whole_file(repo.dir() / "x.log", "log\n");
  write_whole_file(repo.dir() / "x.tmp", "tmp\n");
  const fs::path global = tmp_.path() / "global.gitconfig";
  const fs::path other_global = tmp_.path() / "other.gitconfig";
  // Builds a user configuration whose only setting is the excludes file to use.
  const auto names = [&](const char* ignore) {
    return "[core]\n\texcludesFile = " + (tmp_.path() / ignore).string() + "\n";
  };
  // "*.log" and "*.tmp" are equally long, so writing the first into ignore2 later leaves its size
  // at 6 bytes. Comparing sizes alone would miss that change.
  write_whole_file(tmp_.path() / "ignore1", "*.log\n");
  write_whole_file(tmp_.path() / "ignore2", "*.tmp\n");
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* untracked;
  };
  // The steps build on each other. ignore1 hides x.log and ignore2 hides x.tmp, until ignore2 is
  // rewritten and hides x.log as well. With no configuration the default file hides both. In the
  // last step ignore1 is named again, which takes the place of the default file, so x.tmp shows
  // once more.
  const std::vector<Step> steps = {
      {"no configuration", [] {}, "?? x.log\n?? x.tmp\n"},
      {"a configuration naming a file", [&] { write_whole_file(global, names("ignore1")); }, "?? x.tmp\n"},
      {"the configuration naming another file", [&] { write_whole_file(global, names("ignore2")); }, "?? x.log\n"},
      {"the named file rewritten", [&] { write_whole_file(tmp_.path() / "ignore2", "*.log\n"); }, "?? x.tmp\n"},
      {"the configuration removed: the default file",
       [&] {
         fs::remove(global);
         fs::create_directories(tmp_.path() / "xdg" / "git");
         write_whole_file(tmp_.path() / "xdg" / "git" / "ignore", "x.*\n");
       },
       ""},
      {"another configuration named by the environment",
       [&] {
         write_whole_file(other_global, names("ignore1"));
         env_.set("GIT_CONFIG_GLOBAL", other_global.string());
       },
       "?? x.tmp\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto dir = ug::PrivateGitDir::for_checkout(repo.dir());
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->capture({"status", "--porcelain", "--untracked-files=all"}).value_or("<failed>"), step.untracked);
  }
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(UntrustedGitPrivateFolders, CopyAndReplaceIndex) {
  write_whole_file(tmp_.path() / "src", "index bytes");
  write_whole_file(tmp_.path() / "existing", "keep me");
  // The copy never replaces a file: an existing target is a failure and keeps its content.
  EXPECT_FALSE(ug::copy_index(tmp_.path() / "src", tmp_.path() / "existing"));
  EXPECT_EQ(untrusted_git_read(tmp_.path() / "existing"), "keep me");
  ASSERT_TRUE(ug::copy_index(tmp_.path() / "src", tmp_.path() / "copy"));
  // Git compares the time of the index with those of the files to decide which entries it must
  // look at again. A copy with a newer time could make it trust an entry for a file changed just
  // after staging.
  EXPECT_EQ(fs::last_write_time(tmp_.path() / "copy"), fs::last_write_time(tmp_.path() / "src"));

  const fs::path entry = tmp_.path() / "entry";
  fs::create_directories(entry);
  write_whole_file(entry / "index", "old");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // Remembers which folder was checked by device and inode number as well as by path, so a later
  // write can tell whether the path still leads to that folder.
  const ug::WorktreeEntry checked{entry, st.st_dev, st.st_ino};
  const timespec when{1600000000, 0};
  ASSERT_TRUE(ug::replace_index(checked, "new", when));
  EXPECT_EQ(untrusted_git_read(entry / "index"), "new");
  ASSERT_EQ(::stat((entry / "index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

  // The entry folder swapped for another folder, or for a link to itself.
  fs::rename(entry, tmp_.path() / "moved");
  // The first folder was moved, not deleted, so it still holds its inode and the new folder at the
  // old path must have another one.
  fs::create_directories(entry);
  write_whole_file(entry / "index", "other");
  EXPECT_FALSE(ug::replace_index(checked, "evil", when));
  EXPECT_EQ(untrusted_git_read(entry / "index"), "other");
  fs::remove_all(entry);
  // Followed, this link leads to the very folder that was checked, with the same device and inode.
  // The refusal therefore has to come from the path being a link.
  fs::create_directory_symlink(tmp_.path() / "moved", entry);
  EXPECT_FALSE(ug::replace_index(checked, "evil", when));
  EXPECT_EQ(untrusted_git_read(tmp_.path() / "moved" / "index"), "new");
  // Only the index is in there: neither the successful write nor the refused ones left a temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path() / "moved"), fs::directory_iterator{}), 1);
}

// ---------------------------------------------------------------------------
// Index and tree writing

std::string ls_tree(const larkel_test::RepoBuilder& repo, const std::string& tree) {
  // Lists the files of a tree or commit with their full paths, one to a line in git's order, so
  // one string comparison covers the whole tree.
  return repo.git({"ls-tree", "-r", "--name-only", tree});
}

TEST(UntrustedGitIndex, TreeWithPathsAsBase) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "c");
  repo.commit("dir/one.txt", "1\n", "one");
  // This file name is also a pattern that matches axb. Base has both files and the tip lacks axb,
  // so treating the name as a pattern would bring axb back.
  repo.commit("a*b", "literal\n", "star");
  repo.commit("axb", "x\n", "axb");
  const std::string base = repo.commit("keep.txt", "k\n", "base");
  repo.git({"rm", "-q", "dir/one.txt"});
  repo.commit("dir/two.txt", "2\n", "dir changed");
  const std::string source = repo.commit("a*b", "changed\n", "star changed");
  fs::remove(tmp.path() / "c" / "axb");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "axb gone"});
  const std::string tip = repo.head();

  auto checkout = ug::Repository::open(tmp.path() / "c");
  ASSERT_TRUE(checkout);
  auto scratch = ug::private_directory();
  ASSERT_TRUE(scratch);
  const ug::Scratch held(*scratch);
  // A folder, a name with a special character, and a path found in neither commit. The last must
  // not make the call fail.
  const std::vector<std::string> paths = {"dir", "a*b", "never-there"};
  // Starts from the tip and gives the named paths the state they have in base. The index for this
  // is in the scratch folder, so the checkout's own index takes no part.
  auto tree = ug::tree_with_paths_as(checkout->builder(), held.folder() / "index", tip, base, paths);
  ASSERT_TRUE(tree) << tree.error().reason();
  // The folder is reset whole; a*b is matched literally (axb stays gone).
  EXPECT_EQ(ls_tree(repo, *tree), "a*b\ndir/one.txt\nkeep.txt\n");
  // Names alone would not show a reset, since a*b is in both commits. The content must be that of
  // base and not the later "changed".
  EXPECT_EQ(repo.git({"cat-file", "blob", *tree + ":a*b"}), "literal\n");
  (void)source;
}

TEST(UntrustedGitIndex, Sha256RemovalRecords) {
  zorva_test::TempDir tmp;
  const fs::path c = tmp.path() / "c";
  fs::create_directories(c);
  larkel_test::run_git(c, {"init", "-q", "--object-format=sha256", "-b", "main"});
  write_whole_file(c / "keep.txt", "k\n");
  larkel_test::run_git(c, {"add", "-A"});
  larkel_test::run_git(c, {"commit", "-q", "-m", "base"});
  // Takes the first 64 characters, which is the SHA-256 name without the line feed that capture
  // keeps.
  const std::string base(ug::plumbing_capture(c, {"rev-parse", "HEAD"}).value_or(""), 0, 64);
  write_whole_file(c / "new.txt", "n\n");
  larkel_test::run_git(c, {"add", "-A"});
  larkel_test::run_git(c, {"commit", "-q", "-m", "new"});
  auto checkout = ug::Repository::open(c);
  ASSERT_TRUE(checkout);
  auto scratch = ug::private_directory();
  const ug::Scratch held(*scratch);
  const std::vector<std::string> paths = {"new.txt"};
  // new.txt does not exist in base, so giving it the state of base means removing it. In this
  // repository the removal has to work with 64-digit names. The tip is given as a revision name
  // here, not as an object name.
  auto tree = ug::tree_with_paths_as(checkout->builder(), held.folder() / "index", "HEAD", base, paths);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->size(), 64u);
  EXPECT_EQ(larkel_test::run_git(c, {"ls-tree", "--name-only", *tree}).out, "keep.txt\n");
}

// A main checkout "c" with two commits, where a.txt is "a" at base and "b" after it, and a linked
// worktree "wt" on the branch "feature" at the second commit. Git keeps the worktree's entry under
// .git/worktrees/wt, a path the tests build themselves.
struct WorktreeFixture {
  zorva_test::TempDir tmp;
  // A pointer, because the builder needs the path of the temporary folder and is made in the
  // constructor's body.
  std::unique_ptr<larkel_test::RepoBuilder> repo;
  std::string base;
  fs::path wt;
  WorktreeFixture() {
    repo = std::make_unique<larkel_test::RepoBuilder>(tmp.path() / "c");
    base = repo->commit("a.txt", "a\n", "base");
    repo->commit("a.txt", "b\n", "feature work");
    wt = tmp.path() / "wt";
    repo->git({"worktree", "add", "-q", "-b", "feature", wt.string(), "HEAD"});
  }
};

TEST(UntrustedGitIndex, WorktreeIndexOnlyOnItsBranch) {
  WorktreeFixture f;
  auto checkout = ug::Repository::open(f.tmp.path() / "c");
  ASSERT_TRUE(checkout);
  const fs::path index = f.tmp.path() / "c" / ".git" / "worktrees" / "wt" / "index";
  const std::string before = untrusted_git_read(index);
  const std::vector<std::string> paths = {"a.txt"};
  // The worktree is on "feature", so naming another branch must fail, and the comparison after it
  // shows that the index was not written before the refusal.
  EXPECT_EQ(untrusted_git_kind_of(ug::index_worktree_paths_as(*checkout, f.wt, "refs/heads/other", f.base, paths)),
            UntrustedGitKind::catalog_mismatch);
  EXPECT_EQ(untrusted_git_read(index), before);
  ASSERT_TRUE(ug::index_worktree_paths_as(*checkout, f.wt, "refs/heads/feature", f.base, paths));
  // Both columns are set because three states differ: HEAD has "b", the index now has "a" from
  // base, and the file on disk still has "b". Only the index was changed.
  EXPECT_EQ(larkel_test::run_git(f.wt, {"status", "--porcelain"}).out, "MM a.txt\n");
  EXPECT_EQ(larkel_test::run_git(f.wt, {"show", ":a.txt"}).out, "a\n");
  // The new index is prepared under a temporary name beside the old one. Neither the refused call
  // nor the successful one may leave such a file.
  for (const auto& e : fs::directory_iterator(index.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("index.tamsel-"));
  }
}

TEST(UntrustedGitIndex, LinkedWorktreeRefusals) {
  WorktreeFixture f;
  auto checkout = ug::Repository::open(f.tmp.path() / "c");
  ASSERT_TRUE(checkout);
  // The ordinary case first, so that the refusals below cannot come from a call that refuses
  // everything.
  const auto entry = ug::linked_worktree(*checkout, f.wt);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->folder, f.tmp.path() / "c" / ".git" / "worktrees" / "wt");

  larkel_test::RepoBuilder other(f.tmp.path() / "other");
  other.commit("x", "x\n", "x");
  other.git({"worktree", "add", "-q", "-b", "o", (f.tmp.path() / "owt").string()});
  fs::create_directories(f.tmp.path() / "noprefix");
  // Names the right entry, but without the "gitdir: " in front. The path being correct does not
  // make up for the missing form.
  write_whole_file(f.tmp.path() / "noprefix" / ".git", (f.tmp.path() / "c/.git/worktrees/wt").string() + "\n");
  // A copy whose .git names the real entry, whose gitdir points back elsewhere.
  fs::create_directories(f.tmp.path() / "impostor");
  // The link between a worktree and its entry has to hold in both directions. Here the .git file
  // names a real entry, but the gitdir file in that entry names "wt" and not this folder.
  write_whole_file(f.tmp.path() / "impostor" / ".git", "gitdir: " + entry->folder.string() + "\n");
  const struct {
    fs::path folder;
    UntrustedGitKind kind;
  } cases[] = {
      {f.tmp.path() / "owt", UntrustedGitKind::git_untrusted},       // entry of another repository
      {f.tmp.path() / "impostor", UntrustedGitKind::git_untrusted},  // gitdir points to another folder
      {f.tmp.path() / "c", UntrustedGitKind::git_untrusted},         // .git is a folder: a main checkout
      {f.tmp.path() / "noprefix", UntrustedGitKind::git_untrusted},  // no "gitdir: "
      {f.tmp.path() / "missing", UntrustedGitKind::catalog_unavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(untrusted_git_kind_of(ug::linked_worktree(*checkout, c.folder)), c.kind) << c.folder;
}

TEST(UntrustedGitIndex, KeepWorktreeStagesAndResetsLinksOut) {
  WorktreeFixture f;
  auto checkout = ug::Repository::open(f.tmp.path() / "c");
  auto entry = ug::linked_worktree(*checkout, f.wt);
  ASSERT_TRUE(entry);
  // One change of each sort: a new file, a deleted one, a link that leaves the worktree and a link
  // that stays inside it.
  write_whole_file(f.wt / "new.txt", "n\n");
  fs::remove(f.wt / "a.txt");
  fs::create_symlink("/etc/passwd", f.wt / "out");
  fs::create_symlink("new.txt", f.wt / "in");
  auto made = ug::private_directory();
  const ug::Scratch scratch(*made);
  // Makes the scratch folder work as a git folder for the branch: HEAD names the branch, and
  // commondir leads to the checkout for objects and refs.
  write_whole_file(scratch.folder() / "HEAD", "ref: refs/heads/feature\n");
  write_whole_file(scratch.folder() / "commondir", checkout->git_dir().string() + "\n");
  // Cuts off the line feed and leaves the 40 digits of the commit name.
  const std::string branch_commit = f.repo->git({"rev-parse", "feature"}).substr(0, 40);
  ug::StagingContext ctx{f.wt,         scratch.folder(),           *entry,
                         &*checkout,   {"A", "a@example.invalid"}, {"C", "c@example.invalid"},
                         branch_commit};
  auto tree = ug::keep_worktree(ctx, true);
  ASSERT_TRUE(tree) << tree.error().reason();
  // a.txt is gone because its deletion was staged. "out" is missing because its target is an
  // absolute path, while the link to new.txt is kept.
  EXPECT_EQ(ls_tree(*f.repo, *tree), "in\nnew.txt\n");
}

// ---------------------------------------------------------------------------
// Leave-out screening

TEST(UntrustedGitLeaveOut, LinkTargets) {
  // The answer comes from the two strings alone, by counting how deep the target goes. A link at
  // a/b/link starts at depth 2, so "../../x" returns to the top and stays inside, while a third
  // ".." leaves. In "./x/../../y" the depth goes 0, 1, 0 and then below zero. Empty parts and "."
  // count for nothing. Leading slashes, leading backslashes and drive letters leave at once.
  const struct {
    const char* path;
    const char* target;
    bool leaves;
  } cases[] = {
      {"link", "../x", true},           {"a/b/link", "../../x", false},
      {"a/b/link", "../../../x", true}, {"link", "/etc", true},
      {"link", "\\etc\\x", true},       {"link", "C:x", true},
      {"a/link", "a/./../b", false},    {"link", "./x/../../y", true},
      {"link", "x//y", false},          {"", "..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ug::link_leaves_worktree(c.path, c.target), c.leaves) << c.path << " -> " << c.target;
  }
}

TEST(UntrustedGitLeaveOut, ScreenedSourceLeavesOutBothKinds) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "c");
  repo.commit(".gitignore", "build\nsecret.env\n", "ignore");
  const std::string base = repo.commit("src/a.txt", "a\n", "base");
  repo.git({"checkout", "-q", "-b", "agent"});
  repo.commit("src/a.txt", "changed\n", "work");
  // From src the first ".." reaches the top of the project and the second leaves it. The link
  // beside it names a file in the same folder and must survive.
  fs::create_symlink("../../etc", tmp.path() / "c" / "src" / "out");
  fs::create_symlink("a.txt", tmp.path() / "c" / "src" / "in");
  // The path starts with the letters of the ignored "build" but is another folder. Ignored paths
  // must match by whole parts, not by prefix.
  repo.commit("build2/x", "not ignored\n", "prefix only");
  write_whole_file(tmp.path() / "c" / "build" / "out.o", "o");
  write_whole_file(tmp.path() / "c" / "secret.env", "s");
  // The force option is needed because .gitignore names both paths, and it puts ignored files into
  // the branch's commit.
  repo.git({"add", "-f", "build/out.o", "secret.env"});
  repo.git({"commit", "-q", "-m", "ignored files"});
  const std::string source = repo.head();
  repo.git({"checkout", "-q", "main"});
  // Present on disk in the checkout, and ignored there.
  write_whole_file(tmp.path() / "c" / "build" / "out.o", "local");
  write_whole_file(tmp.path() / "c" / "secret.env", "local secret");

  auto checkout = ug::Repository::open(tmp.path() / "c");
  ASSERT_TRUE(checkout);
  auto ignored = ug::IgnoredOnDisk::in_checkout(tmp.path() / "c");
  ASSERT_TRUE(ignored);
  // A folder that is ignored whole appears once, under its own name and without a slash at the
  // end. Its files are not listed one by one.
  EXPECT_EQ(ignored->paths, (std::vector<std::string>{"build", "secret.env"}));

  auto map = ug::changes_to_leave_out(checkout->builder(), base, source, ignored->paths);
  ASSERT_TRUE(map);
  // build/out.o is caught by its folder and secret.env by its own name. src/a.txt, src/in and
  // build2/x are changes too, but must not appear.
  const ug::LeaveOutMap expected = {{"build/out.o", ug::LeftOut::ignored_on_disk},
                                    {"secret.env", ug::LeftOut::ignored_on_disk},
                                    {"src/out", ug::LeftOut::link_out}};
  EXPECT_EQ(*map, expected);

  auto screened = ug::screened_source(*checkout, base, source);
  ASSERT_TRUE(screened) << screened.error().reason();
  EXPECT_NE(screened->commit, source);
  EXPECT_EQ(screened->left_out, (std::set<ug::LeftOut>{ug::LeftOut::link_out, ug::LeftOut::ignored_on_disk}));
  // src/a.txt is still there with the kept files. The paths left out are gone from the tree, since
  // base did not have them either.
  EXPECT_EQ(ls_tree(repo, screened->commit), ".gitignore\nbuild2/x\nsrc/a.txt\nsrc/in\n");
  const std::string message = repo.git({"log", "-1", "--format=%B", screened->commit});
  EXPECT_EQ(message, "Leave out links to folders outside the project and changes to files git ignores here\n\n");
  // The screened commit is put on top of the source, so the source and its history stay as they
  // were.
  EXPECT_EQ(repo.git({"rev-parse", screened->commit + "^"}), source + "\n");

  // Revisions git could read as options never reach it.
  EXPECT_EQ(untrusted_git_kind_of(ug::screened_source(*checkout, "--output=/tmp/x", source)),
            UntrustedGitKind::invalid);
  EXPECT_EQ(untrusted_git_kind_of(ug::changes_to_leave_out(checkout->builder(), base, "-p", {})),
            UntrustedGitKind::invalid);

  // Nothing to leave out: the source itself, no commit made.
  auto same = ug::screened_source(*checkout, base, base);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->commit, base);
  EXPECT_TRUE(same->left_out.empty());
}

// The ignored listing near the changed paths walks only their top-level
// folders, and leaves out exactly what the whole listing does: a file that is
// ignored itself, one inside a folder ignored whole, one inside an ignored
// folder that still holds tracked files, and a changed file that is a folder
// of ignored files on disk.
TEST(UntrustedGitLeaveOut, TheListingNearTheChangesLeavesOutWhatTheWholeOneDoes) {
  zorva_test::TempDir tmp;
  const fs::path c = tmp.path() / "c";
  larkel_test::RepoBuilder repo(c);
  repo.commit(".gitignore", "cache/\n*.log\nkeep/\n", "ignore");
  // Tracked although its folder is ignored. Git then cannot treat "keep" as one ignored folder and
  // has to name the ignored files inside it.
  write_whole_file(c / "keep" / "tracked.txt", "t");
  repo.git({"add", "-f", "keep/tracked.txt"});
  repo.git({"commit", "-q", "-m", "tracked inside an ignored folder"});
  const std::string base = repo.commit("src/a.txt", "a\n", "base");
  repo.git({"checkout", "-q", "-b", "agent"});
  repo.commit("src/a.txt", "changed\n", "work");
  // The branch has "x" as a file. On main it does not exist, so the loop further down can make a
  // folder of that name with an ignored file in it.
  for (const char* path : {"cache/data", "notes.log", "keep/new.txt", "x", "src/b.txt"}) {
    write_whole_file(c / path, "from the agent");
    repo.git({"add", "-f", path});
  }
  repo.git({"commit", "-q", "-m", "more"});
  const std::string source = repo.head();
  repo.git({"checkout", "-q", "main"});
  for (const char* path :
       {"cache/data", "cache/more", "notes.log", "keep/new.txt", "keep/other.tmp", "x/y.log", "other/z.log"}) {
    write_whole_file(c / path, "local");
  }

  auto checkout = ug::Repository::open(c);
  ASSERT_TRUE(checkout);
  auto dir = ug::PrivateGitDir::for_checkout(c);
  ASSERT_TRUE(dir);
  auto changes = ug::tree_changes(dir->builder(), base, source);
  ASSERT_TRUE(changes);
  std::vector<std::string> paths;
  for (const auto& change : *changes) paths.push_back(change.path);
  // Ties the list to the changes between the two commits. Files that are only on disk, such as
  // cache/more or other/z.log, are not in it.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"cache/data", "keep/new.txt", "notes.log", "src/a.txt", "src/b.txt", "x"}));
  auto whole = ug::IgnoredOnDisk::in_checkout(c);
  auto near = ug::IgnoredOnDisk::near(*dir, paths);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(near);
  // other/z.log is ignored on disk, but no changed path lies under "other", so the near listing
  // does not name that folder. This is where it may differ from the whole listing.
  EXPECT_EQ(std::find(near->paths.begin(), near->paths.end(), "other"), near->paths.end());
  auto by_whole = ug::leave_out_of(dir->builder(), *changes, whole->paths);
  auto by_near = ug::leave_out_of(dir->builder(), *changes, near->paths);
  ASSERT_TRUE(by_whole);
  ASSERT_TRUE(by_near);
  // "x" matches no pattern itself. It is left out because on disk it is a folder with the ignored
  // x/y.log, which a file of that name would displace. The two src paths are free of ignored files
  // and are missing here.
  const ug::LeaveOutMap expected = {{"cache/data", ug::LeftOut::ignored_on_disk},
                                    {"keep/new.txt", ug::LeftOut::ignored_on_disk},
                                    {"notes.log", ug::LeftOut::ignored_on_disk},
                                    {"x", ug::LeftOut::ignored_on_disk}};
  EXPECT_EQ(*by_whole, expected);
  EXPECT_EQ(*by_near, expected);
  // With no changed paths the list is empty. It must not turn into a listing of the whole
  // checkout.
  EXPECT_TRUE(ug::IgnoredOnDisk::near(*dir, {})->paths.empty());

  // The screened commit changes only what was kept, as git reads it.
  auto screened = ug::screened_source(*checkout, base, source);
  ASSERT_TRUE(screened) << screened.error().reason();
  EXPECT_EQ(screened->changed, (std::set<std::string>{"src/a.txt", "src/b.txt"}));
}

// A reason may be read from a plain string or from an object whose single key is the reason and
// whose value is null. An unknown name, a value other than null, a second key or a number is
// refused.
TEST(UntrustedGitLeaveOut, ReasonsInJson) {
  const struct {
    const char* text;
    std::optional<ug::LeftOut> value;
  } cases[] = {
      {R"("link_out")", ug::LeftOut::link_out},
      {R"({"ignored_on_disk": null})", ug::LeftOut::ignored_on_disk},
      {R"("other")", std::nullopt},
      {R"({"other": null})", std::nullopt},
      {R"({"link_out": 1})", std::nullopt},
      {R"({"link_out": null, "ignored_on_disk": null})", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = base::json::read_text<ug::LeftOut>(c.text);
    if (c.value) {
      EXPECT_EQ(got.value_or(ug::LeftOut::link_out), *c.value) << c.text;
      // Needed beside the check above, whose fallback is itself link_out: a failed read would pass
      // there for the cases that expect link_out.
      EXPECT_TRUE(got) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  EXPECT_EQ(base::json::read_text<ug::LeftOut>(R"("other")").error(),
            "unknown variant `other`, expected `link_out` or `ignored_on_disk`");
  // A reason set is written in its order.
  const std::set<ug::LeftOut> set = {ug::LeftOut::ignored_on_disk, ug::LeftOut::link_out};
  base::json::Writer w;
  // The set was filled with ignored_on_disk first, yet link_out is written first, because std::set
  // orders by value and not by insertion.
  w.write(std::vector<ug::LeftOut>(set.begin(), set.end()));
  EXPECT_EQ(std::move(w).take(), R"(["link_out","ignored_on_disk"])");
}

TEST(UntrustedGitLeaveOut, UntrackedLinksOut) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "c");
  repo.commit(".gitignore", "ignored-link\n", "ignore");
  // Four links that git does not track. "abs" and "up" leave the folder and are reported, while
  // "inside" stays within it. "ignored-link" leaves as well, but is not reported because git
  // ignores it.
  fs::create_symlink("/etc", tmp.path() / "c" / "abs");
  fs::create_symlink("../..", tmp.path() / "c" / "up");
  fs::create_symlink(".gitignore", tmp.path() / "c" / "inside");
  fs::create_symlink("/etc", tmp.path() / "c" / "ignored-link");
  auto dir = ug::PrivateGitDir::for_checkout(tmp.path() / "c");
  ASSERT_TRUE(dir);
  EXPECT_EQ(ug::untracked_links_out(*dir).value_or(std::set<std::string>{}), (std::set<std::string>{"abs", "up"}));
}

// ---------------------------------------------------------------------------
// Files git opens first: a named pipe, socket or device there is refused
// before any git starts

// `path` (replaced when present) becomes a named pipe.
void untrusted_git_make_fifo(const fs::path& path) {
  // The error code form does not throw. An existing file has to go first, as mkfifo fails on a
  // path that is taken.
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path.parent_path());
  // A failing ASSERT in a helper returns from the helper only, and the calling test goes on with
  // the failure recorded.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Binding a local socket to a path creates the entry on disk, and closing the descriptor does not
// remove it. What is left is a socket file that nobody listens on.
void untrusted_git_make_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address remains behind the path
  // as its end.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(s);
}

void untrusted_git_make_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  // Removes the entry itself and does not follow it when it is a link. The target is not examined
  // either, so the tests can make links that lead nowhere.
  fs::remove(link, ec);
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// Each case starts from a working repository and changes one thing. The refused ones have a pipe,
// socket or device where git would open a file, reached directly, through links, or through
// another folder that a file names. The accepted ones show that links and missing targets are not
// refused as such.
TEST(UntrustedGitFiles, ShapesOfTheFilesGitOpensFirst) {
  struct Case {
    const char* name;
    std::function<void(const WorktreeFixture&)> arm;
    const char* checked;  // relative to the fixture's folder
    bool refused;
  };
  const auto git = [](const WorktreeFixture& f) { return f.tmp.path() / "c" / ".git"; };
  const auto entry = [&](const WorktreeFixture& f) { return git(f) / "worktrees" / "wt"; };
  const auto top = [](const WorktreeFixture& f) { return f.tmp.path() / "c"; };
  const auto linked = [](const WorktreeFixture& f) { return f.wt; };
  // Returns a function that makes the pipe later, in the fixture it is given. Both values are
  // copied, because the returned function outlives this call.
  const auto pipe_at = [](auto where, const char* rel) {
    return [where, rel](const WorktreeFixture& f) { untrusted_git_make_fifo(where(f) / rel); };
  };
  const std::vector<Case> cases = {
      {"an ordinary checkout", [](const WorktreeFixture&) {}, "c", false},
      {"an ordinary linked worktree", [](const WorktreeFixture&) {}, "wt", false},
      {"config a pipe", pipe_at(git, "config"), "c", true},
      {"HEAD a pipe", pipe_at(git, "HEAD"), "c", true},
      {"index a pipe", pipe_at(git, "index"), "c", true},
      {"packed-refs a pipe", pipe_at(git, "packed-refs"), "c", true},
      {"commondir a pipe", pipe_at(git, "commondir"), "c", true},
      {"a pipe under refs/heads", pipe_at(git, "refs/heads/pipe"), "c", true},
      {"a pipe deep under refs/tags", pipe_at(git, "refs/tags/a/b/pipe"), "c", true},
      {"a socket under refs/remotes",
       [&](const WorktreeFixture& f) { untrusted_git_make_socket(git(f) / "refs/remotes/origin/s"); }, "c", true},
      {"config a link to a device",
       [&](const WorktreeFixture& f) { untrusted_git_make_link("/dev/null", git(f) / "config"); }, "c", true},
      {"a ref a link to a pipe",
       [&](const WorktreeFixture& f) {
         // The entry under refs is a link, which git would follow when it reads the ref. What
         // counts is therefore the pipe at its end, outside the repository.
         untrusted_git_make_fifo(f.tmp.path() / "elsewhere");
         untrusted_git_make_link(f.tmp.path() / "elsewhere", git(f) / "refs/heads/linked");
       },
       "c", true},
      {"a refs folder linked to a folder holding a pipe",
       [&](const WorktreeFixture& f) {
         // The pipe lies in a folder elsewhere that becomes part of refs through a link, so the
         // walk has to enter linked folders. The case with the link to ".." shows that it also has
         // to stop when such links form a loop.
         untrusted_git_make_fifo(f.tmp.path() / "outside/pipe");
         untrusted_git_make_link(f.tmp.path() / "outside", git(f) / "refs/heads/out");
       },
       "c", true},
      {"a dangling link under refs",
       [&](const WorktreeFixture& f) { untrusted_git_make_link(f.tmp.path() / "none", git(f) / "refs/heads/gone"); },
       "c", false},
      {"folders under refs linked in a loop",
       [&](const WorktreeFixture& f) { untrusted_git_make_link("..", git(f) / "refs/heads/up"); }, "c", false},
      {".git a pipe", [](const WorktreeFixture& f) { untrusted_git_make_fifo(f.tmp.path() / "plain" / ".git"); },
       "plain", true},
      {"a folder that is a git folder with a pipe for HEAD",
       [](const WorktreeFixture& f) { untrusted_git_make_fifo(f.tmp.path() / "bare" / "HEAD"); }, "bare", true},
      {"the worktree's own HEAD a pipe", pipe_at(entry, "HEAD"), "wt", true},
      {"the worktree's own index a pipe", pipe_at(entry, "index"), "wt", true},
      {"the worktree's common config a pipe", pipe_at(git, "config"), "wt", true},
      {"the common folder named by commondir holding a pipe",
       [&](const WorktreeFixture& f) {
         // The worktree's entry is made to name another common folder. The refs to check are those
         // of the folder that commondir names now, not those of the checkout the worktree came
         // from.
         const fs::path common = f.tmp.path() / "common";
         fs::create_directories(common / "refs" / "heads");
         untrusted_git_make_fifo(common / "refs" / "heads" / "pipe");
         std::ofstream(entry(f) / "commondir", std::ios::trunc) << common.string() << "\n";
       },
       "wt", true},
      {"the git folder a .git file names holding a pipe",
       [](const WorktreeFixture& f) {
         // The pointer file itself has the proper form. The pipe is one step further on, in the
         // git folder it leads to.
         const fs::path other = f.tmp.path() / "other-git";
         untrusted_git_make_fifo(other / "HEAD");
         std::ofstream(f.wt / ".git", std::ios::trunc) << "gitdir: " << other.string() << "\n";
       },
       "wt", true},
      {".gitignore at the top of the work tree a pipe", pipe_at(top, ".gitignore"), "c", true},
      {"the linked worktree's .gitignore a pipe", pipe_at(linked, ".gitignore"), "wt", true},
      {".gitattributes a socket",
       [&](const WorktreeFixture& f) { untrusted_git_make_socket(top(f) / ".gitattributes"); }, "c", true},
      {".gitignore a link to a pipe",
       [&](const WorktreeFixture& f) {
         untrusted_git_make_fifo(f.tmp.path() / "elsewhere");
         untrusted_git_make_link(f.tmp.path() / "elsewhere", top(f) / ".gitignore");
       },
       "c", true},
      {"info/exclude a pipe", pipe_at(git, "info/exclude"), "c", true},
      {"the common info/attributes a pipe, from the linked worktree", pipe_at(git, "info/attributes"), "wt", true},
      {"objects/info/alternates a pipe", pipe_at(git, "objects/info/alternates"), "c", true},
      {"the common objects/info/alternates a pipe, from the linked worktree", pipe_at(git, "objects/info/alternates"),
       "wt", true},
      {"alternates naming an object folder whose own alternates is a pipe",
       [&](const WorktreeFixture& f) {
         untrusted_git_make_fifo(f.tmp.path() / "borrowed" / "objects" / "info" / "alternates");
         // A line that starts with a number sign is a comment in this file and must not be taken
         // for a folder. The line after it names the object folder whose own list is the pipe.
         write_whole_file(git(f) / "objects/info/alternates",
                          "# borrowed\n" + (f.tmp.path() / "borrowed" / "objects").string() + "\n");
       },
       "c", true},
      {"the same named relative to the object folder, two levels down",
       [&](const WorktreeFixture& f) {
         const fs::path first = f.tmp.path() / "first" / "objects";
         untrusted_git_make_fifo(f.tmp.path() / "second" / "objects" / "info" / "alternates");
         // A relative entry counts from the object folder that holds the list: from first/objects,
         // "../../second/objects" leads to second/objects beside "first". The pipe is found only
         // by following the lists for two levels.
         write_whole_file(first / "info" / "alternates", "../../second/objects\n");
         write_whole_file(git(f) / "objects/info/alternates", first.string() + "\n");
       },
       "wt", true},
      {"alternates naming ordinary object folders",
       [&](const WorktreeFixture& f) {
         const fs::path borrowed = f.tmp.path() / "borrowed" / "objects";
         fs::create_directories(borrowed / "info");
         // One folder without a list of its own and one path that does not exist. Neither could
         // hold git up, so the checkout is accepted.
         write_whole_file(git(f) / "objects/info/alternates", borrowed.string() + "\n../../nowhere\n");
       },
       "c", false},
      {"a repository above the folder is not looked at",
       [&](const WorktreeFixture& f) {
         // The pipe is in the checkout above, but the folder asked about is c/sub and only that
         // one is examined here. A run started in such a subfolder is still refused, as the test
         // of the hardened runs shows.
         untrusted_git_make_fifo(git(f) / "config");
         fs::create_directories(f.tmp.path() / "c" / "sub");
       },
       "c/sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since arming one damages the repository in a way the next case
    // must not see.
    WorktreeFixture f;
    c.arm(f);
    const auto checked = ug::check_git_files(f.tmp.path() / c.checked);
    if (c.refused) {
      EXPECT_EQ(untrusted_git_kind_of(checked), UntrustedGitKind::git_untrusted);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

// A pipe where git reads exclude or attribute rules, or the list of object
// folders it borrows from, is refused before git starts, also when it
// appears after the private folder of a checkout was made (the private
// folder borrows the checkout's objects, and so whatever they borrow).
TEST(UntrustedGitFiles, APipeForRulesOrBorrowedObjectsHoldsNoRun) {
  // A regression would otherwise hold each run for ten minutes.
  const zorva_test::ScopedGitRunBound bound(std::chrono::seconds(30));
  struct Pipe {
    const char* name;
    const char* rel;
    bool private_reads;  // git reads it through a private folder too (else that has its own copy)
  };
  const std::vector<Pipe> pipes = {
      {"the top .gitignore", ".gitignore", true},
      {"the top .gitattributes", ".gitattributes", true},
      {"info/exclude", ".git/info/exclude", false},
      {"objects/info/alternates", ".git/objects/info/alternates", true},
  };
  for (const auto& [name, rel, private_reads] : pipes) {
    SCOPED_TRACE(name);
    WorktreeFixture f;
    const fs::path checkout = f.tmp.path() / "c";
    // Both the private folder and the opened checkout exist before the pipe does. A check made
    // only while they are created would miss it, so each run has to check again.
    auto dir = ug::PrivateGitDir::for_checkout(checkout);
    ASSERT_TRUE(dir);
    auto repo = ug::Repository::open(checkout);
    ASSERT_TRUE(repo);
    untrusted_git_make_fifo(checkout / rel);
    const auto started = std::chrono::steady_clock::now();
    // With info/exclude the private folder goes on working, because it copied those rules when it
    // was made. The other three files are still read from the checkout, so its runs are refused.
    EXPECT_EQ(untrusted_git_kind_of(dir->capture({"status", "--porcelain"})),
              private_reads ? std::optional(UntrustedGitKind::git_untrusted) : std::nullopt);
    // The checkout itself reads all four files, so here each of the pipes is a refusal.
    EXPECT_EQ(untrusted_git_kind_of(repo->capture({"status", "--porcelain"})), UntrustedGitKind::git_untrusted);
    EXPECT_EQ(untrusted_git_kind_of(ug::plumbing_capture(checkout, {"rev-parse", "HEAD"})),
              UntrustedGitKind::git_untrusted);
    EXPECT_EQ(untrusted_git_kind_of(ug::PrivateGitDir::for_checkout(checkout)), UntrustedGitKind::git_untrusted);
    // A git stuck on the pipe would last until the bound of 30 seconds, so a faster return shows
    // that the refusal came first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "git was started";
    EXPECT_EQ(zorva_test::git_processes_below(f.tmp.path()), std::vector<pid_t>{});
  }
}

// Every way a hardened git run is started refuses a checkout with a named
// pipe for its configuration before git starts: the fake git records
// nothing (a real git would wait in open() for ever).
TEST(UntrustedGitFiles, NoHardenedRunStartsOnAPipe) {
  WorktreeFixture f;
  const fs::path checkout = f.tmp.path() / "c";
  const fs::path config = checkout / ".git" / "config";
  // Set aside and not deleted, so that the end of the test can put the same configuration back.
  fs::rename(config, f.tmp.path() / "config.saved");
  untrusted_git_make_fifo(config);
  fs::create_directories(checkout / "sub");
  fs::create_directories(f.tmp.path() / "scratch-git");

  zorva_test::HostileScopedEnv env;
  // Only after the fixture is built, since that needs a real git. From here on a started git would
  // leave its run in the log.
  env.set("PATH", std::string(zorva_test::fake_git_dir()) + ":" + std::getenv("PATH"));
  env.set("LARKEL_FAKE_GIT_LOG", (f.tmp.path() / "log").string());
  const auto hardened_in = [](const fs::path& folder) {
    auto cmd = wc::git_command(folder);
    ug::harden(cmd);
    return cmd;
  };
  struct Case {
    const char* name;
    std::function<std::optional<UntrustedGitKind>()> run;
  };
  const std::vector<Case> cases = {
      {"screened plumbing", [&] { return untrusted_git_kind_of(ug::plumbing_capture(checkout, {"status"})); }},
      {"driver-free plumbing",
       [&] {
         return untrusted_git_kind_of(ug::plumbing_capture(checkout, {"rev-parse", "HEAD"}));
       }},
      {"the opened checkout",
       [&] {
         // Opening may refuse already, or the capture after it. The case only asks that the kind
         // is git_untrusted and that nothing was started.
         auto repo = ug::Repository::open(checkout);
         if (!repo) return untrusted_git_kind_of(repo);
         return untrusted_git_kind_of(repo->capture({"rev-parse", "HEAD"}));
       }},
      {"a private folder of the checkout",
       [&] { return untrusted_git_kind_of(ug::PrivateGitDir::for_checkout(checkout)); }},
      {"a private folder of the linked worktree",
       [&] { return untrusted_git_kind_of(ug::PrivateGitDir::for_checkout(f.wt)); }},
      {"git finding the checkout above its folder",
       [&] { return untrusted_git_kind_of(ug::run(hardened_in(checkout / "sub").args({"status"}))); }},
      {"a git folder of ours borrowing the checkout's",
       [&] {
         // The git folder named here is our own and holds no pipe. Only the common folder leads to
         // the checkout's configuration, so both variables have to be looked at.
         auto cmd = hardened_in(checkout);
         cmd.set_env("GIT_DIR", (f.tmp.path() / "scratch-git").string())
             .set_env("GIT_COMMON_DIR", (checkout / ".git").string());
         return untrusted_git_kind_of(ug::run(cmd.args({"status"})));
       }},
      {"the configuration screen alone",
       [&] { return untrusted_git_kind_of(ug::screen_configuration(hardened_in(checkout))); }},
      {"the configuration query",
       [&] {
         auto repo = ug::Repository::open(checkout);
         if (!repo) return untrusted_git_kind_of(repo);
         auto cmd = repo->command();
         cmd.args({"config", "--get-regexp", "^merge\\."});
         return untrusted_git_kind_of(ug::run_configuration_query(cmd));
       }},
      {"the defect relay's reads",
       [&] {
         // If changes were reported, the case would give no kind and fail. Otherwise the reading
         // of the current commit supplies the refusal.
         return ug::tracked_changes_present(checkout) ? std::nullopt
                                                      : untrusted_git_kind_of(ug::current_commit(checkout));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), UntrustedGitKind::git_untrusted);
  }
  // One check for all the cases together: not one of them may have reached the fake.
  EXPECT_TRUE(fake_runs(f.tmp.path() / "log").empty());

  // The same runs reach git once the configuration is a file again.
  fs::remove(config);
  fs::rename(f.tmp.path() / "config.saved", config);
  EXPECT_TRUE(ug::plumbing_capture(checkout, {"rev-parse", "HEAD"}));
  // The one rev-parse is recorded, as it needs no screen before it. This also proves that the fake
  // and its log were in place, so the empty log above meant that nothing ran.
  EXPECT_EQ(fake_runs(f.tmp.path() / "log").size(), 1u);
}

}  // namespace
