/*
 * Checks gitignore-style pattern matching and the copying of files named in .larkelinclude from a
 * project root into a worktree. Matcher cases are put to real git as well as to Matcher, so the
 * expected values are themselves verified. Copy cases start from a fresh project, run a setup
 * step, call copy_included_files and compare the copied list, the skip texts and the files on
 * disk. The last test builds a folder large enough to hit the scan limit and removes it again
 * through a cleanup object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "larkel_worktree_ops/ignore.hpp"
#include "larkel_worktree_ops/include.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_test::RepoBuilder;
using larkel_worktree_ops::ignore::Match;
using larkel_worktree_ops::ignore::Matcher;
using larkel_worktree_ops::include::copy_included_files;
using larkel_worktree_ops::include::CopyReport;
using larkel_worktree_ops::include::Skip;

namespace {

void write_file(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // Set explicitly because the mode of a new file depends on the umask, and truncating an existing
  // file keeps its old mode. The temporary stream has already closed by now, so the content is
  // written.
  fs::permissions(p, mode);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lets the table test compare words, so a failure prints "ignore" or "none" instead of a raw enum
// value.
const char* name_of(Match m) {
  switch (m) {
    case Match::None:
      return "none";
    case Match::Ignore:
      return "ignore";
    case Match::Whitelist:
      return "whitelist";
  }
  return "?";
}

// What real git says of `path` under `patterns` given as core.excludesFile,
// in a scratch repository without ignore files of its own.
Match git_says(const fs::path& scratch, const std::vector<std::string>& patterns, const std::string& path) {
  const fs::path repo = scratch / "repo";
  // The first call creates the repository and later ones reuse it. Files from earlier cases stay,
  // so a new case cannot use as a folder a name that an earlier case made a file.
  if (!fs::exists(repo / ".git")) RepoBuilder init(repo);
  std::string text;
  for (const auto& p : patterns) text += p + "\n";
  write_file(scratch / "excludes", text);
  write_file(repo / path, "x");
  // -n makes git print a line even when nothing matches, and -v adds the deciding pattern, so
  // there is output to parse in either case. --no-index keeps the index out of the answer.
  auto run = larkel_test::run_git(repo, {"-c", "core.excludesFile=" + (scratch / "excludes").string(), "check-ignore",
                                         "--no-index", "-v", "-n", "--", path});
  // check-ignore exits with 0 when a path is ignored and 1 when none is; both are answers here,
  // and other codes are failures.
  if (run.status != 0 && run.status != 1) {
    throw std::runtime_error("check-ignore failed: " + run.err);
  }
  // "<source>:<line>:<pattern>\t<path>", or "::\t<path>" when nothing matches.
  const auto first = run.out.find(':');
  const auto second = run.out.find(':', first + 1);
  const auto tab = run.out.find('\t');
  if (first == std::string::npos || second == std::string::npos || tab == std::string::npos) {
    throw std::runtime_error("unexpected check-ignore output: " + run.out);
  }
  // Only the first two colons separate fields, so a pattern such as `[[:digit:]]*.log` survives
  // whole. For "::\tx.envx" the positions are 0, 1 and 2, which gives an empty pattern and None. A
  // colon in the scratch path would break this split.
  const std::string pattern = run.out.substr(second + 1, tab - second - 1);
  if (pattern.empty()) return Match::None;
  // An escaped `\!x` begins with the backslash, so it counts as Ignore and not as Whitelist.
  return pattern.front() == '!' ? Match::Whitelist : Match::Ignore;
}

Match ours(const std::vector<std::string>& patterns, const std::string& path) {
  // A new Matcher for each case keeps patterns from carrying over. They are added in the given
  // order, which affects the result.
  Matcher m;
  for (const auto& p : patterns) {
    auto added = m.add(p);
    EXPECT_TRUE(added) << p;
  }
  return m.matched_file(path);
}

}  // namespace

// Each case is one file path judged as a file; none of them has a parent
// folder that a pattern matches, where git would judge by the folder.
TEST(IncludeMatcher, AgreesWithGitCheckIgnore) {
  struct Case {
    // Order counts because the last matching line decides: `*.env` then `!keep.env` gives
    // Whitelist for keep.env, while the reverse order gives Ignore.
    std::vector<std::string> patterns;
    std::string path;
    Match expected;
  };
  const std::vector<Case> cases = {
      {{"*.env"}, "a/b/x.env", Match::Ignore},
      {{"*.env"}, "x.envx", Match::None},
      {{"/x.env"}, "x.env", Match::Ignore},
      {{"/x.env"}, "a/x.env", Match::None},
      {{"certs/*.pem"}, "certs/a.pem", Match::Ignore},
      {{"certs/*.pem"}, "certs/sub/a.pem", Match::None},
      {{"certs/*.pem"}, "x/certs/a.pem", Match::None},
      {{"a/b"}, "x/a/b", Match::None},
      {{"**/a.pem"}, "x/y/a.pem", Match::Ignore},
      {{"**/a.pem"}, "a.pem", Match::Ignore},
      {{"a/**/b.txt"}, "a/b.txt", Match::Ignore},
      {{"a/**/b.txt"}, "a/x/y/b.txt", Match::Ignore},
      {{"a/**"}, "a/x/y.txt", Match::Ignore},
      {{"a**b"}, "axyb", Match::Ignore},
      {{"a**b"}, "ax/yb", Match::None},
      {{"?.txt"}, "a.txt", Match::Ignore},
      {{"?.txt"}, "ab.txt", Match::None},
      {{"[abc].txt"}, "b.txt", Match::Ignore},
      {{"[abc].txt"}, "d.txt", Match::None},
      {{"[!abc].txt"}, "d.txt", Match::Ignore},
      {{"[^abc].txt"}, "a.txt", Match::None},
      {{"[a-c]x"}, "bx", Match::Ignore},
      {{"[]a]x"}, "]x", Match::Ignore},
      {{"[[:digit:]]*.log"}, "7a.log", Match::Ignore},
      {{"[[:digit:]]*.log"}, "a7.log", Match::None},
      {{"[[:upper:]].md"}, "a.md", Match::None},
      {{"\\*.txt"}, "*.txt", Match::Ignore},
      {{"\\*.txt"}, "a.txt", Match::None},
      {{"\\!x"}, "!x", Match::Ignore},
      {{"\\#x"}, "#x", Match::Ignore},
      {{"*.env", "!keep.env"}, "keep.env", Match::Whitelist},
      {{"*.env", "!keep.env"}, "other.env", Match::Ignore},
      {{"!keep.env", "*.env"}, "keep.env", Match::Ignore},
      {{"build/"}, "build", Match::None},
      {{"Secret.env"}, "secret.env", Match::None},
      {{"*"}, "top", Match::Ignore},
  };
  larkel_test::TempDir tmp;
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.patterns) label += p + " ";
    SCOPED_TRACE(label + "| " + c.path);
    // git is held to the expected value first: a wrong table entry fails here, whereas a wrong
    // Matcher fails only the next check.
    EXPECT_STREQ(name_of(git_says(tmp.path() / "scratch", c.patterns, c.path)), name_of(c.expected));
    EXPECT_STREQ(name_of(ours(c.patterns, c.path)), name_of(c.expected));
  }
}

