// The agent's defect tools end to end through zorva-harness: a real sign-in
// against the control-plane double, a real git checkout picked and a fix
// worktree prepared for it, then defect operations relayed to the double's
// defect routes, with the red-test checks reading the fix worktree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/held_git.hpp"
#include "harness/sign_in_steps.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/http.hpp"
#include "support/repo_builder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = broker::defect_resolution;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOpCompany = "co_1";
constexpr const char* kOpProject = "proj-1";
const std::string kOpGroup = "grp_" + std::string(31, '0') + "7";

json without_id(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_object()) j.erase("id");
  return j;
}
json rejected(const std::string& reason) { return {{"ok", false}, {"error", reason}}; }
json answered(const json& value) { return {{"ok", true}, {"value", value}}; }
json refusal_reply(const std::string& code, const std::string& message, const json& recorded = nullptr) {
  return answered({{"refusal", {{"code", code}, {"message", message}}}, {"recorded", recorded}});
}

using zorva_test::write_whole_file;

// A defect naming red and control tests, carrying no content for them.
json defect_naming(const std::string& red, const std::string& control) {
  return {{"defectId", "d-1"},
          {"title", "Crash on empty input"},
          {"tests",
           {{"red", {{"target", {{"testFile", red}}}}},
            {"control", {{"target", {{"testFile", control}}}}},
            {"files", json::array()}}}};
}

