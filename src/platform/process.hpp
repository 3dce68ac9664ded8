#pragma once
// Child processes: the one place that starts, watches, stops and reaps them.
//
// Every child gets exactly the environment its Command carries (nothing of
// ours leaks in implicitly), no file descriptor but 0, 1 and 2, default signal
// dispositions and an empty signal mask. A program name without a slash is
// looked up on the PATH of that explicit environment, never on ours.
//
// Reaping: this module reaps its children with waitpid() on their pid only.
// Nothing else in the process may reap children it did not start (no
// waitpid(-1), no SIGCHLD set to SIG_IGN), or statuses get lost.
//
// All functions are safe to call from many threads at once; a single Child
// handle is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace platform::process {

using Timeout = std::chrono::milliseconds;
using Environment = std::map<std::string, std::string>;

// How long a stopped child gets between SIGTERM and SIGKILL when the caller
// names no budget.
inline constexpr std::chrono::milliseconds kDefaultStopBudget{2000};

// A copy of this process's environment keeping the variables for which
// `keep(name, value)` is true (all of them when `keep` is empty). Reads
// `environ`: nobody may call setenv()/putenv() concurrently.
Environment current_environment(const std::function<bool(std::string_view name, std::string_view value)>& keep = {});

// The child's standard input.
struct Input {
  enum class Kind {
    null,   // /dev/null
    bytes,  // `data`, then end of input
    pipe,   // a pipe the Child handle writes (run() treats it as empty bytes)
  };
  Kind kind = Kind::null;
  std::string data;

  static Input null() { return {}; }
  static Input bytes(std::string data) { return {Kind::bytes, std::move(data)}; }
  static Input pipe() { return {Kind::pipe, {}}; }
};

// The child's standard output or error.
struct OutputSink {
  enum class Kind {
    null,     // /dev/null
    capture,  // a pipe to us (see `limit`)
    inherit,  // our own descriptor
  };
  Kind kind = Kind::null;
  // run(): bytes kept; everything beyond is still read (the child never
  // blocks on a full pipe) and dropped, and the output is marked truncated.
  // spawn(): unused, the caller reads the pipe through the Child handle and
  // bounds its own reads.
  std::size_t limit = 0;

  static OutputSink null() { return {}; }
  static OutputSink capture(std::size_t limit) { return {Kind::capture, limit}; }
  static OutputSink inherit() { return {Kind::inherit, 0}; }
};

struct Command {
  // An absolute or relative path (with a slash; relative to
  // `working_directory` when that is set), or a bare name looked up on the
  // PATH of `environment` (relative entries, like relative paths, are taken
  // from `working_directory` when that is set). The file checked is the file
  // executed. argv[0] is `program` as given.
  std::string program;
  std::vector<std::string> args;            // argv[1..]
  Environment environment;                  // exactly what the child gets
  std::filesystem::path working_directory;  // empty: ours; relative: to ours at the start
  bool new_process_group = false;           // setpgid(0, 0) in the child
  // The child is killed (SIGKILL) when the thread that started it ends, and
  // so when this process ends in any way, a crash included: a child nothing
  // bounds in time (git blocked on a checkout's named pipe) never outlives
  // the application. Only for a child that the starting thread itself waits
  // for to its end (run(), or spawn() followed by wait() on the same thread):
  // a thread pool that retires the starting thread would kill it.
  bool end_with_parent = false;
  Input stdin_mode;
  OutputSink stdout_sink;
  OutputSink stderr_sink;
};

struct SpawnError {
  enum class Kind {
    program_not_found,
    not_executable,
    bad_working_directory,
    invalid_command,  // empty program, NUL bytes, bad variable name, oversized stdin bytes
    system,           // pipe(), posix_spawn(), poll(), ... failed
  };
  Kind kind = Kind::system;
  int error_number = 0;  // errno
  std::string message;
};

struct ProcessError {
  enum class Kind {
    timed_out,
    end_of_stream,  // the stream reached its end with nothing left to return
    too_long,       // a line longer than the caller allows
    broken_pipe,    // the child closed its standard input
    not_piped,      // the stream is not a pipe of this handle
    refused,        // an id that is never signalled (0, 1, negative, ours, a thread id)
    malformed,      // /proc/<pid>/stat could not be parsed
    system,         // see error_number (ESRCH, EPERM, ENOENT, ...)
  };
  Kind kind = Kind::system;
  int error_number = 0;
  std::string message;
};

struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int exit_code = 0;      // when exited
  int signal_number = 0;  // when signaled (killed by a signal)

  bool success() const noexcept { return kind == Kind::exited && exit_code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // The deadline passed before the child had exited and closed its captured
  // outputs. The child (its whole group when it has one) was then stopped:
  // SIGTERM, up to `stop_budget` for it to exit, then SIGKILL. `status` is
  // the status it ended with; the output holds what arrived until then.
  bool timed_out = false;
};

