/*
 * Runs a program under a time-out and an output cap, and uses that to ask a harness executable for
 * its version. probe_version first makes sure the file still has the pinned digest, then passes it
 * to run_bounded, and version_from_output picks the first token of the first line that
 * is_version_token accepts. Failures travel as a HarnessVersionReason, from the run or the parser
 * into the record's outcome. run_bounded is one polling loop that alternates between draining both
 * pipes and checking for the child's exit, and it finishes the child on every way out.
 */
#include "broker/harnesses/harness_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "broker/executables/registry.hpp"
#include "platform/fd.hpp"

namespace broker::harness_probe {

namespace {

using Clock = std::chrono::steady_clock;
using platform::process::ExitStatus;

constexpr std::size_t kChunkBytes = 512;
// Even when nothing wakes the poll, the loop looks at the child and the clock again after at most
// this long. That matters when there is no exit descriptor to wait on.
constexpr std::chrono::milliseconds kMaxPollWait{50};
// After the child has exited and everything it started has been ended, the
// pipes normally reach end of file at once; this bounds the wait for the
// last bytes should a holder survive (one we may not signal).
constexpr std::chrono::milliseconds kDrainAfterExit{250};

// Fixed ASCII tests, independent of the locale and well defined for negative char values, which
// the standard <cctype> functions are not.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alnum(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Our own copy of one of the child's pipe read ends, non-blocking.
platform::Fd own_copy(int fd) {
  if (fd < 0) return platform::Fd(-1);
  // Close-on-exec keeps the copy out of programs started later. Non-blocking mode lets drain stop
  // at an empty pipe instead of hanging past the time-out; the child's write end is a separate
  // open file and is not affected.
  platform::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return copy;
  const int flags = ::fcntl(copy.get(), F_GETFL);
  if (flags < 0 || ::fcntl(copy.get(), F_SETFL, flags | O_NONBLOCK) != 0) return platform::Fd(-1);
  return copy;
}

// more_later means the pipe is empty but still has a writer; at_end means every writer has closed
// it.
enum class Drain { more_later, at_end, over_cap, failed };

// Reads what the pipe holds now, 512 bytes at a time, counting every byte
// against the one cap shared by both streams.
Drain drain(int fd, std::string& into, std::uint64_t& total, std::uint64_t cap) {
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      // Exactly `cap` bytes still pass: with a cap of 4096, byte 4097 fails the run. The chunk
      // that goes over is not stored.
      if (total > cap) return Drain::over_cap;
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Drain::at_end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::more_later;
    return Drain::failed;
  }
}

}  // namespace

