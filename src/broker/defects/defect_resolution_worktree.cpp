// The git side of defect resolutions: whether a recorded fix worktree is
// still the one that was made, where its branch stands against the user's
// checkout, and its removal. Every run is hardened; reads of the worktree's
// changes go through a throw-away private git folder.

#include <charconv>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "platform/paths.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using worktree_catalog::WorktreeCatalogError;
using Kind = WorktreeCatalogError::Kind;
template <class T>
using Result = worktree_catalog::Result<T>;
using worktree_catalog::fail;

// The full "refs/heads/" name keeps git from resolving the short name to a tag that is called the
// same.
std::string branch_ref(std::string_view branch) { return "refs/heads/" + std::string(branch); }

// A hardened git run in `folder` that never looks above it; the exit status
// is left to the caller.
Result<platform::process::Output> run_in(const fs::path& folder, std::initializer_list<std::string_view> args) {
  // Starting git in the folder is not enough: without a repository there it would search the
  // parents and answer for whichever one encloses it. The ceiling set below stops that search.
  auto command = worktree_catalog::git_command(folder);
  untrusted_git::harden(command);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  // If the path cannot be resolved on disk, the absolute path with "." and ".." folded in text
  // stands in, so that a ceiling can still be set.
  if (ec || resolved.empty()) resolved = fs::absolute(folder, ec).lexically_normal();
  // A trailing slash leaves an empty file name: the parent of "/a/fix/" is "/a/fix", the folder
  // itself, which is no ceiling above it. Stripped first, the path gives "/a". The root has no
  // parent to name, so it gets no ceiling.
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  if (resolved.has_relative_path()) command.set_env("GIT_CEILING_DIRECTORIES", resolved.parent_path().string());
  command.args(args);
  return untrusted_git::run(command);
}

// The parts are views into `text`, which must outlive them. Empty parts are dropped and a last
// part without its NUL still counts: "a\0\0b" gives "a" and "b".
std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // Parsing must use up the whole text: "+12" gives 12, while "12x", "-1" and 4294967296 (one past
  // 32 bits) give none.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// None covers a missing folder, a failed git run and a worktree switched to another branch or to a
// detached HEAD alike. Callers treat each as a worktree that is no longer the recorded one.
std::optional<fs::path> verified_worktree(const DefectResolutionRecordV1& record) {
  const fs::path path(record.worktree_path);
  std::error_code ec;
  if (record.worktree_path.empty() || !fs::is_directory(path, ec)) return std::nullopt;
  auto head = untrusted_git::plumbing_capture(path, {"symbolic-ref", "--short", "HEAD"});
  if (!head || base::trim(*head) != record.branch) return std::nullopt;
  return path;
}

// Git answers through its exit status: 0 for yes, 1 for no. Anything else, a run ended by a signal
// included, is a failure and must not be read as "no". A commit counts as its own ancestor.
Result<bool> is_ancestor(const fs::path& folder, std::string_view ancestor, std::string_view descendant) {
  auto out = run_in(folder, {"merge-base", "--is-ancestor", ancestor, descendant});
  if (!out) return fail(Kind::git_failed);
  if (out->status.kind == platform::process::ExitStatus::Kind::exited) {
    if (out->status.exit_code == 0) return true;
    if (out->status.exit_code == 1) return false;
  }
  return fail(Kind::git_failed);
}

// Adds what the worktree shows now to what the record already holds; the record itself is not
// changed. Without a verified worktree the recorded kinds are the whole answer.
Result<std::set<LeftOut>> left_out(const DefectResolutionRecordV1& record) {
  const auto worktree = verified_worktree(record);
  if (!worktree) return record.left_out;
  auto dir = untrusted_git::PrivateGitDir::for_checkout(*worktree);
  if (!dir) return base::unexpected(dir.error());
  auto links = untrusted_git::untracked_links_out(*dir);
  if (!links) return base::unexpected(links.error());
  std::set<LeftOut> kinds = record.left_out;
  if (!links->empty()) kinds.insert(LeftOut::link_out);
  return kinds;
}

