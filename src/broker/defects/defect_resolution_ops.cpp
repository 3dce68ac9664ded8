// The defect operations of a resolve lane: reading what the control plane's
// answers say was recorded.

#include "broker/defects/defect_resolution.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace broker::defect_resolution {

namespace {

using base::json::member;

// The flag must be a real boolean equal to the wanted value, so one answer can't satisfy both
// recorded_status and already_recorded. A missing or malformed field gives nullopt, not a partial
// result.
std::optional<RecordedStatus> status_pair(const nlohmann::json& answer, bool recorded) {
  const auto* flag = member(answer, "recorded");
  if (flag == nullptr || !flag->is_boolean() || flag->get<bool>() != recorded) return std::nullopt;
  auto defect_id = str_field(answer, "defectId");
  auto status = str_field(answer, "status");
  if (!defect_id || !status || !identifier_text(*defect_id, kMaxDefectIdChars) ||
      !identifier_text(*status, kMaxDefectIdChars)) {
    return std::nullopt;
  }
  return RecordedStatus{std::move(*defect_id), std::move(*status)};
}

}  // namespace

void json_write(base::json::Writer& w, const FixLocation& fix) {
  w.begin_object();
  w.member("commitSha", fix.commit_sha);
  w.member("uncommitted", fix.uncommitted);
  w.end_object();
}

std::optional<RecordedStatus> recorded_status(DefectOperation op, const nlohmann::json& answer) {
  if (op != DefectOperation::ReportResult && op != DefectOperation::Dismiss) return std::nullopt;
  return status_pair(answer, true);
}

// Reads the same fields as recorded_status but wants "recorded" to be false, and only for a
// report. A dismissal answered with false yields nullopt from both functions.
std::optional<RecordedStatus> already_recorded(DefectOperation op, const nlohmann::json& answer) {
  if (op != DefectOperation::ReportResult) return std::nullopt;
  return status_pair(answer, false);
}

// Needs both sides to agree: the request claimed green_after_fix and the answer says "fixed". An
// absent field is an empty optional, which differs from either text and so ends in nullopt as
// well. The commit is taken from the request, which control_request filled with the head it was
// given.
std::optional<FixLocation> reported_fix(DefectOperation op, const nlohmann::json& request_body,
                                        const nlohmann::json& answer) {
  if (op != DefectOperation::ReportResult) return std::nullopt;
  if (str_field(request_body, "result") != "green_after_fix" || str_field(answer, "status") != "fixed") {
    return std::nullopt;
  }
  auto commit = str_field(request_body, "commitSha");
  if (!commit) return std::nullopt;
  const auto* uncommitted = member(request_body, "uncommitted");
  return FixLocation{std::move(*commit), uncommitted != nullptr && *uncommitted == nlohmann::json(true)};
}

}  // namespace broker::defect_resolution

namespace broker::defect_resolution {

namespace {

// UTF-16 code units of valid UTF-8 text: one per scalar, two for a scalar
// outside the Basic Multilingual Plane (a four-byte sequence).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Continuation bytes are skipped, so a character is counted once, at its lead byte: C3 A9
    // counts 1, F0 9F 98 80 counts 2. This relies on valid UTF-8, which valid_note checks before
    // calling.
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool blank(std::string_view text) { return base::trim(text).empty(); }

// Absent, or a string with something besides white space and at most 2,000
// UTF-16 units. null counts as present.
bool valid_note(const nlohmann::json& content, std::string_view name) {
  const auto* note = member(content, name);
  if (note == nullptr) return true;
  if (!note->is_string()) return false;
  const auto& text = note->get_ref<const std::string&>();
  if (!base::valid_utf8(text) || blank(text)) return false;
  return utf16_units(text) <= kMaxNoteUnits;
}

bool valid_defect_id(const nlohmann::json& content) {
  const auto id = str_field(content, "defectId");
  return id && identifier_text(*id, kMaxDefectIdChars);
}

bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> allowed) {
  if (!text) return false;
  for (const auto option : allowed) {
    if (*text == option) return true;
  }
  return false;
}

// These three helpers build the possible outcomes. Neither part set means the content was
// malformed, a refusal means it was well formed but not allowed, and a request means it may go to
// the control plane.
ControlRequestOutcome invalid() { return {}; }
ControlRequestOutcome refuse(AgentRefusal refusal) { return {std::nullopt, std::move(refusal)}; }
ControlRequestOutcome ask(DefectOperation op, nlohmann::json body) {
  return {ControlRequest{op, std::move(body)}, std::nullopt};
}

// Leaves a marker beside the emptied list, so a reader can tell files dropped for size from a test
// that had none. A holder without a "tests" object is left untouched.
void empty_test_files(nlohmann::json& holder) {
  if (!holder.is_object()) return;
  const auto it = holder.find("tests");
  if (it == holder.end() || !it->is_object()) return;
  (*it)["files"] = nlohmann::json::array();
  (*it)["filesOmitted"] = "size_budget";
}

}  // namespace

