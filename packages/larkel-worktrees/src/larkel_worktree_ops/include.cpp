/*
 * Copies the files that a project's include file asks for from its root into a new worktree.
 * copy_included_files loads the lines into one Matcher, has collect walk the root for each line
 * into a shared set of found paths, and then passes each path to copy_one. Both sides are walked
 * by folder descriptor, one component at a time and without following links, so a link cannot lead
 * a read or a write elsewhere. An existing destination is left as it is. Most obstacles become a
 * Skip entry in the report and the work goes on with the next file.
 */
#include "larkel_worktree_ops/include.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "larkel_git/error.hpp"
#include "larkel_git/text.hpp"

namespace larkel_worktree_ops::include {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIncludeFile = ".larkelinclude";

// Sole owner of a file descriptor, closed on destruction; -1 stands for none. Moving hands over
// the number unchanged, so a raw value taken with get() stays valid while the new owner lives.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string io_text(int error_number) { return larkel_git::error::IoError::from_errno(error_number).message; }

std::string display(const fs::path& p) { return larkel_git::text::decode_lossy(p.native()); }

// Drops the root "/" and empty parts, so "/certs/" gives just "certs" and the result is always
// walked relative to an open folder.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty() && part != "/") out.push_back(part.native());
  }
  return out;
}

fs::path leading(const std::vector<std::string>& comps, std::size_t count) {
  fs::path p;
  for (std::size_t i = 0; i < count; ++i) p /= comps[i];
  return p;
}

