// The daemon table: project keys, the loopback test, home folders, leases
// with their heartbeat, and closing a project's proxy connections.

#include "kavri_daemon/daemon.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using kavri_daemon::Daemon;
using kavri_daemon::KavriDaemons;
using kavri_daemon::Lease;

// Opening a folder that doesn't exist sets the error code instead of throwing, so the result is
// empty both for an empty folder and for a missing one. The order is whatever the file system
// gives.
std::vector<fs::path> kavri_daemon_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

// Waits up to 5 s for `ready`.
template <class F>
bool kavri_daemon_eventually(F ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts.
  return ready();
}

// The key is "pd_" and the first 32 hex digits of the SHA-256 of the root's text, 3 + 32 = 35
// characters. The same text has to give the same key on every call, because the tables are looked
// up by it.
TEST(KavriProjectKey, HashesTheRootTextWithReplacementForBadBytes) {
  const std::string key = kavri_daemon::project_key("/work/repo");
  EXPECT_EQ(key.size(), 35u);
  EXPECT_EQ(key.rfind("pd_", 0), 0u);
  EXPECT_EQ(key, kavri_daemon::project_key("/work/repo"));
  // The text is hashed as given, without normalizing the path: a trailing slash alone makes
  // another key for the same folder.
  EXPECT_NE(key, kavri_daemon::project_key("/work/repo/"));
  // SHA-256("/") begins 8a5edab282632443219e051e4ade2d1d.
  EXPECT_EQ(kavri_daemon::project_key("/"), "pd_8a5edab282632443219e051e4ade2d1d");
  // Different invalid bytes become the same U+FFFD, so the keys meet.
  EXPECT_EQ(kavri_daemon::project_key(std::string("/r\xff")), kavri_daemon::project_key(std::string("/r\xfe")));
  // EF BF BD is the UTF-8 form of U+FFFD itself, so a root that really contains that character
  // shares the key too.
  EXPECT_EQ(kavri_daemon::project_key(std::string("/r\xff")), kavri_daemon::project_key(std::string("/r\xEF\xBF\xBD")));
}

TEST(KavriLoopback, OnlyLoopbackAddressesWithAPortMakeAnEndpoint) {
  struct Row {
    std::string listen;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {"127.0.0.2:5000", "ws://127.0.0.2:5000/ws"},
      {"127.0.0.1:65535", "ws://127.0.0.1:65535/ws"},
      {"[::1]:5000", "ws://[::1]:5000/ws"},
      {"[0:0:0:0:0:0:0:1]:80", "ws://[::1]:80/ws"},
      {"0.0.0.0:5000", std::nullopt},
      {"192.168.1.2:5000", std::nullopt},
      {"[::ffff:127.0.0.1]:5000", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"localhost:5000", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1:5000", std::nullopt},
      {"127.1:5000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(kavri_daemon::loopback_ws_url(row.listen), row.url) << row.listen;
}

TEST(KavriRandomId, HexDigitsAfterThePrefixAndAFailureWithoutEntropy) {
  auto a = kavri_daemon::random_id("pc_");
  auto b = kavri_daemon::random_id("pc_");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 35u);
  EXPECT_NE(*a, *b);
  // The search starts at index 3 to skip the prefix; an upper-case digit would fail here as well.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  base::random::set_failure_for_testing(true);
  auto failed = kavri_daemon::random_id("si_");
  // Switched back before the assertions, because a failing ASSERT leaves the test at once and
  // later tests would still run without entropy.
  base::random::set_failure_for_testing(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kavri_daemon::KavriFailure::make("start_failed", "The app couldn't make a connection id."));
}

TEST(KavriUserHome, OnlyAnAbsoluteHome) {
  const char* saved = std::getenv("HOME");
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::string kept = saved ? saved : "";
  ::setenv("HOME", "relative/home", 1);
  // Each result is taken while its HOME is in force and judged only after the last change, so a
  // failing ASSERT can't cut the sequence short.
  auto relative = kavri_daemon::user_home();
  ::unsetenv("HOME");
  auto unset = kavri_daemon::user_home();
  ::setenv("HOME", "/home/someone", 1);
  auto absolute = kavri_daemon::user_home();
  if (saved) ::setenv("HOME", kept.c_str(), 1);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, "runtime_missing");
  EXPECT_EQ(relative.error().message, "The app couldn't find your home folder.");
  EXPECT_FALSE(unset);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, fs::path("/home/someone"));
}

