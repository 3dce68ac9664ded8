// Attested browser sessions: the port file and identity rules, discovery,
// and whole launches of the fake browser (tests/fixtures/fake_browser.cpp)
// through the production launcher and probe, each behaviour of a browser
// that must not become a session, and closing sessions.

#include "broker/executables/browser.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/browser/browser_service.hpp"
#include "harness/harness_client.hpp"
#include "platform/fs.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using broker::browser::BrowserBrokerError;
using zorva_test::TempDir;

// Discovery candidate, digest source and launched program in most tests below, so every comparison
// refers to one file.
const std::string kFakeBrowser = std::string(zorva_test::fixture_bin_dir()) + "/fake_browser";
// The DevTools path an attested launch must report. check_launches compares it whole, so it has to
// stay equal to what the fake browser puts in its port file.
const std::string kPath = "/devtools/browser/0b5e4f2c-6d1a-4f55-9a43-0c1d2e3f4a5b";

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and a
  // reader on the next line sees the whole text. Binary mode keeps the "\r\n" cases as written,
  // and truncation stops a shorter text from keeping the tail of a longer one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using zorva_test::read_whole_file;

std::string file_digest(const fs::path& path) {
  // Hashes the raw bytes and adds the "sha256:" prefix that discovery puts on its own digests, so
  // the two strings compare directly.
  const std::string bytes = read_whole_file(path);
  return "sha256:" + base::sha256_hex(bytes);
}

TEST(BrowserPortFile, AcceptsOnlyAPortAndADevtoolsPath) {
  struct Case {
    const char* text;
    int port;  // 0: refused
    const char* path;
  };
  // The accepted rows show the tolerance: a plus sign, blanks around the port, "\r\n" endings,
  // trailing blanks after the path, a third line, and no final newline. Port 65535 passes while 0,
  // 65536 and -1 are refused. The path must begin with "/devtools/" at the first column, so "
  // /devtools/browser" and "/devtools" both fail, as does a path with bytes that are not valid
  // UTF-8.
  const Case cases[] = {
      {"9222\n/devtools/browser/abc\n", 9222, "/devtools/browser/abc"},
      {"+9222\r\n/devtools/browser/abc\r\n", 9222, "/devtools/browser/abc"},
      {" 65535 \n/devtools/x  \nthird line\n", 65535, "/devtools/x"},
      {"9222\n/devtools/", 9222, "/devtools/"},
      {"0\n/devtools/browser/abc\n", 0, ""},
      {"65536\n/devtools/browser/abc\n", 0, ""},
      {"-1\n/devtools/browser/abc\n", 0, ""},
      {"92 22\n/devtools/browser/abc\n", 0, ""},
      {"9222\n", 0, ""},
      {"9222", 0, ""},
      {"9222\n/json/browser/abc\n", 0, ""},
      {"9222\n /devtools/browser\n", 0, ""},
      {"9222\n/devtools\n", 0, ""},
      {"9222\n/devtools/\xff\xfe\n", 0, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // One folder serves all the cases, each write replacing the text of the case before.
    write_text(dir.path() / "DevToolsActivePort", c.text);
    auto read = broker::browser::read_devtools_active_port(dir.path());
    if (c.port == 0) {
      // ASSERT leaves the test here, so error() is not called on a result that holds a value.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), BrowserBrokerError::ProfileUnready);
    } else {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->first, c.port);
      EXPECT_EQ(read->second, c.path);
    }
  }

  // Not a regular file of the profile: a link to a good file, a FIFO (which
  // must not block the broker), a folder, nothing.
  write_text(dir.path() / "good", "9222\n/devtools/browser/abc\n");
  // The file name is fixed, so each wrong kind of entry needs a profile folder of its own. The
  // last folder stays empty to cover a missing port file.
  TempDir link_dir, fifo_dir, folder_dir, empty_dir;
  fs::create_symlink(dir.path() / "good", link_dir.path() / "DevToolsActivePort");
  // Nothing ever opens the other end of this FIFO. A plain blocking open for reading would wait
  // forever, so a regression here shows up as a hung test and not as a failed expectation.
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "DevToolsActivePort").c_str(), 0600), 0);
  fs::create_directory(folder_dir.path() / "DevToolsActivePort");
  for (const fs::path& profile : {link_dir.path(), fifo_dir.path(), folder_dir.path(), empty_dir.path()}) {
    auto read = broker::browser::read_devtools_active_port(profile);
    EXPECT_FALSE(read) << profile;
  }
}

