#include "broker/command_table/dispatch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "broker/command_table/command_list.hpp"

namespace broker::command_table {

namespace {

using commands::CommandEntry;
using commands::FailureShape;
using commands::Runs;

// The words compared for a name of `length` (16 to 42) bytes: every full
// eight-byte word from the start, then the last eight bytes (which overlap
// the previous word unless the length is a multiple of eight).
inline std::size_t word_count(std::size_t length) { return (length + 7) / 8; }

inline std::uint64_t word_at(const char* bytes, std::size_t offset) {
  std::uint64_t w;
  std::memcpy(&w, bytes + offset, sizeof w);
  return w;
}

inline std::size_t word_offset(std::size_t index, std::size_t count, std::size_t length) {
  return index + 1 == count ? length - 8 : index * 8;
}

// A call of a blocking command, owned by its job on the pool. A job that
// the pool drops without running it (it is shutting down, or no thread
// could be started) still settles the call, as a fault of the body would.
class BlockingCall {
 public:
  BlockingCall(const CommandEntry& entry, platform::shell::Shell& shell, platform::shell::Invocation invocation)
      : run_(entry.run_inline),
        shell_(shell),
        invocation_(std::move(invocation)),
        shape_(entry.shape),
        broker_(commands::detail::is_broker_command(entry.name, entry.shape)) {}
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  ~BlockingCall() {
    if (invocation_.resolver.pending()) invocation_.resolver.reject(commands::fault_failure(shape_, broker_));
  }

  void run() { run_(shell_, invocation_); }

 private:
  std::function<void(platform::shell::Shell&, platform::shell::Invocation&)> run_;
  platform::shell::Shell& shell_;
  platform::shell::Invocation invocation_;
  FailureShape shape_;
  bool broker_;
};

void run_on_blocking_pool(const CommandEntry& entry, platform::shell::Shell& shell,
                          platform::shell::Invocation invocation) {
  auto call = std::make_shared<BlockingCall>(entry, shell, std::move(invocation));
  try {
    shell.runtime().blocking().submit([call = std::move(call)] { call->run(); });
  } catch (...) {
    // No thread could be started: the pool did not keep the job, whose
    // call was settled as it went.
  }
}

}  // namespace

base::Expected<CommandIndex, std::string> CommandIndex::build(std::span<const CommandEntry> commands) {
  CommandIndex index;
  for (const CommandEntry& entry : commands) {
    const std::size_t n = entry.name.size();
    if (n < kMinCommandNameLength || n > kMaxCommandNameLength) {
      return base::unexpected("command name of unsupported length: " + std::string(entry.name));
    }
    const bool inline_ok =
        (entry.runs == Runs::main_thread || entry.runs == Runs::blocking) && entry.run_inline && !entry.run_task;
    const bool task_ok = entry.runs == Runs::task && entry.run_task && !entry.run_inline;
    if (!inline_ok && !task_ok) {
      return base::unexpected("command responder does not match where it runs: " + std::string(entry.name));
    }
    if (index.find(entry.name) != nullptr) {
      return base::unexpected("command name listed twice: " + std::string(entry.name));
    }
    Candidate c;
    const std::size_t count = word_count(n);
    for (std::size_t i = 0; i < count; ++i) c.words[i] = word_at(entry.name.data(), word_offset(i, count, n));
    c.entry = &entry;
    index.groups_[n - kMinCommandNameLength].push_back(c);
  }
  return index;
}

const CommandEntry* CommandIndex::find(std::string_view name) const noexcept {
  const std::size_t n = name.size();
  if (n < kMinCommandNameLength || n > kMaxCommandNameLength) return nullptr;
  const std::size_t count = word_count(n);
  std::array<std::uint64_t, kMaxWords> words;
  for (std::size_t i = 0; i < count; ++i) words[i] = word_at(name.data(), word_offset(i, count, n));
  for (const Candidate& c : groups_[n - kMinCommandNameLength]) {
    bool equal = true;
    for (std::size_t i = 0; i < count && equal; ++i) equal = c.words[i] == words[i];
    if (equal) return c.entry;
  }
  return nullptr;
}

bool dispatch(const CommandIndex& index, platform::shell::Shell& shell, platform::shell::Invocation& invocation) {
  const CommandEntry* entry = index.find(invocation.command);
  if (entry == nullptr) return false;
  switch (entry->runs) {
    case Runs::main_thread:
      entry->run_inline(shell, invocation);
      break;
    case Runs::task:
      shell.runtime().spawn(entry->run_task(shell, std::move(invocation)));
      break;
    case Runs::blocking:
      run_on_blocking_pool(*entry, shell, std::move(invocation));
      break;
  }
  return true;
}

bool command_dispatcher(platform::shell::Shell& shell, platform::shell::Invocation& invocation) {
  static const CommandIndex index = [] {
    auto built = CommandIndex::build(command_list());
    if (!built) {
      // A defect of the build itself, never of the input.
      const std::string line = "command list is invalid: " + built.error() + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      std::abort();
    }
    return std::move(built).value();
  }();
  return dispatch(index, shell, invocation);
}

}  // namespace broker::command_table