class KavriTable : public ::testing::Test {
 protected:
  // Takes a real lease, so building a daemon also puts a file in `clients`. Every daemon made here
  // has the same root and password; tests tell them apart by map key, listen address and clients
  // folder.
  Daemon daemon(const fs::path& clients, std::string listen = "127.0.0.1:4000",
                std::chrono::milliseconds period = Lease::kHeartbeatPeriod) {
    auto lease = Lease::hold(clients, runtime_.executor(), period);
    EXPECT_TRUE(lease);
    return Daemon{dir_.path() / "project", std::move(listen), base::SecretBytes::from_string("PW"), clients,
                  std::move(*lease)};
  }
  // Registers a connection without any socket. The map entry and the caller share one queue, so a
  // test can still read what was sent to it after the entry is gone. Ids must be unique within a
  // test: emplace ignores a second entry under the same id, and the returned queue would then
  // belong to no connection.
  kavri_daemon::proxy::OutboundSender connect(const std::string& id, const std::string& key) {
    auto queue = std::make_shared<kavri_daemon::proxy::OutboundQueue>();
    table_.with_connections([&](auto& map) { map.emplace(id, kavri_daemon::Connection{key, queue}); });
    return queue;
  }
  std::size_t connection_count() {
    return table_.with_connections([](auto& map) { return map.size(); });
  }

  // Members are destroyed in reverse order: the table with its leases goes first, while the
  // temporary folder and the executor that the leases were given still exist.
  base::Runtime runtime_{base::Runtime::Options{.worker_threads = 2}};
  zorva_test::TempDir dir_;
  KavriDaemons table_;
};

TEST_F(KavriTable, LeaseIsWrittenRefreshedAndDeletedOnRelease) {
  const fs::path clients = dir_.path() / "runtime" / "clients";
  std::optional<Lease> lease;
  {
    auto held = Lease::hold(clients, runtime_.executor(), std::chrono::milliseconds(50));
    ASSERT_TRUE(held);
    // The moved-from result is destroyed at the closing brace. Its end must not delete the file,
    // which the exists check below confirms.
    lease.emplace(std::move(*held));
  }
  const std::string name = lease->path().filename().string();
  const std::string prefix = "desktop-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u);
  // The random part is 32 characters: with pid 4321 the prefix "desktop-4321-" has 13, so the
  // whole name has 45.
  EXPECT_EQ(name.size(), prefix.size() + 32);
  EXPECT_TRUE(fs::exists(lease->path()));
  EXPECT_EQ(fs::file_size(lease->path()), 0u);

  // Someone deletes the file, then the whole folder: the next beat brings
  // both back.
  fs::remove(lease->path());
  EXPECT_TRUE(kavri_daemon_eventually([&] { return fs::exists(lease->path()); }));
  fs::remove_all(clients);
  EXPECT_TRUE(kavri_daemon_eventually([&] { return fs::exists(lease->path()); }));

  // A second lease of this process: same prefix, another random part.
  auto other = Lease::hold(clients, runtime_.executor());
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), lease->path());
  EXPECT_EQ(other->path().filename().string().rfind(prefix, 0), 0u);

  // Copied, since the lease and its path are gone after the reset.
  const fs::path path = lease->path();
  lease.reset();
  EXPECT_FALSE(fs::exists(path));
  // Stopped: no later beat brings it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The 150 ms wait spans three of the 50 ms periods, so a heartbeat that outlived the lease would
  // have written the file again by now.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(KavriTable, LeaseInAnUnwritableFolderFails) {
  const fs::path blocked = dir_.path() / "blocked";
  std::ofstream(blocked).put('x');  // a file where the folder would go
  // A regular file in the middle of the path makes folder creation fail for every user, while
  // missing write permission would not stop a test run as root.
  auto lease = Lease::hold(blocked / "clients", runtime_.executor());
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), kavri_daemon::KavriFailure::make(
                               "start_failed", "The app couldn't register with the project's agent runtime."));
}

