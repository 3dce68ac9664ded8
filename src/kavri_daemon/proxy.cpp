#include "kavri_daemon/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "kavri_daemon/target.hpp"

namespace kavri_daemon::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// ---------------------------------------------------------------------------
// Frames to the page.

namespace {

void write_text_members(base::json::Writer& w, std::string_view data) {
  w.member("kind", "text");
  w.member("data", data);
}

// {"kind":"text","data":<data>}, written from the bytes as they are.
std::string text_frame_json(std::string_view data) {
  base::json::Writer w;
  w.begin_object();
  write_text_members(w, data);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::string to_json(const KavriFrame& frame) {
  base::json::Writer w;
  w.begin_object();
  std::visit(
      [&w](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, FrameOpen>) {
          w.member("kind", "open");
        } else if constexpr (std::is_same_v<F, FrameText>) {
          write_text_members(w, f.data);
        } else if constexpr (std::is_same_v<F, FrameBinary>) {
          w.member("kind", "binary");
          w.member("base64", f.base64);
        } else if constexpr (std::is_same_v<F, FrameClose>) {
          w.member("kind", "close");
          w.member("code", f.code);
          w.member("reason", f.reason);
        } else {
          w.member("kind", "error");
          w.member("message", f.message);
        }
      },
      frame);
  w.end_object();
  return std::move(w).take();
}

// ---------------------------------------------------------------------------
// The outbound queue.

namespace detail {
struct QueueState {
  std::mutex mutex;
  std::deque<Outbound> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Shared, so that a send takes it out of the lock with one count instead
  // of copying the function (and what it captured) for every frame.
  std::shared_ptr<const std::function<void()>> waker;
};

std::shared_ptr<const std::function<void()>> shared_waker(std::function<void()> waker) {
  if (!waker) return nullptr;
  return std::make_shared<const std::function<void()>>(std::move(waker));
}
}  // namespace detail

namespace {

void wipe_item(Outbound& item) {
  if (auto* t = std::get_if<Text>(&item)) base::wipe(t->text);
  if (auto* b = std::get_if<Binary>(&item)) base::wipe(b->bytes);
}

void close_receiving_side(detail::QueueState& state) {
  std::deque<Outbound> items;
  {
    std::lock_guard lock(state.mutex);
    state.receiver_gone = true;
    state.waker = nullptr;
    items.swap(state.items);
  }
  for (auto& item : items) wipe_item(item);
}

}  // namespace

OutboundQueue::OutboundQueue() : state_(std::make_shared<detail::QueueState>()) {}

OutboundQueue::~OutboundQueue() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    wake = state_->waker;
  }
  if (wake) (*wake)();
}

bool OutboundQueue::send(Outbound item) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) {
      wipe_item(item);
      return false;
    }
    state_->items.push_back(std::move(item));
    wake = state_->waker;
  }
  if (wake) (*wake)();
  return true;
}

std::optional<Outbound> OutboundQueue::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  Outbound item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

void OutboundQueue::set_waker(std::function<void()> waker) {
  auto shared = detail::shared_waker(std::move(waker));
  std::lock_guard lock(state_->mutex);
  state_->waker.swap(shared);
}

void OutboundQueue::close_receiver() { close_receiving_side(*state_); }

OutboundReceiver OutboundQueue::receiver() { return OutboundReceiver(state_); }

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    OutboundReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() {
  if (state_) close_receiving_side(*state_);
}

OutboundReceiver::Polled OutboundReceiver::poll() {
  Polled out;
  if (!state_) {
    out.ended = true;
    return out;
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->items.empty()) {
    out.item = std::move(state_->items.front());
    state_->items.pop_front();
  } else {
    out.ended = state_->sender_gone;
  }
  return out;
}

void OutboundReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  auto shared = detail::shared_waker(std::move(waker));
  std::lock_guard lock(state_->mutex);
  state_->waker.swap(shared);
}

// ---------------------------------------------------------------------------
// The hello rule.

