#include "larkel_git/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <variant>

#include "child.hpp"
#include "larkel_git/merge.hpp"
#include "larkel_git/text.hpp"

extern char** environ;

namespace larkel_git::process {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using error::GitError;
using error::GitResult;
using error::IoError;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kStderrLimit = 512;

// NAME=value entries: ours, then the fixed settings, then the caller's pairs.
// Setting a variable removes its earlier entry, so each name appears once and
// the fixed settings keep their order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra,
    const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto remove = [&env](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' &&
             std::string_view(entry).starts_with(name);
    });
  };
  for (const auto& name : removed) remove(name);
  auto set = [&env, &remove](std::string_view name, std::string_view value) {
    remove(name);
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  set("LANG", "C");
  set("LC_ALL", "C");
  set("GIT_TERMINAL_PROMPT", "0");
  set("GIT_PAGER", "cat");
  set("GIT_OPTIONAL_LOCKS", "0");
  set("GIT_CONFIG_NOSYSTEM", "1");
  for (const auto& [name, value] : extra) set(name, value);
  return env;
}

IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError{error::IoErrorKind::Other, ec.message()};
}

// Everything from feeding the child to reaping it ends in one of these.
struct WriteFailed {
  IoError error;
};
struct ReadFailed {
  IoError error;
};
struct WaitFailed {
  IoError error;
};
struct Finished {
  ExitStatus status;
};
// A struct, not a bare variant: the race operator flattens variants.
struct Outcome {
  std::variant<WriteFailed, ReadFailed, WaitFailed, Finished> v;
};

struct ReadError : std::exception {
  explicit ReadError(IoError e) : error(std::move(e)) {}
  IoError error;
};

// Reads `d` to its end into `out`; a failure ends the reading with ReadError
// (which makes the concurrent read of the other stream stop too).
asio::awaitable<void> read_to_end(Descriptor& d, std::string& out) {
  char buf[16384];
  while (true) {
    auto [ec, n] =
        co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec == asio::error::eof) co_return;
    if (ec) throw ReadError(io_error(ec));
  }
}

// Waits for the child to exit and reaps it.
asio::awaitable<larkel_git::Expected<ExitStatus, IoError>> wait_exit(child::Child& c,
                                                                     Descriptor& pidfd) {
  while (true) {
    auto reaped = c.try_reap();
    if (!reaped) co_return larkel_git::unexpected(reaped.error());
    if (*reaped) co_return **reaped;
    auto [ec] =
        co_await pidfd.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return larkel_git::unexpected(io_error(ec));
  }
}

asio::awaitable<Outcome> feed_read_wait(child::Child& c, Descriptor& in, Descriptor& out,
                                        Descriptor& err, Descriptor& pidfd,
                                        const std::optional<std::string>& input, RawOutput& raw) {
  if (input) {
    std::string_view rest = *input;
    while (!rest.empty()) {
      const ssize_t n = child::write_no_sigpipe(in.native_handle(), rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0)
        co_return Outcome{
            WriteFailed{IoError{error::IoErrorKind::WriteZero, "write accepted no bytes"}}};
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return Outcome{WriteFailed{IoError::from_errno(errno)}};
      auto [ec] =
          co_await in.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Outcome{WriteFailed{io_error(ec)}};
    }
    boost::system::error_code ignored;
    in.close(ignored);  // git sees the end of its input
  }

  try {
    // Named first: GCC 12 mishandles some temporaries inside co_await.
    auto both = read_to_end(out, raw.stdout_data) && read_to_end(err, raw.stderr_data);
    co_await std::move(both);
  } catch (const ReadError& e) {
    co_return Outcome{ReadFailed{e.error}};
  } catch (const boost::system::system_error& e) {
    co_return Outcome{ReadFailed{io_error(e.code())}};
  }

  auto status = co_await wait_exit(c, pidfd);
  if (!status) co_return Outcome{WaitFailed{status.error()}};
  co_return Outcome{Finished{*status}};
}

