/*
 * Asks kavri_lanes::endpoint_for for a repository the broker can't resolve while the daemon map
 * holds an entry for another project. The shared state and the daemon map are both handed to a
 * headless shell, which is all that the lookup receives besides the handle. It runs twice, before
 * and after a repository set-up context is put into the state, and must give the same error both
 * times.
 */
#include "kavri_lanes/lanes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "broker/core/runtime_state.hpp"
#include "kavri_daemon/daemon.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

TEST(KavriLaneEndpoint, AHandleTheBrokerCannotResolveIsUnavailableWhileAnotherProjectsDaemonRuns) {
  zorva_test::TempDir dir;
  platform::shell::HeadlessShell::Options options;
  options.platform_paths = false;
  platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, std::move(options));
  auto state = broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, [] {
    return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>();
  });
  ASSERT_TRUE(state);
  ASSERT_TRUE(shell.managed().manage(*state));
  auto daemons = std::make_shared<kavri_daemon::KavriDaemons>();
  ASSERT_TRUE(shell.managed().manage(daemons));

  const fs::path other_root = dir.path() / "other-project";
  fs::create_directories(other_root);
  // The lease is moved into the map entry below, so the entry owns it from then on.
  auto lease = kavri_daemon::Lease::hold(dir.path() / "daemon" / "clients", shell.runtime().executor());
  ASSERT_TRUE(lease);
  // An entry under another project's key, with a complete address and password: a lookup that fell
  // back on whichever daemon it found would succeed here.
  daemons->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
    map.emplace(kavri_daemon::project_key(other_root),
                kavri_daemon::Daemon{other_root, "127.0.0.1:4321", base::SecretBytes::from_string("pw"),
                                     dir.path() / "daemon" / "clients", std::move(*lease)});
  });

  auto lookup = [&shell]() -> boost::asio::awaitable<base::Expected<kavri_lanes::reader::Endpoint, std::string>> {
    co_return co_await kavri_lanes::endpoint_for(shell, "repo-1");
  };
  // No repository set-up context, then a context that knows no such handle.
  auto without_context = shell.runtime().block_on(lookup());
  ASSERT_FALSE(without_context);
  EXPECT_EQ(without_context.error(), kavri_lanes::kRepositoryUnavailable);
  {
    // The lock is released at the end of this scope, before block_on runs the lookup, so a lookup
    // that reads the state isn't kept waiting by its own caller.
    auto guard = (*state)->lock();
    guard->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  }
  auto unknown = shell.runtime().block_on(lookup());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kavri_lanes::kRepositoryUnavailable);
}

}  // namespace
