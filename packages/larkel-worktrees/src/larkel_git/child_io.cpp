#include "child_io.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include "zorva_child_start/child_start.hpp"

namespace larkel_git::child {
namespace {

namespace asio = boost::asio;
using error::IoError;
using Clock = std::chrono::steady_clock;

// Tags of the descriptors in the set.
enum Tag : std::uint32_t { kIn, kOut, kErr, kPid, kTimer };

constexpr std::size_t kReadBuffer = 65536;  // a whole default pipe in one read

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The synchronous half of a drive: looks at what is ready now and acts on it.
// The coroutine only waits on the set between two steps.
class Watch {
 public:
  enum class Step { Wait, Done };

  Watch(Child& c, std::optional<std::string_view> input, DriveHooks hooks)
      : c_(c), hooks_(std::move(hooks)), buffer_(std::make_unique<char[]>(kReadBuffer)) {
    in_ = OwnedFd(c.take_stdin());
    out_ = OwnedFd(c.take_stdout());
    err_ = OwnedFd(c.take_stderr());
    pid_ = OwnedFd(c.take_pidfd());
    if (input) rest_ = *input;
  }

  // Builds the set; false (with end_ set) when that fails.
  bool open(Clock::time_point deadline) {
    set_ = OwnedFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!set_.valid()) return fail(DriveEnd::Kind::WaitFailed, IoError::from_errno(errno));
    timer_ = OwnedFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_.valid()) return fail(DriveEnd::Kind::WaitFailed, IoError::from_errno(errno));
    if (!arm(deadline)) return fail(DriveEnd::Kind::WaitFailed, IoError::from_errno(errno));

    if (in_.valid() && rest_.empty()) in_.reset();  // nothing to feed: git sees the end at once
    if ((in_.valid() && !add(in_, kIn, EPOLLOUT)) || (out_.valid() && !add(out_, kOut, EPOLLIN)) ||
        (err_.valid() && !add(err_, kErr, EPOLLIN)) || !add(pid_, kPid, EPOLLIN) || !add(timer_, kTimer, EPOLLIN)) {
      return fail(DriveEnd::Kind::WaitFailed, IoError::from_errno(errno));
    }
    return true;
  }

  int set_fd() const noexcept { return set_.get(); }
  bool finished() const noexcept { return finished_; }
  DriveEnd take_end() { return std::move(end_); }

  Step step() {
    if (finished_) return Step::Done;
    epoll_event events[5];
    int n;
    do {
      n = ::epoll_wait(set_.get(), events, 5, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fail(DriveEnd::Kind::WaitFailed, IoError::from_errno(errno));
      return Step::Done;
    }
    if (n == 0) return Step::Wait;

    // The deadline is looked at before anything else that is ready with it.
    bool timer_fired = false;
    for (int i = 0; i < n; ++i) timer_fired = timer_fired || events[i].data.u32 == kTimer;
    if (timer_fired && !killed_) {
      stop(DriveEnd::Kind::TimedOut, {});
      return settle();
    }
    int order[5];
    for (int i = 0; i < n; ++i) order[i] = i;
    if (hooks_.shuffle && n > 1 && coin()) std::reverse(order, order + n);
    for (int k = 0; k < n && !finished_; ++k) {
      const auto tag = events[order[k]].data.u32;
      if (killed_ && tag != kPid) continue;
      switch (tag) {
        case kIn:
          feed();
          break;
        case kOut:
          read(out_, Stream::Out);
          break;
        case kErr:
          read(err_, Stream::Err);
          break;
        case kPid:
          exit_seen();
          break;
        default:
          break;
      }
      if (killed_) break;  // only the exit is of interest now
    }
    const Step next = settle();
    if (next == Step::Wait && timer_fired) {
      // Killed, and still not gone after kExitWaitAfterKill: the run ends
      // with what ended it; the handle reaps the child off the caller's path.
      finished_ = true;
      return Step::Done;
    }
    return next;
  }

  // Called when the wait on the set itself failed.
  void wait_failed(IoError e) { fail(DriveEnd::Kind::WaitFailed, std::move(e)); }

 private:
  bool add(const OwnedFd& fd, Tag tag, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    return ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd.get(), &ev) == 0;
  }
  void drop(OwnedFd& fd) {
    if (!fd.valid()) return;
    (void)::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    fd.reset();
  }

  // Sets the timer to ring at `when`; false (errno set) when that fails.
  bool arm(Clock::time_point when) {
    // steady_clock is CLOCK_MONOTONIC here; an all-zero value would disarm
    // the timer, so a time at the clock's origin is moved one tick on.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    if (since <= 0) since = 1;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    // Setting the timer also clears an expiry not yet read.
    return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
  }

