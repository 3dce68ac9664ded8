// Sealing envelopes for 8 phones × 32 projects through the sealing command
// (custody operation on a real vault, the daemons' home files read, plaintext
// checked and written, sealed, signed, encoded) against bare crypto_box_seal
// + crypto_sign_detached of the same plaintexts and messages, alternated in
// one run: target command / bare at most 1.3 (counter "ratio", process CPU
// time, since the command's work runs on the runtime's threads; on a busy
// machine the wall-clock ratio "wall_ratio" also carries scheduling delays
// of the hand-offs between threads).
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "broker/commands/phone_pairing/desktop.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = phone_pairing::desktop;
namespace wire = phone_pairing::wire;
using Clock = std::chrono::steady_clock;

// Both sides seal kPhones * kProjects = 256 envelopes per iteration. The request, the prepared
// plaintexts and the bare loop take their sizes from these two constants.
constexpr int kPhones = 8;
constexpr int kProjects = 32;
const std::string kDevice = "device_0123456789abcdef0123456789abcdef";
// Nanoseconds. The bare side spells the same moment in milliseconds, 1'765'000'000'123, which is
// this value divided by 1,000,000 with the rest cut off, so change them together.
constexpr std::int64_t kNow = 1'765'000'000'123'456'789;

// CPU time of the whole process, in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User plus system time summed over all threads, so work on the runtime's workers counts too.
  // For example, 1 s and 250,000 µs give 1,250 ms.
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

std::string phone(int n) {
  // 32 hex digits and the terminating zero. The number is padded with zeros, so phone(10) ends in
  // "0a" and every identifier has the same length.
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return "phone_" + std::string(digits);
}

// The state both sides share: a temporary vault, the daemons' home files and the request. Members
// are destroyed in reverse order, so runtime, declared before custody and table, outlives both.
struct Setup {
  fs::path dir;
  base::Runtime runtime{base::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<phone_pairing::custody::PhonePairingCustody> custody;
  std::shared_ptr<kavri_daemon::KavriDaemons> table = std::make_shared<kavri_daemon::KavriDaemons>();
  desktop::SealRequest request;
  std::vector<wire::Key32> phone_keys;

  Setup() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a literal.
    std::string pattern = (fs::path(base ? base : "/tmp") / "phone-seal-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    custody = phone_pairing::build_shared_custody(
        dir / "state", "bench", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
    for (int i = 0; i < kPhones; ++i) {
      wire::Key32 pk{}, sk{};
      crypto_box_keypair(pk.data(), sk.data());
      // Index i here belongs to phone(i); the bare loop relies on that order. The secret key is
      // dropped because nothing is opened again.
      phone_keys.push_back(pk);
      (void)custody->approve(phone(i), pk, kDevice);
      request.phones.push_back({phone(i), base::base64url_encode(pk)});
    }
    // The bare plaintexts encode the same 32 bytes, so both sides carry a daemon key of equal
    // length and content.
    const std::string daemon_key = base::base64_encode(std::vector<std::uint8_t>(32, 0x33));
    for (int p = 0; p < kProjects; ++p) {
      const std::string key = "pd_" + std::to_string(p);
      const fs::path clients = dir / "daemons" / key / "clients";
      // The home folder sits beside the clients folder, under the same project key.
      const fs::path home = clients.parent_path() / "home";
      fs::create_directories(home);
      // Each temporary stream closes at the end of its statement, so the three files are complete
      // on disk before the daemon enters the table.
      std::ofstream(home / "config.json")
          << R"({"daemon":{"relay":{"enabled":true,"endpoint":"relay.test:443","useTls":true},"port":0}})";
      std::ofstream(home / "server-id") << "srv-" << p << "\n";
      std::ofstream(home / "daemon-keypair.json") << R"({"publicKeyB64":")" << daemon_key << R"("})";
      auto lease = kavri_daemon::Lease::hold(clients, runtime.executor(), std::chrono::hours(1));
      table->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
        // The password, like the server id and the project label, is derived from p; the bare
        // plaintexts repeat the same patterns and must follow any change here.
        map.emplace(key, kavri_daemon::Daemon{dir, "127.0.0.1:45678",
                                              base::SecretBytes::from_string("daemon-password-" + std::to_string(p)),
                                              clients, std::move(*lease)});
      });
      request.projects.push_back({"Project " + std::to_string(p), key, std::nullopt});
    }
  }
  ~Setup() {
    // The daemons' leases were given the runtime's executor, so the table is released before the
    // runtime stops. The folder goes last, with the error_code overload so that the destructor
    // does not throw.
    table.reset();
    runtime.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  desktop::Context context() {
    desktop::Context ctx{runtime, custody, nullptr, nullptr, table, nullptr, nullptr, nullptr};
    ctx.device_id = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return kDevice; };
    ctx.repository_root = [](std::string) -> boost::asio::awaitable<std::optional<fs::path>> {
      co_return std::nullopt;
    };
    ctx.relay = [] { return kavri_daemon::launcher::RelayConfig{"relay.test:443", true}; };
    // A fixed clock, so that the time is the same in every iteration and matches the one written
    // into the bare plaintexts and messages.
    ctx.clock_nanos = [] { return kNow; };
    ctx.raw_computer_name = [] { return std::optional<std::string>(); };
    return ctx;
  }
};

