/*
 * Starts a Chromium-family browser on a private profile and hands it out as a session only when
 * the executable, the profile and the debugging endpoint agree. create_attested_session drives
 * this: discovery yields a path, digest and file stamp, the launcher starts that path, the port
 * file in the profile yields port and WebSocket path, and the probe's answer is compared with
 * them. A session it returns belongs to the caller, and BrowserSessionRegistry can then hold its
 * handle and profile folder until close ends the one and removes the other. BrowserLaunches covers
 * the time before that by marking launches still in flight. Neither class locks anything itself,
 * so calls on them must be serialised by the caller.
 */
#include "broker/executables/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "broker/executables/executable_signing.hpp"
#include "broker/executables/registry.hpp"
#include "platform/fd.hpp"

namespace broker::browser {

namespace {

// A port file is two short lines; anything much larger is not one.
constexpr std::size_t kMaxPortFileBytes = 4096;
constexpr std::size_t kMaxProfileNameBytes = 128;
constexpr std::string_view kDevtoolsPrefix = "/devtools/";

// The name becomes one path component below the profile root. With neither "/" nor "." allowed,
// "..", "a/b" and an absolute path, which would replace the root when joined, are all refused.
bool valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxProfileNameBytes) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = base::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  // The 16-bit target does the upper range check: "+9222" gives 9222, while "65536" overflows and
  // gives none. Port 0 is refused because it is a request for any free port, not an address to
  // connect to.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::string_view BrowserBrokerError::reason() const noexcept {
  switch (kind_) {
    case IdentityProductMismatch:
      return "browser_identity_product_mismatch";
    case IdentityEndpointMismatch:
      return "browser_identity_endpoint_mismatch";
    case DiscoveryFailed:
      return "browser_discovery_failed";
    case ProfileUnready:
      return "browser_profile_unready";
    case CdpProbeFailed:
      return "browser_cdp_probe_failed";
  }
  // Reached only by a value outside the enumeration; it gets the same reason as a
  // default-constructed error.
  return "browser_profile_unready";
}

void json_write(base::json::Writer& w, const AttestedSessionIdentity& identity) {
  w.begin_object();
  w.member("executableSha256", identity.executableSha256);
  w.member("cdpWebsocketPath", identity.cdpWebsocketPath);
  w.member("cdpPort", static_cast<std::uint64_t>(identity.cdpPort));
  w.member("profileDirName", identity.profileDirName);
  w.end_object();
}

void json_write(base::json::Writer& w, const BrowserCloseReport& report) {
  w.begin_object();
  w.member("terminated", report.terminated);
  w.member("profileRemoved", report.profileRemoved);
  // Left out altogether, not written as null, when the folder was removed.
  if (report.profileError) w.member("profileError", *report.profileError);
  w.end_object();
}

std::vector<std::filesystem::path> LinuxChromiumDiscovery::default_candidates() {
  return {
      "/opt/google/chrome/chrome",        "/opt/google/chrome-beta/chrome", "/opt/google/chrome-unstable/chrome",
      "/opt/google/chrome-canary/chrome", "/usr/lib/chromium/chromium",
  };
}

base::Expected<DiscoveredBrowser, BrowserBrokerError> LinuxChromiumDiscovery::discover() const {
  for (const std::filesystem::path& candidate : candidates_) {
    // Resolved, checked to be a regular file that stays the same while it is
    // hashed in bounded reads: the file hashed is the file launched.
    auto seen = executable_signing::observe_executable(candidate.string(), false);
    // Why a candidate failed is dropped: an unusable stable install simply lets the next channel
    // be tried, and only a list without any usable file is an error.
    if (!seen) continue;
    // The stamp travels with the path and digest so that create_attested_session can tell later
    // whether the path still leads to the hashed file.
    return DiscoveredBrowser{std::move(seen->canonical_path), std::move(seen->sha256), seen->file};
  }
  return base::unexpected(BrowserBrokerError(BrowserBrokerError::DiscoveryFailed));
}

bool StdChildSessionHandle::terminate_and_reap() { return child_.terminate(kBrowserStopBudget).has_value(); }

std::vector<std::string> launch_arguments(const std::filesystem::path& profile_dir) {
  // Port 0 lets the system choose a free port, so the port is known only from the file the browser
  // writes into this profile. The separate user data folder also keeps the start from being passed
  // on to a browser already running on another profile.
  return {"--no-first-run", "--no-default-browser-check", "--user-data-dir=" + profile_dir.string(),
          "--remote-debugging-port=0", "about:blank"};
}