TEST(BrowserIdentity, ProductAndEndpointChecks) {
  // The digest is not a real one, and the first three cases still verify, so this check does not
  // depend on the digest's form.
  broker::browser::AttestedSessionIdentity identity{"sha256:x", "/devtools/browser/abc", 9222, "p1"};
  struct Case {
    const char* product;
    const char* url;
    std::optional<BrowserBrokerError::Kind> error;
  };
  const Case cases[] = {
      {"Chrome/120.0.0.0", "ws://127.0.0.1:9222/devtools/browser/abc", std::nullopt},
      {"HeadlessChrome/120.0.0.0", "ws://127.0.0.1:9222/devtools/browser/abc", std::nullopt},
      {"Chrome/", "ws://127.0.0.1:9222/devtools/browser/abc", std::nullopt},
      {"Chromium/120", "ws://127.0.0.1:9222/devtools/browser/abc", BrowserBrokerError::IdentityProductMismatch},
      {"Firefox/115.0", "ws://127.0.0.1:9222/devtools/browser/abc", BrowserBrokerError::IdentityProductMismatch},
      {"chrome/120", "ws://127.0.0.1:9222/devtools/browser/abc", BrowserBrokerError::IdentityProductMismatch},
      {"Chrome/120", "ws://localhost:9222/devtools/browser/abc", BrowserBrokerError::IdentityEndpointMismatch},
      {"Chrome/120", "ws://127.0.0.1:9223/devtools/browser/abc", BrowserBrokerError::IdentityEndpointMismatch},
      {"Chrome/120", "ws://127.0.0.1:9222/devtools/browser/abd", BrowserBrokerError::IdentityEndpointMismatch},
      {"Chrome/120", "ws://127.0.0.1:9222//devtools/browser/abc", BrowserBrokerError::IdentityEndpointMismatch},
      {"Chrome/120", "wss://127.0.0.1:9222/devtools/browser/abc", BrowserBrokerError::IdentityEndpointMismatch},
  };
  for (const Case& c : cases) {
    auto verified = broker::browser::verify_session_identity(identity, {c.product, c.url});
    if (!c.error) {
      EXPECT_TRUE(verified) << c.product << " " << c.url;
    } else {
      ASSERT_FALSE(verified) << c.product << " " << c.url;
      EXPECT_EQ(verified.error(), *c.error) << c.product << " " << c.url;
    }
  }
}

TEST(BrowserDiscovery, FirstReadableRegularCandidateWithItsDigest) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(kFakeBrowser, dir.path() / "link");
  // Order matters: the missing file and the folder are skipped, the link is followed to a regular
  // file, and "/usr/bin/true" must not be reached although it comes from the same list.
  const broker::browser::LinuxChromiumDiscovery discovery(
      {dir.path() / "missing", dir.path() / "folder", dir.path() / "link", "/usr/bin/true"});
  auto found = discovery.discover();
  ASSERT_TRUE(found);
  // The reported path is the link's target, not the link, so the later start does not go through a
  // name that can be pointed elsewhere.
  EXPECT_EQ(found->path, fs::canonical(kFakeBrowser).string());
  EXPECT_EQ(found->sha256, file_digest(kFakeBrowser));

  auto none = broker::browser::LinuxChromiumDiscovery({dir.path() / "missing", dir.path() / "folder"}).discover();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason(), "browser_discovery_failed");

  // Since the first usable candidate wins, the order of this default list is also the order of
  // preference, and the comparison fixes both.
  EXPECT_EQ(broker::browser::LinuxChromiumDiscovery().candidates(),
            (std::vector<fs::path>{"/opt/google/chrome/chrome", "/opt/google/chrome-beta/chrome",
                                   "/opt/google/chrome-unstable/chrome", "/opt/google/chrome-canary/chrome",
                                   "/usr/lib/chromium/chromium"}));
}

