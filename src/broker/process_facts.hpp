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
  pid_t group = 0;               // process group (field 5)
  bool zombie = false;           // ended, waiting for its parent (state Z or X)
  uid_t owner = 0;               // the owner of /proc/<pid>
};

// None when there is no such process (or /proc cannot be read).
std::optional<Facts> read(pid_t pid);
// The same from a stat line and an owner, for tests.
std::optional<Facts> parse(std::string_view stat_text, uid_t owner);

// This boot's identifier (/proc/sys/kernel/random/boot_id, without the line
// feed); empty when it cannot be read. Start times compare only within one
// boot.
std::string boot_id();

}  // namespace broker::process_facts