// Each failure gives the same error, so a caller cannot tell a file that is missing from one that
// is incomplete or malformed.
base::Expected<std::pair<std::uint16_t, std::string>, BrowserBrokerError> read_devtools_active_port(
    const std::filesystem::path& profile_dir) {
  const BrowserBrokerError unready(BrowserBrokerError::ProfileUnready);
  const std::filesystem::path file = profile_dir / std::string(kDevToolsActivePortFile);
  // The browser writes this file, and the profile is its folder: no link is
  // followed, a FIFO cannot block the broker, and what is read is judged by
  // the open file itself.
  platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::unexpected(unready);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPortFileBytes) {
    return base::unexpected(unready);
  }
  std::string text;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has failed to deliver nothing but this one call; it is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(unready);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size seen by fstat is only a first check, as the browser may still be writing. Tested
    // after each read, the text never grows past 4096 + 1024 bytes.
    if (text.size() > kMaxPortFileBytes) return base::unexpected(unready);
  }
  if (!base::valid_utf8(text)) return base::unexpected(unready);

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Only the first two lines matter; later ones are ignored. "9222\n/devtools/browser/ab" gives
  // both, the second without needing a line end.
  while (!rest.empty() && lines.size() < 2) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // "9222\n" alone yields one line, so a file whose second line is not written yet is refused, not
  // half used.
  if (lines.size() < 2) return base::unexpected(unready);
  const auto port = parse_port(lines[0]);
  if (!port) return base::unexpected(unready);
  // The prefix is tested before trimming, so white space ahead of the path is refused while white
  // space after it is cut off below.
  if (lines[1].size() < kDevtoolsPrefix.size() || !lines[1].starts_with(kDevtoolsPrefix)) {
    return base::unexpected(unready);
  }
  return std::pair<std::uint16_t, std::string>(*port, std::string(base::trim(lines[1])));
}

// Ties the endpoint that answered to the profile that was launched: another browser on the same
// port would report a different path.
base::Expected<void, BrowserBrokerError> verify_session_identity(const AttestedSessionIdentity& identity,
                                                                 const CdpVersion& version) {
  const std::string_view product = version.browser;
  // The slash is part of the test and case counts: "Chrome/1.2" passes, "Chromium/1.2" and
  // "chrome/1.2" do not.
  if (!product.starts_with("Chrome/") && !product.starts_with("HeadlessChrome/")) {
    return base::unexpected(BrowserBrokerError(BrowserBrokerError::IdentityProductMismatch));
  }
  std::string_view path = identity.cdpWebsocketPath;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string expected = "ws://127.0.0.1:" + std::to_string(identity.cdpPort) + "/";
  expected.append(path);
  if (version.web_socket_debugger_url != expected) {
    return base::unexpected(BrowserBrokerError(BrowserBrokerError::IdentityEndpointMismatch));
  }
  return {};
}

std::optional<std::string> generate_session_profile_nonce() {
  // The result is 25 characters of letters and digits, which valid_profile_name accepts.
  auto hex = base::ids::random_hex(12);
  if (!hex) return std::nullopt;
  return "p" + *hex;
}

std::error_code remove_profile_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Other errors, such as a denied permission, reach the caller, and part of the folder may be
  // gone by then.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

base::Expected<AttestedSession, BrowserBrokerError> create_attested_session(const ChromiumDiscovery& discovery,
                                                                            BrowserProcessLauncher& launcher,
                                                                            CdpVersionProbe& probe,
                                                                            const std::filesystem::path& profile_root,
                                                                            std::string_view profile_name) {
  // Checked before the name is joined to the root and before the costly hashing, so a refused name
  // touches nothing on disk.
  if (!valid_profile_name(profile_name)) {
    return base::unexpected(BrowserBrokerError(BrowserBrokerError::ProfileUnready));
  }
  auto browser = discovery.discover();
  if (!browser) return base::unexpected(browser.error());

  const std::filesystem::path profile_dir = profile_root / std::string(profile_name);
  std::error_code ec;
  // A folder that already exists is no error here, yet a later failure removes it with its
  // contents. The name must therefore be a fresh one, not that of a profile in use.
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return base::unexpected(BrowserBrokerError(BrowserBrokerError::ProfileUnready));

  // A launch that does not become a session leaves no profile behind.
  auto fail = [&](BrowserBrokerError error) -> base::Expected<AttestedSession, BrowserBrokerError> {
    (void)remove_profile_folder(profile_dir);
    return base::unexpected(error);
  };

  // The hash may have taken long: a file replaced since is not the one
  // attested, and is not started.
  const BrowserBrokerError replaced(BrowserBrokerError::DiscoveryFailed);
  if (!executable_signing::still_same_file(browser->path, browser->file)) return fail(replaced);
  auto pid = launcher.launch(browser->path, launch_arguments(profile_dir));
  if (!pid) return fail(pid.error());
  // Defined only after the launch succeeded, because it uses the pid. The browser is ended before
  // its folder is removed; while running it could write new files into it.
  auto end_browser = [&](BrowserBrokerError error) {
    launcher.terminate(*pid);
    return fail(error);
  };

  // Whatever error the wait returns, the caller sees the profile as unready.
  if (!launcher.await_profile_ready(profile_dir)) {
    return end_browser(BrowserBrokerError::ProfileUnready);
  }
  auto port_file = read_devtools_active_port(profile_dir);
  if (!port_file) return end_browser(port_file.error());
  auto version = probe.fetch_version(port_file->first);
  if (!version) return end_browser(version.error());

  AttestedSession session;
  session.identity.executableSha256 = browser->sha256;
  session.identity.cdpWebsocketPath = std::move(port_file->second);
  session.identity.cdpPort = port_file->first;
  session.identity.profileDirName = std::string(profile_name);
  // The identity is filled in first because the check takes it as a whole; it leaves this function
  // only after passing.
  if (auto verified = verify_session_identity(session.identity, *version); !verified) {
    return end_browser(verified.error());
  }
  // Replaced between the check above and the start: what runs may not be
  // what was hashed.
  if (!executable_signing::still_same_file(browser->path, browser->file)) return end_browser(replaced);
  // No cleanup happens past this point: the running browser and its profile folder are now the
  // caller's to end and remove.
  session.pid = *pid;
  session.executable_path = std::move(browser->path);
  session.executable_file = browser->file;
  return session;
}