TEST(IncludeMatcher, RefusesMalformedPatterns) {
  Matcher m;
  auto bracket = m.add("[a");
  ASSERT_FALSE(bracket);
  EXPECT_EQ(bracket.error(), "unclosed character class");
  auto backslash = m.add("abc\\");
  ASSERT_FALSE(backslash);
  EXPECT_EQ(backslash.error(), "trailing backslash escapes nothing");
  EXPECT_FALSE(m.add("[[:nope:]]"));
  // Refused lines take no part in matching.
  EXPECT_EQ(m.matched_file("a"), Match::None);
  // The same Matcher goes on working after three refusals, and "a" turns from None to Ignore
  // through this line alone.
  EXPECT_TRUE(m.add("[a]"));
  EXPECT_EQ(m.matched_file("a"), Match::Ignore);
}

namespace {

// `outside` holds the targets of symlinks, so a test can see whether something was read from or
// written to a place beyond the project and its worktree.
struct Project {
  fs::path root;
  fs::path worktree;
  fs::path outside;
};

// A project repository with one tracked file and a linked worktree of it.
// Later projects are copies of the first: the copy only looks at files.
Project make_project(const fs::path& dir, const Project* like = nullptr) {
  Project p{dir / "project", dir / "wt", dir / "outside"};
  if (like) {
    // fs::copy creates the target folder itself but not its parents.
    fs::create_directories(dir);
    // The copied worktree's .git file still names the first project's repository, so git commands
    // run in a copy would act on that project.
    fs::copy(like->root, p.root, fs::copy_options::recursive);
    fs::copy(like->worktree, p.worktree, fs::copy_options::recursive);
  } else {
    RepoBuilder repo(p.root);
    repo.commit("tracked.txt", "committed\n", "first");
    // A new branch is needed because git will not check out one branch in two worktrees.
    repo.git({"worktree", "add", "-q", "-b", "ws", "--", p.worktree.string()});
  }
  fs::create_directories(p.outside);
  return p;
}

std::vector<std::string> copied_of(const CopyReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.copied) out.push_back(c.string());
  return out;
}