TEST_F(KavriTable, RootHomeAndEndpointOfRegisteredDaemons) {
  const std::string key = kavri_daemon::project_key(dir_.path() / "project");
  table_.with_daemons([&](auto& map) {
    map.emplace(key, daemon(dir_.path() / "a" / "clients", "[::1]:4100"));
    map.emplace("pd_other", daemon(dir_.path() / "b" / "Clients", "0.0.0.0:4100"));
  });
  ASSERT_TRUE(table_.project_root(key));
  EXPECT_EQ(*table_.project_root(key), dir_.path() / "project");
  auto missing = table_.project_root("pd_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            kavri_daemon::KavriFailure::make("not_found", "That project isn't open in Tamsel on this machine."));

  // Home is the sibling of the clients folder: ".../a/clients" gives ".../a/home". This holds only
  // when the last path part is exactly "clients".
  EXPECT_EQ(table_.home(key), dir_.path() / "a" / "home");
  EXPECT_EQ(table_.home("pd_other"), std::nullopt);  // "Clients" is not "clients"
  EXPECT_EQ(table_.home("pd_missing"), std::nullopt);

  auto endpoint = table_.endpoint(key);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->url, "ws://[::1]:4100/ws");
  EXPECT_EQ(endpoint->password.view(), "PW");
  EXPECT_FALSE(table_.endpoint("pd_other"));
}

TEST_F(KavriTable, ClosingConnectionsTouchesOnlyThatProjectAndForgetAllReleasesLeases) {
  const fs::path clients_a = dir_.path() / "a" / "clients";
  const fs::path clients_b = dir_.path() / "b" / "clients";
  table_.with_daemons([&](auto& map) {
    map.emplace("pd_a", daemon(clients_a));
    map.emplace("pd_b", daemon(clients_b));
  });
  auto a1 = connect("pc_1", "pd_a");
  auto a2 = connect("pc_2", "pd_a");
  auto b1 = connect("pc_3", "pd_b");
  a2->close_receiver();  // its task has already ended

  table_.close_connections("pd_none", "nothing");
  EXPECT_EQ(connection_count(), 3u);

  table_.close_connections("pd_a", "the runtime restarted");
  // Both "pd_a" entries leave the table, 3 - 2 = 1, including the one whose receiver was already
  // closed: a queue that no longer takes messages must not keep its entry alive or stop the others
  // from being closed.
  EXPECT_EQ(connection_count(), 1u);
  const auto closed = a1->try_receive();
  ASSERT_TRUE(closed);
  // 1001 is the WebSocket status "going away"; the caller's text travels as the close reason.
  EXPECT_EQ(std::get<kavri_daemon::proxy::Close>(*closed), (kavri_daemon::proxy::Close{1001, "the runtime restarted"}));
  EXPECT_FALSE(b1->try_receive());

  ASSERT_EQ(kavri_daemon_files_in(clients_a).size(), 1u);
  // Unlike close_connections, this drops the daemons as well, and with them the leases, whose
  // files disappear from both clients folders.
  table_.forget_all("signed out of the agents");
  EXPECT_TRUE(kavri_daemon_files_in(clients_a).empty());
  EXPECT_TRUE(kavri_daemon_files_in(clients_b).empty());
  EXPECT_FALSE(table_.project_root("pd_a"));
  EXPECT_EQ(connection_count(), 0u);
  const auto forgotten = b1->try_receive();
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(std::get<kavri_daemon::proxy::Close>(*forgotten).reason, "signed out of the agents");

  table_.forget_all("again");  // empty: nothing happens
  EXPECT_EQ(connection_count(), 0u);
}

TEST_F(KavriTable, ALockStaysUsableAfterAHolderThrew) {
  EXPECT_THROW(table_.with_daemons([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_THROW(table_.with_connections([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  // If a throwing holder had left the lock taken, this call would never get in. The exception has
  // to reach the caller and release the lock on its way.
  table_.with_daemons([&](auto& map) { map.emplace("pd_a", daemon(dir_.path() / "clients")); });
  EXPECT_TRUE(table_.project_root("pd_a"));
  EXPECT_EQ(connection_count(), 0u);
}

}  // namespace