// The fake browser's behaviour and record files, named in this process's
// environment, which the launcher hands to the browsers it starts.
class FakeBrowserEnv {
 public:
  // setenv copies its arguments, so the temporary strings may go away at once. The variables are
  // process-wide, so two of these objects must not be alive together: the second would redirect
  // the first, and whichever ended first would unset both.
  FakeBrowserEnv() {
    ::setenv("FAKE_BROWSER_BEHAVIOUR", behaviour().c_str(), 1);
    ::setenv("FAKE_BROWSER_RECORD", record().c_str(), 1);
  }
  ~FakeBrowserEnv() {
    ::unsetenv("FAKE_BROWSER_BEHAVIOUR");
    ::unsetenv("FAKE_BROWSER_RECORD");
  }
  // Call this before each launch. Deleting the old record means that whatever is read afterwards
  // came from the new browser, and that a missing record proves none was started. Removing a
  // record that does not exist is no error.
  void set(const std::string& mode) {
    write_text(behaviour(), mode + "\n");
    fs::remove(record());
  }
  fs::path behaviour() const { return dir_.path() / "behaviour"; }
  fs::path record() const { return dir_.path() / "record"; }
  fs::path profiles() const { return dir_.path() / "profiles"; }
  // The record's lines that start with `prefix`, without it.
  std::vector<std::string> recorded(const std::string& prefix) const {
    // An empty prefix returns the whole record in order. With "pid ", the line "pid 4321" gives
    // "4321".
    std::vector<std::string> out;
    std::istringstream in(read_whole_file(record()));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  pid_t recorded_pid(const std::string& what) const {
    // The added space keeps "pid" from matching a longer word. The last matching line counts, and
    // -1 means there was none, so callers must check the result before treating it as a process.
    auto lines = recorded(what + " ");
    return lines.empty() ? -1 : static_cast<pid_t>(std::stol(lines.back()));
  }

 private:
  TempDir dir_;
};

broker::browser::LinuxChromiumDiscovery fake_discovery() {
  return broker::browser::LinuxChromiumDiscovery({kFakeBrowser});
}

struct LaunchCase {
  const char* behaviour;
  std::optional<std::string_view> reason;  // none: attested
};

// Launches the fake browser in each behaviour: an attested one is a live
// child with the five arguments; any other is ended and leaves no profile.
void check_launches(std::initializer_list<LaunchCase> cases) {
  FakeBrowserEnv env;
  const auto discovery = fake_discovery();
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.behaviour);
    env.set(c.behaviour);
    // A browser that never writes its port file is given up on after 3
    // seconds here (the production launcher waits 20 s).
    // One that exits at once gets a long budget, so noticing its exit is
    // told apart from running the polls out even on a loaded machine.
    const bool silent = std::string_view(c.behaviour) == "no_port";
    const bool exits = std::string_view(c.behaviour) == "exit_at_once";
    // Launcher and probe are new for every case, so no child or state is carried from one
    // behaviour to the next.
    broker::commands::StdBrowserLauncher launcher(silent ? 1500 : exits ? 30000 : 5000);
    broker::commands::LoopbackCdpProbe probe;
    const auto started = std::chrono::steady_clock::now();
    auto session = broker::browser::create_attested_session(discovery, launcher, probe, env.profiles(), "p1");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const pid_t pid = env.recorded_pid("pid");
    // Catches the -1 of a browser that recorded nothing, and says how the launch ended. In a
    // helper, ASSERT returns from the helper only: the remaining behaviours of this list are
    // skipped.
    ASSERT_GT(pid, 1) << (session ? std::string("attested") : std::string(session.error().reason()));
    if (!c.reason) {
      ASSERT_TRUE(session) << session.error().reason();
      // The browser wrote this number itself, so equality shows that the session refers to the
      // browser process and not to something in between.
      EXPECT_EQ(session->pid, pid);
      EXPECT_EQ(session->identity.executableSha256, file_digest(kFakeBrowser));
      EXPECT_EQ(session->identity.cdpWebsocketPath, kPath);
      // The browser is started with "--remote-debugging-port=0", which lets it choose a port. The
      // session must therefore carry the port that was really opened, not the 0 from the command
      // line.
      EXPECT_NE(session->identity.cdpPort, 0);
      EXPECT_EQ(session->identity.profileDirName, "p1");
      // Comparing the complete record checks the arguments, their order, that no others were
      // passed, and that just one browser wrote to it.
      EXPECT_EQ(env.recorded(""),
                (std::vector<std::string>{"--no-first-run", "--no-default-browser-check",
                                          "--user-data-dir=" + (env.profiles() / "p1").string(),
                                          "--remote-debugging-port=0", "about:blank", "pid " + std::to_string(pid)}));
      EXPECT_TRUE(fs::is_directory(env.profiles() / "p1"));
      // Taking the handle makes this test responsible for the child. It is ended before the folder
      // is deleted, so a running browser cannot write into the profile during removal, and "p1" is
      // free for the next case.
      auto handle = launcher.take(pid);
      ASSERT_TRUE(handle);
      EXPECT_TRUE(handle->terminate_and_reap());
      fs::remove_all(env.profiles() / "p1");
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().reason(), *c.reason);
      // Checked with no waiting, so the browser must already have been ended when
      // create_attested_session returns its error.
      EXPECT_FALSE(platform::process::is_alive(pid));
      EXPECT_FALSE(fs::exists(env.profiles() / "p1"));
    }
    // A browser that exits at once is not waited for until the polls run out.
    if (std::string_view(c.behaviour) == "exit_at_once") {
      EXPECT_LT(elapsed, std::chrono::seconds(15));
    }
  }
}

