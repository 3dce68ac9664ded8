/*
 * Queries a git repository and changes its worktrees and branches by running git and reading its
 * output. Opening finds the top-level folder and the git directory; later commands are built from
 * that folder and the stored settings, so they share one place and one configuration. Adding a
 * worktree checks the names, runs git, then looks the new entry up in git's own list. Failures of
 * git come back as errors, except where an exit code is itself an answer or a fallback exists. An
 * operation in progress is read from marker files without running git.
 */
#include "larkel_git/repository.hpp"

#include <sys/stat.h>

#include <system_error>

#include "larkel_git/merge.hpp"
#include "larkel_git/text.hpp"

namespace larkel_git::repository {
namespace {

namespace asio = boost::asio;
using error::GitError;
using error::GitResult;

// T cannot be deduced from the error, so each caller names it. The GitError alternatives convert
// on the way in.
template <class T>
GitResult<T> fail(GitError e) {
  return larkel_git::unexpected(std::move(e));
}

GitError parse_error(std::string reason) { return GitError::Parse{std::move(reason)}; }

// Gives the line at a zero-based index, without its line feed, as a view into s. For "a\nb\n",
// index 1 gives "b" and index 2 gives an empty view, so a missing line looks like an empty one.
std::string_view first_lines(std::string_view s, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto nl = s.find('\n');
    if (nl == std::string_view::npos) return {};
    s.remove_prefix(nl + 1);
  }
  return s.substr(0, s.find('\n'));
}

process::GitCmd with_settings(process::GitCmd cmd, const GitSettings& settings) {
  cmd.global_args(settings.global_args).envs(settings.env).env_remove(settings.env_remove);
  return cmd;
}

}  // namespace

process::GitCmd Repository::cmd() const { return with_settings(process::GitCmd(workdir_), settings_); }

// The folder may lie anywhere inside a work tree. Apart from a missing git program and output that
// is not UTF-8, failures here are reported as NotARepo, a timeout included.
asio::awaitable<GitResult<Repository>> Repository::open(std::filesystem::path folder, GitSettings settings) {
  auto cmd = with_settings(process::GitCmd(folder), settings);
  cmd.args({"rev-parse", "--show-toplevel", "--git-dir"});
  auto raw = co_await cmd.run_raw();
  if (!raw) {
    const auto* spawn = raw.error().as<GitError::Spawn>();
    struct stat st {};
    // NotFound can come from a missing program or a missing working folder. Only when the folder
    // exists is git itself taken to be absent.
    if (spawn && spawn->kind == error::IoErrorKind::NotFound && ::stat(folder.c_str(), &st) == 0) {
      co_return fail<Repository>(GitError::NotInstalled{});
    }
    co_return fail<Repository>(GitError::NotARepo{folder});
  }
  if (!raw->status.success()) co_return fail<Repository>(GitError::NotARepo{folder});
  const std::string& out = raw->stdout_data;
  if (auto bad = text::utf8_error(out)) {
    co_return fail<Repository>(parse_error("rev-parse output not utf-8: " + *bad));
  }
  // Git prints one line for each query in the order asked: the top-level folder, then the git
  // directory.
  const auto top = text::trim_white_space(first_lines(out, 0));
  const auto dir = text::trim_white_space(first_lines(out, 1));
  if (top.empty() || dir.empty()) co_return fail<Repository>(GitError::NotARepo{folder});
  std::filesystem::path workdir{std::string(top)};
  std::filesystem::path git_dir{std::string(dir)};
  // Git may print a plain ".git": with "/repo" as the top-level folder this becomes "/repo/.git".
  // In a linked worktree it prints an absolute path, which is kept.
  if (!git_dir.is_absolute()) git_dir = workdir / git_dir;
  co_return Repository(std::move(workdir), std::move(git_dir), std::move(settings));
}

asio::awaitable<GitResult<bool>> Repository::is_ancestor(std::string ancestor, std::string descendant) const {
  if (ancestor.empty() || descendant.empty()) {
    co_return fail<bool>(GitError::InvalidInput{"revision is empty"});
  }
  auto c = cmd();
  c.args({"merge-base", "--is-ancestor", "--", ancestor, descendant});
  auto raw = co_await c.run_raw();
  if (!raw) co_return fail<bool>(std::move(raw).error());
  // Git answers through the exit code: 0 is yes and 1 is no. Other codes, such as 128 for an
  // unknown revision, are real failures, which is why this uses run_raw and not run.
  if (raw->status.code == 0) co_return true;
  if (raw->status.code == 1) co_return false;
  // Unlike the errors from run, the stderr text is trimmed here but not cut to a length.
  co_return fail<bool>(GitError::NonZero{raw->status.code.value_or(-1), merge::trim_stderr_lossy(raw->stderr_data)});
}

