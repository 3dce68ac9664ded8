// Commands at a user's pace: calls about a millisecond apart (the caller
// sleeps between them), not back to back. Three commands take turns in
// blocks of calls, so that drift in the machine's speed hits each alike:
//
//   zorva_bench_empty_task_command  an empty task command through the same
//                                   CommandIndex: the bare task dispatch
//   zorva_local_registry_list       a command whose work is a stored-state job,
//                                   handed by the dispatcher to the blocking
//                                   pool (session bound)
//   zorva_local_readiness           readiness after a bind (no sidecar host, no
//                                   browser candidate)
//
// Counters, per command: <cmd>_median_us, the median time from handing the
// call to the dispatcher until it is settled; <cmd>_cpu_us, the processor time
// of the whole process (every thread) per call over its blocks, including
// what is still spent after the reply until the next call; and the ratios
// <cmd>_latency_over_empty and <cmd>_cpu_over_empty. The calling thread sleeps
// on a futex-backed wait until the call settles and between calls, so it adds
// no processor time of its own.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "broker/command_table/dispatch.hpp"
#include "broker_fixture.hpp"
#include "platform/headless_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace command_table = broker::command_table;
using bench_broker::median;

bench_broker::BrokerFixture& bench() {
  static bench_broker::BrokerFixture b{"zorva_local_readiness", "zorva_local_shell_session_bind",
                                       "zorva_local_registry_list"};
  return b;
}

// The settle of one call, waited for asleep (a condition variable, a futex
// underneath).
struct Settle {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  Clock::time_point at;
};

// One call; its time in microseconds, or a negative value when it failed.
double one_call(const char* command, const nlohmann::json& args) {
  auto settle = std::make_shared<Settle>();
  platform::shell::Invocation inv;
  inv.command = command;
  inv.payload = args;
  inv.window.label = "main";
  inv.resolver = platform::shell::Resolver([settle](platform::shell::Settlement outcome, std::string) {
    const auto at = Clock::now();
    {
      std::lock_guard lock(settle->mutex);
      settle->at = at;
      settle->ok = outcome == platform::shell::Settlement::resolved;
      settle->done = true;
    }
    settle->cv.notify_one();
  });
  const auto start = Clock::now();
  command_table::dispatch(*bench().index, *bench().shell, inv);
  std::unique_lock lock(settle->mutex);
  settle->cv.wait(lock, [&] { return settle->done; });
  if (!settle->ok) return -1;
  return std::chrono::duration<double, std::micro>(settle->at - start).count();
}

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

constexpr int kCallsPerBlock = 100;
constexpr auto kSpacing = std::chrono::milliseconds(1);

struct Command {
  const char* name;   // as dispatched
  const char* label;  // counter prefix
  std::vector<double> latency_us;
  double cpu_us = 0;
  int calls = 0;
};

// One block of calls to `command`, a call every kSpacing; false when a call
// failed. The processor time runs from just before the first call until the
// moment the next call would be due after the last, so that work left after
// each reply is counted.
bool run_block(Command& command, const nlohmann::json& args) {
  auto due = Clock::now();
  const double cpu_before = process_cpu_us();
  for (int i = 0; i < kCallsPerBlock; ++i) {
    const double us = one_call(command.name, args);
    if (us < 0) return false;
    command.latency_us.push_back(us);
    due += kSpacing;
    std::this_thread::sleep_until(due);
  }
  command.cpu_us += process_cpu_us() - cpu_before;
  command.calls += kCallsPerBlock;
  return true;
}

void BM_UserPace(benchmark::State& state) {
  const nlohmann::json bind = {
      {"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
  if (one_call("zorva_local_shell_session_bind", bind) < 0) {
    state.SkipWithError("bind failed");
    return;
  }
  std::array<Command, 3> cmds{{
      {"zorva_bench_empty_task_command", "empty", {}},
      {"zorva_local_registry_list", "registry_list", {}},
      {"zorva_local_readiness", "readiness", {}},
  }};
  const auto args = nlohmann::json::object();
  // One block of each first, not counted: threads started, caches filled.
  for (auto& command : cmds) {
    if (!run_block(command, args)) {
      state.SkipWithError("a call failed");
      return;
    }
    command = Command{command.name, command.label, {}};
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    // Each iteration is one block of each command, the first rotating.
    double iteration_us = 0;
    for (std::size_t k = 0; k < cmds.size(); ++k) {
      auto& command = cmds[(turn + k) % cmds.size()];
      const auto before = command.latency_us.size();
      if (!run_block(command, args)) {
        state.SkipWithError("a call failed");
        return;
      }
      for (auto i = before; i < command.latency_us.size(); ++i) iteration_us += command.latency_us[i];
    }
    ++turn;
    state.SetIterationTime(iteration_us / 1e6);
  }
  const double empty_median = median(cmds[0].latency_us);
  const double empty_cpu = cmds[0].calls > 0 ? cmds[0].cpu_us / cmds[0].calls : 0;
  for (auto& command : cmds) {
    const std::string label = command.label;
    const double m = median(command.latency_us);
    const double cpu = command.calls > 0 ? command.cpu_us / command.calls : 0;
    state.counters[label + "_median_us"] = m;
    state.counters[label + "_cpu_us"] = cpu;
    if (&command == &cmds[0]) continue;
    if (empty_median > 0) state.counters[label + "_latency_over_empty"] = m / empty_median;
    if (empty_cpu > 0) state.counters[label + "_cpu_over_empty"] = cpu / empty_cpu;
  }
}

// Each iteration is three blocks of 100 calls (about 0.3 s).
BENCHMARK(BM_UserPace)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
