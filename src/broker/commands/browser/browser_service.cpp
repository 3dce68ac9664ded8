#include "broker/commands/browser/browser_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "broker/core/runner.hpp"
#include "platform/fd.hpp"
#include "storage/namespace.hpp"

namespace broker::commands {

namespace {

using browser::BrowserBrokerError;

bool port_file_present(const std::filesystem::path& profile_dir) {
  struct stat st {};
  const std::filesystem::path file = profile_dir / std::string(browser::kDevToolsActivePortFile);
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value of the Content-Length header of a header block, if any.
std::optional<std::size_t> content_length(std::string_view headers) {
  constexpr std::string_view kName = "content-length:";
  std::size_t at = headers.find("\r\n");
  while (at != std::string_view::npos && at + 2 < headers.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = headers.find("\r\n", start);
    const std::string_view line = headers.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.size() > kName.size()) {
      bool match = true;
      for (std::size_t i = 0; i < kName.size() && match; ++i) {
        match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
      }
      if (match) {
        std::string_view value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::size_t length = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
        return length;
      }
    }
    at = end;
  }
  return std::nullopt;
}

// Whether the headers and the whole announced body have arrived.
bool complete_response(std::string_view response) {
  const auto blank = response.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  const auto length = content_length(response.substr(0, blank));
  return length && response.size() - (blank + 4) >= *length;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

base::Expected<pid_t, BrowserBrokerError> StdBrowserLauncher::launch(const std::string& program,
                                                                     const std::vector<std::string>& args) {
  if (abandoned()) return base::unexpected(BrowserBrokerError(BrowserBrokerError::ProfileUnready));
  platform::process::Command command;
  command.program = program;
  command.args = args;
  command.environment = platform::process::current_environment();
  command.new_process_group = true;
  auto child = platform::process::spawn(command);
  if (!child) return base::unexpected(BrowserBrokerError(BrowserBrokerError::ProfileUnready));
  const pid_t pid = child->pid();
  children_.push_back(std::move(*child));
  return pid;
}

base::Expected<void, BrowserBrokerError> StdBrowserLauncher::await_profile_ready(
    const std::filesystem::path& profile_dir) {
  const BrowserBrokerError unready(BrowserBrokerError::ProfileUnready);
  for (std::size_t poll = 0; poll < max_polls_; ++poll) {
    if (abandoned()) return base::unexpected(unready);
    if (port_file_present(profile_dir)) return {};
    // A browser that has ended will write nothing more: stop waiting (a file
    // written just before it ended still counts).
    if (!children_.empty()) {
      auto ended = children_.back().try_wait();
      if (!ended || ended->has_value()) {
        if (port_file_present(profile_dir)) return {};
        return base::unexpected(unready);
      }
    }
    std::this_thread::sleep_for(poll_interval_);
  }
  return base::unexpected(unready);
}

void StdBrowserLauncher::terminate(pid_t pid) {
  for (platform::process::Child& child : children_) {
    if (child.pid() == pid) {
      (void)child.terminate(browser::kBrowserStopBudget);
      return;
    }
  }
}

std::unique_ptr<browser::StdChildSessionHandle> StdBrowserLauncher::take(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->pid() == pid) {
      auto handle = std::make_unique<browser::StdChildSessionHandle>(std::move(*it));
      children_.erase(it);
      return handle;
    }
  }
  return nullptr;
}

base::Expected<browser::CdpVersion, BrowserBrokerError> LoopbackCdpProbe::fetch_version(std::uint16_t port) {
  const BrowserBrokerError failed(BrowserBrokerError::CdpProbeFailed);
  platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return base::unexpected(failed);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The loopback interface answers or refuses at once.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::unexpected(failed);
  }
  const std::string request =
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(sock.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::unexpected(failed);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  // One deadline for the whole answer, so that an endpoint that trickles
  // bytes cannot hold the broker state longer than a silent one. The answer
  // is complete when the peer closes or, since browsers keep the connection
  // open whatever the request asks, when the body announced by its
  // Content-Length has arrived.
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::string response;
  char buffer[8192];
  while (response.size() < kMaxResponseBytes && !complete_response(response)) {
    pollfd pfd{sock.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return base::unexpected(failed);
    const std::size_t want = std::min(sizeof buffer, kMaxResponseBytes - response.size());
    const ssize_t n = ::recv(sock.get(), buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(failed);
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  sock.reset();

  const auto blank = response.find("\r\n\r\n");
  if (blank == std::string::npos) return base::unexpected(failed);
  auto body = base::json::parse(std::string_view(response).substr(blank + 4));
  if (!body || !body->is_object()) return base::unexpected(failed);
  const auto product = body->find("Browser");
  const auto url = body->find("webSocketDebuggerUrl");
  if (product == body->end() || url == body->end() || !product->is_string() || !url->is_string()) {
    return base::unexpected(failed);
  }
  return browser::CdpVersion{product->get<std::string>(), url->get<std::string>()};
}

std::filesystem::path browser_profile_root(const BrokerRuntimeState& state) {
  return state.custodian->vault_manager().state_dir() /
         storage::namespace_::derive_namespace_key(state.custodian->owner_label(), custodian::kNamespacePurpose) /
         std::string(browser::kProfileRootName);
}

}  // namespace broker::commands

namespace broker::commands::browser_service {

void json_write(base::json::Writer& w, const BrowserSessionLaunch& launch) {
  w.begin_object();
  w.member("sessionId", launch.sessionId);
  w.member("identity", launch.identity);
  w.end_object();
}

namespace {

// A launch ended by a device revocation may have made its profile folder
// (and the folders above it, inside the store's folder) after the erase:
// whatever of them is empty once its browser is gone goes, under the mutex
// so that no store opened since is touched (a folder that holds anything is
// never removed).
void forget_erased_profile_root(BrokerStateMutex& mutex, const std::filesystem::path& root,
                                std::uint64_t erasures_before) {
  auto guard = mutex.lock();
  if (guard.poisoned() || guard->device_erasures == erasures_before) return;
  std::error_code ec;
  if (std::filesystem::remove(root, ec)) (void)std::filesystem::remove(root.parent_path(), ec);
}

}  // namespace

base::Expected<BrowserSessionLaunch, BrokerCommandFailure> browser_launch_session(BrokerStateMutex& mutex) {
  // What the launch needs, read under the mutex. The once-grant that
  // authorises it is spent here, whatever becomes of the browser.
  ShellSessionContext context;
  std::string nonce;
  std::filesystem::path root;
  std::vector<std::filesystem::path> candidates;
  browser::BrowserLaunches::Mark ended;
  std::uint64_t erasures = 0;
  {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    BrokerRuntimeState& state = *guard;
    if (!state.shell_context) {
      return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));
    }
    context = *state.shell_context;

    grants::DispatchContext dispatch_context{context.account_ref, context.device_ref, context.plan_workspace_ref,
                                             std::nullopt};
    grants::DispatchRequest request;
    request.kind = "browser_origin";
    request.value = context.plan_workspace_ref;
    request.planWorkspaceRef = context.plan_workspace_ref;
    request.action = grants::GrantAction{grants::GrantAction::browser_control};
    auto authorised = state.with_broker(
        [&](grants::GrantBroker& broker) { return broker.authorize_dispatch(dispatch_context, request); });
    if (!authorised) return base::unexpected(BrokerCommandFailure::of(authorised.error()));

    auto made = browser::generate_session_profile_nonce();
    if (!made) return base::unexpected(BrokerCommandFailure::of(browser::kBrowserRandomnessUnavailable));
    nonce = std::move(*made);
    root = browser_profile_root(state);
    candidates = state.browser_sessions.candidates();
    ended = state.browser_launches.begin();
    erasures = state.device_erasures;
  }

  // Hashing the browser takes as long as the file is big, and the browser
  // takes up to the launcher's whole wait to come up: no lock is held.
  const browser::LinuxChromiumDiscovery discovery(std::move(candidates));
  StdBrowserLauncher launcher;
  launcher.abandon_when(ended);
  LoopbackCdpProbe probe;
  auto attested = browser::create_attested_session(discovery, launcher, probe, root, nonce);
  const auto swept = [&ended] { return ended->load(std::memory_order_acquire); };
  if (!attested) {
    // Cut short by a sweep or a bind: the launch answers as one that came
    // after it would.
    if (swept()) {
      forget_erased_profile_root(mutex, root, erasures);
      return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));
    }
    return base::unexpected(BrokerCommandFailure(attested.error()));
  }

