#include "zorva_lane_receipts/digest.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorva_lane_receipts/canonical.hpp"

namespace zorva_lane_receipts::digest {
namespace {

// Runs `body` with this process on one of its processors, where helper
// threads are the least likely to keep up, then gives it all of them back.
void on_one_processor(const std::function<void()>& body) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  body();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

using nlohmann::json;

TEST(LaneDigest, GoldenDigests) {
  EXPECT_EQ(sha256_hex(""), kNoEvidence.substr(7));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Far longer than the hashing buffer: the published digest of a million "a".
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::string empty_evidence = evidence_digest("", {}, "");
  EXPECT_EQ(empty_evidence, "sha256:ded7f1c6ac8cd8d9cb12bac0bd87e39988bcf24ca6c0fa70c0d26744a1fa8ba2");
  EXPECT_EQ(empty_evidence, "sha256:" + sha256_hex(R"(["zorva.kavri-lane-evidence.v1","",[],""])"));
  EXPECT_NE(empty_evidence, kNoEvidence);
  // Views that point nowhere are empty texts like any other.
  EXPECT_EQ(evidence_digest(std::string_view(), {}, std::string_view()), empty_evidence);
  EXPECT_EQ(sha256_hex(std::string_view()), kNoEvidence.substr(7));
  EXPECT_EQ(worktree_diff_digest("", {}), "sha256:6c24e80cc2ccde974ecb5ad0d0f35bafdfe3d0a2788f5116882d69b04b30ca8c");
}

TEST(LaneDigest, EvidenceCanonicalisesItems) {
  const std::vector<json> items = {json::parse(R"({"y":2,"x":1})"), json(1.0), json("\t")};
  EXPECT_EQ(evidence_digest("turn-1", items, "sha256:t"),
            "sha256:" + sha256_hex(R"(["zorva.kavri-lane-evidence.v1","turn-1",)"
                                   R"([{"x":1,"y":2},1.0,"\t"],"sha256:t"])"));
  // Context and tail are escaped like any other text.
  EXPECT_EQ(evidence_digest("a\"b", {}, "\\"),
            "sha256:" + sha256_hex(R"(["zorva.kavri-lane-evidence.v1","a\"b",[],"\\"])"));
}

TEST(LaneDigest, WorktreeFilesInPathByteOrderStable) {
  const std::string patch = "diff --git a/x b/x\n";
  const std::string patch_hex = sha256_hex(patch);
  const std::vector<WorktreeFile> files = {
      {"b.txt", "11"}, {"a/z.txt", "22"}, {"\xC3\xA9", "33"}, {"z", "44"}, {"b.txt", "55"}};
  EXPECT_EQ(worktree_diff_digest(patch, files),
            "sha256:" + sha256_hex(R"(["zorva.kavri-worktree-diff.v1",")" + patch_hex +
                                   R"(",[["a/z.txt","22"],["b.txt","11"],["b.txt","55"],)"
                                   R"(["z","44"],[")"
                                   "\xC3\xA9"
                                   R"(","33"]]])"));
}

// Evidence far larger than the hashing blocks (so that blocks are handed to
// the helper thread and reused many times over), with texts longer than a
// block and escapes falling on block edges, digests exactly its canonical
// text: with the machine's processors free, and again with the writer and the
// helper sharing one processor, where the writer also hashes blocks itself.
TEST(LaneDigest, LargeEvidenceDigestsItsCanonicalText) {
  std::vector<json> items;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t size : {1u, 16383u, 16384u, 16385u, 40000u, 7u, 100000u, 262143u, 262144u, 262145u, 600000u}) {
      std::string text(size, static_cast<char>('a' + round));
      for (std::size_t at = 0; at < size; at += 4093) text[at] = (at / 4093) % 2 == 0 ? '"' : '\n';
      items.push_back(json{{"text", text}, {"n", size}, {"f", 0.5}});
      items.push_back(json(std::move(text)));
    }
  }
  const std::string context(20000, 'c');
  std::string text;
  canonical::write(json::array({kEvidenceSchema, context, items, "sha256:t"}), text);
  EXPECT_GT(text.size(), std::size_t{10000000});
  const std::string expected = "sha256:" + sha256_hex(text);
  EXPECT_EQ(evidence_digest(context, items, "sha256:t"), expected);
  // Shorter evidence ends inside the first block, which the writer hashes alone.
  EXPECT_EQ(evidence_digest(context, std::span(items).first(8), "sha256:t"),
            "sha256:" + sha256_hex([&] {
              std::string short_text;
              canonical::write(
                  json::array({kEvidenceSchema, context, json::array_t(items.begin(), items.begin() + 8), "sha256:t"}),
                  short_text);
              return short_text;
            }()));

  on_one_processor([&] {
    for (int run = 0; run < 3; ++run) EXPECT_EQ(evidence_digest(context, items, "sha256:t"), expected);
  });
}

