// Every command answers: each name of the command table, called from the main
// window through zorva-harness on a fresh installation, settles (ok or error)
// within a generous bound: first each with empty arguments, one at a time,
// then, once the shell session and the repository set-up are bound, all
// together, each with the arguments of one valid call where that is cheap.
// The names are read from the table itself, so a command added later is
// called too. A call that never settles fails the test with the names of the
// commands that did not settle, after the harness helpers wrote every
// thread's stack of the harness to the test output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/command_table/command_list.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"

namespace every_command_test {

using broker::commands::CommandEntry;
using broker::commands::FailureShape;
using nlohmann::json;
using zorva_test::HarnessHome;
using zorva_test::SteppedHarness;

// The whole surface settles in seconds; the bound only catches a call that
// never does, on a loaded two-core sanitizer build too.
constexpr std::chrono::seconds kBound{120};

// A loopback port that refuses every connection: bound but never listening,
// and held while the test runs so that nothing else takes it. The sign-in
// issuer and the control plane point there, so a command that would reach
// them fails at once without leaving the machine.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A fresh installation whose outside programs are harmless: the page opener
// fails (so a sign-in answers that no browser opened instead of waiting for
// one), there is no browser to attest and no sidecar host, and tool detection
// sees no user record and no folders instead of the real user's.
platform::process::Environment fresh_installation(const HarnessHome& home, const RefusingPort& port) {
  auto env = home.environment();
  const auto detection = home.root.path() / "detection.json";
  std::ofstream(detection) << R"({"user":null,"fixedFolders":[]})";
  const std::string origin = "https://127.0.0.1:" + std::to_string(port.port());
  env["TAMSEL_ZORVA_AUTH_ISSUER"] = origin + "/api/tamsel-auth";
  env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = origin;
  env["ZORVA_HARNESS_OPENER"] = "/bin/false";
  env["ZORVA_HARNESS_BROWSER_CANDIDATES"] = "";
  env["ZORVA_HARNESS_SIDECAR_HOST"] = "";
  env["ZORVA_HARNESS_DETECTION"] = detection.string();
  return env;
}

// The end of the harness's log, where its standard error goes once it is set
// up (a sanitizer's report included): the folder goes with the test.
std::string log_tail(const HarnessHome& home) {
  std::ifstream in(home.log_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kTail = 8 << 10;
  return "---- end of the harness's log\n" + (text.size() > kTail ? text.substr(text.size() - kTail) : text);
}

// What is wrong with the settlement line of a call to `entry`, or "" when the
// page can take it: ok with a value, or a failure in the command's own shape.
// Argument failures come before the body and are sentences in every shape;
// a call whose arguments are valid must get past them.
std::string misfit(const json& line, const CommandEntry& entry, bool arguments_valid) {
  if (!line.is_object() || !line.contains("ok") || !line["ok"].is_boolean()) return "not a settlement";
  if (line["ok"] == true) return line.contains("value") ? "" : "ok without a value";
  if (!line.contains("error")) return "failed without an error";
  const json& error = line["error"];
  if (error.is_string()) {
    const std::string text = error;
    if (text == "Command " + std::string(entry.name) + " not found") return "not dispatched";
    if (text.starts_with("invalid args `")) return arguments_valid ? "valid arguments refused" : "";
  }
  switch (entry.shape) {
    case FailureShape::reason:
      return error.is_object() && error.contains("reason") && error["reason"].is_string() ? "" : "not a reason";
    case FailureShape::code_message:
      return error.is_object() && error.contains("code") && error["code"].is_string() && error.contains("message") &&
                     error["message"].is_string()
                 ? ""
                 : "not a code and message";
    case FailureShape::sentence:
    case FailureShape::bare_reason:
      return error.is_string() ? "" : "not a string";
  }
  return "unknown failure shape";
}

const std::string kResolution = "dres_" + std::string(32, '0');
const std::string kPhone = "phone_" + std::string(32, '0');
const std::string kPlanWorktree = "pwt_" + std::string(32, '0');
const std::string kNotification = "sha256:" + std::string(64, '0');

// The arguments of one valid call, for the commands that take any and whose
// call is cheap. Left out: the billing window (opens a window), the GitHub
// set-up (opens a page in the browser), and the conversation persist,
// acceptance bind and notification save, whose records take elaborate
// fixtures; those get their empty call again, as do the two binds, whose
// valid calls open the run. The commands that take no arguments are called
// with none, now with the session bound.
const std::map<std::string, json>& valid_arguments() {
  static const std::map<std::string, json> calls = {
      {"zorva_keep_awake_set", {{"request", {{"awake", false}}}}},
      {"zorva_render_failure_log", {{"request", {{"name", "Error"}, {"message", "m"}, {"componentStack", ""}}}}},
      {"zorva_local_broker_issue_grant",
       {{"input",
         json::array({"repository_read", json::array({"repository", "r/b"}), nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, "session", "2024-01-01T00:00:00.000Z", "2099-01-01T00:00:00.000Z"})}}},
      {"zorva_local_broker_resolve_decision",
       {{"input",
         {{"sessionId", "s"},
          {"turnId", "t"},
          {"toolCallId", "c"},
          {"outcome", "denied"},
          {"requestedAt", "2024-01-01T00:00:00.000Z"},
          {"action", "process_spawn"}}}}},
      {"zorva_local_broker_revoke_all", {{"reason", "r"}}},
      {"zorva_local_broker_revoke_grant", {{"grant_id", "lgr_unknown"}, {"reason", "r"}}},
      {"zorva_local_browser_close_session", {{"session_id", "bs_unknown"}}},
      {"zorva_local_executable_register",
       {{"request",
         {{"entryId", "every_command_tool"},
          {"source", "byo_approved"},
          {"displayName", nullptr},
          {"executablePath", "/bin/true"},
          {"allowedArguments", nullptr}}}}},
      {"zorva_local_registry_associate_harness", {{"request", {{"entryId", "e"}, {"kind", "claude"}}}}},
      {"zorva_local_registry_remove", {{"entry_id", "e"}}},
      {"zorva_local_report_agent_roster", {{"pids", json::array()}}},
      {"zorva_local_shell_lifecycle", {{"event", "signed_out"}}},
      {"zorva_local_sidecar_spawn", {{"request", {{"entryId", "e"}, {"arguments", json::array()}}}}},
      {"zorva_control_request", {{"method", "GET"}, {"route", "/"}, {"headers", json::array()}, {"body", nullptr}}},
      {"zorva_native_company_select", {{"companyId", "co_1"}}},
      {"zorva_local_repository_inspect", {{"repository_handle_id", "rh_1"}}},
      {"zorva_local_repository_view_load",
       {{"request", {{"repositoryHandleId", "rh_1"}, {"operation", {{"kind", "file_tree"}, {"limit", 5}}}}}}},
      {"zorva_local_system_map_load", {{"conversation_ref", "conv_1"}}},
      {"zorva_kavri_agent_sign_in", {{"request", {{"provider", "codex"}}}, {"channel", 1}}},
      {"zorva_kavri_agent_sign_in_cancel", {{"request", {{"signInId", "si_1"}}}}},
      {"zorva_kavri_agent_sign_in_code", {{"request", {{"signInId", "si_1"}, {"code", "123456"}}}}},
      {"zorva_kavri_agent_sign_out", {{"request", {{"provider", "codex"}}}}},
      {"zorva_kavri_connect", {{"request", {{"projectKey", "pk"}}}, {"channel", 2}}},
      {"zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", "rh_1"}}}}},
      {"zorva_kavri_daemon_status", {{"request", {{"projectKey", "pk"}}}}},
      {"zorva_kavri_daemon_stop", {{"request", {{"projectKey", "pk"}}}}},
      {"zorva_kavri_disconnect", {{"request", {{"connectionId", "cn_1"}}}}},
      {"zorva_kavri_project_mode_set", {{"request", {{"repositoryHandleId", "rh_1"}, {"mode", "none"}}}}},
      {"zorva_kavri_send", {{"request", {{"connectionId", "cn_1"}, {"text", "{}"}}}}},
      {"zorva_local_execution_prepare", {{"planId", "plan_1"}}},
      {"zorva_project_tool_permission_get", {{"project_ref", "p"}, {"repository_handle_id", "rh_1"}}},
      {"zorva_project_tool_permission_set", {{"project_ref", "p"}, {"repository_handle_id", "rh_1"}, {"mode", "ask"}}},
      {"zorva_local_plan_worktree_archive", {{"planId", "plan_1"}, {"planWorktreeId", kPlanWorktree}}},
      {"zorva_local_plan_worktree_integrate",
       {{"planId", "plan_1"},
        {"planWorktreeId", kPlanWorktree},
        {"targetBranch", "main"},
        {"preflightDigest", "sha256:0"},
        {"confirm", true}}},
      {"zorva_local_plan_worktree_preflight",
       {{"planId", "plan_1"}, {"planWorktreeId", kPlanWorktree}, {"action", "integrate"}, {"targetBranch", "main"}}},
      {"zorva_local_plan_worktree_remove",
       {{"planId", "plan_1"}, {"planWorktreeId", kPlanWorktree}, {"preflightDigest", "sha256:0"}, {"confirm", true}}},
      {"zorva_local_plan_worktree_reveal", {{"planId", "plan_1"}}},
      {"zorva_local_plan_worktree_status", {{"planId", "plan_1"}}},
      {"zorva_kavri_create_resolve", {{"request", {{"repositoryHandleId", "rh_1"}, {"purpose", "product_planning"}}}}},
      {"zorva_kavri_lane_clear", {{"request", {{"sessionId", "s_1"}}}}},
      {"zorva_kavri_lane_record",
       {{"request",
         {{"sessionId", "s_1"},
          {"repositoryHandleId", "rh_1"},
          {"purpose", "product_planning"},
          {"resolutionId", kResolution}}}}},
      {"zorva_kavri_lane_settle", {{"request", {{"sessionId", "s_1"}}}}},
      {"zorva_kavri_lanes_open", {{"request", {{"repositoryHandleId", "rh_1"}}}}},
      {"zorva_kavri_receipt_refused_clear", {{"request", {{"receiptId", "r_1"}}}}},
      {"zorva_kavri_receipts_refused", {{"request", {{"repositoryHandleId", "rh_1"}}}}},
      {"zorva_kavri_session_repository", {{"request", {{"sessionId", "s_1"}}}}},
      {"zorva_kavri_worktree_gone", {{"request", {{"sessionId", "s_1"}}}}},
      {"zorva_defect_resolution_checkout_changes", {{"resolutionId", kResolution}, {"files", json::array()}}},
      {"zorva_defect_resolution_diff", {{"resolutionId", kResolution}}},
      {"zorva_defect_resolution_find", {{"projectId", "p"}, {"repositoryHandleId", "rh_1"}, {"groupId", "g"}}},
      {"zorva_defect_resolution_keep", {{"resolutionId", kResolution}, {"message", "m"}}},
      {"zorva_defect_resolution_prepare",
       {{"projectId", "p"},
        {"repositoryHandleId", "rh_1"},
        {"groupId", "g"},
        {"defectIds", json::array({"d"})},
        {"repositoryFullName", "o/r"}}},
      {"zorva_defect_resolution_remove", {{"resolutionId", kResolution}, {"discard", false}}},
      {"zorva_defect_resolution_run_clear", {{"projectId", "p"}, {"repositoryHandleId", "rh_1"}}},
      {"zorva_defect_resolution_run_load", {{"projectId", "p"}, {"repositoryHandleId", "rh_1"}}},
      {"zorva_defect_resolution_run_save", {{"projectId", "p"}, {"repositoryHandleId", "rh_1"}, {"run", "{}"}}},
      {"zorva_defect_resolution_status",
       {{"projectId", "p"}, {"repositoryHandleId", "rh_1"}, {"groupIds", json::array()}}},
      {"zorva_kavri_resolve_applied",
       {{"request", {{"resolutionId", kResolution}, {"outcome", "blocked"}, {"detail", "d"}}}}},
      {"zorva_kavri_resolve_approve_corrected_test", {{"request", {{"resolutionId", kResolution}, {"defectId", "d"}}}}},
      {"zorva_kavri_resolve_defect_op",
       {{"request", {{"resolutionId", kResolution}, {"operation", {{"operation", "list_defects"}}}}}}},
      {"zorva_kavri_resolve_exchange_read", {{"request", {{"resolutionId", kResolution}}}}},
      {"zorva_kavri_resolve_exchange_write", {{"request", {{"resolutionId", kResolution}, {"content", "c"}}}}},
      {"zorva_local_harness_add_detected", {{"candidate_id", "c_1"}}},
      {"zorva_local_harness_pick", {{"kind", "claude"}}},
      {"zorva_local_provider_catalog", {{"request", {{"repositoryHandleId", nullptr}}}}},
      {"zorva_local_provider_connection_remove", {{"request", {{"connectionId", "pc_1"}}}}},
      {"zorva_local_provider_connection_save",
       {{"request",
         {{"connectionId", nullptr},
          {"label", "Work"},
          {"presetKind", "custom"},
          {"endpoint", "https://llm.example.com/v1"},
          {"apiKey", "sk-every-command"}}}}},
      {"zorva_local_provider_default_save", {{"request", {{"route", "a/b"}}}}},
      {"zorva_local_provider_openrouter_save", {{"request", {{"apiKey", "sk-or-v1-every-command"}}}}},
      {"zorva_product_conversation_catalog_create",
       {{"request", {{"planWorkspaceRef", "plan"}, {"repositoryHandleId", "rh_1"}}}}},
      {"zorva_product_conversation_catalog_load",
       {{"request", {{"planWorkspaceRef", "plan"}, {"repositoryHandleId", "rh_1"}}}}},
      {"zorva_product_conversation_load", {{"conversation_ref", "conv_1"}}},
      {"zorva_phone_approved", {{"request", {{"phoneId", kPhone}}}}},
      {"zorva_phone_envelopes_seal", {{"request", {{"phones", json::array()}, {"projects", json::array()}}}}},
      {"zorva_phone_forget_phone", {{"request", {{"phoneId", kPhone}}}}},
      {"zorva_phone_pairing_approve",
       {{"request", {{"phoneId", kPhone}, {"phonePublicKey", "1WyHh60bGyIfbc3lDG-Jo1TQm0foE7SZLxfdBIh979k"}}}}},
      {"zorva_notifications_ack_activation", {{"notification_id", kNotification}}},
      {"zorva_notifications_permission", {{"request_if_undetermined", false}}},
      {"zorva_notifications_remove", {{"notification_ids", json::array({kNotification})}}},
      {"zorva_notifications_resolve_navigation", {{"notification_id", kNotification}}},
      {"zorva_notifications_resolve_source", {{"request", {{"sessionId", "s_1"}, {"category", "reply_stopped"}}}}},
      {"zorva_notifications_submit", {{"notification_id", kNotification}, {"displayed_session_id", nullptr}}},
  };
  return calls;
}

