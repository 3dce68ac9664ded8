// 4 KiB text frames echoed by a Boost.Beast echo server inside this program,
// 64 frames in flight, by two clients in the same run:
//
//   direct  a Beast WebSocket client straight to the echo server
//   proxy   the page's road: the real connect and send command bodies, the
//           proxy task, and a channel sink standing in for the page
//
// Each iteration echoes one batch through each. Counters: frames per second
// of both and their ratio (proxy_ratio, target at least 0.8), the median and
// p99 round trip of one frame in microseconds for both, and the ratio of the
// p99s (p99_ratio = proxy p99 / direct p99, target at most 1.5).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"
#include "kavri_daemon/daemon.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Times the same batch through two clients that share one echo server and one two-thread runtime.
// Each client draws sequence numbers from a Batch, sends them as numbered frames and hands each
// returning number back to the Batch, which turns it into a round trip time and says when the last
// one is in. The direct client paces itself with a coroutine pair on a strand, while the proxy
// client lets each echo trigger the next send. A client must be connected before its first batch,
// and the benchmark function pools the samples of all iterations before it computes the counters.
constexpr std::size_t kFrameBytes = 4096;
constexpr std::size_t kInFlight = 64;
// Frames per client and iteration: 4096 frames of 4096 bytes make 16 MiB each way. It must stay
// below 100,000,000, because a frame has room for eight digits of sequence number.
constexpr std::size_t kBatch = 4096;

// ---------------------------------------------------------------------------
// The echo server: every message goes back as it came.

class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which is then read back for the clients. The acceptor
  // is already listening when the constructor returns, so a client may connect before the thread
  // has reached its first accept. The accept loop is spawned before the thread starts, as run()
  // would return at once with no work queued.
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // The stop makes run() return although an accept is still pending. The join must come before
    // the members are destroyed, since the thread uses io_ and the coroutines running on it.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      beast::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so the loop goes straight back to accepting and
      // both clients can stay connected at once. One thread runs io_, so these coroutines need no
      // strand.
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  // The coroutine owns the socket through its by-value parameter, and the connection ends with it.
  // A failed handshake leaves ec set, so the loop is never entered.
  static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await ws.async_accept(token);
    beast::flat_buffer buffer;
    while (!ec) {
      // async_read appends to the buffer, so without the clear each echo would carry the earlier
      // messages too.
      buffer.clear();
      co_await ws.async_read(buffer, token);
      if (ec) break;
      // Copies the text or binary type of the message just read; otherwise the reply would keep
      // the type the stream had before.
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), token);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A frame carrying its sequence number in its first eight characters.
std::string frame(std::size_t seq) {
  char head[16];
  // Zero padding keeps the width fixed: 42 becomes "00000042", followed by 4088 letters x. Neither
  // digits nor x need escaping in JSON, so the number can be read straight out of the proxy's JSON
  // text.
  std::snprintf(head, sizeof head, "%08zu", seq);
  std::string text(kFrameBytes, 'x');
  std::copy(head, head + 8, text.begin());
  return text;
}
// Reads the number back: "00000042xxx" gives 42. A text that is too short or has a non-digit among
// its first eight characters gives none, which is how the hello is told apart from a numbered
// frame.
std::optional<std::size_t> seq_of(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  std::size_t seq = 0;
  for (char c : text.substr(0, 8)) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::size_t>(c - '0');
  }
  return seq;
}

// One batch's bookkeeping, shared by the sending and the receiving side.
struct Batch {
  // Guards the fields below, as the proxy's echoes and sends may touch them from several runtime
  // threads.
  std::mutex mutex;
  std::condition_variable done_cv;
  // Sized in full up front, so that a sequence number is a direct index and nothing is reallocated
  // during timing.
  std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(kBatch);
  std::vector<double> rtt_us;
  std::size_t sent = 0;
  std::size_t received = 0;
  bool done = false;

