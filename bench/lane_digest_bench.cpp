// The evidence digest of one 8 MiB turn of timeline rows (canonical text
// plus SHA-256) against a bare OpenSSL SHA-256 of the same canonical bytes,
// already built, in one run: the distance from the digest to hashing alone.
// Target: the digest costs at most 1.5x the bare hash, for two turns:
//   "uniform": rows of few keys and one 900-character text of one letter;
//   "realistic": rows shaped like conversation turns (messages with nested
//   content blocks, tool calls with their input objects, tool results; 5-7
//   keys; short and long texts with non-ASCII letters, quotes, newlines,
//   tabs and the odd control character; integers and a few fractions).
//   Before the work on the realistic rows: uniform 1.03-1.42x, realistic
//   1.59-2.19x (quiet machine). The walk of the realistic rows cost about
//   2.8x the hash on its own (processor time), so one writer could not come
//   within 1.5x: escapes are now written by 16-byte blocks straight into the
//   sink's buffer (70M instructions per walk down to 48M), and runs of rows
//   are written by up to three threads while the calling thread hashes them
//   in order. On the loaded machine these could be measured on (load average
//   above 20 on 8 processors), the ratios did not show it either way: uniform
//   3.2-3.4x after against 2.3-2.6x before, realistic 4.1-4.6x after against
//   4.3-5.6x before.
//   Walking the rows and hashing one after the other: 1.7-2.0x (fetching the
//   next rows' strings ahead of the writer made no difference that showed
//   through the noise). With a helper thread hashing the written blocks while
//   the rows are walked: 1.11-1.18x on the quiet 8-processor machine, and
//   1.12-1.18x with the process pinned to two processors for seven of the nine
//   pairs tried; pinned to 0,1 or 4,5 (likely hyperthreads of one core, which
//   the machine does not show) 1.51-1.67x, as one run in six gives unpinned;
//   1.8x when both threads share one processor.
//   With several writers, the uniform turn went to 1.87x (quiet machine): its
//   runs of 16 short rows hashed in a few microseconds each, as little as the
//   hand-over of each run between threads cost (a lock and a wake-up of every
//   waiter). Runs are now cut to about 64 KiB of text and each thread is
//   woken only for what it waits on. On the loaded machine (load average
//   above 20 on 8 processors), best of three against the runs of 16 rows in
//   the same session: uniform 2.3-2.5x against 2.75-3.3x, realistic 3.6-3.8x
//   against 3.9-4.2x.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorva_lane_receipts/canonical.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace {

constexpr std::size_t kTurnBytes = std::size_t{8} * 1024 * 1024;

// Rows are parsed from their text as the lane observer parses them out of
// the daemon's frames (so that they lie in memory as received rows do).
std::vector<nlohmann::json> parsed_until_full(const std::function<nlohmann::json(int)>& make) {
  std::vector<nlohmann::json> out;
  std::size_t total = 0;
  for (int i = 0; total < kTurnBytes; ++i) {
    const std::string text = make(i).dump();
    total += text.size();
    out.push_back(nlohmann::json::parse(text));
  }
  return out;
}

// Rows shaped like an agent's timeline items, about 1 KiB each, each with one
// long run of a single letter.
nlohmann::json uniform_row(int i) {
  return {{"type", i % 3 == 0 ? "tool_call" : "assistant_message"},
          {"index", i},
          {"text", std::string(900, static_cast<char>('a' + i % 26)) + "\n\"quoted\"\t\u00e9"},
          {"meta", {{"tokens", i * 7}, {"ratio", 0.25 * i}, {"done", i % 2 == 0}, {"tag", nullptr}}}};
}

// A small deterministic generator, so that every run digests the same turn.
struct Dice {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::size_t below(std::size_t n) { return next() % n; }
};

