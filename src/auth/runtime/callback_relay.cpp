/*
 * Carries one sign-in callback URL between two processes over a loopback TCP connection, with an
 * HMAC proof at each stage. On the relay side, start spawns an accept loop, which spawns one task
 * per connection; the first task to check a callback and write its acknowledgement puts the URL
 * into Delivery, where the receiver's coroutine picks it up. The forwarding side runs the same
 * exchange mirrored, so the field order, tags and signed bytes must match on both. RelayState
 * belongs to one strand and needs no lock, while Delivery has a mutex because its receiver may run
 * on another executor.
 */
#include "auth/runtime/callback_relay.hpp"

#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "auth/core.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace auth::runtime::callback_relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// ---------------------------------------------------------------------------
// Proofs.

base::SecretBytes proof_message(std::string_view tag, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> payload) {
  base::SecretBytes message;
  message.append(tag);
  // The zero byte marks where the tag ends, so a tag that is a prefix of another cannot produce
  // the same input.
  const std::uint8_t zero = 0;
  message.append(std::span<const std::uint8_t>(&zero, 1));
  message.append(nonce);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Written byte by byte so that the result does not depend on the machine's byte order. A payload
  // of 300 bytes gives 00 00 01 2C; the empty payload of the server proof gives four zero bytes.
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  message.append(std::span<const std::uint8_t>(length, 4));
  message.append(payload);
  return message;
}

Proof sign(std::span<const std::uint8_t> key, std::string_view tag, std::span<const std::uint8_t> nonce,
           std::span<const std::uint8_t> payload) {
  base::SecretBytes message = proof_message(tag, nonce, payload);
  return base::hmac_sha256(key, message.span());
}

// Recomputes the proof from the caller's own key, tag, nonce and payload, so a proof made for
// another stage or another connection's nonce does not match.
base::Expected<void, std::string_view> verify(std::span<const std::uint8_t> key, std::string_view tag,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> proof) {
  const Proof expected = sign(key, tag, nonce, payload);
  if (!base::constant_time_equal(expected, proof)) return base::unexpected(kProofRejected);
  return {};
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The delivery channel.

struct Delivery {
  std::mutex mutex;
  std::optional<std::string> url;
  bool closed = false;  // the sending side is done (delivered or not)
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::any_io_executor waiter_executor;
  // Weak because RelayState owns the Delivery; a strong pointer back would form a cycle and
  // neither would be freed.
  std::weak_ptr<RelayState> relay;

  ~Delivery() {
    if (url) base::wipe(*url);
  }

  // Sends once; later sends and closes are ignored.
  void finish(std::optional<std::string> value) {
    std::unique_lock lock(mutex);
    if (closed) {
      if (value) base::wipe(*value);
      return;
    }
    closed = true;
    url = std::move(value);
    wake(lock);
  }

  // Resumes a waiting receiver, if there is one. It is called with the lock held and gives it up
  // before posting, since the resumed coroutine takes the same mutex. With no waiter yet, the
  // closed flag stays behind and the receiver notices it when it registers.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    auto executor = waiter_executor;
    lock.unlock();
    auto resume = [h = std::move(handler)]() mutable { std::move(h)(); };
    // Posted rather than called, so the receiver continues on its own executor and not inside
    // finish on the relay's strand.
    asio::post(executor, std::move(resume));
  }
};

// ---------------------------------------------------------------------------
// The relay's shared state; touched only on its strand.

struct RelayState {
  explicit RelayState(Strand s) : strand(s), acceptor(s), slot_freed(s) {}

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer slot_freed;  // woken whenever a connection task ends
  std::shared_ptr<const base::SecretBytes> key;
  std::string expected_state;
  std::shared_ptr<Delivery> delivery;
  std::list<std::shared_ptr<tcp::socket>> connections;
  std::size_t running = 0;
  bool stopped = false;
  bool acknowledging = false;
};

