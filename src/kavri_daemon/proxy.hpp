#pragma once
// The page's WebSocket to a project's agent-runtime daemon, relayed by us so
// that the page never sees the daemon's password: the page's first frame
// must be a hello, which gets the password added; every later frame passes
// unchanged in both directions, and the end of the connection reaches the
// page as a close code and a reason.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "platform/shell.hpp"

namespace kavri_daemon::proxy {

// What a connection's task is asked to send to the daemon side.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Binary {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};
// Ends the connection with this close code and reason.
struct Close {
  std::uint16_t code = 1000;
  std::string reason;
  bool operator==(const Close&) const = default;
};
using Outbound = std::variant<Text, Binary, Close>;

// Daemon (and the proxy) to page, one compact JSON object each.
struct FrameOpen {};
struct FrameText {
  std::string data;
};
struct FrameBinary {
  std::string base64;
};
struct FrameClose {
  std::uint16_t code = 1000;
  std::string reason;
};
struct FrameError {
  std::string message;
};
using KavriFrame = std::variant<FrameOpen, FrameText, FrameBinary, FrameClose, FrameError>;

std::string to_json(const KavriFrame& frame);

namespace detail {
struct QueueState;
}

class OutboundReceiver;

// An unbounded multi-producer queue with one consumer (the connection's
// task). Sending never waits, so callers may send while holding a lock. The
// queue object is the sending side: once the last owner lets it go, the
// receiver sees the end of the queue after the items already queued.
class OutboundQueue {
 public:
  OutboundQueue();
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Queues `item`; false when the receiving side has gone (nothing queued).
  bool send(Outbound item);
  // The oldest queued item, if any.
  std::optional<Outbound> try_receive();
  // Called (outside the queue's lock, from the sending thread) after every
  // successful send and when the sending side goes.
  void set_waker(std::function<void()> waker);
  // The receiving side has gone: later sends fail, queued items are dropped.
  void close_receiver();

  // The receiving side, for the connection's task (one per queue).
  OutboundReceiver receiver();

 private:
  std::shared_ptr<detail::QueueState> state_;
};

using OutboundSender = std::shared_ptr<OutboundQueue>;

// The connection task's end of a queue. Dropping it closes the receiving
// side.
class OutboundReceiver {
 public:
  OutboundReceiver() = default;
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;
  ~OutboundReceiver();

  struct Polled {
    std::optional<Outbound> item;  // none: nothing queued now
    bool ended = false;            // no item, and the sending side is gone
  };
  Polled poll();
  void set_waker(std::function<void()> waker);

 private:
  friend class OutboundQueue;
  explicit OutboundReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::QueueState> state_;
};

// The page's first frame with the daemon password set as its "auth", written
// back compactly with object members in bytewise key order; or the reason
// the hello rule refuses it.
base::Expected<std::string, std::string> authorize_hello(std::string_view text, std::string_view password);

// True when the text is a JSON object whose "type" is the string "hello".
bool is_hello(std::string_view text);

// Runs one connection to its end: connects to `url` ("ws://" + loopback
// address + "/ws"), relays the queue to the daemon and the daemon to
// `channel`, and reports the end on `channel`. The password is wiped on every
// path.
boost::asio::awaitable<void> run_connection(std::string url, base::SecretBytes password, OutboundReceiver receiver,
                                            platform::shell::Channel channel);

}  // namespace kavri_daemon::proxy
