// probe_version of the stand-in agent tool against a bare spawn, read and
// reap of the same tool plus one SHA-256 of its file, in the same run.
// Target: the probe costs at most 1.2x the bare run (its extra work is the
// process-group kill, the non-blocking read loop and parsing one short line;
// starting the program and hashing it dominate both).
//
// The tool is a copy of the benchmark build's fake_harness in the folder
// $ZORVA_BENCH_DIR when set, else /tmp, answering "tool 1.2.3". Both
// figures are wall-clock time: starting a program is mostly waiting.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "broker/harnesses/harness_probe.hpp"
#include "broker/executables/registry.hpp"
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
    plan = {"bench", tool.string(), *digest, broker::external_harness::ExternalHarnessKind::codex};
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

void BM_BareSpawnReadReapAndHash(benchmark::State& state) {
  platform::process::Command command;
  command.program = fixture().tool.string();
  command.args = {"--version"};
  command.environment = {{"LANG", "C"}, {"LC_ALL", "C"}};
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  char chunk[512];
  for (auto _ : state) {
    auto digest = broker::registry::hash_executable_bytes(fixture().tool.string());
    auto child = platform::process::spawn(command);
    if (!child || !digest) {
      state.SkipWithError("spawn failed");
      break;
    }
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
    if (bytes != "tool 1.2.3\n") state.SkipWithError("unexpected output");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareSpawnReadReapAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
