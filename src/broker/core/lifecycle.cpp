/*
 * Turns a lifecycle event into an ordered teardown: grants are revoked, browser sessions and the
 * supervisor are closed, then device revocation erases the device state and crash recovery ends
 * leftover agent processes. Recovery works from two stored records, the roster of ids and an
 * identity record with boot id and start times, both written by write_agent_roster and read back
 * by orphan_candidates. Candidates are picked before anything is closed and signalled only
 * afterwards, because closing can break the descent that vouches for them.
 */
#include "broker/core/lifecycle.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <thread>

#include "base/json_writer.hpp"
#include "broker/executables/process_facts.hpp"
#include "diagnostics/log.hpp"

namespace broker::lifecycle {

using custodian::CustodyError;

std::optional<LifecycleEvent> event_from_command_value(std::string_view value) {
  if (value == "workspace_closed") return LifecycleEvent::workspace_close;
  if (value == "signed_out") return LifecycleEvent::sign_out;
  if (value == "crash_recovered") return LifecycleEvent::crash_recovery;
  if (value == "device_revoked") return LifecycleEvent::device_revocation;
  return std::nullopt;
}

std::string_view revocation_reason(LifecycleEvent event) {
  switch (event) {
    case LifecycleEvent::workspace_close:
      return "workspace_close";
    case LifecycleEvent::sign_out:
      return "sign_out";
    case LifecycleEvent::crash_recovery:
      return "crash_recovery";
    case LifecycleEvent::device_revocation:
      return "device_revocation";
  }
  // Reached only by a value outside the four enumerators; without it such a value would run off
  // the end of the function.
  return "workspace_close";
}

namespace {

base::Expected<void, CustodyError> put_payload(custodian::EncryptedStateCustodian& custodian, std::string_view key,
                                               const std::string& payload) {
  auto revision = custodian.next_revision(kRosterNamespace, key, 0);
  if (!revision) return base::unexpected(revision.error());
  return custodian.put(custodian::EncryptedStoreRecord::for_payload(kRosterNamespace, key, payload, *revision));
}

// The payload of a stored record; none when there is no record.
base::Expected<std::optional<std::string>, CustodyError> read_payload(custodian::EncryptedStateCustodian& custodian,
                                                                      std::string_view key) {
  auto stored = custodian.get(kRosterNamespace, key);
  if (!stored) {
    // A missing record is an ordinary state, so it becomes a success holding no text; callers can
    // tell it from a failed read.
    if (stored.error() == CustodyError::RecordNotFound) return std::optional<std::string>();
    return base::unexpected(stored.error());
  }
  auto bytes = custodian::decode_base64(stored->ciphertext_base64);
  if (!bytes) return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// Ids that never name a separate agent process: 0, 1, values beyond a
// process id, ourselves and our own group.
bool screened_out(std::uint32_t pid) {
  // The range tests come before the casts: 4294967295 would turn into -1 as a pid_t, which kill()
  // takes to mean every process it may signal, and 0 would mean our own group.
  return pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || static_cast<pid_t>(pid) == ::getpid() ||
         static_cast<pid_t>(pid) == ::getpgrp();
}

struct OrphanCandidate {
  std::uint32_t pid;
  supervisor::RecordedProcess process;
};

// What /proc shows of a roster process. The mark is read after the start
// time: should the id have been taken by another process in between, the
// reported process is gone for good, and the signals, which check the
// reported start time again, reach nothing.
ObservedRosterProcess observe(pid_t pid, std::string_view agent_mark) {
  ObservedRosterProcess seen;
  seen.facts = process_facts::read(pid);
  if (!seen.facts) return seen;
  // The environment is read only when descent has not already vouched. Otherwise `mark` keeps its
  // default, `unreadable`, which vouches for nothing, and so does an empty agent mark.
  seen.descends_from_application = process_facts::descends_from(pid, ::getpid());
  if (!seen.descends_from_application && !agent_mark.empty()) {
    seen.mark = process_facts::environment_entry(pid, kAgentMarkVariable, agent_mark);
  }
  return seen;
}

// The roster processes the sweep may end: the ids whose process is still
// the one reported, in this boot, owned by this user, and vouched for.
base::Expected<std::vector<OrphanCandidate>, CustodyError> orphan_candidates(
    custodian::EncryptedStateCustodian& custodian, std::string_view agent_mark) {
  auto payload = read_payload(custodian, kRosterKey);
  if (!payload) return base::unexpected(payload.error());
  AgentProcessRoster roster;
  if (*payload) {
    auto read = base::json::read_text<AgentProcessRoster>(**payload);
    if (!read) return base::unexpected(CustodyError(CustodyError::InvalidRecord));
    roster = std::move(*read);
  }

  // An identity record that cannot be read trusts nothing.
  RosterIdentity identity;
  if (auto stored = read_payload(custodian, kRosterIdentityKey); stored && *stored) {
    if (auto read = base::json::read_text<RosterIdentity>(**stored)) identity = std::move(*read);
  }
  const std::string boot = process_facts::boot_id();
  // The emptiness test matters when both sides are blank: an unreadable identity record leaves
  // bootId empty, and an empty current boot id would then compare equal.
  const bool same_boot = !boot.empty() && identity.bootId == boot;

  std::vector<OrphanCandidate> candidates;
  for (std::uint32_t pid : roster.pids) {
    if (!same_boot || screened_out(pid)) continue;
    const auto recorded = std::find_if(identity.processes.begin(), identity.processes.end(),
                                       [&](const RosterProcess& p) { return p.pid == pid; });
    if (recorded == identity.processes.end()) continue;
    switch (screen_roster_process(recorded->startTime, ::getuid(), observe(static_cast<pid_t>(pid), agent_mark))) {
      case RosterScreen::sweep:
        candidates.push_back({pid, {static_cast<pid_t>(pid), recorded->startTime}});
        break;
      case RosterScreen::not_the_reported:
        break;
      case RosterScreen::not_vouched:
        diagnostics::write_line(std::string(kOrphanNotSweptLine) + " pid=" + std::to_string(pid) +
                                " reason=not_an_agent_of_this_application");
        break;
    }
  }
  return candidates;
}

// Asks all candidates to end with SIGTERM, waits, kills what is left, and returns the ids found
// gone at the end. One that ended by itself after the screening counts as swept too.
base::Expected<std::vector<std::uint32_t>, CustodyError> sweep_orphans(custodian::EncryptedStateCustodian& custodian,
                                                                       const std::vector<OrphanCandidate>& candidates,
                                                                       std::uint32_t probes) {
  const auto alive = [](const OrphanCandidate& c) {
    return supervisor::probe_recorded(c.process) != supervisor::Presence::gone;
  };
  for (const OrphanCandidate& c : candidates) (void)supervisor::signal_recorded(c.process, SIGTERM);
  // The wait is shared by all candidates, not granted to each: 5,000 probes come to about five
  // seconds in total. An empty list ends it at once, and 0 probes go straight to SIGKILL.
  for (std::uint32_t probe = 0; probe < probes; ++probe) {
    if (std::none_of(candidates.begin(), candidates.end(), alive)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool killed = false;
  for (const OrphanCandidate& c : candidates) {
    // The signal call must stand left of `||`: on the right, it would be skipped for the remaining
    // candidates once one kill had succeeded.
    if (alive(c)) killed = supervisor::signal_recorded(c.process, SIGKILL) || killed;
  }
  // A SIGKILLed process needs a moment to be gone; give it a bounded one so
  // the report says what happened.
  for (int settle = 0; killed && settle < 1'000; ++settle) {
    if (std::none_of(candidates.begin(), candidates.end(), alive)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::uint32_t> swept;
  for (const OrphanCandidate& c : candidates) {
    if (!alive(c)) swept.push_back(c.pid);
  }
  // The roster goes even when a process survived, so a later recovery does not see these ids. If
  // the deletion fails, the error replaces the swept list although the processes have been
  // signalled.
  if (auto deleted = write_agent_roster(custodian, {}); !deleted) return base::unexpected(deleted.error());
  return swept;
}

}  // namespace

RosterScreen screen_roster_process(std::uint64_t reported_start_time, uid_t user, const ObservedRosterProcess& seen) {
  // Identity is settled before vouching: a reported start time of 500 against 900 seen gives
  // not_the_reported even for a descendant. Testing `facts` first also guards the reads after it.
  if (!seen.facts || seen.facts->zombie || seen.facts->start_time != reported_start_time || seen.facts->owner != user) {
    return RosterScreen::not_the_reported;
  }
  if (seen.descends_from_application || seen.mark == process_facts::EnvironmentEntry::present) {
    return RosterScreen::sweep;
  }
  return RosterScreen::not_vouched;
}

base::Expected<void, CustodyError> write_agent_roster(custodian::EncryptedStateCustodian& custodian,
                                                      std::span<const std::uint32_t> pids) {
  if (pids.empty()) {
    // Identity first here too: if the second removal fails, the roster left behind has no start
    // times and the sweep signals none of its ids.
    if (auto removed = custodian.remove(kRosterNamespace, kRosterIdentityKey); !removed) return removed;
    return custodian.remove(kRosterNamespace, kRosterKey);
  }
  RosterIdentity identity;
  identity.bootId = process_facts::boot_id();
  // Only ids alive now get an identity entry, yet the roster below keeps the full list: for {1,
  // 4000} with 4000 running, the roster holds both and the identity record just 4000.
  for (std::uint32_t pid : pids) {
    if (screened_out(pid)) continue;
    auto facts = process_facts::read(static_cast<pid_t>(pid));
    if (!facts || facts->zombie) continue;
    identity.processes.push_back({pid, facts->start_time});
  }
  // The identity first: a roster id without a matching identity entry is
  // never signalled, so a failure between the two writes stays safe.
  if (auto stored = put_payload(custodian, kRosterIdentityKey, base::json::to_json(identity)); !stored) {
    return stored;
  }
  AgentProcessRoster roster{std::vector<std::uint32_t>(pids.begin(), pids.end())};
  return put_payload(custodian, kRosterKey, base::json::to_json(roster));
}

base::Expected<LifecycleReport, CustodyError> handle_lifecycle_event(LifecycleEvent event, grants::GrantBroker& broker,
                                                                     supervisor::SidecarSupervisor& supervisor,
                                                                     custodian::EncryptedStateCustodian& custodian,
                                                                     const BrowserSessionCloser& close_browser_sessions,
                                                                     std::string_view agent_mark,
                                                                     std::uint32_t orphan_probes) {
  LifecycleReport report;
  report.event = std::string(revocation_reason(event));
  // The report spells the event with hyphens, "device-revocation", while the grant broker gets the
  // underscore form.
  std::replace(report.event.begin(), report.event.end(), '_', '-');

  report.revokedGrants = broker.revoke_all(revocation_reason(event));

  // Which roster processes descend from this one is looked at while the
  // children that connect them to it (supervised ones, browser sessions)
  // still run.
  std::optional<base::Expected<std::vector<OrphanCandidate>, CustodyError>> orphans;
  // A failure here is only held, not returned, so an unreadable roster does not keep the sessions
  // and the supervisor from being closed.
  if (event == LifecycleEvent::crash_recovery) orphans = orphan_candidates(custodian, agent_mark);

  if (close_browser_sessions) {
    for (const ClosedBrowserSession& closed : close_browser_sessions()) {
      // A session counts as closed only if both steps succeeded. One that failed both, say s1,
      // adds two entries: "s1:termination_unconfirmed" and "s1:" followed by its profile error.
      if (closed.terminated && closed.profile_removed) ++report.browserSessionsClosed;
      if (!closed.terminated) report.browserCleanupFailures.push_back(closed.session_id + ":termination_unconfirmed");
      if (!closed.profile_removed) {
        report.browserCleanupFailures.push_back(closed.session_id + ":" +
                                                closed.profile_error.value_or("profile_cleanup_failed"));
      }
    }
  }

  report.supervision = supervisor.close();

  if (event == LifecycleEvent::device_revocation) {
    auto erased = custodian.erase_device();
    // An error return from here on drops the report, though the revocations and closings above
    // have already taken effect.
    if (!erased) return base::unexpected(erased.error());
    report.erasedNamespaceKeys = std::move(*erased);
  } else if (event == LifecycleEvent::crash_recovery) {
    if (!*orphans) return base::unexpected(orphans->error());
    auto swept = sweep_orphans(custodian, **orphans, orphan_probes);
    if (!swept) return base::unexpected(swept.error());
    report.sweptOrphanPids = std::move(*swept);
  }
  return report;
}

}  // namespace broker::lifecycle