void BM_SealEightPhonesThirtyTwoProjects(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; each
  // call builds its own folder and vault, outside the timed loop.
  Setup setup;
  // The same plaintexts and messages the command builds, ready for the bare
  // primitives.
  const auto identity = wire::IdentityKey::from_seed(std::vector<std::uint8_t>(32, 5));
  std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
  std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES);
  const std::vector<std::uint8_t> seed(32, 5);
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  std::vector<std::string> plaintexts;
  // Stored project by project: project 2, phone 3 is at 2 * 8 + 3 = 19, the index the bare loop
  // computes.
  for (int p = 0; p < kProjects; ++p) {
    for (int i = 0; i < kPhones; ++i) {
      wire::EnvelopePlaintext plain{std::string(wire::kEnvelopeSchema),
                                    phone(i),
                                    kDevice,
                                    "Project " + std::to_string(p),
                                    "srv-" + std::to_string(p),
                                    base::base64_encode(std::vector<std::uint8_t>(32, 0x33)),
                                    "relay.test:443",
                                    true,
                                    base::SecretBytes::from_string("daemon-password-" + std::to_string(p)),
                                    1'765'000'000'123u};
      plaintexts.emplace_back(wire::plaintext_json(plain)->view());
    }
  }

  double command_ms = 0;
  double bare_ms = 0;
  double command_cpu = 0;
  double bare_cpu = 0;
  std::size_t envelopes = 0;
  // The benchmark's own time per iteration covers both halves together; only the counters below
  // tell them apart.
  for (auto _ : state) {
    const double cpu_a = process_cpu_ms();
    const auto a = Clock::now();
    auto reply = setup.runtime.block_on(desktop::seal(setup.context(), {"main"}, setup.request));
    const auto b = Clock::now();
    // This reading closes the command's CPU share and opens the bare one, just as b does for wall
    // time.
    const double cpu_b = process_cpu_ms();
    std::vector<std::uint8_t> sealed;
    std::uint8_t signature[crypto_sign_BYTES];
    for (int p = 0; p < kProjects; ++p) {
      for (int i = 0; i < kPhones; ++i) {
        const std::string& text = plaintexts[p * kPhones + i];
        // A sealed box is crypto_box_SEALBYTES longer than its text. The buffer is reused, so it
        // rarely needs to allocate again.
        sealed.resize(text.size() + crypto_box_SEALBYTES);
        crypto_box_seal(sealed.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                        setup.phone_keys[i].data());
        // The message covers the ciphertext, and each seal uses a fresh ephemeral key, so it
        // cannot be prepared before the loop as the plaintexts are.
        const auto message =
            wire::envelope_message(phone(i), kDevice, "Project " + std::to_string(p), 1'765'000'000'123u, sealed);
        crypto_sign_detached(signature, nullptr, message.data(), message.size(), secret.data());
        // Keeps the compiler from treating the signature as an unused result.
        benchmark::DoNotOptimize(signature);
      }
    }
    const auto c = Clock::now();
    const double cpu_c = process_cpu_ms();
    // Checked after the last clock reading, so the check is charged to neither side, and before
    // the sums, so a failed round adds nothing to them.
    if (!reply || reply->envelopes.size() != kPhones * kProjects) {
      state.SkipWithError("the command did not seal every envelope");
      break;
    }
    envelopes += reply->envelopes.size();
    command_ms += std::chrono::duration<double, std::milli>(b - a).count();
    bare_ms += std::chrono::duration<double, std::milli>(c - b).count();
    command_cpu += cpu_b - cpu_a;
    bare_cpu += cpu_c - cpu_b;
  }
  state.counters["command_ms"] = benchmark::Counter(command_ms / state.iterations());
  state.counters["bare_ms"] = benchmark::Counter(bare_ms / state.iterations());
  state.counters["command_cpu_ms"] = benchmark::Counter(command_cpu / state.iterations());
  state.counters["bare_cpu_ms"] = benchmark::Counter(bare_cpu / state.iterations());
  // A ratio of totals, not a mean of per-iteration ratios: 30 ms against 25 ms gives 1.2. It
  // reports 0 if the bare side registered no CPU time.
  state.counters["ratio"] = benchmark::Counter(bare_cpu > 0 ? command_cpu / bare_cpu : 0);
  state.counters["wall_ratio"] = benchmark::Counter(bare_ms > 0 ? command_ms / bare_ms : 0);
  state.counters["envelopes"] = benchmark::Counter(static_cast<double>(envelopes) / state.iterations());
}
// The unit applies to the benchmark's own time column; the counters are already in milliseconds.
BENCHMARK(BM_SealEightPhonesThirtyTwoProjects)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
