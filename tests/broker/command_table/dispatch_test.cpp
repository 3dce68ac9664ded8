/*
 * Checks the table of page commands, the index that looks names up in it, and the dispatcher that
 * runs the entry found. The table is compared with hand-kept name lists, one for each failure
 * shape. The index is built from a table, may refuse it with an error text, and returns pointers
 * to that table's entries. Dispatch then either leaves an unknown call untouched for the shell or
 * takes it and sees that it is settled, which CallCapture waits for. A small table with one
 * blocking command follows the settling paths, including a stopped pool.
 */
#include "broker/command_table/dispatch.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "broker/command_table/command_list.hpp"
#include "broker/commands/call_capture.hpp"
#include "platform/headless_shell.hpp"

namespace {

using broker::command_table::CommandIndex;
using broker::commands::CommandEntry;
using broker::commands::FailureShape;
using broker::commands::Runs;
using nlohmann::json;

// Splits at white space, so the lists below can be written as adjacent string literals. Each
// literal that is followed by another must end in a space, or the last name of one and the first
// of the next join into a single unknown name.
std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every command of the page, by how its failures reach the page.
const std::vector<std::string> kCodeMessage = words(
    "zorva_keep_awake_set "
    "zorva_kavri_agent_sign_in zorva_kavri_agent_sign_in_cancel zorva_kavri_agent_sign_in_code "
    "zorva_kavri_agent_sign_in_status zorva_kavri_agent_sign_out zorva_kavri_connect "
    "zorva_kavri_daemon_ensure zorva_kavri_daemon_status zorva_kavri_daemon_stop "
    "zorva_kavri_disconnect zorva_kavri_own_agent_sign_in_status zorva_kavri_project_mode_set "
    "zorva_kavri_send zorva_phone_rotate_daemon_passwords "
    "zorva_phone_approved zorva_phone_envelopes_seal zorva_phone_existing_identity "
    "zorva_phone_forget_phone zorva_phone_identity zorva_phone_pairing_approve");
// A command belongs in exactly one of these lists, by its failure shape. Adding one to the table
// means adding it here and raising the counts of 116 in the test below.
const std::vector<std::string> kSentence = words("zorva_billing_window_open zorva_github_setup_open");
const std::vector<std::string> kBareReason = words(
    "zorva_kavri_resolve_applied zorva_kavri_resolve_approve_corrected_test zorva_kavri_resolve_defect_op "
    "zorva_kavri_resolve_exchange_read zorva_kavri_resolve_exchange_write");
const std::vector<std::string> kReason = words(
    "zorva_render_failure_log "
    "zorva_local_broker_issue_grant zorva_local_broker_resolve_decision zorva_local_broker_revoke_all "
    "zorva_local_broker_revoke_grant zorva_local_browser_close_session "
    "zorva_local_browser_launch_session zorva_local_executable_register "
    "zorva_local_registry_associate_harness zorva_local_registry_list zorva_local_registry_remove "
    "zorva_local_report_agent_roster zorva_local_shell_lifecycle zorva_local_sidecar_spawn "
    "zorva_local_readiness zorva_local_shell_session_bind "
    "zorva_control_request zorva_native_auth_account_email zorva_native_auth_begin "
    "zorva_native_auth_cancel zorva_native_auth_custody_set_aside_take "
    "zorva_native_auth_refresh_session zorva_native_auth_session zorva_native_auth_sign_out "
    "zorva_native_companies_resolve zorva_native_company_select "
    "zorva_local_repository_inspect zorva_local_repository_pick zorva_local_repository_setup_bind "
    "zorva_local_repository_view_load zorva_local_system_map_load "
    "zorva_local_execution_prepare zorva_local_execution_rotate_device "
    "zorva_project_tool_permission_get zorva_project_tool_permission_set "
    "zorva_local_plan_worktree_archive zorva_local_plan_worktree_integrate "
    "zorva_local_plan_worktree_preflight zorva_local_plan_worktree_remove "
    "zorva_local_plan_worktree_reveal zorva_local_plan_worktree_status "
    "zorva_kavri_create_resolve zorva_kavri_lane_clear zorva_kavri_lane_record "
    "zorva_kavri_lane_settle zorva_kavri_lanes_open zorva_kavri_receipt_refused_clear "
    "zorva_kavri_receipts_refused zorva_kavri_session_repository zorva_kavri_worktree_gone "
    "zorva_defect_resolution_checkout_changes zorva_defect_resolution_diff "
    "zorva_defect_resolution_find zorva_defect_resolution_keep zorva_defect_resolution_prepare "
    "zorva_defect_resolution_remove zorva_defect_resolution_run_clear "
    "zorva_defect_resolution_run_load zorva_defect_resolution_run_save "
    "zorva_defect_resolution_status "
    "zorva_local_harness_add_detected zorva_local_harness_catalog zorva_local_harness_detect "
    "zorva_local_harness_pick zorva_local_provider_catalog zorva_local_provider_connection_remove "
    "zorva_local_provider_connection_save zorva_local_provider_connections_list "
    "zorva_local_provider_default_clear zorva_local_provider_default_load "
    "zorva_local_provider_default_save zorva_local_provider_openrouter_delete "
    "zorva_local_provider_openrouter_save "
    "zorva_product_conversation_bind_acceptance zorva_product_conversation_catalog_create "
    "zorva_product_conversation_catalog_load zorva_product_conversation_load "
    "zorva_product_conversation_persist "
    "zorva_notifications_ack_activation zorva_notifications_erase zorva_notifications_load "
    "zorva_notifications_permission zorva_notifications_remove "
    "zorva_notifications_resolve_navigation zorva_notifications_resolve_source "
    "zorva_notifications_save zorva_notifications_submit zorva_notifications_take_activations");

TEST(CommandList, HoldsEveryCommandOnceWithItsShapeAndThread) {
  const auto list = broker::command_table::command_list();
  ASSERT_EQ(list.size(), broker::command_table::kCommandCount);
  ASSERT_EQ(kCodeMessage.size() + kSentence.size() + kReason.size() + kBareReason.size(), 116u);

  // Maps each name to its entry in list, which has to stay alive as long as the map. A repeated
  // name would overwrite the earlier entry and leave fewer keys, which the size check catches.
  std::map<std::string, const CommandEntry*> by_name;
  for (const auto& entry : list) by_name[std::string(entry.name)] = &entry;
  ASSERT_EQ(by_name.size(), 116u);  // no name twice

  // ASSERT inside a lambda returns from the lambda only, so a missing name ends the check of its
  // own list and the other lists are still compared.
  auto expect_shape = [&](const std::vector<std::string>& names, FailureShape shape) {
    for (const auto& name : names) {
      auto it = by_name.find(name);
      ASSERT_NE(it, by_name.end()) << name;
      EXPECT_EQ(it->second->shape, shape) << name;
    }
  };
  expect_shape(kCodeMessage, FailureShape::code_message);
  expect_shape(kSentence, FailureShape::sentence);
  expect_shape(kReason, FailureShape::reason);
  expect_shape(kBareReason, FailureShape::bare_reason);

  // The set keeps names sorted, so ElementsAre needs them in alphabetical order. A command newly
  // moved to the main thread fails here until it is listed on purpose.
  std::set<std::string> inline_names;
  for (const auto& entry : list) {
    if (entry.runs == Runs::main_thread) inline_names.insert(std::string(entry.name));
  }
  EXPECT_THAT(inline_names, testing::ElementsAre("zorva_keep_awake_set", "zorva_native_auth_custody_set_aside_take",
                                                 "zorva_render_failure_log"));
  EXPECT_TRUE(CommandIndex::build(list));
}

TEST(CommandIndex, MatchesWholeNamesOnly) {
  const auto list = broker::command_table::command_list();
  auto index = CommandIndex::build(list);
  ASSERT_TRUE(index) << index.error();
  for (const auto& entry : list) {
    const std::string name(entry.name);
    // Compares addresses: find returns a pointer into the table given to build, not to a copy, so
    // that table must outlive the index.
    ASSERT_EQ(index->find(name), &entry) << name;
    // Any one byte changed, at any position, misses (the tail word included).
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string changed = name;
      // Flips the lowest bit, which gives a near neighbour of the same length: "e" becomes "d" and
      // "_" becomes "^". A lookup that skipped even one byte would still match.
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_EQ(index->find(changed), nullptr) << changed;
    }
    std::string upper = name;
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(index->find(upper), nullptr);
    EXPECT_EQ(index->find(name + " "), nullptr);
    EXPECT_EQ(index->find(" " + name), nullptr);
    EXPECT_EQ(index->find(name.substr(0, name.size() - 1)), nullptr);
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. The name looks the same when printed but is one byte longer and has to miss.
    EXPECT_EQ(index->find(name + std::string(1, '\0')), nullptr);
  }
  EXPECT_EQ(index->find(""), nullptr);
  // One byte short of zorva_kavri_send, which has 16. The next line tries 43 bytes, a length that
  // build refuses for a table name.
  EXPECT_EQ(index->find("zorva_kavri_sen"), nullptr);
  EXPECT_EQ(index->find(std::string(43, 'z')), nullptr);
}