TEST(BrowserAttestedLaunch, ChromeAnsweringForItsOwnEndpointBecomesASession) {
  check_launches({{"ok", std::nullopt},
                  {"headless", std::nullopt},
                  {"late_port 300", std::nullopt},
                  {"error_status", std::nullopt}});
}

TEST(BrowserAttestedLaunch, BrowsersWithoutAUsablePortFileAreEnded) {
  // All four share one reason because they fail at the port file, before there is an endpoint to
  // probe.
  check_launches({{"no_port", "browser_profile_unready"},
                  {"exit_at_once", "browser_profile_unready"},
                  {"port_zero", "browser_profile_unready"},
                  {"bad_path", "browser_profile_unready"}});
}

TEST(BrowserAttestedLaunch, BrowsersFailingTheProbeOrTheIdentityAreEnded) {
  // These get past the port file, so the reason tells the two later steps apart: a probe that gets
  // no usable answer, and an answer that does not match the identity.
  check_launches({{"other_product", "browser_identity_product_mismatch"},
                  {"localhost_url", "browser_identity_endpoint_mismatch"},
                  {"huge_body", "browser_cdp_probe_failed"},
                  {"silence", "browser_cdp_probe_failed"}});
}

TEST(BrowserAttestedLaunch, RefusedBeforeAnyLaunch) {
  FakeBrowserEnv env;
  env.set("ok");
  broker::commands::StdBrowserLauncher launcher(250);
  broker::commands::LoopbackCdpProbe probe;
  // The name becomes a folder under the profiles folder, so an empty name, a slash, a blank, ".."
  // and a name of 129 characters are all refused before a path is made from them.
  const std::vector<std::string> names = {"", "p/../x", "p x", "..", std::string(129, 'p')};
  for (const std::string& name : names) {
    auto refused = broker::browser::create_attested_session(fake_discovery(), launcher, probe, env.profiles(), name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason(), "browser_profile_unready");
  }
  // The only candidate lies in a folder that does not exist, so the profile name is valid here and
  // discovery is what fails.
  const broker::browser::LinuxChromiumDiscovery nothing({env.profiles() / "none"});
  auto undiscovered = broker::browser::create_attested_session(nothing, launcher, probe, env.profiles(), "p1");
  ASSERT_FALSE(undiscovered);
  EXPECT_EQ(undiscovered.error().reason(), "browser_discovery_failed");
  // Not even the parent folder was made: both the name check and discovery come before anything is
  // written to disk.
  EXPECT_FALSE(fs::exists(env.profiles()));
  EXPECT_FALSE(fs::exists(env.record()));  // nothing was started
}

