// The longest single put while the vault compacts, against a durable write.
//
//   A vault of 140 records of 1 MiB (140 MiB stored) takes 10,000 puts of a
//   1 KiB record through the custodian; each put is timed on its own, and
//   interleaved with a plain durable write of a 1 KiB file (open, write,
//   fdatasync, close) so that drift in the disk's speed hits both alike.
//   Targets: the longest put at most 20x the mean plain write, compactions
//   included; the mean put within 2x of the mean while the put that found the
//   vault due rewrote it in place.
//   Counters: the compactions among the 10,000 puts and their total time
//   (the copy on its own thread plus the catch-up and rename on the putting
//   thread), the longest catch-up.
//   Run at the default compaction threshold (4,096 commits since the full
//   index: two compactions in 10,000 puts), at 1,000 (nine), and at
//   1,000,000 (none: the machine's own spread of put latencies).
//
//   Before (the due put rewrote the whole vault, one run at the default
//   threshold): mean put 0.91 ms, longest put 1,656 ms, mean plain write
//   0.48 ms (longest 3,481x the plain mean); 2 compactions, 3.3 s in all.
//   After, one run: 4,096: mean put 0.31 ms, longest 62 ms, plain mean
//   0.39 ms and longest 81 ms, 2 compactions, 0.60 s, longest catch-up
//   1.3 ms; 1,000: mean 0.45 ms, longest 66 ms, plain mean 0.55 ms and
//   longest 67 ms, 9 compactions, 2.8 s; none: mean 0.30 ms, longest 3.5 ms.
//   The longest puts left come with the freeing of the replaced file, which
//   a file system mounted with online discard turns into a stall of every
//   fsync, the plain writes' alike.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp: fsync costs depend on
// the file system, so compare the figures of one run, never across runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vault_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using bench_vault::Clock;
using bench_vault::ms;
constexpr int kRecords = 140;
constexpr std::size_t kRecordBytes = 1024 * 1024;
constexpr int kPuts = 10000;

void BM_LongestPutWhileCompacting(benchmark::State& state) {
  storage::vault_state::set_max_commits_since_index_for_testing(
      static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    bench_vault::Vault v(kRecords, kRecordBytes);
    const fs::path plain = v.root / "plain.bin";
    const auto tally = storage::vault_state::compaction_tally_for_testing();
    state.ResumeTiming();

    Clock::duration put_total{}, plain_total{}, put_longest{}, plain_longest{};
    for (int i = 0; i < kPuts; ++i) {
      const auto t0 = Clock::now();
      if (!v.put()) state.SkipWithError("put failed");
      const auto t1 = Clock::now();
      if (!bench_vault::plain_durable_write(plain, ::fdatasync)) state.SkipWithError("write failed");
      const auto t2 = Clock::now();
      put_total += t1 - t0;
      put_longest = std::max(put_longest, t1 - t0);
      plain_total += t2 - t1;
      plain_longest = std::max(plain_longest, t2 - t1);
    }
    const auto after = storage::vault_state::compaction_tally_for_testing();
    const double plain_mean = ms(plain_total) / kPuts;
    state.counters["put_max_ms"] = ms(put_longest);
    state.counters["put_mean_ms"] = ms(put_total) / kPuts;
    state.counters["plain_mean_ms"] = plain_mean;
    state.counters["plain_max_ms"] = ms(plain_longest);
    state.counters["max_put_over_plain"] = ms(put_longest) / plain_mean;
    state.counters["compactions"] = static_cast<double>(after.renamed - tally.renamed);
    state.counters["compaction_total_s"] =
        ms((after.copying - tally.copying) + (after.catching_up - tally.catching_up)) / 1000.0;
    state.counters["catch_up_max_ms"] = ms(after.longest_catch_up);
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(v.snapshot)) / (1 << 20);
  }
}

BENCHMARK(BM_LongestPutWhileCompacting)
    ->ArgName("threshold")
    ->Arg(storage::vault_state::kMaxCommitsSinceIndex)
    ->Arg(1000)
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