Result<std::optional<DefectResolutionLocalFixV1>> local_fix(const DefectResolutionRecordV1& record) {
  using R = std::optional<DefectResolutionLocalFixV1>;
  const auto worktree = verified_worktree(record);
  if (!worktree) return R();
  if (!worktree_catalog::valid_branch(record.branch)) return fail(Kind::invalid);
  const std::string ref = branch_ref(record.branch);
  const fs::path checkout(record.repository_root);

  auto dir = untrusted_git::PrivateGitDir::for_checkout(*worktree);
  if (!dir) return base::unexpected(dir.error());
  auto links = untrusted_git::untracked_links_out(*dir);
  if (!links) return base::unexpected(links.error());
  // With -z the paths come unquoted and NUL-terminated, and --untracked-files=all names each file
  // instead of its folder. Both are needed for an entry's path to be found among the links.
  auto status = dir->capture({"-c", "core.quotepath=off", "status", "--porcelain", "-z", "--untracked-files=all"});
  if (!status) return base::unexpected(status.error());

  DefectResolutionLocalFixV1 fix;
  fix.group_id = record.group_id;
  fix.resolution_id = record.resolution_id;
  fix.branch = record.branch;
  fix.base_commit = record.base_commit;
  // Untracked links leading out of the worktree never reach a kept fix, so
  // they alone leave nothing unkept.
  for (const std::string_view entry : split_nul(*status)) {
    if (entry.size() < 3 || !entry.starts_with("?? ") || !links->contains(std::string(entry.substr(3)))) {
      fix.uncommitted = true;
      break;
    }
  }

  // Run in the user's checkout, so HEAD is the user's commit and not the worktree's: this counts
  // the branch commits the checkout cannot reach.
  auto count = untrusted_git::plumbing_capture(checkout, {"rev-list", "--count", "HEAD.." + ref});
  if (!count) return base::unexpected(count.error());
  const auto ahead = read_count(base::trim(*count));
  if (!ahead) return fail(Kind::git_failed);
  fix.ahead = *ahead;

  auto contained = is_ancestor(checkout, ref, "HEAD");
  if (!contained) return base::unexpected(contained.error());
  if (*contained) {
    // The checkout reaches the branch tip, so only uncommitted work can still be missing from it.
    fix.brought_in = !fix.uncommitted;
  } else {
    // Commits picked into the checkout one by one have equivalent changes
    // there: git cherry marks each of them "-".
    auto cherry = untrusted_git::plumbing_capture(checkout, {"cherry", "HEAD", ref});
    if (!cherry) return base::unexpected(cherry.error());
    // An empty listing must not pass for "all equivalent". With "- a1" and "+ b2" the second line
    // clears all_equivalent, and the fix is not brought in.
    bool any = false;
    bool all_equivalent = true;
    std::string_view rest = *cherry;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) continue;
      any = true;
      if (line.front() != '-') all_equivalent = false;
    }
    fix.brought_in = any && all_equivalent && !fix.uncommitted;
  }

  fix.left_out = record.left_out;
  if (!links->empty()) fix.left_out.insert(LeftOut::link_out);
  return R(std::move(fix));
}

Result<FixRemoval> remove_fix(const worktree_catalog::WorktreeCatalog& catalog, const DefectResolutionRecordV1& record,
                              bool discard) {
  const fs::path worktree = platform::paths::plain_path(record.worktree_path);
  const fs::path root = platform::paths::plain_path(record.repository_root);
  const std::string ref = branch_ref(record.branch);

  std::error_code ec;
  // The link itself is examined, not its target: a dangling link at the path counts as present,
  // fails verification and is reported as moved.
  const bool present = fs::exists(fs::symlink_status(worktree, ec));
  if (present && !verified_worktree(record)) return FixRemoval::WorktreeMoved;

  auto shown = run_in(root, {"show-ref", "--verify", "--quiet", ref});
  // Exit status 1 means that the branch does not exist, which is a normal case here; only other
  // outcomes are failures.
  if (!shown || shown->status.kind != platform::process::ExitStatus::Kind::exited ||
      (shown->status.exit_code != 0 && shown->status.exit_code != 1)) {
    return fail(Kind::git_failed);
  }
  const bool branch_exists = shown->status.exit_code == 0;

  // Both refusals come before anything is removed. Discard skips them and gives up uncommitted
  // work and unmerged commits alike.
  if (!discard) {
    if (present) {
      auto dir = untrusted_git::PrivateGitDir::for_checkout(worktree);
      if (!dir) return base::unexpected(dir.error());
      auto status = dir->capture({"status", "--porcelain", "--untracked-files=all"});
      if (!status) return base::unexpected(status.error());
      if (!base::trim(*status).empty()) return FixRemoval::UnkeptChanges;
    }
    if (branch_exists) {
      // Stricter than local_fix: commits picked into the checkout one by one count as brought in
      // there, but do not make the tip an ancestor of HEAD, so such a fix is refused here without
      // discard.
      auto merged = is_ancestor(root, ref, "HEAD");
      if (!merged) return base::unexpected(merged.error());
      if (!*merged) return FixRemoval::NotBroughtIn;
    }
  }

  // The worktree goes before the branch, since git refuses to delete a branch that a worktree has
  // checked out.
  auto removed = catalog.remove_worktree(worktree.string(), root.string(), record.catalog_workspace_id, discard);
  if (!removed) {
    if (removed.error().kind() == Kind::preserved_partial) return FixRemoval::WorktreeBusy;
    if (removed.error().kind() == Kind::catalog_mismatch) return FixRemoval::WorktreeMoved;
    return base::unexpected(removed.error());
  }

  if (!branch_exists) return FixRemoval::Removed;
  // "-d" makes git check once more that the branch is merged, which covers a branch that moved
  // since the check above. By then the worktree is gone, so NotBroughtIn from here means that only
  // the branch was left.
  auto deleted = run_in(root, {"branch", discard ? "-D" : "-d", "--", record.branch});
  if (!deleted) return fail(Kind::git_failed);
  return deleted->status.success() ? FixRemoval::Removed : FixRemoval::NotBroughtIn;
}

}  // namespace broker::defect_resolution
