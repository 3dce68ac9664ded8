// Screening a fix branch before its commits may reach the user's checkout:
// every commit on the branch since the fix was cut is rewritten without the
// changes that would bring in a symbolic link leading out of the checkout or
// touch a path the checkout ignores and has on disk. Authors, committers,
// their dates and the messages stay exactly as they were; the branch moves
// once, by compare-and-swap.

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "broker/defects/defect_resolution.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using worktree_catalog::WorktreeCatalogError;
using Kind = WorktreeCatalogError::Kind;
template <class T>
using Result = worktree_catalog::Result<T>;

using worktree_catalog::fail;

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The commit `commit` with `tree` and `parents` in place of its own, every
// identity, date and the message byte for byte as they were.
Result<std::string> rewritten(const untrusted_git::Repository& repo, const std::string& commit, const std::string& tree,
                              const std::vector<std::string>& parents) {
  auto raw = untrusted_git::git_bytes(repo.builder(), base::strings({"cat-file", "commit", commit}));
  if (!raw) return base::unexpected(raw.error());
  const auto blank = raw->find("\n\n");
  if (blank == std::string::npos) return fail(Kind::git_failed);
  const std::string header = base::lossy_utf8(std::string_view(*raw).substr(0, blank));
  std::string message = raw->substr(blank + 2);
  const auto author = untrusted_git::commit_parts(header, "author");
  const auto committer = untrusted_git::commit_parts(header, "committer");
  if (!author || !committer) return fail(Kind::git_failed);

  auto cmd = repo.command();
  cmd.set_env("GIT_AUTHOR_NAME", author->name)
      .set_env("GIT_AUTHOR_EMAIL", author->email)
      .set_env("GIT_AUTHOR_DATE", author->date)
      .set_env("GIT_COMMITTER_NAME", committer->name)
      .set_env("GIT_COMMITTER_EMAIL", committer->email)
      .set_env("GIT_COMMITTER_DATE", committer->date);
  cmd.arg("commit-tree");
  cmd.arg(tree);
  for (const auto& parent : parents) {
    cmd.arg("-p");
    cmd.arg(parent);
  }
  cmd.stdin_bytes(std::move(message));
  auto out = untrusted_git::run(cmd);
  if (!out) return base::unexpected(out.error());
  if (!out->status.success() || !base::valid_utf8(out->stdout_data)) return fail(Kind::git_failed);
  const std::string made(base::trim(out->stdout_data));
  if (!worktree_catalog::valid_oid(made)) return fail(Kind::git_failed);
  return made;
}

}  // namespace

Result<std::set<LeftOut>> screen_fix_for_checkout(const DefectResolutionRecordV1& record) {
  auto repo = untrusted_git::Repository::open(fs::path(record.repository_root));
  if (!repo) return base::unexpected(repo.error());
  const auto worktree = verified_worktree(record);
  if (!worktree_catalog::valid_branch(record.branch)) return fail(Kind::invalid);
  const std::string ref = "refs/heads/" + record.branch;

  auto head_out = repo->capture({"rev-parse", "--verify", ref + "^{commit}"});
  if (!head_out) return base::unexpected(head_out.error());
  const std::string head(base::trim(*head_out));
  if (!worktree_catalog::valid_oid(head) || !worktree_catalog::valid_oid(record.base_commit)) {
    return fail(Kind::git_failed);
  }

  auto ignored = untrusted_git::IgnoredOnDisk::in_checkout(repo->work_tree());
  if (!ignored) return base::unexpected(ignored.error());
  auto made = untrusted_git::private_directory();
  if (!made) return base::unexpected(made.error());
  const untrusted_git::Scratch scratch(std::move(*made));
  const fs::path temp_index = scratch.folder() / "index";
  const auto builder = repo->builder();

  auto listed = untrusted_git::git_text(
      builder, base::strings({"rev-list", "--reverse", "--topo-order", "--parents", record.base_commit + ".." + head}));
  if (!listed) return base::unexpected(listed.error());

  std::set<LeftOut> kinds;
  std::vector<std::string> paths;
  std::set<std::string> seen;
  std::map<std::string, std::string> replaced;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto fields = words(line);
    if (fields.empty()) continue;
    // A commit without a parent inside the range grafts in a history that
    // the fix was never cut from.
    if (fields.size() < 2) return fail(Kind::git_untrusted);
    const std::string commit = fields.front();
    const std::vector<std::string> parents(fields.begin() + 1, fields.end());

    auto leave = untrusted_git::changes_to_leave_out(builder, parents.front(), commit, ignored->paths);
    if (!leave) return base::unexpected(leave.error());
    for (const auto& [path, kind] : *leave) {
      kinds.insert(kind);
      if (seen.insert(path).second) paths.push_back(path);
    }

    std::vector<std::string> new_parents;
    for (const auto& parent : parents) {
      const auto it = replaced.find(parent);
      new_parents.push_back(it == replaced.end() ? parent : it->second);
    }
    auto tree = untrusted_git::git_text(builder, base::strings({"rev-parse", commit + "^{tree}"}));
    if (!tree) return base::unexpected(tree.error());
    std::string new_tree = *tree;
    if (!paths.empty()) {
      auto screened = untrusted_git::tree_with_paths_as(builder, temp_index, *tree, new_parents.front(), paths);
      if (!screened) return base::unexpected(screened.error());
      new_tree = std::move(*screened);
    }
    if (new_tree == *tree && new_parents == parents) continue;
    auto replacement = rewritten(*repo, commit, new_tree, new_parents);
    if (!replacement) return base::unexpected(replacement.error());
    replaced.emplace(commit, std::move(*replacement));
  }

  const auto moved_to = replaced.find(head);
  if (moved_to == replaced.end()) return std::set<LeftOut>{};
  // Giving the head read above makes the move a compare-and-swap: a keep or
  // another screening that moved the branch meanwhile makes this one fail.
  auto moved = repo->capture(
      {"update-ref", "-m", "Tamsel: leave out what must not reach the checkout", ref, moved_to->second, head});
  if (!moved) return base::unexpected(moved.error());
  if (worktree) {
    auto indexed = untrusted_git::index_worktree_paths_as(*repo, *worktree, ref, moved_to->second, paths);
    if (!indexed) std::fputs("zorva_screen_branch worktree_index_not_replaced\n", stderr);
  }
  return kinds;
}

}  // namespace broker::defect_resolution
