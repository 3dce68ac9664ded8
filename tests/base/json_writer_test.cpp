/*
 * Pins down the JSON writer by comparing its exact output text, and in places by handing that text
 * back to the base::json parser. Kind, Binding and Receipt each describe their JSON shape once, in
 * a json_enum or json_record function chosen by a Tag of the type, and the round-trip test both
 * writes and reads through those descriptions. The string tests go through string_json, which uses
 * a fresh writer for each text, so no case depends on the one before.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace json_writer_test {

using base::json::Tag;

enum class Kind : std::uint8_t { Plan, Defect };
// The unnamed Tag parameter carries no data and serves to pick the overload for this type. The
// texts are the wire form: Kind::Defect is expected as "defect" in the round-trip test.
constexpr auto json_enum(Tag<Kind>) {
  return base::json::enumeration<Kind>("Kind").value(Kind::Plan, "plan").value(Kind::Defect, "defect");
}

struct Binding {
  std::string laneId;
  std::int64_t occurredAt = 0;
  std::uint64_t revision = 0;
  double ratio = 0;
  bool cleanupComplete = false;
  Kind kind = Kind::Plan;

  // Compares each member exactly, ratio included, so the round trip passes only if the double
  // comes back unchanged.
  bool operator==(const Binding&) const = default;
};
// The order of the field calls is the order in the output. The round-trip test compares whole
// texts, so moving a line here breaks it.
constexpr auto json_record(Tag<Binding>) {
  return base::json::record<Binding>("Binding")
      .field("laneId", &Binding::laneId)
      .field("occurredAt", &Binding::occurredAt)
      .field("revision", &Binding::revision)
      .field("ratio", &Binding::ratio)
      .field("cleanupComplete", &Binding::cleanupComplete)
      .field("kind", &Binding::kind);
}

// Puts a nested record, a list of records, a map, two optionals and free-form JSON into one type,
// so that one round trip covers them together.
struct Receipt {
  std::string receiptId;
  // When empty it is written as null, not left out, and null reads back as empty.
  std::optional<std::string> predecessorReceiptId;
  Binding binding;
  std::vector<Binding> history;
  // std::map iterates in key order, so the entries b and a set in the test come out as "a" then
  // "b".
  std::map<std::string, std::uint32_t> counts;
  std::optional<std::vector<std::string>> tags;
  nlohmann::json extra;

  bool operator==(const Receipt&) const = default;
};
constexpr auto json_record(Tag<Receipt>) {
  return base::json::record<Receipt>("Receipt")
      .field("receiptId", &Receipt::receiptId)
      .field("predecessorReceiptId", &Receipt::predecessorReceiptId)
      .field("binding", &Receipt::binding)
      .field("history", &Receipt::history)
      .field("counts", &Receipt::counts)
      .field("tags", &Receipt::tags)
      .field("extra", &Receipt::extra);
}

// The result includes the surrounding quotes. take() is called on an rvalue because the writer
// gives up its text and is not used afterwards.
std::string string_json(std::string_view s) {
  base::json::Writer w;
  w.value(s);
  return std::move(w).take();
}

TEST(BaseJsonWriter, MembersInWrittenOrderWithCommas) {
  base::json::Writer w;
  w.begin_object();
  w.member("z", 1);
  w.member("a", "text");
  // A key is followed by one value, here a whole array. Once it closes, the writer is back in the
  // outer object and has to put a comma before "nested".
  w.key("list");
  w.begin_array();
  w.value(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.value(std::int64_t{-3});
  // raw() copies finished JSON as it stands, yet it still counts as one element and gets its
  // commas.
  w.raw(R"({"pre":"written"})");
  w.value(std::string("s"));
  w.end_array();
  w.key("nested");
  w.begin_object();
  w.member("b", false);
  w.member("n", std::optional<int>{});
  w.end_object();
  // std::uint8_t is a character type in C++, so this checks that it comes out as the number 7.
  w.member("after", std::uint8_t{7});
  w.end_object();
  EXPECT_EQ(
      w.text(),
      R"({"z":1,"a":"text","list":[true,null,{},[],-3,{"pre":"written"},"s"],"nested":{"b":false,"n":null},"after":7})");
}

TEST(BaseJsonWriter, NumbersAtTheEdges) {
  base::json::Writer w;
  w.begin_array();
  w.value(std::numeric_limits<std::int64_t>::min());
  w.value(std::numeric_limits<std::uint64_t>::max());
  w.value(std::int8_t{-128});
  w.value(0u);
  // Whole doubles keep a fraction, so a reader still sees a float, and -0.0 keeps its sign.
  w.value(1.0);
  w.value(-0.0);
  w.value(0.1);
  w.value(1e100);
  // JSON has no form for NaN or the infinities, so these three become null.
  w.value(std::nan(""));
  w.value(std::numeric_limits<double>::infinity());
  w.value(-std::numeric_limits<double>::infinity());
  w.end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615,-128,0,1.0,-0.0,0.1,1e100,null,null,null]");
  // Every finite double reads back exactly, and stays a float lexeme.
  auto back = base::json::parse(w.text());
  ASSERT_TRUE(back) << back.error();
  // Elements count from zero: index 4 is 1.0 and index 7 is 1e100.
  EXPECT_TRUE((*back)[4].is_number_float());
  EXPECT_EQ((*back)[7].get<double>(), 1e100);
}

TEST(BaseJsonWriter, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"quote\"", R"("quote\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é ü 日本 😀", "\"é ü 日本 😀\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 passes through
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(string_json(in), out) << out;
}

TEST(BaseJsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  // A sequence that starts well but is cut short costs one replacement, while a byte that cannot
  // belong where it stands costs one each. For ed a0 80, ed may not be followed by a0, so ed is
  // replaced alone, and a0 and 80 are then stray continuation bytes: three in all. The byte after
  // a cut sequence is kept, as the x shows.
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", R},
      {"a\x80z", "a" + R + "z"},
      {"a\xc3", "a" + R},                   // truncated two-byte sequence
      {"\xe2\x82x", R + "x"},               // truncated three-byte sequence: one replacement
      {"\xf0\x9f\x98", R},                  // truncated four-byte sequence
      {"\xc0\xaf", R + R},                  // overlong form
      {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xf5\x80", R + R},
      {"ok\xc3\xa9\xff\xc3\xa9", "ok\xc3\xa9" + R + "\xc3\xa9"},
      {"\"\xff\n", "\\\"" + R + "\\n"},
  };
  for (const auto& [in, body] : cases) EXPECT_EQ(string_json(in), "\"" + body + "\"") << body;
}

// Long texts are passed over in blocks: a byte to escape, a UTF-8 sequence
// (valid or not) or a control character is written the same wherever it
// falls, before, across or after a block's edge.
TEST(BaseJsonWriter, EscapesAreTheSameAtEveryPositionOfALongText) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", R},
      {"\xe2\x82x", R + "x"},
      {"\x80\"\t", R + R"(\"\t)"},
  };
  for (const auto& [in, body] : cases) {
    // Lead lengths 0 to 40 move the case through each offset of an 8 or 16 byte block, and the
    // tail lengths sit on both sides of those sizes. That is 41 * 8 = 328 texts per case.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 15, 16, 17, 33}) {
        const std::string text = std::string(before, 'a') + in + std::string(after, 'b');
        ASSERT_EQ(string_json(text), "\"" + std::string(before, 'a') + body + std::string(after, 'b') + "\"")
            << "case " << body << " after " << before << " plain bytes, " << after << " after";
      }
    }
  }
}

TEST(BaseJsonWriter, AnyByteStringGivesValidJson) {
  // The fixed seed lets a failure be repeated with the same standard library.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    const std::string text = string_json(s);
    auto back = base::json::parse(text);  // refuses invalid UTF-8 and bad escapes
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(back->is_string());
    // Only replaced bytes may differ from the input.
    if (back->get<std::string>() != s) {
      // One way only: a changed string must show a replacement character, since a difference
      // without one would mean that valid text was altered.
      EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
    }
  }
  // Valid UTF-8 survives a round trip byte for byte.
  const std::string valid = std::string("mix \x01 \" \\ / \xc3\xa9 \xf0\x9f\x98\x80 \x7f");
  auto back = base::json::parse(string_json(valid));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), valid);
}

TEST(BaseJsonWriter, WritesParsedValues) {
  // Values survive, not their spelling: keys come out sorted, and 1e2 is parsed as a double and
  // written as 100.0.
  auto v = base::json::parse(R"({"b":[1,-2,1.0,1e2,"x",null,true],"a":{"z":{},"y":[]}})");
  ASSERT_TRUE(v);
  base::json::Writer w;
  w.value(*v);
  EXPECT_EQ(w.text(), R"({"a":{"y":[],"z":{}},"b":[1,-2,1.0,100.0,"x",null,true]})");
  // A list of pairs that each start with a string becomes an object. nlohmann's own dump throws on
  // the invalid byte by default, whereas to_json replaces it.
  nlohmann::json odd = {{"s", std::string("\xff")}, {"f", std::nan("")}};
  EXPECT_EQ(base::json::to_json(odd), "{\"f\":null,\"s\":\"\xEF\xBF\xBD\"}");
}

TEST(BaseJsonWriter, DeclaredRecordRoundTrip) {
  // predecessorReceiptId and tags stay empty for the first pass, which covers null, and are filled
  // for the second.
  Receipt r;
  r.receiptId = "r-1";
  r.binding = {"lane \"1\"", -5, 18446744073709551615ull, 0.25, true, Kind::Defect};
  r.history = {{"h", 0, 1, 1.0, false, Kind::Plan}};
  r.counts = {{"b", 2}, {"a", 1}};
  r.extra = nlohmann::json::parse(R"({"k":[1,2.5]})");

  const std::string text = base::json::to_json(r);
  EXPECT_EQ(
      text,
      R"({"receiptId":"r-1","predecessorReceiptId":null,)"
      R"("binding":{"laneId":"lane \"1\"","occurredAt":-5,"revision":18446744073709551615,"ratio":0.25,"cleanupComplete":true,"kind":"defect"},)"
      R"("history":[{"laneId":"h","occurredAt":0,"revision":1,"ratio":1.0,"cleanupComplete":false,"kind":"plan"}],)"
      R"("counts":{"a":1,"b":2},"tags":null,"extra":{"k":[1,2.5]}})");

  auto back = base::json::read_text<Receipt>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  // Equal objects could still be written differently, so the text is compared too.
  EXPECT_EQ(base::json::to_json(*back), text);

  r.predecessorReceiptId = "r-0";
  r.tags = std::vector<std::string>{"x"};
  auto again = base::json::read_text<Receipt>(base::json::to_json(r));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, r);
}

}  // namespace json_writer_test
