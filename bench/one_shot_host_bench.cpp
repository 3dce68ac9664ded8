// read_one_shot_line of a 2 MiB reply line against a bare poll and
// 8,192-byte read loop over the same bytes from the same kind of host, in the
// same run. Target: the reader costs at most 1.2x the bare loop (its deadline
// arithmetic, limit test, line-feed search and the host's reaping are small
// beside moving the bytes).
//
// The goal is the counter ratio of BM_ReadOneShotLineVersusBare, which runs
// both in alternating blocks of calls (bench/taking_turns.hpp); the two
// single benchmarks show each side alone.
//
// Both read from `cat` of one prepared file (2 MiB minus one byte, then a
// line feed) in the folder $ZORVA_BENCH_DIR when set, else /tmp; starting and
// reaping the host is part of both figures.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/executables/one_shot_host.hpp"
#include "platform/process.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReplyBytes = 2u << 20;

struct Fixture {
  fs::path root;
  fs::path reply;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    reply = root / "reply";
    std::string bytes(kReplyBytes - 1, 'r');
    bytes.push_back('\n');
    std::ofstream(reply, std::ios::binary) << bytes;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  platform::process::Child host() const {
    platform::process::Command command;
    command.program = "/bin/cat";
    command.args = {reply.string()};
    command.new_process_group = true;
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (!child) std::abort();
    return std::move(*child);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool read_one_shot() {
  auto child = fixture().host();
  const int out = child.stdout_fd();
  auto line = broker::one_shot_host::read_one_shot_line(std::move(child), out, kReplyBytes);
  benchmark::DoNotOptimize(line);
  return line && line->size() == kReplyBytes - 1;
}

bool bare_poll_and_read(std::vector<char>& chunk) {
  auto child = fixture().host();
  const int out = child.stdout_fd();
  std::string bytes;
  for (;;) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::read(out, chunk.data(), chunk.size());
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  (void)child.wait(std::chrono::seconds(10));
  benchmark::DoNotOptimize(bytes);
  return bytes.size() == kReplyBytes;
}

void BM_ReadOneShotLine(benchmark::State& state) {
  for (auto _ : state) {
    if (!read_one_shot()) state.SkipWithError("no line");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_ReadOneShotLine)->Unit(benchmark::kMillisecond);

void BM_BarePollAndReadLoop(benchmark::State& state) {
  std::vector<char> chunk(8192);
  for (auto _ : state) {
    if (!bare_poll_and_read(chunk)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_BarePollAndReadLoop)->Unit(benchmark::kMillisecond);

// The reader and the bare loop in alternating blocks; their mean times and
// the ratio.
void BM_ReadOneShotLineVersusBare(benchmark::State& state) {
  std::vector<char> chunk(8192);
  taking_turns::Blocks blocks(10);
  for (auto _ : state) {
    if (!blocks.run(read_one_shot, [&] { return bare_poll_and_read(chunk); })) {
      state.SkipWithError("a read came up short");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  state.counters["reader_ms"] = blocks.a_mean<std::milli>();
  state.counters["bare_ms"] = blocks.b_mean<std::milli>();
  state.counters["ratio"] = blocks.ratio();
}
BENCHMARK(BM_ReadOneShotLineVersusBare)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
