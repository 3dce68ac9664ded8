// The screen of the files git opens before it runs anything (the git folder,
// its common folder and alternates, the work tree's own git files): a
// repository holding anything but ordinary files and folders there is refused.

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

enum class GitEntry : std::uint8_t { absent, file, folder, hostile };

// What `path` is, symbolic links followed. Anything stat() cannot reach (no
// entry, a dangling or looping link, no permission) is absent: git cannot
// open it either, so it cannot hold git.
GitEntry git_entry_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return GitEntry::absent;
  if (S_ISREG(st.st_mode)) return GitEntry::file;
  if (S_ISDIR(st.st_mode)) return GitEntry::folder;
  return GitEntry::hostile;
}

// Every entry below the open folder `dir` is a regular file or a folder
// (links followed; each folder listed once, so a link back up ends).
bool tree_ordinary(int dir, std::set<std::pair<dev_t, ino_t>>& listed) {
  struct stat self {};
  if (::fstat(dir, &self) != 0) return true;
  if (!listed.emplace(self.st_dev, self.st_ino).second) return true;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return true;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return true;
  }
  bool ordinary = true;
  while (ordinary) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, entry->d_name, &st, 0) != 0) continue;  // dangling: git cannot open it
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
    }
    if (type == DT_REG) continue;
    if (type != DT_DIR) {
      ordinary = false;
      break;
    }
    // Opened without waiting: it was a folder a moment ago, and O_DIRECTORY
    // refuses whatever replaced it if it is not one any more.
    platform::Fd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (sub.valid()) ordinary = tree_ordinary(sub.get(), listed);
  }
  ::closedir(stream);
  return ordinary;
}

// A small regular file (the ".git" file of a linked worktree, "commondir",
// "alternates"), links followed as git follows them, opened without waiting
// for a writer; none when it is anything else or larger than `limit`.
std::optional<std::string> git_pointer_text(const fs::path& path, std::size_t limit = kPointerLimit) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  text.resize(got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// `folder` (refs/, info/) is a regular file, a folder holding only those, or
// nothing.
bool folder_tree_ordinary(const fs::path& folder) {
  switch (git_entry_at(folder)) {
    case GitEntry::hostile:
      return false;
    case GitEntry::folder: {
      platform::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
      std::set<std::pair<dev_t, ino_t>> listed;
      return !dir.valid() || tree_ordinary(dir.get(), listed);
    }
    default:
      return true;
  }
}

// Git stops following alternates below this depth; one more level is looked
// at so that no git can go further than the check.
constexpr int kAlternatesDepth = 6;
constexpr std::size_t kAlternatesLimit = 65536;

// The "info/alternates" of the object folder `objects`, and of every object
// folder it names (relative to `objects`, one a line, "#" lines and quoted
// names aside), are no pipe, socket or device.
bool alternates_ordinary(const fs::path& objects, int depth) {
  const fs::path file = objects / "info" / "alternates";
  switch (git_entry_at(file)) {
    case GitEntry::hostile:
      return false;
    case GitEntry::file:
      break;
    default:
      return true;
  }
  if (depth >= kAlternatesDepth) return true;
  // A file too large for this read is still a file: git reads it without
  // waiting, and the folders it names are not looked at here.
  const auto text = git_pointer_text(file, kAlternatesLimit);
  if (!text) return true;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '"') continue;
    if (!alternates_ordinary(joined_path(objects, line), depth + 1)) return false;
  }
  return true;
}

bool git_folder_files_ordinary(const fs::path& git_dir) {
  for (const char* name : {"config", "HEAD", "index", "packed-refs", "commondir"}) {
    if (git_entry_at(git_dir / name) == GitEntry::hostile) return false;
  }
  return folder_tree_ordinary(git_dir / "refs") && folder_tree_ordinary(git_dir / "info") &&
         alternates_ordinary(git_dir / "objects", 0);
}

// The files git reads at the top of the work tree `work_tree` (exclude and
// attribute rules) are no pipe, socket or device.
bool work_tree_files_ordinary(const fs::path& work_tree) {
  for (const char* name : {".gitignore", ".gitattributes"}) {
    if (git_entry_at(work_tree / name) == GitEntry::hostile) return false;
  }
  return true;
}

