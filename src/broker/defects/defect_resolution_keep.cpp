// Keeping a fix worktree's state as a commit on its branch, and its diff
// against the commit it was made from. Nothing here writes the user's files
// or the user's own index: a keep adds objects and moves only the fix branch
// (by compare-and-swap), then replaces the worktree's index whole.

#include <cstdio>
#include <fstream>
#include <utility>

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

// Flushing before the stream is tested makes a failed write show up in the returned bool; left to
// the destructor, the error would be lost. Binary mode keeps each "\n" as one byte.
bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A count of git's numstat: optional "+", decimal digits within 32 bits;
// anything else ("-" for a binary file) is 0.
std::uint32_t count_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are the most a 32-bit value needs, and the cap keeps the 64-bit sum below from
  // overflowing. "4294967296" gets past this test and becomes 0 at the final range check.
  if (text.empty() || text.size() > 10) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > 0xFFFF'FFFFu ? 0 : static_cast<std::uint32_t>(value);
}

}  // namespace

// Returns true when a commit was made and false when the worktree already matches the branch. The
// steps go from cheap checks, through staging in a scratch git folder, to the commit and the
// branch move. Until update-ref succeeds the branch stays where it was, so an earlier failure
// leaves at most unreferenced objects behind.
Result<bool> keep_change(const fs::path& worktree, const fs::path& checkout, std::string_view branch,
                         std::string_view raw_message) {
  const std::string message(base::trim(raw_message));
  if (message.empty() || message.size() > kMaxKeepMessageBytes) return fail(Kind::invalid);
  // Tabs and line breaks inside the message are refused too, so it stays one line and can also
  // serve as the reflog text below. The cast matters: where char is signed, UTF-8 bytes from 0x80
  // up would compare below 0x20 and be refused.
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return fail(Kind::invalid);
  }
  if (!worktree_catalog::valid_branch(branch)) return fail(Kind::invalid);

  auto repo = untrusted_git::Repository::open(checkout);
  if (!repo) return base::unexpected(repo.error());
  auto entry = untrusted_git::linked_worktree(*repo, worktree);
  if (!entry) return base::unexpected(entry.error());
  const std::string ref = "refs/heads/" + std::string(branch);
  auto head_file = untrusted_git::pointer(entry->folder / "HEAD");
  if (!head_file) return base::unexpected(head_file.error());
  // HEAD must name exactly this branch. A detached HEAD or another checked-out branch is a
  // mismatch, because the worktree's files would otherwise be committed on top of a branch they
  // don't belong to.
  if (*head_file != "ref: " + ref) return fail(Kind::catalog_mismatch);

  // The "^{commit}" suffix makes rev-parse fail unless the ref leads to a commit. The id is read
  // once and then used as the parent, as the tree to compare with and as the expected old value,
  // so all three speak of the same commit.
  auto head_out = repo->capture({"rev-parse", "--verify", ref + "^{commit}"});
  if (!head_out) return base::unexpected(head_out.error());
  const std::string head(base::trim(*head_out));
  if (!worktree_catalog::valid_oid(head)) return fail(Kind::git_failed);
  // Both identities are settled before anything is staged, so a missing name or address fails the
  // keep without creating objects.
  auto author_line = repo->capture({"var", "GIT_AUTHOR_IDENT"});
  auto committer_line = repo->capture({"var", "GIT_COMMITTER_IDENT"});
  if (!author_line || !committer_line) return fail(Kind::git_failed);
  auto author = untrusted_git::ident(base::trim(*author_line));
  auto committer = untrusted_git::ident(base::trim(*committer_line));
  if (!author || !committer) return fail(Kind::git_failed);

  auto made = untrusted_git::private_directory();
  if (!made) return base::unexpected(made.error());
  const untrusted_git::Scratch scratch(std::move(*made));
  const std::string git_dir = repo->git_dir().string();
  if (!base::valid_utf8(git_dir)) return fail(Kind::invalid);
  // These two files give the scratch folder the shape of a linked worktree's git folder: HEAD
  // names the branch, and commondir leads to the shared objects and refs. The index written there
  // stays apart from the worktree's own until the end.
  if (!write_text(scratch.folder() / "HEAD", "ref: " + ref + "\n") ||
      !write_text(scratch.folder() / "commondir", git_dir + "\n")) {
    return fail(Kind::git_failed);
  }

  const untrusted_git::StagingContext context{worktree, scratch.folder(), *entry, &*repo, *author, *committer, head};
  auto tree = untrusted_git::keep_worktree(context, true);
  // Any failure of the first attempt leads to one more with the flag turned off. If that fails as
  // well, its error is the one returned.
  if (!tree) tree = untrusted_git::keep_worktree(context, false);
  if (!tree) return base::unexpected(tree.error());

  const untrusted_git::CommandBuilder builder = [&context] { return context.command(); };
  auto head_tree = untrusted_git::git_text(builder, base::strings({"rev-parse", head + "^{tree}"}));
  if (!head_tree) return base::unexpected(head_tree.error());
  // Equal trees mean there is nothing to keep. No empty commit is made, the branch and the
  // worktree's index stay as they are, and the caller gets a success value of false.
  if (*head_tree == *tree) return false;
  auto commit = untrusted_git::git_text(builder, base::strings({"commit-tree", *tree, "-p", head, "-m", message}));
  if (!commit) return base::unexpected(commit.error());
  if (!worktree_catalog::valid_oid(*commit)) return fail(Kind::git_failed);
  // The old value makes the move a compare-and-swap: a branch that moved
  // meanwhile is left alone and this keep fails.
  auto moved =
      untrusted_git::git_text(builder, base::strings({"update-ref", "-m", "commit: " + message, ref, *commit, head}));
  if (!moved) return base::unexpected(moved.error());

  // The branch has moved by now, so trouble with the index can't undo the keep: an unreadable
  // scratch index is skipped, a failed replacement is only logged, and the result is still true.
  // An index left behind can make git status show the new commit's changes as staged reversals.
  if (auto index = untrusted_git::read_regular_timed(scratch.folder() / "index", untrusted_git::kIndexLimit)) {
    if (!untrusted_git::replace_index(*entry, index->bytes, index->modified)) {
      std::fputs("zorva_keep_worktree index_not_replaced\n", stderr);
    }
  }
  return true;
}