  bool fail(DriveEnd::Kind kind, IoError e) {
    end_.kind = kind;
    end_.error = std::move(e);
    finished_ = true;
    return false;
  }

  // Ends the run early: kills the group, closes our pipe ends and from now on
  // waits only for the child's exit, so that no process of this run is left
  // behind when the drive returns. SIGKILL makes that prompt, except for a
  // child the system holds (uninterruptible sleep on a hung mount): the wait
  // is bounded by kExitWaitAfterKill, on the same timer.
  void stop(DriveEnd::Kind kind, IoError e) {
    end_.kind = kind;
    end_.error = std::move(e);
    killed_ = true;
    c_.kill_group();
    drop(in_);
    drop(out_);
    drop(err_);
    if (!arm(Clock::now() + kExitWaitAfterKill)) finished_ = true;  // no bound: leave it to the handle at once
  }

  Step settle() {
    if (finished_) return Step::Done;
    // The child is reaped only once our ends of its outputs are closed: until
    // then its group id stays reserved, so that a time-out still reaches a
    // grandchild that holds the pipes after the child has gone.
    if (exit_seen_ && !exited_ && (killed_ || (!out_.valid() && !err_.valid()))) reap();
    if (finished_) return Step::Done;
    if (exited_ && (killed_ || (!out_.valid() && !err_.valid()))) {
      finished_ = true;
      return Step::Done;
    }
    return Step::Wait;
  }

  void feed() {
    while (!rest_.empty()) {
      const ssize_t n = zorva_child_start::write_no_sigpipe(in_.get(), rest_.data(), rest_.size());
      if (n > 0) {
        rest_.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        stop(DriveEnd::Kind::WriteFailed, IoError{error::IoErrorKind::WriteZero, "write accepted no bytes"});
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      stop(DriveEnd::Kind::WriteFailed, IoError::from_errno(errno));
      return;
    }
    drop(in_);  // the child sees the end of its input
  }

  void read(OwnedFd& fd, Stream which) {
    ssize_t n;
    do {
      n = ::read(fd.get(), buffer_.get(), kReadBuffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      if (hooks_.data) hooks_.data(which, std::string_view(buffer_.get(), static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    std::optional<IoError> failure;
    if (n < 0) failure = IoError::from_errno(errno);
    drop(fd);
    const bool go_on = hooks_.ended ? hooks_.ended(which, failure) : !failure;
    if (!go_on) stop(DriveEnd::Kind::ReadFailed, failure ? *failure : IoError{});
  }

  // The pidfd is readable: the child has exited. It stays in the set no
  // longer (it would stay readable); settle() reaps it when its time comes.
  void exit_seen() {
    exit_seen_ = true;
    drop(pid_);
  }

  void reap() {
    auto reaped = c_.try_reap();
    if (!reaped || !*reaped) {
      // Seen exited yet not reapable: somebody else reaped it, or the system
      // says otherwise. Nothing more can be learnt of it.
      if (!killed_) {
        end_.kind = DriveEnd::Kind::WaitFailed;
        end_.error = reaped ? IoError::from_errno(ECHILD) : reaped.error();
      }
      finished_ = true;
      return;
    }
    exited_ = true;
    if (!killed_) end_.status = **reaped;
  }

  Child& c_;
  DriveHooks hooks_;
  std::unique_ptr<char[]> buffer_;
  OwnedFd in_, out_, err_, pid_, timer_, set_;
  std::string_view rest_;
  DriveEnd end_;
  bool killed_ = false;
  bool exit_seen_ = false;
  bool exited_ = false;
  bool finished_ = false;
};

IoError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError{error::IoErrorKind::Other, ec.message()};
}

}  // namespace

asio::awaitable<DriveEnd> drive(Child& c, std::optional<std::string_view> input, Clock::time_point deadline,
                                DriveHooks hooks) {
  Watch watch(c, input, std::move(hooks));
  if (!watch.open(deadline)) co_return watch.take_end();

  auto executor = co_await asio::this_coro::executor;
  // The reactor watches a duplicate of the set, which it closes itself; the
  // watch keeps and closes the original.
  asio::posix::stream_descriptor set(executor);
  const int duplicate = ::fcntl(watch.set_fd(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    watch.wait_failed(IoError::from_errno(errno));
    co_return watch.take_end();
  }
  boost::system::error_code assigned;
  set.assign(duplicate, assigned);
  if (assigned) {
    ::close(duplicate);
    watch.wait_failed(io_error(assigned));
    co_return watch.take_end();
  }
  while (watch.step() == Watch::Step::Wait) {
    auto [ec] = co_await set.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      watch.wait_failed(io_error(ec));
      break;
    }
  }
  co_return watch.take_end();
}

}  // namespace larkel_git::child