  // The next sequence number to send, or none once the batch is all sent.
  std::optional<std::size_t> take() {
    std::lock_guard lock(mutex);
    if (sent == kBatch) return std::nullopt;
    // The clock starts before the frame is built and queued, so the round trip includes that work.
    // Calls hand out 0 to 4095 in order, and the next one gets none.
    sent_at[sent] = Clock::now();
    return sent++;
  }
  // Records an echo; true when the batch is complete.
  bool echoed(std::size_t seq) {
    // Read before locking, so that waiting for the mutex does not count as round trip time.
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    // Guards the index into sent_at; a number outside the batch is neither timed nor counted.
    if (seq >= kBatch) return false;
    rtt_us.push_back(std::chrono::duration<double, std::micro>(now - sent_at[seq]).count());
    if (++received == kBatch) {
      done = true;
      done_cv.notify_all();
      return true;
    }
    return false;
  }
  void wait() {
    std::unique_lock lock(mutex);
    // The flag is checked under the lock, so a batch that finished before this call returns at
    // once.
    done_cv.wait(lock, [&] { return done; });
  }
};

// ---------------------------------------------------------------------------
// Direct: one Beast client, one reader and one writer on a strand.

class DirectClient {
 public:
  DirectClient(base::Runtime& rt, std::uint16_t port) : strand_(asio::make_strand(rt.executor())) {
    auto opened = rt.block_on(open(port));
    if (!opened) throw std::runtime_error("the echo server refused the direct client");
  }

  // Echoes one batch.
  void run(base::Runtime& rt, Batch& batch) { rt.block_on(run_batch(&batch)); }

 private:
  asio::awaitable<bool> open(std::uint16_t port) {
    // The stream is built on the strand, so its handlers run there, as a Beast stream requires
    // when one read and one write overlap.
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(strand_);
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await beast::get_lowest_layer(*ws_).async_connect({asio::ip::make_address("127.0.0.1"), port}, token);
    if (ec) co_return false;
    co_await ws_->async_handshake("127.0.0.1:" + std::to_string(port), "/ws", token);
    co_return !ec;
  }

  asio::awaitable<void> run_batch(Batch* batch) {
    auto inner = batch_on_strand(batch);
    // Runs the batch on the strand that its reader also uses, so the two can share plain counters
    // without a lock, and resumes here once the batch has ended.
    co_await asio::co_spawn(strand_, std::move(inner), asio::use_awaitable);
  }

  asio::awaitable<void> batch_on_strand(Batch* batch) {
    // Serves as a wake-up signal, not a clock: it is set to never expire, and the reader cancels
    // it to resume the writer.
    asio::steady_timer window(strand_);
    std::size_t in_flight = 0;
    bool reading_done = false;
    // The lambda captures this function's locals by reference, and its coroutine reaches them
    // through the lambda object. Both must therefore outlive the reader, which the last loop of
    // this function ensures.
    auto reader = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      beast::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      while (true) {
        buffer.clear();
        co_await ws_->async_read(buffer, token);
        if (ec) break;
        const std::string text = beast::buffers_to_string(buffer.data());
        // An echo frees one place in the window. The count changes before the cancel, so the woken
        // writer finds its condition already false.
        --in_flight;
        window.cancel();
        if (auto seq = seq_of(text); seq && batch->echoed(*seq)) break;
      }
      // Set on a read error as well as at the end of the batch, so that the writer never waits for
      // a reader that has gone.
      reading_done = true;
      window.cancel();
    };
    auto read_task = reader();
    asio::co_spawn(strand_, std::move(read_task), asio::detached);

    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    ws_->text(true);
    while (true) {
      // At 64 unanswered frames the writer sleeps until an echo brings the count to 63. The
      // condition is tested again after each wake-up, and the strand lets no echo slip in between
      // the test and the wait.
      while (in_flight >= kInFlight && !reading_done) {
        window.expires_at(asio::steady_timer::time_point::max());
        co_await window.async_wait(token);
      }
      if (reading_done) break;
      const auto seq = batch->take();
      if (!seq) break;
      const std::string text = frame(*seq);
      // Counted before the write, because the echo can be read before the write's completion
      // resumes this coroutine; counting afterwards could take the unsigned counter below zero.
      ++in_flight;
      co_await ws_->async_write(asio::buffer(text), token);
      if (ec) break;
    }
    // All frames are sent, but up to 64 echoes may be outstanding. Leaving now would destroy the
    // locals that the detached reader still uses.
    while (!reading_done) {
      window.expires_at(asio::steady_timer::time_point::max());
      co_await window.async_wait(token);
    }
  }

  asio::any_io_executor strand_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
};

// ---------------------------------------------------------------------------
// Proxy: the command bodies and a channel sink.