// Called one at a time in this order once every other call has settled: each
// erases what the others work on, revokes grants or ends the session.
const std::vector<std::string> kLast = {
    "zorva_local_provider_connection_remove",
    "zorva_local_provider_openrouter_delete",
    "zorva_local_provider_default_clear",
    "zorva_notifications_erase",
    "zorva_local_broker_revoke_all",
    "zorva_native_auth_sign_out",
    "zorva_local_shell_lifecycle",
};

// Whether a run calls each command with empty arguments, or with those of its
// valid call where it has one.
enum class Arguments { empty, valid };

struct Call {
  const CommandEntry* entry;
  json args;
  bool arguments_valid;
};

Call call_of(const CommandEntry& entry, Arguments arguments) {
  if (arguments == Arguments::valid) {
    const auto found = valid_arguments().find(std::string(entry.name));
    if (found != valid_arguments().end()) return {&entry, found->second, true};
  }
  return {&entry, json::object(), false};
}

void expect_fit(const Call& call, const std::string& line) {
  EXPECT_EQ(misfit(json::parse(line, nullptr, false), *call.entry, call.arguments_valid), "")
      << call.entry->name << ": " << line;
}

// Starts a call to each command, then waits for each one's settlement and
// checks it; the names of the commands that never settled. Once one wait has
// run out (and the stacks were dumped), the others are looked up among the
// lines read meanwhile, without waiting again.
std::vector<std::string> call_together(SteppedHarness& h, const std::vector<const CommandEntry*>& entries,
                                       Arguments arguments) {
  std::vector<std::pair<Call, int>> started;
  for (const auto* entry : entries) {
    Call call = call_of(*entry, arguments);
    const int id = h.start(std::string(entry->name), call.args);
    started.emplace_back(std::move(call), id);
  }
  std::vector<std::string> unsettled;
  bool ran_out = false;
  for (const auto& [call, id] : started) {
    std::string line;
    if (id >= 0 && (!ran_out || h.settlement_seen(id))) line = h.wait_for("{\"id\":" + std::to_string(id) + ",");
    if (line.empty()) {
      ran_out = true;
      unsettled.emplace_back(call.entry->name);
      continue;
    }
    expect_fit(call, line);
  }
  return unsettled;
}

