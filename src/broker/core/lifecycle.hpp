#pragma once
// Lifecycle sweeps: bring the broker back to a clean state when the
// workspace closes, after a crash, on device revocation or sign-out, and the
// agent process roster the crash-recovery sweep works from.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/executables/process_facts.hpp"
#include "broker/executables/supervisor.hpp"
#include "broker/grants/grants.hpp"
#include "broker/state/custodian.hpp"

namespace broker::lifecycle {

enum class LifecycleEvent { workspace_close, sign_out, crash_recovery, device_revocation };

inline constexpr std::string_view kLifecycleEventUnknown = "lifecycle_event_unknown";
inline constexpr std::string_view kRosterNamespace = "sessions";
inline constexpr std::string_view kRosterKey = "agent-process-roster";
// Beside the roster: this boot's identifier and the start time of each id
// that was alive when reported, so the sweep signals only those processes.
inline constexpr std::string_view kRosterIdentityKey = "agent-process-roster-identity";

// The command value ("workspace_closed", "signed_out", "crash_recovered",
// "device_revoked"), compared exactly; none for anything else.
std::optional<LifecycleEvent> event_from_command_value(std::string_view value);
// The grant broker's revocation reason ("workspace_close", ...).
std::string_view revocation_reason(LifecycleEvent event);

struct AgentProcessRoster {
  std::vector<std::uint32_t> pids;
};
constexpr auto json_record(base::json::Tag<AgentProcessRoster>) {
  return base::json::record<AgentProcessRoster>("AgentProcessRoster").field("pids", &AgentProcessRoster::pids);
}

struct RosterProcess {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
};
constexpr auto json_record(base::json::Tag<RosterProcess>) {
  return base::json::record<RosterProcess>("RosterProcess")
      .field("pid", &RosterProcess::pid)
      .field("startTime", &RosterProcess::startTime);
}
struct RosterIdentity {
  std::string bootId;
  std::vector<RosterProcess> processes;
};
constexpr auto json_record(base::json::Tag<RosterIdentity>) {
  return base::json::record<RosterIdentity>("RosterIdentity")
      .field("bootId", &RosterIdentity::bootId)
      .field("processes", &RosterIdentity::processes);
}

// One browser session as the browser registry's close_all reports it.
struct ClosedBrowserSession {
  std::string session_id;
  bool terminated = false;
  bool profile_removed = false;
  std::optional<std::string> profile_error;
};
using BrowserSessionCloser = std::function<std::vector<ClosedBrowserSession>()>;

struct LifecycleReport {
  std::string event;
  std::uint64_t revokedGrants = 0;
  supervisor::SupervisionCleanupReport supervision;
  std::vector<std::string> erasedNamespaceKeys;
  std::vector<std::uint32_t> sweptOrphanPids;
  std::uint64_t browserSessionsClosed = 0;
  std::vector<std::string> browserCleanupFailures;
};
constexpr auto json_record(base::json::Tag<LifecycleReport>) {
  return base::json::record<LifecycleReport>("LifecycleReport")
      .field("event", &LifecycleReport::event)
      .field("revokedGrants", &LifecycleReport::revokedGrants)
      .field("supervision", &LifecycleReport::supervision)
      .field("erasedNamespaceKeys", &LifecycleReport::erasedNamespaceKeys)
      .field("sweptOrphanPids", &LifecycleReport::sweptOrphanPids)
      .field("browserSessionsClosed", &LifecycleReport::browserSessionsClosed)
      .field("browserCleanupFailures", &LifecycleReport::browserCleanupFailures);
}

// Replaces the stored roster (and its identity record) with `pids`, or
// deletes both when the list is empty.
base::Expected<void, custodian::CustodyError> write_agent_roster(custodian::EncryptedStateCustodian& custodian,
                                                                 std::span<const std::uint32_t> pids);

// The environment entry by which the crash-recovery sweep knows an agent
// process of this installation: every agent process the application starts
// gets it, with the installation's agent process mark as its value, and
// their children inherit it. It survives a crash of the application, unlike
// the parent-child link.
inline constexpr std::string_view kAgentMarkVariable = "TAMSEL_ZORVA_AGENT_MARK";

// What the crash-recovery sweep saw of one roster process.
struct ObservedRosterProcess {
  std::optional<process_facts::Facts> facts;  // none: no such process
  // It descends from the running application.
  bool descends_from_application = false;
  // Its environment holds kAgentMarkVariable with this installation's mark.
  process_facts::EnvironmentEntry mark = process_facts::EnvironmentEntry::unreadable;
};

enum class RosterScreen {
  sweep,             // the reported process, and the application vouches for it
  not_the_reported,  // gone, ended, replaced under its id, or another user's
  not_vouched,       // the reported process, but nothing shows it is an agent of ours
};

// Whether the sweep may end a roster process: still the very process
// reported (`reported_start_time`, not a zombie, owned by `user`), and
// vouched for, by descent from the application or by the mark in its
// environment. An environment that cannot be read vouches for nothing.
RosterScreen screen_roster_process(std::uint64_t reported_start_time, uid_t user, const ObservedRosterProcess& seen);

// Probes of the orphan sweep's wait (1 ms apart).
inline constexpr std::uint32_t kOrphanProbes = 5'000;

// The start of the diagnostic log line for each roster process the
// crash-recovery sweep leaves alone: "... pid=<id> reason=<why>".
inline constexpr std::string_view kOrphanNotSweptLine = "tamsel_zorva_orphan_sweep not_swept";

// Revokes every grant, closes the browser sessions and the supervisor, then
// erases the device (device revocation) or sweeps the roster's orphans
// (crash recovery).
//
// The page names the roster's ids, so the sweep ends only processes this
// application can vouch for: besides being the very process reported (same
// boot, start time and user), it descends from this process (the
// application started it, directly or through a child, looked at before the
// supervisor and the browser sessions are closed) or its environment holds
// kAgentMarkVariable with `agent_mark` (an agent the application started,
// or a child of one, also in an earlier run; an empty mark vouches for
// nothing). Any other process is left alone, and a diagnostic log line names
// it.
base::Expected<LifecycleReport, custodian::CustodyError> handle_lifecycle_event(
    LifecycleEvent event, grants::GrantBroker& broker, supervisor::SidecarSupervisor& supervisor,
    custodian::EncryptedStateCustodian& custodian, const BrowserSessionCloser& close_browser_sessions,
    std::string_view agent_mark = {}, std::uint32_t orphan_probes = kOrphanProbes);

}  // namespace broker::lifecycle