// Skips in the order of their texts: a walk meets entries in listing order.
std::vector<std::string> skip_texts(const CopyReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.skipped) out.push_back(s.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(IncludeCopy, Table) {
  using Check = std::function<void(const Project&)>;
  struct Row {
    const char* name;
    std::function<void(const Project&)> setup;  // before the copy
    std::vector<std::string> copied;            // exact order
    std::vector<std::string> skips;             // sorted texts; "@" stands for the worktree
    Check check = nullptr;
  };
  // The setups in `rows` capture this by reference, so it has to be declared before them and
  // outlive them.
  auto include = [](const Project& p, const std::string& text) { write_file(p.root / ".larkelinclude", text); };
  const std::vector<Row> rows = {
      {"none", [](const Project&) {}, {}, {}},
      {"comments only",
       [&](const Project& p) {
         // Blank lines, a line of spaces with a carriage return, and a `#` after a tab all count
         // as empty: they cause neither a copy nor a "matched nothing" skip.
         include(p, "# local files\n\n   \r\n\t# indented comment\n");
         write_file(p.root / "x.env", "x");
       },
       {},
       {}},
      {"tracked file wins",
       [&](const Project& p) {
         include(p, "tracked.txt\n");
         write_file(p.root / "tracked.txt", "local edit\n");
       },
       {},
       {"tracked.txt: already in the worktree (tracked file wins)"},
       [](const Project& p) { EXPECT_EQ(read_file(p.worktree / "tracked.txt"), "committed\n"); }},
      {"folder with a ! line",
       [&](const Project& p) {
         // The carriage return must be stripped for the first line to match. Unlike git, which
         // cannot re-include a file below an excluded folder, the `!` line does take b.pem out of
         // certs/ here.
         include(p, "certs/\r\n!certs/b.pem\n");
         // A mode other than write_file's default, so the check can tell that permissions are
         // carried over.
         write_file(p.root / "certs/a.pem", "a", fs::perms(0640));
         write_file(p.root / "certs/b.pem", "b");
         write_file(p.root / "certs/sub/c.pem", "c");
       },
       {"certs/a.pem", "certs/sub/c.pem"},
       {},
       [](const Project& p) {
         EXPECT_EQ(read_file(p.worktree / "certs/a.pem"), "a");
         EXPECT_EQ(fs::status(p.worktree / "certs/a.pem").permissions(), fs::perms(0640));
         EXPECT_FALSE(fs::exists(p.worktree / "certs/b.pem"));
       }},
      {"certs/*.pem walks certs only",
       [&](const Project& p) {
         include(p, "certs/*.pem\n");
         write_file(p.root / "certs/a.pem", "a");
         write_file(p.root / "certs/sub/c.pem", "c");
         write_file(p.root / "other/d.pem", "d");
       },
       {"certs/a.pem"},
       {}},
      {"*.env outside .git",
       [&](const Project& p) {
         include(p, "  *.env  \n");
         write_file(p.root / ".env", "root", fs::perms(0600));
         write_file(p.root / "app/x.env", "app");
         write_file(p.root / "app/y.txt", "no");
         write_file(p.root / ".git/leak.env", "git folder");
         write_file(p.root / "vendor/.git/y.env", "nested git folder");
       },
       {".env", "app/x.env"},
       {},
       [](const Project& p) {
         EXPECT_EQ(fs::status(p.worktree / ".env").permissions(), fs::perms(0600));
         // vendor held nothing but its nested .git, which is not searched, and no empty folder is
         // left behind for it.
         EXPECT_FALSE(fs::exists(p.worktree / "vendor"));
       }},
      {"leaves the root",
       [&](const Project& p) {
         // `a/../../b` climbs out only at its second `..`, so looking at the start of the line
         // would not be enough. A refused line is not reported as "matched nothing" as well.
         include(p, "../secrets\na/../../b\n");
         write_file(p.outside / "secrets", "s");
       },
       {},
       {"../secrets: leaves the project root; refused", "a/../../b: leaves the project root; refused"}},
      {"matched nothing",
       [&](const Project& p) { include(p, "nothing-here.txt\n*.nope\n"); },
       {},
       {"*.nope: matched nothing", "nothing-here.txt: matched nothing"}},
      {"links never copied or walked",
       [&](const Project& p) {
         // Repeated symlink skips are not merged: the `*.env` walk meets both links, and each also
         // has a line naming it, which accounts for two reports apiece. A line that leads only to
         // a link also counts as having matched nothing.
         include(p, "*.env\nlinkdir\nlink.env\n");
         write_file(p.root / "real.env", "r");
         write_file(p.outside / "secret.env", "s");
         // Would match `*.env` if the walk followed linkdir.
         write_file(p.outside / "dir/z.env", "z");
         fs::create_symlink(p.outside / "secret.env", p.root / "link.env");
         fs::create_directory_symlink(p.outside / "dir", p.root / "linkdir");
       },
       {"real.env"},
       {"link.env: matched nothing", "link.env: source is a symlink; skipped", "link.env: source is a symlink; skipped",
        "linkdir: matched nothing", "linkdir: source is a symlink; skipped", "linkdir: source is a symlink; skipped"},
       [](const Project& p) {
         // symlink_status looks at the link itself; a plain exists() follows it and would overlook
         // a copied link whose target is missing.
         EXPECT_FALSE(fs::exists(fs::symlink_status(p.worktree / "link.env")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(p.worktree / "linkdir")));
       }},
      {"linked destination folder",
       [&](const Project& p) {
         include(p, "certs/a.pem\n");
         write_file(p.root / "certs/a.pem", "a");
         fs::create_directories(p.outside / "target");
         // The worktree's own certs leads elsewhere, so writing certs/a.pem through it would land
         // in outside/target; the check wants that folder still empty.
         fs::create_directory_symlink(p.outside / "target", p.worktree / "certs");
       },
       {},
       {"@/certs: destination path crosses a symlink; refused"},
       [](const Project& p) { EXPECT_TRUE(fs::is_empty(p.outside / "target")); }},
      {"a file named twice is copied once",
       [&](const Project& p) {
         // All three lines select the same file. The later ones must not find the new copy and
         // report it as already in the worktree.
         include(p, "a.env\n*.env\n/a.env\n");
         write_file(p.root / "a.env", "a");
       },
       {"a.env"},
       {}},
      {"bad pattern",
       [&](const Project& p) {
         // A refused line does not end the run: ok.txt, listed after it, is still copied.
         include(p, "[a\nok.txt\n");
         write_file(p.root / "ok.txt", "ok");
       },
       {"ok.txt"},
       {"[a: bad pattern: unclosed character class"}},
      {"sorted order",
       [&](const Project& p) {
         // The result follows path order, not the order of the lines. Paths compare part by part,
         // so b/a.txt precedes b.txt ("b" < "b.txt"); as plain strings they would be the other way
         // round, since '.' sorts before '/'.
         include(p, "z.txt\nb/a.txt\nb.txt\na.txt\n");
         for (const char* f : {"z.txt", "b/a.txt", "b.txt", "a.txt"}) write_file(p.root / f, f);
       },
       {"a.txt", "b/a.txt", "b.txt", "z.txt"},
       {}},
      {"linked certs folder in the root",
       [&](const Project& p) {
         // Both a glob and a plain path go through the linked folder, and each line yields its own
         // symlink skip.
         include(p, "certs/*.pem\ncerts/a.pem\n");
         write_file(p.outside / "certs/a.pem", "outside");
         fs::create_directory_symlink(p.outside / "certs", p.root / "certs");
       },
       {},
       {"certs/*.pem: matched nothing", "certs/a.pem: matched nothing", "certs: source is a symlink; skipped",
        "certs: source is a symlink; skipped"},
       [](const Project& p) { EXPECT_FALSE(fs::exists(p.worktree / "certs")); }},
  };

  larkel_test::TempDir tmp;
  // git runs for this project only; each row gets a plain copy, so no row sees files left by
  // another.
  const Project pristine = make_project(tmp.path() / "pristine");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Project p = make_project(tmp.path() / std::to_string(n++), &pristine);
    row.setup(p);
    const CopyReport report = copy_included_files(p.root, p.worktree);
    EXPECT_EQ(copied_of(report), row.copied);
    std::vector<std::string> expected;
    for (std::string s : row.skips) {
      if (s.starts_with("@")) s = p.worktree.string() + s.substr(1);
      expected.push_back(s);
    }
    // Sorted after "@" has been replaced, because the full path may sort differently from the
    // placeholder.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skip_texts(report), expected);
    for (const auto& c : row.copied) {
      EXPECT_EQ(read_file(p.worktree / c), read_file(p.root / c)) << c;
    }
    if (row.check) row.check(p);
  }
}

