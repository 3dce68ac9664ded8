/*
 * Builds one table that ties each command name to the C++ function behind it, the shape of its
 * failures and the arguments it takes. The first call of command_list() runs build_list(), which
 * appends the entries group by group through one of three makers: on_main_thread, as_task or
 * on_blocking_pool. The finished vector is kept for the rest of the program and handed out as a
 * read-only span, so later calls build nothing. Entries stay in the order written here, and names
 * are not compared while the table is built, so a new entry needs a name of its own.
 */
#include "broker/command_table/command_list.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/commands/agent_login/agent_login_commands.hpp"
#include "broker/commands/app_shell/app_shell.hpp"
#include "broker/commands/auth/auth_commands.hpp"
#include "broker/commands/billing/billing.hpp"
#include "broker/commands/browser/browser_service.hpp"
#include "broker/commands/conversations/conversation_bind_commands.hpp"
#include "broker/commands/conversations/conversation_commands.hpp"
#include "broker/commands/defects/defect_resolution_commands.hpp"
#include "broker/commands/defects/resolution_run_store.hpp"
#include "broker/commands/github/github.hpp"
#include "broker/commands/grants/grant_commands.hpp"
#include "broker/commands/harnesses/harness_commands.hpp"
#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"
#include "broker/commands/lanes/kavri_lanes_commands.hpp"
#include "broker/commands/lanes/resolve.hpp"
#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/commands/notifications/notification_commands.hpp"
#include "broker/commands/phone_pairing/desktop.hpp"
#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"
#include "broker/commands/providers/provider_commands.hpp"
#include "broker/commands/registry/registry_commands.hpp"
#include "broker/commands/repository/repository_commands.hpp"
#include "broker/commands/session/session.hpp"
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/commands/system_map/system_map_commands.hpp"
#include "broker/commands/tool_permissions/tool_permission_commands.hpp"
#include "chores/keep_awake.hpp"
#include "diagnostics/log.hpp"

