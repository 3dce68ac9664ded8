// The worktree diff of a lane's working folder against the same two git
// commands run plainly there through platform::process, on the same
// repository in the same run: at most 1.5x the plain runs.
//
// BM_WorktreeDiffVersusPlain runs both in turn in one loop, so that the load
// of the machine hits both alike, and reports the ratio of their medians as
// the counter ratio (target: at most 1.5). The other two run each side alone.
//
// The working folder is a real repository (made in $ZORVA_BENCH_DIR when
// set, else /tmp) of 400 committed files of 100 lines in 20 folders, 200 of
// them changed in two lines, and 50 untracked files beside them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavri_lanes/reader.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

process::Command plain(const fs::path& dir, std::vector<std::string> args) {
  process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.environment = process::current_environment();
  c.working_directory = dir;
  c.stdout_sink = process::OutputSink::capture(1 << 26);
  c.stderr_sink = process::OutputSink::null();
  return c;
}

void write_lines(const fs::path& file, int seed, int changed_line) {
  std::ofstream out(file, std::ios::trunc);
  for (int line = 0; line < 100; ++line) {
    out << "line " << line << " of file " << seed
        << (line == changed_line || line == changed_line + 50 ? " changed" : "")
        << " with some ordinary text to make it a realistic source line\n";
  }
}

struct Fixture {
  fs::path root;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-diff-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    const auto file = [&](int n) {
      return root / ("dir" + std::to_string(n % 20)) / ("f" + std::to_string(n) + ".txt");
    };
    for (int n = 0; n < 400; ++n) {
      fs::create_directories(file(n).parent_path());
      write_lines(file(n), n, -1);
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          {"add", "-A"},
          {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "x"}}) {
      auto run = process::run(plain(root, args), std::chrono::seconds(60));
      if (!run || !run->status.success()) std::abort();
    }
    for (int n = 0; n < 400; n += 2) write_lines(file(n), n, n % 50);
    for (int n = 0; n < 50; ++n) {
      fs::create_directories(root / "new" / ("u" + std::to_string(n % 5)));
      write_lines(root / "new" / ("u" + std::to_string(n % 5)) / ("n" + std::to_string(n) + ".txt"), 1000 + n, -1);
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

void BM_PlainDiffAndUntracked(benchmark::State& state) {
  const auto diff = plain(fixture().root, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  const auto others = plain(fixture().root, {"ls-files", "--others", "--exclude-standard", "-z"});
  for (auto _ : state) {
    auto patch = process::run(diff, std::chrono::seconds(60));
    auto listed = process::run(others, std::chrono::seconds(60));
    if (!patch || !patch->status.success() || !listed || !listed->status.success()) state.SkipWithError("git failed");
    benchmark::DoNotOptimize(patch);
    benchmark::DoNotOptimize(listed);
  }
}

void BM_WorktreeDiff(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = kavri_lanes::reader::worktree_diff(fixture().root);
    if (!digest) state.SkipWithError("worktree diff failed");
    benchmark::DoNotOptimize(digest);
  }
}

double median_ms(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

// The iteration time is the worktree diff's alone.
void BM_WorktreeDiffVersusPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto diff = plain(fixture().root, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  const auto others = plain(fixture().root, {"ls-files", "--others", "--exclude-standard", "-z"});
  std::vector<double> plain_samples;
  std::vector<double> diff_samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto patch = process::run(diff, std::chrono::seconds(60));
    auto listed = process::run(others, std::chrono::seconds(60));
    const auto t1 = Clock::now();
    auto digest = kavri_lanes::reader::worktree_diff(fixture().root);
    const auto t2 = Clock::now();
    if (!patch || !patch->status.success() || !listed || !listed->status.success()) state.SkipWithError("git failed");
    if (!digest) state.SkipWithError("worktree diff failed");
    benchmark::DoNotOptimize(digest);
    plain_samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    diff_samples.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double plain_ms = median_ms(plain_samples);
  const double diff_ms = median_ms(diff_samples);
  state.counters["plain_ms"] = plain_ms;
  state.counters["diff_ms"] = diff_ms;
  if (plain_ms > 0) state.counters["ratio"] = diff_ms / plain_ms;
}

BENCHMARK(BM_PlainDiffAndUntracked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorktreeDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorktreeDiffVersusPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