TEST(IncludeCopy, SkipTextsAndStructure) {
  // The byte 0xFF is not valid UTF-8, so the text shows U+FFFD, encoded as EF BF BD, in its place.
  EXPECT_EQ(Skip(Skip::Problem{"a\xff", "bad"}).to_string(), "a\xEF\xBF\xBD: bad");
  EXPECT_EQ(Skip(Skip::ScanLimit{"*.txt"}).to_string(),
            "*.txt: scan hit 100000 entries and stopped; anchor the pattern to a directory "
            "(e.g. `certs/*.pem`) instead of the repo root");
  larkel_test::TempDir tmp;
  const Project p = make_project(tmp.path());
  write_file(p.root / ".larkelinclude", "[a\n");
  const auto report = copy_included_files(p.root, p.worktree);
  ASSERT_EQ(report.skipped.size(), 2u);
  // Checks the values in the order they were reported, which skip_texts hides by sorting.
  EXPECT_EQ(report.skipped[0], Skip(Skip::Problem{"[a", "bad pattern: unclosed character class"}));
  EXPECT_EQ(report.skipped[1], Skip(Skip::MatchedNothing{"[a"}));
}

namespace {

// Plain system calls: path objects per file would dominate the test's time.
void make_empty_files(const fs::path& dir, int count) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A fatal assertion returns from this helper only; the calling test carries on.
  ASSERT_GE(d, 0);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "n%d", i);
    // O_EXCL makes a leftover file of the same name an error instead of silently reusing it.
    const int fd = ::openat(d, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  ::close(d);
}

