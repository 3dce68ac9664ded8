// SHA-256 of 64 MiB handed over in 1 MiB pieces through base::Sha256, against
// a bare OpenSSL EVP loop over the same buffer (one context, reset each pass),
// in the same run. Target: base::Sha256 costs at most 1.05x the bare loop.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/hash.hpp"

namespace {

constexpr std::size_t kTotalBytes = 64u << 20;
constexpr std::size_t kPieceBytes = 1u << 20;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kTotalBytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 % 251);
    return out;
  }();
  return bytes;
}

base::Sha256Digest through_base(base::Sha256& hash, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) hash.update(bytes.subspan(at, kPieceBytes));
  return hash.finish();
}

// The floor: the digest fetched once, one context reused, no wrapper.
struct BareEvp {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();

  BareEvp() {
    if (md == nullptr || ctx == nullptr) std::abort();
  }
  ~BareEvp() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  BareEvp(const BareEvp&) = delete;
  BareEvp& operator=(const BareEvp&) = delete;

  base::Sha256Digest digest(std::span<const std::uint8_t> bytes) {
    base::Sha256Digest out{};
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      if (EVP_DigestUpdate(ctx, bytes.data() + at, kPieceBytes) != 1) std::abort();
    }
    if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1) std::abort();
    return out;
  }
};

void BM_BaseSha256(benchmark::State& state) {
  const auto& bytes = input();
  base::Sha256 hash;
  for (auto _ : state) benchmark::DoNotOptimize(through_base(hash, bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}

void BM_BareEvpSha256(benchmark::State& state) {
  const auto& bytes = input();
  BareEvp bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.digest(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotalBytes));
}

// Both in one loop, taking turns at going first, so that drift in the
// machine's speed hits both alike; reports their mean times and ratio.
void BM_BaseVersusBareInterleaved(benchmark::State& state) {
  const auto& bytes = input();
  base::Sha256 hash;
  BareEvp bare;
  if (through_base(hash, bytes) != bare.digest(bytes)) {
    state.SkipWithError("the digests differ");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration base_time{}, bare_time{};
  bool base_first = true;
  for (auto _ : state) {
    if (base_first) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(through_base(hash, bytes));
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(bare.digest(bytes));
      const auto t2 = Clock::now();
      base_time += t1 - t0;
      bare_time += t2 - t1;
    } else {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bare.digest(bytes));
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(through_base(hash, bytes));
      const auto t2 = Clock::now();
      bare_time += t1 - t0;
      base_time += t2 - t1;
    }
    base_first = !base_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double base_ms = std::chrono::duration<double, std::milli>(base_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["base_ms"] = base_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = base_ms / bare_ms;
}

BENCHMARK(BM_BaseSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareEvpSha256)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BaseVersusBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