// Prose and program text as conversations carry it: words with accented and
// other non-ASCII letters, punctuation, quotes, newlines, indented lines with
// tabs, paths with backslashes and now and then a control character.
std::string prose(Dice& dice, std::size_t length) {
  static const char* const kWords[] = {"the",
                                       "file",
                                       "function",
                                       "returns",
                                       "value",
                                       "naïve",
                                       "café",
                                       "Grüße",
                                       "straße",
                                       "déjà",
                                       "vu",
                                       "日本語",
                                       "テスト",
                                       "données",
                                       "año",
                                       "→",
                                       "—",
                                       "…",
                                       "build",
                                       "error:",
                                       "warning",
                                       "src/main.cpp:42:7",
                                       "std::vector<int>",
                                       "if",
                                       "(x",
                                       "==",
                                       "nullptr)",
                                       "return",
                                       "{",
                                       "}",
                                       "\"quoted\"",
                                       "it's",
                                       "C:\\Users\\dev",
                                       "ok",
                                       "✓",
                                       "😀",
                                       "ß",
                                       "λ",
                                       "\u00e9",
                                       "because",
                                       "we",
                                       "need",
                                       "to",
                                       "check",
                                       "this",
                                       "first",
                                       "and",
                                       "then",
                                       "run",
                                       "tests",
                                       "again",
                                       "passed",
                                       "failed",
                                       "line",
                                       "column"};
  std::string out;
  out.reserve(length + 32);
  std::size_t line = 0;
  while (out.size() < length) {
    const std::size_t roll = dice.below(100);
    if (roll < 6 || line > 70 + dice.below(40)) {
      out += '\n';
      line = 0;
      if (dice.below(3) == 0) out += dice.below(2) == 0 ? "\t" : "    ";
      continue;
    }
    if (roll == 6 && dice.below(8) == 0) out += '\x01';
    if (line != 0) out += ' ';
    const char* word = kWords[dice.below(std::size(kWords))];
    out += word;
    line += std::strlen(word) + 1;
  }
  return out;
}

std::string id_of(Dice& dice, const char* prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out = prefix;
  for (int k = 0; k < 24; ++k) out += kChars[dice.below(sizeof kChars - 1)];
  return out;
}

// One conversation row: a user message, an assistant message with text and
// tool calls, or a tool result; their texts from a few words to some KiB.
nlohmann::json realistic_row(int i) {
  Dice dice{static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL + 7};
  const std::string at = "2026-03-" + std::to_string(10 + i % 18) + "T12:" + std::to_string(10 + i % 50) + ":07.123Z";
  switch (i % 4) {
    case 0:
      return {{"type", "user_message"},
              {"id", id_of(dice, "msg_")},
              {"role", "user"},
              {"created_at", at},
              {"content", nlohmann::json::array({{{"type", "text"}, {"text", prose(dice, 20 + dice.below(300))}}})},
              {"turn", i}};
    case 1:
    case 2: {
      nlohmann::json content = nlohmann::json::array();
      content.push_back({{"type", "text"}, {"text", prose(dice, 40 + dice.below(900))}});
      const std::size_t calls = dice.below(3);
      for (std::size_t c = 0; c < calls; ++c) {
        nlohmann::json input;
        switch (dice.below(3)) {
          case 0:
            input = {{"command", prose(dice, 10 + dice.below(120))},
                     {"timeout", 120000},
                     {"description", prose(dice, 10 + dice.below(60))}};
            break;
          case 1:
            input = {{"file_path", "/home/dev/project/src/module_" + std::to_string(dice.below(90)) + ".cpp"},
                     {"old_string", prose(dice, 20 + dice.below(400))},
                     {"new_string", prose(dice, 20 + dice.below(400))},
                     {"replace_all", dice.below(2) == 0}};
            break;
          default:
            input = {
                {"pattern", "TODO|FIXME"}, {"path", "src"}, {"glob", "*.{cpp,hpp}"}, {"-n", true}, {"head_limit", 50}};
        }
        content.push_back({{"type", "tool_use"},
                           {"id", id_of(dice, "toolu_")},
                           {"name", calls == 1 ? "Bash" : "Edit"},
                           {"input", std::move(input)}});
      }
      return {{"type", "assistant_message"},
              {"id", id_of(dice, "msg_")},
              {"model", "model-large-2026"},
              {"created_at", at},
              {"content", std::move(content)},
              {"usage",
               {{"input_tokens", 1000 + dice.below(90000)},
                {"output_tokens", dice.below(4000)},
                {"cache_read_input_tokens", dice.below(200000)}}},
              {"stop_reason", calls ? "tool_use" : "end_turn"}};
    }
    default:
      return {{"type", "tool_result"},
              {"tool_use_id", id_of(dice, "toolu_")},
              {"content", nlohmann::json::array({{{"type", "text"}, {"text", prose(dice, 60 + dice.below(6000))}}})},
              {"is_error", dice.below(10) == 0},
              {"duration_ms", 0.5 * static_cast<double>(dice.below(100000))},
              {"created_at", at}};
  }
}

