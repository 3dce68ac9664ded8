// Dispatch of a trivial command through the real command dispatcher under the
// headless shell (no web view): from handing the call to the dispatcher until
// the call is settled. Reports the median per call as the counter median_us.
//
//   zorva_native_auth_custody_set_aside_take  main thread, settles inside the dispatcher
//   zorva_render_failure_log                  main thread, writes one log line (to /dev/null)
//   zorva_local_registry_list                 task on the asynchronous runtime: a stored-state
//                                             job on the blocking pool over a registered broker
//                                             state bound to a session, answered with the
//                                             (empty) list
//
// Each task call must succeed: a rejected one stops the benchmark with an
// error, so that a missing state or session never turns the figure into the
// cost of a failure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "broker/command_table/dispatch.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The shell with the broker state registered as the application's set-up
// step registers it, kept in a temporary folder removed at exit.
struct BenchShell {
  std::filesystem::path dir;
  std::unique_ptr<platform::shell::HeadlessShell> shell;

  BenchShell() {
    char pattern[] = "/tmp/zorva-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    platform::shell::HeadlessShell::Options options;
    options.platform_paths = false;
    shell = std::make_unique<platform::shell::HeadlessShell>(platform::shell::ShellParts{}, std::move(options));
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    auto state = broker::commands::build_shared_runtime_state(dir / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    if (!state) std::abort();
    shell->managed().manage(*state);
  }
  ~BenchShell() {
    shell.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

platform::shell::HeadlessShell& bench_shell() {
  static BenchShell bench;
  return *bench.shell;
}

struct Settle {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  Clock::time_point at;
};

platform::shell::Invocation make_call(const char* command, nlohmann::json args, Settle& settle) {
  platform::shell::Invocation inv;
  inv.command = command;
  inv.payload = std::move(args);
  inv.window.label = "main";
  inv.resolver = platform::shell::Resolver([&settle](platform::shell::Settlement outcome, std::string) {
    settle.at = Clock::now();
    settle.ok.store(outcome == platform::shell::Settlement::resolved, std::memory_order_relaxed);
    settle.done.store(true, std::memory_order_release);
  });
  return inv;
}

void report_median(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  const auto mid = samples_us.begin() + static_cast<std::ptrdiff_t>(samples_us.size() / 2);
  std::nth_element(samples_us.begin(), mid, samples_us.end());
  state.counters["median_us"] = *mid;
}

// One call, waited for by spinning; true when it was handled and resolved.
bool call_once(const char* command, const nlohmann::json& args) {
  Settle settle;
  auto inv = make_call(command, args, settle);
  const bool handled = broker::command_table::command_dispatcher(bench_shell(), inv);
  while (handled && !settle.done.load(std::memory_order_acquire)) {
  }
  return handled && settle.ok.load(std::memory_order_relaxed);
}

enum class Outcome { any, resolved };

void run_calls(benchmark::State& state, const char* command, const nlohmann::json& args,
               Outcome expected = Outcome::any) {
  auto& shell = bench_shell();
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    Settle settle;
    auto inv = make_call(command, args, settle);
    const auto start = Clock::now();
    const bool handled = broker::command_table::command_dispatcher(shell, inv);
    while (!settle.done.load(std::memory_order_acquire)) {
    }
    const double us = std::chrono::duration<double, std::micro>(settle.at - start).count();
    state.SetIterationTime(us / 1e6);
    samples.push_back(us);
    if (!handled) {
      state.SkipWithError("command not handled");
      break;
    }
    if (expected == Outcome::resolved && !settle.ok.load(std::memory_order_relaxed)) {
      state.SkipWithError("the call was rejected");
      break;
    }
  }
  report_median(state, samples);
}

void BM_DispatchInlineCommand(benchmark::State& state) {
  run_calls(state, "zorva_native_auth_custody_set_aside_take", nlohmann::json::object());
}

void BM_DispatchInlineRenderFailureLog(benchmark::State& state) {
  const int saved = ::dup(STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  run_calls(state, "zorva_render_failure_log",
            {{"request", {{"name", "tamsel_zorva_view_opened"}, {"message", "view=plans"}, {"componentStack", ""}}}});
  ::dup2(saved, STDERR_FILENO);
  ::close(null_fd);
  ::close(saved);
}

void BM_DispatchTaskCommand(benchmark::State& state) {
  const nlohmann::json bind = {
      {"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
  if (!call_once("zorva_local_shell_session_bind", bind)) {
    state.SkipWithError("bind failed");
    return;
  }
  run_calls(state, "zorva_local_registry_list", nlohmann::json::object(), Outcome::resolved);
}

BENCHMARK(BM_DispatchInlineCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchInlineRenderFailureLog)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchTaskCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
