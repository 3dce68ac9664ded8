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

Result<IgnoredOnDisk> IgnoredOnDisk::in_checkout(const fs::path& checkout) {
  auto dir = PrivateGitDir::for_checkout(checkout);
  if (!dir) return base::unexpected(dir.error());
  auto out = dir->capture(
      {"-c", "core.quotepath=off", "ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"});
  if (!out) return base::unexpected(out.error());
  IgnoredOnDisk ignored;
  for (auto piece : split_nul(*out)) {
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) ignored.paths.emplace_back(piece);
  }
  return ignored;
}

Result<LeaveOutMap> changes_to_leave_out(const CommandBuilder& builder, std::string_view base, std::string_view target,
                                         std::span<const std::string> ignored) {
  if (option_like(base) || option_like(target)) return fail(Kind::invalid);
  auto raw = git_bytes(builder, base::strings({"diff-tree", "-r", "--no-renames", "--raw", "-z", base, target}));
  if (!raw) return base::unexpected(raw.error());
  if (!base::valid_utf8(*raw)) return fail(Kind::git_failed);
  // Records are "meta NUL path NUL"; empty fields cannot occur in either.
  const auto fields = split_nul(*raw);
  LeaveOutMap map;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view meta = fields[i];
    const std::string path(fields[i + 1]);
    while (meta.starts_with(':')) meta.remove_prefix(1);
    std::vector<std::string_view> parts;
    for (std::size_t s = 0; s <= meta.size();) {
      const auto sp = meta.find(' ', s);
      const auto f = meta.substr(s, sp == std::string_view::npos ? std::string_view::npos : sp - s);
      if (!f.empty()) parts.push_back(f);
      if (sp == std::string_view::npos) break;
      s = sp + 1;
    }
    if (parts.size() >= 4 && parts[1] == "120000") {
      auto blob = git_bytes(builder, base::strings({"cat-file", "blob", parts[3]}));
      if (!blob) return base::unexpected(blob.error());
      if (link_leaves_worktree(path, utf8_lossy(*blob))) {
        map[path] = LeftOut::link_out;
        continue;
      }
    }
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

bool link_leaves_worktree(std::string_view link_path, std::string_view target_text) {
  std::string target(target_text);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (target.starts_with("/") || (target.size() >= 2 && target[1] == ':')) return true;
  long depth = 0;
  for (std::size_t s = 0; s <= link_path.size();) {
    const auto slash = link_path.find('/', s);
    if (link_path.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s).size()) ++depth;
    if (slash == std::string_view::npos) break;
    s = slash + 1;
  }
  depth = std::max(0L, depth - 1);
  const std::string_view t(target);
  for (std::size_t s = 0; s <= t.size();) {
    const auto slash = t.find('/', s);
    const auto part = t.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s);
    if (part == "..") {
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
  auto out = dir.capture({"-c", "core.quotepath=off", "ls-files", "--others", "--exclude-standard", "-z"});
  if (!out) return base::unexpected(out.error());
  std::set<std::string> links;
  for (auto entry : split_nul(*out)) {
    std::error_code ec;
    const fs::path full = dir.checkout() / std::string(entry);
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
  auto ignored = IgnoredOnDisk::in_checkout(checkout.work_tree());
  if (!ignored) return base::unexpected(ignored.error());
  const auto builder = checkout.builder();
  auto map = changes_to_leave_out(builder, base_commit, source_commit, ignored->paths);
  if (!map) return base::unexpected(map.error());
  if (map->empty()) return ScreenedSource{std::string(source_commit), {}};
  auto made = private_directory();
  if (!made) return base::unexpected(made.error());
  const Scratch scratch(*made);
  auto tree_of_source =
      git_text(builder, base::strings({std::string("rev-parse"), std::string(source_commit) + "^{tree}"}));
  if (!tree_of_source) return base::unexpected(tree_of_source.error());
  std::vector<std::string> paths;
  std::set<LeftOut> reasons;
  for (const auto& [path, why] : *map) {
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
  auto commit = git_text(builder, base::strings({"commit-tree", *tree, "-p", source_commit, "-m", message}));
  if (!commit) return base::unexpected(commit.error());
  if (!worktree_catalog::valid_oid(*commit)) return fail(Kind::git_failed);
  return ScreenedSource{std::move(*commit), std::move(reasons)};
}

std::optional<CommitParts> commit_parts(std::string_view commit_text, std::string_view header) {
  std::size_t start = 0;
  while (start < commit_text.size()) {
    const auto lf = commit_text.find('\n', start);
    std::string_view line =
        commit_text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > header.size() && line.starts_with(header) && line[header.size()] == ' ') {
      const auto rest = line.substr(header.size() + 1);
      auto id = ident(rest);
      if (!id) return std::nullopt;
      const auto gt = rest.rfind('>');
      return CommitParts{std::move(id->name), std::move(id->email), std::string(base::trim(rest.substr(gt + 1)))};
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::nullopt;
}

}  // namespace broker::untrusted_git
