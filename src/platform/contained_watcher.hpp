#pragma once
// What the application and its watcher program (watcher/main.cpp, built as
// tamsel-zorva-watcher beside the application) agree on: where the watcher
// finds its descriptors, what its arguments are and what it reports.
//
// Header only, the C++ library's fixed-width integers alone: the watcher is
// a small program that links nothing of the application.
//
// The watcher is started with
//   argv: <watcher> <"group" | "same-group"> <program file> <argv[0]> <argv[1]> ...
//   environment: exactly the program's
//   working folder: the program's
// and its descriptors at the numbers below. It starts the program, says so
// (or why it could not), says when the program has exited, and when its
// control pipe reaches end of file ends the program's group and every
// process below itself, reaps them all and exits. When the program exits
// with nothing else below the watcher, the watcher reaps it, reports its
// exit and exits without waiting for the control pipe.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace platform::process::contained_watcher {

inline constexpr const char* kProgramName = "tamsel-zorva-watcher";
inline constexpr const char* kOwnGroup = "group";
inline constexpr const char* kSameGroup = "same-group";

// The watcher's descriptors, as it finds them when it starts.
enum Fd : int {
  kNull0 = 0,  // its own standard streams: the null device
  kNull1 = 1,
  kNull2 = 2,
  kControl = 3,    // read end; end of file: end everything
  kStatus = 4,     // write end of the reports to the application
  kProgramIn = 5,  // what becomes the program's 0, 1 and 2
  kProgramOut = 6,
  kProgramErr = 7,
  kFdCount = 8,
};

// A spare watcher is started ahead of need, with
//   argv: <watcher> "spare"
//   environment: none; working folder: the root
//   descriptors: 0 to 2 the null device, kSpareRequest its end of a
//   sequenced-packet socket pair, nothing else
// and waits for one request on the socket: a SpareRequest followed by its
// strings, in one message that carries the descriptors listed below. It
// places them at the numbers above and watches the program as if it had
// been started with the request's arguments. End of file instead of a
// request: it is no longer wanted and exits.
inline constexpr const char* kSpare = "spare";
inline constexpr int kSpareRequest = 3;
// Where the program's working folder is held, from the request until the
// program has been started.
inline constexpr int kSpareFolder = 8;
inline constexpr std::uint32_t kSpareMagic = 0x7a775331;
struct SpareRequest {
  std::uint32_t magic;
  std::uint32_t own_group;  // 1: "group", 0: "same-group"
  std::uint32_t argc;       // the program's arguments, argv[0] included
  std::uint32_t envc;       // its environment's entries
  std::uint32_t bytes;      // of the strings after this header
};
// The strings, each ended by a NUL: the program file, its arguments, its
// environment. The descriptors, in this order: the control pipe's read end,
// the reports' write end, what becomes the program's 1 and 2, and its
// working folder (opened with O_PATH).
enum SpareFd : int {
  kSpareControl = 0,
  kSpareStatus = 1,
  kSpareOut = 2,
  kSpareErr = 3,
  kSpareFolderFd = 4,
  kSpareFdCount = 5,
};
// Most a request may hold; a larger one is given to a watcher started for
// it alone.
inline constexpr std::size_t kSpareRoom = 65536;  // bytes of strings
inline constexpr std::size_t kSpareStrings = 4096;

// One report: three 32-bit integers, written whole (well under PIPE_BUF, so
// never interleaved or split).
enum : std::int32_t {
  kReportStarted = 1,      // a: the program's pid
  kReportStartFailed = 2,  // a: the step that failed, b: errno
  kReportExited = 3,       // a: 0 exited / 1 killed by a signal, b: the code or signal
};
enum : std::int32_t {
  kStepExec = 1,       // starting the program
  kStepArguments = 2,  // the watcher's own arguments were not understood
};
struct Report {
  std::int32_t kind;
  std::int32_t a;
  std::int32_t b;
};

// The parent process id in a /proc/<pid>/stat text, or -1. Both sides read
// it (the watcher links nothing of the application and allocates nothing).
inline pid_t stat_parent(const char* text, std::size_t length) noexcept {
  // Fields are counted after the last ')': the command name may hold any
  // byte, the fields after it are numbers and one state letter.
  std::size_t close = length;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] == ')') close = i;
  }
  if (close == length) return -1;
  std::size_t at = close + 1;
  auto skip_spaces = [&] {
    while (at < length && text[at] == ' ') ++at;
  };
  skip_spaces();
  while (at < length && text[at] != ' ') ++at;  // the state
  skip_spaces();
  long parent = 0;
  bool any = false;
  while (at < length && text[at] >= '0' && text[at] <= '9') {
    parent = parent * 10 + (text[at] - '0');
    any = true;
    if (parent > INT_MAX) return -1;
    ++at;
  }
  return any ? static_cast<pid_t>(parent) : -1;
}

// A descriptor that refers to process `pid`, or -1 with errno set (ENOSYS
// where the system has no such call).
inline int pidfd_open(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace platform::process::contained_watcher
