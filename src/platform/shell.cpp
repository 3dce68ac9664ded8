/*
 * Holds the behaviour that shells share: routing of page calls, the set-up step, teardown, and
 * defaults for virtual functions that a derived shell may override. deliver passes a call to the
 * built-in shell commands, to the held queue or to the application's handler. run_setup_step opens
 * and closes the period in which calls are held, then feeds them through deliver again. That state
 * has no lock, so both functions belong on the main thread.
 */
#include "platform/shell.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "platform/shell_commands.hpp"

namespace platform::shell {

namespace {

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

}  // namespace

ManagedState::~ManagedState() {
  // One at a time, newest first, each outside the lock: a destructor may
  // still look another managed object up.
  for (;;) {
    std::shared_ptr<void> last;
    {
      std::unique_lock lock(mutex_);
      if (entries_.empty()) break;
      last = std::move(entries_.back().object);
      // The entry goes before its object dies, so a lookup from that destructor gets null for its
      // own type but still finds objects registered earlier.
      entries_.pop_back();
    }
    last.reset();
  }
}

std::vector<std::type_index> ManagedState::types() const {
  std::shared_lock lock(mutex_);
  std::vector<std::type_index> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.type);
  return out;
}

void Resolver::reject_text(std::string_view message) { reject(json_string(message)); }

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not found");
  return json_string(text);
}

Shell::Shell(ShellParts parts)
    : config_(std::move(parts.config)), setup_(std::move(parts.setup)), commands_(std::move(parts.commands)) {}

// The derived part is already destroyed here, so this only covers a shell whose own destructor did
// not stop the runtime.
Shell::~Shell() { stop_runtime(); }

base::Runtime& Shell::runtime() {
  // Threads racing for the first use wait for one construction; if it throws, the next call tries
  // again.
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<base::Runtime>(); });
  return *runtime_;
}

void Shell::stop_runtime() {
  // A runtime that was never used has nothing to stop. A stopped runtime
  // stays in place (shut down), so late lookups never find it missing.
  if (runtime_) runtime_->shutdown();
}

std::uint64_t Shell::add_listener(const CallingWindow& /*window*/, std::string_view /*event*/) {
  // Shared by all shells in the process, so ids start at 1 and do not repeat between shells.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

void Shell::remove_listener(const CallingWindow& /*window*/, std::string_view /*event*/, std::uint64_t /*id*/) {}

std::optional<base::Expected<nlohmann::json, std::string>> Shell::window_command(const CallingWindow& /*window*/,
                                                                                 std::string_view /*area*/,
                                                                                 std::string_view /*command*/,
                                                                                 const nlohmann::json& /*args*/) {
  return std::nullopt;
}

base::Expected<void, std::string> Shell::open_outside_window(OutsideWindowConfig /*config*/) {
  return base::unexpected(std::string("this shell shows no outside pages"));
}

bool Shell::has_window(std::string_view /*label*/) { return false; }

bool Shell::focus_window(std::string_view /*label*/) { return false; }

bool Shell::close_window(std::string_view /*label*/) { return false; }

std::shared_ptr<void> Shell::hold() { return std::make_shared<int>(0); }

void Shell::after_first_page(std::function<void()> work) { post_to_main(std::move(work)); }

void Shell::deliver(Invocation invocation) {
  // Tested before in_setup_, so shell commands are answered even while set-up runs.
  if (shell_commands::is_shell_command(invocation.command)) {
    shell_commands::run(*this, invocation);
    return;
  }
  // No command of the application runs before the set-up step has
  // returned: each finds every managed object.
  if (in_setup_) {
    held_calls_.push_back(std::move(invocation));
    return;
  }
  // A handler that settles the call later must move the resolver out before returning true,
  // because the invocation is destroyed when deliver returns.
  if (commands_ && commands_(*this, invocation)) return;
  invocation.resolver.reject(command_not_found(invocation.command));
}

void Shell::run_aside(const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread aside([&work, &done, this] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    // The promise is fulfilled on both paths before the wake-up, so a woken loop finds the future
    // ready.
    wake_main_loop();
  });
  serve_until(finished);
  // Joined before get(), which may throw: unwinding past a joinable thread would end the process,
  // and the lambda refers to locals of this function.
  aside.join();
  finished.get();
}

void Shell::serve_until(std::future<void>& finished) { finished.wait(); }

void Shell::wake_main_loop() {}

bool Shell::run_setup_step() {
  if (!setup_) return true;
  in_setup_ = true;
  base::Expected<void, std::string> result;
  try {
    result = setup_(*this);
  } catch (...) {
    in_setup_ = false;
    throw;
  }
  in_setup_ = false;
  // The flag must be down by now, or deliver would queue these calls again instead of running
  // them.
  std::vector<Invocation> held = std::exchange(held_calls_, {});
  if (result) {
    for (Invocation& call : held) deliver(std::move(call));
    return true;
  }
  std::string line = "Failed to setup app: ";
  line.append(result.error()).push_back('\n');
  log(line);
  return false;
}

void Shell::log(std::string_view text) const {
  if (config_.log) {
    config_.log(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform::shell
