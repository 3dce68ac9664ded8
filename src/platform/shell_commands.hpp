#pragma once
// The shell's own commands ("plugin:<area>|<command>") that a page may call:
// checked with the permission check the shell was given (ShellConfig), then
// run here (application facts, events, paths) or by the shell (windows and
// web views). A granted command that this shell does not offer is answered as
// not found, like any command the shell does not have.

#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace platform::shell_commands {

inline constexpr std::string_view kPrefix = "plugin:";

// True for the names handled here.
bool is_shell_command(std::string_view name);

// The rejection text (a JSON string) of a refused command: "<key> not allowed".
std::string not_allowed(std::string_view key);

// An event name a page may use: 1 to 256 characters of A-Z, a-z, 0-9, "-",
// "/", ":" and "_".
bool is_valid_event_name(std::string_view event);

// Runs one call from a page of the embedded front end (the shells deliver no
// other) and settles it.
void run(shell::Shell& shell, shell::Invocation& invocation);

}  // namespace platform::shell_commands