// Only the JSON value true is a claim. An absent member, false or the string "true" is not, which
// is how control_request comes to reject "uncommitted": false.
bool claims_checkout_fix(const nlohmann::json& content) {
  const auto* uncommitted = member(content, "uncommitted");
  return uncommitted != nullptr && *uncommitted == nlohmann::json(true);
}

AgentRefusal out_of_scope(const std::vector<std::string>& defect_ids) {
  std::string listed;
  for (const auto& id : defect_ids) {
    if (!listed.empty()) listed += ", ";
    listed += id;
  }
  return {"defect_out_of_scope", "This session resolves " + listed + " only. Work on those defects."};
}

AgentRefusal uncommitted_without_changes() {
  return {"uncommitted_without_checkout_changes",
          "uncommitted: true is only for the user's own uncommitted changes in their checkout, and their checkout "
          "has none. Your fix is in this worktree: report green_after_fix without uncommitted. Tamsel keeps your "
          "change on this worktree's branch and applies it when the user chooses \"Apply to my checkout\"."};
}

// Turns content into a request body without sending anything. Shape is checked first, then whether
// the record names the defect, then the state of the checkout, so a refusal with an explanation is
// given only to well-formed content. Bodies are built member by member from checked values.
ControlRequestOutcome control_request(const DefectResolutionRecordV1& record, const nlohmann::json& content,
                                      std::string_view head, bool checkout_has_changes) {
  const auto operation = str_field(content, "operation");
  if (!operation) return invalid();
  // An unknown member makes the whole content invalid instead of being ignored, so a misspelt name
  // can't pass unnoticed.
  const auto only_members = [&](std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : content.items()) {
      if (key == "operation") continue;
      bool found = false;
      for (const auto name : allowed) found = found || key == name;
      if (!found) return false;
    }
    return true;
  };
  // Dereferences the field unchecked, so it may be called only after valid_defect_id has returned
  // true. Each branch that uses it makes that test first.
  const auto defect_id = [&] { return *str_field(content, "defectId"); };

  if (*operation == "list_defects") {
    if (!only_members({})) return invalid();
    // There is no defect id to check here, so the scope is applied later: fit_answer drops the
    // listed defects that the record doesn't name.
    nlohmann::json body = {{"repository", record.repository_full_name}};
    if (record.review_id) body["reviewId"] = *record.review_id;
    return ask(DefectOperation::ListDefects, std::move(body));
  }
  if (*operation == "get_defect") {
    if (!only_members({"defectId"}) || !valid_defect_id(content)) return invalid();
    if (!record.names(defect_id())) return refuse(out_of_scope(record.defect_ids));
    return ask(DefectOperation::GetDefect, {{"defectId", defect_id()}});
  }
  if (*operation == "report_defect_result") {
    if (!only_members({"defectId", "result", "detail", "uncommitted"}) || !valid_defect_id(content)) return invalid();
    const auto result = str_field(content, "result");
    if (!one_of(result, {"red_fails_on_base", "green_after_fix"}) || !valid_note(content, "detail")) return invalid();
    const bool uncommitted_given = member(content, "uncommitted") != nullptr;
    // The member may only be true, and only beside green_after_fix. Past this line
    // uncommitted_given therefore means a real claim, which is why the body below can simply be
    // given true.
    if (uncommitted_given && (!claims_checkout_fix(content) || *result != "green_after_fix")) return invalid();
    if (!record.names(defect_id())) return refuse(out_of_scope(record.defect_ids));
    if (uncommitted_given && !checkout_has_changes) return refuse(uncommitted_without_changes());
    // The commit comes from the caller's head and can't be chosen in content, since only_members
    // rejects a "commitSha" there. It must be 40 characters long as well as pass valid_oid.
    if (head.size() != 40 || !worktree_catalog::valid_oid(head)) return invalid();
    nlohmann::json body = {{"commitSha", std::string(head)}, {"defectId", defect_id()}, {"result", *result}};
    if (const auto* detail = member(content, "detail")) body["detail"] = *detail;
    if (uncommitted_given) body["uncommitted"] = true;
    return ask(DefectOperation::ReportResult, std::move(body));
  }
  if (*operation == "dismiss_defect") {
    if (!only_members({"defectId", "reason", "note"}) || !valid_defect_id(content)) return invalid();
    const auto reason = str_field(content, "reason");
    if (!one_of(reason, {"duplicate", "not_applicable", "intended_behaviour"}) || !valid_note(content, "note")) {
      return invalid();
    }
    if (!record.names(defect_id())) return refuse(out_of_scope(record.defect_ids));
    nlohmann::json body = {{"defectId", defect_id()}, {"reason", *reason}};
    if (const auto* note = member(content, "note")) body["note"] = *note;
    return ask(DefectOperation::Dismiss, std::move(body));
  }
  return invalid();
}

