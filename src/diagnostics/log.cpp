#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/time.hpp"
#include "platform/fs.hpp"

namespace diagnostics {

namespace {

constexpr std::string_view kEventPrefix = "tamsel_zorva_";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr UChar32 kReplacement = 0xFFFD;

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the process goes on
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decodes the next scalar value at `i`, advancing it; ill-formed sequences
// read as U+FFFD.
UChar32 next_char(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? kReplacement : c;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// Control and other non-printable characters (every separator but the plain
// space, format, private-use, surrogate and unassigned code points) and
// combining marks are written escaped.
bool needs_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    case U_SPACE_SEPARATOR:
      return c != 0x20;
    default:
      return false;
  }
}

// Appends `c`, written as an escape when it is NUL or not printable, so that
// no terminal showing the log ever receives a control sequence from it.
void append_printable(std::string& out, UChar32 c) {
  if (c == 0) {
    out.append("\\0");
  } else if (needs_escape(c)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out.append(buf);
  } else {
    append_utf8(out, c);
  }
}

// `text` with its unprintable characters escaped; everything else, quotes
// and backslashes included, stays as it is.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_printable(out, next_char(text, i));
  return out;
}

// The value enclosed in double quotes, escaped so that it stays readable and
// cannot be confused with the line's structure.
std::string quoted_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_char(text, i);
    if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      append_printable(out, c);
    }
  }
  out.push_back('"');
  return out;
}

// The lock on the log folder's lock file, held from log_to_file until the
// process ends (close-on-exec, so no child keeps it alive), or -1.
int& ownership_lock() {
  static int fd = -1;
  return fd;
}

// Takes the exclusive lock that makes this process the log's owner. Only
// the owner may move the log aside: a second instance that did so would send
// the running instance's lines into the old generation, and the next rotation
// would delete them. Returns false (and holds nothing) when another process
// holds the lock or the lock file cannot be used.
bool take_ownership(const std::filesystem::path& folder) {
  int& held = ownership_lock();
  if (held >= 0) {  // a second call (tests open several logs in one process)
    ::close(held);
    held = -1;
  }
  int fd = ::open((folder / kLogLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  if (fd <= STDERR_FILENO) {
    // A standard descriptor was closed: keep the lock off it, so that the
    // log (or anything else) can take that number without dropping the lock.
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (lifted < 0) return false;
    fd = lifted;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  held = fd;
  return true;
}

}  // namespace

void log_to_file(const std::filesystem::path& folder) {
  // The log can name the user's repositories and accounts: its folders are
  // private, like every folder of ours under the state folder.
  if (!platform::fs::ensure_private_directory(folder)) return;

  const std::filesystem::path log = folder / kLogFileName;
  struct stat info {};
  if (take_ownership(folder) && ::stat(log.c_str(), &info) == 0 &&
      static_cast<std::uintmax_t>(info.st_size) > kRotateAboveBytes) {
    // Replaces an older generation; a failed rename keeps appending instead.
    (void)::rename(log.c_str(), (folder / kPreviousLogFileName).c_str());
  }

  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (fd == STDERR_FILENO) {
    // Started with standard error closed: the log already is descriptor 2,
    // and dup2 onto itself would leave it close-on-exec, so children that
    // inherit standard error would start without one.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    (void)::dup2(fd, STDERR_FILENO);
  }
  write_line(kStartLine);
  if (fd != STDERR_FILENO) ::close(fd);
}

std::string stamped_line(std::int64_t epoch_millis, std::string_view text) {
  std::string line = broker::rfc3339::format_rfc3339_from_epoch_millis(std::max<std::int64_t>(epoch_millis, 0));
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  return line;
}

void write_stderr(std::string_view text) {
  const std::lock_guard lock(stderr_lock());
  write_all(STDERR_FILENO, text);
}

void write_line(std::string_view text) { write_stderr(stamped_line(base::now_epoch_millis(), text)); }

std::string bounded_line(std::string_view text, std::size_t limit) {
  std::string out;
  if (limit == 0) return out;
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t count = 0;       // characters in `out`
  std::size_t cut = 0;         // byte length of `out` at limit - 1 characters
  bool pending_space = false;  // white space seen since the last character

  auto put = [&](UChar32 c) -> bool {
    if (count == limit) {  // one more than the limit: the text is too long
      out.resize(cut);
      out.append(kEllipsis);
      return false;
    }
    append_utf8(out, c);
    ++count;
    if (count == limit - 1) cut = out.size();
    return true;
  };

  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_char(text, i);
    if (u_isUWhiteSpace(c)) {
      pending_space = count > 0;
      continue;
    }
    if (pending_space) {
      pending_space = false;
      if (!put(' ')) return out;
    }
    if (!put(c)) return out;
  }
  return out;
}

std::string render_failure_line(const RenderFailureReport& report) {
  std::string line;
  if (report.name.starts_with(kEventPrefix) && report.componentStack.empty()) {
    line = printable(bounded_line(report.name, 80));
    line.push_back(' ');
    line.append(printable(bounded_line(report.message, 400)));
    return line;
  }
  line = "tamsel_zorva_render_failed name=";
  line.append(quoted_value(bounded_line(report.name, 64)));
  line.append(" message=");
  line.append(quoted_value(bounded_line(report.message, 400)));
  line.append(" component_stack=");
  line.append(quoted_value(bounded_line(report.componentStack, 800)));
  return line;
}

}  // namespace diagnostics
