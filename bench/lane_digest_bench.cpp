// The evidence digest of one 8 MiB turn of timeline rows (canonical text
// plus SHA-256) against a bare OpenSSL SHA-256 of the same canonical bytes,
// already built, in one run: the distance from the digest to hashing alone.
// Target: the digest costs at most 1.5x the bare hash.
//   Walking the rows and hashing one after the other: 1.7-2.0x (fetching the
//   next rows' strings ahead of the writer made no difference that showed
//   through the noise). With a helper thread hashing the written blocks while
//   the rows are walked: 1.11-1.18x on the quiet 8-processor machine, and
//   1.12-1.18x with the process pinned to two processors for seven of the nine
//   pairs tried; pinned to 0,1 or 4,5 (likely hyperthreads of one core, which
//   the machine does not show) 1.51-1.67x, as one run in six gives unpinned;
//   1.8x when both threads share one processor.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorva_lane_receipts/canonical.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace {

constexpr std::size_t kTurnBytes = std::size_t{8} * 1024 * 1024;

// Rows shaped like an agent's timeline items, about 1 KiB each, parsed from
// their text as the lane observer parses them out of the daemon's frames (so
// that they lie in memory as received rows do).
const std::vector<nlohmann::json>& turn_rows() {
  static const std::vector<nlohmann::json> rows = [] {
    std::vector<nlohmann::json> out;
    std::size_t total = 0;
    for (int i = 0; total < kTurnBytes; ++i) {
      const nlohmann::json row = {
          {"type", i % 3 == 0 ? "tool_call" : "assistant_message"},
          {"index", i},
          {"text", std::string(900, static_cast<char>('a' + i % 26)) + "\n\"quoted\"\t\u00e9"},
          {"meta", {{"tokens", i * 7}, {"ratio", 0.25 * i}, {"done", i % 2 == 0}, {"tag", nullptr}}}};
      const std::string text = row.dump();
      total += text.size();
      out.push_back(nlohmann::json::parse(text));
    }
    return out;
  }();
  return rows;
}

const std::string& turn_tail() {
  static const std::string tail = "sha256:" + std::string(64, '0');
  return tail;
}

// The canonical text the evidence digest hashes, built once.
const std::string& canonical_text() {
  static const std::string text = [] {
    std::string out;
    zorva_lane_receipts::canonical::write(
        nlohmann::json::array({zorva_lane_receipts::digest::kEvidenceSchema, "turn-1", turn_rows(), turn_tail()}),
        out);
    return out;
  }();
  return text;
}

std::string evidence() { return zorva_lane_receipts::digest::evidence_digest("turn-1", turn_rows(), turn_tail()); }

// The floor: one-shot SHA-256 of the canonical bytes, the digest fetched once.
std::string bare_digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  const std::string& text = canonical_text();
  unsigned char hash[32];
  if (EVP_Digest(text.data(), text.size(), hash, nullptr, md, nullptr) != 1) std::abort();
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (const unsigned char byte : hash) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
  return out;
}

void BM_EvidenceDigest(benchmark::State& state) {
  turn_rows();
  for (auto _ : state) benchmark::DoNotOptimize(evidence());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_EvidenceDigest)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_BareSha256OfCanonicalText(benchmark::State& state) {
  canonical_text();
  for (auto _ : state) benchmark::DoNotOptimize(bare_digest());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_BareSha256OfCanonicalText)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Both in one loop, taking turns at going first, so that drift in the
// machine's speed hits both alike; reports their mean times and ratio.
void BM_DigestVersusBareInterleaved(benchmark::State& state) {
  if (evidence() != bare_digest()) {
    state.SkipWithError("the digests differ");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration digest_time{}, bare_time{};
  bool digest_first = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(digest_first ? evidence() : bare_digest());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(digest_first ? bare_digest() : evidence());
    const auto t2 = Clock::now();
    digest_time += digest_first ? t1 - t0 : t2 - t1;
    bare_time += digest_first ? t2 - t1 : t1 - t0;
    digest_first = !digest_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double digest_ms = std::chrono::duration<double, std::milli>(digest_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["digest_ms"] = digest_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = digest_ms / bare_ms;
}
BENCHMARK(BM_DigestVersusBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