namespace commands = kavri_daemon::commands;

// (Arguments are named before each co_await: GCC 12 destroys a braced
// temporary inside a co_await expression twice.)
class ProxyClient : public platform::shell::ChannelSink {
 public:
  ProxyClient(base::Runtime& rt, std::uint16_t port, const std::filesystem::path& clients)
      : rt_(rt), daemons_(std::make_shared<kavri_daemon::KavriDaemons>()) {
    const std::filesystem::path root = clients.parent_path() / "project";
    // The same key files the daemon entry below and goes into the connect request, so the two must
    // agree.
    key_ = kavri_daemon::project_key(root);
    auto lease = kavri_daemon::Lease::hold(clients, rt.executor());
    if (!lease) throw std::runtime_error("no lease: " + lease.error().message);
    // Enters a daemon whose address is the echo server, so the command bodies run against it. The
    // lease moves into the entry and lives as long as it does.
    daemons_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
      map.emplace(key_,
                  kavri_daemon::Daemon{root, "127.0.0.1:" + std::to_string(port),
                                       base::SecretBytes::from_string("bench-password"), clients, std::move(*lease)});
    });
  }

  // The argument must be a shared pointer to this very object: the channel shares ownership of its
  // sink. Call this once before run(), since it sets the connection id that sends and close() use.
  void open(std::shared_ptr<ProxyClient> self) {
    auto connected = rt_.block_on(connect(context(), key_, platform::shell::Channel(std::move(self))));
    if (!connected) throw std::runtime_error("connect failed: " + connected.error().message);
    id_ = connected->connection_id;
    // The hello comes back from the echo server as the first text.
    std::unique_lock lock(mutex_);
    // A full round trip before any timing shows that both directions work. No batch is set yet, so
    // send() takes the echo as the hello.
    auto hello = rt_.block_on(send_text(context(), id_, R"({"type":"hello"})"));
    if (!hello) throw std::runtime_error("the hello was refused");
    cv_.wait(lock, [&] { return hello_echoed_; });
  }

  // Ends the connection; the proxy task lets go of this sink.
  void close() { (void)rt_.block_on(disconnect(context(), id_)); }

  void run(Batch& batch) {
    // Must come before the first send, because send_next() and the arriving echoes find the batch
    // through this pointer.
    batch_.store(&batch);
    // Fills the window with 64 frames. From then on each echo sends one more from send(), which
    // holds the number in flight at 64 until the batch has no numbers left.
    for (std::size_t i = 0; i < kInFlight; ++i) send_next();
    batch.wait();
    // The batch is a local of the caller, so the pointer must not outlast this call.
    batch_.store(nullptr);
  }

  bool send(std::string json_text) override {
    // {"kind":"text","data":"<text>"}
    constexpr std::string_view prefix = R"({"kind":"text","data":")";
    // Messages of another kind are accepted and ignored. For a text, the frame's digits start
    // right after the prefix.
    if (!std::string_view(json_text).starts_with(prefix)) return true;
    const auto seq = seq_of(std::string_view(json_text).substr(prefix.size()));
    Batch* batch = batch_.load();
    if (!seq || !batch) {
      std::lock_guard lock(mutex_);
      hello_echoed_ = true;
      cv_.notify_all();
      return true;
    }
    // This echo freed one place, so one new frame follows. The last echo sends nothing.
    if (!batch->echoed(*seq)) send_next();
    return true;
  }

 private:
  commands::Context context() { return commands::Context{rt_, daemons_, {}}; }

  // The coroutine helpers take their arguments by value, so their frames own them; send_next()
  // returns while its send is still running.
  static asio::awaitable<kavri_daemon::Result<commands::ConnectReply>> connect(commands::Context ctx, std::string key,
                                                                               platform::shell::Channel channel) {
    commands::ProjectRequest request{std::move(key)};
    platform::shell::CallingWindow window{"main"};
    co_return co_await commands::connect(std::move(ctx), std::move(window), std::move(request), std::move(channel));
  }
  static asio::awaitable<kavri_daemon::Result<void>> disconnect(commands::Context ctx, std::string id) {
    commands::DisconnectRequest request{std::move(id), std::nullopt, std::nullopt};
    platform::shell::CallingWindow window{"main"};
    co_return co_await commands::disconnect(std::move(ctx), std::move(window), std::move(request));
  }
  static asio::awaitable<kavri_daemon::Result<void>> send_text(commands::Context ctx, std::string id,
                                                               std::string text) {
    commands::SendRequest request{std::move(id), std::move(text), std::nullopt};
    platform::shell::CallingWindow window{"main"};
    co_return co_await commands::send(std::move(ctx), std::move(window), std::move(request));
  }
  static asio::awaitable<void> send_detached(commands::Context ctx, std::string id, std::string text) {
    auto sent = co_await send_text(std::move(ctx), std::move(id), std::move(text));
    (void)sent;
  }

  void send_next() {
    Batch* batch = batch_.load();
    if (!batch) return;
    const auto seq = batch->take();
    if (!seq) return;
    // Spawned instead of waited for, so the thread delivering an echo is not held up by the next
    // send.
    rt_.spawn(send_detached(context(), id_, frame(*seq)));
  }

  base::Runtime& rt_;
  std::shared_ptr<kavri_daemon::KavriDaemons> daemons_;
  std::string key_;
  std::string id_;
  // Atomic because the benchmark thread sets it while runtime threads read it in send().
  std::atomic<Batch*> batch_{nullptr};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hello_echoed_ = false;
};

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void BM_ProxyAgainstDirect(benchmark::State& state) {
  base::Runtime rt(base::Runtime::Options{.worker_threads = 2});
  EchoServer server;
  // The process id keeps runs that overlap out of each other's folder.
  const auto scratch = std::filesystem::temp_directory_path() / ("kavri-proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  {
    DirectClient direct(rt, server.port());
    auto proxy = std::make_shared<ProxyClient>(rt, server.port(), scratch / "clients");
    proxy->open(proxy);

    std::vector<double> direct_rtt;
    std::vector<double> proxy_rtt;
    double direct_seconds = 0;
    double proxy_seconds = 0;
    std::size_t batches = 0;
    const auto run_direct = [&] {
      // A fresh batch each time, made before the clock starts. Copying its samples out comes after
      // the clock stops, so neither counts towards the frame rate.
      Batch d;
      const auto start = Clock::now();
      direct.run(rt, d);
      direct_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      direct_rtt.insert(direct_rtt.end(), d.rtt_us.begin(), d.rtt_us.end());
    };
    const auto run_proxy = [&] {
      Batch p;
      const auto start = Clock::now();
      proxy->run(p);
      proxy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      proxy_rtt.insert(proxy_rtt.end(), p.rtt_us.begin(), p.rtt_us.end());
    };
    // The two take turns at going first, so that neither always meets the
    // threads as the other left them.
    for (auto _ : state) {
      if (batches % 2 == 0) {
        run_direct();
        run_proxy();
      } else {
        run_proxy();
        run_direct();
      }
      ++batches;
    }
    // Frames per client, not for both together; three iterations give 12288.
    const double frames = static_cast<double>(batches * kBatch);
    const double direct_fps = direct_seconds > 0 ? frames / direct_seconds : 0;
    const double proxy_fps = proxy_seconds > 0 ? frames / proxy_seconds : 0;
    state.counters["direct_fps"] = direct_fps;
    state.counters["proxy_fps"] = proxy_fps;
    state.counters["proxy_ratio"] = direct_fps > 0 ? proxy_fps / direct_fps : 0;
    state.counters["direct_median_us"] = percentile(direct_rtt, 0.5);
    state.counters["direct_p99_us"] = percentile(direct_rtt, 0.99);
    state.counters["proxy_median_us"] = percentile(proxy_rtt, 0.5);
    state.counters["proxy_p99_us"] = percentile(proxy_rtt, 0.99);
    const double direct_p99 = percentile(direct_rtt, 0.99);
    state.counters["p99_ratio"] = direct_p99 > 0 ? percentile(proxy_rtt, 0.99) / direct_p99 : 0;
    // Counts both clients, so 8192 items per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(2 * batches * kBatch));
    // Done while the runtime and the server are still up, and before the last local pointer to the
    // sink goes.
    proxy->close();
  }
  rt.shutdown();
  // With an error code, a failed cleanup does not throw and the results stand.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}
// Wall time is used because the work happens on the runtime and server threads, which the
// benchmark thread's own processor time would miss.
BENCHMARK(BM_ProxyAgainstDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
