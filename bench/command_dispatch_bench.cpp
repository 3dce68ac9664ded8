// Dispatch of a trivial command through the real command dispatcher under the
// headless shell (no web view): from handing the call to the dispatcher until
// the call is settled. Reports the median per call as the counter median_us.
//
//   zorva_native_auth_custody_set_aside_take  main thread, settles inside the dispatcher
//   zorva_render_failure_log                  main thread, writes one log line (to /dev/null)
//   zorva_local_registry_list                 task on the asynchronous runtime (its body
//                                             not built yet), settled from a worker thread

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "broker/command_table/dispatch.hpp"
#include "platform/headless_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

platform::shell::HeadlessShell& bench_shell() {
  static platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, {});
  return shell;
}

struct Settle {
  std::atomic<bool> done{false};
  Clock::time_point at;
};

platform::shell::Invocation make_call(const char* command, nlohmann::json args, Settle& settle) {
  platform::shell::Invocation inv;
  inv.command = command;
  inv.payload = std::move(args);
  inv.window.label = "main";
  inv.resolver = platform::shell::Resolver([&settle](platform::shell::Settlement, std::string) {
    settle.at = Clock::now();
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

void run_calls(benchmark::State& state, const char* command, const nlohmann::json& args) {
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
    if (!handled) state.SkipWithError("command not handled");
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
  run_calls(state, "zorva_local_registry_list", nlohmann::json::object());
}

BENCHMARK(BM_DispatchInlineCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchInlineRenderFailureLog)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchTaskCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
