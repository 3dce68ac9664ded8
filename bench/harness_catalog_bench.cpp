// One harness catalog of five large native tools (the plan, one version
// probe each, the catalog) against its floor: one SHA-256 of each file plus
// one bare spawn, read and reap of its "--version", alternately in one loop.
// Target: the catalog costs at most 1.2x the floor (each program is hashed
// once per catalog; the rest is metadata checks and the probes' watcher).
//
// Each tool is a copy of the benchmark build's fake_harness (answering
// "tool 1.2.3") followed by 200 MiB of written, non-repeating bytes, so that
// hashing dominates as it does for a real tool of that size. The files are
// made once, in $ZORVA_BENCH_DIR when set, else /tmp, and are in the page
// cache after the first pass: both sides measure hashing, not the disk.
// The probes' watcher is found beside this program.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/executables/registry.hpp"
#include "broker/harnesses/harness_catalog.hpp"
#include "broker/harnesses/harness_probe.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;

constexpr int kTools = 5;
constexpr std::size_t kPaddingBytes = 200u << 20;

struct Fixture {
  fs::path root;
  std::vector<fs::path> tools;
  broker::registry::ExecutableRegistry registry;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::ifstream program(ZORVA_BENCH_FAKE_HARNESS, std::ios::binary);
    const std::string elf((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    if (elf.empty()) std::abort();
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const ExternalHarnessKind kinds[] = {ExternalHarnessKind::claude, ExternalHarnessKind::codex,
                                         ExternalHarnessKind::pi, ExternalHarnessKind::omp,
                                         ExternalHarnessKind::external_acp};
    for (int i = 0; i < kTools; ++i) {
      const fs::path tool = root / ("tool" + std::to_string(i));
      {
        std::ofstream out(tool, std::ios::binary);
        out.write(elf.data(), static_cast<std::streamsize>(elf.size()));
        for (std::size_t written = 0; written < kPaddingBytes; written += chunk.size() * sizeof(std::uint64_t)) {
          for (auto& word : chunk) {  // xorshift: every tool's bytes differ
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
          }
          out.write(reinterpret_cast<const char*>(chunk.data()),
                    static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
        }
        if (!out) std::abort();
      }
      fs::permissions(tool, fs::perms::owner_all);
      std::ofstream(tool.string() + ".behaviour") << "stdout=tool 1.2.3\\n\n";
      const std::string id = "tool" + std::to_string(i);
      if (!registry.register_executable({id, "byo_approved", std::nullopt, tool.string(), std::nullopt})) std::abort();
      if (!registry.associate_harness_kind(id, kinds[i])) std::abort();
      tools.push_back(tool);
    }
    // Read once, so that the first measured pass finds them in the page cache.
    for (const auto& tool : tools) {
      if (!broker::registry::hash_executable_bytes(tool.string())) std::abort();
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

// The catalog as the command builds it, without the broker state: plan,
// probes, catalog. True when every tool came back verified with its version.
bool catalog_once() {
  auto& f = fixture();
  auto plan = broker::harness_catalog::build_probe_plan(f.registry);
  if (!plan || plan->size() != kTools) return false;
  std::vector<broker::harness_probe::HarnessProbeRecord> records;
  for (const auto& entry : *plan) records.push_back(broker::harness_probe::probe_version(entry));
  auto catalog = broker::harness_catalog::build_harness_catalog_with_probe(f.registry, records);
  if (!catalog || catalog->size() != kTools) return false;
  return std::all_of(catalog->begin(), catalog->end(), [](const auto& d) {
    return d.executableVerified && d.version.value == std::optional<std::string>("1.2.3");
  });
}

// The floor for one tool: hash the file, start it with "--version", read
// its output to the end, reap it.
bool bare_once(const fs::path& tool) {
  auto digest = broker::registry::hash_executable_bytes(tool.string());
  platform::process::Command command;
  command.program = tool.string();
  command.args = {"--version"};
  command.environment = {{"LANG", "C"}, {"LC_ALL", "C"}};
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  auto child = platform::process::spawn(command);
  if (!child || !digest) return false;
  std::string bytes;
  char chunk[512];
  for (;;) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  (void)child->wait(std::chrono::seconds(3));
  return bytes == "tool 1.2.3\n";
}

// Both alternately in one loop, so that drift in the machine's speed hits
// both alike; reports their mean times and ratio.
void BM_CatalogVersusHashAndRunEachInterleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration catalog_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool catalog_ok = catalog_once();
    const auto t1 = Clock::now();
    bool bare_ok = true;
    for (const auto& tool : fixture().tools) bare_ok = bare_once(tool) && bare_ok;
    const auto t2 = Clock::now();
    if (!catalog_ok || !bare_ok) {
      state.SkipWithError(catalog_ok ? "bare run failed" : "catalog incomplete");
      break;
    }
    catalog_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double catalog_ms = std::chrono::duration<double, std::milli>(catalog_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["catalog_ms"] = catalog_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = bare_ms > 0 ? catalog_ms / bare_ms : 0;
}
// A pass takes seconds: several of them per repetition.
BENCHMARK(BM_CatalogVersusHashAndRunEachInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10);

}  // namespace

BENCHMARK_MAIN();