// Discovers as the Linux discovery does, then replaces the file it found
// (same bytes, another file), as an update between the hash and the start
// would.
class ReplacingDiscovery final : public broker::browser::ChromiumDiscovery {
 public:
  explicit ReplacingDiscovery(fs::path file) : file_(std::move(file)) {}
  base::Expected<broker::browser::DiscoveredBrowser, BrowserBrokerError> discover() const override {
    // Discovery has to finish first, so that the result describes the old file while the path
    // already leads to the new one.
    auto found = broker::browser::LinuxChromiumDiscovery({file_}).discover();
    fs::copy_file(file_, file_.string() + ".new");
    // A rename puts a different file under the same name. Copying over the old file would keep its
    // identity and would not exercise the check.
    fs::rename(file_.string() + ".new", file_);
    return found;
  }

 private:
  fs::path file_;
};

TEST(BrowserAttestedLaunch, AnExecutableReplacedAfterItsHashIsNotStarted) {
  FakeBrowserEnv env;
  env.set("ok");
  TempDir installed;
  const fs::path chrome = installed.path() / "chrome";
  // The replacement renames over this file, so the test works on a copy and leaves the shared
  // fixture as it is.
  fs::copy_file(kFakeBrowser, chrome);
  broker::commands::StdBrowserLauncher launcher(2500);
  broker::commands::LoopbackCdpProbe probe;
  auto refused =
      broker::browser::create_attested_session(ReplacingDiscovery(chrome), launcher, probe, env.profiles(), "p1");
  ASSERT_FALSE(refused);
  // The bytes, and so the digest, are the same before and after the swap. Only a comparison of the
  // file itself can lead to this refusal.
  EXPECT_EQ(refused.error().reason(), "browser_discovery_failed");
  EXPECT_FALSE(fs::exists(env.record()));  // nothing was started
  EXPECT_FALSE(fs::exists(env.profiles() / "p1"));

  // Left alone, the same file is attested, with the file that was hashed.
  auto attested = broker::browser::create_attested_session(broker::browser::LinuxChromiumDiscovery({chrome}), launcher,
                                                           probe, env.profiles(), "p2");
  ASSERT_TRUE(attested) << attested.error().reason();
  EXPECT_EQ(attested->executable_path, fs::canonical(chrome).string());
  // The session keeps the identity of the hashed file, which lets later code ask whether the path
  // still leads to it.
  EXPECT_TRUE(broker::executable_signing::still_same_file(attested->executable_path, attested->executable_file));
  auto handle = launcher.take(attested->pid);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->terminate_and_reap());
}

// A registered session of the fake browser in `mode`.
std::string register_fake(FakeBrowserEnv& env, broker::browser::BrowserSessionRegistry& registry,
                          const std::string& mode, const std::string& name) {
  env.set(mode);
  broker::commands::StdBrowserLauncher launcher(2500);
  broker::commands::LoopbackCdpProbe probe;
  auto session = broker::browser::create_attested_session(fake_discovery(), launcher, probe, env.profiles(), name);
  // An empty string stands for a failed launch or a failed insert. Callers must check for it
  // before using the identifier.
  if (!session) return "";
  // The launcher is local to this function, so the child's handle is moved from it into the
  // registry, which ends the browser and removes this profile folder on close.
  auto id = registry.insert(launcher.take(session->pid), env.profiles() / name, session->identity.executableSha256);
  return id.value_or("");
}

std::string close_report_json(const broker::browser::BrowserCloseReport& report) { return base::json::to_json(report); }

