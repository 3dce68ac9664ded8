// probe_version of the stand-in agent tool against a bare spawn, read and
// reap of the same tool plus one SHA-256 of its file, in the same run.
// Target: the probe costs at most 1.2x the bare run (its extra work is the
// watcher program it starts the tool below, the process-group kill, the
// non-blocking read loop and parsing one short line; starting the program
// and hashing it dominate both). BM_ProbeVersusBareInterleaved alternates
// the two in one loop and reports their ratio.
//
// The probe is given a plan without a verification, so it hashes the file
// itself, as the bare side does. The watcher is found beside this program.
//
// The tool is a copy of the benchmark build's fake_harness in the folder
// $ZORVA_BENCH_DIR when set, else /tmp, answering "tool 1.2.3". Both
// figures are wall-clock time: starting a program is mostly waiting.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "broker/executables/registry.hpp"
#include "broker/harnesses/harness_probe.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  fs::path tool;
  broker::harness_probe::HarnessProbePlan plan;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    tool = root / "codex";
    fs::copy_file(ZORVA_BENCH_FAKE_HARNESS, tool);
    std::ofstream(tool.string() + ".behaviour") << "stdout=tool 1.2.3\\n\n";
    auto digest = broker::registry::hash_executable_bytes(tool.string());
    if (!digest) std::abort();
    plan = {"bench", tool.string(), *digest, broker::external_harness::ExternalHarnessKind::codex, std::nullopt};
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ProbeVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto record = broker::harness_probe::probe_version(fixture().plan);
    if (!std::holds_alternative<std::string>(record.outcome)) state.SkipWithError("no version");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ProbeVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: hash the file, start the tool, read its output to the end,
// reap it. False when any step failed or the output is not the version.
bool bare_run(const platform::process::Command& command) {
  char chunk[512];
  auto digest = broker::registry::hash_executable_bytes(fixture().tool.string());
  auto child = platform::process::spawn(command);
  if (!child || !digest) return false;
  std::string bytes;
  const int out = child->stdout_fd();
  for (;;) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  (void)child->wait(std::chrono::seconds(3));
  benchmark::DoNotOptimize(bytes);
  return bytes == "tool 1.2.3\n";
}

platform::process::Command bare_command() {
  platform::process::Command command;
  command.program = fixture().tool.string();
  command.args = {"--version"};
  command.environment = {{"LANG", "C"}, {"LC_ALL", "C"}};
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  return command;
}

void BM_BareSpawnReadReapAndHash(benchmark::State& state) {
  const auto command = bare_command();
  for (auto _ : state) {
    if (!bare_run(command)) {
      state.SkipWithError("bare run failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnReadReapAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both alternately in one loop, so that drift in the machine's speed hits
// both alike; reports their mean times and ratio.
void BM_ProbeVersusBareInterleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto command = bare_command();
  Clock::duration probe_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = broker::harness_probe::probe_version(fixture().plan);
    const auto t1 = Clock::now();
    const bool bare_ok = bare_run(command);
    const auto t2 = Clock::now();
    if (!std::holds_alternative<std::string>(record.outcome) || !bare_ok) {
      state.SkipWithError("no version");
      break;
    }
    benchmark::DoNotOptimize(record);
    probe_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double probe_ms = std::chrono::duration<double, std::milli>(probe_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["probe_ms"] = probe_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = bare_ms > 0 ? probe_ms / bare_ms : 0;
}
BENCHMARK(BM_ProbeVersusBareInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
