// A process's start time, read from /proc, and the parsing of its stat line.

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/contained_watcher.hpp"
#include "platform/fd.hpp"
#include "platform/process/internal.hpp"

namespace platform::process {

// Turns a process id into its start time in two steps: process_start_time reads the stat file
// under /proc into a string, and parse_start_time picks the value out of that text without
// touching the file system. Failures come back as ProcessError values told apart by kind: refused
// for an id of zero or below, system with the saved errno for a failed open or read, malformed for
// text that does not parse. The number is handed on as it stands in the text, with no unit
// conversion.
base::Expected<std::uint64_t, ProcessError> parse_start_time(std::string_view text) {
  auto malformed = [](std::string why) {
    return base::unexpected(
        process_error(ProcessError::Kind::malformed, EINVAL, "unreadable process stat: " + std::move(why)));
  };
  // The name may hold spaces and parentheses itself, so its end is the last ')': for "7 (a) b) S
  // 1" counting resumes at " S 1".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return malformed("no command name in parentheses");
  std::string_view rest = text.substr(close + 1);
  // Fields after the name start with field 3 (state); starttime is field 22.
  constexpr int kFirstField = 3;
  constexpr int kStartTimeField = 22;
  // One below the first field because the loop increments before it compares: the first token
  // becomes 3, the twentieth 22.
  int field = kFirstField - 1;
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    if (++field == kStartTimeField) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      // from_chars succeeds on a leading number, so only the pointer check rejects "12x"; a value
      // beyond 64 bits shows up in ec.
      if (ec != std::errc() || ptr != token.data() + token.size() || token.empty())
        return malformed("start time " + in_quotes(token) + " is not a number");
      return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return malformed("too few fields");
}

base::Expected<std::uint64_t, ProcessError> process_start_time(pid_t pid) {
  if (pid <= 0)
    return base::unexpected(
        process_error(ProcessError::Kind::refused, EINVAL, "process id " + std::to_string(pid) + " names no process"));
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return base::unexpected(
        process_error(ProcessError::Kind::system, err, "cannot open " + path + ": " + errno_text(err)));
  }
  // One read returns the whole file (procfs builds it in one go); it is well
  // under a page, and a longer read loop guards against short reads.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read_retry(fd.get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      return base::unexpected(
          process_error(ProcessError::Kind::system, err, "cannot read " + path + ": " + errno_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  return parse_start_time(text);
}

}  // namespace platform::process
