/*
 * Turns host commands into one-line JSON envelopes and ends a live host session together with the
 * processes listed for it. close_all sends a close envelope as the polite request, then escalates
 * through end of input and SIGTERM to SIGKILL, with bounded waits between. Survivors go to
 * stranded_ as pid and start time, and the next close_all must see those gone before it touches
 * the live session. Status and process list are shared through poison mutexes, which are held here
 * only for a quick read.
 */
#include "broker/executables/session.hpp"

#include <signal.h>

#include <algorithm>
#include <thread>
#include <type_traits>

#include "base/json_writer.hpp"

namespace broker::session {

namespace {

void write_agent(base::json::Writer& w, const HostAgentDescriptor& a) {
  w.begin_object();
  w.member("entryId", a.entryId);
  w.member("source", a.source);
  w.member("displayName", a.displayName);
  w.member("versionLabel", a.versionLabel);
  w.member("executablePath", a.executablePath);
  w.member("executableSha256", a.executableSha256);
  w.member("arguments", a.arguments);
  w.key("environment");
  w.begin_object();
  for (const auto& [name, value] : a.environment) w.member(name, value);  // std::map: bytewise order
  w.end_object();
  w.end_object();
}

// The final else takes what the branches above leave over, which is CloseCommand alone. A new
// alternative that also has a sessionHandle would compile and go out as "close", so give it its
// own branch.
void write_command(base::json::Writer& w, const HostCommand& command) {
  w.begin_object();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, OpenCommand>) {
          w.member("kind", "open");
          w.member("sessionHandle", c.sessionHandle);
          w.member("sessionMode", c.sessionMode);
          w.member("repositoryPath", c.repositoryPath);
          w.key("agent");
          write_agent(w, c.agent);
          w.key("modelProfile");
          w.begin_object();
          w.member("routeId", c.modelProfile.routeId);
          w.member("reasoningClass", c.modelProfile.reasoningClass);
          w.member("authClass", c.modelProfile.authClass);
          w.member("apiKeyFallback", c.modelProfile.apiKeyFallback);
          w.end_object();
          if (c.executionBinding) {
            w.key("executionBinding");
            w.write(*c.executionBinding);  // the admission binding, members in declared order
          }
        } else if constexpr (std::is_same_v<C, PromptCommand>) {
          w.member("kind", "prompt");
          w.member("sessionHandle", c.sessionHandle);
          w.member("promptId", c.promptId);
          if (c.conversationCursor) w.member("conversationCursor", *c.conversationCursor);
          w.member("text", c.text);
          if (c.reasoningEffort) w.member("reasoningEffort", *c.reasoningEffort);
        } else if constexpr (std::is_same_v<C, CancelCommand>) {
          w.member("kind", "cancel");
          w.member("sessionHandle", c.sessionHandle);
        } else if constexpr (std::is_same_v<C, PermissionDecisionCommand>) {
          w.member("kind", "permission_decision");
          w.member("sessionHandle", c.sessionHandle);
          w.member("permissionRequestId", c.permissionRequestId);
          w.member("optionId", c.optionId);
        } else {
          w.member("kind", "close");
          w.member("sessionHandle", c.sessionHandle);
        }
      },
      command);
  w.end_object();
}

// A failed group signal falls through to the host alone. Callers check pid() > 0 first, because
// kill(2) reads 0 and negative numbers as process groups.
void signal_host(const platform::process::Child& host, int sig) {
  if (host.has_own_group() && platform::process::signal_group(host.pid(), sig)) return;
  (void)platform::process::signal_process(host.pid(), sig);
}

// An empty status means still running. An error counts as ended, so close_all neither signals nor
// waits on a host whose state it cannot query.
bool host_ended(platform::process::Child& host) {
  auto status = host.try_wait();
  return !status || status->has_value();
}

}  // namespace

std::string envelope_line(const HostCommandEnvelope& envelope) {
  base::json::Writer w;
  w.begin_object();
  w.member("protocolVersion", envelope.protocolVersion);
  w.member("requestId", envelope.requestId);
  w.key("command");
  write_command(w, envelope.command);
  w.end_object();
  std::string line = std::move(w).take();
  line.push_back('\n');
  return line;
}

// alive_foreign counts as alive, so a process we may not signal still keeps close_all from
// returning true.
bool LocalSessionRegistry::alive(const supervisor::RecordedProcess& process) const {
  const supervisor::Presence presence = probe_ ? probe_(process) : supervisor::probe_recorded(process);
  return presence != supervisor::Presence::gone;
}