Fd open_dir(const fs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A folder entry opened without following a link; errno on failure.
Fd open_subdir(int parent, const std::string& name) {
  return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether a failed open_subdir met a symbolic link (ELOOP, or ENOTDIR for a
// link whose target is no folder).
bool failed_on_link(int parent, const std::string& name, int error_number) {
  if (error_number == ELOOP) return true;
  if (error_number != ENOTDIR) return false;
  // ENOTDIR alone is ambiguous, since a plain file gives it too; a stat of the entry itself tells
  // the two apart.
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// State of one scan, held as references to the arguments of collect, so it must not outlive that
// call. visit and list call each other to descend. Both return false only when the budget has run
// out; an entry that is passed over still returns true.
struct Walk {
  const ignore::Matcher& matcher;
  FoundSet& found;
  std::vector<Skip>& skipped;
  std::size_t& budget;
  bool literal;
  std::size_t& count;

  bool list(int dir, const fs::path& rel);

  // One entry `name` of the open folder `dir`; `rel` is its relative path.
  bool visit(int dir, const std::string& name, const fs::path& rel) {
    // Holds at every depth, so git's own data is neither entered nor copied.
    if (name == ".git") return true;
    struct stat st {};
    // An entry that cannot be examined, for instance because it has just vanished, is passed over
    // without a report.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      skipped.push_back(Skip::SourceSymlink{rel});
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      const ignore::Match m = matcher.matched_file(rel.native());
      // A line without wildcards, such as "certs", names a file or a whole folder, so what lies
      // below is taken unless a negation excludes it; the pattern itself would not match
      // "certs/a.pem". For a wildcard line the file has to match a pattern.
      if (literal ? m != ignore::Match::Whitelist : m == ignore::Match::Ignore) {
        // Counted even if an earlier line already found the path, so overlapping lines are not
        // reported as matching nothing.
        ++count;
        found.insert(rel);
      }
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;
    Fd sub = open_subdir(dir, name);
    if (!sub.ok()) {
      // Saved at once, because the calls that follow may overwrite errno.
      const int e = errno;
      if (failed_on_link(dir, name, e)) {
        skipped.push_back(Skip::SourceSymlink{rel});  // swapped for a link meanwhile
      } else if (e != ENOENT) {
        skipped.push_back(Skip::Problem{rel, io_text(e)});
      }
      return true;
    }
    return list(sub.get(), rel);
  }
};

bool Walk::list(int dir, const fs::path& rel) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and `dir` stays usable for visit. The two share one read position, so an open folder can be
  // listed only once.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    const int e = errno;
    if (copy >= 0) ::close(copy);
    // The root itself has an empty relative path, shown as ".".
    skipped.push_back(Skip::Problem{rel.empty() ? fs::path(".") : rel, io_text(e)});
    return true;
  }
  bool finished = true;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The budget is spent per entry, whatever its kind, across all nested folders. A scan that
    // uses exactly the last unit still finishes; it is the next entry that stops it.
    if (budget == 0) {
      finished = false;
      break;
    }
    --budget;
    // A false from a nested folder ends each enclosing listing as well.
    if (!visit(dir, name, rel / name)) {
      finished = false;
      break;
    }
  }
  ::closedir(d);
  return finished;
}

// A missing, linked or unreadable include file gives no lines, and so does one whose text fails
// the UTF-8 check; the caller then copies nothing.
std::vector<std::string> include_lines(int root) {
  Fd fd(::openat(root, kIncludeFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return {};
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (larkel_git::text::utf8_error(text)) return {};
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = larkel_git::text::trim_white_space(line);
    // Blank lines are dropped here, which copy_included_files relies on when it looks at
    // line.front().
    if (line.empty() || line.front() == '#') continue;
    lines.emplace_back(line);
  }
  return lines;
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Copies root/path to worktree/path, walking both sides by descriptor.
void copy_one(int root, int worktree_fd, const fs::path& worktree, const fs::path& path, CopyReport& report) {
  const auto comps = components(path);
  if (comps.empty()) return;
  const std::string& name = comps.back();
  const std::size_t parents = comps.size() - 1;

  // Destination folders that exist already; a link among them is refused.
  std::vector<Fd> dest_dirs;
  int dest = worktree_fd;
  std::size_t present = 0;
  for (; present < parents; ++present) {
    Fd sub = open_subdir(dest, comps[present]);
    if (!sub.ok()) {
      const int e = errno;
      // Nothing is created yet. The missing folders are made only once the source is open, so an
      // unusable source leaves no empty folders behind.
      if (e == ENOENT) break;
      if (failed_on_link(dest, comps[present], e)) {
        report.skipped.push_back(Skip::DestinationSymlink{worktree / leading(comps, present + 1)});
      } else {
        report.skipped.push_back(Skip::Problem{path, io_text(e)});
      }
      return;
    }
    // `dest` is a borrowed number; the vector owns the descriptor and keeps it open until the
    // function returns.
    dest = sub.get();
    dest_dirs.push_back(std::move(sub));
  }
  struct stat st {};
  // Anything already under that name wins, including a folder or a link, which is not followed.
  // With a parent missing the file cannot exist, so the test is left out.
  if (present == parents && ::fstatat(dest, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    report.skipped.push_back(Skip::Tracked{path});
    return;
  }

  // The source, never through a link.
  std::vector<Fd> src_dirs;
  int src_dir = root;
  for (std::size_t i = 0; i < parents; ++i) {
    Fd sub = open_subdir(src_dir, comps[i]);
    if (!sub.ok()) {
      const int e = errno;
      if (failed_on_link(src_dir, comps[i], e)) {
        report.skipped.push_back(Skip::SourceSymlink{leading(comps, i + 1)});
      } else {
        report.skipped.push_back(Skip::Problem{path, io_text(e)});
      }
      return;
    }
    src_dir = sub.get();
    src_dirs.push_back(std::move(sub));
  }
  // O_NONBLOCK: something swapped in that is no regular file (a FIFO) must
  // not hold the open.
  Fd src(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.ok()) {
    const int e = errno;
    if (e == ELOOP) {
      report.skipped.push_back(Skip::SourceSymlink{path});
    } else {
      report.skipped.push_back(Skip::Problem{path, io_text(e)});
    }
    return;
  }
  struct stat src_st {};
  // Asks the open descriptor rather than the name, so the type and mode belong to the very file
  // that is read below.
  if (::fstat(src.get(), &src_st) != 0) {
    report.skipped.push_back(Skip::Problem{path, io_text(errno)});
    return;
  }
  if (!S_ISREG(src_st.st_mode)) {
    report.skipped.push_back(Skip::Problem{path, "not a regular file"});
    return;
  }
  const int flags = ::fcntl(src.get(), F_GETFL);
  // Once it is known to be a regular file, the flag has done its work and ordinary reads are
  // restored.
  if (flags >= 0) ::fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK);

  // Missing destination folders, each opened back without following links.
  for (std::size_t i = present; i < parents; ++i) {
    // EEXIST is fine, as the folder may have appeared since the first walk; the open below still
    // refuses it if it is a link.
    if (::mkdirat(dest, comps[i].c_str(), 0777) != 0 && errno != EEXIST) {
      report.skipped.push_back(Skip::Problem{path, io_text(errno)});
      return;
    }
    Fd sub = open_subdir(dest, comps[i]);
    if (!sub.ok()) {
      const int e = errno;
      if (failed_on_link(dest, comps[i], e)) {
        report.skipped.push_back(Skip::DestinationSymlink{worktree / leading(comps, i + 1)});
      } else {
        report.skipped.push_back(Skip::Problem{path, io_text(e)});
      }
      return;
    }
    dest = sub.get();
    dest_dirs.push_back(std::move(sub));
  }

  // O_EXCL refuses a file that appeared after the earlier test instead of overwriting it. Mode
  // 0600 keeps the contents private to the owner until the final mode is set.
  Fd out(::openat(dest, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    const int e = errno;
    if (e == EEXIST) {
      report.skipped.push_back(Skip::Tracked{path});
    } else {
      report.skipped.push_back(Skip::Problem{path, io_text(e)});
    }
    return;
  }
  // The file is ours from here on: a failed copy removes it, so no torn
  // copy is left behind.
  auto fail = [&](int e) {
    // The error number arrives by value, so closing and unlinking cannot change what is reported.
    out.reset();
    ::unlinkat(dest, name.c_str(), 0);
    report.skipped.push_back(Skip::Problem{path, io_text(e)});
  };
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    std::size_t done = 0;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round starts
    // at buf + 40000 with 25536 left.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. Set
  // last because writing can clear setuid, and by fchmod because the umask does not cut it down.
  if (::fchmod(out.get(), src_st.st_mode & 07777) != 0) return fail(errno);
  out.reset();
  report.copied.push_back(path);
}

}  // namespace

std::string Skip::to_string() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Tracked>) {
          return display(s.path) + ": already in the worktree (tracked file wins)";
        } else if constexpr (std::is_same_v<T, SourceSymlink>) {
          return display(s.path) + ": source is a symlink; skipped";
        } else if constexpr (std::is_same_v<T, DestinationSymlink>) {
          return display(s.path) + ": destination path crosses a symlink; refused";
        } else if constexpr (std::is_same_v<T, MatchedNothing>) {
          return s.line + ": matched nothing";
        } else if constexpr (std::is_same_v<T, LeavesRoot>) {
          return s.line + ": leaves the project root; refused";
        } else if constexpr (std::is_same_v<T, Problem>) {
          return display(s.path) + ": " + s.problem;
        } else {
          return s.line + ": scan hit " + std::to_string(kScanLimit) +
                 " entries and stopped; anchor the pattern to a directory (e.g. `certs/*.pem`) "
                 "instead of the repo root";
        }
      },
      v);
}

