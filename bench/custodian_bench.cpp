// Custodian puts and reads against the floor of a durable write.
//
//   (a) a vault of 1,000 records of 1 KiB, (b) a vault of 100 records of
//   1 MiB. A 1 KiB put into each, interleaved with a plain durable write of a
//   1 KiB file (write, fsync) so that drift in the disk's speed hits both
//   alike: target put_ms / plain_ms at most 2 for both (compactions included,
//   as they come).
//   Peak RSS of a fresh process that opens (b) and reads one record, above
//   its baseline: target at most 32 MiB.
//   The first read after opening (b) (the open included) against a read of
//   the same record once open: target at most 10x.
//   A loop of 10,000 puts into each vault: how many replaced the file with
//   its compacted copy and what those puts cost, against the appends. The
//   copy itself runs on a thread of its own (its cost to puts is measured by
//   vault_compaction_bench); the put that replaces the file carries what
//   changed meanwhile into the copy and renames it over the vault.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp: fsync costs depend on
// the file system, so compare the figures of one run, never across runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vault_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using bench_vault::Clock;
using bench_vault::kOwner;
using bench_vault::ms;
using bench_vault::payload;
using bench_vault::Vault;
using broker::custodian::EncryptedStateCustodian;

Vault& vault_a() {
  static Vault v(1000, 1024);
  return v;
}
Vault& vault_b() {
  static Vault v(100, 1024 * 1024);
  return v;
}
Vault& vault_for(const benchmark::State& state) { return state.range(0) == 0 ? vault_a() : vault_b(); }

bool plain_durable_write(const fs::path& path) { return bench_vault::plain_durable_write(path, ::fsync); }

void BM_PutVersusPlainDurableWrite(benchmark::State& state) {
  Vault& v = vault_for(state);
  const fs::path plain = v.root / "plain.bin";
  Clock::duration put_time{}, plain_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!v.put()) state.SkipWithError("put failed");
    const auto t1 = Clock::now();
    if (!plain_durable_write(plain)) state.SkipWithError("write failed");
    put_time += t1 - t0;
    plain_time += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["put_ms"] = ms(put_time) / n;
  state.counters["plain_ms"] = ms(plain_time) / n;
  state.counters["ratio"] = ms(put_time) / ms(plain_time);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(v.snapshot)) / (1 << 20);
}

// A fresh custodian (nothing open) reads one record of (b), then reads it
// again. Run on (b) as written, and again after the put loops, when the file
// carries a long tail of commits to replay.
void BM_FirstReadAfterOpen(benchmark::State& state) {
  Vault& v = vault_b();
  Clock::duration first{}, again{};
  for (auto _ : state) {
    EncryptedStateCustodian c(kOwner, v.state, v.make_store());
    const auto t0 = Clock::now();
    auto got = c.get("workspace", "record-42");
    const auto t1 = Clock::now();
    auto got_again = c.get("workspace", "record-42");
    const auto t2 = Clock::now();
    if (!got || !got_again) state.SkipWithError("get failed");
    first += t1 - t0;
    again += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = ms(first) / n;
  state.counters["again_ms"] = ms(again) / n;
  state.counters["ratio"] = ms(first) / ms(again);
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// In a child of its own: the peak resident memory above what the child
// started with, while it opens (b) and reads one record.
void BM_PeakMemoryOpenAndReadOne(benchmark::State& state) {
  Vault& v = vault_b();
  double above_mib = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Memory the parent freed would otherwise be reused unseen: give it
      // back first, then reset the peak to the current resident size.
      ::malloc_trim(0);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long baseline = status_kib("VmRSS:");
      long peak = -1;
      {
        EncryptedStateCustodian c(kOwner, v.state, v.make_store());
        if (c.get("workspace", "record-42")) peak = status_kib("VmHWM:");
      }
      const long above = peak < 0 ? -1 : peak - baseline;
      ::write(pipe_fds[1], &above, sizeof above);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long above = -1;
    if (::read(pipe_fds[0], &above, sizeof above) != sizeof above || above < 0) {
      state.SkipWithError("the child failed");
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    above_mib = static_cast<double>(above) / 1024.0;
  }
  state.counters["peak_above_baseline_MiB"] = above_mib;
}

// 10,000 puts: those among them that replaced the file with its compacted
// copy ("compactions") and their cost.
void BM_TenThousandPuts(benchmark::State& state) {
  Vault& v = vault_for(state);
  for (auto _ : state) {
    int compactions = 0;
    Clock::duration compacting{}, appending{};
    double longest = 0;
    for (int i = 0; i < 10000; ++i) {
      const ino_t before = v.inode();
      const auto t0 = Clock::now();
      if (!v.put()) state.SkipWithError("put failed");
      const auto took = Clock::now() - t0;
      if (v.inode() != before) {
        ++compactions;
        compacting += took;
        longest = std::max(longest, ms(took));
      } else {
        appending += took;
      }
    }
    state.counters["compactions"] = compactions;
    state.counters["compaction_mean_ms"] = compactions ? ms(compacting) / compactions : 0;
    state.counters["compaction_max_ms"] = longest;
    state.counters["append_mean_ms"] = ms(appending) / (10000 - compactions);
    state.counters["compaction_share"] = ms(compacting) / ms(compacting + appending);
  }
}

void BM_CustodianGetOneSmallRecord(benchmark::State& state) {
  Vault& v = vault_a();
  for (auto _ : state) {
    auto got = v.custodian->get("workspace", "record-500");
    if (!got) state.SkipWithError(got.error().reason().c_str());
    benchmark::DoNotOptimize(got);
  }
}

void BM_FirstReadAfterOpenWithCommitTail(benchmark::State& state) { BM_FirstReadAfterOpen(state); }
void BM_PeakMemoryOpenAndReadOneWithCommitTail(benchmark::State& state) { BM_PeakMemoryOpenAndReadOne(state); }

BENCHMARK(BM_FirstReadAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PeakMemoryOpenAndReadOne)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PutVersusPlainDurableWrite)
    ->ArgName("vault_b")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);
BENCHMARK(BM_TenThousandPuts)->ArgName("vault_b")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FirstReadAfterOpenWithCommitTail)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PeakMemoryOpenAndReadOneWithCommitTail)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CustodianGetOneSmallRecord)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
