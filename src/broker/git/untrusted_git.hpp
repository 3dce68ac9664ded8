#pragma once
// Hardened git against folders whose contents we do not trust: the user's
// checkout, worktrees a coding agent wrote in, and throw-away private git
// folders made for them.
//
// Every git run the broker starts itself goes through one runner
// (start_hardened in untrusted_git.cpp). It starts only hardened commands,
// and before a run that would read a configuration we did not write it lists
// that configuration and refuses the checkout when its own files name a
// program (a filter, diff or merge driver, a signing program, an include) or
// are symbolic links. Together with the hardening step (hooks, fsmonitor,
// pager, editors, prompts, credential helpers and every transport off) no
// repository can make git start a program of its choosing; configuration of
// the user's own (global) stays trusted.
//
// The one other path: the worktree library runs its own git children, with
// its own runner, for the few operations the worktree catalog hands to it
// (broker/git/worktree_catalog.cpp): creating a plan or fix worktree (the
// library's create with rollback: its rev-parse reads, worktree add and the
// worktree list that reads the new worktree back, and on a failure worktree
// remove and branch delete), the merge preflight of an integration, and the
// library's reads of HEAD, of an ancestry and of the default branch. Those
// operations keep the library's workspace store in step with the worktrees
// they make and carry the library's own checks, so the catalog runs them
// whole rather than step by step here. Each gets the same hardening: the
// catalog builds a hardened GitCommand for the checkout and hands its
// arguments and environment to the library as its git settings
// (library_settings), checks the checkout's git files first
// (check_git_files) and, before a create, screens the configuration too
// (screen_configuration), as this runner would; the other library runs read
// no file content through a driver, so they need no screen. What differs is
// the bound: the library ends a run of its own after its own per-command
// time-out (its process group killed), not after run_bound(). Every other
// git run of the catalog, the removal of a worktree and its own worktree
// list included, goes through this runner.
//
// Every operation blocks its thread until its git children have ended, each
// run for at most run_bound(): past it git and whatever it started (its
// process group) are killed and the run fails as git failing
// ("plan_worktree_git_failed"), so a checkout that makes git wait for ever
// (a named pipe where git reads a file) holds no call for ever.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/git/git_vocabulary.hpp"
#include "platform/process.hpp"

namespace broker::untrusted_git {

using worktree_catalog::GitCommand;
using worktree_catalog::WorktreeCatalogError;
template <class T>
using Result = base::Expected<T, WorktreeCatalogError>;

// Kinds of change that a screened integration into the user's checkout
// leaves out (their order is also their sort order).
enum class LeftOut : std::uint8_t {
  link_out,         // a symbolic link whose target leaves the worktree
  ignored_on_disk,  // a change to a file that git ignores in the user's checkout
};

constexpr auto json_enum(base::json::Tag<LeftOut>) {
  return base::json::enumeration<LeftOut>("LeftOut")
      .value(LeftOut::link_out, "link_out")
      .value(LeftOut::ignored_on_disk, "ignored_on_disk");
}

// Reads the text, or an object whose only member is named by the text and
// holds null; any other name is refused naming the two texts.
base::Expected<LeftOut, std::string> json_read(base::json::Tag<LeftOut>, const nlohmann::json& value);

// ---------------------------------------------------------------------------
// Hardened commands and their runs

// Makes `command` safe to run against an untrusted folder: editors become
// ":", inherited variables that redirect git or name programs are removed,
// every transport is disallowed and twelve configuration overrides close
// hooks, fsmonitor, submodules, credential helpers, pager, editors, automatic
// maintenance and the untracked cache.
void harden(GitCommand& command);

// How long one git run here may take. Generous: a status of a very large
// checkout on a slow disk takes minutes; only a git that never ends should
// meet it.
inline constexpr std::chrono::minutes kRunBound{10};

// The bound in force for every run started from now on: kRunBound unless
// set_run_bound chose another (a test harness shortens it).
std::chrono::milliseconds run_bound() noexcept;
void set_run_bound(std::chrono::milliseconds bound) noexcept;

// Why the configuration screen refuses a configuration entry of a checkout,
// or none when the entry is harmless. `key` as git lists it (section and
// variable lower-case, subsection as written).
std::optional<std::string_view> refused_configuration(std::string_view key);

// Runs a hardened command to its end (configuration screened first):
// standard output captured, standard error discarded, the exit status not
// judged. Fails only when the command is refused, git cannot be run or it
// did not end within run_bound().
Result<platform::process::Output> run(const GitCommand& command);

// A read of the checkout's own configuration ("config" "--get-regexp" and
// its pattern): reading entries starts no program, so it runs without the
// screen, which would refuse the very entries the caller asks about.
Result<platform::process::Output> run_configuration_query(const GitCommand& command);

// The configuration screen alone, for a run that does not go through this
// runner (the worktree library's create): refuses as a hardened run of
// `command` in its folder would.
Result<void> screen_configuration(const GitCommand& command);

// A hardened command whose configuration screen has passed, so that the
// screen can run ahead, beside other work, and the run itself start git at
// once. The screen lists the configuration git would read in the command's
// folder with its environment, whatever the arguments: those may be set
// afterwards (the run still checks the git files first, as every run does).
class ScreenedCommand {
 public:
  ScreenedCommand& args(std::initializer_list<std::string_view> list) {
    command_.args(list);
    return *this;
  }

