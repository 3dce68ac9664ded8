#pragma once
// An in-process broker for the benchmarks: the headless shell (no web view)
// with the broker state registered as the application's set-up step
// registers it, its root secret kept in memory. BrokerFixture adds, for the
// command benchmarks, no browser candidate and a CommandIndex over the
// chosen commands of the real table plus an empty task command, the bare
// task dispatch the others are compared with, and an empty command handed to
// the blocking pool, all in a temporary folder removed when the fixture goes.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "broker/command_table/command_list.hpp"
#include "broker/command_table/dispatch.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"

namespace bench_broker {

// The name the empty task command is dispatched under.
inline constexpr const char* kEmptyTaskCommand = "zorva_bench_empty_task_command";

inline boost::asio::awaitable<void> empty_task() { co_return; }

// The name of the empty command the dispatcher hands to the blocking pool.
inline constexpr const char* kEmptyBlockingCommand = "zorva_bench_empty_blocking_command";

inline void empty_job() {}

// The shell and the broker state kept in `state_dir`; the state goes
// before the shell.
struct BrokerShell {
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keys =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::unique_ptr<platform::shell::HeadlessShell> shell;
  std::shared_ptr<broker::commands::BrokerStateMutex> state;

  explicit BrokerShell(const std::filesystem::path& state_dir) {
    platform::shell::HeadlessShell::Options options;
    options.platform_paths = false;
    shell = std::make_unique<platform::shell::HeadlessShell>(platform::shell::ShellParts{}, std::move(options));
    auto built = broker::commands::build_shared_runtime_state(state_dir, std::nullopt, [keys = keys] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keys);
    });
    if (!built) std::abort();
    state = std::move(*built);
    shell->managed().manage(state);
  }
  ~BrokerShell() {
    state.reset();
    shell.reset();
  }
  BrokerShell(const BrokerShell&) = delete;
  BrokerShell& operator=(const BrokerShell&) = delete;
};

struct BrokerFixture {
  std::filesystem::path dir;
  std::optional<BrokerShell> broker;
  platform::shell::HeadlessShell* shell = nullptr;
  std::vector<broker::commands::CommandEntry> table;
  std::unique_ptr<broker::command_table::CommandIndex> index;

  // `names` are the entries of the real table to index.
  explicit BrokerFixture(std::initializer_list<std::string_view> names) {
    namespace commands = broker::commands;
    char pattern[] = "/tmp/zorva-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    broker.emplace(dir / "state");
    shell = broker->shell.get();
    broker->state->lock()->browser_sessions.set_candidates({});  // no browser candidate

    for (const auto& entry : broker::command_table::command_list()) {
      if (std::find(names.begin(), names.end(), entry.name) != names.end()) table.push_back(entry);
    }
    table.push_back(commands::as_task<&empty_task>(kEmptyTaskCommand, commands::FailureShape::reason));
    table.push_back(commands::on_blocking_pool<&empty_job>(kEmptyBlockingCommand, commands::FailureShape::reason));
    auto built = broker::command_table::CommandIndex::build(table);
    if (!built) std::abort();
    index = std::make_unique<broker::command_table::CommandIndex>(std::move(*built));
  }
  ~BrokerFixture() {
    broker.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BrokerFixture(const BrokerFixture&) = delete;
  BrokerFixture& operator=(const BrokerFixture&) = delete;
};

// The median of `samples`; 0 when there are none.
inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

}  // namespace bench_broker
