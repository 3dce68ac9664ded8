#pragma once
// Attested browser sessions: a Chromium-family browser started with a fresh
// private profile and remote debugging on a loopback port, handed out only
// after its identity is established: the digest of the executable started,
// a product that names Chrome, and a debugging WebSocket address that is
// exactly the one the browser wrote into its own profile.
//
// The attestation works through three small interfaces (discovery, launcher,
// version probe) so that the production ones (broker/commands/browser_service)
// and test doubles plug into the same procedure. Sessions live in the
// BrowserSessionRegistry of the broker runtime state until they are closed one
// by one or all at once (close_all: shell session bind, lifecycle sweeps).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/executables/executable_signing.hpp"
#include "platform/process.hpp"

namespace broker::browser {

class BrowserBrokerError {
 public:
  // In the order of their values.
  enum Kind : std::uint8_t {
    IdentityProductMismatch = 0,
    IdentityEndpointMismatch = 1,
    DiscoveryFailed = 2,
    ProfileUnready = 3,
    CdpProbeFailed = 4,
  };
  constexpr BrowserBrokerError() noexcept : kind_(ProfileUnready) {}
  constexpr BrowserBrokerError(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  constexpr Kind kind() const noexcept { return kind_; }
  std::string_view reason() const noexcept;
  constexpr bool operator==(const BrowserBrokerError&) const = default;
  constexpr bool operator==(Kind kind) const noexcept { return kind_ == kind; }

 private:
  Kind kind_;
};

// The folder below the broker custodian's vault folder that holds one
// profile folder per session.
inline constexpr std::string_view kProfileRootName = "chromium-sessions";
// The file in which a browser started with "--remote-debugging-port=0"
// announces its port and WebSocket path.
inline constexpr std::string_view kDevToolsActivePortFile = "DevToolsActivePort";
inline constexpr std::string_view kProfileCleanupFailed = "browser_profile_cleanup_failed";
// No reason text is defined for a failing entropy source while naming a
// profile or a session; this one follows the area's prefix.
inline constexpr std::string_view kBrowserRandomnessUnavailable = "browser_randomness_unavailable";

struct AttestedSessionIdentity {
  std::string executableSha256;  // "sha256:" + 64 lowercase hex digits
  std::string cdpWebsocketPath;  // begins with "/devtools/"
  std::uint16_t cdpPort = 0;     // never 0
  std::string profileDirName;

  bool operator==(const AttestedSessionIdentity&) const = default;
};
void json_write(base::json::Writer& w, const AttestedSessionIdentity& identity);

struct BrowserCloseReport {
  bool terminated = false;                  // the browser was ended and reaped
  bool profileRemoved = false;              // the profile folder is gone
  std::optional<std::string> profileError;  // only when removing it failed

  bool operator==(const BrowserCloseReport&) const = default;
};
void json_write(base::json::Writer& w, const BrowserCloseReport& report);

// A browser executable found on this computer.
struct DiscoveredBrowser {
  std::string path;    // the file hashed, symbolic links resolved: the file launched
  std::string sha256;  // "sha256:" + hex of its bytes
  // The file that was hashed (device, inode, size, times): what is launched
  // later must still be this very file.
  executable_signing::FileStamp file;
};

// The version record of the debugging endpoint.
struct CdpVersion {
  std::string browser;                  // "Browser"
  std::string web_socket_debugger_url;  // "webSocketDebuggerUrl"
};

class ChromiumDiscovery {
 public:
  virtual ~ChromiumDiscovery() = default;
  virtual base::Expected<DiscoveredBrowser, BrowserBrokerError> discover() const = 0;
};

// The Chromium-family browsers at their Linux paths, in this order: Google
// Chrome stable, beta, unstable (dev) and canary, then Debian's Chromium (the
// program behind the /usr/bin/chromium wrapper script, which is what gets
// hashed and launched).
class LinuxChromiumDiscovery final : public ChromiumDiscovery {
 public:
  static std::vector<std::filesystem::path> default_candidates();

  LinuxChromiumDiscovery() : candidates_(default_candidates()) {}
  explicit LinuxChromiumDiscovery(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}

  // The first candidate that is a regular file (links followed) and can be
  // read whole, with the SHA-256 of its bytes, streamed; one that exists but
  // cannot be read is passed over. None: "browser_discovery_failed".
  base::Expected<DiscoveredBrowser, BrowserBrokerError> discover() const override;

  const std::vector<std::filesystem::path>& candidates() const noexcept { return candidates_; }

 private:
  std::vector<std::filesystem::path> candidates_;
};

class BrowserProcessLauncher {
 public:
  virtual ~BrowserProcessLauncher() = default;
  virtual base::Expected<pid_t, BrowserBrokerError> launch(const std::string& program,
                                                           const std::vector<std::string>& args) = 0;
  virtual base::Expected<void, BrowserBrokerError> await_profile_ready(const std::filesystem::path& profile_dir) = 0;
  virtual void terminate(pid_t pid) = 0;
};

class CdpVersionProbe {
 public:
  virtual ~CdpVersionProbe() = default;
  virtual base::Expected<CdpVersion, BrowserBrokerError> fetch_version(std::uint16_t port) = 0;
};

class BrowserSessionHandle {
 public:
  virtual ~BrowserSessionHandle() = default;
  virtual pid_t pid() const = 0;
  // Ends the browser's process group and reaps it; whether it was reaped.
  virtual bool terminate_and_reap() = 0;
};

// How long a stopped browser gets between SIGTERM to its group and SIGKILL.
inline constexpr std::chrono::milliseconds kBrowserStopBudget{5000};

// Owns the child process of one launched browser.
class StdChildSessionHandle final : public BrowserSessionHandle {
 public:
  explicit StdChildSessionHandle(platform::process::Child child) : child_(std::move(child)) {}
  pid_t pid() const override { return child_.pid(); }
  // SIGTERM to the group, up to 5 s, SIGKILL to the group (members that
  // outlived the leader included), then the wait for the child.
  bool terminate_and_reap() override;