namespace {

std::optional<nlohmann::json> parse_loose(std::string_view text) {
  // A member repeated in the page's text keeps its last value.
  // Its depth is judged after the parse (deeper_than), so none is set here.
  auto parsed = base::json::parse_keeping_last(text, std::numeric_limits<std::size_t>::max());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Nesting of arrays and objects, counted without recursion.
bool deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

constexpr std::size_t kMaxHelloDepth = 512;

}  // namespace

base::Expected<std::string, std::string> authorize_hello(std::string_view text, std::string_view password) {
  auto parsed = parse_loose(text);
  if (!parsed) return base::unexpected(std::string("the first frame isn't JSON"));
  if (!parsed->is_object()) return base::unexpected(std::string("the first frame isn't an object"));
  const auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") {
    return base::unexpected(std::string("the first frame isn't a hello"));
  }
  if (parsed->contains("routed") || parsed->contains("producer")) {
    return base::unexpected(std::string("the hello asks to be a hub"));
  }
  // Writing is recursive: a hello nested past what the strict reader takes
  // is refused rather than allowed to exhaust the stack.
  if (deeper_than(*parsed, kMaxHelloDepth)) {
    return base::unexpected(std::string("the hello couldn't be written"));
  }
  nlohmann::json auth = nlohmann::json::object();
  auth["kind"] = "password";
  auth["password"] = std::string(password);
  (*parsed)["auth"] = std::move(auth);
  std::string written;
  try {
    written = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    base::wipe(written);
    base::wipe((*parsed)["auth"]["password"].get_ref<std::string&>());
    return base::unexpected(std::string("the hello couldn't be written"));
  }
  base::wipe((*parsed)["auth"]["password"].get_ref<std::string&>());
  return written;
}

bool is_hello(std::string_view text) {
  // A JSON string can spell "hello" only as those five characters or with
  // an escape: text that has neither is no hello, and the relay of ordinary
  // frames skips the parse.
  if (text.find("hello") == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
  auto parsed = parse_loose(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto type = parsed->find("type");
  return type != parsed->end() && type->is_string() && type->get_ref<const std::string&>() == "hello";
}

// ---------------------------------------------------------------------------
// One connection.

namespace {

using Socket = websocket::stream<beast::tcp_stream>;

constexpr std::string_view kUnreachableMessage = "The project's agent runtime isn't answering.";
constexpr std::string_view kWentAway = "the runtime went away";
// A close frame we send is not waited on beyond this; the socket is then
// torn down.
constexpr std::chrono::seconds kCloseGrace{5};

// How the daemon side ended.
struct DaemonClosed {
  std::uint16_t code = 1005;
  std::string reason;
};
struct DaemonGone {};
using DaemonEnd = std::variant<DaemonClosed, DaemonGone>;

// The page's side of the connection; touched only on the connection's
// strand. Once `ended`, the page has had its last message and hears nothing
// more.
struct Page {
  explicit Page(platform::shell::Channel c) : channel(std::move(c)) {}
  platform::shell::Channel channel;
  bool ended = false;

  void emit(const KavriFrame& frame) const {
    if (!ended) channel.send_json(to_json(frame));
  }
  // A daemon's text frame, written straight from the bytes read.
  void emit_text(std::string_view data) const {
    if (!ended) channel.send_json(text_frame_json(data));
  }
  // The last message: the page hears nothing after it, and its channel is
  // let go at once (the reader may outlive the connection's loop).
  void end(const FrameClose& close) {
    emit(close);
    ended = true;
    channel = platform::shell::Channel(nullptr);
  }
};

// What the connection's loop waits on; touched only on the connection's
// strand.
struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;
  std::optional<DaemonEnd> daemon_end;
};

void wake(const std::shared_ptr<Mailbox>& mailbox) {
  mailbox->woken = true;
  mailbox->timer.cancel();
}

// The daemon's frames go to the page as they arrive, from this reader, on
// the connection's strand: they never wait behind a frame the loop is
// writing to the daemon. Only the end of the daemon side goes through the
// loop, which ends the connection.
asio::awaitable<void> read_daemon(std::shared_ptr<Socket> ws, std::shared_ptr<Mailbox> mailbox,
                                  std::shared_ptr<Page> page) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (true) {
    buffer.clear();
    co_await ws->async_read(buffer, token);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws->reason();
        DaemonClosed closed;
        if (reason.code != websocket::close_code::none) {
          closed.code = static_cast<std::uint16_t>(reason.code);
          closed.reason = std::string(reason.reason.data(), reason.reason.size());
        }
        mailbox->daemon_end.emplace(std::move(closed));
      } else {
        mailbox->daemon_end.emplace(DaemonGone{});
      }
      wake(mailbox);
      co_return;
    }
    if (page->ended) continue;
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (ws->got_text()) {
      page->emit_text(bytes);
    } else {
      page->emit(FrameBinary{base::base64_encode(bytes)});
    }
  }
}

