#pragma once
// The WebSocket proxy between the page and a project's daemon: the frames a
// connection's task is asked to send to the daemon side, and the unbounded
// queue that carries them to that task.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kavri_daemon::proxy {

// Ends the connection with this close code and reason.
struct Close {
  std::uint16_t code = 1000;
  std::string reason;

  bool operator==(const Close&) const = default;
};

// What a connection's task is asked to do next.
using Outbound = std::variant<Close>;

// An unbounded multi-producer queue with one consumer (the connection's
// task). Sending never waits, so callers may send while holding a lock.
class OutboundQueue {
 public:
  // Queues `item`; false when the receiving side has gone (nothing queued).
  bool send(Outbound item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = waker_;
    }
    if (wake) wake();
    return true;
  }

  // The oldest queued item, if any.
  std::optional<Outbound> try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Outbound item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Called (outside the queue's lock) after every successful send.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // The receiving side has gone: later sends fail, queued items are dropped.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    waker_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<Outbound> items_;
  std::function<void()> waker_;
  bool closed_ = false;
};

using OutboundSender = std::shared_ptr<OutboundQueue>;

}  // namespace kavri_daemon::proxy
