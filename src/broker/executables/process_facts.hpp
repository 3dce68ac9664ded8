#pragma once
// What /proc tells about one process id, read in one go: enough to decide
// whether a stored id still names the process it was stored for, and whether
// it may be signalled.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace broker::process_facts {

struct Facts {
  std::uint64_t start_time = 0;  // clock ticks after boot (field 22 of stat)
  pid_t parent = 0;              // parent process (field 4)
  pid_t group = 0;               // process group (field 5)
  bool zombie = false;           // ended, waiting for its parent (state Z or X)
  uid_t owner = 0;               // the owner of /proc/<pid>
};

// None when there is no such process (or /proc cannot be read).
std::optional<Facts> read(pid_t pid);
// The same from a stat line and an owner, for tests.
std::optional<Facts> parse(std::string_view stat_text, uid_t owner);

// Whether `pid` descends from `ancestor`: `ancestor` is its parent, or its
// parent's parent, and so on. False when the chain cannot be read.
bool descends_from(pid_t pid, pid_t ancestor);

// Whether a process's environment holds one exact entry.
enum class EnvironmentEntry {
  present,     // an entry is exactly "<name>=<value>"
  absent,      // readable, and no entry is
  unreadable,  // no such process, or its environment may not be read (another user's)
};

// Looks for "<name>=<value>" among the entries of the environment the process
// was started with (/proc/<pid>/environ), read in pieces whatever its size.
EnvironmentEntry environment_entry(pid_t pid, std::string_view name, std::string_view value);
// The same over environment bytes as /proc gives them (entries each ended by
// a NUL byte; a last one without it counts too), for tests.
EnvironmentEntry find_environment_entry(std::string_view environ_bytes, std::string_view name, std::string_view value);

// This boot's identifier (/proc/sys/kernel/random/boot_id, without the line
// feed); empty when it cannot be read. Start times compare only within one
// boot.
std::string boot_id();

}  // namespace broker::process_facts
