// The evidence digest of one 8 MiB turn of timeline rows (canonical text
// plus SHA-256) against nlohmann's compact dump of the same document, in one
// run. Target: the digest costs at most 2x the dump.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorva_lane_receipts/digest.hpp"

namespace {

constexpr std::size_t kTurnBytes = std::size_t{8} * 1024 * 1024;

// Rows shaped like an agent's timeline items, about 1 KiB each.
const std::vector<nlohmann::json>& turn_rows() {
  static const std::vector<nlohmann::json> rows = [] {
    std::vector<nlohmann::json> out;
    std::size_t total = 0;
    for (int i = 0; total < kTurnBytes; ++i) {
      nlohmann::json row = {{"type", i % 3 == 0 ? "tool_call" : "assistant_message"},
                            {"index", i},
                            {"text", std::string(900, static_cast<char>('a' + i % 26)) + "\n\"quoted\"\t\u00e9"},
                            {"meta", {{"tokens", i * 7}, {"ratio", 0.25 * i}, {"done", i % 2 == 0}, {"tag", nullptr}}}};
      total += row.dump().size();
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

void BM_EvidenceDigest(benchmark::State& state) {
  const auto& rows = turn_rows();
  const std::string tail = "sha256:" + std::string(64, '0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorva_lane_receipts::digest::evidence_digest("turn-1", rows, tail));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_EvidenceDigest)->Unit(benchmark::kMillisecond);

void BM_CompactDump(benchmark::State& state) {
  const auto& rows = turn_rows();
  const nlohmann::json document = {"zorva.kavri-lane-evidence.v1", "turn-1", rows, "sha256:" + std::string(64, '0')};
  for (auto _ : state) {
    benchmark::DoNotOptimize(document.dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTurnBytes));
}
BENCHMARK(BM_CompactDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
