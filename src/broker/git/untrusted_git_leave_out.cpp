// Leave-out screening: the ignored files of a checkout, the changes and the
// links leaving the work tree that stay out of a screened source, and the
// reading of a commit's header fields.

#include "broker/git/untrusted_git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <system_error>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "broker/git/untrusted_git_internal.hpp"
#include "platform/fd.hpp"

namespace broker::untrusted_git {

namespace fs = std::filesystem;
namespace process = platform::process;
using Kind = WorktreeCatalogError::Kind;
using worktree_catalog::fail;

namespace {

// Past these a list of paths goes to git as no pathspecs at all: a git run
// takes only so many bytes of arguments.
constexpr std::size_t kPathspecCount = 2000;
constexpr std::size_t kPathspecBytes = 256 * 1024;

// Runs `ls-files` for ignored, untracked entries. With `--directory` a folder that is ignored as a
// whole comes back as one entry ending in a slash, not as its files. An empty `pathspecs` means
// the whole checkout, so a caller with nothing to ask about must not get this far.
Result<IgnoredOnDisk> ignored_listing(const PrivateGitDir& dir, std::span<const std::string> pathspecs) {
  std::vector<std::string> args{"-c",        "core.quotepath=off", "ls-files",    "--others",
                                "--ignored", "--exclude-standard", "--directory", "-z"};
  if (!pathspecs.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  auto out = dir.capture(std::span<const std::string>(args));
  if (!out) return base::unexpected(out.error());
  IgnoredOnDisk ignored;
  // The closing slash goes so that "build/" becomes "build": leave_out_of compares these entries
  // with changed paths and looks for the slash itself.
  for (auto piece : split_nul(*out)) {
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) ignored.paths.emplace_back(piece);
  }
  return ignored;
}

}  // namespace

// Each path gets the ":(literal)" prefix, so that git takes characters such as "*" or "[" in a
// file name as they are. No value means the list is too long for one command line, which is not
// the same as an empty list; callers must keep the two apart.
std::optional<std::vector<std::string>> literal_pathspecs(std::span<const std::string> paths) {
  if (paths.size() > kPathspecCount) return std::nullopt;
  std::vector<std::string> specs;
  std::size_t bytes = 0;
  for (const auto& path : paths) {
    specs.push_back(":(literal)" + path);
    // The extra byte stands for the NUL that ends each argument: "a*b" counts 10 + 3 + 1 = 14.
    bytes += specs.back().size() + 1;
    if (bytes > kPathspecBytes) return std::nullopt;
  }
  return specs;
}

Result<IgnoredOnDisk> IgnoredOnDisk::in_checkout(const fs::path& checkout) {
  auto dir = PrivateGitDir::for_checkout(checkout);
  if (!dir) return base::unexpected(dir.error());
  return ignored_listing(*dir, {});
}

Result<IgnoredOnDisk> IgnoredOnDisk::near(const PrivateGitDir& dir, std::span<const std::string> near) {
  // Has to come first: an empty list passed on to ignored_listing would list the whole checkout.
  if (near.empty()) return IgnoredOnDisk{};
  // An entry above, below or at a path shares the path's first component,
  // and whether git lists a folder whole depends only on what is in it: the
  // walk of those top-level entries lists every such entry as the whole
  // walk does.
  std::set<std::string> tops;
  // "src/a/b.c" gives "src". A path without a slash is kept whole, since find() then returns npos,
  // and the set drops repeats.
  for (const auto& path : near) tops.insert(path.substr(0, path.find('/')));
  const std::vector<std::string> top_list(tops.begin(), tops.end());
  const auto specs = literal_pathspecs(top_list);
  // Over the limit the whole checkout is walked instead: slower, but no entry near the paths is
  // missed.
  return ignored_listing(dir, specs ? std::span<const std::string>(*specs) : std::span<const std::string>{});
}

// Lists the files that differ between two trees, each with its mode and object on the `target`
// side. Both revisions go to git as plain arguments, hence the refusal of anything it could read
// as an option.
Result<std::vector<TreeChange>> tree_changes(const CommandBuilder& builder, std::string_view base,
                                             std::string_view target, bool from_merge_base) {
  if (option_like(base) || option_like(target)) return fail(Kind::invalid);
  auto made = private_directory();
  if (!made) return base::unexpected(made.error());
  const Scratch scratch(*made);
  // A file that does not exist is an empty index to git.
  const auto no_index = with_index(builder, scratch.folder() / "no-index");
  auto args = base::strings({"diff-tree", "-r", "--no-renames", "--raw", "-z", base, target});
  // The last two arguments are `base` and `target`, so this puts the option just before them.
  if (from_merge_base) args.insert(args.end() - 2, "--merge-base");
  auto raw = git_bytes(no_index, args);
  if (!raw) return base::unexpected(raw.error());
  // One path that is not UTF-8 fails the whole listing; no change is dropped or renamed silently.
  if (!base::valid_utf8(*raw)) return fail(Kind::git_failed);
  // Records are "meta NUL path NUL"; empty fields cannot occur in either.
  const auto fields = split_nul(*raw);
  std::vector<TreeChange> changes;
  // Takes fields in pairs; a last field without a partner is ignored.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view meta = fields[i];
    while (meta.starts_with(':')) meta.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Splits the meta field at spaces. ":100644 120000 A B M" gives old mode 100644, new mode
    // 120000, old object A, new object B and the status, so parts[1] and parts[3] describe the
    // target side.
    for (std::size_t s = 0; s <= meta.size();) {
      const auto sp = meta.find(' ', s);
      const auto f = meta.substr(s, sp == std::string_view::npos ? std::string_view::npos : sp - s);
      if (!f.empty()) parts.push_back(f);
      if (sp == std::string_view::npos) break;
      s = sp + 1;
    }
    TreeChange change{std::string(fields[i + 1]), {}, {}};
    // With fewer than four parts the path is still reported, with empty mode and object.
    if (parts.size() >= 4) {
      change.mode = std::string(parts[1]);
      change.object = std::string(parts[3]);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

// Gives each path at most one reason. The link test runs first and skips the other, so a link that
// leaves the work tree is link_out even where it is also ignored. A link whose text cannot be read
// fails the call; it does not count as harmless.
Result<LeaveOutMap> leave_out_of(const CommandBuilder& builder, std::span<const TreeChange> changes,
                                 std::span<const std::string> ignored) {
  LeaveOutMap map;
  for (const auto& change : changes) {
    const std::string& path = change.path;
    // 120000 is git's mode for a symbolic link, whose blob holds the target text. As this is the
    // mode on the target side, a deleted link is not looked up.
    if (change.mode == "120000") {
      auto blob = git_bytes(builder, base::strings({"cat-file", "blob", change.object}));
      if (!blob) return base::unexpected(blob.error());
      if (link_leaves_worktree(path, utf8_lossy(*blob))) {
        map[path] = LeftOut::link_out;
        continue;
      }
    }
    // A change matches when it is the ignored entry, lies below it, or is a folder above it. The
    // slash test keeps to whole names: entry "build" matches "build/x" but not "builder", and a
    // change at "build" matches the entry "build/x", as when a file takes the place of a folder.
    for (const auto& entry : ignored) {
      if (path == entry || (path.starts_with(entry) && path.size() > entry.size() && path[entry.size()] == '/') ||
          (entry.starts_with(path) && entry.size() > path.size() && entry[path.size()] == '/')) {
        map[path] = LeftOut::ignored_on_disk;
        break;
      }
    }
  }
  return map;
}

Result<LeaveOutMap> changes_to_leave_out(const CommandBuilder& builder, std::string_view base, std::string_view target,
                                         std::span<const std::string> ignored) {
  auto changes = tree_changes(builder, base, target);
  if (!changes) return base::unexpected(changes.error());
  return leave_out_of(builder, *changes, ignored);
}

// Decides from the two texts alone, without looking at the disk, so it also works for links that
// exist only in a commit.
bool link_leaves_worktree(std::string_view link_path, std::string_view target_text) {
  std::string target(target_text);
  std::replace(target.begin(), target.end(), '\\', '/');
  // Backslashes already count as slashes here. An absolute target, or one with a colon as its
  // second character such as "C:/x", is taken to leave.
  if (target.starts_with("/") || (target.size() >= 2 && target[1] == ':')) return true;
  long depth = 0;
  for (std::size_t s = 0; s <= link_path.size();) {
    const auto slash = link_path.find('/', s);
    if (link_path.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s).size()) ++depth;
    if (slash == std::string_view::npos) break;
    s = slash + 1;
  }
  // Depth is the number of folders above the link, its own name not counted: "a/b/link" starts at
  // 2. The target "../../x" goes 2, 1, 0, 1 and stays inside; "../../../x" meets its third ".." at
  // 0 and leaves.
  depth = std::max(0L, depth - 1);
  const std::string_view t(target);
  for (std::size_t s = 0; s <= t.size();) {
    const auto slash = t.find('/', s);
    const auto part = t.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s);
    if (part == "..") {
      // Stepping above the top counts at once, even if later parts would lead back in.
      if (depth == 0) return true;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    s = slash + 1;
  }
  return false;
}

Result<std::set<std::string>> untracked_links_out(const PrivateGitDir& dir) {
  // Without `--directory` git names files one by one, so links inside untracked folders show up
  // too. Ignored files are not listed.
  auto out = dir.capture({"-c", "core.quotepath=off", "ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return base::unexpected(out.error());
  std::set<std::string> links;
  for (auto entry : split_nul(*out)) {
    std::error_code ec;
    const fs::path full = dir.checkout() / std::string(entry);
    // symlink_status looks at the link itself, not at what it points to. An entry that has
    // vanished since the listing is no link here and is skipped.
    if (!fs::is_symlink(fs::symlink_status(full, ec))) continue;
    const auto target = fs::read_symlink(full, ec);
    if (ec) continue;
    if (link_leaves_worktree(entry, utf8_lossy(target.string()))) links.emplace(entry);
  }
  return links;
}

Result<ScreenedSource> screened_source(const Repository& checkout, std::string_view base_commit,
                                       std::string_view source_commit) {
  if (!worktree_catalog::valid_oid(base_commit) || !worktree_catalog::valid_oid(source_commit)) {
    return fail(Kind::invalid);
  }
  auto dir = PrivateGitDir::for_checkout(checkout.work_tree());
  if (!dir) return base::unexpected(dir.error());
  // Read through the private folder (no configuration of the checkout's
  // own); only a screened commit is written with the checkout's.
  auto changes = tree_changes(dir->builder(), base_commit, source_commit);
  if (!changes) return base::unexpected(changes.error());
  std::vector<std::string> changed_paths;
  for (const auto& change : *changes) changed_paths.push_back(change.path);
  auto ignored = IgnoredOnDisk::near(*dir, changed_paths);
  if (!ignored) return base::unexpected(ignored.error());
  auto map = leave_out_of(dir->builder(), *changes, ignored->paths);
  if (!map) return base::unexpected(map.error());
  // Nothing to leave out: the source commit is returned as it is and no new commit is written.
  if (map->empty()) return ScreenedSource{std::string(source_commit), {}, {changed_paths.begin(), changed_paths.end()}};
  return screen_out(checkout, *dir, base_commit, source_commit, *map);
}

// Writes a commit on top of `source_commit` whose tree is the source's with the `leave_out` paths
// set back to `base_commit`. The ids are checked again because this can be called without
// screened_source.
Result<ScreenedSource> screen_out(const Repository& checkout, const PrivateGitDir& dir, std::string_view base_commit,
                                  std::string_view source_commit, const LeaveOutMap& leave_out) {
  if (!worktree_catalog::valid_oid(base_commit) || !worktree_catalog::valid_oid(source_commit)) {
    return fail(Kind::invalid);
  }
  const auto builder = checkout.builder();
  auto made = private_directory();
  if (!made) return base::unexpected(made.error());
  const Scratch scratch(*made);
  // "^{tree}" makes rev-parse give the commit's tree, the starting point for the new one.
  auto tree_of_source =
      git_text(builder, base::strings({std::string("rev-parse"), std::string(source_commit) + "^{tree}"}));
  if (!tree_of_source) return base::unexpected(tree_of_source.error());
  std::vector<std::string> paths;
  std::set<LeftOut> reasons;
  for (const auto& [path, why] : leave_out) {
    paths.push_back(path);
    reasons.insert(why);
  }
  auto tree = tree_with_paths_as(builder, scratch.folder() / "index", *tree_of_source, base_commit, paths);
  if (!tree) return base::unexpected(tree.error());
  const bool link = reasons.contains(LeftOut::link_out);
  const bool ignored_kind = reasons.contains(LeftOut::ignored_on_disk);
  const std::string message =
      link && ignored_kind ? "Leave out links to folders outside the project and changes to files git ignores here"
      : link               ? "Leave out links to folders outside the project"
                           : "Leave out changes to files git ignores here";
  // The source commit is the parent, so its history stays reachable from the screened commit.
  auto commit = git_text(builder, base::strings({"commit-tree", *tree, "-p", source_commit, "-m", message}));
  if (!commit) return base::unexpected(commit.error());
  if (!worktree_catalog::valid_oid(*commit)) return fail(Kind::git_failed);
  // Setting a path back to the base can take a folder with it: the paths the
  // screened commit changes are read, not worked out.
  auto screened_changes = tree_changes(dir.builder(), base_commit, *commit);
  if (!screened_changes) return base::unexpected(screened_changes.error());
  std::set<std::string> changed;
  for (const auto& change : *screened_changes) changed.insert(change.path);
  return ScreenedSource{std::move(*commit), std::move(reasons), std::move(changed)};
}

// Returns name, email and the text after them from the first line that starts with `header` and a
// space. No such line, or one that ident() rejects, gives no value.
std::optional<CommitParts> commit_parts(std::string_view commit_text, std::string_view header) {
  std::size_t start = 0;
  while (start < commit_text.size()) {
    const auto lf = commit_text.find('\n', start);
    std::string_view line =
        commit_text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The size test comes first so that line[header.size()] exists; the space keeps "author" from
    // matching a longer word.
    if (line.size() > header.size() && line.starts_with(header) && line[header.size()] == ' ') {
      const auto rest = line.substr(header.size() + 1);
      auto id = ident(rest);
      if (!id) return std::nullopt;
      // What follows the last ">" is the date part: "A <a@b> 1700000000 +0000" gives "1700000000
      // +0000".
      const auto gt = rest.rfind('>');
      return CommitParts{std::move(id->name), std::move(id->email), std::string(base::trim(rest.substr(gt + 1)))};
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace broker::untrusted_git