// Measures the text produced by the project's own writer, so the budget is counted in that
// writer's bytes and not in those of nlohmann's dump.
std::size_t size(const nlohmann::json& value) {
  base::json::Writer w;
  w.value(value);
  return w.text().size();
}

// Takes the answer by value and trims its own copy. The result is nullopt when a defect list has
// the wrong shape or when the answer is still over budget after trimming.
std::optional<nlohmann::json> fit_answer(const DefectResolutionRecordV1& record, DefectOperation op,
                                         nlohmann::json answer) {
  const auto fits = [&] { return size(answer) <= kAnswerBudget; };
  switch (op) {
    case DefectOperation::ListDefects: {
      if (!answer.is_object()) return std::nullopt;
      const auto it = answer.find("defects");
      if (it == answer.end() || !it->is_array()) return std::nullopt;
      nlohmann::json kept = nlohmann::json::array();
      // Keeps the named defects in their order. With a record naming d1, a list of d1, d2 and an
      // entry without an id becomes just d1. Kept entries are moved out, so the old array is no
      // longer usable and has to be replaced afterwards.
      for (auto& entry : *it) {
        const auto id = str_field(entry, "defectId");
        if (id && record.names(*id)) kept.push_back(std::move(entry));
      }
      *it = std::move(kept);
      break;
    }
    case DefectOperation::GetDefect: {
      // Shrinks in steps, measuring before each: the full answer, then one without test file
      // contents here and in the related entries, then one without related entries. What remains
      // still has to pass the final size check.
      if (fits()) return answer;
      if (answer.is_object()) {
        empty_test_files(answer);
        const auto related = answer.find("relatedManifestations");
        if (related != answer.end() && related->is_array()) {
          for (auto& entry : *related) empty_test_files(entry);
        }
        if (fits()) return answer;
        answer["relatedManifestations"] = nlohmann::json::array();
      }
      break;
    }
    // Nothing is trimmed from these answers: they fit as they are or become nullopt.
    case DefectOperation::ReportResult:
    case DefectOperation::Dismiss:
      break;
  }
  if (!fits()) return std::nullopt;
  return answer;
}

}  // namespace broker::defect_resolution