// Many rows are cut into runs from the sizes of the rows before them: rows
// whose sizes change abruptly (thousands of tiny rows, then rows far larger
// than a run, then tiny ones again) must still each be written once, in order.
TEST(LaneDigest, RowsOfAbruptlyChangingSizeDigestTheirCanonicalText) {
  const auto tiny = [](int i) { return json(i); };
  const auto huge = [](int i) { return json{{"t", std::string(300000 + i, static_cast<char>('a' + i % 26))}}; };
  const auto mid = [](int i) { return json::array({"r", std::string(700, '"'), i}); };
  struct Shape {
    const char* name;
    std::vector<std::pair<int, std::function<json(int)>>> stretches;  // how many rows, made how
  };
  const Shape shapes[] = {
      {"tiny, huge, tiny", {{5000, tiny}, {3, huge}, {5000, tiny}}},
      {"huge, then tiny", {{2, huge}, {20000, tiny}}},
      {"tiny, then huge", {{70, tiny}, {4, huge}}},
      {"alternating", {{300, mid}, {1, huge}, {300, tiny}, {1, huge}, {300, mid}}},
  };
  for (const Shape& shape : shapes) {
    std::vector<json> items;
    int n = 0;
    for (const auto& [count, make] : shape.stretches) {
      for (int k = 0; k < count; ++k) items.push_back(make(n++));
    }
    std::string text;
    canonical::write(json::array({kEvidenceSchema, "c", items, "sha256:t"}), text);
    EXPECT_EQ(evidence_digest("c", items, "sha256:t"), "sha256:" + sha256_hex(text)) << shape.name;
  }
}

// Rows that cost far more to write than to hash (small objects of many keys,
// numbers and escapes), enough of them for many windows of runs: the writers
// fall behind the hash and another writer joins while runs are being written
// and hashed. Every row must still be written once, in order: with the
// machine's processors free, and with every thread on one processor, where
// the writers fall behind the most.
TEST(LaneDigest, RowsCostlyToWriteDigestTheirCanonicalTextWhileWritersJoin) {
  std::vector<json> items;
  for (int i = 0; i < 60000; ++i) {
    items.push_back(json{{"i", i},
                         {"f", 0.125 * i},
                         {"k", i % 3 == 0},
                         {"n", nullptr},
                         {"s", std::string("a\"b\n") + std::to_string(i)},
                         {"a", json::array({i, -i, "\t"})}});
  }
  std::string text;
  canonical::write(json::array({kEvidenceSchema, "c", items, "sha256:t"}), text);
  ASSERT_GT(text.size(), std::size_t{3000000});
  const std::string expected = "sha256:" + sha256_hex(text);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(evidence_digest("c", items, "sha256:t"), expected) << run;

  on_one_processor([&] {
    for (int run = 0; run < 3; ++run) EXPECT_EQ(evidence_digest("c", items, "sha256:t"), expected) << run;
  });
}

// Texts of every length below 80 with an escape, or a non-ASCII letter, in
// their middle: escapes fall at every place of a 16- or 32-byte block.
json escapes_at_every_place() {
  json texts = json::array();
  const char* const specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"};
  for (int n = 0; n < 80; ++n) {
    for (const char* special : specials) {
      std::string text(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26));
      text.insert(static_cast<std::size_t>(n / 2), special);
      texts.push_back(std::move(text));
    }
  }
  return json{{"texts", std::move(texts)}};
}