TEST(CommandIndex, RefusesTablesTheLookupCannotServe) {
  // Makes an entry for a task command with no real body, which is enough here because build is the
  // only thing under test.
  auto task = [](std::string_view name) { return broker::commands::not_built(name, FailureShape::reason, Runs::task); };
  struct Case {
    std::vector<CommandEntry> table;
    std::string error;
  };
  std::vector<Case> cases;
  // Both names have 16 bytes, an accepted length, so the repetition is the only thing left to
  // refuse.
  cases.push_back(
      {{task("zorva_abcdefghij"), task("zorva_abcdefghij")}, "command name listed twice: zorva_abcdefghij"});
  // The two length rows sit just outside the accepted range. This name has 15 bytes, one fewer
  // than zorva_kavri_send, and the next has 43, one more than
  // zorva_product_conversation_bind_acceptance.
  cases.push_back({{task("zorva_abcdefghi")}, "command name of unsupported length: zorva_abcdefghi"});
  cases.push_back({{task(std::string_view("zorva_abcdefghijklmnopqrstuvwxyz0123456789x"))},
                   "command name of unsupported length: zorva_abcdefghijklmnopqrstuvwxyz0123456789x"});
  // not_built gives the entry a responder that suits Runs::task. Changing runs alone leaves the
  // two at odds, which build must notice before a call reaches the entry.
  CommandEntry mismatched = task("zorva_abcdefghijk");
  mismatched.runs = Runs::main_thread;
  cases.push_back({{mismatched}, "command responder does not match where it runs: zorva_abcdefghijk"});
  for (const auto& c : cases) {
    auto built = CommandIndex::build(c.table);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(CommandDispatcher, UnknownNamesAreLeftToTheShell) {
  platform::shell::ShellParts parts;
  parts.commands = &broker::command_table::command_dispatcher;
  platform::shell::HeadlessShell shell(std::move(parts), {});
  zorva_test::CallCapture capture;
  // The space at the end makes the name unknown although it starts with a real command.
  auto inv = capture.invocation("zorva_kavri_send ", json::object());
  // Returning false promises that the call was not touched: its resolver is still pending, so the
  // shell can settle it. If the dispatcher settled or consumed it first, the shell would have
  // nothing left to answer.
  EXPECT_FALSE(broker::command_table::command_dispatcher(shell, inv));
  EXPECT_TRUE(inv.resolver.pending());
  shell.deliver(std::move(inv));
  auto settled = capture.wait();
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->ok);
  // Two spaces before "not found" are right, as the first one belongs to the name asked for.
  EXPECT_EQ(settled->value, "Command zorva_kavri_send  not found");
}

// Bodies of a table of blocking commands, run by the dispatcher on the
// blocking pool.
std::thread::id g_body_thread;
// Notes its thread before it can throw, so the throwing case is checked for its thread as well.
// Adding one shows that the argument went in and the result came back: 41 gives 42.
base::Expected<int, std::string> answer(int value) {
  g_body_thread = std::this_thread::get_id();
  if (value < 0) throw std::runtime_error("a fault of the body");
  return value + 1;
}

TEST(CommandDispatcher, ABlockingCommandRunsOnThePoolAndSettlesOnEveryPath) {
  std::vector<CommandEntry> table{broker::commands::on_blocking_pool<&answer>(
      "zorva_local_bench_answer", FailureShape::reason, broker::commands::arg::value<int>("value"))};
  auto index = CommandIndex::build(table);
  ASSERT_TRUE(index) << index.error();
  // The shell needs no parts, since the calls go straight to dispatch with the index built above
  // and use only the shell's runtime.
  platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, {});

  struct Case {
    const char* what;
    json args;
    bool ok;
    json value;
  };
  // The text of an exception stays inside: the page gets the general reason
  // broker_command_unavailable in the command's failure shape. A null value marks a case where
  // only the failure is checked, not its wording.
  const std::vector<Case> cases{
      {"the reply", {{"value", 41}}, true, 42},
      {"an argument that does not read", {{"value", "x"}}, false, nullptr},
      {"a body that throws", {{"value", -1}}, false, {{"reason", "broker_command_unavailable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, or the id left by the case before would pass for this one's.
    g_body_thread = {};
    zorva_test::CallCapture capture;
    auto inv = capture.invocation("zorva_local_bench_answer", c.args);
    // True means that the call was taken, not that it succeeded; the two failing cases return true
    // as well.
    ASSERT_TRUE(broker::command_table::dispatch(*index, shell, inv));
    auto settled = capture.wait();
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->ok, c.ok);
    if (!c.value.is_null()) {
      EXPECT_EQ(settled->value, c.value);
    }
    // Run and settled on a thread of the blocking pool, not the caller's.
    EXPECT_NE(settled->thread, std::this_thread::get_id());
    // An argument that does not read fails before the body is called, so that case has no body
    // thread to compare.
    if (g_body_thread != std::thread::id{}) {
      EXPECT_EQ(settled->thread, g_body_thread);
    }
  }

  // A call handed over once the pool has stopped is still answered.
  shell.runtime().blocking().shutdown();
  // This part comes last because the cases above need a running pool.
  zorva_test::CallCapture capture;
  auto inv = capture.invocation("zorva_local_bench_answer", json{{"value", 1}});
  // Dispatch still takes the call, so its false result keeps a single meaning, an unknown name.
  ASSERT_TRUE(broker::command_table::dispatch(*index, shell, inv));
  auto settled = capture.wait();
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->ok);
  // The same answer as for a body that throws, so the page has one failure to handle for both.
  EXPECT_EQ(settled->value, json({{"reason", "broker_command_unavailable"}}));
}

}  // namespace
