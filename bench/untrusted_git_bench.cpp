// Hardened plumbing_capture against the same bare git run through
// platform::process, on the same repository in the same run:
//   "rev-parse HEAD" (driver-free, not screened): at most 1.2x the bare run;
//   "status --porcelain" (screened: one configuration listing first): at
//   most 2.2x the bare run.
// Each goal is the counter ratio of a benchmark that runs both in
// alternating blocks of calls (bench/taking_turns.hpp); the four single
// benchmarks show each side alone.
//
// The repository is made with real git in $ZORVA_BENCH_DIR when set, else
// /tmp, with 200 files in 10 folders.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/git/untrusted_git.hpp"
#include "platform/process.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

process::Command bare(const fs::path& dir, std::vector<std::string> args) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.environment = process::current_environment();
  c.working_directory = dir;
  c.stdout_sink = process::OutputSink::capture(1 << 24);
  c.stderr_sink = process::OutputSink::null();
  return c;
}

struct Fixture {
  fs::path root;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-git-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    for (int d = 0; d < 10; ++d) {
      fs::create_directories(root / ("dir" + std::to_string(d)));
      for (int f = 0; f < 20; ++f) {
        std::ofstream(root / ("dir" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
            << "content " << d << " " << f << "\n";
      }
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          {"add", "-A"},
          {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "x"}}) {
      auto run = process::run(bare(root, args), std::chrono::seconds(60));
      if (!run || !run->status.success()) std::abort();
    }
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

void BM_BareRevParse(benchmark::State& state) {
  const auto cmd = bare(fixture().root, {"rev-parse", "HEAD"});
  for (auto _ : state) {
    auto run = process::run(cmd, std::chrono::seconds(60));
    if (!run || !run->status.success()) state.SkipWithError("git failed");
    benchmark::DoNotOptimize(run);
  }
}

void BM_HardenedRevParse(benchmark::State& state) {
  for (auto _ : state) {
    auto out = broker::untrusted_git::plumbing_capture(fixture().root, {"rev-parse", "HEAD"});
    if (!out) state.SkipWithError("hardened git failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_BareStatus(benchmark::State& state) {
  const auto cmd = bare(fixture().root, {"status", "--porcelain"});
  for (auto _ : state) {
    auto run = process::run(cmd, std::chrono::seconds(60));
    if (!run || !run->status.success()) state.SkipWithError("git failed");
    benchmark::DoNotOptimize(run);
  }
}

void BM_HardenedStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto out = broker::untrusted_git::plumbing_capture(fixture().root, {"status", "--porcelain"});
    if (!out) state.SkipWithError("hardened git failed");
    benchmark::DoNotOptimize(out);
  }
}

// The hardened run and the bare one in alternating blocks; their mean times
// and the ratio.
void hardened_versus_bare(benchmark::State& state, const std::vector<std::string>& args) {
  const auto cmd = bare(fixture().root, args);
  const auto hardened = [&] {
    auto out = broker::untrusted_git::plumbing_capture(fixture().root, args);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  };
  const auto plain = [&] {
    auto run = process::run(cmd, std::chrono::seconds(60));
    return run && run->status.success();
  };
  taking_turns::Blocks blocks(10);
  for (auto _ : state) {
    if (!blocks.run(hardened, plain)) {
      state.SkipWithError("git failed");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  state.counters["hardened_ms"] = blocks.a_mean<std::milli>();
  state.counters["bare_ms"] = blocks.b_mean<std::milli>();
  state.counters["ratio"] = blocks.ratio();
}

void BM_HardenedVersusBareRevParse(benchmark::State& state) { hardened_versus_bare(state, {"rev-parse", "HEAD"}); }
void BM_HardenedVersusBareStatus(benchmark::State& state) { hardened_versus_bare(state, {"status", "--porcelain"}); }

BENCHMARK(BM_BareRevParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HardenedRevParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HardenedStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HardenedVersusBareRevParse)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HardenedVersusBareStatus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
