#include "larkel_worktree_ops/setup.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "larkel_git/child.hpp"
#include "larkel_git/error.hpp"
#include "larkel_git/text.hpp"

extern char** environ;

// GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete
// pair once it inlines both; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkel_worktree_ops::setup {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;
using larkel_git::error::IoError;

constexpr std::size_t kReadBuffer = 8192;

// One output stream while it is read: the bytes of the line being assembled
// and whether the stream has ended.
struct Pipe {
  explicit Pipe(Descriptor descriptor) : d(std::move(descriptor)) {}

  Descriptor d;
  std::string pending;
  bool ended = false;
};

// Reads once from `p` (non-blocking) and appends every line that is complete
// now to `lines`. False when there was nothing to read yet.
bool read_once(Pipe& p, std::vector<std::string>& lines) {
  char buf[kReadBuffer];
  ssize_t n;
  do {
    n = ::read(p.d.native_handle(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    const int e = errno;
    if (!p.pending.empty()) lines.push_back(take_line(p.pending));
    if (n < 0) lines.push_back("[output stream ended: " + IoError::from_errno(e).message + "]");
    p.ended = true;
    return true;
  }
  p.pending.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = p.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = p.pending.substr(start, nl + 1 - start);
    lines.push_back(take_line(line));
  }
  p.pending.erase(0, start);
  // A line that never ends is delivered in pieces, whatever the other
  // stream does.
  while (p.pending.size() >= kLinePieceLimit) {
    std::string piece = p.pending.substr(0, kLinePieceLimit);
    p.pending.erase(0, kLinePieceLimit);
    lines.push_back(take_line(piece));
  }
  return true;
}

class Collector {
 public:
  Collector(SetupTranscript& t, const LineSink& sink) : t_(t), sink_(sink) {}

  void add(const std::string& line) {
    if (sink_) sink_(line);
    if (t_.output.size() + line.size() < kTranscriptLimit) {
      t_.output += line;
      t_.output += '\n';
    } else if (!marked_) {
      t_.output += kTruncatedMarker;
      t_.output += '\n';
      marked_ = true;
    }
  }

 private:
  SetupTranscript& t_;
  const LineSink& sink_;
  bool marked_ = false;
};

// A struct, not a bare variant: the race operator flattens variants.
struct Ended {
  larkel_git::Expected<larkel_git::process::ExitStatus, IoError> status;
};

bool first_is_out() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

asio::awaitable<Ended> read_and_wait(larkel_git::child::Child& child, Pipe& out, Pipe& err,
                                     Descriptor& pidfd, Collector& collector) {
  std::vector<std::string> lines;
  while (!out.ended || !err.ended) {
    // One read of each stream per turn; neither has priority when both
    // have something.
    Pipe* order[2] = {&out, &err};
    if (!first_is_out()) std::swap(order[0], order[1]);
    bool progressed = false;
    for (Pipe* p : order) {
      if (p->ended) continue;
      progressed |= read_once(*p, lines);
      for (const auto& line : lines) collector.add(line);
      lines.clear();
    }
    if (progressed) continue;
    // Nothing to read: wait until a stream that is still open has something.
    if (out.ended) {
      (void)co_await err.d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    } else if (err.ended) {
      (void)co_await out.d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    } else {
      auto a = out.d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      auto b = err.d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      auto either = std::move(a) || std::move(b);
      (void)co_await std::move(either);
    }
  }
  while (true) {
    auto reaped = child.try_reap();
    if (!reaped) co_return Ended{larkel_git::unexpected(reaped.error())};
    if (*reaped) co_return Ended{**reaped};
    auto [ec] =
        co_await pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Ended{larkel_git::unexpected(IoError{larkel_git::error::IoErrorKind::Other,
                                                           ec.message()})};
  }
}

asio::awaitable<SetupTranscript> run_impl(std::filesystem::path worktree, std::string script,
                                          LineSink sink, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  SetupTranscript transcript;
  transcript.script = script;

  larkel_git::child::SpawnSpec spec;
  spec.program_name = "sh";
  spec.argv = {"sh", "-lc", script};
  for (char** e = environ; e && *e; ++e) spec.env.emplace_back(*e);
  spec.cwd = std::move(worktree);
  auto spawned = larkel_git::child::spawn(spec);
  if (!spawned) {
    transcript.outcome.v = SetupOutcome::CouldNotStart{spawned.error().message};
    co_return transcript;
  }
  // Declared before the descriptors, so it outlives them: destroying it
  // kills the script's group and reaps the script when the run did not.
  larkel_git::child::Child child = std::move(*spawned);

  Pipe out(Descriptor(executor, child.take_stdout()));
  Pipe err(Descriptor(executor, child.take_stderr()));
  Descriptor pidfd(executor, child.take_pidfd());
  Collector collector(transcript, sink);

  asio::steady_timer timer(executor, limit);
  auto work = read_and_wait(child, out, err, pidfd, collector);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(work) || std::move(expiry);
  auto first = co_await std::move(race);
  if (first.index() == 1) {
    child.kill_group();
    transcript.outcome.v = SetupOutcome::TimedOut{};
    co_return transcript;
  }
  const auto& status = std::get<0>(first).status;
  if (!status) {
    transcript.outcome.v = SetupOutcome::CouldNotStart{status.error().message};
  } else if (status->success()) {
    transcript.outcome.v = SetupOutcome::Succeeded{};
  } else {
    transcript.outcome.v = SetupOutcome::Exited{status->code};
  }
  co_return transcript;
}

}  // namespace

std::string SetupOutcome::summary() const {
  if (is<Succeeded>()) return "setup succeeded";
  if (const auto* e = std::get_if<Exited>(&v)) {
    return e->code ? "setup exited " + std::to_string(*e->code)
                   : std::string("setup was terminated by a signal");
  }
  if (is<TimedOut>()) return "setup did not finish within 15 minutes and was killed";
  return "setup could not start: " + std::get<CouldNotStart>(v).error;
}

std::string take_line(std::string& bytes) {
  std::string_view s = bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string text = larkel_git::text::decode_lossy(s);
  bytes.clear();
  return text;
}

asio::awaitable<SetupTranscript> run_setup_bounded(std::filesystem::path worktree,
                                                   std::string script, LineSink sink,
                                                   std::chrono::milliseconds limit) {
  return run_impl(std::move(worktree), std::move(script), std::move(sink), limit);
}

}  // namespace larkel_worktree_ops::setup
