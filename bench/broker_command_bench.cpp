// The cost of the broker command core: zorva_local_readiness after a bind
// (no sidecar host, no browser candidate, no broker vault yet), handed by the
// dispatcher to the blocking pool and run there under the state lock and
// guard, against an empty task command through the same CommandIndex, the
// spine's bare task dispatch. Both run in this one
// program so that the ratio compares like with like; it is reported as the
// counter readiness_over_empty of the second benchmark, of the third, which
// alternates single calls, and of the fourth, which alternates blocks of
// calls (target: at most 2, on the blocks). Alternating single calls makes
// the empty task pay for the readiness call before it (the caches and the
// runner's threads it leaves behind); in blocks each command mostly follows
// itself.
//
// Each sample runs from handing the call to the dispatcher until the call is
// settled; the counter median_us is the median per call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "broker/command_table/dispatch.hpp"
#include "broker_fixture.hpp"
#include "platform/headless_shell.hpp"
#include "taking_turns.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace command_table = broker::command_table;
using bench_broker::median;

bench_broker::BrokerFixture& bench() {
  static bench_broker::BrokerFixture b{"zorva_local_readiness", "zorva_local_shell_session_bind"};
  return b;
}

struct Settle {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  Clock::time_point at;
};

// One call, waited for by spinning; its time in microseconds, or a negative
// value when it failed.
double one_call(const char* command, const nlohmann::json& args) {
  Settle settle;
  platform::shell::Invocation inv;
  inv.command = command;
  inv.payload = args;
  inv.window.label = "main";
  inv.resolver = platform::shell::Resolver([&settle](platform::shell::Settlement outcome, std::string) {
    settle.at = Clock::now();
    settle.ok.store(outcome == platform::shell::Settlement::resolved, std::memory_order_relaxed);
    settle.done.store(true, std::memory_order_release);
  });
  const auto start = Clock::now();
  command_table::dispatch(*bench().index, *bench().shell, inv);
  while (!settle.done.load(std::memory_order_acquire)) {
  }
  if (!settle.ok.load(std::memory_order_relaxed)) return -1;
  return std::chrono::duration<double, std::micro>(settle.at - start).count();
}

double g_empty_median_us = 0;

void measure(benchmark::State& state, const char* command, double* median_out) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const double us = one_call(command, nlohmann::json::object());
    if (us < 0) {
      state.SkipWithError("the call failed");
      break;
    }
    state.SetIterationTime(us / 1e6);
    samples.push_back(us);
  }
  const double m = median(std::move(samples));
  state.counters["median_us"] = m;
  if (median_out != nullptr) *median_out = m;
}

// Binds the shell session readiness reports on; false (the benchmark then
// stops with the reason) when the bind failed.
bool bind_session(benchmark::State& state) {
  const nlohmann::json bind = {
      {"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
  if (one_call("zorva_local_shell_session_bind", bind) < 0) {
    state.SkipWithError("bind failed");
    return false;
  }
  return true;
}

void BM_EmptyTaskCommand(benchmark::State& state) {
  measure(state, "zorva_bench_empty_task_command", &g_empty_median_us);
}

void BM_ReadinessAfterBind(benchmark::State& state) {
  if (!bind_session(state)) return;
  double m = 0;
  measure(state, "zorva_local_readiness", &m);
  if (g_empty_median_us > 0) state.counters["readiness_over_empty"] = m / g_empty_median_us;
}

// Both commands in one loop, one call each in turn, taking turns at going
// first, so that drift in the machine's speed (which the two runs above each
// see at a different moment) hits both alike.
void BM_ReadinessVersusEmptyInterleaved(benchmark::State& state) {
  if (!bind_session(state)) return;
  const auto args = nlohmann::json::object();
  std::vector<double> readiness, empty;
  readiness.reserve(1 << 16);
  empty.reserve(1 << 16);
  bool readiness_first = true;
  for (auto _ : state) {
    const char* first = readiness_first ? "zorva_local_readiness" : "zorva_bench_empty_task_command";
    const char* second = readiness_first ? "zorva_bench_empty_task_command" : "zorva_local_readiness";
    const double a = one_call(first, args);
    const double b = one_call(second, args);
    if (a < 0 || b < 0) {
      state.SkipWithError("the call failed");
      break;
    }
    state.SetIterationTime((a + b) / 1e6);
    (readiness_first ? readiness : empty).push_back(a);
    (readiness_first ? empty : readiness).push_back(b);
    readiness_first = !readiness_first;
  }
  const double r = median(std::move(readiness));
  const double e = median(std::move(empty));
  state.counters["readiness_median_us"] = r;
  state.counters["empty_median_us"] = e;
  if (e > 0) state.counters["readiness_over_empty"] = r / e;
}

// Both commands in alternating blocks of calls, taking turns at going first;
// the goal is checked on this ratio of medians.
void BM_ReadinessVersusEmptyInBlocks(benchmark::State& state) {
  if (!bind_session(state)) return;
  const auto args = nlohmann::json::object();
  std::vector<double> readiness, empty;
  readiness.reserve(1 << 16);
  empty.reserve(1 << 16);
  const auto call = [&](const char* command, std::vector<double>& samples) {
    const double us = one_call(command, args);
    if (us < 0) return false;
    samples.push_back(us);
    return true;
  };
  std::vector<double> readiness_beside_blocking, empty_blocking;
  taking_turns::Blocks blocks(50), beside_blocking(50);
  for (auto _ : state) {
    if (!blocks.run([&] { return call("zorva_local_readiness", readiness); },
                    [&] { return call("zorva_bench_empty_task_command", empty); }) ||
        !beside_blocking.run([&] { return call("zorva_local_readiness", readiness_beside_blocking); },
                             [&] { return call(bench_broker::kEmptyBlockingCommand, empty_blocking); })) {
      state.SkipWithError("the call failed");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds() + beside_blocking.last_round_seconds());
  }
  const double r = median(std::move(readiness));
  const double e = median(std::move(empty));
  state.counters["readiness_median_us"] = r;
  state.counters["empty_median_us"] = e;
  if (e > 0) state.counters["readiness_over_empty"] = r / e;
  // Readiness runs on the blocking pool, handed there by the dispatcher; an
  // empty command handed there the same way is the least a call of that kind
  // costs. No goal: shown beside the one above.
  const double rb = median(std::move(readiness_beside_blocking));
  const double eb = median(std::move(empty_blocking));
  state.counters["empty_blocking_median_us"] = eb;
  if (eb > 0) state.counters["readiness_over_empty_blocking"] = rb / eb;
}

BENCHMARK(BM_EmptyTaskCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadinessAfterBind)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadinessVersusEmptyInterleaved)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadinessVersusEmptyInBlocks)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