// Calls the commands one at a time, each once the one before has settled, so
// that each meets what the earlier ones left on its own: a command that hangs
// only when nothing else runs beside it hangs here too. Once one has not
// settled within the bound, the rest are called together, so that a hang
// costs one bound more, not one per command left.
std::vector<std::string> call_one_by_one(SteppedHarness& h, const std::vector<const CommandEntry*>& entries,
                                         Arguments arguments) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Call call = call_of(*entries[i], arguments);
    const std::string line = h.call(std::string(call.entry->name), call.args);
    if (line.empty()) {
      std::vector<std::string> unsettled = {std::string(call.entry->name)};
      const auto rest = call_together(h, {entries.begin() + i + 1, entries.end()}, arguments);
      unsettled.insert(unsettled.end(), rest.begin(), rest.end());
      return unsettled;
    }
    expect_fit(call, line);
  }
  return {};
}

TEST(EveryCommand, SettlesWithEmptyArgumentsOnAFreshInstallation) {
  const auto table = broker::command_table::command_list();
  ASSERT_FALSE(table.empty());
  HarnessHome home;
  const RefusingPort port;
  ASSERT_GT(port.port(), 0);
  SteppedHarness h(fresh_installation(home, port));
  ASSERT_TRUE(h.started());
  h.set_bound(kBound);

  std::vector<const CommandEntry*> entries;
  for (const auto& entry : table) entries.push_back(&entry);
  ASSERT_THAT(call_one_by_one(h, entries, Arguments::empty), testing::IsEmpty())
      << "these never settled within " << kBound.count() << " s\n"
      << log_tail(home);

  // The harness ends once every call has settled.
  const auto status = h.ended();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << log_tail(home);
}