// Runs `command` to completion within `timeout` and reaps it. A spawn
// failure is an error and leaves no process behind.
base::Expected<Output, SpawnError> run(const Command& command, Timeout timeout,
                                       std::chrono::milliseconds stop_budget = kDefaultStopBudget);

// A started child. Moving transfers ownership; destroying a Child whose
// process has not been reaped SIGKILLs its group (its process when it has
// none) and reaps it, so a handle never leaves a zombie behind.
class Child {
 public:
  enum class Stream { out, err };

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // True when the child leads a process group of its own (pgid == pid).
  bool has_own_group() const noexcept { return own_group_; }

  // Our ends of the pipes (non-blocking, close-on-exec), or -1. Still owned
  // by the handle; for callers that poll them together with other things.
  int stdin_fd() const noexcept { return stdin_fd_; }
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  // A descriptor that polls readable once the child has exited, or -1 (no
  // pidfd on this system, or the child already reaped). Owned by the handle
  // and closed when it reaps the child.
  int pidfd() const noexcept { return pidfd_; }

  // Writes all of `data` within `timeout` (broken_pipe when the child closed
  // its input, timed_out with part of the data possibly written).
  base::Expected<void, ProcessError> write_stdin(std::string_view data, Timeout timeout);
  // Closes our end of the input pipe: the child reads end of input.
  void close_stdin() noexcept;

  // Up to `max_bytes` bytes (at least one) that arrive within `timeout`;
  // end_of_stream at the end. Bytes come raw: what read_line buffered first,
  // and no part of a line it refused is skipped any more.
  base::Expected<std::string, ProcessError> read_chunk(Stream stream, Timeout timeout, std::size_t max_bytes = 65536);
  // The next line without its "\n", waiting up to `timeout` for it. Text
  // after the last "\n" is returned as a final line at end of stream, then
  // end_of_stream. A line of more than `max_length` bytes is too_long; it is
  // dropped whole (the next read_line starts after its "\n").
  base::Expected<std::string, ProcessError> read_line(Stream stream, Timeout timeout, std::size_t max_length);

  // The exit status when the child has ended (it is then reaped), nullopt
  // while it runs.
  base::Expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits up to `timeout` for the child to end and reaps it; timed_out else.
  base::Expected<ExitStatus, ProcessError> wait(Timeout timeout);
  // SIGKILL to the process alone (not its group), without waiting. Nothing
  // happens when it has already been reaped.
  base::Expected<void, ProcessError> kill();
  // SIGTERM to the group (to the process when the group signal fails or it
  // has no group of its own); up to `budget` for it to exit; then SIGKILL the
  // same way (to a group also when its leader exited but members outlived
  // it); then reaps it. Returns the status it ended with.
  base::Expected<ExitStatus, ProcessError> terminate(std::chrono::milliseconds budget);

  // Lets the process outlive the handle: our pipe ends are closed and a
  // detached reaper thread waits for the process, so it never stays a
  // zombie. The handle is empty afterwards. Fails (and keeps the handle)
  // only when no thread could be started.
  base::Expected<void, ProcessError> detach();

 private:
  friend base::Expected<Child, SpawnError> spawn(const Command& command);
  Child() = default;
  void release() noexcept;  // kill and reap when still unreaped; close everything
  int stream_fd(Stream s) const noexcept { return s == Stream::out ? stdout_fd_ : stderr_fd_; }
  std::string& stream_buffer(Stream s) noexcept { return s == Stream::out ? stdout_buf_ : stderr_buf_; }
  bool& stream_skipping(Stream s) noexcept { return s == Stream::out ? stdout_skipping_ : stderr_skipping_; }
  bool reaped_or_empty() const noexcept { return pid_ <= 0 || status_.has_value(); }
  void close_stream(Stream s) noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buf_;
  std::string stderr_buf_;
  bool stdout_skipping_ = false;  // inside a line refused as too long
  bool stderr_skipping_ = false;
};

// Starts `command` and hands back its handle.
base::Expected<Child, SpawnError> spawn(const Command& command);

// How long ContainedChild::finish waits for the watcher to end its program's
// processes; past it the watcher itself is killed.
inline constexpr std::chrono::milliseconds kContainedFinishBound{10000};

// A child whose every descendant ends with it, also those that left its
// process group or session (a tool that daemonises part of itself).
//
// A small watcher program of ours (tamsel-zorva-watcher, installed beside
// the application's executable; started with posix_spawn in a process group
// of its own, every catchable signal blocked) is made a child subreaper and
// starts the program: whatever the program's descendants do, they stay
// below the watcher, since orphans re-parent to it rather than to init. When
// the handle finishes (or when this process ends and the watcher's control
// pipe reaches end of file) the watcher kills the program's group and every
// process below it, reaps them all and exits. Should the watcher itself be
// killed, finish() still ends the program and its group; what had left the
// group then goes to init. Nothing here changes how this process itself
// treats orphans or reaps children.
//
// Starting a watcher costs about as much as starting the program, so one is
// kept started ahead of need: a contained child is handed to it over a
// socket, and the next one starts meanwhile. Each watcher serves one child
// and is a child of ours like any; the one waiting exits when this process
// does.
//
// The program runs with exactly the command's environment, standard input
// on the null device (the only input supported), the output sinks given
// (the capture limit is not used: the caller reads the pipes), leading a
// process group of its own when `new_process_group` is set (else in the
// watcher's group, never ours).
class ContainedChild {
 public:
  ContainedChild(ContainedChild&& other) noexcept;
  ContainedChild& operator=(ContainedChild&& other) noexcept;
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;
  ~ContainedChild();  // finish() when still live