class ResolveDefectOps : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.configure_issuer(
        {{"companies", json::array({{{"companyId", kOpCompany}, {"name", "Company"}, {"role", "owner"}}})}});
    const fs::path opener = home_.root.path() / "opener";
    { std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened_.string() << "\"\n"; }
    fs::permissions(opener, fs::perms::owner_all);
    repo_.emplace(fs::canonical(home_.root.path()) / "checkout");
    repo_->git({"config", "user.name", "Test"});
    repo_->git({"config", "user.email", "test@example.invalid"});
    repo_->commit("src/lib.txt", "code\n", "base");
    repo_->commit("t/a.test", "assert(parse(\"\"));\n", "red test");
    repo_->commit("t/control.test", "assert(parse(\"x\"));\n", "control test");

    auto env = home_.environment();
    env["TAMSEL_ZORVA_AUTH_ISSUER"] = double_.issuer();
    env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = double_.origin();
    env["ZORVA_HARNESS_CA_FILE"] = double_.ca_file();
    env["ZORVA_HARNESS_OPENER"] = opener.string();
    for (const auto& [name, value] : extra_environment()) env[name] = value;
    h_.emplace(env);
    ASSERT_TRUE(h_->started());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(prepare());
  }

  // What a fixture adds to the harness's environment.
  virtual platform::process::Environment extra_environment() const { return {}; }

  json call(const std::string& cmd, const json& args, const std::string& window = "main") {
    return without_id(h_->call(cmd, args, window));
  }
  json op(const json& content) {
    return call("zorva_kavri_resolve_defect_op", {{"request", {{"resolutionId", id_}, {"operation", content}}}});
  }

  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(zorva_test::sign_in_through_opener(*h_, opened_, double_.ca_file()));
    ASSERT_EQ(call("zorva_native_company_select", {{"companyId", kOpCompany}})["ok"], true);
    device_ = call("zorva_native_auth_session", json::object())["value"]["deviceId"];
  }

  void prepare() {
    ASSERT_EQ(call("zorva_local_repository_setup_bind",
                   {{"request", {{"accountRef", kOpCompany}, {"deviceRef", device_}}}})["ok"],
              true);
    ASSERT_TRUE(h_->send({{"dialog", {{"path", repo_->dir().string()}}}}));
    const std::string handle =
        call("zorva_local_repository_pick", json::object())["value"].value("repositoryHandleId", "");
    ASSERT_FALSE(handle.empty());
    handle_ = handle;
    double_.script({{"route", "/client/checkouts/resolve"},
                    {"body", json{{"status", "ready"},
                                  {"projectId", kOpProject},
                                  {"deviceId", device_},
                                  {"repositoryHandleId", handle},
                                  {"connectionId", "conn-1"}}
                                 .dump()}});
    const json prepared = call("zorva_defect_resolution_prepare", {{"projectId", kOpProject},
                                                                   {"repositoryHandleId", handle},
                                                                   {"groupId", kOpGroup},
                                                                   {"defectIds", {"d-1", "d-2"}},
                                                                   {"repositoryFullName", "owner/name"},
                                                                   {"reviewId", nullptr}});
    ASSERT_EQ(prepared["ok"], true) << prepared.dump();
    id_ = prepared["value"]["resolutionId"];
    const std::string list = repo_->git({"worktree", "list", "--porcelain"});
    const auto second = list.find("worktree ", list.find('\n'));
    ASSERT_NE(second, std::string::npos);
    fix_ = list.substr(second + 9, list.find('\n', second) - second - 9);
    fix_repo_.emplace(larkel_test::RepoBuilder::existing(fix_));
    (void)double_.requests();
  }

  // The stored record as JSON.
  json record() {
    if (!h_->send({{"custodianGet", {{"namespace", "workspace"}, {"key", dr::record_key(id_)}}}})) return nullptr;
    const json answer = without_id(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return nullptr;
    auto bytes = base::base64_decode(answer["record"]["ciphertextBase64"].get<std::string>());
    if (!bytes) return nullptr;
    return json::parse(std::string(bytes->begin(), bytes->end()));
  }

  // Every defect request since the last look passed the double's checks,
  // each with a traceparent of its own; their bodies in order.
  std::vector<json> sent() {
    std::vector<json> bodies;
    for (const auto& r : double_.defect_requests()) {
      EXPECT_EQ(r["defectCheck"], "ok") << r.dump();
      const auto trace = test_doubles::ControlPlaneDouble::header_values(r, "traceparent");
      EXPECT_EQ(trace.size(), 1u);
      if (!trace.empty()) {
        EXPECT_TRUE(traces_.insert(trace[0]).second) << "traceparent reused";
      }
      bodies.push_back({{"path", r["path"]}, {"body", r["defectBody"]}});
    }
    return bodies;
  }

  test_doubles::ControlPlaneDouble double_;
  zorva_test::HarnessHome home_;
  fs::path opened_ = home_.root.path() / "opened-url";
  std::optional<larkel_test::RepoBuilder> repo_;
  std::optional<larkel_test::RepoBuilder> fix_repo_;
  std::optional<zorva_test::SteppedHarness> h_;
  std::string device_;
  std::string id_;
  std::string handle_;
  fs::path fix_;
  std::set<std::string> traces_;
};

