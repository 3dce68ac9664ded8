/*
 * Pins down a typed JSON reader: which texts it accepts, which values come out and the exact
 * message for each refusal. Sample records and an enum describe their JSON form through functions
 * taking a Tag, and one type supplies its own reading function instead. The table-driven tests
 * send a text through outcome, which turns success or failure into one string, and run_cases
 * compares that string with the expected one. Other tests call the plain parser, the parser that
 * keeps the last repeated member, the value scanner, the number formatter and the command argument
 * reader directly.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json_test {

using base::json::Tag;

// One required and one optional field, which is enough to tell apart an absent key, a null and a
// wrong type.
struct KeepAwakeRequest {
  // The initializer is no fallback for the JSON: a text without this key is refused with "missing
  // field `enabled`".
  bool enabled = false;
  // Ends up empty both when the key is absent and when its value is null, so the two cannot be
  // told apart after reading.
  std::optional<std::string> reason;
};
// Found by argument-dependent lookup through the Tag argument, so it must stay in the same
// namespace as the record.
constexpr auto json_record(Tag<KeepAwakeRequest>) {
  return base::json::record<KeepAwakeRequest>("KeepAwakeRequest")
      .field("enabled", &KeepAwakeRequest::enabled)
      .field("reason", &KeepAwakeRequest::reason);
}

// The declaration may also be a hidden friend inside the record.
struct Item {
  std::string name;
  std::uint32_t count = 0;

  // A friend defined inside the class is visible only to argument-dependent lookup. Tag<Item>
  // makes Item an associated class of the call, which is how the reader reaches it.
  friend constexpr auto json_record(Tag<Item>) {
    return base::json::record<Item>("Item").field("name", &Item::name).field("count", &Item::count);
  }
};

enum class Target { Link, Install };
// The strings are the accepted JSON spellings. Their order here is also the order in the refusal,
// "expected `link` or `install`".
constexpr auto json_enum(Tag<Target>) {
  return base::json::enumeration<Target>("Target").value(Target::Link, "link").value(Target::Install, "install");
}

// Brings together nested records, a list, a map, optionals, an enum and an untyped value, so one
// text can exercise them all.
struct Company {
  std::string companyId;
  std::optional<std::string> note;
  std::vector<Item> items;
  std::map<std::string, std::int32_t> limits;
  std::optional<Item> extra;
  // Takes whatever JSON value is given, null included, yet the key itself is required: leaving it
  // out gives "missing field `any`".
  nlohmann::json any;
  Target target = Target::Link;
};
// The order of the field calls fixes the positions in the array form, so reordering them changes
// which element fills which member.
constexpr auto json_record(Tag<Company>) {
  return base::json::record<Company>("Company")
      .field("companyId", &Company::companyId)
      .field("note", &Company::note)
      .field("items", &Company::items)
      .field("limits", &Company::limits)
      .field("extra", &Company::extra)
      .field("any", &Company::any)
      .field("target", &Company::target);
}

// Accepts {} and []; a key of any name is refused because the record declares none.
struct Empty {};
constexpr auto json_record(Tag<Empty>) { return base::json::record<Empty>("Empty"); }

struct One {
  std::string a;
};
constexpr auto json_record(Tag<One>) { return base::json::record<One>("One").field("a", &One::a); }

struct Pair {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
// Opts out of the array form, so [1,2] is refused as a sequence although it has the right number
// of integers.
constexpr auto json_record(Tag<Pair>) {
  return base::json::record<Pair>("Pair").field("a", &Pair::a).field("b", &Pair::b).no_array_form();
}

// The optional field sits between two required ones, so the array form shows whether an element
// may be left out or must be written as null.
struct Three {
  std::int64_t a = 0;
  std::optional<std::int64_t> b;
  std::string c;
};
constexpr auto json_record(Tag<Three>) {
  return base::json::record<Three>("Three").field("a", &Three::a).field("b", &Three::b).field("c", &Three::c);
}

struct Mode {
  std::string value;
};
// The description replaces the default "struct Mode" wording in type errors, while the record's
// name stays Mode.
constexpr auto json_record(Tag<Mode>) {
  return base::json::record<Mode>("Mode")
      .field("value", &Mode::value)
      .described_as("struct variant HostNativeCreateControl::Mode");
}

struct Lenient {
  std::string alg;
  std::optional<std::string> kid;
};
// Unknown keys are skipped rather than refused. This loosens nothing else: `alg` is still
// required, and a repeated key inside a skipped member still fails.
constexpr auto json_record(Tag<Lenient>) {
  return base::json::record<Lenient>("Lenient")
      .field("alg", &Lenient::alg)
      .field("kid", &Lenient::kid)
      .ignore_unknown_fields();
}

// A type with its own JSON shape: {"Bool": true} or {"Choice": "x"}.
struct FeatureValue {
  bool is_bool = false;
  bool flag = false;
  std::string choice;
};
// Reads the value by hand: exactly one member is allowed, its key picks the form and its content
// goes through the ordinary bool or string reader. Errors from those readers are returned
// unchanged, so {"Bool":"yes"} reports just the string where a boolean was expected.
base::Expected<FeatureValue, std::string> json_read(Tag<FeatureValue>, const nlohmann::json& j) {
  if (!j.is_object() || j.size() != 1) return base::unexpected(base::json::invalid_type(j, "enum FeatureValue"));
  // The check above guarantees an object with one member, so get_ref cannot throw on the type and
  // begin() can be dereferenced.
  const auto& [k, v] = *j.get_ref<const nlohmann::json::object_t&>().begin();
  FeatureValue out;
  if (k == "Bool") {
    auto b = base::json::read<bool>(v);
    if (!b) return base::unexpected(b.error());
    out.is_bool = true;
    out.flag = *b;
    return out;
  }
  // Lists the accepted keys for the message, in this order: "expected `Bool` or `Choice`".
  static constexpr std::string_view kForms[] = {"Bool", "Choice"};
  if (k != "Choice") return base::unexpected(base::json::unknown_variant(k, kForms));
  auto s = base::json::read<std::string>(v);
  if (!s) return base::unexpected(s.error());
  out.choice = *s;
  return out;
}

struct Feature {
  std::string id;
  FeatureValue value;
};
// Nothing here marks `value` as special; its type's own json_read is used in place of a record
// description.
constexpr auto json_record(Tag<Feature>) {
  return base::json::record<Feature>("Feature").field("id", &Feature::id).field("value", &Feature::value);
}

// "ok" or the reader's message.
template <class T>
std::string outcome(std::string_view text) {
  // An instance such as outcome<One> is a plain function taking a string_view, so it fits
  // Case::reader and one table can mix target types.
  auto r = base::json::read_text<T>(text);
  return r ? std::string("ok") : r.error();
}

// One row of a table: the reader picks the target type, and the input goes through it.
struct Case {
  const char* what;
  std::function<std::string(std::string_view)> reader;
  std::string input;
  std::string expected;  // "ok" or the exact message
};

// Uses EXPECT rather than ASSERT, so a mismatch in one row does not hide the rows after it; the
// label and input identify the row.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.reader(c.input), c.expected) << c.what << " input: " << c.input;
  }
}

// A finished nlohmann object holds one value per key, so a repeat can only be noticed while the
// text is being parsed. That is why it is refused even inside values the record ignores or passes
// through, and even when both values are equal. Keys are compared within one object only, so
// siblings may share them.
TEST(BaseJsonReader, RefusesRepeatedKeysAtAnyDepth) {
  run_cases({
      {"top level", outcome<One>, R"({"a":"x","a":"y"})", "duplicate field `a`"},
      {"same value twice", outcome<One>, R"({"a":"x","a":"x"})", "duplicate field `a`"},
      {"inside a nested record", outcome<Company>,
       R"({"companyId":"c","items":[{"name":"x","count":1,"name":"y"}],"limits":{},"any":1,"target":"link"})",
       "duplicate field `name`"},
      {"inside a pass-through value", outcome<Company>,
       R"({"companyId":"c","items":[],"limits":{},"any":{"x":[{"z":1,"q":2,"z":1}]},"target":"link"})",
       "duplicate field `z`"},
      {"inside an ignored member", outcome<Lenient>, R"({"alg":"RS256","other":{"k":1,"k":2}})", "duplicate field `k`"},
      {"same key in sibling objects is fine", outcome<std::vector<One>>, R"([{"a":"x"},{"a":"y"}])", "ok"},
  });
  // No record is involved here, so the refusal comes from parsing itself, below two objects and an
  // array.
  auto parsed = base::json::parse(R"({"x":{"y":[{"z":1,"z":2}]}})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "duplicate field `z`");
}

// The wording depends on how many keys the record declares: none, one, two joined by "or", or
// three as a "one of" list. The last two rows show the effect of key order: in
// {"zz":1,"a":"x","b":2} the unknown `zz` is written first, but `a` sorts before it, so its wrong
// type is what gets reported.
TEST(BaseJsonReader, UnknownFieldMessagesListTheAcceptedKeys) {
  run_cases({
      {"one accepted key", outcome<One>, R"({"a":"x","b":1})", "unknown field `b`, expected `a`"},
      {"two accepted keys", outcome<Pair>, R"({"a":1,"b":2,"c":3})", "unknown field `c`, expected `a` or `b`"},
      {"three accepted keys", outcome<Three>, R"({"a":1,"c":"x","d":null})",
       "unknown field `d`, expected one of `a`, `b`, `c`"},
      {"no fields", outcome<Empty>, R"({"x":1})", "unknown field `x`, there are no fields"},
      {"empty object for empty record", outcome<Empty>, R"({})", "ok"},
      {"ignored when the record allows it", outcome<Lenient>, R"({"alg":"RS256","typ":"JWT"})", "ok"},
      {"ignoring still needs required keys", outcome<Lenient>, R"({"typ":"JWT"})", "missing field `alg`"},
      // Members are read in ascending key order, so the first offending key wins.
      {"wrong type before unknown key", outcome<Pair>, R"({"zz":1,"a":"x","b":2})",
       "invalid type: string \"x\", expected i64"},
      {"unknown key before wrong type", outcome<Pair>, R"({"a":1,"aa":1,"b":"x"})",
       "unknown field `aa`, expected `a` or `b`"},
  });
}

TEST(BaseJsonReader, ArrayFormInDeclarationOrder) {
  // The elements fill a, b and c in turn; null holds the place of the optional b.
  auto three = base::json::read_text<Three>(R"([7,null,"c"])");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->a, 7);
  EXPECT_FALSE(three->b.has_value());
  EXPECT_EQ(three->c, "c");

  // The length is checked before the elements. In [1,"c"] the string also has the wrong type for
  // b, yet the message is about length 2. With the right length, [1,2,3] gets as far as the third
  // element and fails on its type. Nested records may use the array form as well, as [["x",1]]
  // does for a list with one Item.
  run_cases({
      {"too few", outcome<Three>, R"([1,2])", "invalid length 2, expected struct Three with 3 elements"},
      {"too many", outcome<Three>, R"([1,2,"c",4])", "invalid length 4, expected struct Three with 3 elements"},
      {"optional element must still be present", outcome<Three>, R"([1,"c"])",
       "invalid length 2, expected struct Three with 3 elements"},
      {"singular element", outcome<One>, R"(["x","y"])", "invalid length 2, expected struct One with 1 element"},
      {"empty record", outcome<Empty>, R"([])", "ok"},
      {"element of the wrong type", outcome<Three>, R"([1,2,3])", "invalid type: integer `3`, expected a string"},
      {"not allowed", outcome<Pair>, R"([1,2])", "invalid type: sequence, expected struct Pair"},
      {"nested records in array form", outcome<Company>, R"(["c",null,[["x",1]],{},null,null,"install"])", "ok"},
  });
}

// The way a number is written decides its class before any range check. A fraction or an exponent
// makes it floating point, so 1.0 is an invalid type for u32 despite its whole value. An integer
// outside the target's range is an invalid value instead: 255 fits u8 and 256 does not. Integers
// too large for 64 bits are parsed as floating point, so -9223372036854775809, one below the i64
// minimum, is reported as a type error.
TEST(BaseJsonReader, NumberLexemesAndIntegerRanges) {
  run_cases({
      {"integer", outcome<std::uint32_t>, "1", "ok"},
      {"fraction is never an integer", outcome<std::uint32_t>, "1.0",
       "invalid type: floating point `1.0`, expected u32"},
      {"exponent is never an integer", outcome<std::int64_t>, "1e2",
       "invalid type: floating point `100.0`, expected i64"},
      {"negative zero integer", outcome<std::uint32_t>, "-0", "ok"},
      {"negative zero fraction", outcome<std::int32_t>, "-0.0", "invalid type: floating point `-0.0`, expected i32"},
      {"u8 max", outcome<std::uint8_t>, "255", "ok"},
      {"u8 max+1", outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {"u8 negative", outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {"i32 min", outcome<std::int32_t>, "-2147483648", "ok"},
      {"i32 max", outcome<std::int32_t>, "2147483647", "ok"},
      {"i32 min-1", outcome<std::int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32 max+1", outcome<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"u32 max", outcome<std::uint32_t>, "4294967295", "ok"},
      {"u32 max+1", outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {"i64 min", outcome<std::int64_t>, "-9223372036854775808", "ok"},
      {"i64 max", outcome<std::int64_t>, "9223372036854775807", "ok"},
      {"i64 max+1", outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"below i64 min is a float", outcome<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"u64 max", outcome<std::uint64_t>, "18446744073709551615", "ok"},
      {"above u64 max is a float", outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"u64 negative", outcome<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      {"i16 range", outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16"},
      {"u16 range", outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {"i8 range", outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {"double from integer", outcome<double>, "3", "ok"},
      {"double from string", outcome<double>, R"("3")", "invalid type: string \"3\", expected f64"},
  });
}

TEST(BaseJsonReader, NumberValuesKeepTheirExactValue) {
  // The extremes of the 64-bit types cannot pass through a double without risk of rounding, so
  // equality here shows that integers are kept as integers.
  EXPECT_EQ(*base::json::read_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*base::json::read_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*base::json::read_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(*base::json::read_text<std::uint32_t>("-0"), 0u);
  const double neg_zero = *base::json::read_text<double>("-0.0");
  EXPECT_EQ(neg_zero, 0.0);
  // Negative zero compares equal to 0.0, so the comparison above cannot show whether the sign
  // survived; the sign bit can.
  EXPECT_TRUE(std::signbit(neg_zero));
  // The exponent form that integer targets refuse is an ordinary number for a double.
  EXPECT_EQ(*base::json::read_text<double>("1e2"), 100.0);

  // The parsed value keeps the lexeme class.
  auto v = base::json::parse(R"([1, 1.0, 1e2, -0, -1])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[1].is_number_float());
  EXPECT_TRUE((*v)[2].is_number_float());
  // Without a fraction or exponent, -0 is an integer despite its sign, which is why an unsigned
  // target can read it as 0.
  EXPECT_TRUE((*v)[3].is_number_integer());
  EXPECT_FALSE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_integer());
}

TEST(BaseJsonReader, WrongTypesNameBothSides) {
  run_cases({
      {"string for bool", outcome<bool>, R"("x")", "invalid type: string \"x\", expected a boolean"},
      {"integer for string", outcome<std::string>, "5", "invalid type: integer `5`, expected a string"},
      {"negative integer for string", outcome<std::string>, "-5", "invalid type: integer `-5`, expected a string"},
      {"bool for integer", outcome<std::int64_t>, "true", "invalid type: boolean `true`, expected i64"},
      {"false for string", outcome<std::string>, "false", "invalid type: boolean `false`, expected a string"},
      {"null for double", outcome<double>, "null", "invalid type: null, expected f64"},
      {"null for required string", outcome<std::string>, "null", "invalid type: null, expected a string"},
      {"map for sequence", outcome<std::vector<std::string>>, "{}", "invalid type: map, expected a sequence"},
      {"sequence for map", outcome<std::map<std::string, bool>>, "[]", "invalid type: sequence, expected a map"},
      {"sequence for string", outcome<std::string>, "[1]", "invalid type: sequence, expected a string"},
      {"integer for record", outcome<KeepAwakeRequest>, "5",
       "invalid type: integer `5`, expected struct KeepAwakeRequest"},
      {"float for record", outcome<KeepAwakeRequest>, "1.5",
       "invalid type: floating point `1.5`, expected struct KeepAwakeRequest"},
      {"string for record", outcome<KeepAwakeRequest>, R"("on")",
       "invalid type: string \"on\", expected struct KeepAwakeRequest"},
      {"custom description", outcome<Mode>, "5",
       "invalid type: integer `5`, expected struct variant HostNativeCreateControl::Mode"},
      {"escaped string in message", outcome<bool>, R"("a\"b\\c\nd\te\u0001")",
       R"(invalid type: string "a\"b\\c\nd\te\u{1}", expected a boolean)"},
      {"non-ASCII kept in message", outcome<bool>, R"("é")", "invalid type: string \"é\", expected a boolean"},
      {"element of a sequence", outcome<std::vector<std::uint32_t>>, "[1,2,-3]",
       "invalid value: integer `-3`, expected u32"},
      {"value of a map", outcome<std::map<std::string, bool>>, R"({"a":true,"b":1})",
       "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(BaseJsonReader, OptionalAbsentNullAndPresent) {
  auto absent = base::json::read_text<KeepAwakeRequest>(R"({"enabled":true})");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(absent->enabled);
  EXPECT_FALSE(absent->reason.has_value());

  auto null = base::json::read_text<KeepAwakeRequest>(R"({"enabled":false,"reason":null})");
  ASSERT_TRUE(null) << null.error();
  EXPECT_FALSE(null->reason.has_value());

  // An empty string counts as present, unlike null. The keys are also written in reverse of the
  // declared order, which the object form permits.
  auto present = base::json::read_text<KeepAwakeRequest>(R"({"reason":"","enabled":true})");
  ASSERT_TRUE(present) << present.error();
  ASSERT_TRUE(present->reason.has_value());
  EXPECT_EQ(*present->reason, "");

  // Inside an optional the error describes the inner type, "a string", with no hint that null
  // would also do. Null is no substitute for a required value.
  run_cases({
      {"wrong type inside optional", outcome<KeepAwakeRequest>, R"({"enabled":true,"reason":5})",
       "invalid type: integer `5`, expected a string"},
      {"missing required", outcome<KeepAwakeRequest>, R"({"reason":"x"})", "missing field `enabled`"},
      {"null for required", outcome<KeepAwakeRequest>, R"({"enabled":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(BaseJsonReader, NestedValuesAndTheirErrors) {
  // `note` is left out on purpose, and the second item uses the array form next to an object, so
  // both forms appear in one list.
  auto c = base::json::read_text<Company>(R"({
    "companyId": "c-1",
    "items": [{"name": "a", "count": 1}, ["b", 2]],
    "limits": {"x": -5, "y": 7},
    "extra": {"count": 3, "name": "e"},
    "any": {"n": 1.0, "list": [1, "two", null]},
    "target": "install"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->companyId, "c-1");
  EXPECT_FALSE(c->note.has_value());
  ASSERT_EQ(c->items.size(), 2u);
  EXPECT_EQ(c->items[1].name, "b");
  EXPECT_EQ(c->items[1].count, 2u);
  EXPECT_EQ(c->limits.at("x"), -5);
  ASSERT_TRUE(c->extra.has_value());
  EXPECT_EQ(c->extra->count, 3u);
  // The untyped member keeps the class of the number as written: 1.0 stays floating point and does
  // not collapse to 1.
  EXPECT_TRUE(c->any["n"].is_number_float());
  EXPECT_EQ(c->any["list"][1], "two");
  EXPECT_EQ(c->target, Target::Install);

  // Finishes a Company object whose earlier members are written in the row, including the closing
  // brace, so each row shows just the part that matters.
  const std::string base_tail = R"("limits":{},"any":null,"target":"link"})";
  // Errors from nested values surface unchanged and without a path. A count of -1 in the second
  // item gives the same text as reading -1 directly as u32, so callers cannot tell from the
  // message where it occurred.
  run_cases({
      {"missing field first", outcome<Company>, R"({"items":[],"limits":{},"any":1,"target":"link"})",
       "missing field `companyId`"},
      {"pass-through value is required", outcome<Company>,
       R"({"companyId":"c","items":[],"limits":{},"target":"link"})", "missing field `any`"},
      {"innermost message only", outcome<Company>,
       R"({"companyId":"c","items":[{"name":"a","count":1},{"name":"b","count":-1}],)" + base_tail,
       "invalid value: integer `-1`, expected u32"},
      {"unknown key in nested record", outcome<Company>,
       R"({"companyId":"c","items":[{"name":"a","count":1,"z":0}],)" + base_tail,
       "unknown field `z`, expected `name` or `count`"},
      {"missing key in nested optional record", outcome<Company>,
       R"({"companyId":"c","items":[],"extra":{"name":"a"},)" + base_tail, "missing field `count`"},
      {"unknown variant", outcome<Company>, R"({"companyId":"c","items":[],"limits":{},"any":1,"target":"nope"})",
       "unknown variant `nope`, expected `link` or `install`"},
      {"enum of the wrong type", outcome<Target>, "5", "invalid type: integer `5`, expected enum Target"},
      {"custom reader", outcome<Feature>, R"({"id":"f","value":{"Choice":"x"}})", "ok"},
      {"custom reader error", outcome<Feature>, R"({"id":"f","value":{"Other":1}})",
       "unknown variant `Other`, expected `Bool` or `Choice`"},
      {"custom reader inner error", outcome<Feature>, R"({"id":"f","value":{"Bool":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(BaseJsonReader, SyntaxErrorsAndDepthLimit) {
  for (const char* bad : {"", "{", R"({"a":1,})", "[1 2]", "{} x", "tru", R"("\x")", "01", "[1,]", "NaN"}) {
    auto r = base::json::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    // The library starts its exception texts with an identifier in square brackets; the reader's
    // messages must not carry it.
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(base::json::parse("\"\xff\""));  // invalid UTF-8 inside a string
  // The syntax is fine, but 1e400 lies beyond the largest double, about 1.8e308. This gets its own
  // message, without the "parse error" wording expected above.
  auto overflow = base::json::parse("[1e400]");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "number overflow parsing '1e400'");

  // Builds balanced empty arrays: a depth of 3 gives [[[]]].
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: exactly kMaxDepth levels parse and one more is refused.
  EXPECT_TRUE(base::json::parse(nested(base::json::kMaxDepth)));
  auto too_deep = base::json::parse(nested(base::json::kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  // Input this deep must come back as an ordinary error instead of using up the call stack.
  EXPECT_FALSE(base::json::parse(nested(1'000'000)));
}

TEST(BaseJsonReader, ParseKeepingLastMatchesTheLibraryAndBoundsDepth) {
  // Whatever the library's own parser makes of a text, including a repeated
  // member keeping its last value, and refusing what it refuses.
  for (const char* text : {R"({"a":1,"a":{"b":[2]},"c":null})", R"({"a":{"x":1},"a":2})",
                           R"([{"k":"v","k":"w"},{"k":true}])", R"( "s" )", "{", R"({"a":1,})", "[1 2]", "\"\xff\""}) {
    // With exceptions off, the library marks a refused text by returning a discarded value, so
    // success on our side must coincide with a value that is not discarded.
    const auto library = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto ours = base::json::parse_keeping_last(text);
    ASSERT_EQ(ours.has_value(), !library.is_discarded()) << text;
    if (ours) {
      EXPECT_EQ(*ours, library) << text;
    }
  }
  // The strict parser refuses a repeated key, which is the difference between the two functions.
  EXPECT_FALSE(base::json::parse(R"({"a":1,"a":2})"));

  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The second argument sets the depth limit and is inclusive: with 4, four levels pass and five
  // fail. Without it, the checks below show kMaxDepth in force.
  EXPECT_TRUE(base::json::parse_keeping_last(nested(4), 4));
  auto too_deep = base::json::parse_keeping_last(nested(5), 4);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
  EXPECT_TRUE(base::json::parse_keeping_last(nested(base::json::kMaxDepth)));
  EXPECT_FALSE(base::json::parse_keeping_last(nested(base::json::kMaxDepth + 1)));
  // Passing the largest size_t effectively lifts the limit.
  EXPECT_TRUE(base::json::parse_keeping_last(nested(1000), std::numeric_limits<std::size_t>::max()));
}

TEST(BaseJsonScan, WhiteSpaceAndTheEndOfOneValue) {
  EXPECT_TRUE(base::json::is_white_space(' ') && base::json::is_white_space('\t') && base::json::is_white_space('\n') &&
              base::json::is_white_space('\r'));
  // Form feed and vertical tab count as space for the C function isspace, but not in JSON.
  EXPECT_FALSE(base::json::is_white_space('\f') || base::json::is_white_space('\v') || base::json::is_white_space('x'));
  // The result is an index into the text, not a count of skipped characters. Five white space
  // characters precede x, giving 5; in the next check the scan starts at 1, finds nothing else and
  // returns the end, 3.
  EXPECT_EQ(base::json::skip_white_space(" \t\r\n x", 0, 6), 5u);
  EXPECT_EQ(base::json::skip_white_space("   ", 1, 3), 3u);
  EXPECT_EQ(base::json::skip_white_space("  x", 0, 1), 1u);  // stops at `end`

  // Hides the outer Case within this test; it holds a start position and an expected end instead
  // of a reader and a message.
  struct Case {
    std::string text;
    std::size_t pos;
    std::optional<std::size_t> end;  // none: no whole value
  };
  // The end is one past the value, measured from the start of the text: "12,3" gives 2, and [1]
  // starting at index 2 gives 5. Brackets within strings do not count, so in the nested row the ]
  // at index 14 is skipped and the object closes at index 18, giving 19. The scan finds extents
  // and does not validate: a lone ] yields an empty scalar ending where it began, while reaching
  // the end before any value yields none.
  const Case cases[] = {
      {"12,3", 0, 2},
      {"true]", 0, 4},
      {"null}", 0, 4},
      {"-1.5e3 ,", 0, 6},
      {"7", 0, 1},                          // a scalar may run to the end
      {R"("a,]}" ,)", 0, 6},                // brackets inside a string
      {R"("a\"b",)", 0, 6},                 // an escaped quote
      {R"("a\\",)", 0, 5},                  // an escaped backslash, then the closing quote
      {R"({"k":[1,{"x":"]"}]},2)", 0, 19},  // nesting followed
      {R"([[],{}] x)", 0, 7},
      {R"(, [1])", 2, 5},              // from a position inside the text
      {R"({"k":1)", 0, std::nullopt},  // ends before it closes
      {R"("open)", 0, std::nullopt},
      {"]", 0, 0},  // no scalar before a closing bracket: an empty one
      {"1]]", 1, 1},
      {"", 0, std::nullopt},
      {"[1]", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::value_end(c.text, c.pos, c.text.size()), c.end) << c.text;
  }
  // `end` bounds the scan even inside a value.
  EXPECT_EQ(base::json::value_end("[1,2]", 0, 4), std::nullopt);
  // An end beyond the text is cut back to its size, so 99 behaves like 5.
  EXPECT_EQ(base::json::value_end("[1,2]", 0, 99), 5u);
}

TEST(BaseJsonReader, RefusesAnyRawNulByte) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // Must be a std::string built from literals with the s suffix, which keep their full length; a
    // plain C string would stop at the first NUL.
    std::string text;
    const char* where;
  };
  // Lines and columns count from 1 and point at the NUL itself. In the second row seven characters
  // precede it, hence column 8. The rows with a NUL after a complete value make sure that parsing
  // does not simply stop there and accept the text.
  const Case cases[] = {
      {"at the start", "\0{\"cmd\":\"x\"}"s, "line 1, column 1"},
      {"between tokens", "{\"cmd\":\0\"x\"}"s, "line 1, column 8"},
      {"inside a string", "{\"cmd\":\"x\0y\"}"s, "line 1, column 10"},
      {"after a complete value", "{\"cmd\":\"x\"}\0{\"cmd\":\"y\"}"s, "line 1, column 12"},
      {"alone after a complete value", "[1]\0"s, "line 1, column 4"},
      {"on a later line", "{\n  \"cmd\": \"x\"\n}\0"s, "line 3, column 2"},
  };
  for (const auto& c : cases) {
    auto r = base::json::parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(),
              "parse error at "s + c.where + ": invalid character NUL (U+0000); a JSON text never holds a raw NUL byte")
        << c.name;
    // The record reader refuses it the same way.
    EXPECT_FALSE(base::json::read_text<nlohmann::json>(c.text)) << c.name;
  }
  // Written as an escape, a NUL inside a string is an ordinary character.
  auto escaped = base::json::parse(R"({"cmd":"x\u0000y"})");
  ASSERT_TRUE(escaped) << escaped.error();
  // The expected literal also needs the s suffix, so that all three characters are compared rather
  // than just the x.
  EXPECT_EQ((*escaped)["cmd"].get<std::string>(), "x\0y"s);
}

TEST(BaseJsonReader, FormatDouble) {
  // Output is the shortest text that reads back as the same double, and it carries a fraction or
  // an exponent so that it stays floating point when parsed again. Plain notation runs up to 1e15
  // and down to 0.00001 in these rows; 1e16 and 0.000001 switch to an exponent. The last row is
  // 2^53 + 1, which no double can hold, so the literal is already 9007199254740992 before
  // formatting.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(base::json::format_double(v), text) << text;
}

// Reads one named argument out of a command's argument object. Failures get a prefix naming the
// argument and the command, followed by the reader's own message.
TEST(BaseJsonReader, CommandArguments) {
  const std::string cmd = "zorva_keep_awake_set";
  auto args = *base::json::parse(R"({"request":{"enabled":true},"bad":5,"nothing":null})");

  auto ok = base::json::read_arg<KeepAwakeRequest>(args, cmd, "request");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->enabled);

  // The command appears twice because the reason for a missing key names it as well, after the
  // common prefix.
  auto missing = base::json::read_arg<KeepAwakeRequest>(args, cmd, "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `other` for command `zorva_keep_awake_set`: command zorva_keep_awake_set "
            "missing required key other");

  auto wrong = base::json::read_arg<KeepAwakeRequest>(args, cmd, "bad");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `bad` for command `zorva_keep_awake_set`: invalid type: integer `5`, "
            "expected struct KeepAwakeRequest");

  // Two layers are checked: the outer result says the read succeeded, the inner optional says
  // there was no value. An absent key and an explicit null give the same answer, whereas a
  // required type fails on the absent key above.
  auto absent_opt = base::json::read_arg<std::optional<std::string>>(args, cmd, "other");
  ASSERT_TRUE(absent_opt);
  EXPECT_FALSE(absent_opt->has_value());
  auto null_opt = base::json::read_arg<std::optional<std::string>>(args, cmd, "nothing");
  ASSERT_TRUE(null_opt);
  EXPECT_FALSE(null_opt->has_value());
  // An optional target forgives absence, not a wrong type: 5 is still refused as a string.
  auto wrong_opt = base::json::read_arg<std::optional<std::string>>(args, cmd, "bad");
  ASSERT_FALSE(wrong_opt);
  EXPECT_EQ(wrong_opt.error(),
            "invalid args `bad` for command `zorva_keep_awake_set`: invalid type: integer `5`, "
            "expected a string");

  // Arguments that are not an object have no keys.
  auto not_object = base::json::read_arg<bool>(nlohmann::json::array(), cmd, "request");
  // An array in place of the argument object is reported as a missing key, not as a type error
  // about the arguments themselves.
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(),
            "invalid args `request` for command `zorva_keep_awake_set`: command zorva_keep_awake_set "
            "missing required key request");

  // Only builds the message from the command and key; no argument value is passed in.
  EXPECT_EQ(base::json::bytes_payload_text("zorva_x", "payload"),
            "command zorva_x expected a value for key payload but the IPC call used a bytes payload");
}

}  // namespace json_test