asio::awaitable<GitResult<RawOutput>> run_raw_impl(GitCmd cmd) {
  auto executor = co_await asio::this_coro::executor;

  child::SpawnSpec spec;
  spec.program_name = "git";
  spec.argv = {"git", "-c", "core.quotePath=false"};
  spec.argv.insert(spec.argv.end(), cmd.global_arguments().begin(), cmd.global_arguments().end());
  spec.argv.insert(spec.argv.end(), cmd.arguments().begin(), cmd.arguments().end());
  spec.env = child_environment(cmd.environment(), cmd.removed_environment());
  spec.cwd = cmd.cwd();
  spec.stdin_pipe = cmd.input().has_value();

  auto spawned = child::spawn(spec);
  if (!spawned) co_return larkel_git::unexpected(GitError::spawn(spawned.error()));
  // Declared before the descriptors: destroyed after them, it kills and
  // reaps a child this run did not finish with.
  child::Child c = std::move(*spawned);

  Descriptor in(executor);
  if (int fd = c.take_stdin(); fd >= 0) in.assign(fd);
  Descriptor out(executor, c.take_stdout());
  Descriptor err(executor, c.take_stderr());
  Descriptor pidfd(executor, c.take_pidfd());

  const auto limit = cmd.timeout_value();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(executor, deadline);

  RawOutput raw;
  auto work = feed_read_wait(c, in, out, err, pidfd, cmd.input(), raw);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(work) || std::move(expiry);
  auto first = co_await std::move(race);

  // The timer is looked at first: once the deadline has passed it wins, even
  // when the work completed in the same instant.
  if (first.index() == 1 || std::chrono::steady_clock::now() >= deadline) {
    c.kill_group();
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
    in.close(ignored);
    (void)co_await wait_exit(c, pidfd);
    co_return larkel_git::unexpected(GitError(GitError::Timeout{static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(limit).count())}));
  }

  auto outcome = std::get<0>(std::move(first)).v;
  if (auto* w = std::get_if<WriteFailed>(&outcome)) {
    c.kill_group();
    (void)co_await wait_exit(c, pidfd);
    co_return larkel_git::unexpected(GitError::spawn(w->error));
  }
  if (auto* r = std::get_if<ReadFailed>(&outcome)) {
    // The handle kills and reaps the child as it goes.
    co_return larkel_git::unexpected(GitError::spawn(r->error));
  }
  if (auto* w = std::get_if<WaitFailed>(&outcome)) {
    co_return larkel_git::unexpected(GitError::spawn(w->error));
  }
  raw.status = std::get<Finished>(outcome).status;
  co_return raw;
}

asio::awaitable<GitResult<std::string>> run_impl(GitCmd cmd) {
  auto raw = co_await run_raw_impl(std::move(cmd));
  if (!raw) co_return larkel_git::unexpected(std::move(raw).error());
  if (raw->status.success()) co_return std::move(raw->stdout_data);
  const std::int32_t code = raw->status.code ? *raw->status.code : -1;
  co_return larkel_git::unexpected(
      GitError(GitError::NonZero{code, trim_stderr(raw->stderr_data)}));
}

}  // namespace

asio::awaitable<GitResult<RawOutput>> GitCmd::run_raw() const { return run_raw_impl(*this); }

asio::awaitable<GitResult<std::string>> GitCmd::run() const { return run_impl(*this); }

std::string trim_stderr(std::string_view bytes) {
  std::string text = merge::trim_stderr_lossy(bytes);
  if (text::code_point_count(text) <= kStderrLimit) return text;
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == kStderrLimit) break;
      ++count;
    }
  }
  text.resize(i);
  text += "\u2026";
  return text;
}

}  // namespace larkel_git::process

namespace larkel_git::merge {

std::string trim_stderr_lossy(std::string_view bytes) {
  const std::string decoded = text::decode_lossy(bytes);
  return std::string(text::trim_white_space(decoded));
}

}  // namespace larkel_git::merge