TEST_F(ResolveDefectOps, RequestsAnswersAndFailures) {
  // Window, identifier and content rules, before anything is sent.
  EXPECT_EQ(call("zorva_kavri_resolve_defect_op",
                 {{"request", {{"resolutionId", id_}, {"operation", {{"operation", "list_defects"}}}}}}, "zorva-other"),
            rejected("local_session_kavri_not_allowed"));
  EXPECT_EQ(call("zorva_kavri_resolve_defect_op",
                 {{"request", {{"resolutionId", "dres_" + std::string(32, '0')}, {"operation", nullptr}}}}),
            rejected("defect_resolution_not_found"));
  EXPECT_EQ(call("zorva_kavri_resolve_defect_op", {{"request", {{"resolutionId", id_}}}})["ok"], false);
  EXPECT_EQ(op(nullptr), rejected("local_session_kavri_request_invalid"));
  EXPECT_EQ(op({{"operation", nullptr}}), rejected("local_session_kavri_request_invalid"));
  EXPECT_EQ(op({{"operation", "get_defect"}, {"defectId", "d-9"}}),
            refusal_reply("defect_out_of_scope", "This session resolves d-1, d-2 only. Work on those defects."));
  const json clean = op({{"operation", "report_defect_result"},
                         {"defectId", "d-1"},
                         {"result", "green_after_fix"},
                         {"uncommitted", true}});
  EXPECT_EQ(clean["value"]["refusal"]["code"], "uncommitted_without_checkout_changes");
  EXPECT_EQ(clean["value"]["refusal"]["message"].get<std::string>().size(), 298u);
  EXPECT_TRUE(sent().empty());

  // A list keeps the defects in scope; no review: only the repository is sent.
  double_.defect("/defects/list",
                 {{"answer", {{"defects", json::array({{{"defectId", "d-2"}}, {{"defectId", "d-9"}}})}}}});
  EXPECT_EQ(op({{"operation", "list_defects"}}),
            answered({{"answer", {{"defects", json::array({{{"defectId", "d-2"}}})}}}, {"recorded", nullptr}}));

  // Get answers of exactly the budget and one byte more.
  const json tests = {{"red", {{"target", {{"testFile", "t/a.test"}}}}},
                      {"files", json::array({{{"path", "t/a.test"}, {"content", std::string(20000, 'a')}}})}};
  const json defect = {{"defectId", "d-2"}, {"tests", tests}};
  double_.defect("/defects/get", {{"answer", defect}, {"size", 57'344}});
  const json exact = op({{"operation", "get_defect"}, {"defectId", "d-2"}});
  ASSERT_EQ(exact["ok"], true) << exact.dump().substr(0, 300);
  EXPECT_EQ(dr::size(exact["value"]["answer"]), 57'344u);
  EXPECT_EQ(exact["value"]["answer"]["tests"], tests);
  double_.defect("/defects/get", {{"answer", defect}, {"size", 57'345}});
  const json over = op({{"operation", "get_defect"}, {"defectId", "d-2"}});
  EXPECT_EQ(over["value"]["answer"]["tests"]["files"], json::array());
  EXPECT_EQ(over["value"]["answer"]["tests"]["filesOmitted"], "size_budget");

  // A dismissal refused by the control plane reaches the agent as such.
  double_.defect("/defects/dismiss", {{"refuse", {{"code", "defect_closed"}, {"message", "Already closed."}}}});
  EXPECT_EQ(op({{"operation", "dismiss_defect"}, {"defectId", "d-1"}, {"reason", "duplicate"}}),
            refusal_reply("defect_closed", "Already closed."));
  double_.defect("/defects/dismiss", {{"recorded", true}});
  EXPECT_EQ(
      op({{"operation", "dismiss_defect"}, {"defectId", "d-1"}, {"reason", "duplicate"}, {"note", "same as d-2"}}),
      answered({{"answer", {{"defectId", "d-1"}, {"recorded", true}, {"status", "dismissed"}}},
                {"recorded", {{"defectId", "d-1"}, {"status", "dismissed"}}}}));

  // Not JSON, or larger than the control plane may answer: the command fails.
  double_.script({{"route", "/defects/list"}, {"body", "not json"}});
  EXPECT_EQ(op({{"operation", "list_defects"}}), rejected("defect_resolution_unavailable"));
  double_.script({{"route", "/defects/list"}, {"bodyRepeat", {{"byte", " "}, {"count", 983'041}}}});
  EXPECT_EQ(op({{"operation", "list_defects"}}), rejected("defect_resolution_unavailable"));

  // A defect naming no tests: the report goes out as it is, naming the
  // commit the broker read in the fix worktree, whatever the agent claims.
  fix_repo_->commit("src/lib.txt", "fixed\n", "fix");
  double_.defect("/defects/get", {{"answer", {{"defectId", "d-1"}}}});
  double_.defect("/defects/result", {{"recorded", true}});
  const json reported = op({{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", "green_after_fix"}});
  const json fix = {{"commitSha", fix_repo_->head()}, {"uncommitted", false}};
  EXPECT_EQ(reported["value"]["recorded"], json({{"defectId", "d-1"}, {"status", "fixed"}, {"fix", fix}}))
      << reported.dump();
  const auto bodies = sent();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(),
            json({{"path", "/defects/result"},
                  {"body", {{"commitSha", fix_repo_->head()}, {"defectId", "d-1"}, {"result", "green_after_fix"}}}}));
  EXPECT_EQ(bodies.front(), json({{"path", "/defects/list"}, {"body", {{"repository", "owner/name"}}}}));

  // Recorded, but the answer is too large to hand on: the refusal carries
  // what was recorded.
  double_.defect("/defects/get", {{"answer", {{"defectId", "d-1"}}}});
  double_.defect("/defects/result", {{"recorded", true}, {"size", 57'345}});
  EXPECT_EQ(op({{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", "green_after_fix"}}),
            refusal_reply("defect_answer_too_large",
                          "This defect's details are too large to read here. Use list_defects and its guidance "
                          "instead.",
                          {{"defectId", "d-1"}, {"status", "fixed"}, {"fix", fix}}));

  (void)sent();

  // The defect cannot be read for the checks: nothing is reported.
  double_.script({{"route", "/defects/get"}, {"body", "{"}});
  EXPECT_EQ(op({{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", "green_after_fix"}}),
            refusal_reply("defect_tests_unreadable",
                          "Tamsel couldn't read this defect's tests to check your report against them. Report it "
                          "again in a moment."));
  for (const auto& body : sent()) EXPECT_NE(body["path"], "/defects/result");
}

TEST_F(ResolveDefectOps, RedTestChecks) {
  const json named = defect_naming("t/a.test", "t/control.test");
  const auto report = [&](const std::string& result, const json& answer_spec) {
    double_.defect("/defects/get", {{"answer", named}});
    if (!answer_spec.is_null()) double_.defect("/defects/result", answer_spec);
    return op({{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", result}});
  };
  const std::string shown = dr::test_content_sha("assert(parse(\"\"));\n");
  const std::string control = dr::test_content_sha("assert(parse(\"x\"));\n");

  // Green before the test was ever shown failing.
  EXPECT_EQ(report("green_after_fix", nullptr)["value"]["refusal"]["code"], "red_not_shown");

  // An edited source beside the tests: refused with the 154-byte text.
  write_whole_file(fix_ / "src/lib.txt", "early fix\n");
  const json early = report("red_fails_on_base", nullptr);
  EXPECT_EQ(early, refusal_reply("red_not_on_old_code",
                                 "red_fails_on_base is for the test failing on the old code, and this worktree has "
                                 "changes besides the tests. Undo them, run the red test, report, then fix."));
  fix_repo_->git({"checkout", "--", "src/lib.txt"});

  // Shown failing; the control plane says it had it already ("recorded":
  // false): the hashes are stored all the same, and nothing is "recorded".
  const json red = report("red_fails_on_base", {{"recorded", false}});
  EXPECT_EQ(red["value"]["recorded"], nullptr) << red.dump();
  EXPECT_EQ(red["value"]["answer"]["recorded"], false);
  EXPECT_EQ(record()["redTests"], json({{"t/a.test", shown}, {"t/control.test", control}}));

  // The test is changed afterwards: a corrected test needs the approval.
  write_whole_file(fix_ / "t/a.test", "assert(parse(\"\") == 0);\n");
  EXPECT_EQ(report("red_fails_on_base", nullptr)["value"]["refusal"]["code"], "red_test_changed_unapproved");
  EXPECT_EQ(
      call("zorva_kavri_resolve_approve_corrected_test", {{"request", {{"resolutionId", id_}, {"defectId", "d-9"}}}}),
      rejected("defect_resolution_invalid_request"));
  EXPECT_EQ(call("zorva_kavri_resolve_approve_corrected_test",
                 {{"request", {{"resolutionId", id_}, {"defectId", "d-1"}}}}, "zorva-other"),
            rejected("local_session_kavri_not_allowed"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        call("zorva_kavri_resolve_approve_corrected_test", {{"request", {{"resolutionId", id_}, {"defectId", "d-1"}}}}),
        answered(json::object()));
  }
  EXPECT_EQ(record()["correctedTestsApproved"], json::array({"d-1"}));
  // A refused report keeps the approval.
  EXPECT_EQ(report("red_fails_on_base", {{"refuse", {{"code", "busy"}, {"message", "Try later."}}}}),
            refusal_reply("busy", "Try later."));
  EXPECT_EQ(record()["correctedTestsApproved"], json::array({"d-1"}));
  // Accepted and recorded: the approval is used up, the new hash stored.
  const json corrected = report("red_fails_on_base", {{"recorded", true}});
  EXPECT_EQ(corrected["value"]["recorded"], json({{"defectId", "d-1"}, {"status", "red_confirmed"}}));
  const std::string corrected_hash = dr::test_content_sha("assert(parse(\"\") == 0);\n");
  EXPECT_FALSE(record().contains("correctedTestsApproved"));
  EXPECT_EQ(record()["redTests"]["t/a.test"], corrected_hash);
  write_whole_file(fix_ / "t/a.test", "assert(parse(\"\") == 1);\n");
  EXPECT_EQ(report("red_fails_on_base", nullptr)["value"]["refusal"]["code"], "red_test_changed_unapproved");

  // The fix, with the test written back with Windows line endings: the same.
  write_whole_file(fix_ / "t/a.test", "assert(parse(\"\") == 0);\r\n");
  write_whole_file(fix_ / "src/lib.txt", "fixed\n");
  const json green = report("green_after_fix", {{"recorded", true}});
  EXPECT_EQ(green["value"]["recorded"]["status"], "fixed") << green.dump();

  // A deleted test, and a test path linked to a FIFO (read at once as
  // missing, never waited on).
  fs::remove(fix_ / "t/control.test");
  const json deleted = report("green_after_fix", nullptr);
  EXPECT_EQ(deleted["value"]["refusal"]["code"], "red_test_changed");
  EXPECT_TRUE(deleted["value"]["refusal"]["message"].get<std::string>().starts_with("t/control.test changed after"));
  fix_repo_->git({"checkout", "--", "t/control.test"});
  const fs::path fifo = home_.root.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::remove(fix_ / "t/a.test");
  fs::create_symlink(fifo, fix_ / "t/a.test");
  // A read that waited on the FIFO would never end (nothing writes to it):
  // the call settling at all is the check.
  const json linked = report("green_after_fix", nullptr);
  EXPECT_EQ(linked["value"]["refusal"]["code"], "red_test_changed");
  EXPECT_TRUE(linked["value"]["refusal"]["message"].get<std::string>().starts_with("t/a.test changed after"));
  for (const auto& body : sent()) EXPECT_EQ(body["body"].value("commitSha", fix_repo_->head()), fix_repo_->head());
}

TEST_F(ResolveDefectOps, AnApprovalDuringTheRequestIsDetected) {
  double_.defect("/defects/get", {{"answer", defect_naming("t/a.test", "t/control.test")}});
  double_.script(
      {{"route", "/defects/result"}, {"method", "POST"}, {"delayMs", 1500}, {"defect", {{"recorded", true}}}});
  const int running =
      h_->start("zorva_kavri_resolve_defect_op",
                {{"request",
                  {{"resolutionId", id_},
                   {"operation",
                    {{"operation", "report_defect_result"}, {"defectId", "d-1"}, {"result", "red_fails_on_base"}}}}}});
  // Wait until the report itself is on its way, then approve.
  std::optional<json> seen;
  for (int i = 0; i < 4 && !seen; ++i) {
    auto r = double_.next_request();
    if (r && r->value("path", "") == "/defects/result") seen = r;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(
      call("zorva_kavri_resolve_approve_corrected_test", {{"request", {{"resolutionId", id_}, {"defectId", "d-2"}}}}),
      answered(json::object()));
  EXPECT_EQ(without_id(h_->wait_for("{\"id\":" + std::to_string(running) + ",")),
            rejected("defect_resolution_changed"));
  // Nothing was stored by the report: only the approval.
  const json stored = record();
  EXPECT_FALSE(stored.contains("redTests"));
  EXPECT_EQ(stored["correctedTestsApproved"], json::array({"d-2"}));
}

// The same harness with every `git symbolic-ref` (the check that a fix
// worktree is still on its branch) made to wait for a release file, which
// exists until a test takes it away.
class ResolveDefectOpsHeldGit : public ResolveDefectOps {
 protected:
  void SetUp() override {
    held_.let_go();
    ResolveDefectOps::SetUp();
  }
  platform::process::Environment extra_environment() const override { return held_.environment("symbolic-ref"); }
  // From now on every run of the subcommand waits, until let_go().
  void hold() {
    fs::remove(folder_.path() / "release");
    fs::remove(folder_.path() / "git.log");
  }
  // Whether `n` runs are waiting: within a bound that only catches runs
  // that never come.
  bool held(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(folder_.path() / "git.log");
      std::size_t blocked = 0;
      for (std::string line; std::getline(in, line);) blocked += line.starts_with("blocked ") ? 1 : 0;
      if (blocked >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  zorva_test::TempDir folder_;
  zorva_test::HeldGitRun held_{folder_.path()};
};

// While the git that checks a fix worktree never ends, only the calls that
// wait for it wait: a find and a diff (which used to hold the broker state
// lock across it) and more defect operations than the runtime has
// asynchronous workers (which used to run it on those workers) are held,
// and readiness, the registry list and a grant command still settle at once.
TEST_F(ResolveDefectOpsHeldGit, AHeldWorktreeCheckStallsOnlyItsOwnCalls) {
  ASSERT_EQ(
      call("zorva_local_shell_session_bind",
           {{"request", {{"accountRef", kOpCompany}, {"deviceRef", device_}, {"planWorkspaceRef", "ws-1"}}}})["ok"],
      true);
  hold();
  std::vector<int> held_calls;
  const json out_of_scope = {{"operation", "get_defect"}, {"defectId", "d-9"}};
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers * 2 + 2; ++i) {
    held_calls.push_back(h_->start("zorva_kavri_resolve_defect_op",
                                   {{"request", {{"resolutionId", id_}, {"operation", out_of_scope}}}}));
  }
  held_calls.push_back(h_->start("zorva_defect_resolution_find",
                                 {{"projectId", kOpProject}, {"repositoryHandleId", handle_}, {"groupId", kOpGroup}}));
  held_calls.push_back(h_->start("zorva_defect_resolution_diff", {{"resolutionId", id_}}));
  // A resolve lane's working folder is the fix worktree, checked the same way.
  double_.script({{"route", "/client/checkouts/resolve"},
                  {"body", json{{"status", "ready"},
                                {"projectId", kOpProject},
                                {"deviceId", device_},
                                {"repositoryHandleId", handle_},
                                {"connectionId", "conn-1"}}
                               .dump()}});
  const int creating = h_->start("zorva_kavri_create_resolve", {{"request",
                                                                 {{"repositoryHandleId", handle_},
                                                                  {"purpose", "defect_resolution"},
                                                                  {"harnessId", "claude"},
                                                                  {"projectRef", kOpProject},
                                                                  {"defectResolutionRef", id_}}}});
  // Every call is at its git run before the others are asked.
  ASSERT_TRUE(held(held_calls.size() + 1)) << "not every worktree check reached git";
  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, creating));

  held_.let_go();
  const auto settlement = [&](int id) { return without_id(h_->wait_for("{\"id\":" + std::to_string(id) + ",")); };
  for (std::size_t i = 0; i + 2 < held_calls.size(); ++i) {
    EXPECT_EQ(settlement(held_calls[i]),
              refusal_reply("defect_out_of_scope", "This session resolves d-1, d-2 only. Work on those defects."));
  }
  const json found = settlement(held_calls[held_calls.size() - 2]);
  EXPECT_EQ(found["value"]["resolutionId"], id_) << found;
  EXPECT_EQ(settlement(held_calls.back())["ok"], true);
  const json created = settlement(creating);
  EXPECT_EQ(created["value"]["cwd"], fix_.string()) << created;
}

}  // namespace
