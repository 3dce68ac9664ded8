#pragma once
// The sidecar host's session-mode envelope, and the registry of the live
// host session with the processes left over from closed ones.
//
// An envelope is one compact JSON object followed by one line feed on the
// host's standard input:
//   {"protocolVersion":"zorva-sidecar-host.v1","requestId":...,"command":{"kind":...,...}}

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "broker/executables/supervisor.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "platform/process.hpp"

namespace broker::session {

inline constexpr std::string_view kProtocolVersion = "zorva-sidecar-host.v1";
inline constexpr std::string_view kCloseRequestId = "request_close";
inline constexpr std::string_view kLocalSessionCleanupUnconfirmed = "local_session_cleanup_unconfirmed";

struct HostAgentDescriptor {
  std::string entryId;
  std::string source;
  std::string displayName;
  std::string versionLabel;
  std::string executablePath;
  std::string executableSha256;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // written ordered by key, bytewise
};

struct HostModelProfile {
  std::string routeId;
  std::string reasoningClass;
  std::string authClass;
  std::string apiKeyFallback;
};

struct OpenCommand {
  std::string sessionHandle;
  std::string sessionMode;
  std::string repositoryPath;
  HostAgentDescriptor agent;
  HostModelProfile modelProfile;
  std::optional<local_execution::ZorvaLocalExecutionBindingV1> executionBinding;  // key left out when absent
};
struct PromptCommand {
  std::string sessionHandle;
  std::string promptId;
  std::optional<std::uint64_t> conversationCursor;  // key left out when absent
  std::string text;
  std::optional<std::string> reasoningEffort;  // key left out when absent
};
struct CancelCommand {
  std::string sessionHandle;
};
struct PermissionDecisionCommand {
  std::string sessionHandle;
  std::string permissionRequestId;
  std::optional<std::string> optionId;  // written as null when absent
};
struct CloseCommand {
  std::string sessionHandle;
};

using HostCommand = std::variant<OpenCommand, PromptCommand, CancelCommand, PermissionDecisionCommand, CloseCommand>;

struct HostCommandEnvelope {
  std::string protocolVersion = std::string(kProtocolVersion);
  std::string requestId;
  HostCommand command;
};

// The envelope's bytes on the wire: compact JSON and one line feed.
std::string envelope_line(const HostCommandEnvelope& envelope);

// Who a session acts for: three references, or two.
struct LocalSessionAuthorityContext {
  std::string account_ref;
  std::string device_ref;
  std::optional<std::string> plan_workspace_ref;
};

struct HostTerminalEvidence {
  std::string turn_id;          // the agent turn the evidence was taken from
  std::string outcome;          // "completed", "failed" or "cancelled"
  std::string evidence_digest;  // "sha256:" + 64 lowercase hex digits
};

enum class HostSessionStatus { open, closing, closed, failed };

// One live session. Whatever opens a session fills these; the shared values
// are updated by whoever reads the host's output.
struct LocalHostSession {
  std::string session_handle;
  LocalSessionAuthorityContext authority;
  platform::process::Child host;  // its standard input is a pipe
  // Processes of the session besides the host, which closing also ends.
  std::shared_ptr<base::PoisonMutex<std::vector<supervisor::RecordedProcess>>> processes =
      std::make_shared<base::PoisonMutex<std::vector<supervisor::RecordedProcess>>>();
  // Stays `open` until the host acknowledged the close or the session ended.
  std::shared_ptr<base::PoisonMutex<HostSessionStatus>> status =
      std::make_shared<base::PoisonMutex<HostSessionStatus>>(HostSessionStatus::open);
  std::shared_ptr<base::PoisonMutex<std::optional<HostTerminalEvidence>>> terminal_evidence =
      std::make_shared<base::PoisonMutex<std::optional<HostTerminalEvidence>>>();
  // The prompt the host is working on, if any.
  std::shared_ptr<base::PoisonMutex<std::optional<std::string>>> active_prompt =
      std::make_shared<base::PoisonMutex<std::optional<std::string>>>();
};

// Passes of each of close_all's two waits; each pass waits up to 1 ms for the
// host to exit.
inline constexpr std::uint32_t kClosePasses = 20'000;

class LocalSessionRegistry {
 public:
  using Probe = std::function<supervisor::Presence(const supervisor::RecordedProcess&)>;

  LocalSessionRegistry() = default;
  LocalSessionRegistry(LocalSessionRegistry&&) noexcept = default;
  LocalSessionRegistry& operator=(LocalSessionRegistry&&) noexcept = default;

  // The live session slot, for whatever opens a session.
  std::optional<LocalHostSession>& live() noexcept { return live_; }
  const std::vector<supervisor::RecordedProcess>& stranded() const noexcept { return stranded_; }

  // Ends the live session and every process of it, stranded ones from
  // earlier closes first. True when nothing of any session is known to be
  // alive afterwards; survivors stay stranded for the next call.
  bool close_all(std::uint32_t passes = kClosePasses);

  // Replaces how stranded processes are probed (tests: a process that may
  // not be signalled).
  void set_probe(Probe probe) { probe_ = std::move(probe); }

 private:
  bool alive(const supervisor::RecordedProcess& process) const;

  std::vector<supervisor::RecordedProcess> stranded_;
  std::optional<LocalHostSession> live_;
  Probe probe_;
};

}  // namespace broker::session