namespace broker::command_table {

namespace {

// Every entry is made of the command surface's makers and bodies.
using namespace broker::commands;

using Json = nlohmann::json;

// The shape decides the form in which a caller receives a failure, so changing the constant in an
// entry changes what that caller must be ready to read. kSentence serves just the billing window
// and GitHub setup entries; kCodeMessage serves the keep-awake, agent daemon and phone entries.
constexpr FailureShape kReason = FailureShape::reason;
constexpr FailureShape kCodeMessage = FailureShape::code_message;
constexpr FailureShape kSentence = FailureShape::sentence;
// The resolve-lane commands reject with the bare reason text.
constexpr FailureShape kBareReason = FailureShape::bare_reason;

// Returns a fresh vector at each call; the static in command_list() is what limits it to one run.
// A new command goes in as one more add(...) in its group. The function is a template argument, so
// a misspelt function fails to compile, but a misspelt command or argument name is just another
// string and compiles.
std::vector<CommandEntry> build_list() {
  std::vector<CommandEntry> list;
  // This sets the capacity, not the size: the vector starts empty and grows by push_back. With the
  // right count no reallocation has to move the entries. A count too low costs a reallocation and
  // one too high leaves spare room, but neither changes the contents.
  list.reserve(kCommandCount);
  // The entry is taken by value and then moved into the vector, so a maker's temporary is handed
  // on without asking for a copy. The lambda holds the local list by reference and must not
  // outlive build_list().
  auto add = [&](CommandEntry entry) { list.push_back(std::move(entry)); };

  // Application shell.
  add(on_main_thread<&keep_awake::zorva_keep_awake_set>("zorva_keep_awake_set", kCodeMessage, arg::window(),
                                                        arg::managed<keep_awake::KeepAwake>("state"),
                                                        arg::value<keep_awake::KeepAwakeRequest>("request")));
  // Neither the app nor the window is among the descriptors here: the report sent with the call is
  // all the command is given.
  add(on_main_thread<&diagnostics::zorva_render_failure_log>("zorva_render_failure_log", kReason,
                                                             arg::value<diagnostics::RenderFailureReport>("request")));

  // Broker state and grants.
  add(as_task<&broker_issue_grant_command>("zorva_local_broker_issue_grant", kReason, arg::app(),
                                           arg::value<IssueGrantScopeInput>("input")));
  // The struct goes under "input" here and in the entry above, not under "request" as in the
  // registry entries below. The label has to stay in step with the callers.
  add(as_task<&broker_resolve_decision_command>("zorva_local_broker_resolve_decision", kReason, arg::app(),
                                                arg::value<ResolveDecisionScopeInput>("input")));
  add(as_task<&broker_revoke_all_command>("zorva_local_broker_revoke_all", kReason, arg::app(),
                                          arg::value<std::string>("reason")));
  // Both values are strings, so their types would not reveal it if the two descriptors changed
  // places. Keep them in the order of the function's parameters.
  add(as_task<&broker_revoke_grant_command>("zorva_local_broker_revoke_grant", kReason, arg::app(),
                                            arg::value<std::string>("grant_id"), arg::value<std::string>("reason")));
  add(as_task<&browser_close_session_command>("zorva_local_browser_close_session", kReason, arg::app(),
                                              arg::value<std::string>("session_id")));
  add(as_task<&browser_launch_session_command>("zorva_local_browser_launch_session", kReason, arg::app()));
  // The four registry entries from here on use the blocking pool, as does the readiness entry
  // further down, and no other entry does. Work that waits holds up the thread it runs on, so
  // moving one of these to another maker also moves that wait.
  add(on_blocking_pool<&executable_register_command>("zorva_local_executable_register", kReason, arg::app(),
                                                     arg::value<registry::RegisterExecutableRequest>("request")));
  add(on_blocking_pool<&associate_harness_command>("zorva_local_registry_associate_harness", kReason, arg::app(),
                                                   arg::value<registry::HarnessAssociationRequest>("request")));
  add(on_blocking_pool<&registry_list_command>("zorva_local_registry_list", kReason, arg::app()));
  add(on_blocking_pool<&registry_remove_command>("zorva_local_registry_remove", kReason, arg::app(),
                                                 arg::value<std::string>("entry_id")));
  // The element type has room for 0 to 4294967295 and none for a negative number. An empty list is
  // a value of this type too, so a roster without processes can be expressed.
  add(as_task<&report_agent_roster_command>("zorva_local_report_agent_roster", kReason, arg::app(),
                                            arg::value<std::vector<std::uint32_t>>("pids")));
  // The event arrives as plain text and this table does not list the accepted words, so adding an
  // event needs no change to this entry.
  add(as_task<&shell_lifecycle_command>("zorva_local_shell_lifecycle", kReason, arg::app(),
                                        arg::value<std::string>("event")));
  add(as_task<&sidecar_spawn_command>("zorva_local_sidecar_spawn", kReason, arg::app(),
                                      arg::value<SidecarLaunchRequest>("request")));

  // Command surface.
  add(on_blocking_pool<&local_readiness_command>("zorva_local_readiness", kReason, arg::app()));
  // This is the one entry that asks for state through managed_not_built. The managed descriptors
  // elsewhere name a state type as template argument; this one gives just a label, so the table
  // does not show which type is meant.
  add(as_task<&shell_session_bind_command>("zorva_local_shell_session_bind", kReason, arg::app(),
                                           arg::managed_not_built("auth_state"),
                                           arg::value<ShellSessionBindRequest>("request")));

  // Sign-in and control plane.
  add(as_task<&billing::zorva_billing_window_open>("zorva_billing_window_open", kSentence, arg::app(), arg::window(),
                                                   arg::value<std::string>("url")));
  // The headers are a vector, not a map, so their order and repeated names can be kept. The
  // optional body lets an absent body differ from an empty one: nullopt and "" are two different
  // values.
  add(as_task<&auth::commands::control_request>("zorva_control_request", kReason,
                                                arg::managed<auth::runtime::NativeAuthRuntime>("state"),
                                                arg::value<std::string>("method"), arg::value<std::string>("route"),
                                                arg::value<std::vector<auth::commands::RequestHeader>>("headers"),
                                                arg::value<std::optional<std::string>>("body")));
  // Like the billing window entry, this one takes both the app and the window and fails with
  // kSentence. The sign-in entries around it use kReason, so the shape must not be copied from a
  // neighbour without a check.
  add(as_task<&github::github_setup_open>("zorva_github_setup_open", kSentence, arg::app(), arg::window(),
                                          arg::value<github::GithubSetupOpenRequest>("request")));
  // The native auth and company entries take no app descriptor. They reach their data through the
  // managed NativeAuthRuntime, and except for the company selection they take nothing from the
  // caller.
  add(as_task<&auth::commands::native_auth_account_email>("zorva_native_auth_account_email", kReason,
                                                          arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  add(as_task<&auth::commands::native_auth_begin>("zorva_native_auth_begin", kReason,
                                                  arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  add(as_task<&auth::commands::native_auth_cancel>("zorva_native_auth_cancel", kReason,
                                                   arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  // This is the one auth entry made with on_main_thread; its neighbours are made with as_task. It
  // is easy to lose that difference when entries are copied or sorted, so keep the maker when
  // editing this group.
  add(on_main_thread<&auth::commands::custody_set_aside_take>("zorva_native_auth_custody_set_aside_take", kReason,
                                                              arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  add(as_task<&auth::commands::native_auth_refresh_session>("zorva_native_auth_refresh_session", kReason,
                                                            arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  add(as_task<&auth::commands::native_auth_session>("zorva_native_auth_session", kReason,
                                                    arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  // Sign-out is the one entry that takes two managed states, the auth runtime and the broker's
  // mutex-wrapped state. With two in play the plain label "state" would be ambiguous, and both
  // labels are written in camel case, unlike "auth_state" further down.
  add(as_task<&auth::commands::native_auth_sign_out>("zorva_native_auth_sign_out", kReason,
                                                     arg::managed<auth::runtime::NativeAuthRuntime>("authState"),
                                                     arg::managed<BrokerStateMutex>("brokerState")));
  add(as_task<&auth::commands::native_companies_resolve>("zorva_native_companies_resolve", kReason,
                                                         arg::managed<auth::runtime::NativeAuthRuntime>("state")));
  // Argument labels do not follow one spelling: this one is "companyId", while the repository
  // entries below use forms such as "repository_handle_id". Copy the label exactly as the caller
  // writes it, and do not unify the two styles on one side alone.
  add(as_task<&auth::commands::native_company_select>("zorva_native_company_select", kReason,
                                                      arg::managed<auth::runtime::NativeAuthRuntime>("state"),
                                                      arg::value<std::string>("companyId")));

  // Repositories and worktree catalog.
  add(as_task<&repository_inspect_command>("zorva_local_repository_inspect", kReason, arg::app(),
                                           arg::value<std::string>("repository_handle_id")));
  add(as_task<&repository_pick_command>("zorva_local_repository_pick", kReason, arg::app()));
  add(as_task<&repository_setup_bind_command>("zorva_local_repository_setup_bind", kReason, arg::app(),
                                              arg::value<RepositorySetupBindRequest>("request")));
  // The request type lives in the nested repository_view namespace, which the using directive for
  // broker::commands does not open, so the qualifier is needed here, while
  // RepositorySetupBindRequest above is found without one.
  add(as_task<&local_repository_view_load_command>(
      "zorva_local_repository_view_load", kReason, arg::app(),
      arg::value<repository_view::LocalRepositoryViewLoadRequest>("request")));
  // The map is selected by a conversation reference, not by a repository handle as in the inspect
  // entry above. Both are plain strings, so only the label tells them apart.
  add(as_task<&local_system_map_load_command>("zorva_local_system_map_load", kReason, arg::app(),
                                              arg::value<std::string>("conversation_ref")));

  // Agent runtime daemon.
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_agent_sign_in>(
      "zorva_kavri_agent_sign_in", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::agent_login::SignInRequest>("request"), arg::channel("channel")));
  // Cancelling is a command of its own with its own request type; it takes no channel, unlike the
  // sign-in entry it belongs to.
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_agent_sign_in_cancel>(
      "zorva_kavri_agent_sign_in_cancel", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::agent_login::SignInCancelRequest>("request")));
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_agent_sign_in_code>(
      "zorva_kavri_agent_sign_in_code", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::agent_login::SignInCodeRequest>("request")));
  // No request descriptor is given, so the caller has nothing to fill in: the command works from
  // the app and the window alone. The entry for the own-agent status below has the same form.
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_agent_sign_in_status>("zorva_kavri_agent_sign_in_status",
                                                                            kCodeMessage, arg::app(), arg::window()));
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_agent_sign_out>(
      "zorva_kavri_agent_sign_out", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::agent_login::SignOutRequest>("request")));
  // Only this entry and the agent sign-in entry take a channel. A channel is a descriptor apart
  // from the request, so a caller has to supply both; the matching disconnect entry takes just a
  // request.
  add(as_task<&kavri_daemon::commands::zorva_kavri_connect>(
      "zorva_kavri_connect", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::commands::ProjectRequest>("request"), arg::channel("channel")));
  add(as_task<&kavri_daemon::commands::zorva_kavri_daemon_ensure>(
      "zorva_kavri_daemon_ensure", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::commands::EnsureRequest>("request")));
  add(as_task<&kavri_daemon::commands::zorva_kavri_daemon_status>(
      "zorva_kavri_daemon_status", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::commands::StatusRequest>("request")));
  // Stopping uses the same ProjectRequest type as connecting, so a field added to that struct for
  // one of the two commands also reaches the other.
  add(as_task<&kavri_daemon::commands::zorva_kavri_daemon_stop>(
      "zorva_kavri_daemon_stop", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::commands::ProjectRequest>("request")));
  add(as_task<&kavri_daemon::commands::zorva_kavri_disconnect>(
      "zorva_kavri_disconnect", kCodeMessage, arg::app(), arg::window(),
      arg::value<kavri_daemon::commands::DisconnectRequest>("request")));
  add(as_task<&kavri_daemon::agent_login::zorva_kavri_own_agent_sign_in_status>(
      "zorva_kavri_own_agent_sign_in_status", kCodeMessage, arg::app(), arg::window()));
  // The window stands before the app here, the reverse of the other daemon entries. The
  // descriptors are positional, so compare them with the function's parameter list before putting
  // them in the usual order.
  add(as_task<&kavri_daemon::commands::zorva_kavri_project_mode_set>(
      "zorva_kavri_project_mode_set", kCodeMessage, arg::window(), arg::app(),
      arg::value<kavri_daemon::commands::ModeRequest>("request")));
  add(as_task<&kavri_daemon::commands::zorva_kavri_send>("zorva_kavri_send", kCodeMessage, arg::app(), arg::window(),
                                                         arg::value<kavri_daemon::commands::SendRequest>("request")));
  // The command name begins like those of the phone pairing group, but the function belongs to
  // kavri_daemon::commands and takes no custody or auth state, which is why the entry stands with
  // the daemon commands.
  add(as_task<&kavri_daemon::commands::zorva_phone_rotate_daemon_passwords>("zorva_phone_rotate_daemon_passwords",
                                                                            kCodeMessage, arg::app(), arg::window()));

  // Local execution.
  add(as_task<&local_execution_prepare_command>("zorva_local_execution_prepare", kReason, arg::app(),
                                                arg::managed<auth::runtime::NativeAuthRuntime>("authState"),
                                                arg::value<std::string>("planId")));
  // Unlike the prepare entry above, this one has no app descriptor and takes no value from the
  // caller; the managed auth runtime is its whole input.
  add(as_task<&local_execution_rotate_device_command>("zorva_local_execution_rotate_device", kReason,
                                                      arg::managed<auth::runtime::NativeAuthRuntime>("authState")));
  // The managed runtime is labelled "auth_state" here and "authState" in the two entries above,
  // though the type is the same. Across the table this one type also appears as "state" and
  // "auth", so search by type, not by label, to find its users.
  add(as_task<&project_tool_permission_get_command>("zorva_project_tool_permission_get", kReason, arg::app(),
                                                    arg::managed<auth::runtime::NativeAuthRuntime>("auth_state"),
                                                    arg::value<std::string>("project_ref"),
                                                    arg::value<std::string>("repository_handle_id")));
  // Takes the same project and repository pair as the get entry, with the mode added as plain
  // text. Keep the pair alike in both entries, or a caller could not read back what it set with
  // the same arguments.
  add(as_task<&project_tool_permission_set_command>(
      "zorva_project_tool_permission_set", kReason, arg::app(),
      arg::managed<auth::runtime::NativeAuthRuntime>("auth_state"), arg::value<std::string>("project_ref"),
      arg::value<std::string>("repository_handle_id"), arg::value<std::string>("mode")));

  // Plan worktrees.
  add(as_task<&plan_worktree_archive_command>("zorva_local_plan_worktree_archive", kReason, arg::app(),
                                              arg::value<std::string>("planId"),
                                              arg::value<std::string>("planWorktreeId")));
  // Three of the five caller values name the target of the work; the digest and the confirm flag
  // come last. confirm is a plain bool, not an optional, so its type has no state for "not given"
  // apart from false.
  add(as_task<&plan_worktree_integrate_command>(
      "zorva_local_plan_worktree_integrate", kReason, arg::app(), arg::value<std::string>("planId"),
      arg::value<std::string>("planWorktreeId"), arg::value<std::string>("targetBranch"),
      arg::value<std::string>("preflightDigest"), arg::value<bool>("confirm")));
  // targetBranch is optional here but a plain string in the integrate entry above. The two
  // descriptors therefore differ in type and cannot be merged into one shared constant, as is done
  // with project and handle in the defect group.
  add(as_task<&plan_worktree_preflight_command>(
      "zorva_local_plan_worktree_preflight", kReason, arg::app(), arg::value<std::string>("planId"),
      arg::value<std::string>("planWorktreeId"), arg::value<plan_worktree::PlanWorktreePreflightAction>("action"),
      arg::value<std::optional<std::string>>("targetBranch")));
  // Carries the same digest and confirm pair as the integrate entry but no branch. A change to how
  // the pair is labelled or typed has to be made in both entries.
  add(as_task<&plan_worktree_remove_command>("zorva_local_plan_worktree_remove", kReason, arg::app(),
                                             arg::value<std::string>("planId"),
                                             arg::value<std::string>("planWorktreeId"),
                                             arg::value<std::string>("preflightDigest"), arg::value<bool>("confirm")));
  // Reveal and status take the plan alone, while archive, integrate, preflight and remove also
  // need planWorktreeId. A caller cannot use one argument set for all six.
  add(as_task<&plan_worktree_reveal_command>("zorva_local_plan_worktree_reveal", kReason, arg::app(),
                                             arg::value<std::string>("planId")));
  add(as_task<&plan_worktree_status_command>("zorva_local_plan_worktree_status", kReason, arg::app(),
                                             arg::value<std::string>("planId")));

  // Lanes and receipts.
  add(as_task<&kavri_lanes::commands::zorva_kavri_create_resolve>(
      "zorva_kavri_create_resolve", kReason, arg::app(), arg::window(),
      arg::value<broker::kavri_lane::CreateResolveRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_lane_clear>(
      "zorva_kavri_lane_clear", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::SessionRequest>("request")));
  // LaneRecordRequest comes from kavri_lanes itself, not from its commands namespace like the
  // settle request below, and the create-resolve request above comes from the separate
  // broker::kavri_lane, in the singular. A qualifier copied from a neighbouring entry may
  // therefore not name the right type.
  add(as_task<&kavri_lanes::commands::zorva_kavri_lane_record>("zorva_kavri_lane_record", kReason, arg::app(),
                                                               arg::window(),
                                                               arg::value<kavri_lanes::LaneRecordRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_lane_settle>(
      "zorva_kavri_lane_settle", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::SettleRequest>("request")));
  // The same RepositoryRequest type serves the refused-receipts entry below, so the open lanes and
  // the refused receipts are asked for with one and the same form of request.
  add(as_task<&kavri_lanes::commands::zorva_kavri_lanes_open>(
      "zorva_kavri_lanes_open", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::RepositoryRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_receipt_refused_clear>(
      "zorva_kavri_receipt_refused_clear", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::ReceiptRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_receipts_refused>(
      "zorva_kavri_receipts_refused", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::RepositoryRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_session_repository>(
      "zorva_kavri_session_repository", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::SessionRequest>("request")));
  add(as_task<&kavri_lanes::commands::zorva_kavri_worktree_gone>(
      "zorva_kavri_worktree_gone", kReason, arg::app(), arg::window(),
      arg::value<kavri_lanes::commands::SessionRequest>("request")));

  // Defect resolution.
  {
    namespace dr = broker::defect_resolution;
    namespace runs = broker::resolution_run_store;
    namespace resolve = kavri_lanes::resolve;
    // These two descriptors are built once and passed to six entries in this block, so the labels
    // cannot drift apart between them. They are const, so an entry cannot move out of them and
    // leave the next one with an emptied descriptor. The braces keep these names and the namespace
    // aliases out of the other groups.
    const auto project = arg::value<std::string>("projectId");
    const auto handle = arg::value<std::string>("repositoryHandleId");
    add(as_task<&dr::zorva_defect_resolution_checkout_changes>("zorva_defect_resolution_checkout_changes", kReason,
                                                               arg::app(), arg::value<std::string>("resolutionId"),
                                                               arg::value<std::vector<std::string>>("files")));
    add(as_task<&dr::zorva_defect_resolution_diff>("zorva_defect_resolution_diff", kReason, arg::app(),
                                                   arg::value<std::string>("resolutionId")));
    // The shared pair comes first and the group last; the prepare entry starts with the same
    // three. Entries that act on an existing resolution take resolutionId instead and need neither
    // project nor handle.
    add(as_task<&dr::zorva_defect_resolution_find>("zorva_defect_resolution_find", kReason, arg::app(), project, handle,
                                                   arg::value<std::string>("groupId")));
    add(as_task<&dr::zorva_defect_resolution_keep>("zorva_defect_resolution_keep", kReason, arg::app(),
                                                   arg::value<std::string>("resolutionId"),
                                                   arg::value<std::string>("message")));
    // defectIds can carry several ids for one groupId, and an empty list is a value of the type as
    // well. reviewId is the one argument here that may be absent, as its optional type shows.
    add(as_task<&dr::zorva_defect_resolution_prepare>(
        "zorva_defect_resolution_prepare", kReason, arg::app(), project, handle, arg::value<std::string>("groupId"),
        arg::value<std::vector<std::string>>("defectIds"), arg::value<std::string>("repositoryFullName"),
        arg::value<std::optional<std::string>>("reviewId")));
    // discard is a required bool next to the id, so the caller has to state the choice at each
    // call instead of relying on a default in this table.
    add(as_task<&dr::zorva_defect_resolution_remove>("zorva_defect_resolution_remove", kReason, arg::app(),
                                                     arg::value<std::string>("resolutionId"),
                                                     arg::value<bool>("discard")));
    // The three run entries are keyed by project and repository handle, with no group or
    // resolution id, so those two values are all that tells one saved run from another.
    add(as_task<&runs::zorva_defect_resolution_run_clear>("zorva_defect_resolution_run_clear", kReason, arg::app(),
                                                          project, handle));
    add(as_task<&runs::zorva_defect_resolution_run_load>("zorva_defect_resolution_run_load", kReason, arg::app(),
                                                         project, handle));
    // The run is handed over as one string, so its inner structure is not described by this table;
    // a change of that structure needs no edit here.
    add(as_task<&runs::zorva_defect_resolution_run_save>("zorva_defect_resolution_run_save", kReason, arg::app(),
                                                         project, handle, arg::value<std::string>("run")));
    // This takes a list under "groupIds", where the find entry takes a single "groupId". The
    // labels differ by one letter and the types differ too, so one cannot stand in for the other.
    add(as_task<&dr::zorva_defect_resolution_status>("zorva_defect_resolution_status", kReason, arg::app(), project,
                                                     handle, arg::value<std::vector<std::string>>("groupIds")));
    // From here to the end of the block the functions come from kavri_lanes::resolve and fail with
    // kBareReason, while the defect entries above use kReason. A caller that handles the whole
    // group therefore meets two forms of failure.
    add(as_task<&resolve::zorva_kavri_resolve_applied>("zorva_kavri_resolve_applied", kBareReason, arg::app(),
                                                       arg::window(), arg::value<resolve::AppliedRequest>("request")));
    add(as_task<&resolve::zorva_kavri_resolve_approve_corrected_test>(
        "zorva_kavri_resolve_approve_corrected_test", kBareReason, arg::app(), arg::window(),
        arg::value<resolve::ApproveCorrectedTestRequest>("request")));
    add(as_task<&resolve::zorva_kavri_resolve_defect_op>("zorva_kavri_resolve_defect_op", kBareReason, arg::app(),
                                                         arg::window(),
                                                         arg::value<resolve::DefectOpRequest>("request")));
    add(as_task<&resolve::zorva_kavri_resolve_exchange_read>("zorva_kavri_resolve_exchange_read", kBareReason,
                                                             arg::app(), arg::window(),
                                                             arg::value<resolve::ExchangeReadRequest>("request")));
    add(as_task<&resolve::zorva_kavri_resolve_exchange_write>("zorva_kavri_resolve_exchange_write", kBareReason,
                                                              arg::app(), arg::window(),
                                                              arg::value<resolve::ExchangeWriteRequest>("request")));
  }

  // Harnesses and providers.
  add(as_task<&harness_add_detected_command>("zorva_local_harness_add_detected", kReason, arg::app(),
                                             arg::value<std::string>("candidate_id")));
  add(as_task<&harness_catalog_command>("zorva_local_harness_catalog", kReason, arg::app()));
  add(as_task<&harness_detect_command>("zorva_local_harness_detect", kReason, arg::app()));
  // The kind is typed as ExternalHarnessKind, not as a string, so the conversion to that type
  // happens before the function gets its argument.
  add(as_task<&harness_pick_command>("zorva_local_harness_pick", kReason, arg::app(),
                                     arg::value<external_harness::ExternalHarnessKind>("kind")));
  add(as_task<&provider_catalog_command>("zorva_local_provider_catalog", kReason, arg::app(),
                                         arg::value<ProviderCatalogRequest>("request")));
  add(as_task<&provider_connection_remove_command>("zorva_local_provider_connection_remove", kReason, arg::app(),
                                                   arg::value<ProviderConnectionRemoveRequest>("request")));
  add(as_task<&provider_connection_save_command>("zorva_local_provider_connection_save", kReason, arg::app(),
                                                 arg::value<ProviderConnectionSaveRequest>("request")));
  add(as_task<&provider_connections_list_command>("zorva_local_provider_connections_list", kReason, arg::app()));
  // Clear and load take nothing but the app, so there is one default per app as far as the caller
  // can say; only saving brings a request.
  add(as_task<&provider_default_clear_command>("zorva_local_provider_default_clear", kReason, arg::app()));
  add(as_task<&provider_default_load_command>("zorva_local_provider_default_load", kReason, arg::app()));
  add(as_task<&provider_default_save_command>("zorva_local_provider_default_save", kReason, arg::app(),
                                              arg::value<ProviderDefaultSaveRequest>("request")));
  add(as_task<&provider_openrouter_delete_command>("zorva_local_provider_openrouter_delete", kReason, arg::app()));
  add(as_task<&provider_openrouter_save_command>("zorva_local_provider_openrouter_save", kReason, arg::app(),
                                                 arg::value<ProviderOpenRouterSaveRequest>("request")));

  // Product conversations.
  add(as_task<&product_conversation_bind_acceptance_command>(
      "zorva_product_conversation_bind_acceptance", kReason, arg::app(),
      arg::value<conversation_store::ProductConversationAcceptanceBindRequest>("request")));
  {
    namespace pc = conversation_store;
    // Create and load take the same request type and differ just in name and function. A mix-up
    // between the two would still compile, so check both when editing either.
    add(as_task<&product_conversation_catalog_create_command>(
        "zorva_product_conversation_catalog_create", kReason, arg::app(),
        arg::value<pc::ProductConversationCatalogRequest>("request")));
    add(as_task<&product_conversation_catalog_load_command>(
        "zorva_product_conversation_catalog_load", kReason, arg::app(),
        arg::value<pc::ProductConversationCatalogRequest>("request")));
    add(as_task<&product_conversation_load_command>("zorva_product_conversation_load", kReason, arg::app(),
                                                    arg::value<std::string>("conversation_ref")));
    add(as_task<&product_conversation_persist_command>("zorva_product_conversation_persist", kReason, arg::app(),
                                                       arg::value<pc::ProductConversationPersistRequest>("request")));
  }

  // Phone pairing.
  {
    namespace phone = phone_pairing::desktop;
    // Both descriptors are shared as in the defect group and are const for the same reason.
    // custody goes to all six phone entries; auth goes to the approved, seal and approve entries.
    const auto custody = arg::managed<phone_pairing::custody::PhonePairingCustody>("custody");
    // The variable has the same name as the namespace auth. This compiles because a name before ::
    // is looked up among namespaces, types and templates only, so the variable is passed over.
    const auto auth = arg::managed<auth::runtime::NativeAuthRuntime>("auth");
    add(as_task<&phone::zorva_phone_approved>("zorva_phone_approved", kCodeMessage, arg::app(), arg::window(), custody,
                                              auth, arg::value<phone::PhoneRequest>("request")));
    add(as_task<&phone::zorva_phone_envelopes_seal>("zorva_phone_envelopes_seal", kCodeMessage, arg::app(),
                                                    arg::window(), custody, auth,
                                                    arg::value<phone::SealRequest>("request")));
    // Has the same descriptors as the identity entry below: custody alone, with no auth runtime
    // and no request. The two are told apart by name and function, not by their arguments.
    add(as_task<&phone::zorva_phone_existing_identity>("zorva_phone_existing_identity", kCodeMessage, arg::app(),
                                                       arg::window(), custody));
    add(as_task<&phone::zorva_phone_forget_phone>("zorva_phone_forget_phone", kCodeMessage, arg::app(), arg::window(),
                                                  custody, arg::value<phone::PhoneRequest>("request")));
    add(as_task<&phone::zorva_phone_identity>("zorva_phone_identity", kCodeMessage, arg::app(), arg::window(),
                                              custody));
    add(as_task<&phone::zorva_phone_pairing_approve>("zorva_phone_pairing_approve", kCodeMessage, arg::app(),
                                                     arg::window(), custody, auth,
                                                     arg::value<phone::ApproveRequest>("request")));
  }

  // Notifications.
  add(as_task<&notifications_ack_activation_command>("zorva_notifications_ack_activation", kReason, arg::app(),
                                                     arg::value<std::string>("notification_id")));
  add(as_task<&notifications_erase_command>("zorva_notifications_erase", kReason, arg::app()));
  add(as_task<&notifications_load_command>("zorva_notifications_load", kReason, arg::app()));
  // The label states the meaning of the flag: true asks for a prompt if the permission is
  // undetermined. With false the caller can query without asking for one.
  add(as_task<&notifications_permission_command>("zorva_notifications_permission", kReason, arg::app(),
                                                 arg::value<bool>("request_if_undetermined")));
  // Removal takes a list under "notification_ids", while the acknowledge, navigation and submit
  // entries take one "notification_id".
  add(as_task<&notifications_remove_command>("zorva_notifications_remove", kReason, arg::app(),
                                             arg::value<std::vector<std::string>>("notification_ids")));
  add(as_task<&notifications_resolve_navigation_command>("zorva_notifications_resolve_navigation", kReason, arg::app(),
                                                         arg::value<std::string>("notification_id")));
  add(as_task<&notifications_resolve_source_command>(
      "zorva_notifications_resolve_source", kReason, arg::app(),
      arg::value<notifications::response::NotificationSourceRequest>("request")));
  add(as_task<&notifications_save_command>("zorva_notifications_save", kReason, arg::app(),
                                           arg::value<notifications::custody::SaveRequest>("request")));
  // The window comes last here, after the caller's values, where other entries put it right behind
  // the app. displayed_session_id is optional, so a caller with no session on display can leave it
  // absent instead of sending an empty text.
  add(as_task<&notifications_submit_command>(
      "zorva_notifications_submit", kReason, arg::app(), arg::value<std::string>("notification_id"),
      arg::value<std::optional<std::string>>("displayed_session_id"), arg::window()));
  add(as_task<&notifications_take_activations_command>("zorva_notifications_take_activations", kReason, arg::app()));

  // Returning the local by name lets it be moved or built in place, so the entries are not copied
  // on the way out.
  return list;
}

}  // namespace

// The span only refers to the static vector. It stays valid until static objects are destroyed at
// program exit, because the const vector cannot grow and so never reallocates. Callers may keep
// it, but code that runs during static destruction must not rely on it.
std::span<const commands::CommandEntry> command_list() {
  // A function-local static is initialised on the first call, and the language makes other threads
  // that arrive meanwhile wait for it. If build_list() throws, the static counts as not
  // initialised and the next call tries again.
  static const std::vector<commands::CommandEntry> list = build_list();
  return list;
}

}  // namespace broker::command_table