BrowserLaunches::Mark BrowserLaunches::begin() {
  // Launches that are over are dropped here, which keeps the list from growing with each launch.
  // The list holds weak references only, so the returned mark alone keeps a launch counted as in
  // flight.
  std::erase_if(launches_, [](const std::weak_ptr<std::atomic<bool>>& launch) { return launch.expired(); });
  auto mark = std::make_shared<std::atomic<bool>>(false);
  launches_.push_back(mark);
  return mark;
}

std::size_t BrowserLaunches::end_all() {
  std::size_t ended = 0;
  for (const std::weak_ptr<std::atomic<bool>>& launch : launches_) {
    // Only launches whose mark is still held count: of three begun with one already over, two are
    // marked and 2 is returned.
    if (auto mark = launch.lock()) {
      mark->store(true, std::memory_order_release);
      ++ended;
    }
  }
  // A marked launch never registers: nothing is left to mark later.
  launches_.clear();
  return ended;
}

// The handle is taken by value, so when no identifier can be made it is destroyed with this call.
// The profile folder is not removed then and stays the caller's concern.
std::optional<std::string> BrowserSessionRegistry::insert(std::unique_ptr<BrowserSessionHandle> handle,
                                                          std::filesystem::path profile_dir,
                                                          std::string executable_sha256) {
  std::optional<std::string> id;
  // A clash of 128 random bits does not happen; should it, a stored session
  // must still never be replaced.
  for (int attempt = 0; attempt < 4 && !id; ++attempt) {
    id = base::ids::random_id("sess_");
    if (!id) return std::nullopt;
    // Clearing the identifier sends the loop round again, up to four tries in all; a failing
    // entropy source ends it at once.
    if (sessions_.count(*id) != 0) id.reset();
  }
  if (!id) return std::nullopt;
  sessions_.emplace(*id, Record{std::move(handle), std::move(profile_dir), std::move(executable_sha256)});
  return id;
}

std::optional<BrowserCloseReport> BrowserSessionRegistry::close(const std::string& session_id) {
  // Taken out of the map before the slow work, so the session is unregistered whatever the
  // outcome, and a second close of it gives none. The node keeps the record alive until the report
  // is returned.
  auto node = sessions_.extract(session_id);
  if (node.empty()) return std::nullopt;
  Record& record = node.mapped();
  BrowserCloseReport report;
  // The browser is ended first so that it no longer writes into the folder being removed. The
  // removal is tried even if ending it failed; a record without a handle reports false.
  report.terminated = record.handle && record.handle->terminate_and_reap();
  if (const std::error_code ec = remover_(record.profile_dir); !ec) {
    report.profileRemoved = true;
  } else {
    // The report carries this fixed reason; the system's own error is not passed on.
    report.profileError = std::string(kProfileCleanupFailed);
  }
  return report;
}

std::vector<std::pair<std::string, BrowserCloseReport>> BrowserSessionRegistry::close_all() {
  // The identifiers are copied first because close takes entries out of the map, which would
  // invalidate an iteration over it.
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, record] : sessions_) ids.push_back(id);
  std::vector<std::pair<std::string, BrowserCloseReport>> reports;
  reports.reserve(ids.size());
  for (std::string& id : ids) {
    // Sessions are closed one after another, and each may use up its own stop budget: three
    // stubborn browsers can take 15 seconds or more.
    if (auto report = close(id)) reports.emplace_back(std::move(id), std::move(*report));
  }
  return reports;
}

}  // namespace broker::browser
