// Strict reading (duplicate-refusing parse + read into a declared record)
// against the library's plain parse, on a document of about 64 KiB.
// Target: strict reading costs at most 1.5x the plain parse, checked on the
// ratio of BM_StrictReadVersusPlainInBlocks, which times both in alternating
// blocks of calls (bench/taking_turns.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "taking_turns.hpp"

namespace {

using base::json::Tag;

struct Child {
  std::string key;
  std::int64_t value = 0;
};
constexpr auto json_record(Tag<Child>) {
  return base::json::record<Child>("Child").field("key", &Child::key).field("value", &Child::value);
}

struct Entry {
  std::uint64_t id = 0;
  std::string label;
  std::vector<std::string> tags;
  double score = 0;
  bool active = false;
  std::optional<std::string> note;
  std::vector<Child> children;
};
constexpr auto json_record(Tag<Entry>) {
  return base::json::record<Entry>("Entry")
      .field("id", &Entry::id)
      .field("label", &Entry::label)
      .field("tags", &Entry::tags)
      .field("score", &Entry::score)
      .field("active", &Entry::active)
      .field("note", &Entry::note)
      .field("children", &Entry::children);
}

struct Document {
  std::string name;
  std::uint32_t revision = 0;
  std::vector<Entry> entries;
};
constexpr auto json_record(Tag<Document>) {
  return base::json::record<Document>("Document")
      .field("name", &Document::name)
      .field("revision", &Document::revision)
      .field("entries", &Document::entries);
}

std::string make_document(std::size_t target_bytes) {
  Document doc{"bench-document", 7, {}};
  for (std::uint64_t i = 0; base::json::to_json(doc).size() < target_bytes; ++i) {
    Entry e;
    e.id = 1'000'000 + i * 7919;
    e.label = "entry label number " + std::to_string(i) + " with some text";
    e.tags = {"alpha", "beta-" + std::to_string(i % 13), "gamma/delta"};
    e.score = static_cast<double>(i) * 0.37 + 0.5;
    e.active = i % 3 == 0;
    if (i % 2 == 0) e.note = "note \"quoted\" é " + std::to_string(i);
    for (int c = 0; c < 3; ++c) e.children.push_back({"child-" + std::to_string(c), -c * 100 - 1});
    doc.entries.push_back(std::move(e));
  }
  return base::json::to_json(doc);
}

const std::string& document() {
  static const std::string text = make_document(64 * 1024);
  return text;
}

void BM_PlainParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse);

void BM_StrictParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = base::json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParse);

void BM_StrictReadRecord(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto doc = base::json::read_text<Document>(text);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadRecord);

// The strict reading and the plain parse in one loop, taking turns at going
// first, so that drift in the machine's speed (which the separate runs above
// each see at a different moment) hits both alike. The goal is checked on its
// ratio of mean times.
void BM_StrictReadVersusPlainInterleaved(benchmark::State& state) {
  const auto& text = document();
  const auto strict = [&] {
    auto doc = base::json::read_text<Document>(text);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  };
  const auto plain = [&] {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  };
  taking_turns::Pair turns;
  for (auto _ : state) turns.run(strict, plain);
  const double n = static_cast<double>(state.iterations());
  const double strict_us = turns.a_mean<std::micro>(n);
  const double plain_us = turns.b_mean<std::micro>(n);
  state.counters["strict_us"] = strict_us;
  state.counters["plain_us"] = plain_us;
  state.counters["ratio"] = plain_us > 0 ? strict_us / plain_us : 0;
}
BENCHMARK(BM_StrictReadVersusPlainInterleaved)->MinTime(2.0);

// The same in alternating blocks of calls, so that each follows itself rather
// than pays for what the other left behind in the caches.
void BM_StrictReadVersusPlainInBlocks(benchmark::State& state) {
  const auto& text = document();
  const auto strict = [&] {
    auto doc = base::json::read_text<Document>(text);
    benchmark::DoNotOptimize(doc);
    return doc.has_value();
  };
  const auto plain = [&] {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
    return true;
  };
  taking_turns::Blocks blocks(20);
  for (auto _ : state) {
    if (!blocks.run(strict, plain)) {
      state.SkipWithError("read failed");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  state.counters["strict_us"] = blocks.a_mean<std::micro>();
  state.counters["plain_us"] = blocks.b_mean<std::micro>();
  state.counters["ratio"] = blocks.ratio();
}
BENCHMARK(BM_StrictReadVersusPlainInBlocks)->UseManualTime()->MinTime(2.0);

// Keeps the per-iteration times of each benchmark so main can print the
// ratio of the medians of CPU time (with or without --benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const double per_iteration = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Iteration) {
        samples_[r.run_name.function_name].push_back(per_iteration);
      } else if (r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = per_iteration;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> median(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.empty()) return std::nullopt;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto plain = reporter.median("BM_PlainParse");
  if (!plain) return 0;
  for (const char* name : {"BM_StrictParse", "BM_StrictReadRecord"}) {
    if (auto t = reporter.median(name)) {
      std::printf("%s / BM_PlainParse = %.2fx\n", name, *t / *plain);
    }
  }
  if (auto t = reporter.median("BM_StrictReadRecord")) {
    std::printf("target <= 1.50x: %s\n", *t / *plain <= 1.5 ? "met" : "MISSED");
  }
  return 0;
}
