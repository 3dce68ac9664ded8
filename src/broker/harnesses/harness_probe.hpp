#pragma once
// Runs an outside program under hard bounds (wall-clock time-out, one cap on
// standard output and standard error together, exactly the environment
// given, no standard input, a process group of its own that is killed whole
// when the run ends for any reason, together with every process it started
// that left the group), and the "--version" probe of a registered harness
// executable built on it.
//
// Both block the calling thread; callers run them on a blocking worker and
// never with the broker state mutex held.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "broker/executables/registry.hpp"
#include "broker/harnesses/external_harness.hpp"
#include "platform/process.hpp"

namespace broker::harness_probe {

using external_harness::ExternalHarnessKind;

// Why no version is known for a harness; the order is their numbering.
enum class HarnessVersionReason : std::uint8_t {
  Unavailable,
  PinDrift,
  AssociationChanged,
  Unsupported,
  ProbeTimeout,
  OutputInvalid,
};
// "harness_version_unavailable", "harness_version_pin_drift", ...
std::string_view reason_text(HarnessVersionReason reason) noexcept;

struct BoundedRun {
  std::string stdout_data;
  std::string stderr_data;
  bool success = false;  // a normal exit with code 0
};

// The spawned child of one bounded run, live until finish() (or its
// destruction) has ended it with its process group and every process it
// started (also those that left the group or the session), reaped it and
// closed its pipes.
class ProbeChild {
 public:
  explicit ProbeChild(platform::process::ContainedChild child) : child_(std::move(child)) {}
  ProbeChild(ProbeChild&&) noexcept = default;
  ProbeChild& operator=(ProbeChild&&) = delete;
  ProbeChild(const ProbeChild&) = delete;
  ProbeChild& operator=(const ProbeChild&) = delete;
  ~ProbeChild() { (void)finish(); }

  pid_t pid() const noexcept { return child_.pid(); }
  int stdout_fd() const noexcept { return child_.stdout_fd(); }
  int stderr_fd() const noexcept { return child_.stderr_fd(); }
  // Polls readable once the child has exited.
  int exit_fd() const noexcept { return child_.exit_fd(); }
  bool finished() const noexcept { return child_.finished(); }

  // The exit status once the child has exited (nullopt while it runs),
  // without ending anything.
  base::Expected<std::optional<platform::process::ExitStatus>, platform::process::ProcessError> try_wait() {
    return child_.try_wait();
  }
  // SIGKILL to the whole group and to every process below the child, then
  // reaps them and closes the pipes. Answers the same once finished.
  base::Expected<platform::process::ExitStatus, platform::process::ProcessError> finish() { return child_.finish(); }

 private:
  platform::process::ContainedChild child_;
};

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

base::Expected<BoundedRun, HarnessVersionReason> run_bounded(const std::string& program,
                                                             const std::vector<std::string>& arguments,
                                                             const EnvironmentPairs& environment,
                                                             std::chrono::nanoseconds timeout,
                                                             std::uint64_t output_cap);

inline constexpr std::chrono::seconds kProbeTimeout{3};
inline constexpr std::uint64_t kProbeOutputCap = 4096;

// A verification of a registry entry, kept so that later steps of the same
// catalog call need not hash the file again: they rely on it only while the
// entry is still this one and the file at the canonical path is still the
// one hashed (registry::still_verified).
struct EntryVerification {
  registry::RegisteredExecutable entry;  // the entry as it was verified
  registry::VerifiedExecutable verified;
};

// One registered harness to probe.
struct HarnessProbePlan {
  std::string entry_id;
  std::string program;        // the verified program path
  std::string pinned_digest;  // the digest verification observed
  ExternalHarnessKind kind = ExternalHarnessKind::external_acp;
  // The verification that gave `program` and `pinned_digest`; without it
  // the probe hashes the file itself.
  std::optional<EntryVerification> verification;
};

struct HarnessProbeRecord {
  std::string entry_id;
  std::string pinned_digest;
  std::variant<std::string, HarnessVersionReason> outcome;  // the version, or why none
  ExternalHarnessKind kind = ExternalHarnessKind::external_acp;
  // The verification the run stood on (the plan's, or the probe's own
  // observation when the file had changed since but still had the pinned
  // digest); none when the program was not run or the plan had none.
  std::optional<EntryVerification> verification;
};

// Never fails: every failure is the record's reason. The program is run only
// when its file still has the pinned digest, for at most `timeout`: the
// plan's verification stands while the file is unchanged since it hashed
// it; otherwise the file is hashed again.
HarnessProbeRecord probe_version(const HarnessProbePlan& plan, std::chrono::nanoseconds timeout = kProbeTimeout);

// Whether `verification` still holds for `entry`: the same entry, its
// program still resolving to the canonical path verified, and the file there
// unchanged since it was hashed (device, inode, size, modification and
// status-change time). Cheap: no hashing.
bool still_holds(const EntryVerification& verification, const registry::RegisteredExecutable& entry);

// Whether a whole token is a version: an optional "v"/"V", digits, then
// groups of "." + digits or one of "+-_" + letters/digits, at least one "."
// group, 1 to 64 bytes in all.
bool is_version_token(std::string_view token) noexcept;
// The version of a probe's output (standard output, or standard error when
// that is empty): the first version token of the first line.
base::Expected<std::string, HarnessVersionReason> version_from_output(std::string_view output);

}  // namespace broker::harness_probe