// A git folder and the common folder its "commondir" names.
bool git_folder_ordinary(const fs::path& git_dir) {
  if (!git_folder_files_ordinary(git_dir)) return false;
  if (git_entry_at(git_dir / "commondir") != GitEntry::file) return true;
  auto common = git_pointer_text(git_dir / "commondir");
  if (!common || common->empty()) return true;  // git refuses such a folder by itself
  return git_folder_files_ordinary(joined_path(git_dir, *common));
}

// The repository git finds in `folder` (no further up than `ceilings`
// allow), checked. `folder` as git sees it: the real path of its working
// folder.
bool discovered_repository_ordinary(const fs::path& folder, const std::vector<fs::path>& ceilings) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || at.empty()) return true;  // git cannot start there either
  if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
  for (;;) {
    const fs::path dot_git = at / ".git";
    switch (git_entry_at(dot_git)) {
      case GitEntry::folder:
        return work_tree_files_ordinary(at) && git_folder_ordinary(dot_git);
      case GitEntry::file: {
        // A linked worktree or submodule: "gitdir: <folder>".
        if (!work_tree_files_ordinary(at)) return false;
        auto text = git_pointer_text(dot_git);
        constexpr std::string_view prefix = "gitdir: ";
        if (!text || !text->starts_with(prefix)) return true;  // git refuses it by itself
        return git_folder_ordinary(joined_path(at, std::string_view(*text).substr(prefix.size())));
      }
      case GitEntry::hostile:
        return false;
      case GitEntry::absent:
        break;
    }
    // The folder itself as a git folder: git opens its HEAD to tell.
    switch (git_entry_at(at / "HEAD")) {
      case GitEntry::hostile:
        return false;
      case GitEntry::file:
        if (git_entry_at(at / "objects") == GitEntry::folder && git_entry_at(at / "refs") == GitEntry::folder) {
          return git_folder_ordinary(at);
        }
        break;
      default:
        break;
    }
    const fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) return true;
    if (std::find(ceilings.begin(), ceilings.end(), parent) != ceilings.end()) return true;
    at = parent;
  }
}

// The final value of `name` for a child of `command` (its own change, else
// ours).
std::optional<std::string> git_env_of(const GitCommand& command, const char* name) {
  bool inherited = false;
  auto value = command.env_value(name, &inherited);
  if (!inherited) return value;
  if (const char* ours = std::getenv(name)) return std::string(ours);
  return std::nullopt;
}

}  // namespace

Result<void> check_git_files(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || resolved.empty()) return {};
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  if (!discovered_repository_ordinary(resolved, {resolved.parent_path()})) return fail(Kind::git_untrusted);
  return {};
}

Result<void> check_git_files(const GitCommand& command) {
  const fs::path base = command.folder().empty() ? fs::path(".") : command.folder();
  const auto git_dir = git_env_of(command, "GIT_DIR");
  const auto common_dir = git_env_of(command, "GIT_COMMON_DIR");
  bool ordinary = true;
  if (git_dir && !git_dir->empty()) {
    // Without a named work tree git takes its working folder for the top of
    // one.
    const auto work_tree = git_env_of(command, "GIT_WORK_TREE");
    ordinary = git_folder_ordinary(joined_path(base, *git_dir)) &&
               work_tree_files_ordinary(work_tree && !work_tree->empty() ? joined_path(base, *work_tree) : base);
  } else {
    std::vector<fs::path> ceilings;
    if (auto listed = git_env_of(command, "GIT_CEILING_DIRECTORIES")) {
      std::string_view rest(*listed);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) {
          std::error_code ec;
          auto real = fs::weakly_canonical(fs::path(std::string(entry)), ec);
          ceilings.push_back(ec ? fs::path(std::string(entry)) : real);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    ordinary = discovered_repository_ordinary(base, ceilings);
  }
  if (ordinary && common_dir && !common_dir->empty() && common_dir != git_dir) {
    ordinary = git_folder_files_ordinary(joined_path(base, *common_dir));
  }
  if (!ordinary) return fail(Kind::git_untrusted);
  return {};
}

}  // namespace broker::untrusted_git
