// What the control plane's answers to the defect tools are read to say, and
// the pure rules of the defect operations.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/defects/defect_resolution.hpp"

namespace {

namespace dr = broker::defect_resolution;
using json = nlohmann::json;
using Op = dr::DefectOperation;

// Two readers share one answer and split it by the "recorded" boolean. True gives a recorded
// status for a report or a dismissal; false gives an already recorded status, and for a report
// only. Both need an object whose defectId and status are well-formed identifiers.
TEST(DefectAnswers, RecordedStatusAndAlreadyRecorded) {
  // One character past the longest identifier accepted; the table also holds a row with 64, which
  // passes.
  const std::string long_id(65, 'a');
  struct Row {
    Op op;
    json answer;
    std::optional<dr::RecordedStatus> recorded;
    std::optional<dr::RecordedStatus> already;
  };
  // The status is taken from the answer as it stands, so even the dismissal row expects "fixed"
  // back.
  const dr::RecordedStatus fixed{"d-1", "fixed"};
  const Row rows[] = {
      {Op::ReportResult, {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed"}}, fixed, std::nullopt},
      {Op::Dismiss, {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed"}}, fixed, std::nullopt},
      {Op::ReportResult, {{"recorded", false}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, fixed},
      // Dismissals and reads never say recorded.
      {Op::Dismiss, {{"recorded", false}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::GetDefect, {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ListDefects, {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      // "recorded" must be the boolean itself.
      {Op::ReportResult, {{"recorded", 1}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, {{"recorded", "true"}, {"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, {{"defectId", "d-1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      // Identifier rules for both texts.
      {Op::ReportResult, {{"recorded", true}, {"defectId", long_id}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult,
       {{"recorded", true}, {"defectId", std::string(64, 'a')}, {"status", "fixed"}},
       dr::RecordedStatus{std::string(64, 'a'), "fixed"},
       std::nullopt},
      {Op::ReportResult, {{"recorded", true}, {"defectId", ""}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, {{"recorded", true}, {"defectId", "d 1"}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed!"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, {{"recorded", true}, {"defectId", 7}, {"status", "fixed"}}, std::nullopt, std::nullopt},
      {Op::ReportResult, json::array({true, "d-1", "fixed"}), std::nullopt, std::nullopt},
      {Op::ReportResult, json("recorded"), std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // The operation goes into the trace because several rows share the same answer and differ only
    // in it.
    SCOPED_TRACE(row.answer.dump() + " op " + std::to_string(static_cast<int>(row.op)));
    // Both readers run on every row, so a row also proves that the other reader stays silent.
    EXPECT_EQ(dr::recorded_status(row.op, row.answer), row.recorded);
    EXPECT_EQ(dr::already_recorded(row.op, row.answer), row.already);
  }
}

// The commit is taken from the request body, since the answer does not carry it. A fix is reported
// only for a report whose body says green_after_fix and has a text commitSha, and whose answer has
// the status "fixed" in exactly that spelling; "Fixed" gives nothing.
TEST(DefectAnswers, ReportedFixReadsTheRequestBody) {
  const std::string sha(40, 'a');
  const json fixed = {{"recorded", true}, {"defectId", "d-1"}, {"status", "fixed"}};
  struct Row {
    Op op;
    json body;
    json answer;
    std::optional<dr::FixLocation> fix;
  };
  const Row rows[] = {
      {Op::ReportResult,
       {{"commitSha", sha}, {"defectId", "d-1"}, {"result", "green_after_fix"}},
       fixed,
       dr::FixLocation{sha, false}},
      {Op::ReportResult,
       {{"commitSha", sha}, {"defectId", "d-1"}, {"result", "green_after_fix"}, {"uncommitted", true}},
       fixed,
       dr::FixLocation{sha, true}},
      // Only the JSON value true marks an uncommitted fix.
      {Op::ReportResult,
       {{"commitSha", sha}, {"defectId", "d-1"}, {"result", "green_after_fix"}, {"uncommitted", 1}},
       fixed,
       dr::FixLocation{sha, false}},
      // Already recorded still names the fix: the status is what counts.
      {Op::ReportResult,
       {{"commitSha", sha}, {"result", "green_after_fix"}},
       {{"recorded", false}, {"defectId", "d-1"}, {"status", "fixed"}},
       dr::FixLocation{sha, false}},
      {Op::ReportResult, {{"commitSha", sha}, {"result", "red_fails_on_base"}}, fixed, std::nullopt},
      {Op::ReportResult,
       {{"commitSha", sha}, {"result", "green_after_fix"}},
       {{"recorded", true}, {"defectId", "d-1"}, {"status", "Fixed"}},
       std::nullopt},
      {Op::ReportResult, {{"result", "green_after_fix"}}, fixed, std::nullopt},
      {Op::ReportResult, {{"commitSha", 1}, {"result", "green_after_fix"}}, fixed, std::nullopt},
      {Op::Dismiss, {{"commitSha", sha}, {"result", "green_after_fix"}}, fixed, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.dump() + " -> " + row.answer.dump());
    EXPECT_EQ(dr::reported_fix(row.op, row.body, row.answer), row.fix);
  }
  // Fixes the written form as well: commitSha comes first, and uncommitted is a JSON boolean.
  base::json::Writer w;
  w.write(dr::FixLocation{sha, true});
  EXPECT_EQ(w.text(), R"({"commitSha":")" + sha + R"(","uncommitted":true})");
}

// The scope shared by the request and answer tests: d-1 and d_2 are inside, so an id such as d-9
// is well formed but outside. The order of the ids matters, because the scope message lists them
// in it.
dr::DefectResolutionRecordV1 op_record(std::optional<std::string> review = std::nullopt) {
  dr::DefectResolutionRecordV1 r;
  r.repository_full_name = "owner/name";
  r.review_id = std::move(review);
  r.defect_ids = {"d-1", "d_2"};
  return r;
}

// Form is judged before scope. The id "d 9" breaks the identifier rule and makes the request
// invalid, while "d-9" is a proper id that is not in the record and is refused with a code. The
// commit in a report comes from the head argument, so a request that brings its own commitSha is
// invalid.
TEST(DefectRequests, ControlRequestRules) {
  const std::string head(40, 'c');
  const auto record = op_record();
  const json report = {{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", "green_after_fix"}};
  // Takes the base by value, so the shared report stays unchanged between rows. An existing key is
  // overwritten and a new one is added, and calls can be nested to change two members.
  const auto with = [](json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
  };
  std::string astral;  // 2,000 characters outside the Basic Multilingual Plane: 4,000 units
  // Each step adds one code point of four UTF-8 bytes, or two UTF-16 units. The whole text is
  // 2,000 code points, so a limit of 2,000 counted in code points would let it through; the row
  // expects it to be invalid.
  for (int i = 0; i < 2000; ++i) astral += "\xF0\x9F\x98\x80";
  const std::string scope = "This session resolves d-1, d_2 only. Work on those defects.";
  // Invalid means the request is malformed, Refused means it is well formed but not allowed and
  // carries a code, and Asked means a request was built.
  enum class Want { Invalid, Refused, Asked };
  const struct {
    const char* name;
    json content;
    // Whether the checkout has changes. "uncommitted": true needs it, or the report is refused;
    // "uncommitted": false is invalid even when it is set, and so is true beside a red result.
    bool changes;
    // Must be 40 lower-case digits for a report to be built; the rows with 64 digits or with
    // capitals are invalid.
    std::string head;
    Want want;
    // Its meaning depends on want: the refusal code for Refused, the expected body for Asked. Null
    // under Asked means that the body is not compared, as in the row with the 2,000-character
    // detail; under Invalid it is not read.
    json body_or_code;
  } rows[] = {
      {"null", nullptr, false, head, Want::Invalid, nullptr},
      {"operation null", {{"operation", nullptr}}, false, head, Want::Invalid, nullptr},
      {"unknown operation", {{"operation", "delete_defect"}}, false, head, Want::Invalid, nullptr},
      {"list", {{"operation", "list_defects"}}, false, head, Want::Asked, {{"repository", "owner/name"}}},
      {"list with a member", {{"operation", "list_defects"}, {"defectId", "d-1"}}, false, head, Want::Invalid, nullptr},
      {"get", {{"operation", "get_defect"}, {"defectId", "d_2"}}, false, head, Want::Asked, {{"defectId", "d_2"}}},
      {"get outside",
       {{"operation", "get_defect"}, {"defectId", "d-9"}},
       false,
       head,
       Want::Refused,
       "defect_out_of_scope"},
      {"get bad id", {{"operation", "get_defect"}, {"defectId", "d 9"}}, false, head, Want::Invalid, nullptr},
      {"get 65 characters",
       {{"operation", "get_defect"}, {"defectId", std::string(65, 'a')}},
       false,
       head,
       Want::Invalid,
       nullptr},
      {"report",
       report,
       false,
       head,
       Want::Asked,
       {{"commitSha", head}, {"defectId", "d-1"}, {"result", "green_after_fix"}}},
      {"report with detail and uncommitted",
       with(with(report, "detail", " why "), "uncommitted", true),
       true,
       head,
       Want::Asked,
       {{"commitSha", head},
        {"defectId", "d-1"},
        {"detail", " why "},
        {"result", "green_after_fix"},
        {"uncommitted", true}}},
      {"uncommitted on a clean checkout", with(report, "uncommitted", true), false, head, Want::Refused,
       "uncommitted_without_checkout_changes"},
      {"uncommitted false", with(report, "uncommitted", false), true, head, Want::Invalid, nullptr},
      {"uncommitted with a red report", with(with(report, "result", "red_fails_on_base"), "uncommitted", true), true,
       head, Want::Invalid, nullptr},
      {"report outside", with(report, "defectId", "d-9"), false, head, Want::Refused, "defect_out_of_scope"},
      {"report with another member", with(report, "commitSha", head), false, head, Want::Invalid, nullptr},
      {"report of another result", with(report, "result", "fixed"), false, head, Want::Invalid, nullptr},
      {"detail null", with(report, "detail", nullptr), false, head, Want::Invalid, nullptr},
      {"detail blank", with(report, "detail", " \t\n"), false, head, Want::Invalid, nullptr},
      {"detail 2,000 ASCII", with(report, "detail", std::string(2000, 'a')), false, head, Want::Asked, nullptr},
      {"detail 2,001 ASCII", with(report, "detail", std::string(2001, 'a')), false, head, Want::Invalid, nullptr},
      {"detail 4,000 units", with(report, "detail", astral), false, head, Want::Invalid, nullptr},
      {"64-digit head", report, false, std::string(64, 'c'), Want::Invalid, nullptr},
      {"upper-case head", report, false, std::string(40, 'C'), Want::Invalid, nullptr},
      {"dismiss",
       {{"operation", "dismiss_defect"}, {"defectId", "d-1"}, {"reason", "intended_behaviour"}, {"note", "n"}},
       false,
       head,
       Want::Asked,
       {{"defectId", "d-1"}, {"note", "n"}, {"reason", "intended_behaviour"}}},
      {"dismiss spelled otherwise",
       {{"operation", "dismiss_defect"}, {"defectId", "d-1"}, {"reason", "intended_behavior"}},
       false,
       head,
       Want::Invalid,
       nullptr},
      {"dismiss outside",
       {{"operation", "dismiss_defect"}, {"defectId", "x"}, {"reason", "duplicate"}},
       false,
       head,
       Want::Refused,
       "defect_out_of_scope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = dr::control_request(record, row.content, row.head, row.changes);
    switch (row.want) {
      case Want::Invalid:
        // A malformed request has no code to compare, so the flag is all there is to check.
        EXPECT_TRUE(out.invalid());
        break;
      case Want::Refused:
        // The refusal is dereferenced on the next line, so an absent one must end the test here.
        ASSERT_TRUE(out.refusal);
        EXPECT_EQ(out.refusal->code, row.body_or_code.get<std::string>());
        break;
      case Want::Asked:
        ASSERT_TRUE(out.request);
        if (!row.body_or_code.is_null()) {
          EXPECT_EQ(out.request->body, row.body_or_code);
        }
        break;
    }
  }
  EXPECT_EQ(dr::out_of_scope(record.defect_ids).message, scope);
  // The message is long, so only its length and its ending are fixed; rewording it means updating
  // this number.
  EXPECT_EQ(dr::uncommitted_without_changes().message.size(), 298u);
  EXPECT_TRUE(dr::uncommitted_without_changes().message.ends_with("\"Apply to my checkout\"."));
  // With a review id in the record, the list request asks for that review as well as the
  // repository. The table above covers the record without one, whose body holds the repository
  // alone.
  const auto listed =
      dr::control_request(op_record("job_" + std::string(32, '1')), {{"operation", "list_defects"}}, head, false);
  ASSERT_TRUE(listed.request);
  EXPECT_EQ(listed.request->op, Op::ListDefects);
  base::json::Writer w;
  w.value(listed.request->body);
  EXPECT_EQ(w.text(), R"({"repository":"owner/name","reviewId":"job_)" + std::string(32, '1') + R"("})");
}

// An object of exactly `bytes` bytes of compact JSON around `value`.
json sized(json value, std::size_t bytes) {
  // The empty pad goes in first so that the measured size already counts its key and quotes. For
  // {"recorded":true}, 17 bytes, the empty pad makes 26, so a target of 57,344 needs 57,318
  // letters. An x needs no escape, so each adds exactly one byte. The value with its empty pad
  // must not exceed the target, or the unsigned subtraction wraps round.
  value["pad"] = "";
  value["pad"] = std::string(bytes - dr::size(value), 'x');
  return value;
}

// An answer over the budget is cut in steps, and only as far as needed: first the test files, then
// the related manifestations. If it is still too large, there is no answer at all. List answers
// are also filtered to the record's defects.
TEST(DefectRequests, FitAnswer) {
  const auto record = op_record();
  // The file content is 20,000 bytes and occurs twice in the defect below, once in its own tests
  // and once in a related entry. Dropping the files therefore frees more than 40,000 bytes.
  const json tests = {{"red", {{"target", {{"testFile", "a.test"}}}}},
                      {"files", json::array({{{"path", "a.test"}, {"content", std::string(20000, 'a')}}})}};
  // The second entry has a text where tests is normally an object, and it must come through the
  // cutting untouched.
  const json related = json::array({{{"id", "r"}, {"tests", tests}}, {{"id", "s"}, {"tests", "none"}}});
  const json defect = {{"defectId", "d-1"}, {"tests", tests}, {"relatedManifestations", related}};

  const json exact = sized(defect, dr::kAnswerBudget);
  ASSERT_EQ(dr::size(exact), 57'344u);
  // The budget is inclusive: an answer of exactly 57,344 bytes is returned unchanged.
  EXPECT_EQ(dr::fit_answer(record, Op::GetDefect, exact), exact);

  // One byte more: the tests' files go first, everywhere.
  const json over = sized(defect, dr::kAnswerBudget + 1);
  auto fitted = dr::fit_answer(record, Op::GetDefect, over);
  ASSERT_TRUE(fitted);
  EXPECT_EQ((*fitted)["tests"]["files"], json::array());
  // The marker tells a reader that the empty list is the result of cutting, not a defect without
  // files.
  EXPECT_EQ((*fitted)["tests"]["filesOmitted"], "size_budget");
  EXPECT_EQ((*fitted)["relatedManifestations"][0]["tests"]["files"], json::array());
  EXPECT_EQ((*fitted)["relatedManifestations"][1]["tests"], "none");
  // The large padding stays, since only known members are cut, not whatever happens to be biggest.
  EXPECT_EQ((*fitted)["pad"], over["pad"]);

  // Still too large with the files gone: the related manifestations go too.
  json crowded = defect;
  // The note alone is as long as the whole budget, so removing files cannot be enough.
  crowded["relatedManifestations"].push_back({{"id", "t"}, {"note", std::string(57'344, 'n')}});
  fitted = dr::fit_answer(record, Op::GetDefect, crowded);
  ASSERT_TRUE(fitted);
  // The list is emptied as a whole; the small entries r and s go along with the large one.
  EXPECT_TRUE((*fitted)["relatedManifestations"] == json::array());
  EXPECT_EQ((*fitted)["tests"]["filesOmitted"], "size_budget");
  // With neither tests nor related manifestations there is nothing to cut, so 60,000 bytes give no
  // answer.
  EXPECT_FALSE(dr::fit_answer(record, Op::GetDefect, sized({{"defectId", "d-1"}}, 60'000)));

  // Lists keep the defects in scope, in their order.
  const json list = {
      {"defects",
       json::array(
           {{{"defectId", "d_2"}}, {{"defectId", "d-9"}}, {{"title", "none"}}, {{"defectId", "d-1"}, {"x", 1}}})},
      {"guidance", "g"}};
  // The order is that of the answer, not of the record: d_2 stays ahead of d-1. The entry without
  // a defectId is dropped like the one outside the scope, while extra members such as x and
  // guidance are kept.
  EXPECT_EQ(
      dr::fit_answer(record, Op::ListDefects, list),
      json({{"defects", json::array({{{"defectId", "d_2"}}, {{"defectId", "d-1"}, {"x", 1}}})}, {"guidance", "g"}}));
  // A list answer must be an object with an array under "defects". Anything else gives no answer
  // rather than an empty list, which would read as no defects found.
  EXPECT_FALSE(dr::fit_answer(record, Op::ListDefects, json({{"items", json::array()}})));
  EXPECT_FALSE(dr::fit_answer(record, Op::ListDefects, json({{"defects", json::object()}})));
  EXPECT_FALSE(dr::fit_answer(record, Op::ListDefects, json::array()));

  const json small = {{"recorded", true}};
  EXPECT_EQ(dr::fit_answer(record, Op::ReportResult, small), small);
  // A dismissal's answer has nothing that may be cut, so one byte over the budget loses it, while
  // the exact budget still passes.
  EXPECT_FALSE(dr::fit_answer(record, Op::Dismiss, sized(small, dr::kAnswerBudget + 1)));
  EXPECT_TRUE(dr::fit_answer(record, Op::Dismiss, sized(small, dr::kAnswerBudget)));
}

}  // namespace
