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
// The longest put with compactions against the longest put without.
//
//   Two vaults as above; 10,000 puts into the first with compaction off
//   (threshold 1,000,000), then 10,000 into the second at the given
//   threshold, in one run: target the longest put with compactions at most
//   2x the longest without. The replaced file is freed after each compaction;
//   on a file system mounted with online discard, freeing a large file at once
//   makes the next fsync of the volume wait for the discard of all of it.
//   Before (the replaced file closed whole on a thread of its own), ext4 with
//   discard: 4,096 (2 compactions) longest 36-86 ms against 5.7-7.5 ms without
//   (5-15x). After (given back 4 MiB at a time, each step its own fsync),
//   measured only on a disk loaded by other work (mean put 4.5-5.8 ms, the
//   longest without compactions 120-260 ms): 0.87, 2.9 and 2.5x, which the
//   load drowns; to be measured again on a quiet disk. On a quiet virtual
//   disk, 4 MiB steps back to back still stalled a put 21-53 ms some 0.3 or
//   1.8 s after the release (3-14x), the disk's own discards catching up;
//   1 MiB steps with 2 ms between them: longest 5.0-8.0 ms against 2.4-7.2 ms
//   without compactions (0.7-2.3x, five repetitions).
//   What was left: the put that found the copy done paid three fsyncs in a
//   row (its own append, the new file's, the folder's after the rename),
//   13-25 ms against a median put of 4 ms on a loaded disk. Now its commit
//   goes to both files, made durable together, and the folder's fsync runs
//   alongside the next put's own: 0.9-8.5 ms on the same disk, about a plain
//   put.
//
// The folder is $ZORVA_BENCH_DIR when set, else the folder of this program
// (a build folder, on a real disk where the tree is) rather than /tmp (often
// a tmpfs, where nothing is discarded): fsync costs depend on the file
// system, so compare the figures of one run, never across runs. The label
// names the folder and its file system with the mount options.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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
// Each figure is the longest of 10,000 fsyncs, so one stall of a shared disk
// decides a repetition: five repetitions, whose median decides, even when the
// command line asks for fewer.
constexpr int kTailRepetitions = 5;

// $ZORVA_BENCH_DIR, else the folder of this program.
fs::path bench_dir() {
  if (const char* env = std::getenv("ZORVA_BENCH_DIR")) return env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("/tmp") : exe.parent_path();
}

// "<folder> on <fs type> (<options>)", from the mount holding the folder.
std::string describe_dir(const fs::path& dir) {
  std::error_code ec;
  const std::string path = fs::canonical(dir, ec).string();
  std::ifstream mounts("/proc/self/mounts");
  std::string line, best_point, best_type, best_options;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type, options;
    if (!(fields >> device >> point >> type >> options)) continue;
    const bool holds = point == "/" || path == point ||
                       (path.rfind(point, 0) == 0 && path.size() > point.size() && path[point.size()] == '/');
    if (holds && point.size() >= best_point.size()) {
      best_point = point;
      best_type = type;
      best_options = options;
    }
  }
  return path + " on " + (best_type.empty() ? "unknown" : best_type) + " (" + best_options + ")";
}

struct PutLoop {
  Clock::duration longest{};
  Clock::duration total{};
  std::uint64_t compactions = 0;
};

// kPuts puts into `v` at the given compaction threshold.
PutLoop put_loop(bench_vault::Vault& v, std::uint32_t threshold, benchmark::State& state) {
  storage::vault_state::set_max_commits_since_index_for_testing(threshold);
  const auto before = storage::vault_state::compaction_tally_for_testing().renamed;
  PutLoop loop;
  for (int i = 0; i < kPuts; ++i) {
    const auto t0 = Clock::now();
    if (!v.put()) state.SkipWithError("put failed");
    const auto took = Clock::now() - t0;
    loop.total += took;
    loop.longest = std::max(loop.longest, took);
  }
  loop.compactions = storage::vault_state::compaction_tally_for_testing().renamed - before;
  return loop;
}

void BM_LongestPutOverNoCompaction(benchmark::State& state) {
  const fs::path dir = bench_dir();
  state.SetLabel(describe_dir(dir));
  for (auto _ : state) {
    state.PauseTiming();
    auto plain = std::make_unique<bench_vault::Vault>(kRecords, kRecordBytes, dir);
    auto compacting = std::make_unique<bench_vault::Vault>(kRecords, kRecordBytes, dir);
    ::sync();
    state.ResumeTiming();
    // Without compactions first: nothing freed by the other loop is still
    // being discarded while it runs.
    const PutLoop off = put_loop(*plain, 1000000, state);
    const PutLoop on = put_loop(*compacting, static_cast<std::uint32_t>(state.range(0)), state);
    storage::vault_state::set_max_commits_since_index_for_testing(0);
    state.PauseTiming();
    plain.reset();
    compacting.reset();
    state.ResumeTiming();
    state.counters["longest_ms"] = ms(on.longest);
    state.counters["mean_ms"] = ms(on.total) / kPuts;
    state.counters["no_compaction_longest_ms"] = ms(off.longest);
    state.counters["no_compaction_mean_ms"] = ms(off.total) / kPuts;
    state.counters["compactions"] = static_cast<double>(on.compactions);
    state.counters["longest_over_no_compaction"] = ms(on.longest) / ms(off.longest);
  }
}

BENCHMARK(BM_LongestPutOverNoCompaction)
    ->ArgName("threshold")
    ->Arg(storage::vault_state::kMaxCommitsSinceIndex)
    ->Arg(1000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(kTailRepetitions);

void BM_LongestPutWhileCompacting(benchmark::State& state) {
  storage::vault_state::set_max_commits_since_index_for_testing(static_cast<std::uint32_t>(state.range(0)));
  state.SetLabel(describe_dir(bench_dir()));
  for (auto _ : state) {
    state.PauseTiming();
    bench_vault::Vault v(kRecords, kRecordBytes, bench_dir());
    const fs::path plain = v.root / "plain.bin";
    const auto tally = storage::vault_state::compaction_tally_for_testing();
    // The fixture's own writes, and the files the previous repetition
    // deleted (their discards), go to the disk before the loop, not in it.
    ::sync();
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
    ->Iterations(1)
    ->Repetitions(kTailRepetitions);

}  // namespace

BENCHMARK_MAIN();
