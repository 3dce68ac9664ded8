#pragma once
// The production launcher and version probe of attested browser sessions,
// and the service functions and commands behind zorva_local_browser_launch_session
// and zorva_local_browser_close_session.
//
// Both services lock the broker state mutex directly, without the custodian's
// in-use mark. A close holds it for its whole run; a launch only to read what
// it needs and, at the end, to register the session: finding, hashing,
// starting, awaiting and probing the browser happen with it let go, so that
// no other command waits for as long as a browser takes to come up.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/executables/browser.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kBrowserSessionUnknown = "browser_session_unknown";

// Starts browsers as children in process groups of their own (standard
// streams on the null device, our environment and working folder), waits
// for the port file and ends them. One launcher serves one launch; the
// children it still holds when it is dropped are ended with it.
class StdBrowserLauncher final : public browser::BrowserProcessLauncher {
 public:
  static constexpr std::size_t kDefaultPolls = 10000;
  static constexpr std::chrono::milliseconds kDefaultPollInterval{2};

  explicit StdBrowserLauncher(std::size_t max_polls = kDefaultPolls,
                              std::chrono::milliseconds poll_interval = kDefaultPollInterval)
      : max_polls_(max_polls), poll_interval_(poll_interval) {}

  // "browser_profile_unready" when the program cannot be started.
  base::Expected<pid_t, browser::BrowserBrokerError> launch(const std::string& program,
                                                            const std::vector<std::string>& args) override;
  // Polls for "DevToolsActivePort" as a regular file (first look at once);
  // gives up after the last poll or as soon as the browser has exited.
  base::Expected<void, browser::BrowserBrokerError> await_profile_ready(
      const std::filesystem::path& profile_dir) override;
  // Ends the process group of a child of this launcher and reaps it. An id
  // that is not one of its children is never signalled.
  void terminate(pid_t pid) override;

  // Hands over the child with this id, none when it is not one of ours.
  std::unique_ptr<browser::StdChildSessionHandle> take(pid_t pid);

  // Once `ended` is set (the launch was ended while in flight), nothing more
  // is started and the wait for the port file stops at its next poll.
  void abandon_when(browser::BrowserLaunches::Mark ended) { ended_ = std::move(ended); }

 private:
  bool abandoned() const { return ended_ && ended_->load(std::memory_order_acquire); }

  browser::BrowserLaunches::Mark ended_;
  std::size_t max_polls_;
  std::chrono::milliseconds poll_interval_;
  std::vector<platform::process::Child> children_;
};

// "GET /json/version" on 127.0.0.1 at the port: at most 65,536 bytes of
// answer within 2 seconds; the body after the first blank line must be a JSON
// object with the texts "Browser" and "webSocketDebuggerUrl". Any failure is
// "browser_cdp_probe_failed".
class LoopbackCdpProbe final : public browser::CdpVersionProbe {
 public:
  static constexpr std::size_t kMaxResponseBytes = 65536;
  static constexpr std::chrono::milliseconds kReadTimeout{2000};

  base::Expected<browser::CdpVersion, browser::BrowserBrokerError> fetch_version(std::uint16_t port) override;
};

// The folder of the session profiles: the broker custodian's vault folder
// joined with "chromium-sessions".
std::filesystem::path browser_profile_root(const BrokerRuntimeState& state);

}  // namespace broker::commands

namespace broker::commands::browser_service {

struct BrowserSessionLaunch {
  std::string sessionId;
  browser::AttestedSessionIdentity identity;
};
void json_write(base::json::Writer& w, const BrowserSessionLaunch& launch);

// Authorises "browser_control" on the bound plan workspace's "browser_origin"
// scope, then starts and attests a browser and registers its session. The
// attestation runs with the mutex let go; the session is registered only
// when, with the mutex taken again, the launch was not ended meanwhile (a
// shell session bind or lifecycle sweep: "broker_context_unestablished"),
// the context is still the one authorised ("broker_context_unestablished")
// and the executable is still the file hashed ("browser_discovery_failed").
// A refused browser is ended and its profile removed.
base::Expected<BrowserSessionLaunch, BrokerCommandFailure> browser_launch_session(BrokerStateMutex& mutex);

// Ends the session's browser and removes its profile; "browser_session_unknown"
// for an identifier that is not registered. Needs no bound context.
base::Expected<browser::BrowserCloseReport, BrokerCommandFailure> browser_close_session(BrokerStateMutex& mutex,
                                                                                        const std::string& session_id);

}  // namespace broker::commands::browser_service

namespace broker::commands {

boost::asio::awaitable<base::Expected<browser_service::BrowserSessionLaunch, BrokerCommandFailure>>
browser_launch_session_command(std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<browser::BrowserCloseReport, BrokerCommandFailure>> browser_close_session_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string session_id);

}  // namespace broker::commands