void remove_many(const fs::path& dir) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  char name[32];
  // Counts up until the first name that cannot be removed, so a partly filled folder is handled
  // too. It relies on make_empty_files numbering from n0 without gaps.
  for (int i = 0;; ++i) {
    std::snprintf(name, sizeof name, "n%d", i);
    if (::unlinkat(d, name, 0) != 0) break;
  }
  ::close(d);
}

}  // namespace

// A glob over a tree of more than 100000 entries stops there and still
// copies what it found.
TEST(IncludeCopy, ScanLimitKeepsWhatWasFound) {
  // tmpfs keeps the 100,001 files quick to make and remove.
  std::unique_ptr<larkel_test::TempDir> fallback;
  fs::path base;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    std::string pattern = "/dev/shm/larkel-include-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer. On failure `base` stays empty and
    // the TempDir fallback takes over.
    if (::mkdtemp(pattern.data())) base = pattern;
  }
  if (base.empty()) {
    fallback = std::make_unique<larkel_test::TempDir>();
    base = fallback->path();
  }
  // Declared after `fallback`, so the files go before the folder does.
  struct Cleanup {
    fs::path base;
    // True when the folder came from mkdtemp; otherwise the TempDir owns it.
    bool owned;
    // Runs on an early return from a failed ASSERT as well. The error_code overload keeps
    // remove_all from throwing on a filesystem error inside a destructor.
    ~Cleanup() {
      remove_many(base / "root" / "many");
      std::error_code e;
      if (owned) fs::remove_all(base, e);
    }
  } cleanup{base, fallback == nullptr};

  const fs::path root = base / "root";
  const fs::path worktree = base / "wt";
  fs::create_directories(root / "many");
  fs::create_directories(worktree);
  // One more than the limit in this folder alone, so a full scan must hit it whatever the listing
  // order.
  make_empty_files(root / "many", 100001);
  write_file(root / "a.txt", "a");
  // The plain a.txt line makes the copy certain, since the `*.txt` scan may stop before it reaches
  // that file. The single skip expected below shows that the plain name does not run into the
  // limit.
  write_file(root / ".larkelinclude", "a.txt\n*.txt\n");

  const auto report = copy_included_files(root, worktree);
  EXPECT_EQ(copied_of(report), std::vector<std::string>{"a.txt"});
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0], Skip(Skip::ScanLimit{"*.txt"}));
  EXPECT_NE(report.skipped[0].to_string().find("scan hit 100000 entries"), std::string::npos);
}