  const std::filesystem::path profile_dir = root / nonce;
  std::optional<BrokerCommandFailure> refused;
  std::optional<std::string> session_id;
  {
    auto guard = mutex.lock();
    if (guard.poisoned()) {
      refused = BrokerCommandFailure::of(kBrokerStatePoisoned);
    } else if (swept() || guard->shell_context != context) {
      // Every session was closed meanwhile, or the context this launch was
      // authorised for is gone: its browser must not outlive it.
      refused = BrokerCommandFailure::of(kBrokerContextUnestablished);
    } else if (!executable_signing::still_same_file(attested->executable_path, attested->executable_file)) {
      refused = BrokerCommandFailure(browser::BrowserBrokerError(browser::BrowserBrokerError::DiscoveryFailed));
    } else if (auto handle = launcher.take(attested->pid); !handle) {
      // Not a child of this launch: ended rather than left running
      // unattended (the launcher signals only its own children).
      refused = BrokerCommandFailure::of(kBrowserSessionUnknown);
    } else {
      session_id = guard->browser_sessions.insert(std::move(handle), profile_dir, attested->identity.executableSha256);
      // None: nothing was stored, and the handle that insert dropped has
      // ended the browser.
      if (!session_id) refused = BrokerCommandFailure::of(browser::kBrowserRandomnessUnavailable);
    }
  }
  if (refused) {
    // Ended with the mutex let go: stopping a browser may take seconds.
    launcher.terminate(attested->pid);
    (void)browser::remove_profile_folder(profile_dir);
    forget_erased_profile_root(mutex, root, erasures);
    return base::unexpected(std::move(*refused));
  }
  return BrowserSessionLaunch{std::move(*session_id), std::move(attested->identity)};
}

base::Expected<browser::BrowserCloseReport, BrokerCommandFailure> browser_close_session(BrokerStateMutex& mutex,
                                                                                        const std::string& session_id) {
  auto guard = mutex.lock();
  if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
  auto report = guard->browser_sessions.close(session_id);
  if (!report) return base::unexpected(BrokerCommandFailure::of(kBrowserSessionUnknown));
  return std::move(*report);
}

}  // namespace broker::commands::browser_service

namespace broker::commands {

boost::asio::awaitable<base::Expected<browser_service::BrowserSessionLaunch, BrokerCommandFailure>>
browser_launch_session_command(std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return browser_service::browser_launch_session(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<browser::BrowserCloseReport, BrokerCommandFailure>> browser_close_session_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string session_id) {
  auto work = [session_id = std::move(session_id)](BrokerStateMutex& state) {
    return browser_service::browser_close_session(state, session_id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands
