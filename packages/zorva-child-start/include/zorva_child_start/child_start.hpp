#pragma once

// Starting a child that ends with the thread that started it.
//
// posix_spawn cannot ask for a parent-death signal, so the child is started
// the way it starts its own: a clone sharing our memory, on a stack of its
// own, while the caller waits (CLONE_VFORK) until the child has executed the
// program or failed. Until then the child makes system calls only: it does
// not allocate, take a lock or touch the sanitizers' bookkeeping.
//
// The parent-death signal is tied to the thread that made the clone, not to
// the process: a caller whose thread may end before the child should start
// it from a thread that lives as long as the process.
//
// Feeding the child's input afterwards, the write that finds its reader gone
// must not end this process with a SIGPIPE: write_no_sigpipe.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace zorva_child_start {

// What a standard descriptor of the child becomes besides a descriptor of ours.
inline constexpr int kStdioNull = -1;  // the null device
inline constexpr int kStdioKeep = -2;  // ours, as it is

// What the child does, prepared before the clone; every pointer stays valid
// until start() returns.
struct Plan {
  const char* path = nullptr;  // the program, as execve takes it
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: ours
  // A process group of its own, led by the child.
  bool own_group = false;
  // For 0, 1 and 2: a descriptor to place there (one already in place only
  // loses its close-on-exec flag), kStdioNull or kStdioKeep.
  int stdio[3] = {kStdioNull, kStdioNull, kStdioNull};
  // How the null device is opened for each of them.
  int stdio_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};

  // Filled by start().
  pid_t parent = -1;
  volatile int error = 0;  // set by the child when a step failed
};

// Starts the planned child on the calling thread: 0 and its pid in `pid`, or
// the errno of the step that failed (the child, if one was made, already
// reaped). The child's signal dispositions are the defaults and its signal
// mask is empty; it gets SIGKILL when the calling thread ends; no descriptor
// of ours above 2 reaches the program.
int start(Plan& plan, pid_t& pid);

// A write() of up to `size` bytes to a child's pipe that reports a closed
// reader as EPIPE without raising SIGPIPE in this process: SIGPIPE goes to
// the writing thread, so it is blocked on this thread around the write and
// the one this write raised is taken back (one already pending stays).
// Retries on EINTR; returns write()'s result, errno set on failure, and the
// thread's signal mask as it was.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) noexcept;

}  // namespace zorva_child_start