bool LocalSessionRegistry::close_all(std::uint32_t passes) {
  // 1. What earlier closes left alive goes first; while any of it lives,
  // nothing else is touched.
  if (!stranded_.empty()) {
    for (const supervisor::RecordedProcess& p : stranded_) (void)supervisor::signal_recorded(p, SIGKILL);
    // Probed right after the SIGKILL with no wait between, so a process still dying makes this
    // call return false and is tried again by the next one.
    std::erase_if(stranded_, [&](const supervisor::RecordedProcess& p) { return !alive(p); });
    if (!stranded_.empty()) return false;
  }
  // 2. The slot is empty from here on.
  if (!live_) return true;
  LocalHostSession session = std::move(*live_);
  // Moving the value out leaves the optional engaged; the reset is what empties the slot.
  live_.reset();
  platform::process::Child& host = session.host;

  // 3. Ask the host to close; a host that cannot be written to is stopped
  // below all the same.
  const std::string close = envelope_line(
      {std::string(kProtocolVersion), std::string(kCloseRequestId), CloseCommand{session.session_handle}});
  (void)host.write_stdin(close, std::chrono::milliseconds(100));

  // 4. Wait for the acknowledgement or the host's exit, 1 ms on its exit
  // notice per pass.
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    {
      // The inner scope drops the lock before the wait below, so whoever reads the host's output
      // can update the status meanwhile. A poisoned status is no acknowledgement, and the loop
      // then runs on to its other exits.
      auto status = session.status->lock();
      if (!status.poisoned() && *status != HostSessionStatus::open) break;
    }
    if (host.pid() <= 0) break;
    auto waited = host.wait(std::chrono::milliseconds(1));
    if (waited || waited.error().kind != platform::process::ProcessError::Kind::timed_out) break;
  }

  // 5-7. End of input, then SIGTERM to the host and every listed process.
  host.close_stdin();
  // host_ended comes first because the pid of a reaped host may already belong to an unrelated
  // process.
  if (host.pid() > 0 && !host_ended(host)) signal_host(host, SIGTERM);
  std::vector<supervisor::RecordedProcess> listed;
  {
    // Copied, so the lock is not held through the signals and waits that follow.
    auto processes = session.processes->lock();
    if (!processes.poisoned()) listed = *processes;
  }
  for (const supervisor::RecordedProcess& p : listed) (void)supervisor::signal_recorded(p, SIGTERM);

  // 8. Wait for all of it to go.
  const auto all_gone = [&] {
    if (host.pid() > 0 && !host_ended(host)) return false;
    for (const supervisor::RecordedProcess& p : listed) {
      if (alive(p)) return false;
    }
    return true;
  };
  // With passes = 0 both wait loops are skipped and SIGKILL follows SIGTERM at once.
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    if (all_gone()) {
      stranded_.clear();
      return true;
    }
    if (host.pid() > 0 && !host_ended(host)) {
      (void)host.wait(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // 9. SIGKILL whatever is left.
  std::optional<supervisor::RecordedProcess> host_record;
  if (host.pid() > 0 && !host_ended(host)) {
    // Recorded before the kill, since record_process returns nothing for a zombie. The record is
    // needed because stranded_ outlives the Child handle.
    host_record = supervisor::record_process(host.pid());
    signal_host(host, SIGKILL);
  }
  for (const supervisor::RecordedProcess& p : listed) (void)supervisor::signal_recorded(p, SIGKILL);
  if (host.pid() > 0) {
    (void)host.kill();
    (void)host.wait(std::chrono::seconds(10));
  }

  // A SIGKILLed process needs a moment to be gone; give it a bounded one
  // rather than strand it for that.
  for (int settle = 0; settle < 1'000; ++settle) {
    // True at once for an empty list; otherwise up to 1,000 sleeps of 1 ms, about a second plus
    // the probing.
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& p) { return alive(p); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // 10. Whatever still lives is stranded.
  stranded_.clear();
  if (host_record && host.pid() > 0 && !host_ended(host)) stranded_.push_back(*host_record);
  for (const supervisor::RecordedProcess& p : listed) {
    if (alive(p)) stranded_.push_back(p);
  }
  return stranded_.empty();
}

}  // namespace broker::session