 private:
  friend struct CommandAccess;
  explicit ScreenedCommand(GitCommand command) : command_(std::move(command)) {}
  GitCommand command_;
};

// Screens `command` as run() would; the command, screened, when it passes.
Result<ScreenedCommand> screen_ahead(GitCommand command);
Result<platform::process::Output> run(const ScreenedCommand& command);

// Refuses ("plan_worktree_git_untrusted") the repository git would use in
// `folder` (its ".git" folder, the folder a ".git" file names, or the folder
// itself when it is a git folder; never a repository above `folder`) when a
// file git opens is neither a regular file nor a folder: "config", "HEAD",
// "index", "packed-refs", "commondir", any entry under "refs/" or "info/"
// (exclude, attributes, ...) and "objects/info/alternates" (and that of
// every object folder it names, as deep as git follows them), of the git
// folder and of the common folder its "commondir" names; and ".gitignore"
// and ".gitattributes" at the top of the work tree; symbolic links followed.
// A named pipe there would hold git in open() until the run's bound, and a
// device or socket is no file of a repository. A ".git" that is a pipe,
// socket or device is refused too. Files of folders below the top of the
// work tree are not looked at (that would take a walk of the whole tree):
// the run's bound ends a git held by one of those.
// Only looks (stat, directory listings, and reads of small regular files
// opened without waiting for a writer); a folder that is missing or not a
// repository passes, git then fails by itself.
//
// Every hardened run checks the folders its command points git at before git
// starts (run, feed, the configuration screen and query, the private folder
// of a checkout); callers that hand a command to a runner of their own (the
// worktree library) call this first.
Result<void> check_git_files(const std::filesystem::path& folder);
Result<void> check_git_files(const GitCommand& command);

// Builds a command from a context the caller captured.
using CommandBuilder = std::function<GitCommand()>;

// A main checkout opened for hardened git.
class Repository {
 public:
  // Refuses a folder that is a symbolic link, a ".git" that is not a real
  // folder, and a git folder borrowing from elsewhere ("commondir").
  static Result<Repository> open(const std::filesystem::path& path);

  // The path exactly as given to open().
  const std::filesystem::path& work_tree() const noexcept { return work_tree_; }
  // The canonical path of its ".git" folder.
  const std::filesystem::path& git_dir() const noexcept { return git_dir_; }

  // A hardened command in the work tree, pinned to this git folder.
  GitCommand command() const;
  // Runs `args` and returns standard output untrimmed.
  Result<std::string> capture(std::span<const std::string> args) const;
  Result<std::string> capture(std::initializer_list<std::string_view> args) const;
  CommandBuilder builder() const;

