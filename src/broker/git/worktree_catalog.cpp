/*
 * Keeps git worktrees and the workspace rows that describe them in step, and merges a worktree's
 * branch back into its repository's checkout. A create, recovery or removal opens the database
 * under the catalog folder, compares the row, the folder on disk and git's own answers, and
 * changes something only when they agree. Git runs hardened, either directly or through the
 * worktree library with the same settings handed over. Integration goes through a preflight that
 * only reports, then an apply step that repeats the checks under a per-checkout mutex before it
 * merges. Failures come back as error kinds, so callers can tell refused, mismatched and preserved
 * states apart.
 */
#include "broker/git/worktree_catalog.hpp"

#include "larkel_worktree_ops/merge.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "broker/git/untrusted_git.hpp"
#include "larkel_git/repository.hpp"
#include "larkel_git/worktree.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "larkel_worktree_ops/create.hpp"
#include "larkel_worktree_ops/locator.hpp"
#include "platform/paths.hpp"

namespace broker::worktree_catalog {
namespace {

namespace fs = std::filesystem;
namespace ug = untrusted_git;
namespace ops = larkel_worktree_ops;
using Kind = WorktreeCatalogError::Kind;
using larkel_storage::repositories::project::ProjectRepo;
using larkel_storage::repositories::workspace::WorkspaceRepo;

// Lies under the catalog folder and holds both the database file and the empty hooks folder used
// by merges.
constexpr const char* kStoreFolder = "plan-worktrees";
constexpr const char* kStoreFile = "larkel-workspaces.db";
constexpr const char* kHooksFolder = "hooks-empty";

fs::path plain(const fs::path& p) { return platform::paths::plain_path(p); }

// Hardened in the folder, trimmed.
Result<std::string> hardened_text(const fs::path& folder, std::initializer_list<std::string_view> args) {
  // A failed run keeps the error of plumbing_capture. Trimming matters because callers compare the
  // text with branch names and commit ids, and git ends its answer with a line break.
  auto out = ug::plumbing_capture(folder, args);
  if (!out) return base::unexpected(out.error());
  return std::string(base::trim(*out));
}

// The base command, hardened, in `folder`, run to its end (status not judged).
Result<platform::process::Output> hardened_status(const fs::path& folder,
                                                  std::initializer_list<std::string_view> args) {
  // For commands whose exit code is the answer: the caller gets the output whatever the status
  // was, and an error only when the run itself failed.
  auto cmd = git_command(folder);
  ug::harden(cmd);
  cmd.args(args);
  return ug::run(cmd);
}

// Path components of `inner` begin with all of `outer`'s.
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
  // Comparing components and not text keeps /a/bc from counting as inside /a/b, which a plain
  // string prefix would accept.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    while (i != inner.end() && i->empty()) ++i;
    // Running out of inner components means outer is the deeper path, so it cannot contain inner.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Two paths are the same when each contains the other, which spares a separate length check.
bool same_components(const fs::path& a, const fs::path& b) {
  return starts_with_components(a, b) && starts_with_components(b, a);
}

// What stands at a path, seen without following a symbolic link. A link is other even when it
// points at a folder, and failed means the question could not be answered, which callers must not
// read as missing.
enum class Entry { missing, folder, other, failed };

Entry inspect(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  // Tested before ec, because the library may set ec for a missing path as well; the other way
  // round, a missing path would be reported as failed.
  if (st.type() == fs::file_type::not_found) return Entry::missing;
  if (ec) return Entry::failed;
  return st.type() == fs::file_type::directory ? Entry::folder : Entry::other;
}

// Resolves links and dot components, and needs the whole path to exist. Callers treat an empty
// result as not comparable, not as a match.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Cuts at each separator without copying, so the parts live only as long as the text behind s.
// Empty parts in the middle are kept, but a separator at the end adds none: "a,b," gives a and b,
// "a,,b" gives a, an empty part and b, and empty text gives no parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto end = s.find(sep, start);
    if (end == std::string_view::npos) {
      if (start < s.size()) parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Drops one carriage return, so that lines ended by CR LF compare equal to those ended by LF
// alone.
std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool valid_slug(std::string_view slug) { return larkel_git::worktree::validate_slug(slug).has_value(); }

// The base commit and repository root come from the spec; path, branch and id come from the stored
// row. Both a fresh create and a recovery answer through here, so they return the same shape.
PlanWorktreePhysical physical_of(const larkel_core::workspace::Workspace& row, const PlanWorktreeCreateSpec& spec) {
  return {row.worktree_path, row.branch, spec.base_commit, row.id, spec.repository_root};
}

// Runs `args` (a status, which reads the index before anything else)
// through a private git folder of `checkout`. The index copy is checked only
// when the run fails: a run that succeeded has read it, so checking first
// would cost one git run for nothing. An unreadable copy is then replaced by
// the HEAD commit's tree and the run made again, as checking first would.
Result<std::string> private_capture(const fs::path& checkout, std::initializer_list<std::string_view> args) {
  // The caller must pass a command that reads the index first, since a damaged copy shows itself
  // only through a failed run.
  auto dir = ug::PrivateGitDir::for_checkout(checkout, ug::IndexCheck::after_failure);
  if (!dir) return base::unexpected(dir.error());
  auto out = dir->capture(args);
  // The second run happens only if the index copy really was replaced; otherwise the first failure
  // stands. There is no third attempt.
  if (!out && dir->replace_unreadable_index()) out = dir->capture(args);
  return out;
}

// A hardened command's arguments and environment as the worktree library's
// extra settings, so the library's own git children run hardened too.
larkel_git::repository::GitSettings library_settings(const GitCommand& hardened) {
  larkel_git::repository::GitSettings settings;
  settings.global_args = hardened.argv();
  // A set, so a variable changed several times is handed over once, with the value env_value
  // reports at the end.
  std::set<std::string> names;
  for (const auto& change : hardened.env_changes()) names.insert(change.name);
  for (const auto& name : names) {
    if (auto value = hardened.env_value(name)) {
      settings.env.emplace_back(name, *value);
    } else {
      // A change without a resulting value means the variable is unset for the child, which the
      // library has to be told separately from setting it to empty text.
      settings.env_remove.push_back(name);
    }
  }
  return settings;
}

// Turns a path into valid UTF-8 for searching. If the raw bytes are not valid as a whole, each
// byte from 0x80 up becomes one U+FFFD, even those of well-formed characters. ASCII bytes, line
// breaks among them, always survive, which remove_worktree relies on.
std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  if (base::valid_utf8(raw)) return raw;
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

// Hands out one mutex per checkout for the life of the process. The canonical path is the key, so
// two spellings of one folder, such as one through a symbolic link, share a mutex. Entries are
// never dropped, so a poisoned mutex stays the one that later callers get.
std::shared_ptr<IntegrateMutex> integrate_mutex_for(const fs::path& repository_root) {
  static std::mutex registry_lock;                                      // NOLINT: guards the map only
  static std::map<std::string, std::shared_ptr<IntegrateMutex>> locks;  // NOLINT: one per checkout
  std::error_code ec;
  fs::path key = fs::canonical(repository_root, ec);
  // A folder that cannot be resolved still gets a mutex, keyed by its plain form.
  if (ec) key = plain(repository_root);
  // Taken after the path is resolved, so disk access does not hold up other checkouts.
  const std::lock_guard<std::mutex> held(registry_lock);
  auto& slot = locks[key.native()];
  if (!slot) slot = std::make_shared<IntegrateMutex>();
  return slot;
}

// Gives a copy whose repository root is in the form used for looking up the project. The platform
// function is called by its full name because plain inside this member means the member itself.
PlanWorktreeCreateSpec PlanWorktreeCreateSpec::plain() const {
  PlanWorktreeCreateSpec copy = *this;
  copy.repository_root = platform::paths::plain_path(fs::path(repository_root)).native();
  return copy;
}

// Decides whether a name may be put into a git argument. The length limit counts bytes, not
// characters. This must run before a name is joined into a revision such as the one branch_commit
// builds.
bool valid_branch(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (!base::valid_utf8(name)) return false;
  // A leading dash would let git take the name for an option.
  if (name.front() == '-') return false;
  // Two dots inside a name would make git read a range of commits.
  if (name.find("..") != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    // Decoding moves i forward, and relies on the UTF-8 check above. Whole code points are needed
    // to catch white space outside ASCII.
    const char32_t c = base::next_code_point(name, i);
    if (base::is_white_space(c)) return false;
    switch (c) {
      // These characters have a meaning of their own in git's revisions or patterns: main~1, for
      // example, names the parent of main and not a branch.
      case U'*':
      case U':':
      case U'?':
      case U'[':
      case U'\\':
      case U'^':
      case U'~':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Asks for the full ref, so a tag or remote branch of the same name does not count. A run that
// fails for another reason also answers false.
bool branch_exists(const fs::path& folder, std::string_view branch) {
  const std::string ref = "refs/heads/" + std::string(branch);
  return ug::plumbing_capture(folder, {"rev-parse", "--verify", "--quiet", ref}).has_value();
}

// Git answers by exit code: 0 for yes, 1 for no, others for errors. Only 0 gives true, so an
// unknown commit or an unreadable repository counts as no. A commit is its own ancestor, so a HEAD
// still at the baseline passes.
bool baseline_is_ancestor(const fs::path& folder, std::string_view baseline) {
  if (!valid_oid(baseline)) return false;
  auto out = hardened_status(folder, {"merge-base", "--is-ancestor", baseline, "HEAD"});
  return out && out->status.success();
}

// Finds the git folder that a repository shares with its linked worktrees. The result is
// canonical, so two checkouts belong to one repository exactly when their results are equal.
Result<fs::path> git_common_directory(const fs::path& folder) {
  auto out = hardened_text(folder, {"rev-parse", "--git-common-dir"});
  if (!out) return base::unexpected(out.error());
  fs::path dir(*out);
  // Git may answer relative to the folder it ran in: for /r it can print .git, which becomes
  // /r/.git here. Without this it would be resolved against the process's own working directory.
  if (dir.is_relative()) dir = folder / dir;
  auto c = canonical_of(dir);
  if (!c) return fail(Kind::git_failed);
  return *c;
}

// A repository that cannot be opened gives false, the same as a path that is not one of its linked
// worktrees.
bool is_linked_worktree(const fs::path& repository_root, const fs::path& path) {
  auto repo = ug::Repository::open(repository_root);
  if (!repo) return false;
  return ug::linked_worktree(*repo, path).has_value();
}

// Cleans up the branch of a create that failed, and returns true only if it was deleted. It
// declines when the branch was there before, when git cannot list its worktrees, and when some
// worktree has the branch checked out.
bool remove_branch_made_by_failed_create(const fs::path& repository_root, std::string_view branch,
                                         std::string_view base_commit, bool existed_before) {
  if (existed_before || !valid_oid(base_commit)) return false;
  auto list = ug::plumbing_capture(repository_root, {"worktree", "list", "--porcelain"});
  if (!list) return false;
  // The exact line git prints in its porcelain listing for a worktree on this branch; a detached
  // worktree has no such line.
  const std::string checked_out = "branch refs/heads/" + std::string(branch);
  for (auto line : split(*list, '\n')) {
    line = without_line_end(line);
    const auto end = line.find_last_not_of(" \t\r\n\v\f");
    line = end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
    if (line == checked_out) return false;
  }
  const std::string ref = "refs/heads/" + std::string(branch);
  // Passing the old value makes git delete the ref only while it still points at base_commit, so a
  // branch that has gained commits since is kept.
  return ug::plumbing_capture(repository_root, {"update-ref", "-d", ref, base_commit}).has_value();
}

// ---------------------------------------------------------------------------

WorktreeCatalog::WorktreeCatalog(const fs::path& catalog_folder)
    : catalog_folder_(plain(catalog_folder)), worktree_root_(catalog_folder_) {}

// Makes a catalog whose worktrees live outside the catalog folder. The two folders may be neither
// equal nor nested in each other, and the root may not lie in a git checkout. The root folder is
// created if needed, before those last checks.
Result<WorktreeCatalog> WorktreeCatalog::with_worktree_root(const fs::path& catalog_folder,
                                                            const fs::path& worktree_root) {
  const fs::path catalog = plain(catalog_folder);
  const fs::path root = plain(worktree_root);
  if (!root.is_absolute() || starts_with_components(root, catalog) || starts_with_components(catalog, root)) {
    return fail(Kind::invalid);
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(Kind::catalog_unavailable);
  // Inspect does not follow links, so a root that is itself a symbolic link is refused although
  // create_directories accepts it.
  if (inspect(root) != Entry::folder) return fail(Kind::git_untrusted);
  // Climbs to the file system's root: for /a/b it looks for /a/b/.git, /a/.git and /.git. A .git
  // that is a file counts as well, and so does one that cannot be inspected.
  for (fs::path p = root;; p = p.parent_path()) {
    if (inspect(p / ".git") != Entry::missing) return fail(Kind::invalid);
    // The topmost path is its own parent, which is what ends the loop.
    if (p == p.parent_path()) break;
  }
  return WorktreeCatalog(catalog, root);
}

fs::path WorktreeCatalog::store_folder() const { return catalog_folder_ / kStoreFolder; }

// Opens the store anew for each call and creates its folder on first use. A folder that cannot be
// made and a database that cannot be opened give different error kinds.
Result<larkel_storage::db::Db> WorktreeCatalog::open_db() const {
  std::error_code ec;
  fs::create_directories(store_folder(), ec);
  if (ec) return fail(Kind::catalog_unavailable);
  auto db = larkel_storage::db::open(store_folder() / kStoreFile);
  if (!db) return fail(Kind::storage_failed);
  return std::move(*db);
}

// Two levels of absence: an error means the store could not be read, while a success holding
// nothing means there is no row with this id.
Result<std::optional<WorktreeCatalog::WorkspaceRow>> WorktreeCatalog::workspace_row(std::string_view id) const {
  auto loaded = load_workspace(id);
  if (!loaded) return base::unexpected(loaded.error());
  if (!*loaded) return std::optional<WorkspaceRow>();
  return std::optional<WorkspaceRow>(
      WorkspaceRow{(*loaded)->id, (*loaded)->branch, (*loaded)->worktree_path, (*loaded)->status});
}

// The whole row, for callers inside the class; workspace_row cuts it down to four fields. The
// database is closed again on return, as db is local.
Result<std::optional<larkel_core::workspace::Workspace>> WorktreeCatalog::load_workspace(std::string_view id) const {
  auto db = open_db();
  if (!db) return base::unexpected(db.error());
  auto row = WorkspaceRepo(*db).get_by_id(id);
  if (!row) return fail(Kind::storage_failed);
  return std::move(*row);
}

Result<std::string> WorktreeCatalog::head_commit(const fs::path& folder) {
  return hardened_text(folder, {"rev-parse", "HEAD"});
}

// The full ref keeps a tag of the same name from being taken, and the suffix makes git fail unless
// the ref leads to a commit. The name is checked first, because characters such as ^ or : would
// change what the revision means.
Result<std::string> WorktreeCatalog::branch_commit(const fs::path& folder, std::string_view branch) {
  if (!valid_branch(branch)) return fail(Kind::invalid);
  const std::string rev = "refs/heads/" + std::string(branch) + "^{commit}";
  return hardened_text(folder, {"rev-parse", "--verify", rev});
}

// Counts changed paths from git's short status, where a record is two status letters, a space and
// the path. Each path lands in one count only. With the -z form, paths come unquoted, so odd
// characters cannot break the parsing.
Result<WorktreeChangeCounts> WorktreeCatalog::worktree_change_counts(const fs::path& worktree) {
  auto out = private_capture(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!out) return base::unexpected(out.error());
  WorktreeChangeCounts counts;
  const auto add = [](std::uint32_t& n) {
    // Stops at the largest value instead of wrapping to zero, since all zeros means a clean
    // worktree to the callers.
    if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  };
  const auto records = split(*out, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto r = records[i];
    // Too short to hold both letters and the space, so it is no status record.
    if (r.size() < 3) continue;
    const char x = r[0];
    const char y = r[1];
    if (x == 'D') {
      add(counts.deleted);
    } else if (x == 'A') {
      add(counts.added);
    } else if (y == 'D') {
      add(counts.deleted);
    } else if (x == '?' && y == '?') {
      add(counts.untracked);
    } else {
      add(counts.modified);
    }
    // A rename or copy is followed by a second record holding just the old path. Skipping it
    // matters: for "R  new" then "old.txt", the second would otherwise be read as status letters o
    // and l and counted as modified.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;  // the source path
  }
  return counts;
}

// True only if the folder is just what a create of this spec leaves: listed by the repository's
// git, on the spec's branch, at the base commit, sharing the git folder, and without changes. Any
// git run that fails gives false, since the caller adds a database row on the strength of this
// answer.
bool WorktreeCatalog::exact_initial_worktree(const fs::path& path, const PlanWorktreeCreateSpec& spec) const {
  const auto canonical = canonical_of(path);
  if (!canonical) return false;
  const fs::path root(spec.repository_root);
  auto list = ug::plumbing_capture(root, {"worktree", "list", "--porcelain"});
  if (!list) return false;
  bool listed = false;
  for (auto line : split(*list, '\n')) {
    line = without_line_end(line);
    if (!line.starts_with("worktree ")) continue;
    // Both sides are made canonical, since git may spell the path differently. The 9 is the length
    // of "worktree " with its space. Entries whose folder is gone do not resolve and are passed
    // over.
    const auto named = canonical_of(fs::path(std::string(line.substr(9))));
    if (named && *named == *canonical) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  // Fails when HEAD is detached, so a worktree sitting on the right commit without the branch is
  // refused.
  auto head = hardened_text(path, {"symbolic-ref", "--short", "HEAD"});
  if (!head || *head != spec.branch) return false;
  auto commit = head_commit(path);
  if (!commit || *commit != spec.base_commit) return false;
  auto mine = git_common_directory(path);
  auto theirs = git_common_directory(root);
  if (!mine || !theirs || *mine != *theirs) return false;
  if (!is_linked_worktree(root, path)) return false;
  auto counts = worktree_change_counts(path);
  return counts && *counts == WorktreeChangeCounts{};
}

// Works out what an earlier create of the same spec left behind. Absent means neither row nor
// folder, so a new create may start. Repaired means a complete worktree with its row, the row
// being added here if it alone was missing. Everything else is Unrecoverable and left as it is.
// The database is written only in that one case.
Result<CreateRecovery> WorktreeCatalog::recover_interrupted_create(const PlanWorktreeCreateSpec& given) const {
  const auto spec = given.plain();
  if (!valid_slug(spec.slug) || !valid_oid(spec.base_commit) || !base::valid_utf8(spec.repository_root)) {
    return fail(Kind::invalid);
  }
  auto db = open_db();
  if (!db) return base::unexpected(db.error());
  auto project = ProjectRepo(*db).get_by_root_path(spec.repository_root);
  if (!project) return fail(Kind::storage_failed);
  // The worktree path is built from the project's id, so without a project row no create can have
  // come as far as a path.
  if (!*project) return CreateRecovery{CreateRecovery::Absent{}};
  // Must be computed as in create, from the same root, project id and slug; otherwise the
  // leftovers would be looked for in the wrong place.
  const fs::path expected = ops::locator::worktree_path(worktree_root_, (*project)->id, spec.slug);
  if (!base::valid_utf8(expected.native())) return fail(Kind::invalid);
  auto row = WorkspaceRepo(*db).get_by_worktree_path(expected.native());
  if (!row) return fail(Kind::storage_failed);

  switch (inspect(expected)) {
    case Entry::failed:
      return fail(Kind::catalog_unavailable);
    case Entry::other:
      return CreateRecovery{CreateRecovery::Unrecoverable{}};
    case Entry::missing:
      // A row without its folder is not repaired: recreating the folder could hide work that was
      // lost.
      if (*row) return CreateRecovery{CreateRecovery::Unrecoverable{}};
      return CreateRecovery{CreateRecovery::Absent{}};
    case Entry::folder:
      break;
  }
  const fs::path root(spec.repository_root);
  if (*row) {
    const auto& w = **row;
    // The checks go from the stored fields to git runs, each made only if those before it passed,
    // so a mismatching row costs no git run at all.
    bool intact = w.project_id == (*project)->id && w.branch == spec.branch && w.status == "active";
    if (intact) {
      auto head = hardened_text(expected, {"symbolic-ref", "--short", "HEAD"});
      intact = head && *head == spec.branch;
    }
    if (intact) {
      auto mine = git_common_directory(expected);
      auto theirs = git_common_directory(root);
      intact = mine && theirs && *mine == *theirs;
    }
    intact = intact && is_linked_worktree(root, expected);
    if (intact) {
      auto commit = head_commit(expected);
      intact = commit && *commit == spec.base_commit;
    }
    if (intact) {
      auto counts = worktree_change_counts(expected);
      intact = counts && *counts == WorktreeChangeCounts{};
    }
    if (!intact) return CreateRecovery{CreateRecovery::Unrecoverable{}};
    return CreateRecovery{CreateRecovery::Repaired{physical_of(w, spec)}};
  }
  // No row, but a folder: it is adopted only if it is exactly what an untouched create leaves, as
  // nothing else shows whose it is.
  if (!exact_initial_worktree(expected, spec)) return CreateRecovery{CreateRecovery::Unrecoverable{}};
  auto inserted =
      WorkspaceRepo(*db).insert((*project)->id, spec.workspace_name, spec.slug, spec.branch, expected.native(), true);
  if (!inserted) return fail(Kind::storage_failed);
  return CreateRecovery{CreateRecovery::Repaired{physical_of(*inserted, spec)}};
}

// Empty for every kind of failure, so the caller cannot tell a repository without a default branch
// from one that did not open. The folder is taken by value, because a coroutine's reference
// parameters could dangle once it is suspended.
boost::asio::awaitable<std::optional<std::string>> repository_default_branch(fs::path folder) {
  // Opening and the branch lookup run rev-parse and symbolic-ref only, which
  // read no file content through drivers: hardened, without the screen.
  auto hardening = git_command(folder);
  ug::harden(hardening);
  if (!ug::check_git_files(hardening)) co_return std::nullopt;
  auto settings = library_settings(hardening);
  auto opened = co_await larkel_git::repository::Repository::open(std::move(folder), std::move(settings));
  if (!opened) co_return std::nullopt;
  auto branch = co_await opened->default_branch();
  if (!branch) co_return std::nullopt;
  co_return std::move(*branch);
}

namespace {

// Opens `folder` through the worktree library; opening, rev-parse and
// merge-base read no file content through drivers: hardened, without the
// screen.
boost::asio::awaitable<larkel_git::error::GitResult<larkel_git::repository::Repository>> open_library_repository(
    fs::path folder) {
  auto hardening = git_command(folder);
  ug::harden(hardening);
  // Checked before the library gets to start git in this folder; the refusal is put in the
  // library's own error type so callers handle one kind of result.
  if (!ug::check_git_files(hardening)) {
    co_return larkel_core::unexpected(larkel_git::error::GitError(
        larkel_git::error::GitError::UnexpectedOutcome{"git files that are no regular files or folders"}));
  }
  auto settings = library_settings(hardening);
  co_return co_await larkel_git::repository::Repository::open(std::move(folder), std::move(settings));
}

}  // namespace

// Opens the repository for this one question; a failure to open and a failure to read HEAD both
// come back empty.
boost::asio::awaitable<std::optional<std::string>> library_head_sha(fs::path folder) {
  auto opened = co_await open_library_repository(std::move(folder));
  if (!opened) co_return std::nullopt;
  auto head = co_await opened->head_sha();
  if (!head) co_return std::nullopt;
  co_return std::move(*head);
}

// Unlike baseline_is_ancestor, keeps "no" apart from "could not be answered": false is a real
// answer, and a failed run is git_failed.
boost::asio::awaitable<Result<bool>> library_is_ancestor(fs::path folder, std::string ancestor,
                                                         std::string descendant) {
  auto opened = co_await open_library_repository(std::move(folder));
  if (!opened) co_return fail(Kind::git_failed);
  auto answer = co_await opened->is_ancestor(std::move(ancestor), std::move(descendant));
  if (!answer) co_return fail(Kind::git_failed);
  co_return *answer;
}

// Asks the library whether a merge could start, without making it. Empty means nothing stands in
// the way; otherwise the reason is returned.
boost::asio::awaitable<std::optional<MergeRefusal>> merge_preflight(fs::path repository_root, WorkspaceRow row,
                                                                    std::string target_branch) {
  namespace merge = larkel_worktree_ops::merge;
  auto hardening = git_command(repository_root);
  ug::harden(hardening);
  if (!ug::check_git_files(hardening)) co_return MergeRefusal::failed;
  auto settings = library_settings(hardening);
  // Only id, branch and path are filled in from the row; the other fields keep their defaults.
  larkel_core::workspace::Workspace workspace;
  workspace.id = std::move(row.id);
  workspace.branch = std::move(row.branch);
  workspace.worktree_path = std::move(row.worktree_path);
  auto plan = co_await merge::preflight_merge(std::move(repository_root), std::move(workspace),
                                              std::move(target_branch), {}, std::move(settings));
  if (plan) co_return std::nullopt;
  // The variant's order is the refusal's order.
  co_return static_cast<MergeRefusal>(plan.error().v.index());
}

// Creates a worktree on a new branch together with its row. The repository is opened and the
// project recorded first, then the library does the work, and its outcome is turned into an error
// kind. After a failure the remains are examined, since a create may have been finished in all but
// the row.
boost::asio::awaitable<Result<PlanWorktreePhysical>> WorktreeCatalog::create(PlanWorktreeCreateSpec given) const {
  const auto spec = given.plain();
  if (!valid_slug(spec.slug) || !valid_oid(spec.base_commit)) co_return fail(Kind::invalid);
  const fs::path root(spec.repository_root);
  {
    // Opened only to see that it can be, then closed. Doing this first means that a folder which
    // is refused leaves no project row behind.
    auto opened = ug::Repository::open(root);
    if (!opened) co_return base::unexpected(opened.error());
  }
  auto db = open_db();
  if (!db) co_return base::unexpected(db.error());
  if (!base::valid_utf8(spec.repository_root)) co_return fail(Kind::invalid);
  // Has to precede the path, which contains the project's id.
  auto project = ProjectRepo(*db).insert_or_touch(spec.project_name, spec.repository_root, spec.default_branch);
  if (!project) co_return fail(Kind::storage_failed);
  const fs::path expected = ops::locator::worktree_path(worktree_root_, project->id, spec.slug);
  ops::CreateBase base{ops::CreateBase::NewBranch{spec.branch, spec.base_commit}};
  // Must be read before the library runs: afterwards a branch the user already had could not be
  // told from one this create made, and the cleanup below could delete it.
  const bool existed = branch_exists(root, spec.branch);

  // The library runs git itself: its children get the same hardening as
  // ours, and the checkout is screened right before, as our own runs are.
  auto hardening = git_command(root);
  ug::harden(hardening);
  if (auto screened = ug::screen_configuration(hardening); !screened) {
    co_return base::unexpected(screened.error());
  }
  ops::Provision provision;
  provision.setup_mode = ops::SetupDecision::Skip;
  provision.freshen = false;
  provision.skip_include = true;
  provision.owner_reconciliation = true;
  provision.git = library_settings(hardening);
  // Built on the same root as expected, so the library and this method derive the same place for
  // the worktree. It lives in the coroutine's frame, as does the database, until the awaited run
  // is over.
  const ops::locator::HostDerivedLocator locator(worktree_root_);
  auto run = ops::create_workspace_with_rollback(*project, spec.workspace_name, spec.slug, std::move(base), expected,
                                                 locator, *db, std::move(provision));
  auto outcome = co_await std::move(run);

  if (const auto* created = outcome.as<ops::CreateOutcome::Created>()) {
    // The row must name the path computed here, since recovery and removal find the worktree by
    // it.
    if (fs::path(created->workspace.worktree_path) != expected) co_return fail(Kind::catalog_mismatch);
    co_return physical_of(created->workspace, spec);
  }
  if (const auto* failed = outcome.as<ops::CreateOutcome::Failed>()) {
    // The library reports this case only in its message text, so the shared constant is searched
    // for in it.
    const bool occupied = failed->message.find(ops::kOccupiedNeedsOwner) != std::string::npos;
    if (occupied) {
      // An occupied path is left to its owner, unless it is exactly what an
      // interrupted create of this same spec left behind (then the row is
      // all that is missing). Nothing at the path is touched either way.
      auto row = WorkspaceRepo(*db).get_by_worktree_path(expected.native());
      if (!row) co_return fail(Kind::storage_failed);
      // A row already claims the path, so another create finished there and this one must not take
      // it over.
      if (*row) co_return fail(Kind::preserved_partial);
      auto recovered = recover_interrupted_create(spec);
      // An error, Absent and Unrecoverable all leave this null, and all three end as
      // preserved_partial.
      const auto* repaired = recovered ? std::get_if<CreateRecovery::Repaired>(&recovered->v) : nullptr;
      if (!repaired) co_return fail(Kind::preserved_partial);
      std::fprintf(stderr, "zorva_plan_worktree_create git_outcome=%s\n", failed->message.c_str());
      co_return repaired->physical;
    }
    std::fprintf(stderr, "zorva_plan_worktree_create git_outcome=%s\n", failed->message.c_str());
    // The failure may have come after git had finished its part; if so, the remains are adopted
    // and the create counts as done.
    auto recovered = recover_interrupted_create(spec);
    if (!recovered) co_return base::unexpected(recovered.error());
    if (const auto* repaired = std::get_if<CreateRecovery::Repaired>(&recovered->v)) {
      co_return repaired->physical;
    }
    // Reached for Absent and Unrecoverable alike. The result is ignored: if the branch is kept,
    // because a leftover worktree has it checked out for instance, the answer is still git_failed.
    remove_branch_made_by_failed_create(root, spec.branch, spec.base_commit, existed);
    co_return fail(Kind::git_failed);
  }
  if (outcome.is<ops::CreateOutcome::InsertFailed>()) co_return fail(Kind::storage_failed);
  if (const auto* noted = outcome.as<ops::CreateOutcome::InsertFailedNoted>()) {
    // The note tells whether the library left a worktree in place. The caller has to know, because
    // a plain storage failure suggests there is nothing on disk to look after.
    if (noted->note.find(ops::kPartialPreserved) != std::string::npos) co_return fail(Kind::preserved_partial);
    co_return fail(Kind::storage_failed);
  }
  co_return fail(Kind::invalid);
}

// Compares a remembered worktree with what is there now. Missing means it was never recorded or
// its folder is gone; Diverged covers a changed row, branch, history or content. Only a database
// failure is an error: git runs that fail count as Diverged.
Result<PhysicalClassification> WorktreeCatalog::classify_existing_physical(
    const std::optional<std::string>& worktree_path, const std::optional<std::string>& workspace_id,
    std::string_view baseline_commit) const {
  if (!worktree_path || !workspace_id) return PhysicalClassification::Missing;
  const fs::path path(*worktree_path);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return PhysicalClassification::Missing;
  auto row = load_workspace(*workspace_id);
  if (!row) return base::unexpected(row.error());
  if (!*row) return PhysicalClassification::Diverged;
  const auto& w = **row;
  // The baseline need only be an ancestor of HEAD, so commits made on top of it still leave the
  // worktree intact, while a reset to before it does not.
  if (w.worktree_path != *worktree_path || w.status != "active" || !baseline_is_ancestor(path, baseline_commit)) {
    return PhysicalClassification::Diverged;
  }
  auto head = hardened_text(path, {"symbolic-ref", "--short", "HEAD"});
  if (!head || *head != w.branch) return PhysicalClassification::Diverged;
  auto counts = worktree_change_counts(path);
  if (!counts || *counts != WorktreeChangeCounts{}) return PhysicalClassification::Diverged;
  return PhysicalClassification::Intact;
}

// Removes a worktree and then its row, in that order, so a failure on the way leaves the row to
// find the rest by. If only the row's deletion fails, a later call finds the folder missing and
// finishes through that branch.
Result<void> WorktreeCatalog::remove_worktree(const std::string& worktree_path, const std::string& repository_root,
                                              const std::string& workspace_id, bool discard_changes) const {
  auto db = open_db();
  if (!db) return base::unexpected(db.error());
  const WorkspaceRepo workspaces(*db);
  auto row = workspaces.get_by_id(workspace_id);
  if (!row) return fail(Kind::storage_failed);
  const fs::path path(worktree_path);
  const fs::path root(repository_root);
  if (*row) {
    auto project = ProjectRepo(*db).get_by_id((*row)->project_id);
    if (!project) return fail(Kind::storage_failed);
    if (!*project) return fail(Kind::catalog_mismatch);
    // Both paths must match the row and its project, otherwise an id paired with the wrong path
    // could remove someone else's folder. Both sides are put into plain form, so a different
    // spelling alone is no mismatch.
    if (plain(fs::path((*row)->worktree_path)) != plain(path) ||
        plain(fs::path((*project)->root_path)) != plain(root)) {
      return fail(Kind::catalog_mismatch);
    }
  }
  const Entry there = inspect(path);
  if (there == Entry::missing) {
    // The folder is gone; the row goes only once git has forgotten the
    // worktree too, so nothing git still tracks loses its record.
    bool nul_records = true;
    auto list = ug::plumbing_capture(root, {"worktree", "list", "--porcelain", "-z"});
    if (!list) {
      // Falls back to the line format when the -z run fails. From here on nul_records says how the
      // listing has to be cut.
      nul_records = false;
      list = ug::plumbing_capture(root, {"worktree", "list", "--porcelain"});
      if (!list) return base::unexpected(list.error());
    }
    if (!path.has_parent_path() || !path.has_filename()) return fail(Kind::invalid);
    // The folder itself is gone and cannot be made canonical, so its parent is, and the name is
    // added again. This gives the spelling under which git would list it.
    const auto parent = canonical_of(path.parent_path());
    if (!parent) return fail(Kind::preserved_partial);
    const fs::path expected_entry = *parent / path.filename();
    // In the line format a path with a line break is spread over several records and would never
    // match, so the entry could seem forgotten. The row is kept instead.
    if (!nul_records && path_text(expected_entry).find('\n') != std::string::npos) {
      return fail(Kind::preserved_partial);
    }
    for (auto record : split(*list, nul_records ? '\0' : '\n')) {
      if (!nul_records) record = without_line_end(record);
      if (!record.starts_with("worktree ")) continue;
      // Git still tracks the worktree although its folder is gone, so the row stays.
      if (same_components(fs::path(std::string(record.substr(9))), expected_entry)) {
        return fail(Kind::preserved_partial);
      }
    }
    if (!workspaces.delete_(workspace_id)) return fail(Kind::storage_failed);
    return {};
  }
  if (there == Entry::failed) return fail(Kind::preserved_partial);
  // From here on something is deleted, so a row must vouch for the path and it must be a real
  // folder, not a link or a file.
  if (!*row || there != Entry::folder) return fail(Kind::catalog_mismatch);
  auto checkout = ug::Repository::open(root);
  if (!checkout) return base::unexpected(checkout.error());
  if (!discard_changes) {
    auto status = private_capture(path, {"status", "--porcelain"});
    // A status that cannot be read is treated like one with changes: the worktree is kept.
    if (!status || !base::trim(*status).empty()) return fail(Kind::preserved_partial);
  }
  auto cmd = checkout->command();
  // With --force git does not refuse over local changes, so the status check above is what
  // protects them. The -- keeps a path from being read as an option.
  cmd.args({"worktree", "remove", "--force", "--", worktree_path});
  auto removed = ug::run(cmd);
  if (!removed) {
    if (removed.error().kind() == Kind::git_untrusted) return base::unexpected(removed.error());
    return fail(Kind::git_failed);
  }
  // Git ran but did not remove the worktree. The row stays, so that the call can be repeated.
  if (!removed->status.success()) return fail(Kind::preserved_partial);
  if (!workspaces.delete_(workspace_id)) return fail(Kind::storage_failed);
  return {};
}

// ---------------------------------------------------------------------------
// Integration

Result<std::pair<std::uint32_t, std::uint32_t>> parse_rev_list_counts(std::string_view text) {
  // Expects exactly two numbers divided by white space, as rev-list prints them with --left-right
  // and --count: "3\t5\n" gives 3 and 5. Anything else is git_failed and not a guess.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) != std::string_view::npos) ++i;
    const std::size_t start = i;
    while (i < text.size() && std::string_view(" \t\r\n\v\f").find(text[i]) == std::string_view::npos) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  if (tokens.size() != 2) return fail(Kind::git_failed);
  std::uint32_t numbers[2] = {0, 0};
  for (int n = 0; n < 2; ++n) {
    auto t = tokens[n];
    // One leading plus is allowed; a plus alone leaves nothing and is refused just below.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fail(Kind::git_failed);
    std::uint64_t value = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return fail(Kind::git_failed);
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the token is:
      // it is at most 4294967295 before the next step. 4294967296 is refused.
      if (value > std::numeric_limits<std::uint32_t>::max()) return fail(Kind::git_failed);
    }
    numbers[n] = static_cast<std::uint32_t>(value);
  }
  return std::pair{numbers[0], numbers[1]};
}

namespace {

// Local changes read through a private git folder already made for the
// checkout (one folder serves every read of an integration preflight).
Result<LocalChanges> local_changes_in(const ug::PrivateGitDir& checkout, std::string_view commit);

}  // namespace

Result<LocalChanges> local_changes(const fs::path& repository_root, std::string_view commit) {
  auto dir = ug::PrivateGitDir::for_checkout(repository_root);
  if (!dir) return base::unexpected(dir.error());
  return local_changes_in(*dir, commit);
}

namespace {

// Whether the index holds changes against HEAD.
Result<bool> staged_changes(const ug::PrivateGitDir& dir) {
  // Names only, and NUL between them, so any output at all means that something is staged.
  auto staged = dir.capture({"diff", "--cached", "--name-only", "-z"});
  if (!staged) return base::unexpected(staged.error());
  return !staged->empty();
}

// Of `changed` (the paths a merge writes), those with changes of the user's
// own: changed since the index, or on disk without being tracked. With
// `limited`, git reads only those paths (as a merge checks only what it
// writes); else every tracked file, from the listing the folder kept when it
// has one.
Result<LocalChanges> blocking_paths(const ug::PrivateGitDir& dir, const std::set<std::string>& changed, bool limited) {
  // The result is a subset of changed, in sorted order. If the merge writes a, b and c, where a
  // was edited, b is tracked and untouched, and c lies on disk untracked, the answer is a and c.
  const fs::path& repository_root = dir.checkout();
  std::optional<std::vector<std::string>> specs;
  // Later steps ask whether specs is set and not what limited was, so without path specs
  // everything is read in full.
  if (limited) specs = ug::literal_pathspecs(std::vector<std::string>(changed.begin(), changed.end()));
  const auto limited_to = [&](std::vector<std::string> args) {
    if (specs) {
      args.emplace_back("--");
      args.insert(args.end(), specs->begin(), specs->end());
    }
    return args;
  };
  // The two reads run side by side when limited; each reads the whole index
  // first, most of their time.
  const auto unstaged_args = limited_to({"diff", "--name-only", "--no-renames", "-z"});
  std::future<Result<std::string>> unstaged_run;
  Result<std::string> tracked_out;
  if (specs) {
    // The thread uses unstaged_args by reference. That is declared before the future, whose
    // destructor waits for the thread, so it is still there even if this function leaves early.
    unstaged_run =
        std::async(std::launch::async, [&] { return dir.capture(std::span<const std::string>(unstaged_args)); });
    const auto tracked_args = limited_to({"ls-files", "-z"});
    tracked_out = dir.capture(std::span<const std::string>(tracked_args));
  } else if (const auto& listed = dir.tracked_listing()) {
    // The folder read this listing when it checked its copy of the index,
    // and nothing here adds or drops entries; it is judged as a capture is.
    if (!base::valid_utf8(*listed)) return fail(Kind::git_failed);
    tracked_out = *listed;
  } else {
    tracked_out = dir.capture({"ls-files", "-z"});
  }
  // The future is valid only in the limited case; otherwise the same read is made here, on this
  // thread.
  auto unstaged = unstaged_run.valid() ? unstaged_run.get() : dir.capture(std::span<const std::string>(unstaged_args));
  if (!unstaged) return base::unexpected(unstaged.error());
  std::set<std::string> blocking;
  for (auto name : split(*unstaged, '\0')) {
    // Needed for the full read, which also names edited files that the merge does not touch.
    if (!name.empty() && changed.contains(std::string(name))) blocking.emplace(name);
  }
  if (!tracked_out) return base::unexpected(tracked_out.error());
  // Views into tracked_out, which therefore must not change or go away while the set is in use.
  std::set<std::string_view> tracked;
  for (auto name : split(*tracked_out, '\0')) {
    if (!name.empty()) tracked.insert(name);
  }
  for (const auto& path : changed) {
    if (tracked.contains(path)) continue;
    // An untracked entry blocks whatever it is, a folder or a link included, and one that cannot
    // be inspected blocks too, so an unanswered question does not let the merge overwrite it.
    if (inspect(repository_root / path) != Entry::missing) blocking.insert(path);
  }
  if (blocking.empty()) return LocalChanges{LocalChanges::Clear{}};
  return LocalChanges{LocalChanges::Paths{{blocking.begin(), blocking.end()}}};
}

// Answers in stages and stops at the first that decides: staged changes, then no paths changed by
// the commit, then the user's changes to those paths. The paths are those that differ between the
// merge base and the commit, so what only HEAD's side changed is not counted.
Result<LocalChanges> local_changes_in(const ug::PrivateGitDir& dir, std::string_view commit) {
  auto staged = staged_changes(dir);
  if (!staged) return base::unexpected(staged.error());
  if (*staged) return LocalChanges{LocalChanges::Staged{}};
  auto base_out = dir.capture({"merge-base", "HEAD", commit});
  if (!base_out) return base::unexpected(base_out.error());
  const std::string merge_base(base::trim(*base_out));
  if (merge_base.empty()) return fail(Kind::git_failed);
  auto changed_out = dir.capture({"diff", "--name-only", "--no-renames", "-z", merge_base, commit});
  if (!changed_out) return base::unexpected(changed_out.error());
  std::set<std::string> changed;
  for (auto name : split(*changed_out, '\0')) {
    if (!name.empty()) changed.emplace(name);
  }
  if (changed.empty()) return LocalChanges{LocalChanges::Clear{}};
  return blocking_paths(dir, changed, false);
}

}  // namespace

Result<bool> repository_has_custom_merge_driver(const ug::Repository& checkout) {
  auto cmd = checkout.command();
  cmd.args({"config", "--get-regexp", "^merge\\..*\\.driver$"});
  auto out = ug::run_configuration_query(cmd);
  if (!out) return fail(Kind::git_failed);
  if (out->status.success()) return !out->stdout_data.empty();
  // Git config exits with 1 when no key matches, which is the ordinary "no". A signal or any other
  // code is a failure, so it is not mistaken for the absence of a driver.
  if (out->status.kind == platform::process::ExitStatus::Kind::exited && out->status.exit_code == 1) return false;
  return fail(Kind::git_failed);
}

// Returns the project's default branch by name. The commit lookup serves only to prove that the
// branch exists; its value is not used.
Result<std::string> WorktreeCatalog::integration_target(const std::string& repository_root) const {
  if (!base::valid_utf8(repository_root)) return fail(Kind::invalid);
  auto db = open_db();
  if (!db) return base::unexpected(db.error());
  auto project = ProjectRepo(*db).get_by_root_path(repository_root);
  if (!project) return fail(Kind::storage_failed);
  if (!*project) return fail(Kind::catalog_mismatch);
  const std::string branch = (*project)->default_branch;
  if (!valid_branch(branch)) return fail(Kind::invalid);
  auto commit = branch_commit(fs::path(repository_root), branch);
  if (!commit) return base::unexpected(commit.error());
  return branch;
}

// Collects all that a caller needs to decide on a merge and changes no branch. Findings such as
// conflicts or local changes go into the report; only reads that fail are errors. Nothing is
// locked, so integrate_apply checks again, given the commits reported here.
Result<IntegratePreflight> WorktreeCatalog::integrate_preflight(const fs::path& root, std::string_view target,
                                                                std::string_view source) const {
  if (!valid_branch(target) || !valid_branch(source)) return fail(Kind::invalid);
  IntegratePreflight report;
  auto dir = ug::PrivateGitDir::for_checkout(root);
  if (!dir) return base::unexpected(dir.error());
  auto status = dir->capture({"status", "--porcelain"});
  if (!status) return base::unexpected(status.error());
  report.checkout_clean = base::trim(*status).empty();
  auto current = hardened_text(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!current) return base::unexpected(current.error());
  // With a detached HEAD git prints HEAD instead of a branch name.
  report.target_checked_out = *current == target;
  // Both names are turned into commits once, so the counts, the trial merge and the local changes
  // all speak of the same two commits even if a branch moves meanwhile.
  auto target_commit = branch_commit(root, target);
  if (!target_commit) return base::unexpected(target_commit.error());
  auto source_commit = branch_commit(root, source);
  if (!source_commit) return base::unexpected(source_commit.error());
  const std::string range = *target_commit + "..." + *source_commit;
  auto counts_text = hardened_text(root, {"rev-list", "--left-right", "--count", range});
  if (!counts_text) return base::unexpected(counts_text.error());
  auto counts = parse_rev_list_counts(*counts_text);
  if (!counts) return base::unexpected(counts.error());
  // The range is target...source, so the left number counts commits only the target has. "2\t3"
  // means the source is 2 behind and 3 ahead.
  report.behind = counts->first;
  report.ahead = counts->second;
  auto merge_base = hardened_text(root, {"merge-base", *target_commit, *source_commit});
  if (!merge_base) return base::unexpected(merge_base.error());
  if (merge_base->empty()) {
    report.conflicts = true;
  } else {
    // With three trees, merge-tree prints the result of a merge without touching the index or the
    // files. The verdict is then read from that text: any one of the three marks sets conflicts.
    auto trial = dir->capture({"merge-tree", *merge_base, *source_commit, *target_commit});
    if (!trial) return base::unexpected(trial.error());
    report.conflicts = trial->find("<<<<<<<") != std::string::npos || trial->find("CONFLICT") != std::string::npos ||
                       trial->find("changed in both") != std::string::npos;
  }
  auto changes = local_changes_in(*dir, *source_commit);
  if (!changes) return base::unexpected(changes.error());
  report.blocking_changes = std::move(*changes);
  // Moved only now, since the ranges and reads above still needed the string.
  report.source_commit = std::move(*source_commit);
  report.head_commit = dir->head();
  return report;
}

// True if any marker of an unfinished merge, rebase, cherry-pick, revert or bisect exists.
// Presence is enough, be it file or folder; the contents are not read.
Result<bool> WorktreeCatalog::operation_in_progress(const fs::path& root) {
  static constexpr std::array<std::string_view, 8> kMarkers{"MERGE_HEAD",   "REBASE_HEAD", "CHERRY_PICK_HEAD",
                                                            "REVERT_HEAD",  "BISECT_LOG",  "rebase-merge",
                                                            "rebase-apply", "sequencer"};
  // One git run answers where every marker lives (in a linked worktree they
  // are in its own git folder, not the common one), a line each.
  std::vector<std::string> args{"rev-parse"};
  for (const auto marker : kMarkers) {
    args.emplace_back("--git-path");
    args.emplace_back(marker);
  }
  // The answers come in the order of the arguments, which is what lets where[i] stand for
  // kMarkers[i] below.
  auto out = ug::plumbing_capture(root, std::span<const std::string>(args));
  if (!out) return base::unexpected(out.error());
  std::vector<std::string> where;
  for (std::string_view rest = base::trim(*out); !rest.empty();) {
    const auto end = std::min(rest.find('\n'), rest.size());
    where.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  // A git folder whose path holds a line break splits into more lines: ask
  // for each marker on its own then.
  bool one_line_each = where.size() == kMarkers.size();
  for (std::size_t i = 0; one_line_each && i < kMarkers.size(); ++i) {
    // The right number of lines is not enough, so each must also end in its own marker. Both a
    // bare MERGE_HEAD and .git/MERGE_HEAD pass for that marker.
    one_line_each = where[i] == kMarkers[i] || where[i].ends_with("/" + std::string(kMarkers[i]));
  }
  for (std::size_t i = 0; i < kMarkers.size(); ++i) {
    std::string path;
    if (one_line_each) {
      path = where[i];
    } else {
      auto alone = hardened_text(root, {"rev-parse", "--git-path", kMarkers[i]});
      if (!alone) return base::unexpected(alone.error());
      path = std::move(*alone);
    }
    if (path.empty()) return fail(Kind::git_failed);
    fs::path p(path);
    // Git answered relative to root, where it ran, not to this process's working directory.
    if (p.is_relative()) p = root / p;
    switch (inspect(p)) {
      case Entry::missing:
        continue;
      case Entry::failed:
        // A marker that cannot be inspected is an error, so that it does not pass for "nothing
        // under way".
        return fail(Kind::catalog_unavailable);
      default:
        return true;
    }
  }
  return false;
}

Result<IntegrateApplyOutcome> WorktreeCatalog::integrate_apply(const fs::path& root, std::string_view target,
                                                               std::string_view source,
                                                               std::string_view expected_target_head,
                                                               std::string_view expected_source_commit) const {
  // Declared before the guard and so destroyed after it, which keeps the mutex alive until it has
  // been unlocked.
  const auto mutex = integrate_mutex_for(root);
  auto guard = mutex->lock();
  if (guard.poisoned()) return fail(Kind::catalog_unavailable);
  // A fault under the lock (an exception leaving this scope) poisons it for
  // good: a merge may have stopped half-way in someone's checkout.
  return integrate_apply_locked(root, target, source, expected_target_head, expected_source_commit);
}

namespace {

// What an integration checks of the checkout itself before it merges: that
// it is still where the preflight saw it (the target branch checked out at
// the expected commit, the source at its expected commit), that no custom
// merge driver is configured, and whether an operation is under way.
struct CheckoutChecks {
  // Failed, or ended the integration with an outcome; else nothing.
  std::optional<Result<IntegrateApplyOutcome>> before;
  // Has meaning only when before is empty; if a check ended early, this default was never replaced
  // by a reading.
  Result<bool> busy = false;
  // The merge, its configuration screened ahead.
  Result<ug::ScreenedCommand> merge = fail(Kind::git_failed);
};

CheckoutChecks check_checkout(const ug::Repository& checkout, const fs::path& root, std::string_view target,
                              std::string_view source, std::string_view expected_target_head,
                              std::string_view expected_source_commit, const ug::GitCommand& merge) {
  CheckoutChecks checks;
  // Every early end stores its reason in before and hands the struct over, so later fields keep
  // their defaults and must not be read.
  const auto ended = [&](Result<IntegrateApplyOutcome> why) {
    checks.before = std::move(why);
    return std::move(checks);
  };
  auto current = checkout.capture({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!current) return ended(base::unexpected(current.error()));
  if (base::trim(*current) != target) return ended(fail(Kind::catalog_mismatch));
  auto head = checkout.capture({"rev-parse", "HEAD"});
  if (!head) return ended(base::unexpected(head.error()));
  // HEAD has moved since the preflight. What the caller saw and agreed to no longer holds, so
  // nothing is merged.
  if (base::trim(*head) != expected_target_head) return ended(fail(Kind::catalog_mismatch));
  auto source_commit = WorktreeCatalog::branch_commit(root, source);
  if (!source_commit) return ended(base::unexpected(source_commit.error()));
  if (*source_commit != expected_source_commit) return ended(fail(Kind::catalog_mismatch));
  auto driver = repository_has_custom_merge_driver(checkout);
  if (!driver) return ended(base::unexpected(driver.error()));
  // An outcome and not an error, as the checkout is in order but this merge is not offered for it.
  if (*driver) return ended(IntegrateApplyOutcome{IntegrateApplyOutcome::MergeDriverUnsupported{}});
  // The result is stored and not judged here: the caller first weighs the source and the local
  // changes.
  checks.busy = WorktreeCatalog::operation_in_progress(root);
  checks.merge = ug::screen_ahead(merge);
  return checks;
}

// The source as it will be merged (screened against what the checkout
// ignores), and the local changes that would stop the merge: whether the
// index holds staged changes, and the user's own changes to the paths the
// merge writes.
struct SourceAgainstCheckout {
  // Starts as a failure, like blocking, so a read that was never made cannot pass for a good
  // answer.
  Result<ug::ScreenedSource> screened = fail(Kind::git_failed);
  Result<bool> staged = false;
  Result<LocalChanges> blocking = fail(Kind::git_failed);
  // Any failed read may stem from an unreadable index copy, so one is enough to make the caller
  // try replacing it and read again.
  bool failed() const { return !screened || !staged || !blocking; }
};

SourceAgainstCheckout read_source(const ug::Repository& checkout, const ug::PrivateGitDir& dir,
                                  std::string_view target_head, std::string_view source_commit) {
  // Works out what would be merged and what stands in its way, with failures stored in the struct
  // and not returned. All ways out go through done, which collects the staged check; if screening
  // ends early, blocking keeps its initial failure.
  SourceAgainstCheckout read;
  // Every read below but the first two reads all of the index first, most
  // of its time: those that need nothing of each other run side by side.
  // The staged check needs nothing of the rest.
  auto staged = std::async(std::launch::async, [&dir] { return staged_changes(dir); });
  // May be called once only, because a future gives up its result once and read is moved out.
  const auto done = [&]() -> SourceAgainstCheckout {
    read.staged = staged.get();
    return std::move(read);
  };
  // The merge base itself is needed only to screen the source, which is
  // rare; the changes since it come in one run.
  std::optional<std::string> base_commit;
  // Runs git on first use and remembers the answer, so asking twice costs one run. A failure is
  // not remembered.
  const auto merge_base = [&]() -> Result<std::string> {
    if (!base_commit) {
      auto out = dir.capture({"merge-base", target_head, source_commit});
      if (!out) return base::unexpected(out.error());
      base_commit = std::string(base::trim(*out));
    }
    return *base_commit;
  };
  auto changes = ug::tree_changes(dir.builder(), target_head, source_commit, true);
  if (!changes) {
    // Answered as the merge base's own run answers (histories without a
    // common commit end there).
    auto found = merge_base();
    // Three cases: the merge base could not be found, so its error is given; it is empty, so the
    // histories share nothing and the request is invalid; or it exists, and then the error of the
    // change listing is the real one.
    read.screened = !found           ? base::unexpected(found.error())
                    : found->empty() ? fail(Kind::invalid)
                                     : base::unexpected(changes.error());
    return done();
  }
  std::set<std::string> changed;
  for (const auto& change : *changes) changed.insert(change.path);
  // The user's changes to the paths the source changes are read beside the
  // ignored entries near them; a screened source changes fewer paths, and is
  // rare: its paths are read again then.
  auto blocking = std::async(std::launch::async, [&] { return blocking_paths(dir, changed, true); });
  const std::vector<std::string> changed_paths(changed.begin(), changed.end());
  auto ignored = ug::IgnoredOnDisk::near(dir, changed_paths);
  // Waits for the other thread before any return below, and before changed could be affected, as
  // that thread reads it by reference.
  read.blocking = blocking.get();
  if (!ignored) {
    read.screened = base::unexpected(ignored.error());
    return done();
  }
  auto leave_out = ug::leave_out_of(dir.builder(), *changes, ignored->paths);
  if (!leave_out) {
    read.screened = base::unexpected(leave_out.error());
  } else if (leave_out->empty()) {
    // Nothing has to be left out, so the source commit itself is merged with all its changes.
    read.screened = ug::ScreenedSource{std::string(source_commit), {}, changed};
  } else if (auto found = merge_base(); !found) {
    read.screened = base::unexpected(found.error());
  } else {
    // Some paths must not be merged, so a screened source takes the place of the given commit. Its
    // commit and its changed paths are the ones to use from here on.
    read.screened = ug::screen_out(checkout, dir, *found, source_commit, *leave_out);
  }
  // The first answer covered paths that are now left out, and a user's change to one of those
  // would block the merge for no reason.
  if (read.screened && read.screened->changed != changed) {
    read.blocking = blocking_paths(dir, read.screened->changed, true);
  }
  return done();
}

}  // namespace

// To be called with the checkout's integrate mutex held. Two sets of checks run side by side,
// their verdicts are then judged in a fixed order, and the merge starts only when each one allows
// it.
Result<IntegrateApplyOutcome> WorktreeCatalog::integrate_apply_locked(const fs::path& root, std::string_view target,
                                                                      std::string_view source,
                                                                      std::string_view expected_target_head,
                                                                      std::string_view expected_source_commit) const {
  if (!valid_branch(target) || !valid_branch(source)) return fail(Kind::invalid);
  auto checkout = ug::Repository::open(root);
  if (!checkout) return base::unexpected(checkout.error());
  // HEAD and the source are git's own commit ids when they are as expected.
  if (!valid_oid(expected_target_head) || !valid_oid(expected_source_commit)) return fail(Kind::catalog_mismatch);

  // The merge's hooks folder is ours and empty: no hook of the checkout
  // runs. A folder that cannot be had is answered where the merge would
  // start.
  const fs::path hooks = store_folder() / kHooksFolder;
  std::error_code ec;
  fs::create_directories(hooks, ec);
  const bool hooks_ready = !ec;
  auto merge = checkout->command();
  // Adds one setting through the environment, which outranks the repository's own configuration.
  // The count must equal the number of key and value pairs that follow, or git would ignore some
  // or fail.
  merge.set_env("GIT_CONFIG_COUNT", "1")
      .set_env("GIT_CONFIG_KEY_0", "core.hooksPath")
      .set_env("GIT_CONFIG_VALUE_0", hooks.native());
  // Each check is a git run or a few, most of their time starting git: the
  // checks of the checkout itself, then the screen of the merge's
  // configuration, run beside the reads of the source and the local
  // changes, and their verdicts are taken in the order they would have had
  // one after the other. The reads go through one private folder whose copy
  // of the index is checked only if a read failed.
  auto checked = std::async(std::launch::async, [&] {
    // Uses checkout and merge by reference on another thread, so neither may be changed before
    // checked.get() has returned.
    return check_checkout(*checkout, root, target, source, expected_target_head, expected_source_commit, merge);
  });
  auto dir = ug::PrivateGitDir::for_checkout(root, ug::IndexCheck::after_failure);
  std::optional<SourceAgainstCheckout> read;
  if (dir) {
    read = read_source(*checkout, *dir, expected_target_head, expected_source_commit);
    // The whole set is read again, not only the part that failed, so that all answers come from
    // the same index copy.
    if (read->failed() && dir->replace_unreadable_index()) {
      read = read_source(*checkout, *dir, expected_target_head, expected_source_commit);
    }
  }
  CheckoutChecks checks = checked.get();
  // The checkout's verdict comes first: if it has moved on, whatever was read about the source no
  // longer matters.
  if (checks.before) return std::move(*checks.before);
  if (!dir) return base::unexpected(dir.error());
  // read is filled exactly when dir was made, so the check just above makes this access valid.
  if (!read->screened) return base::unexpected(read->screened.error());
  if (!read->staged) return base::unexpected(read->staged.error());
  if (*read->staged) return fail(Kind::preserved_partial);
  if (!read->blocking) return base::unexpected(read->blocking.error());
  // Paths with the user's own changes, like staged changes before, stop the merge while the
  // checkout is still untouched.
  if (!std::holds_alternative<LocalChanges::Clear>(read->blocking->v)) return fail(Kind::preserved_partial);
  if (!checks.busy) return base::unexpected(checks.busy.error());
  if (*checks.busy) return IntegrateApplyOutcome{IntegrateApplyOutcome::OperationInProgress{}};
  // Points into read, which therefore has to stay in place until the outcome is built at the end.
  const ug::ScreenedSource* screened = &*read->screened;
  if (!hooks_ready) return fail(Kind::catalog_unavailable);
  if (!base::valid_utf8(hooks.native())) return fail(Kind::invalid);
  // A refused checkout is answered as such; any other failure to run the
  // merge, as git failing.
  const auto not_run = [](const WorktreeCatalogError& why) -> Result<IntegrateApplyOutcome> {
    if (why.kind() == Kind::git_untrusted) return base::unexpected(why);
    return fail(Kind::git_failed);
  };
  if (!checks.merge) return not_run(checks.merge.error());
  // Names the screened commit and not the source branch, so what was checked is what gets merged
  // even if the branch moves. With --no-ff there is a merge commit even where git could just move
  // the branch forward, and --no-edit keeps it from waiting for an editor.
  checks.merge->args({"merge", "--no-ff", "--no-verify", "--no-edit", "--", screened->commit});
  auto merged = ug::run(*checks.merge);
  if (!merged) return not_run(merged.error());
  if (!merged->status.success()) {
    // A failed status may mean conflicts or a merge that never started. Only conflicts leave
    // unmerged paths, so these tell the two apart.
    auto unmerged = checkout->capture({"diff", "--name-only", "--diff-filter=U"});
    if (!unmerged) return base::unexpected(unmerged.error());
    if (base::trim(*unmerged).empty()) return fail(Kind::git_failed);
    // The merge is not aborted: the conflicts stay in the checkout, and until they are settled the
    // next attempt finds an operation in progress.
    return IntegrateApplyOutcome{IntegrateApplyOutcome::Conflicted{}};
  }
  auto new_head = checkout->capture({"rev-parse", "HEAD"});
  if (!new_head) return base::unexpected(new_head.error());
  // Reports the new commit along with what screening left out, so the caller can tell that not all
  // of the source was merged.
  return IntegrateApplyOutcome{IntegrateApplyOutcome::Merged{std::string(base::trim(*new_head)), screened->left_out}};
}

}  // namespace broker::worktree_catalog