std::string_view reason_text(HarnessVersionReason reason) noexcept {
  switch (reason) {
    case HarnessVersionReason::Unavailable:
      return "harness_version_unavailable";
    case HarnessVersionReason::PinDrift:
      return "harness_version_pin_drift";
    case HarnessVersionReason::AssociationChanged:
      return "harness_version_association_changed";
    case HarnessVersionReason::Unsupported:
      return "harness_version_unsupported";
    case HarnessVersionReason::ProbeTimeout:
      return "harness_version_probe_timeout";
    case HarnessVersionReason::OutputInvalid:
      return "harness_version_output_invalid";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new reason lacks its text.
  return "harness_version_unavailable";
}

base::Expected<BoundedRun, HarnessVersionReason> run_bounded(const std::string& program,
                                                             const std::vector<std::string>& arguments,
                                                             const EnvironmentPairs& environment,
                                                             std::chrono::nanoseconds timeout,
                                                             std::uint64_t output_cap) {
  platform::process::Command command;
  command.program = program;
  command.args = arguments;
  for (const auto& [name, value] : environment) command.environment[name] = value;
  command.new_process_group = true;
  command.stdin_mode = platform::process::Input::null();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  // A bare name would be looked up on the child's PATH; the runs here always
  // name a file.
  if (program.find('/') == std::string::npos) return base::unexpected(HarnessVersionReason::Unavailable);
  auto spawned = platform::process::spawn_contained(command);
  if (!spawned) return base::unexpected(HarnessVersionReason::Unavailable);
  // From here on the destructor also finishes the child, should a return miss doing so.
  ProbeChild child(std::move(*spawned));

  // The loop reads through its own copies because finish() closes the child's pipe descriptors,
  // while the last bytes still have to be read after it.
  platform::Fd out = own_copy(child.stdout_fd());
  platform::Fd err = own_copy(child.stderr_fd());
  auto fail = [&](HarnessVersionReason reason) -> base::Expected<BoundedRun, HarnessVersionReason> {
    out.reset();
    err.reset();
    (void)child.finish();
    return base::unexpected(reason);
  };
  if (out.get() < 0 || err.get() < 0) return fail(HarnessVersionReason::Unavailable);

  const auto start = Clock::now();
  const auto deadline = start + timeout;
  BoundedRun run;
  std::uint64_t total = 0;
  bool out_done = false;
  bool err_done = false;
  std::optional<ExitStatus> status;
  Clock::time_point drain_until;

  // Each round drains first, then checks for exit, then waits. Draining every round also keeps a
  // talkative child from blocking on a full pipe and never exiting.
  for (;;) {
    for (auto [fd, into, done] :
         {std::tuple{out.get(), &run.stdout_data, &out_done}, std::tuple{err.get(), &run.stderr_data, &err_done}}) {
      if (*done) continue;
      switch (drain(fd, *into, total, output_cap)) {
        case Drain::more_later:
          break;
        case Drain::at_end:
          *done = true;
          break;
        case Drain::over_cap:
          return fail(HarnessVersionReason::OutputInvalid);
        case Drain::failed:
          return fail(HarnessVersionReason::Unavailable);
      }
    }

    if (!status) {
      auto exited = child.try_wait();
      if (!exited) return fail(HarnessVersionReason::Unavailable);
      if (*exited) {
        // The tool is done: what it left running (in its group or not) ends
        // now, so the pipes reach end of file once its last bytes are read.
        auto finished = child.finish();
        if (!finished) return fail(HarnessVersionReason::Unavailable);
        status = *finished;
        // The extra wait never goes past the time-out: with a limit of 3 s and an exit at 2.9 s,
        // draining stops at 3.0 s, not 3.15 s.
        drain_until = std::min(Clock::now() + kDrainAfterExit, deadline);
        continue;  // read what the pipes still hold before looking again
      }
    }

    // When the drain time runs out with a pipe still open, the output read so far is returned as a
    // normal result, not as a time-out.
    if (status && ((out_done && err_done) || Clock::now() >= drain_until)) {
      run.success = status->success();
      out.reset();
      err.reset();
      return run;
    }

    const auto now = Clock::now();
    // Applies only while the child runs; after its exit, drain_until is the bound.
    if (!status && now - start > timeout) return fail(HarnessVersionReason::ProbeTimeout);

    pollfd fds[3];
    nfds_t count = 0;
    // A finished stream must be left out: a pipe at end of file reports a hang-up at once, and the
    // poll would return without waiting.
    if (!out_done) fds[count++] = {out.get(), POLLIN, 0};
    if (!err_done) fds[count++] = {err.get(), POLLIN, 0};
    // The exit of the child wakes the wait too.
    if (!status && child.exit_fd() >= 0) fds[count++] = {child.exit_fd(), POLLIN, 0};
    const auto until = status ? drain_until : deadline;
    // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounded down it would be 0 and the loop
    // would spin until the deadline.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    const auto wait = std::min(remaining, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait));
    // The lower bound of 0 is needed because the time may already have passed, and poll takes a
    // negative time-out as "wait forever". An interrupted wait simply starts the next round.
    if (::poll(fds, count, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0 && errno != EINTR) {
      return fail(HarnessVersionReason::Unavailable);
    }
  }
}

// "v2.1.3" passes as "2", ".1", ".3", and "1.0-beta.2" as "1", ".0", "-beta", ".2". "2" and "1-2"
// fail for want of a "." group, "1.2." for its empty last group, and "1.2rc1" because "r" opens no
// group.
bool is_version_token(std::string_view token) noexcept {
  if (token.empty() || token.size() > 64) return false;
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (token[0] == 'v' || token[0] == 'V') ++i;
  const std::size_t digits_from = i;
  while (i < n && is_digit(token[i])) ++i;
  if (i == digits_from) return false;
  bool dot_group = false;
  bool any_group = false;
  while (i < n) {
    const char lead = token[i];
    if (lead == '.') {
      const std::size_t from = ++i;
      while (i < n && is_digit(token[i])) ++i;
      if (i == from) return false;
      dot_group = true;
    } else if (lead == '+' || lead == '-' || lead == '_') {
      const std::size_t from = ++i;
      while (i < n && is_alnum(token[i])) ++i;
      if (i == from) return false;
    } else {
      return false;
    }
    any_group = true;
  }
  return any_group && dot_group;
}

// "tool 2.1.3 (build)" gives "2.1.3". The whole output must be UTF-8, but only the first line must
// be plain ASCII. An empty first line is invalid even if a version follows on the next.
base::Expected<std::string, HarnessVersionReason> version_from_output(std::string_view output) {
  if (!base::valid_utf8(output)) return base::unexpected(HarnessVersionReason::OutputInvalid);
  std::string_view line = output.substr(0, output.find('\n'));
  line = base::trim(line);
  if (line.empty() ||
      std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return base::unexpected(HarnessVersionReason::OutputInvalid);
  }
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view token = line.substr(at, end - at);
    if (!token.empty() && is_version_token(token)) return std::string(token);
    at = end;
  }
  return base::unexpected(HarnessVersionReason::OutputInvalid);
}

// Resolving the program again catches a link that now leads to another file, which a look at the
// old canonical path alone would not show.
bool still_holds(const EntryVerification& verification, const registry::RegisteredExecutable& entry) {
  if (verification.entry != entry) return false;
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(entry.program.c_str(), nullptr), &::free);
  if (!resolved || verification.verified.canonical_path != resolved.get()) return false;
  return registry::still_verified(entry, verification.verified).has_value();
}