asio::awaitable<GitResult<std::optional<std::string>>> Repository::current_branch() const {
  using R = std::optional<std::string>;
  auto c = cmd();
  c.args({"rev-parse", "--abbrev-ref", "HEAD"});
  auto out = co_await c.run();
  if (!out) co_return fail<R>(std::move(out).error());
  if (auto bad = text::utf8_error(*out)) {
    co_return fail<R>(parse_error("non-utf8 in `git rev-parse HEAD`: " + *bad));
  }
  const auto name = text::trim_white_space(*out);
  // On a detached HEAD git prints the word "HEAD" in place of a branch name, so that means no
  // branch.
  if (name.empty() || name == "HEAD") co_return R{};
  co_return R{std::string(name)};
}

// Asks the locally stored origin/HEAD first, then looks for a local "main" and then "master". No
// network is used, and an empty result means that none of them gave an answer.
asio::awaitable<GitResult<std::optional<std::string>>> Repository::default_branch() const {
  using R = std::optional<std::string>;
  auto head = cmd();
  head.args({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  auto out = co_await head.run();
  // A failure here is not passed on: a repository without origin, or without a stored remote HEAD,
  // simply falls through to the local candidates.
  if (out) {
    const std::string decoded = text::decode_lossy(*out);
    const auto name = text::trim_white_space(decoded);
    constexpr std::string_view kOrigin = "origin/";
    // "origin/develop" gives "develop". The size check rejects a bare "origin/", which would leave
    // an empty name.
    if (name.starts_with(kOrigin) && name.size() > kOrigin.size()) {
      const auto branch = name.substr(kOrigin.size());
      // A remote's HEAD is outside input: a name git would read as an
      // option, or any other broken name, is no answer.
      if (worktree::validate_ref_name(branch)) co_return R{std::string(branch)};
    }
  }
  for (const char* candidate : {"main", "master"}) {
    auto verify = cmd();
    verify.args({"rev-parse", "--verify", "--quiet", std::string("refs/heads/") + candidate});
    auto raw = co_await verify.run_raw();
    // Failing to run git ends the search with an error, while an unsuccessful status only means
    // that this candidate does not exist.
    if (!raw) co_return fail<R>(std::move(raw).error());
    if (raw->status.success()) co_return R{candidate};
  }
  co_return R{};
}

// Resolves a revision to its object id. An unsuccessful status gives an empty result, not an
// error, so callers must test both layers. The id is not peeled: an annotated tag gives the id of
// the tag object, not of its commit.
asio::awaitable<GitResult<std::optional<std::string>>> Repository::sha_of(std::string revision) const {
  using R = std::optional<std::string>;
  // git would take it for an option.
  if (revision.starts_with('-')) {
    co_return fail<R>(GitError::InvalidInput{"revision starts with '-'"});
  }
  auto c = cmd();
  c.args({"rev-parse", "--verify", "--quiet", revision});
  auto raw = co_await c.run_raw();
  if (!raw) co_return fail<R>(std::move(raw).error());
  if (!raw->status.success()) co_return R{};
  const std::string decoded = text::decode_lossy(raw->stdout_data);
  const auto sha = text::trim_white_space(decoded);
  if (sha.empty()) co_return R{};
  co_return R{std::string(sha)};
}

// Needs at least one commit: on an unborn branch git cannot resolve HEAD and the call returns an
// error.
asio::awaitable<GitResult<std::string>> Repository::head_sha() const {
  auto c = cmd();
  c.args({"rev-parse", "HEAD"});
  auto out = co_await c.run();
  if (!out) co_return fail<std::string>(std::move(out).error());
  if (auto bad = text::utf8_error(*out)) {
    co_return fail<std::string>(parse_error("non-utf8 from `git rev-parse HEAD`: " + *bad));
  }
  const auto sha = text::trim_white_space(*out);
  if (sha.empty()) {
    co_return fail<std::string>(parse_error("empty HEAD sha from `git rev-parse HEAD`"));
  }
  co_return std::string(sha);
}

// Finds git's record for a folder by comparing canonical paths, so a symlink to the worktree
// matches too. The folder must exist, and a relative one would be resolved against this process's
// working directory, which is why the add methods join it to workdir_ first.
asio::awaitable<GitResult<worktree::WorktreeInfo>> Repository::worktree_at(std::filesystem::path folder) const {
  using R = worktree::WorktreeInfo;
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(folder, ec);
  if (ec) {
    co_return fail<R>(parse_error("canonicalize worktree path: " + error::IoError::from_errno(ec.value()).message));
  }
  auto c = cmd();
  c.args({"worktree", "list", "--porcelain"});
  auto out = co_await c.run();
  if (!out) co_return fail<R>(std::move(out).error());
  if (auto bad = text::utf8_error(*out)) {
    co_return fail<R>(parse_error("non-utf8 in `git worktree list`: " + *bad));
  }
  for (auto& entry : worktree::parse_worktree_list(*out)) {
    const auto listed = std::filesystem::canonical(entry.path, ec);
    if (ec) continue;  // gone from disk (prunable) or unreadable
    // Canonical paths have no empty or "." parts: equality is per component.
    if (listed == wanted) co_return std::move(entry);
  }
  co_return fail<R>(
      parse_error("new worktree at " + text::quoted(wanted.native()) + " not present in `git worktree list`"));
}

// Makes a new branch at a given start point and checks it out in a new worktree. Both names are
// checked and the start is resolved before git changes anything.
asio::awaitable<GitResult<worktree::WorktreeInfo>> Repository::add_worktree_from(std::filesystem::path folder,
                                                                                 std::string branch,
                                                                                 std::string start) const {
  using R = worktree::WorktreeInfo;
  if (auto ok = worktree::validate_branch_name(branch); !ok) co_return fail<R>(ok.error());
  // The start gets the looser ref rules because it may have more segments: "origin/feat/x" passes
  // here but would fail as a new branch name. Expressions such as "HEAD~1" are refused, since '~'
  // is forbidden.
  if (auto ok = worktree::validate_ref_name(start); !ok) co_return fail<R>(ok.error());
  auto commit = co_await sha_of(start);
  if (!commit) co_return fail<R>(std::move(commit).error());
  if (!*commit) {
    co_return fail<R>(GitError::InvalidInput{"start point " + text::quoted(start) + " does not resolve"});
  }
  // git resolves a relative folder against the top-level folder it runs in;
  // look the worktree up at that same place.
  if (folder.is_relative()) folder = workdir_ / folder;
  auto c = cmd();
  // Passing the resolved id instead of the name starts the branch at the very commit found above,
  // even if the ref moves meanwhile. It also keeps git from setting an upstream when the start is
  // a remote-tracking branch.
  c.args({"worktree", "add", "-b", branch, "--", folder.string(), **commit});
  auto added = co_await c.run();
  if (!added) co_return fail<R>(std::move(added).error());
  // By now the worktree and the branch exist; an error from this lookup leaves both in place.
  co_return co_await worktree_at(std::move(folder));
}

// With no start point given, git starts the new branch at the HEAD of workdir_.
asio::awaitable<GitResult<worktree::WorktreeInfo>> Repository::add_worktree(std::filesystem::path folder,
                                                                            std::string branch) const {
  using R = worktree::WorktreeInfo;
  if (auto ok = worktree::validate_branch_name(branch); !ok) co_return fail<R>(ok.error());
  if (folder.is_relative()) folder = workdir_ / folder;
  auto c = cmd();
  c.args({"worktree", "add", "-b", branch, "--", folder.string()});
  auto added = co_await c.run();
  if (!added) co_return fail<R>(std::move(added).error());
  co_return co_await worktree_at(std::move(folder));
}

// Checks out a branch that already exists, so the looser ref rules apply: its name may have more
// segments than a new branch is allowed.
asio::awaitable<GitResult<worktree::WorktreeInfo>> Repository::add_worktree_existing(std::filesystem::path folder,
                                                                                     std::string branch) const {
  using R = worktree::WorktreeInfo;
  if (auto ok = worktree::validate_ref_name(branch); !ok) co_return fail<R>(ok.error());
  std::string local = "refs/heads/" + branch;
  // The id serves only as proof that a local branch exists. Without this check git could create a
  // branch from a matching remote one, or detach HEAD at a tag.
  auto commit = co_await sha_of(std::move(local));
  if (!commit) co_return fail<R>(std::move(commit).error());
  if (!*commit) {
    co_return fail<R>(GitError::InvalidInput{"no local branch named " + text::quoted(branch) +
                                             " (a remote-only branch or a tag needs `--from` instead)"});
  }
  if (folder.is_relative()) folder = workdir_ / folder;
  auto c = cmd();
  // The short branch name is passed, not the id, because an id would leave the new worktree with a
  // detached HEAD.
  c.args({"worktree", "add", "--", folder.string(), branch});
  auto added = co_await c.run();
  if (!added) co_return fail<R>(std::move(added).error());
  co_return co_await worktree_at(std::move(folder));
}

// The folder must still exist, as canonical fails on a missing path. Without the force flag git
// refuses a worktree that has modified or untracked files.
asio::awaitable<GitResult<void>> Repository::remove_worktree(std::filesystem::path folder, bool forced) const {
  // A relative folder means the same to us as to git, which runs in workdir.
  if (folder.is_relative()) folder = workdir_ / folder;
  std::error_code ec;
  const auto target = std::filesystem::canonical(folder, ec);
  if (ec) {
    co_return fail<void>(parse_error("canonicalize worktree path: " + error::IoError::from_errno(ec.value()).message));
  }
  const auto main = std::filesystem::canonical(workdir_, ec);
  if (ec) {
    co_return fail<void>(parse_error("canonicalize workdir: " + error::IoError::from_errno(ec.value()).message));
  }
  // Both sides are canonical, so a symlink or a path with ".." that leads back to workdir_ is
  // caught as well.
  if (target == main) co_return fail<void>(GitError::InvalidInput{"cannot remove main worktree"});
  auto c = cmd();
  c.args({"worktree", "remove"});
  if (forced) c.arg("--force");
  // The path is the caller's: after "--" it can never be read as an option.
  c.args({"--", folder.string()});
  auto removed = co_await c.run();
  if (!removed) co_return fail<void>(std::move(removed).error());
  co_return GitResult<void>{};
}

asio::awaitable<GitResult<void>> Repository::delete_branch(std::string branch, bool forced) const {
  if (branch.empty()) co_return fail<void>(GitError::InvalidInput{"branch name is empty"});
  auto c = cmd();
  // With -d git refuses a branch that is not fully merged, while -D deletes it regardless. The
  // "--" keeps a name with a leading dash from being read as an option, so only emptiness is
  // checked above.
  c.args({"branch", forced ? "-D" : "-d", "--", branch});
  auto deleted = co_await c.run();
  if (!deleted) co_return fail<void>(std::move(deleted).error());
  co_return GitResult<void>{};
}

asio::awaitable<GitResult<void>> Repository::fetch_remote_branch(std::string remote, std::string branch) const {
  auto c = cmd();
  // For a plain branch name no destination is given, so git records the tip in FETCH_HEAD and
  // updates the remote-tracking ref where the configured refspec covers it.
  c.args({"fetch", "--no-tags", remote, branch}).timeout(std::chrono::seconds(30));
  auto fetched = co_await c.run();
  if (!fetched) co_return fail<void>(std::move(fetched).error());
  co_return GitResult<void>{};
}

asio::awaitable<GitResult<void>> Repository::fetch_branch_fast_forward(std::string remote, std::string branch) const {
  auto c = cmd();
  // "main" becomes the refspec "main:main", which writes straight to the local branch. Without a
  // leading '+' git rejects an update that is not a fast-forward, and it also refuses a branch
  // that is checked out.
  c.args({"fetch", remote, branch + ":" + branch}).timeout(std::chrono::seconds(60));
  auto fetched = co_await c.run();
  if (!fetched) co_return fail<void>(std::move(fetched).error());
  co_return GitResult<void>{};
}

// Moves the branch checked out in workdir_. When the histories have diverged git fails instead of
// making a merge commit; being up to date already counts as success.
asio::awaitable<GitResult<void>> Repository::fast_forward_to(std::string target) const {
  auto c = cmd();
  c.args({"merge", "--ff-only", target});
  auto merged = co_await c.run();
  if (!merged) co_return fail<void>(std::move(merged).error());
  co_return GitResult<void>{};
}

// Porcelain output has a line for each change, so empty output means no changes. Untracked files
// do not count as dirt.
asio::awaitable<GitResult<bool>> Repository::is_dirty() const {
  auto c = cmd();
  c.args({"status", "--porcelain", "--untracked-files=no"});
  auto out = co_await c.run();
  if (!out) co_return fail<bool>(std::move(out).error());
  co_return !out->empty();
}

// Looks in git_dir_, which for a linked worktree is its own directory, so the answer concerns this
// worktree and not its siblings.
std::optional<operation::GitOperation> Repository::current_operation() const {
  using operation::GitOperation;
  auto is_dir = [this](const char* name) {
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(git_dir_ / name, ec);
  };
  auto is_file = [this](const char* name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(git_dir_ / name, ec);
  };
  // The first match wins, so the order matters: with both "rebase-merge" and MERGE_HEAD present
  // the answer is Rebase.
  if (is_dir("rebase-merge") || is_dir("rebase-apply")) return GitOperation::Rebase;
  if (is_file("MERGE_HEAD")) return GitOperation::Merge;
  if (is_file("CHERRY_PICK_HEAD")) return GitOperation::CherryPick;
  if (is_file("REVERT_HEAD")) return GitOperation::Revert;
  if (is_file("BISECT_LOG")) return GitOperation::Bisect;
  return std::nullopt;
}

}  // namespace larkel_git::repository