 private:
  platform::process::Child child_;
};

struct AttestedSession {
  AttestedSessionIdentity identity;
  pid_t pid = -1;
  // The executable started and the file its digest was taken of, for a
  // caller that checks once more, before it relies on the session, that
  // the file was not replaced meanwhile.
  std::string executable_path;
  executable_signing::FileStamp executable_file;
};

// The five arguments every browser is started with.
std::vector<std::string> launch_arguments(const std::filesystem::path& profile_dir);

// Discovers, creates the profile folder (root joined with `profile_name`),
// launches, waits for the port file, reads it, probes the endpoint and
// checks the identity. From the launch on, a failure ends the browser
// (launcher.terminate) and removes the profile folder it created, so that a
// failed launch leaves nothing behind. The executable must still be the file
// that was hashed just before it is launched and once the identity is
// checked: one replaced meanwhile is not launched, or its browser is ended,
// with "browser_discovery_failed". Takes no lock and may take as long as
// hashing the file and the browser's start take.
base::Expected<AttestedSession, BrowserBrokerError> create_attested_session(const ChromiumDiscovery& discovery,
                                                                            BrowserProcessLauncher& launcher,
                                                                            CdpVersionProbe& probe,
                                                                            const std::filesystem::path& profile_root,
                                                                            std::string_view profile_name);

// "DevToolsActivePort" in `profile_dir`: first line a port 1..65535 (decimal,
// an optional "+", surrounding white space trimmed), second line at least 10
// bytes beginning "/devtools/" (trimmed). Opened without following a
// symbolic link and without blocking, and read only when the open file is a
// regular file of sane size. Anything else: "browser_profile_unready".
base::Expected<std::pair<std::uint16_t, std::string>, BrowserBrokerError> read_devtools_active_port(
    const std::filesystem::path& profile_dir);

// Product "Chrome/..." or "HeadlessChrome/..."; address exactly
// "ws://127.0.0.1:<port>/<path without its leading slashes>".
base::Expected<void, BrowserBrokerError> verify_session_identity(const AttestedSessionIdentity& identity,
                                                                 const CdpVersion& version);

// "p" + 24 lowercase hex digits from 12 random bytes; none when the entropy
// source fails.
std::optional<std::string> generate_session_profile_nonce();

// Removes a profile folder with everything in it; a folder that is already
// gone counts as removed.
using ProfileRemover = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_profile_folder(const std::filesystem::path& dir);

// The browser launches at work with the broker state mutex let go (finding
// and hashing the browser, starting it, waiting for it, probing it), so that
// whatever ends every browser session (a shell session bind, a lifecycle
// sweep) ends the ones still coming too: it marks each launch in flight, and
// a marked launch starts no browser, stops waiting for the one it started,
// ends it and registers nothing. Begun and ended under the broker state
// mutex; the launch reads its own mark without it.
class BrowserLaunches {
 public:
  using Mark = std::shared_ptr<const std::atomic<bool>>;

  // A new launch in flight, whose mark is set by the next end_all. The
  // launch is forgotten once the last copy of its mark is gone.
  Mark begin();
  // Marks every launch in flight; how many were.
  std::size_t end_all();

 private:
  std::vector<std::weak_ptr<std::atomic<bool>>> launches_;
};

class BrowserSessionRegistry {
 public:
  struct Record {
    std::unique_ptr<BrowserSessionHandle> handle;
    std::filesystem::path profile_dir;
    std::string executable_sha256;
  };

  BrowserSessionRegistry() = default;
  BrowserSessionRegistry(BrowserSessionRegistry&&) noexcept = default;
  BrowserSessionRegistry& operator=(BrowserSessionRegistry&&) noexcept = default;

  // Stores the session under a new "sess_" + 32 hex identifier; none when the
  // entropy source fails (nothing is stored then).
  std::optional<std::string> insert(std::unique_ptr<BrowserSessionHandle> handle, std::filesystem::path profile_dir,
                                    std::string executable_sha256);

  // Unregisters the session, ends its browser and removes its profile
  // folder. None for an identifier that is not registered.
  std::optional<BrowserCloseReport> close(const std::string& session_id);

  // Closes every registered session, in identifier order, and reports each.
  // The entry point of the shell session bind and of the lifecycle sweeps.
  std::vector<std::pair<std::string, BrowserCloseReport>> close_all();

  std::size_t size() const noexcept { return sessions_.size(); }
  bool contains(const std::string& session_id) const { return sessions_.count(session_id) != 0; }

  // The candidate browsers that launches and readiness look for (the Linux
  // defaults unless a test program sets others at set-up).
  const std::vector<std::filesystem::path>& candidates() const noexcept { return candidates_; }
  void set_candidates(std::vector<std::filesystem::path> candidates) { candidates_ = std::move(candidates); }
  // How profile folders are removed (tests make it fail).
  void set_profile_remover(ProfileRemover remover) { remover_ = std::move(remover); }

 private:
  std::map<std::string, Record> sessions_;
  std::vector<std::filesystem::path> candidates_ = LinuxChromiumDiscovery::default_candidates();
  ProfileRemover remover_ = &remove_profile_folder;
};

}  // namespace broker::browser
