#pragma once
// The command dispatcher: the shell's one handler of named commands. It
// selects a command by its exact name, runs the three main-thread commands
// to completion at once and moves every other call into a task of the shared
// asynchronous runtime, then returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "broker/commands/responder.hpp"
#include "platform/shell.hpp"

namespace broker::command_table {

inline constexpr std::size_t kMinCommandNameLength = 16;
inline constexpr std::size_t kMaxCommandNameLength = 42;

// Exact name lookup: the length selects a group, then the name is compared
// with each name of that length eight bytes at a time (an unaligned last word
// covers the tail). No prefix match, no case folding, no alias.
class CommandIndex {
 public:
  // Fails on a table that breaks the rules the lookup relies on: a name
  // repeated, or outside 16 to 42 bytes, or a responder that does not match
  // where the command runs.
  static base::Expected<CommandIndex, std::string> build(std::span<const commands::CommandEntry> commands);

  const commands::CommandEntry* find(std::string_view name) const noexcept;

 private:
  static constexpr std::size_t kMaxWords = (kMaxCommandNameLength + 7) / 8;
  struct Candidate {
    std::array<std::uint64_t, kMaxWords> words{};
    const commands::CommandEntry* entry = nullptr;
  };
  std::array<std::vector<Candidate>, kMaxCommandNameLength - kMinCommandNameLength + 1> groups_;
};

// Handles one call with `index`: returns false (the call is left to the
// shell) when no command has that name; otherwise takes the invocation and
// returns true.
bool dispatch(const CommandIndex& index, platform::shell::Shell& shell, platform::shell::Invocation& invocation);

// The dispatcher over the application's command list.
bool command_dispatcher(platform::shell::Shell& shell, platform::shell::Invocation& invocation);

}  // namespace broker::command_table