// Walks the part of the root that one line points at. False means the budget ran out; true with an
// unchanged `count` means nothing was found, for whatever reason.
bool collect(const fs::path& root, const fs::path& rel, const ignore::Matcher& matcher, FoundSet& found,
             std::vector<Skip>& skipped, std::size_t& budget, bool literal, std::size_t& count) {
  const auto comps = components(rel);
  for (const auto& c : comps) {
    if (c == ".git") return true;
  }
  Fd root_fd = open_dir(root);
  if (!root_fd.ok()) return true;
  Walk walk{matcher, found, skipped, budget, literal, count};
  // A line such as "*.pem" has no fixed folder in front, so the scan covers the whole root.
  if (comps.empty()) return walk.list(root_fd.get(), fs::path());

  // Down to the parent of `rel`; a linked folder on the way is never entered.
  std::vector<Fd> dirs;
  int dir = root_fd.get();
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    Fd sub = open_subdir(dir, comps[i]);
    if (!sub.ok()) {
      // A missing folder adds nothing here; the caller sees a count of zero and reports the line
      // as matching nothing.
      if (failed_on_link(dir, comps[i], errno)) {
        skipped.push_back(Skip::SourceSymlink{leading(comps, i + 1)});
      }
      return true;
    }
    dir = sub.get();
    dirs.push_back(std::move(sub));
  }
  return walk.visit(dir, comps.back(), leading(comps, comps.size()));
}

// The order matters: all patterns are loaded before the first scan, and scanning ends before
// copying starts.
CopyReport copy_included_files(const fs::path& root, const fs::path& worktree) {
  CopyReport report;
  Fd root_fd = open_dir(root);
  if (!root_fd.ok()) return report;
  const auto lines = include_lines(root_fd.get());
  if (lines.empty()) return report;

  ignore::Matcher matcher;
  // A later line can override an earlier one, so scanning with a half-filled matcher would collect
  // files that a negation further down excludes.
  for (const auto& line : lines) {
    if (auto added = matcher.add(line); !added) {
      report.skipped.push_back(Skip::Problem{fs::path(line), "bad pattern: " + added.error()});
    }
  }

  FoundSet found;
  for (const auto& line : lines) {
    if (line.front() == '!') continue;  // negations only take part in matching
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;

    std::vector<std::string> comps;
    bool leaves = false;
    std::string_view rest = trimmed;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view comp = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (comp.empty()) continue;
      // Refused wherever it occurs, even in "a/../b", which would stay inside the root.
      if (comp == "..") leaves = true;
      comps.emplace_back(comp);
    }
    if (leaves) {
      report.skipped.push_back(Skip::LeavesRoot{line});
      continue;
    }
    fs::path base;
    bool literal = true;
    for (const auto& comp : comps) {
      if (has_glob(comp)) {
        literal = false;
        break;
      }
      base /= comp;
    }

    std::size_t count = 0;
    // Fresh for each line, so one sweeping pattern does not use up the allowance of the next.
    std::size_t budget = kScanLimit;
    // Files found before the limit stay in the set and are still copied. The count is not
    // consulted then, since an unfinished scan cannot show that nothing matches.
    if (!collect(root, base, matcher, found, report.skipped, budget, literal, count)) {
      report.skipped.push_back(Skip::ScanLimit{line});
    } else if (count == 0) {
      report.skipped.push_back(Skip::MatchedNothing{line});
    }
  }

  Fd worktree_fd = open_dir(worktree);
  if (!worktree_fd.ok()) {
    const int e = errno;
    // With no worktree to write to, each found file gets its own entry, so none goes missing from
    // the report.
    for (const auto& path : found) report.skipped.push_back(Skip::Problem{path, io_text(e)});
    return report;
  }
  for (const auto& path : found) copy_one(root_fd.get(), worktree_fd.get(), worktree, path, report);
  return report;
}

}  // namespace larkel_worktree_ops::include
