#pragma once
// Driving a started child to its end: feeding its input, reading both of its
// outputs and waiting for its exit, all under one deadline.
//
// Everything the run waits for (the pipes, the pidfd and a timer for the
// deadline) sits in one epoll set of the run's own, and the caller's
// coroutine waits on that single descriptor, one wait at a time. There is no
// second coroutine branch and nothing is ever cancelled: the run ends by
// itself on its events, whatever thread it was started from. (Racing a work
// branch against a timer branch with Asio's awaitable operators could end the
// whole process on Boost 1.81 when the losing branch had not started yet.)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "child.hpp"
#include "larkel_git/error.hpp"
#include "larkel_git/process.hpp"

namespace larkel_git::child {

enum class Stream { Out, Err };

// How long a drive that killed its child's group still waits for the child to
// exit. A killed child goes at once unless the system holds it (a git in
// uninterruptible sleep on a hung network mount); after this the drive ends
// anyway, and the child is left to its handle, which reaps it off the
// caller's path.
inline constexpr std::chrono::seconds kExitWaitAfterKill{3};

// How a drive ended. "Reaped" below: or left to the handle when the child was
// not gone within kExitWaitAfterKill of the kill.
struct DriveEnd {
  enum class Kind {
    Exited,       // both outputs reached their end and the child was reaped
    TimedOut,     // the deadline passed first; the group was killed and the child reaped
    WriteFailed,  // feeding the input failed; the group was killed and the child reaped
    ReadFailed,   // a read failed and `Hooks::ended` chose to end the run; group killed
    WaitFailed,   // the watcher itself failed; the handle's destructor kills and reaps
  };
  Kind kind = Kind::Exited;
  process::ExitStatus status;  // for Exited
  error::IoError error;        // for the failures
};

struct DriveHooks {
  // Bytes just read from a stream; never empty.
  std::function<void(Stream, std::string_view)> data;
  // A stream ended: at its end (no error) or with a failed read. True to go
  // on with the stream counted as ended, false to end the run (ReadFailed).
  // Unset: an end goes on, a failed read ends the run.
  std::function<bool(Stream, const std::optional<error::IoError>&)> ended;
  // When both streams have bytes at once, which is read first is drawn at
  // random each turn, so that neither can starve the other's lines.
  bool shuffle = false;
};

// Takes the child's pipe ends and pidfd from `c` and runs it to its end.
// `input`, when given, is written to the child's standard input, which is then
// closed; it must stay valid until the drive ends.
boost::asio::awaitable<DriveEnd> drive(Child& c, std::optional<std::string_view> input,
                                       std::chrono::steady_clock::time_point deadline, DriveHooks hooks);

}  // namespace larkel_git::child