  // The program's process id (a child of the watcher, not of ours).
  pid_t pid() const noexcept { return program_; }
  // Our ends of the program's captured outputs (non-blocking, close-on-exec),
  // or -1; closed by finish().
  int stdout_fd() const noexcept { return stdout_fd_; }
  int stderr_fd() const noexcept { return stderr_fd_; }
  // Polls readable once the program has exited (or the watcher is gone);
  // try_wait() then has the answer.
  int exit_fd() const noexcept { return status_fd_; }
  bool finished() const noexcept { return finished_; }

  // The program's exit status once it has exited, nullopt while it runs.
  // Never blocks. An error when the watcher ended without telling.
  base::Expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Ends the program when it still runs and every process descended from
  // it, reaps the watcher and closes the pipes; returns the program's
  // status (SIGKILL when it was ended here). Waits up to `bound` for the
  // watcher. Once finished, answers the same again.
  base::Expected<ExitStatus, ProcessError> finish(std::chrono::milliseconds bound = kContainedFinishBound);

 private:
  friend base::Expected<ContainedChild, SpawnError> spawn_contained(const Command& command,
                                                                    const std::filesystem::path& watcher_program);
  ContainedChild() = default;
  void read_records() noexcept;
  void close_all() noexcept;

  pid_t watcher_ = -1;
  int watcher_pidfd_ = -1;
  pid_t program_ = -1;
  int program_pidfd_ = -1;  // opened while the watcher kept the program unreaped
  bool own_group_ = false;
  int control_fd_ = -1;  // closing it tells the watcher to end everything
  int status_fd_ = -1;   // the watcher's reports
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string pending_;           // a report read in part
  bool started_ = false;          // the program was executed
  std::int32_t start_step_ = 0;   // else the step that failed,
  std::int32_t start_error_ = 0;  // with its errno
  std::optional<ExitStatus> status_;
  bool status_closed_ = false;  // the watcher closed its end
  bool finished_ = false;
};

// Starts `command` below a watcher (see ContainedChild). Returns once the
// program has been executed, or with the reason it could not be; a watcher
// program that is missing or cannot be started is a `system` error, and
// nothing is started then.
base::Expected<ContainedChild, SpawnError> spawn_contained(const Command& command);
// The same with the watcher program at `watcher_program`.
base::Expected<ContainedChild, SpawnError> spawn_contained(const Command& command,
                                                           const std::filesystem::path& watcher_program);
// Where spawn_contained looks for the watcher program: beside this process's
// executable (empty when that cannot be read).
const std::filesystem::path& contained_watcher_program();

// Whether `pid` names a live (or not yet reaped) process, whether or not we
// may signal it. False for pid <= 0, which does not name a single process,
// and for the id of a thread that does not lead its process (one of ours
// included), which is not a process id.
bool is_alive(pid_t pid) noexcept;

// Sends `sig` to the process `pid` (through a pidfd where the system has
// them, else kill()) or to the process group `pgid` (kill(-pgid)). Refused
// (ProcessError::Kind::refused, nothing sent) for ids <= 1, for our own
// process group, and, for signal_process, for our own process, the id of any
// of our threads (kill() on it would signal this whole process) and a thread
// id that does not lead its process. `sig` 0 probes existence like kill(2).
base::Expected<void, ProcessError> signal_process(pid_t pid, int sig);
base::Expected<void, ProcessError> signal_group(pid_t pgid, int sig);

// signal_process for a stored pid: sends `sig` only while `pid` still names
// the process that started at `start_time` (see process_start_time). The
// process is held through a pidfd before its start time is read, so the
// signal cannot reach a process that took the id after the check. Another
// start time, or no process, is ProcessError::Kind::system with ESRCH.
base::Expected<void, ProcessError> signal_process_started_at(pid_t pid, std::uint64_t start_time, int sig);

// Field 22 (starttime, clock ticks after boot) of /proc/<pid>/stat. Together
// with the pid it names one process: a reused pid has another start time.
base::Expected<std::uint64_t, ProcessError> process_start_time(pid_t pid);
// The same from the text of a stat file. The command name (field 2) may hold
// spaces and parentheses: fields are counted after the last ')'.
base::Expected<std::uint64_t, ProcessError> parse_start_time(std::string_view stat_text);

}  // namespace platform::process
