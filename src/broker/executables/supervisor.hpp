#pragma once
// Children the broker starts from registered executables, and the bounded
// stopping of processes it did not start.
//
// A process id is signalled only while it provably names the process meant:
// a child of ours that has not been reaped yet (its id cannot be reused), or
// a recorded process whose start time still matches. A group is signalled
// only through an id that leads it. Ids 0 and 1, our own process and our own
// group are never signalled (platform::process refuses them).
//
// The supervisor drains its children's standard output and error on a
// watcher thread of its own and reaps each child as soon as it exits, so a
// chatty child never blocks on a full pipe and an ended one holds no
// descriptor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace broker::supervisor {

// A process id with the start time (clock ticks after boot) it had when it
// was recorded: together they name one process.
struct RecordedProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const RecordedProcess&) const = default;
};

// What a probe finds behind a recorded id.
enum class Presence {
  gone,           // no such process, another process under the id, or a zombie
  alive,          // the same process, signal 0 reaches it
  alive_foreign,  // the same process, but signal 0 fails with EPERM
};

// The id's current process with its start time; none when there is no such
// process or the id is one that is never signalled.
std::optional<RecordedProcess> record_process(pid_t pid);
// Whether the recorded process still runs.
Presence probe_recorded(const RecordedProcess& process);
// Sends `sig` to the recorded process's group when the process leads a group,
// else (or when that fails) to the process; nothing once the start time no
// longer matches. True when a signal was delivered.
bool signal_recorded(const RecordedProcess& process, int sig);

// What spawn starts. `argv[0]` is the program's own text and is not passed
// to the child; the child gets our environment plus `environment_additions`.
struct SidecarSpawnSpec {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment_additions;
};

struct SupervisionCleanupReport {
  std::vector<std::uint32_t> terminatedPids;
  std::vector<std::uint32_t> survivedPids;
  bool operator==(const SupervisionCleanupReport&) const = default;
};
constexpr auto json_record(base::json::Tag<SupervisionCleanupReport>) {
  return base::json::record<SupervisionCleanupReport>("SupervisionCleanupReport")
      .field("terminatedPids", &SupervisionCleanupReport::terminatedPids)
      .field("survivedPids", &SupervisionCleanupReport::survivedPids);
}

enum class SupervisorError { spawn_failed, already_terminated };
inline constexpr std::string_view kSupervisorSpawnFailed = "supervisor_spawn_failed";
inline constexpr std::string_view kSupervisorAlreadyTerminated = "supervisor_already_terminated";
std::string_view reason_text(SupervisorError error) noexcept;

// How long close() waits for its children, per wait: sleeps of 1 ms.
inline constexpr std::uint32_t kObserveSleeps = 20'000;

class SidecarSupervisor {
 public:
  // `observe_sleeps` bounds each of close()'s two waits (1 ms sleeps).
  explicit SidecarSupervisor(std::uint32_t observe_sleeps = kObserveSleeps);
  SidecarSupervisor(SidecarSupervisor&&) noexcept;
  // Dropping the old supervisor stops its children (see the destructor).
  SidecarSupervisor& operator=(SidecarSupervisor&&) noexcept;
  SidecarSupervisor(const SidecarSupervisor&) = delete;
  SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;
  // Every child not yet reaped: SIGTERM to its group (its process when that
  // fails) and to its extra processes, then SIGKILL and reaping, no pause.
  ~SidecarSupervisor();

  // Starts the program in a process group of its own with piped standard
  // streams and tracks it with `extra` (processes that belong to it).
  base::Expected<std::uint32_t, SupervisorError> spawn(const SidecarSpawnSpec& spec,
                                                       std::vector<RecordedProcess> extra = {});
  // Sets the terminated flag, SIGTERMs everything tracked, waits, SIGKILLs
  // the survivors, waits again and reports. Never fails.
  SupervisionCleanupReport close();

  // Each tracked child's id followed by its extra ids, in launch order.
  std::vector<std::uint32_t> tracked_pids() const;
  bool terminated() const;
  // Tracked children not reaped yet.
  std::size_t running_children() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stops one process group the application did not start through the
// supervisor: SIGTERM, up to 5,000 sleeps of 1 ms, then SIGKILL and up to
// 2,000 more. True when the process is gone at the end (its group is not
// tested). Only a process whose start time matches is signalled.
bool terminate_foreign_group(const RecordedProcess& process);
// The same for an id as it is now (its start time read first); true when
// there is no such process.
bool terminate_foreign_group(pid_t pid);

}  // namespace broker::supervisor