TEST(EveryCommand, SettlesWithValidArgumentsOnceTheSessionIsBound) {
  const auto table = broker::command_table::command_list();
  std::set<std::string> names;
  for (const auto& entry : table) names.emplace(entry.name);
  for (const auto& [name, args] : valid_arguments()) EXPECT_TRUE(names.contains(name)) << name << " is not a command";
  for (const auto& name : kLast) ASSERT_TRUE(names.contains(name)) << name << " is not a command";

  HarnessHome home;
  const RefusingPort port;
  ASSERT_GT(port.port(), 0);
  SteppedHarness h(fresh_installation(home, port));
  ASSERT_TRUE(h.started());
  h.set_bound(kBound);
  const std::string shell =
      h.settled("zorva_local_shell_session_bind",
                {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}});
  ASSERT_TRUE(shell.starts_with(R"({"ok":true,)")) << shell;
  const std::string setup =
      h.settled("zorva_local_repository_setup_bind", {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}});
  ASSERT_EQ(setup, R"({"ok":true,"value":{"status":"bound"}})");

  // Together, so that the commands also meet each other.
  std::vector<const CommandEntry*> first;
  std::map<std::string, const CommandEntry*> by_name;
  for (const auto& entry : table) {
    const std::string name(entry.name);
    by_name.emplace(name, &entry);
    if (std::find(kLast.begin(), kLast.end(), name) == kLast.end()) first.push_back(&entry);
  }
  // The last calls would only wait on what hangs here.
  ASSERT_THAT(call_together(h, first, Arguments::valid), testing::IsEmpty())
      << "these never settled within " << kBound.count() << " s\n"
      << log_tail(home);
  std::vector<const CommandEntry*> last;
  for (const auto& name : kLast) last.push_back(by_name.at(name));
  ASSERT_THAT(call_one_by_one(h, last, Arguments::valid), testing::IsEmpty())
      << "these never settled within " << kBound.count() << " s\n"
      << log_tail(home);

  // The harness ends once every call has settled.
  const auto status = h.ended();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << log_tail(home);
}

}  // namespace every_command_test