TEST(BrowserSessionRegistry, CloseEndsTheWholeGroupAndRemovesTheProfileOnce) {
  FakeBrowserEnv env;
  broker::browser::BrowserSessionRegistry registry;
  const std::string id = register_fake(env, registry, "leave_child", "p1");
  // "sess_" is 5 characters, which leaves 32 for the generated part.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("sess_"));
  const pid_t browser = env.recorded_pid("pid");
  const pid_t child = env.recorded_pid("child");
  // The child must be seen alive first, or its absence later would prove nothing about close.
  ASSERT_TRUE(platform::process::is_alive(child));

  auto report = registry.close(id);
  ASSERT_TRUE(report);
  EXPECT_EQ(close_report_json(*report), R"({"terminated":true,"profileRemoved":true})");
  EXPECT_FALSE(platform::process::is_alive(browser));
  // The child left in the browser's group is ended with it (it was
  // re-parented, so it may linger only as a zombie of its new parent).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // In "4321 (name) S 1 ..." the state follows the name, which may itself contain blanks and
  // parentheses. So the last ")" is searched for and the character two places on is read, here
  // "S". Text that is empty or cut short counts as 'X', gone.
  auto state_of = [](pid_t pid) {
    const std::string text = zorva_test::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? 'X' : text[paren + 2];
  };
  // The registry can reap only its own child, the browser. The grandchild dies on its own time
  // after the signal, so its state is polled and not checked once.
  while (state_of(child) != 'X' && state_of(child) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state_of(child) == 'X' || state_of(child) == 'Z');
  EXPECT_FALSE(fs::exists(env.profiles() / "p1"));
  EXPECT_FALSE(registry.close(id));  // a second close finds nothing
  EXPECT_EQ(registry.size(), 0u);
}

TEST(BrowserSessionRegistry, ProfileAlreadyGoneAndATermIgnoringBrowser) {
  FakeBrowserEnv env;
  broker::browser::BrowserSessionRegistry registry;
  const std::string id = register_fake(env, registry, "ignore_term", "p1");
  ASSERT_FALSE(id.empty());
  const pid_t browser = env.recorded_pid("pid");
  // A folder that is already missing must count as removed, so close still reports success with no
  // profileError.
  fs::remove_all(env.profiles() / "p1");
  auto report = registry.close(id);  // SIGTERM is ignored: SIGKILL after 5 s
  ASSERT_TRUE(report);
  EXPECT_EQ(close_report_json(*report), R"({"terminated":true,"profileRemoved":true})");
  EXPECT_FALSE(platform::process::is_alive(browser));
}

TEST(BrowserSessionRegistry, CloseAllReportsEverySessionAndAFailedProfileRemoval) {
  FakeBrowserEnv env;
  broker::browser::BrowserSessionRegistry registry;
  const std::string first = register_fake(env, registry, "ok", "p1");
  // Must be read before the second registration, whose set() deletes this record.
  const pid_t first_pid = env.recorded_pid("pid");
  const std::string second = register_fake(env, registry, "ok", "p2");
  const pid_t second_pid = env.recorded_pid("pid");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const fs::path kept = env.profiles() / "p2";
  // Only the second profile fails; the first still goes through the real removal. The comparison
  // works because register_fake builds the folder path in the same way as `kept`. Both returns
  // need the same type, or the lambda's return type cannot be deduced.
  registry.set_profile_remover([&](const fs::path& dir) {
    if (dir == kept) return std::make_error_code(std::errc::permission_denied);
    return broker::browser::remove_profile_folder(dir);
  });

  auto reports = registry.close_all();
  ASSERT_EQ(reports.size(), 2u);
  // Identifiers are generated, so it is not known which session is reported first. Looking the
  // reports up by identifier avoids relying on registration order.
  std::map<std::string, std::string> by_id;
  for (const auto& [id, report] : reports) by_id[id] = close_report_json(report);
  EXPECT_EQ(by_id[first], R"({"terminated":true,"profileRemoved":true})");
  // The two outcomes are independent: the browser counts as terminated even though its folder
  // stayed, and the failure is named in an extra field.
  EXPECT_EQ(by_id[second],
            R"({"terminated":true,"profileRemoved":false,"profileError":"browser_profile_cleanup_failed"})");
  EXPECT_LT(reports[0].first, reports[1].first);  // identifier order
  // A failed removal does not keep the session registered, so the close_all below has nothing to
  // retry and returns an empty list.
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(platform::process::is_alive(first_pid));
  EXPECT_FALSE(platform::process::is_alive(second_pid));
  EXPECT_TRUE(registry.close_all().empty());
}

}  // namespace