HarnessProbeRecord probe_version(const HarnessProbePlan& plan, std::chrono::nanoseconds timeout) {
  // The outcome starts as Unavailable, so the early returns below that set nothing report that
  // reason.
  HarnessProbeRecord record{plan.entry_id, plan.pinned_digest, HarnessVersionReason::Unavailable, plan.kind,
                            std::nullopt};
  // The plan's verification is tied to this very program path and digest before it is relied on;
  // if a part does not match, the file is hashed again below.
  const bool planned_still_holds = plan.verification && plan.verification->verified.canonical_path == plan.program &&
                                   plan.verification->verified.sha256 == plan.pinned_digest &&
                                   registry::still_verified(plan.verification->entry, plan.verification->verified);
  if (planned_still_holds) {
    record.verification = plan.verification;
  } else if (!plan.verification) {
    // With no verification in the plan the digest alone decides, and the record's verification
    // stays none.
    auto digest = registry::hash_executable_bytes(plan.program);
    if (!digest) return record;
    if (*digest != plan.pinned_digest) {
      record.outcome = HarnessVersionReason::PinDrift;
      return record;
    }
  } else {
    // Changed since the plan's verification: the bytes decide.
    auto observed = executable_signing::observe_executable(plan.program, false);
    if (!observed) return record;
    if (observed->sha256 != plan.pinned_digest) {
      record.outcome = HarnessVersionReason::PinDrift;
      return record;
    }
    // The file changed but its bytes are the pinned ones, as after a copy of the same build. The
    // new observation goes into the record, so a later still_holds compares against the file as it
    // is now.
    record.verification =
        EntryVerification{plan.verification->entry, {observed->canonical_path, observed->sha256, observed->file}};
  }
  // The child gets these two variables and no PATH or HOME. The C locale keeps the output plain,
  // which suits the ASCII rule in version_from_output. `timeout` covers this run, not the hashing
  // before it.
  auto run = run_bounded(plan.program, {"--version"}, {{"LANG", "C"}, {"LC_ALL", "C"}}, timeout, kProbeOutputCap);
  if (!run) {
    record.outcome = run.error();
    return record;
  }
  // A non-zero exit or a death by signal stays Unavailable, whatever was printed.
  if (!run->success) return record;
  // Standard error counts only when standard output has no bytes at all; a lone newline there is
  // enough to make the result OutputInvalid.
  auto version = version_from_output(run->stdout_data.empty() ? run->stderr_data : run->stdout_data);
  if (!version) {
    record.outcome = version.error();
    return record;
  }
  record.outcome = std::move(*version);
  return record;
}

}  // namespace broker::harness_probe
