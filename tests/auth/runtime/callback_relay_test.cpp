/*
 * Checks over real loopback sockets how one sign-in callback URL is handed to the process waiting
 * for it. The fixture starts a relay and parks a background receive on its delivery channel. Tests
 * then call the library's forward() or speak the protocol by hand through a raw client. By hand
 * the order is fixed: a nonce goes out, the server's proof comes back, then length, URL and a
 * proof bound to the same nonce go out. Refusals show up as a closed connection and an empty
 * channel, success as the URL arriving there.
 */
#include "auth/runtime/callback_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "platform/fd.hpp"

namespace {

namespace relay = auth::runtime::callback_relay;
using namespace std::chrono_literals;

// The span borrows the string's memory, so the string must outlive every use of the result.
std::span<const std::uint8_t> callback_relay_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Pads the code with 'c' until the URL has exactly `total` bytes. For state "state-1" the part
// before the code is 49 bytes, so 16,384 adds 16,335 of them. A total that is not larger than that
// part, such as the default 0, adds a single 'c'.
std::string callback_with_state(std::string_view state, std::size_t total = 0) {
  std::string url = "tamsel-zorva://oauth/callback?state=" + std::string(state) + "&code=";
  url.append(total > url.size() ? total - url.size() : 1, 'c');
  return url;
}

// A blocking loopback TCP client whose every read waits at most `wait`.
class RawPeer {
 public:
  // `wait`: how long a read waits before giving up; it only ends a test that
  // would hang, so it is long.
  explicit RawPeer(std::uint16_t port, std::chrono::milliseconds wait = 60000ms) {
    fd_ = platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Seconds and microseconds must be split, since tv_usec has to stay below one million: 1500 ms
    // becomes 1 s and 500,000 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is kept as a flag instead of failing the test, because a refused connection
    // is what one test expects.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  // The relay may already have closed the connection. MSG_NOSIGNAL turns the resulting SIGPIPE,
  // which would end the test process, into an error that is dropped here; the tests judge by what
  // they read afterwards.
  void send(std::span<const std::uint8_t> data) { (void)!::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); }
  void send_length(std::uint32_t n) {
    // Most significant byte first: 16385 goes out as 0, 0, 64, 1.
    const std::uint8_t b[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    send(b);
  }
  // Exactly n bytes, or what came before the peer closed or the wait ended.
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    // TCP may hand over the bytes in pieces, so one recv is not enough for a whole proof.
    while (got < n) {
      const ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when nothing has arrived yet and the connection is open.
  bool nothing_to_read() {
    std::uint8_t b;
    // MSG_PEEK leaves an arrived byte in the queue, so a later read(32) still gets the proof
    // whole. An end of stream gives 0 and therefore counts as false.
    const ssize_t r = ::recv(fd_.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // True when the peer closed the connection (end of stream or reset).
  bool closed_by_peer() {
    std::uint8_t b;
    // Blocks until something happens. A received byte gives 1 and a timeout gives EAGAIN, both
    // false, so a true result also shows that no acknowledgement came before the close.
    const ssize_t r = ::recv(fd_.get(), &b, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  platform::Fd fd_;
  bool connected_ = false;
};

class CallbackRelayTest : public ::testing::Test {
 protected:
  CallbackRelayTest() : runtime_(base::Runtime::Options{2, {}}) {}
  // The relay goes first, so that a receiver still waiting learns it ended.
  ~CallbackRelayTest() override { relay_.reset(); }

  void start(std::string state = "state-1") {
    auto started = relay::CallbackRelay::start(runtime_.io_context(), std::move(state));
    ASSERT_TRUE(started) << started.error();
    relay_.emplace(std::move(started->relay));
    // The receiver is moved into the task, which waits on its own thread while the test acts as
    // the forwarding side.
    delivered_ = std::async(std::launch::async, [this, receiver = std::move(started->delivery)]() mutable {
      return runtime_.block_on(receiver.receive());
    });
  }
  // The registration carries the secret as hex text, while sign and verify take the decoded bytes.
  std::vector<std::uint8_t> key() const { return *base::hex_decode(relay_->registration().secret); }
  std::uint16_t port() const { return relay_->registration().port; }

  base::Expected<void, std::string> forward(std::string url, relay::RelayRegistration registration) {
    return runtime_.block_on(relay::forward(std::move(url), std::move(registration)));
  }
  // What the delivery channel carried within `wait` (none: nothing yet or
  // closed undelivered).
  std::optional<std::string> delivered(std::chrono::milliseconds wait) {
    if (delivered_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    // get() empties the future, so a test can take the outcome once.
    return delivered_.get();
  }
  // Waiting leaves the future intact, so delivered() can still be called later in the same test.
  bool nothing_delivered_yet() { return delivered_.wait_for(100ms) != std::future_status::ready; }

  // Steps 1 to 5 by hand; returns the nonce used.
  relay::Nonce handshake(RawPeer& peer) {
    relay::Nonce nonce{};
    nonce.fill(7);
    peer.send(nonce);
    const auto proof = peer.read(32);
    // The server's proof covers the nonce with an empty payload. It comes before any part of the
    // callback is sent, so a client can stop here if the relay does not hold the key.
    EXPECT_TRUE(relay::verify(key(), relay::kServerTag, nonce, {}, proof));
    return nonce;
  }

  base::Runtime runtime_;
  std::optional<relay::CallbackRelay> relay_;
  // A future from std::async blocks in its destructor until the task returns, and as the last
  // member it is destroyed first. The fixture's destructor must therefore have reset relay_
  // already, or this would wait for a receiver whose relay is still alive.
  std::future<std::optional<std::string>> delivered_;
};

TEST_F(CallbackRelayTest, ForwardDeliversOnceThenTheRelayIsGone) {
  start("state-1");
  const std::string url = callback_with_state("state-1");
  ASSERT_TRUE(forward(url, relay_->registration()));
  EXPECT_EQ(delivered(5s), url);
  // The relay stopped with its delivery: a later connection is refused.
  EXPECT_FALSE(RawPeer(port()).connected());
  auto again = forward(url, relay_->registration());
  EXPECT_FALSE(again);
}

TEST_F(CallbackRelayTest, ForwarderWithAWrongSecretDisclosesNothing) {
  // A stand-in relay that answers with a proof of another key and records
  // every byte it receives.
  platform::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into addr
  // for the registration below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  auto received = std::async(std::launch::async, [&] {
    platform::Fd conn(::accept(listener.get(), nullptr, nullptr));
    // Ends the recording loop after three silent seconds even if the forwarder keeps the
    // connection open, which is within the five seconds the test waits.
    timeval tv{3, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> all(64 * 1024);
    std::size_t got = 0;
    bool answered = false;
    while (true) {
      const ssize_t r = ::recv(conn.get(), all.data() + got, all.size() - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
      // Answers once, after the complete nonce has arrived, because the proof is computed over
      // those 32 bytes.
      if (!answered && got >= 32) {
        const std::vector<std::uint8_t> other_key(32, 9);
        const auto proof = relay::sign(other_key, relay::kServerTag, std::span<const std::uint8_t>(all.data(), 32), {});
        (void)!::send(conn.get(), proof.data(), proof.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
    all.resize(got);
    return all;
  });
  // The secret has the accepted form of 64 hex digits, so the refusal comes from the proof and not
  // from the input check.
  relay::RelayRegistration registration(ntohs(addr.sin_port), std::string(64, 'a'));
  auto out = forward(callback_with_state("s"), registration);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), relay::kProofRejected);
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(received.get().size(), 32u);  // the nonce, nothing of the callback
}

TEST_F(CallbackRelayTest, RefusedCallbacksCloseWithoutAckAndTheRelayKeepsListening) {
  start("state-1");
  const std::string right = callback_with_state("state-1");
  struct Case {
    std::string name;
    // Used when `url` is empty; otherwise the loop announces the URL's real size.
    std::uint32_t length;
    std::string url;
    bool good_proof;
  };
  const Case cases[] = {
      {"bad proof", static_cast<std::uint32_t>(right.size()), right, false},
      {"other state", 0, callback_with_state("state-2"), true},
      {"no state", 0, "tamsel-zorva://oauth/callback?code=x", true},
      {"not UTF-8", 0, right + "\xff", true},
      {"length 0", 0, "", true},
      {"length 16385", 16385, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(port());
    ASSERT_TRUE(peer.connected());
    const auto nonce = handshake(peer);
    // The two rows without a URL send a bare length and nothing after it, so the relay has to
    // refuse 0 and 16,385 on the prefix alone.
    const std::uint32_t length = c.url.empty() ? c.length : static_cast<std::uint32_t>(c.url.size());
    peer.send_length(length);
    if (!c.url.empty()) {
      peer.send(callback_relay_bytes(c.url));
      auto proof = relay::sign(key(), relay::kCallbackTag, nonce, callback_relay_bytes(c.url));
      // Flipping one bit keeps the proof at its full length, so just the comparison can fail.
      if (!c.good_proof) proof[0] ^= 1;
      peer.send(proof);
    }
    EXPECT_TRUE(peer.closed_by_peer());
  }
  EXPECT_TRUE(nothing_delivered_yet());
  // A URL of exactly 16,384 bytes is accepted by both sides.
  const std::string longest = callback_with_state("state-1", relay::kMaxPayloadBytes);
  ASSERT_EQ(longest.size(), 16384u);
  ASSERT_TRUE(forward(longest, relay_->registration()));
  EXPECT_EQ(delivered(5s), longest);
}

TEST_F(CallbackRelayTest, IdlePeersLoseTheirSlotsAfterTheDeadline) {
  start("state-1");
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawPeer>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A ninth is not taken into checking while the eight hold the slots: its
  // nonce stays unanswered until they lose theirs.
  RawPeer ninth(port());
  relay::Nonce nonce{};
  nonce.fill(7);
  ninth.send(nonce);
  EXPECT_TRUE(ninth.nothing_to_read());
  // Each is closed by the relay (a read that ran out of time would not be
  // an end of stream).
  for (auto& peer : idle) EXPECT_TRUE(peer->closed_by_peer());
  EXPECT_TRUE(relay::verify(key(), relay::kServerTag, nonce, {}, ninth.read(32)));
  ASSERT_TRUE(forward(callback_with_state("state-1"), relay_->registration()));
  EXPECT_EQ(delivered(5s), callback_with_state("state-1"));
}

TEST_F(CallbackRelayTest, ReleasingTheRelayClosesTheDeliveryAndBadInputIsRefused) {
  start("state-1");
  // Copied first, since relay_ is empty after the reset and the old port and secret are still
  // needed for the forward that must fail.
  const relay::RelayRegistration registration = relay_->registration();
  relay_.reset();
  EXPECT_EQ(delivered(5s), std::nullopt);
  EXPECT_FALSE(forward(callback_with_state("state-1"), registration));

  EXPECT_FALSE(relay::CallbackRelay::start(runtime_.io_context(), ""));
  EXPECT_FALSE(relay::CallbackRelay::start(runtime_.io_context(), std::string(16385, 's')));
  const relay::RelayRegistration good(1, std::string(64, 'a'));
  // Each row breaks one rule: empty URL, one byte over the limit, no state, port 0, a 63-digit
  // secret, a digit that is not hex. Expecting kInvalidInput tells these apart from a failed
  // connection.
  const struct {
    std::string url;
    relay::RelayRegistration registration;
  } bad[] = {
      {"", good},
      {callback_with_state("s", 16385), good},
      {"tamsel-zorva://oauth/callback?code=x", good},
      {callback_with_state("s"), relay::RelayRegistration(0, std::string(64, 'a'))},
      {callback_with_state("s"), relay::RelayRegistration(1, std::string(63, 'a'))},
      {callback_with_state("s"), relay::RelayRegistration(1, std::string(64, 'g'))},
  };
  for (const auto& row : bad) {
    auto out = forward(row.url, row.registration);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), relay::kInvalidInput);
  }
}

TEST(CallbackRelayProof, MessageLayout) {
  const relay::Nonce nonce{};
  const auto message = relay::proof_message(relay::kAckTag, nonce, callback_relay_bytes("ab"));
  // The tag field takes 36 bytes, the nonce 32, the payload length 4 and the payload 2, 74 in all.
  // Index 71 is the last length byte and holds 2, which fixes the big-endian order; the payload
  // starts at 72.
  ASSERT_EQ(message.size(), 36u + 32 + 4 + 2);
  EXPECT_EQ(message.data()[35], 0);
  EXPECT_EQ(message.data()[36 + 32 + 3], 2);
  EXPECT_EQ(message.data()[36 + 32 + 4], 'a');
}

}  // namespace