void json_write(base::json::Writer& w, const DiffFileV1& f) {
  w.begin_object();
  w.member("path", f.path);
  w.member("additions", f.additions);
  w.member("deletions", f.deletions);
  w.end_object();
}

void json_write(base::json::Writer& w, const ResolutionDiffV1& d) {
  w.begin_object();
  w.member("files", d.files);
  w.member("patch", d.patch);
  w.member("truncated", d.truncated);
  w.end_object();
}

// Joins two sources: changes to tracked files since base_commit, committed or not, and untracked
// files, which git diff leaves out and which are therefore compared one by one with /dev/null.
Result<ResolutionDiffV1> worktree_diff(const fs::path& worktree, std::string_view base_commit) {
  if (!worktree_catalog::valid_oid(base_commit)) return fail(Kind::invalid);
  const std::string since(base_commit);
  // The index copy is checked only if the first diff fails: that diff reads
  // it, so once it succeeded the index is known to be readable.
  auto dir = untrusted_git::PrivateGitDir::for_checkout(worktree, untrusted_git::IndexCheck::after_failure);
  if (!dir) return base::unexpected(dir.error());

  ResolutionDiffV1 diff;
  const auto numstat_args = base::strings(
      {"-c", "core.quotepath=off", "diff", "--numstat", "--no-renames", "--no-ext-diff", "--no-textconv", since, "--"});
  auto numstat = dir->capture(numstat_args);
  if (!numstat && dir->replace_unreadable_index()) numstat = dir->capture(numstat_args);
  if (!numstat) return base::unexpected(numstat.error());
  // Each line is "added TAB deleted TAB path". For "12\t3\ta.cpp" the tabs are at 2 and 4, giving
  // 12, 3 and "a.cpp". Lines with fewer than two tabs are skipped, and --no-renames keeps the last
  // field a single path.
  std::string_view rest = *numstat;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const auto second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    diff.files.push_back({std::string(line.substr(second + 1)), count_of(line.substr(0, first)),
                          count_of(line.substr(first + 1, second - first - 1))});
  }

  auto patch = dir->capture(base::strings({"-c", "core.quotepath=off", "diff", "--no-color", "--no-renames",
                                           "--no-ext-diff", "--no-textconv", since, "--"}));
  if (!patch) return base::unexpected(patch.error());
  diff.patch = std::move(*patch);

  // With -z the names come unquoted and end in NUL, so one that contains a line break still
  // arrives whole.
  auto untracked = dir->capture({"-c", "core.quotepath=off", "ls-files", "--others", "--exclude-standard", "-z"});
  if (!untracked) return base::unexpected(untracked.error());
  auto links = untrusted_git::untracked_links_out(*dir);
  if (!links) return base::unexpected(links.error());

  std::size_t examined = 0;
  std::string_view entries = *untracked;
  // Each file examined costs up to two git runs, hence a limit of its own. Tracked files don't
  // count towards it, so the list can grow past kMaxDiffFiles and is cut after the loop.
  while (!entries.empty() && examined < kMaxDiffFiles) {
    const auto end = entries.find('\0');
    const std::string path(entries.substr(0, end));
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
    if (path.empty() || links->contains(path)) continue;
    ++examined;
    // git diff --no-index exits with 1 when the two sides differ, which is the normal case here,
    // so the code works from the output text.
    auto counted = dir->output(base::strings({"-c", "core.quotepath=off", "diff", "--no-color", "--no-ext-diff",
                                              "--no-textconv", "--no-index", "--numstat", "--", "/dev/null", path}));
    if (!counted) return base::unexpected(counted.error());
    if (!base::valid_utf8(counted->stdout_data)) return fail(Kind::git_failed);
    const std::string_view text = counted->stdout_data;
    diff.files.push_back({path, count_of(text.substr(0, text.find('\t'))), 0});
    // Once the patch is over the limit no more text is added, but later files are still counted
    // and listed.
    if (diff.patch.size() <= kMaxPatchBytes) {
      auto shown = dir->output(base::strings({"-c", "core.quotepath=off", "diff", "--no-color", "--no-ext-diff",
                                              "--no-textconv", "--no-index", "--", "/dev/null", path}));
      if (!shown) return base::unexpected(shown.error());
      diff.patch += base::lossy_utf8(shown->stdout_data);
    }
  }

  if (diff.files.size() > kMaxDiffFiles) diff.files.resize(kMaxDiffFiles);
  if (diff.patch.size() > kMaxPatchBytes) {
    // The cut falls on a character boundary, so the patch may end a few bytes short of the limit
    // but not in the middle of a UTF-8 sequence. The truncated flag speaks of the patch text only.
    diff.patch.resize(base::utf8_prefix(diff.patch, kMaxPatchBytes).size());
    diff.truncated = true;
  }
  return diff;
}
}  // namespace broker::defect_resolution