namespace {

// Ends the relay (on its strand): no more connections, every open one
// closed, the delivery channel closed unless it was used.
void stop_on_strand(const std::shared_ptr<RelayState>& st) {
  // Several paths end here: a delivery, a failed accept, the release of either handle. The flag
  // makes the later ones do nothing.
  if (st->stopped) return;
  st->stopped = true;
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  // Closing makes each pending read or write complete with an error, so the connection tasks run
  // to their own cleanup. Those completions are queued, not run inside this loop, so the list does
  // not change while it is walked.
  for (auto& socket : st->connections) socket->close(ignored);
  st->slot_freed.cancel();
  st->delivery->finish(std::nullopt);
}

// Callable from any thread: it touches no relay state itself but posts the stop to the strand. The
// lambda's shared pointer keeps the state alive until the stop has run.
void stop_from_anywhere(const std::weak_ptr<RelayState>& weak) {
  auto st = weak.lock();
  if (!st) return;
  asio::post(st->strand, [st] { stop_on_strand(st); });
}

// The destructor wipes the URL on each exit path. Declaring it also means there is no implicit
// move, so returning a Candidate copies the URL, and the original and the copy each wipe
// themselves.
struct Candidate {
  Nonce nonce{};
  std::string url;
  ~Candidate() { base::wipe(url); }
};

// Steps 1 to 5 of one connection and the checks.
asio::awaitable<base::Expected<Candidate, std::string>> receive(tcp::socket& socket, std::span<const std::uint8_t> key,
                                                                std::string_view expected_state) {
  boost::system::error_code ec;
  // The token holds a reference to ec, and each operation overwrites it, so ec has to be tested
  // after every await before the next one starts.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Candidate candidate;
  co_await asio::async_read(socket, asio::buffer(candidate.nonce), token);
  if (ec) co_return base::unexpected(ec.message());
  // The relay proves itself first, over the peer's nonce and an empty payload, because the
  // forwarder sends its URL only after checking this proof.
  const Proof server = sign(key, kServerTag, candidate.nonce, {});
  co_await asio::async_write(socket, asio::buffer(server), token);
  if (ec) co_return base::unexpected(ec.message());
  std::array<std::uint8_t, 4> length{};
  co_await asio::async_read(socket, asio::buffer(length), token);
  if (ec) co_return base::unexpected(ec.message());
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  // Checked before the buffer is allocated, so a peer without the key cannot make the relay
  // reserve more than 16384 bytes. 00 00 40 00 is 16384 and passes; 00 00 40 01 is refused.
  if (n < 1 || n > kMaxPayloadBytes) co_return base::unexpected(std::string(kInvalidInput));
  base::SecretBytes url(n);
  co_await asio::async_read(socket, asio::buffer(url.data(), url.size()), token);
  if (ec) co_return base::unexpected(ec.message());
  Proof proof{};
  co_await asio::async_read(socket, asio::buffer(proof), token);
  if (ec) co_return base::unexpected(ec.message());
  // The proof comes before any parsing: the URL bytes are not interpreted until the sender has
  // shown that it knows the key.
  if (!verify(key, kCallbackTag, candidate.nonce, url.span(), proof)) {
    co_return base::unexpected(std::string(kProofRejected));
  }
  if (!base::valid_utf8(url.view())) co_return base::unexpected(std::string(kInvalidInput));
  auto state = core::callback_route_state(url.view());
  if (!state) co_return base::unexpected(std::string(kInvalidInput));
  // A valid proof is not enough; the state inside the URL must also equal the one given to start,
  // which ties the callback to this attempt.
  const bool same = *state == expected_state;
  base::wipe(*state);
  if (!same) co_return base::unexpected(std::string(kProofRejected));
  candidate.url.assign(url.view());
  co_return candidate;
}

asio::awaitable<void> connection_task(std::shared_ptr<RelayState> st, std::shared_ptr<tcp::socket> socket) {
  // List iterators stay valid while other connections are added and removed, so the entry can be
  // erased at the end of the task.
  const auto entry = st->connections.insert(st->connections.end(), socket);
  // The peer gets a bounded time to send its whole callback.
  asio::steady_timer deadline(st->strand);
  deadline.expires_after(kConnectionDeadline);
  // A cancelled wait arrives with an error and leaves the socket alone. On expiry the close makes
  // the read in progress fail, which is how receive gets out of waiting for a silent peer.
  auto close_late = [socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  };
  deadline.async_wait(std::move(close_late));

  auto candidate = co_await receive(*socket, st->key->span(), st->expected_state);
  deadline.cancel();

  // The relay may have stopped while receive was suspended, so the flag is tested again here and
  // after each later await.
  if (candidate && !st->stopped) {
    // One acknowledgement at a time, so that at most one callback is
    // delivered.
    while (st->acknowledging && !st->stopped) {
      asio::steady_timer pause(st->strand);
      pause.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ignored;
      auto token = asio::redirect_error(asio::use_awaitable, ignored);
      co_await pause.async_wait(token);
    }
    if (!st->stopped) {
      // The flag covers the write below, during which other tasks on the strand can run. If this
      // write fails the flag drops again, and another connection that passed the checks gets its
      // turn.
      st->acknowledging = true;
      // Signing the nonce together with the URL tells the forwarder that this exact callback
      // arrived, not merely that something did.
      const Proof ack = sign(st->key->span(), kAckTag, candidate->nonce, bytes_of(candidate->url));
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await asio::async_write(*socket, asio::buffer(ack), token);
      st->acknowledging = false;
      if (!ec && !st->stopped) {
        // The URL goes in before the stop, because stopping finishes the channel with nothing and
        // only the first finish counts.
        st->delivery->finish(std::move(candidate->url));
        stop_on_strand(st);
      }
    }
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  st->connections.erase(entry);
  // Balances the increment made by the accept loop. The cancel that follows wakes that loop if it
  // is waiting for a free slot.
  --st->running;
  st->slot_freed.cancel();
}

asio::awaitable<void> listening_task(std::shared_ptr<RelayState> st) {
  while (!st->stopped) {
    if (st->running >= kMaxConnections) {
      // The timer serves as a signal: it is set to a time that never comes and ends only by
      // cancel. With 8 connections running, a ninth peer waits in the listen queue until one task
      // ends; the loop then tests both conditions afresh.
      st->slot_freed.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      auto token = asio::redirect_error(asio::use_awaitable, ignored);
      co_await st->slot_freed.async_wait(token);
      continue;
    }
    tcp::socket socket(st->strand);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await st->acceptor.async_accept(socket, token);
    if (ec || st->stopped) break;
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !is_loopback(peer.address())) {
      socket.close(peer_ec);
      continue;
    }
    // Counted here and not in the task, which may start later; otherwise the loop could accept
    // past the limit before the new tasks had run.
    ++st->running;
    asio::co_spawn(st->strand, connection_task(st, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
  }
  // Also reached when accepting fails, so that a waiting receiver is told the channel closed
  // instead of waiting on a dead listener.
  stop_on_strand(st);
}

}  // namespace

// ---------------------------------------------------------------------------
// The receiving end.

DeliveryReceiver& DeliveryReceiver::operator=(DeliveryReceiver&& other) noexcept {
  if (this != &other) {
    release();
    delivery_ = std::move(other.delivery_);
  }
  return *this;
}

DeliveryReceiver::~DeliveryReceiver() { release(); }

void DeliveryReceiver::release() noexcept {
  if (!delivery_) return;
  std::weak_ptr<RelayState> relay;
  {
    // The lock must be gone before the pointer is reset below, since that may destroy the Delivery
    // and its mutex.
    std::lock_guard lock(delivery_->mutex);
    relay = delivery_->relay;
    delivery_->waiter.reset();
  }
  delivery_.reset();
  stop_from_anywhere(relay);
}

asio::awaitable<std::optional<std::string>> DeliveryReceiver::receive() {
  // A copy of its own keeps the shared state alive across the suspension, even if the receiver
  // object is moved from or released meanwhile.
  auto delivery = delivery_;
  if (!delivery) co_return std::nullopt;
  auto fallback = co_await asio::this_coro::executor;
  // Registers the coroutine's handler under the mutex and then looks at closed. Under the same
  // lock, a finish either comes first and is seen here, or comes later and finds the waiter, so no
  // wake-up is lost.
  auto initiation = [delivery, fallback](auto handler) {
    std::unique_lock lock(delivery->mutex);
    delivery->waiter_executor = asio::get_associated_executor(handler, fallback);
    delivery->waiter.emplace(std::move(handler));
    if (delivery->closed) delivery->wake(lock);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  std::lock_guard lock(delivery->mutex);
  std::optional<std::string> url = std::move(delivery->url);
  delivery->url.reset();
  co_return url;
}

// ---------------------------------------------------------------------------
// The relay.

base::Expected<CallbackRelay::Started, std::string> CallbackRelay::start(asio::io_context& io,
                                                                         std::string expected_state) {
  // An empty state is refused because the comparison with the callback's state would then tie it
  // to nothing.
  if (expected_state.empty() || expected_state.size() > kMaxPayloadBytes) {
    return base::unexpected(std::string(kInvalidInput));
  }
  auto st = std::make_shared<RelayState>(asio::make_strand(asio::any_io_executor(io.get_executor())));
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; local_endpoint then tells which one goes into the
  // registration.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  st->acceptor.open(endpoint.protocol(), ec);
  if (!ec) st->acceptor.bind(endpoint, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = st->acceptor.local_endpoint(ec);
  if (ec) return base::unexpected(ec.message());

  base::SecretBytes drawn(kKeyBytes);
  if (!base::random::fill(drawn.span())) {
    st->acceptor.close(ec);
    return base::unexpected(std::string(kRandomnessUnavailable));
  }
  // The 32 key bytes become 64 hexadecimal digits. This has to happen before the key is moved into
  // the shared state.
  RelayRegistration registration(bound.port(), base::hex_encode(drawn.span()));
  st->key = std::make_shared<const base::SecretBytes>(std::move(drawn));
  st->expected_state = std::move(expected_state);
  st->delivery = std::make_shared<Delivery>();
  st->delivery->relay = st;

  // Key, expected state and delivery are set before this point, because the task may start at once
  // on another thread that runs the io_context.
  asio::co_spawn(st->strand, listening_task(st), asio::detached);
  DeliveryReceiver receiver(st->delivery);
  return Started{CallbackRelay(std::move(registration), std::move(st)), std::move(receiver)};
}

CallbackRelay& CallbackRelay::operator=(CallbackRelay&& other) noexcept {
  if (this != &other) {
    // Dropping the old pointer alone would not end the old relay: its tasks hold the state
    // themselves and would go on listening.
    stop();
    registration_ = std::move(other.registration_);
    state_ = std::move(other.state_);
  }
  return *this;
}

CallbackRelay::~CallbackRelay() { stop(); }

void CallbackRelay::stop() noexcept {
  if (!state_) return;
  stop_from_anywhere(state_);
  state_.reset();
}

// ---------------------------------------------------------------------------
// The forwarder.

namespace {

// Runs the peer's half of the exchange. Its arguments are taken by value so that they live in the
// coroutine frame, and the caller starts it on a strand so that the deadline's close cannot run at
// the same time as the exchange.
asio::awaitable<base::Expected<void, std::string>> forward_on_strand(std::string url, std::uint16_t port,
                                                                     std::shared_ptr<base::SecretBytes> key,
                                                                     Nonce nonce) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer deadline(executor);
  deadline.expires_after(kForwardDeadline);
  auto give_up = [socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  };
  deadline.async_wait(std::move(give_up));

  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const tcp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"), port);
  // Shared exit for a failed socket operation. When the deadline has closed the socket, the
  // pending operation fails and its error text is what the caller gets.
  auto fail = [&]() {
    deadline.cancel();
    base::wipe(url);
    return base::unexpected(ec.message());
  };
  co_await socket->async_connect(relay, token);
  if (ec) co_return fail();
  co_await asio::async_write(*socket, asio::buffer(nonce), token);
  if (ec) co_return fail();
  Proof proof{};
  co_await asio::async_read(*socket, asio::buffer(proof), token);
  if (ec) co_return fail();
  // Until this passes only the nonce has been sent, so another process that holds the port learns
  // nothing of the callback.
  if (!verify(key->span(), kServerTag, nonce, {}, proof)) {
    deadline.cancel();
    base::wipe(url);
    co_return base::unexpected(std::string(kProofRejected));
  }
  const auto n = static_cast<std::uint32_t>(url.size());
  const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const Proof callback = sign(key->span(), kCallbackTag, nonce, bytes_of(url));
  // Length, URL and proof leave in one write; a URL of 300 bytes makes a frame of 4 + 300 + 32 =
  // 336 bytes.
  base::SecretBytes frame;
  frame.append(length);
  frame.append(url);
  frame.append(callback);
  co_await asio::async_write(*socket, asio::buffer(frame.data(), frame.size()), token);
  if (ec) co_return fail();
  // A relay that refuses the callback closes the connection without a reply, so a refusal shows up
  // here as a read error rather than as a rejected proof.
  co_await asio::async_read(*socket, asio::buffer(proof), token);
  if (ec) co_return fail();
  deadline.cancel();
  // The acknowledgement is computed over the URL, so it has to be verified before the URL is
  // wiped.
  auto verified = verify(key->span(), kAckTag, nonce, bytes_of(url), proof);
  base::wipe(url);
  boost::system::error_code ignored;
  socket->close(ignored);
  if (!verified) co_return base::unexpected(std::string(kProofRejected));
  co_return base::Expected<void, std::string>{};
}

}  // namespace

asio::awaitable<base::Expected<void, std::string>> forward(std::string callback_url, RelayRegistration registration) {
  const auto invalid = base::unexpected(std::string(kInvalidInput));
  if (callback_url.empty() || callback_url.size() > kMaxPayloadBytes || registration.port == 0 ||
      registration.secret.size() != 2 * kKeyBytes) {
    base::wipe(callback_url);
    co_return invalid;
  }
  // Applies the relay's own route check up front, so a URL it would refuse for its form is never
  // sent. The state value itself is not needed here and is wiped.
  if (auto state = core::callback_route_state(callback_url); !state) {
    base::wipe(callback_url);
    co_return invalid;
  } else {
    base::wipe(*state);
  }
  auto decoded = base::hex_decode(registration.secret);
  if (!decoded || decoded->size() != kKeyBytes) {
    if (decoded) base::wipe(*decoded);
    base::wipe(callback_url);
    co_return invalid;
  }
  auto key = std::make_shared<base::SecretBytes>(std::span<const std::uint8_t>(*decoded));
  base::wipe(*decoded);
  // A fresh nonce for each forward keeps proofs recorded from an earlier connection from matching
  // this one.
  Nonce nonce{};
  if (!base::random::fill(nonce)) {
    base::wipe(callback_url);
    co_return base::unexpected(std::string(kRandomnessUnavailable));
  }
  auto executor = co_await asio::this_coro::executor;
  // The caller's executor may be served by several threads; the strand puts the exchange and its
  // deadline handler in sequence.
  auto strand = asio::make_strand(executor);
  auto task = forward_on_strand(std::move(callback_url), registration.port, key, nonce);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace auth::runtime::callback_relay