// Digests as they have always been computed, pinned byte for byte: rows like
// conversation turns with non-ASCII text, escapes and nesting, alone, together
// and repeated into evidence of megabytes.
TEST(LaneDigest, PinnedDigestsOfTrickyRows) {
  std::vector<json> items = {
      json::parse(
          R"({"type":"user_message","id":"msg_01","turn":3,"content":[{"type":"text",)"
          R"("text":"Gr\u00fc\u00dfe \u2014 \u65e5\u672c\u8a9e \ud83d\ude00 \"q\" \\ \n\t\u0001\u001f\u007f end"}]})"),
      json::parse(R"({"type":"assistant_message","content":[{"type":"tool_use","name":"Bash","id":"toolu_x",)"
                  R"("input":{"command":"ls -la \"C:\\Users\\dev\"\r\n","timeout":120000,"nested":{"b":[1,-2,0.5,)"
                  R"(1e300,-0.0,2.5e-7,18446744073709551615],"a":null,"":true,"\u00e9":false}}}],)"
                  R"("usage":{"input_tokens":1234,"output_tokens":56}})"),
      json::parse(R"(["\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                  R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
                  R"(\u001e\u001f \/\u007f\u0080\uffff",{},[],"",{"z":{"y":{"x":[[[]]]}}}])"),
      escapes_at_every_place()};
  const std::string context = "turn-\"9\"";
  const char* const alone[] = {"sha256:beabbf9ff33bec1ca95403642312deaa00a0a232ede6061980b6a20774bc616c",
                               "sha256:326ddf5aca7542918d910905a99c84a75e3f725141af236b14bb33f2c4fc0b5e",
                               "sha256:f0f98b02b6b62d8b870b01f789386ae98a23643060bbfef6445d37f645134ebc",
                               "sha256:45b119e408792103afb6168bea01578e6b44c79bbc82b5cea442967168d6e729"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(evidence_digest(context, std::span(items).subspan(i, 1), "sha256:t"), alone[i]) << "row " << i;
  }
  EXPECT_EQ(evidence_digest(context, items, "sha256:t"),
            "sha256:c0f95d3a3f2195ec25045c123bc3f64d4cf75643854c50c3fefa126bd587aa74");
  std::vector<json> many;
  for (int k = 0; k < 300; ++k) many.insert(many.end(), items.begin(), items.end());
  EXPECT_EQ(evidence_digest(context, many, "sha256:t"),
            "sha256:23dea1af4e89f02a15c0a4e472c761d2c9408a0d4f60c57d03523b63de7318c3");
}

// The same evidence computed by a canonicaliser written apart from this one
// (Python's JSON reader, string escaper and SHA-256), run as a child process.
TEST(LaneDigest, MixedVectorMatchesAnIndependentCanonicaliser) {
  const std::string document = R"({"context":"turn \"7\" \u00e9","tail":"sha256:abc\\def","items":[
    {"zeta":[1,-2,18446744073709551615,-9223372036854775808],"Alpha":null,"alpha":true,
     "\u00e9t\u00e9":"caf\u00e9 \ud83d\ude00","z":false,"":{},"a\u0000b":"nul","ab":[]},
    [0.1,1.0,1e2,0.00001,0.000001,1e15,1e16,-0.0,0.0,5e-324,1.7976931348623157e308,
     2.5e-6,1.5e20,123.456,-987654.321e-10,18446744073709551616,3.141592653589793],
    "\u0001\u001f\b\t\n\f\r\"\\/\u007f\u0080\u07ff\u0800\uffff",
    {"nested":{"b":{"d":1,"c":2},"a":[{"y":0.5,"x":-0.5}]}},
    "", 0, -1, 10000000000000000
  ]})";
  const json doc = json::parse(document);
  const auto& items = doc.at("items").get_ref<const json::array_t&>();
  const std::string ours =
      evidence_digest(doc.at("context").get<std::string>(), items, doc.at("tail").get<std::string>());
  std::string our_text;
  canonical::write(json::array({digest::kEvidenceSchema, doc.at("context"), doc.at("items"), doc.at("tail")}),
                   our_text);

  char input_path[] = "/tmp/zorva-lane-receipts-XXXXXX";
  const int fd = ::mkstemp(input_path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
  ::close(fd);
  const std::string command =
      std::string("timeout 30 python3 ") + ZORVA_LANE_RECEIPTS_TEST_DIR + "/independent_canonical.py < " + input_path;
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, n);
  const int status = ::pclose(child);
  ::unlink(input_path);
  ASSERT_EQ(status, 0) << output;

  const auto newline = output.find('\n');
  ASSERT_NE(newline, std::string::npos) << output;
  EXPECT_EQ(output.substr(newline + 1), our_text);
  EXPECT_EQ("sha256:" + output.substr(0, newline), ours);
}

}  // namespace
}  // namespace zorva_lane_receipts::digest