enum Rows { kUniform = 0, kRealistic = 1 };

const std::vector<nlohmann::json>& turn_rows(Rows which) {
  static const std::vector<nlohmann::json> uniform = parsed_until_full(uniform_row);
  static const std::vector<nlohmann::json> realistic = parsed_until_full(realistic_row);
  return which == kUniform ? uniform : realistic;
}

const std::string& turn_tail() {
  static const std::string tail = "sha256:" + std::string(64, '0');
  return tail;
}

// The canonical text the evidence digest hashes, built once.
const std::string& canonical_text(Rows which) {
  static const std::array<std::string, 2> texts = [] {
    std::array<std::string, 2> out;
    for (const Rows r : {kUniform, kRealistic}) {
      zorva_lane_receipts::canonical::write(
          nlohmann::json::array({zorva_lane_receipts::digest::kEvidenceSchema, "turn-1", turn_rows(r), turn_tail()}),
          out[r]);
    }
    return out;
  }();
  return texts[which];
}

std::string evidence(Rows which) {
  return zorva_lane_receipts::digest::evidence_digest("turn-1", turn_rows(which), turn_tail());
}

// The floor: one-shot SHA-256 of the canonical bytes, the digest fetched once.
std::string bare_digest(Rows which) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  const std::string& text = canonical_text(which);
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
  const auto which = static_cast<Rows>(state.range(0));
  turn_rows(which);
  for (auto _ : state) benchmark::DoNotOptimize(evidence(which));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(canonical_text(which).size()));
}
BENCHMARK(BM_EvidenceDigest)->ArgName("realistic")->Arg(kUniform)->Arg(kRealistic)->Unit(benchmark::kMillisecond);

void BM_BareSha256OfCanonicalText(benchmark::State& state) {
  const auto which = static_cast<Rows>(state.range(0));
  canonical_text(which);
  for (auto _ : state) benchmark::DoNotOptimize(bare_digest(which));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(canonical_text(which).size()));
}
BENCHMARK(BM_BareSha256OfCanonicalText)
    ->ArgName("realistic")
    ->Arg(kUniform)
    ->Arg(kRealistic)
    ->Unit(benchmark::kMillisecond);

// Both in one loop, taking turns at going first, so that drift in the
// machine's speed hits both alike; reports their mean times and ratio.
void digest_versus_bare(benchmark::State& state, Rows which) {
  if (evidence(which) != bare_digest(which)) {
    state.SkipWithError("the digests differ");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration digest_time{}, bare_time{};
  bool digest_first = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(digest_first ? evidence(which) : bare_digest(which));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(digest_first ? bare_digest(which) : evidence(which));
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
  state.counters["text_MiB"] = static_cast<double>(canonical_text(which).size()) / (1 << 20);
}

void BM_DigestVersusBareInterleaved(benchmark::State& state) { digest_versus_bare(state, kUniform); }
BENCHMARK(BM_DigestVersusBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DigestVersusBareInterleavedRealisticRows(benchmark::State& state) { digest_versus_bare(state, kRealistic); }
BENCHMARK(BM_DigestVersusBareInterleavedRealisticRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