 private:
  Repository(std::filesystem::path work_tree, std::filesystem::path git_dir)
      : work_tree_(std::move(work_tree)), git_dir_(std::move(git_dir)) {}
  std::filesystem::path work_tree_;
  std::filesystem::path git_dir_;
};

// A hardened run in `folder`, git finding the repository from there (never
// above it). Standard output untrimmed.
Result<std::string> plumbing_capture(const std::filesystem::path& folder, std::span<const std::string> args);
Result<std::string> plumbing_capture(const std::filesystem::path& folder, std::initializer_list<std::string_view> args);

// Builds a command with `builder`, appends `args` (at least one) and runs it:
// standard output as bytes, unchecked.
Result<std::string> git_bytes(const CommandBuilder& builder, std::span<const std::string> args);
// git_bytes, then a UTF-8 check and white space trimmed at both ends.
Result<std::string> git_text(const CommandBuilder& builder, std::span<const std::string> args);
Result<std::string> git_text(const CommandBuilder& builder, std::initializer_list<std::string_view> args);

struct TimedRead {
  std::string bytes;
  timespec modified{};
};

// A regular file of at most `limit` bytes, opened without following a final
// symbolic link and without stalling on a named pipe; nothing on any failure.
std::optional<TimedRead> read_regular_timed(const std::filesystem::path& path, std::size_t limit);

inline constexpr std::size_t kPointerLimit = 4096;
inline constexpr std::size_t kExcludeLimit = 1048576;
inline constexpr std::size_t kIndexLimit = 536870912;

// A small pointer file (".git" of a linked worktree, "gitdir", "HEAD")
// without its trailing CR and LF; "plan_worktree_git_untrusted" otherwise.
Result<std::string> pointer(const std::filesystem::path& path);

struct Identity {
  std::string name;
  std::string email;
  bool operator==(const Identity&) const = default;
};

// "Name <mail> time zone" -> {Name, mail}; none without " <" or ">".
std::optional<Identity> ident(std::string_view line);

// Reads of the defect-operation relay.
bool tracked_changes_present(const std::filesystem::path& folder);
Result<std::string> current_commit(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Private git folders

// A new folder "tamsel-git-<32 hex digits>" with mode 0700 in the user's
// temporary folder.
Result<std::filesystem::path> private_directory();

// The user's temporary folder: TMPDIR when set, else "/tmp".
std::filesystem::path temporary_folder();

// A folder removed with everything in it when released.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Scratch(Scratch&& o) noexcept : folder_(std::exchange(o.folder_, {})) {}
  Scratch& operator=(Scratch&& o) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

// When the private copy of a checkout's index is checked to be readable by
// git: as the folder is made, or only after a git run through the folder
// failed (a run that succeeded has read it, so the check would be one git
// run spent for nothing).
enum class IndexCheck : std::uint8_t { at_once, after_failure };

// A throw-away git folder for one checkout: the checkout's objects through
// alternates, a configuration we wrote, a detached HEAD at the checkout's
// commit, a copy of its index and its exclude rules. Removed when released.
// An index copy that git cannot read is replaced by the HEAD commit's tree.
class PrivateGitDir {
 public:
  static Result<PrivateGitDir> for_checkout(const std::filesystem::path& checkout,
                                            IndexCheck check = IndexCheck::at_once);

  // For IndexCheck::after_failure, once a git run through the folder failed:
  // checks the index copy (once); when git cannot read it, replaces it by
  // the HEAD commit's tree as IndexCheck::at_once would have done and
  // returns true, so the run is worth repeating. False when the failure had
  // another cause, or the index was already checked.
  bool replace_unreadable_index();

  const std::filesystem::path& folder() const noexcept { return folder_.folder(); }
  const std::filesystem::path& checkout() const noexcept { return checkout_; }
  const std::string& head() const noexcept { return head_; }
  // The "ls-files -z" listing of the copied index, read when the copy was
  // checked (it stays true until a command run here adds or drops entries);
  // none when the index was rebuilt from HEAD instead.
  const std::optional<std::string>& tracked_listing() const noexcept { return tracked_; }

  GitCommand command() const;
  CommandBuilder builder() const;
  // Status and both outputs, the status not judged.
  Result<platform::process::Output> output(std::span<const std::string> args) const;
  Result<std::string> capture(std::span<const std::string> args) const;
  Result<std::string> capture(std::initializer_list<std::string_view> args) const;

 private:
  PrivateGitDir(Scratch folder, std::filesystem::path checkout)
      : folder_(std::move(folder)), checkout_(std::move(checkout)) {}
  // git "ls-files --cached" reads the index copy (its listing kept).
  bool index_readable();
  // The index copy, if any, replaced by the HEAD commit's tree.
  bool index_from_head();
  Scratch folder_;
  std::filesystem::path checkout_;
  std::string head_;
  bool index_unchecked_ = false;
  std::optional<std::string> tracked_;
};

// The user's global excludes file, or none. Never fails.
std::optional<std::filesystem::path> global_excludes_file();

// A complete copy of `source` (an index) at the new file `destination`, with
// the source's modification time.
bool copy_index(const std::filesystem::path& source, const std::filesystem::path& destination);

// A linked worktree's entry folder in the main checkout's git folder, with
// the device and inode it had when it was checked.
struct WorktreeEntry {
  std::filesystem::path folder;
  dev_t device = 0;
  ino_t inode = 0;
};

// Replaces the entry folder's "index" atomically, working relative to the
// folder it opened and only when that is still the folder that was checked.
bool replace_index(const WorktreeEntry& entry, std::string_view bytes, timespec modified);

// ---------------------------------------------------------------------------
// Index and tree writing
//
// Commit ids given here must pass valid_oid and other revisions may not
// begin with "-" (git would read them as options): "plan_worktree_invalid".

// In the index `builder` selects, sets each of `paths` (matched literally; a
// folder as a whole) to exactly its state in `base_commit`.
Result<void> index_paths_as(const CommandBuilder& builder, std::string_view base_commit,
                            std::span<const std::string> paths);

// The tree equal to `start` but with `paths` as in `base_commit`, written
// through the temporary index file `temp_index`.
Result<std::string> tree_with_paths_as(const CommandBuilder& builder, const std::filesystem::path& temp_index,
                                       std::string_view start, std::string_view base_commit,
                                       std::span<const std::string> paths);

// index_paths_as on a linked worktree's own index, through a scratch copy and
// an atomic replacement; the worktree must be on `branch_ref`.
Result<void> index_worktree_paths_as(const Repository& checkout, const std::filesystem::path& worktree,
                                     std::string_view branch_ref, std::string_view base_commit,
                                     std::span<const std::string> paths);

// What the staging step of keeping a worktree works with.
struct StagingContext {
  std::filesystem::path worktree;
  std::filesystem::path scratch_git_dir;  // holds HEAD, commondir and the staging index
  WorktreeEntry entry;
  const Repository* checkout = nullptr;
  Identity author;
  Identity committer;
  std::string branch_commit;

  GitCommand command() const;
};

// Stages everything in the worktree into the staging index and writes a
// tree; links leaving the worktree are reset to the branch commit.
Result<std::string> keep_worktree(const StagingContext& context, bool from_worktree_index);

// Checks that `folder` is a linked worktree of `checkout`, following the
// pointer files both ways.
Result<WorktreeEntry> linked_worktree(const Repository& checkout, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Leave-out screening

struct IgnoredOnDisk {
  std::vector<std::string> paths;  // relative, without trailing "/", in git's order
  static Result<IgnoredOnDisk> in_checkout(const std::filesystem::path& checkout);
  // Through `dir`, walking only the top-level entries of `near`: an entry
  // that is one of those paths, or lies above or below one, is listed as the
  // whole listing lists it. Nothing is walked when `near` is empty; all of
  // the checkout when the list would be too long for one git run.
  static Result<IgnoredOnDisk> near(const PrivateGitDir& dir, std::span<const std::string> near);
};

using LeaveOutMap = std::map<std::string, LeftOut>;

// A path `target` changes against `base` ("diff-tree -r --no-renames"), with
// the mode and object it has in `target`.
struct TreeChange {
  std::string path;
  std::string mode;
  std::string object;
};

// Read with an empty index: a diff of two commits needs none, and
// "diff-tree" would read all of the checkout's first.
// With `from_merge_base`, the changes since the merge base of `base` and
// `target` instead, in the same run.
Result<std::vector<TreeChange>> tree_changes(const CommandBuilder& builder, std::string_view base,
                                             std::string_view target, bool from_merge_base = false);

// Which of `changes` stay out of a screened source: links leaving the work
// tree, and paths that are, lie in or hold one of the `ignored` entries.
Result<LeaveOutMap> leave_out_of(const CommandBuilder& builder, std::span<const TreeChange> changes,
                                 std::span<const std::string> ignored);

Result<LeaveOutMap> changes_to_leave_out(const CommandBuilder& builder, std::string_view base, std::string_view target,
                                         std::span<const std::string> ignored);

// `paths` as literal pathspecs for one git run, or none when there are too
// many to pass (the caller then reads everything).
std::optional<std::vector<std::string>> literal_pathspecs(std::span<const std::string> paths);

bool link_leaves_worktree(std::string_view link_path, std::string_view target);

Result<std::set<std::string>> untracked_links_out(const PrivateGitDir& dir);

struct ScreenedSource {
  std::string commit;
  std::set<LeftOut> left_out;
  // The paths `commit` changes against the base commit.
  std::set<std::string> changed;
};

Result<ScreenedSource> screened_source(const Repository& checkout, std::string_view base_commit,
                                       std::string_view source_commit);
// The screened commit of a source that leaves out `leave_out` (not empty),
// written into the checkout's own objects; its changes are read through
// `dir` (a private folder of the same checkout).
Result<ScreenedSource> screen_out(const Repository& checkout, const PrivateGitDir& dir, std::string_view base_commit,
                                  std::string_view source_commit, const LeaveOutMap& leave_out);

struct CommitParts {
  std::string name;
  std::string email;
  std::string date;
};

std::optional<CommitParts> commit_parts(std::string_view commit_text, std::string_view header);

}  // namespace broker::untrusted_git