// Sends a close frame and lets it finish on its own: the connection does not
// wait for the daemon's answer.
void close_without_waiting(const std::shared_ptr<Socket>& ws, websocket::close_reason reason) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseGrace;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->async_close(reason, [ws](beast::error_code) {});
}

// A close frame carries at most 123 bytes of reason: a longer one is cut at
// a character boundary for the daemon (the page still gets it whole).
websocket::close_reason close_reason_for(std::uint16_t code, std::string_view reason) {
  return websocket::close_reason(static_cast<websocket::close_code>(code), base::utf8_prefix(reason, 123));
}

void drop_socket(const std::shared_ptr<Socket>& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

class ProxyTask {
 public:
  ProxyTask(std::string url, base::SecretBytes password, OutboundReceiver receiver, platform::shell::Channel channel)
      : url_(std::move(url)),
        password_(std::move(password)),
        receiver_(std::move(receiver)),
        page_(std::make_shared<Page>(std::move(channel))) {}
  ~ProxyTask() { password_.clear(); }

  asio::awaitable<void> run() {
    const auto ex = co_await asio::this_coro::executor;
    auto ws = std::make_shared<Socket>(ex);
    auto mailbox = std::make_shared<Mailbox>(ex);

    const bool opened = co_await open(*ws);
    if (!opened) {
      page_->emit(FrameError{std::string(kUnreachableMessage)});
      end_with(FrameClose{1006, "unreachable"});
      co_return;
    }
    page_->emit(FrameOpen{});

    // Page items wake the loop from any thread; the flag is set on the strand.
    // A sender wakes the loop only when it is parked: while it relays, it
    // polls the queue again before it waits.
    receiver_.set_waker([ex, weak = std::weak_ptr<Mailbox>(mailbox), parked = parked_] {
      if (!parked->exchange(false)) return;
      asio::post(ex, [weak] {
        if (auto m = weak.lock()) wake(m);
      });
    });
    auto reader = read_daemon(ws, mailbox, page_);
    asio::co_spawn(ex, std::move(reader), asio::detached);

    co_await relay(ws, mailbox);
    receiver_.set_waker(nullptr);
    password_.clear();
  }

 private:
  asio::awaitable<bool> open(Socket& ws) {
    auto target = kavri_daemon::target::read(url_);
    if (!target) co_return false;
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await beast::get_lowest_layer(ws).async_connect(target->endpoint, token);
    if (ec) co_return false;
    co_await ws.async_handshake(target->host_header, target->path, token);
    co_return !ec;
  }

  // The page's last message. The queue's receiving side goes first, so that
  // a page that has seen the end can no longer queue frames on it.
  void end_with(FrameClose close) {
    receiver_ = OutboundReceiver();
    password_.clear();
    page_->end(close);
  }

  void on_daemon_end(DaemonEnd end) {
    if (auto* c = std::get_if<DaemonClosed>(&end)) {
      end_with(FrameClose{c->code, std::move(c->reason)});
      return;
    }
    end_with(FrameClose{1006, std::string(kWentAway)});
  }

  asio::awaitable<bool> write_frame(const std::shared_ptr<Socket>& ws, bool text, std::string_view data) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    ws->text(text);
    const auto buffer = asio::buffer(data.data(), data.size());
    co_await ws->async_write(buffer, token);
    if (ec) {
      drop_socket(ws);
      end_with(FrameClose{1006, std::string(kWentAway)});
      co_return false;
    }
    co_return true;
  }

  void refuse(const std::shared_ptr<Socket>& ws, const std::string& reason) {
    close_without_waiting(ws, close_reason_for(4401, reason));
    end_with(FrameClose{4401, reason});
  }

  asio::awaitable<bool> on_page(const std::shared_ptr<Socket>& ws, Outbound item) {
    if (auto* t = std::get_if<Text>(&item)) {
      if (!first_handled_) {
        first_handled_ = true;
        auto hello = authorize_hello(t->text, password_.view());
        password_.clear();
        base::wipe(t->text);
        if (!hello) {
          refuse(ws, hello.error());
          co_return false;
        }
        std::string written = std::move(*hello);
        const bool ok = co_await write_frame(ws, true, written);
        base::wipe(written);
        co_return ok;
      }
      if (is_hello(t->text)) {
        refuse(ws, "a second hello");
        co_return false;
      }
      co_return co_await write_frame(ws, true, t->text);
    }
    if (auto* b = std::get_if<Binary>(&item)) {
      if (!first_handled_) {
        first_handled_ = true;
        refuse(ws, "the first frame isn't a hello");
        co_return false;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
      co_return co_await write_frame(ws, false, bytes);
    }
    auto& close = std::get<Close>(item);
    close_without_waiting(ws, close_reason_for(close.code, close.reason));
    end_with(FrameClose{close.code, std::move(close.reason)});
    co_return false;
  }

  // Relays the page's queue to the daemon until either side ends. The end
  // of the daemon side is taken as soon as the loop sees it: nothing the
  // page queued after it could reach the daemon anyway.
  asio::awaitable<void> relay(std::shared_ptr<Socket> ws, std::shared_ptr<Mailbox> mailbox) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (true) {
      if (mailbox->daemon_end) {
        on_daemon_end(std::move(*mailbox->daemon_end));
        co_return;
      }
      auto polled = receiver_.poll();
      if (!polled.item && !polled.ended) {
        if (!mailbox->woken) {
          // Parked first, then one more look: an item queued in between
          // either is seen now or wakes the wait.
          parked_->store(true);
          polled = receiver_.poll();
          if (!polled.item && !polled.ended) {
            mailbox->timer.expires_at(asio::steady_timer::time_point::max());
            co_await mailbox->timer.async_wait(token);
            parked_->store(false);
            mailbox->woken = false;
            continue;
          }
          parked_->store(false);
        } else {
          mailbox->woken = false;
          continue;
        }
      }
      if (polled.item) {
        if (!co_await on_page(ws, std::move(*polled.item))) co_return;
        continue;
      }
      // Every sending end is gone and nothing was left queued.
      close_without_waiting(ws, websocket::close_reason(websocket::close_code::none));
      end_with(FrameClose{1000, ""});
      co_return;
    }
  }

  std::string url_;
  base::SecretBytes password_;
  OutboundReceiver receiver_;
  std::shared_ptr<Page> page_;
  bool first_handled_ = false;
  std::shared_ptr<std::atomic<bool>> parked_ = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> connection_body(std::string url, base::SecretBytes password, OutboundReceiver receiver,
                                      platform::shell::Channel channel) {
  ProxyTask connection(std::move(url), std::move(password), std::move(receiver), std::move(channel));
  co_await connection.run();
}

}  // namespace

asio::awaitable<void> run_connection(std::string url, base::SecretBytes password, OutboundReceiver receiver,
                                     platform::shell::Channel channel) {
  const auto ex = co_await asio::this_coro::executor;
  // The connection's reader and its loop share one socket: one strand.
  const asio::any_io_executor strand = asio::make_strand(ex);
  auto body = connection_body(std::move(url), std::move(password), std::move(receiver), std::move(channel));
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace kavri_daemon::proxy
