// Bounded child runs and the "--version" probe, against real children: the
// stand-in agent tool (fake_harness) and small sh scripts.

#include "broker/harnesses/harness_probe.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/executables/registry.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;
using broker::harness_probe::HarnessProbePlan;
using broker::harness_probe::HarnessVersionReason;
using broker::harness_probe::probe_version;
using broker::harness_probe::run_bounded;

// The probe's deadline where the tool is meant to finish: a sanitizer-built
// fake on a loaded machine may need more than the product's few seconds to
// start; only the cases about the deadline keep the product's own.
constexpr std::chrono::nanoseconds kPatient = std::chrono::seconds(60);

// The script goes to /bin/sh as its first argument, so it runs without an execute bit of its own.
std::string bounded_child() { return std::string(zorva_test::fixture_src_dir()) + "/bounded_child.sh"; }

// A copy of the stand-in tool at `path` with the given behaviour lines.
fs::path harness_probe_fake_tool(const fs::path& path, const std::string& behaviour) {
  // Overwriting lets a caller put a fresh copy where an earlier one stands.
  fs::copy_file(fs::path(zorva_test::fixture_bin_dir()) / "fake_harness", path, fs::copy_options::overwrite_existing);
  // The behaviour lines sit beside the copy under its name plus ".behaviour", so each copy has its
  // own script. The stream is a temporary and closes at the end of this statement, which puts the
  // lines on disk before the tool can be started.
  std::ofstream(path.string() + ".behaviour") << behaviour;
  return path;
}

// Call this once the tool has its final bytes: the digest is taken from the file as it is now, and
// a later change to the file no longer matches the plan.
HarnessProbePlan plan_for(const fs::path& program) {
  auto digest = broker::registry::hash_executable_bytes(program.string());
  return {"tool", program.string(), digest ? *digest : "", ExternalHarnessKind::codex, std::nullopt};
}

// Folds both alternatives of the outcome into one string, the version itself or the reason's text,
// so a table needs a single expected column.
std::string harness_probe_outcome(const broker::harness_probe::HarnessProbeRecord& record) {
  if (const auto* version = std::get_if<std::string>(&record.outcome)) return *version;
  return std::string(reason_text(std::get<HarnessVersionReason>(record.outcome)));
}

// Waits (bounded) until no process has the id.
bool gone(pid_t pid) {
  // 3,000 rounds of 10 ms give a killed process about 30 s to disappear before the caller sees a
  // failure.
  for (int i = 0; i < 3000; ++i) {
    if (!platform::process::is_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls for about 2 s (200 rounds of 10 ms) because the process that writes its id may not have
// done so yet. The file is opened anew each round, since it may be missing or still empty. The
// result is 0 when no id turned up, which is why callers assert a value above 0 before using it.
pid_t pid_in(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(HarnessVersion, TheFirstVersionTokenOfTheFirstLine) {
  const std::string invalid(reason_text(HarnessVersionReason::OutputInvalid));
  struct Case {
    std::string output;
    std::string expected;
  };
  // White space separates the tokens, and the first one with the form of a version wins: in "1 v1
  // 1. 1..2 1.2a .5 (1.2.3) 3.4" seven tokens are passed over before 3.4. Length counts too: 62
  // ones and ".2" make 64 bytes and pass, 63 ones and ".2" make 65 and do not. An empty first line
  // is not skipped, and a non-ASCII character refuses the line even when it is valid UTF-8.
  const std::vector<Case> cases = {
      {"2.1.3 (Claude Code)\n", "2.1.3"},
      {"codex-cli 0.48.0\n", "0.48.0"},
      {"tool v0.48.1\r\n", "v0.48.1"},
      {"V2.0.1", "V2.0.1"},
      {"1.0.0-beta.2", "1.0.0-beta.2"},
      {"1.0.0+build7", "1.0.0+build7"},
      {"1 v1 1. 1..2 1.2a .5 (1.2.3) 3.4", "3.4"},
      {"1", invalid},
      {"v1", invalid},
      {"1.", invalid},
      {"1..2", invalid},
      {"1.2a", invalid},
      {".5", invalid},
      {"(1.2.3)", invalid},
      {"1-beta", invalid},
      {"1.2-", invalid},
      {std::string(63, '1') + ".2", invalid},
      {std::string(62, '1') + ".2", std::string(62, '1') + ".2"},
      {"\n2.0.0\n", invalid},
      {"no version here\n2.0.0\n", invalid},
      {"  \t 4.5.6  \n", "4.5.6"},
      {"caf\xc3\xa9 1.2.3\n", invalid},
      {"bad \xff 1.2.3", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    auto version = broker::harness_probe::version_from_output(c.output);
    EXPECT_EQ(version ? *version : std::string(reason_text(version.error())), c.expected) << c.output;
  }
}

TEST(HarnessProbe, VersionOutcomesOfARealTool) {
  zorva_test::TempDir dir;
  struct Case {
    std::string name;
    std::string behaviour;
    std::string expected;
  };
  // The cap covers both streams together. "1.2.3" and its line feed are 6 bytes, so
  // stdout_bytes=4090 gives 4,096 in total and 4091 goes one over; likewise 2042 + 6 + 2048 is
  // 4,096. In the behaviour text "\\n" is an escape for the tool to print, while "\n" ends the
  // behaviour line. Stdout is preferred over stderr, even when stderr is written first.
  const std::vector<Case> cases = {
      {"claude", "stdout=2.1.3 (Claude Code)\\n\n", "2.1.3"},
      {"codex", "stdout=codex-cli 0.48.0\\n\n", "0.48.0"},
      {"stderr only", "stderr=tool v0.48.1\\n\n", "v0.48.1"},
      {"both streams", "stderr=other 9.9.9\\n\nstdout=tool 1.2.3\\n\n", "1.2.3"},
      {"second line only", "stdout=tool\\n2.0.0\\n\n", "harness_version_output_invalid"},
      {"exit 1", "stdout=1.2.3\\n\nexit=1\n", "harness_version_unavailable"},
      {"4,096 bytes", "stdout=1.2.3\\n\nstdout_bytes=4090\n", "1.2.3"},
      {"4,097 bytes", "stdout=1.2.3\\n\nstdout_bytes=4091\n", "harness_version_output_invalid"},
      {"2,048 + 2,048", "stdout=1.2.3\\n\nstdout_bytes=2042\nstderr_bytes=2048\n", "1.2.3"},
      {"2,049 + 2,048", "stdout=1.2.3\\n\nstdout_bytes=2043\nstderr_bytes=2048\n", "harness_version_output_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path tool = harness_probe_fake_tool(dir.path() / ("tool" + std::to_string(++n)), c.behaviour);
    EXPECT_EQ(harness_probe_outcome(probe_version(plan_for(tool), kPatient)), c.expected) << c.name;
  }
}

TEST(HarnessProbe, AChangedOrMissingFileIsNotRun) {
  zorva_test::TempDir dir;
  const fs::path started = dir.path() / "started";
  const fs::path tool =
      harness_probe_fake_tool(dir.path() / "tool", "started=" + started.string() + "\nstdout=1.2.3\n");
  const auto plan = plan_for(tool);
  // This first run shows that the plan works while the file is unchanged, so the later refusals
  // can only come from what is done to the file.
  EXPECT_EQ(harness_probe_outcome(probe_version(plan, kPatient)), "1.2.3");
  // With the marker of the good run removed, its absence at the end proves that neither later
  // probe started the program.
  fs::remove(started);

  // One extra byte changes the digest but leaves the file in place, which separates drift from the
  // missing file tested further down.
  zorva_test::append_to(tool, "x");
  const auto record = probe_version(plan);
  EXPECT_EQ(harness_probe_outcome(record), "harness_version_pin_drift");
  // A failed probe still carries the plan's identity, so its record can be matched to the entry it
  // was made for.
  EXPECT_EQ(record.entry_id, "tool");
  EXPECT_EQ(record.pinned_digest, plan.pinned_digest);
  EXPECT_EQ(record.kind, ExternalHarnessKind::codex);
  fs::remove(tool);
  EXPECT_EQ(harness_probe_outcome(probe_version(plan)), "harness_version_unavailable");
  EXPECT_FALSE(fs::exists(started)) << "a drifted or missing program must not run";
}

TEST(HarnessProbe, ASleeperTimesOutAndItsGroupIsKilled) {
  zorva_test::TempDir dir;
  const fs::path child_pid = dir.path() / "child";
  const fs::path tool =
      harness_probe_fake_tool(dir.path() / "tool", "child_pid=" + child_pid.string() + "\nsleep_ms=120000\n");
  const auto start = std::chrono::steady_clock::now();
  // No timeout is passed here, so the probe's default deadline applies.
  EXPECT_EQ(harness_probe_outcome(probe_version(plan_for(tool))), "harness_version_probe_timeout");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The deadline held: the probe neither gave up early nor waited for the
  // two-minute sleeper (how close to 3 s it ends depends on the machine's load).
  EXPECT_GE(elapsed, std::chrono::seconds(3));
  // 100 s leaves room for a loaded machine and is still below the tool's sleep of 120 s, so a
  // probe that waited for the tool would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(100));
  const pid_t left = pid_in(child_pid);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(gone(left)) << "the child left in the tool's group outlived the probe";
}

TEST(HarnessProbe, ADaemonisingToolGivesItsVersionAndLeavesNothingBehind) {
  zorva_test::TempDir dir;
  struct Case {
    std::string name;
    std::string behaviour;  // {left} stands for the file of the left process's id
    std::string expected;
    // Cases that leave this out get the patient deadline; only the slow exit, which must time out,
    // sets the product's own.
    std::chrono::nanoseconds timeout = kPatient;
  };
  const std::vector<Case> cases = {
      // Its daemon holds the pipes; the tool itself is done at once.
      {"daemon, then the version", "daemon={left}\nstdout=tool 4.5.6\\n\n", "4.5.6"},
      {"version, then the daemon", "stdout=tool 4.5.6\\n\ndaemon={left}\n", "4.5.6"},
      {"daemon, then a slow exit", "daemon={left}\nsleep_ms=120000\n", "harness_version_probe_timeout",
       broker::harness_probe::kProbeTimeout},
      {"daemon and exit 1", "daemon={left}\nstdout=4.5.6\nexit=1\n", "harness_version_unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path left = dir.path() / ("left" + std::to_string(++n));
    std::string behaviour = c.behaviour;
    // 6 is the length of "{left}". Each behaviour has to contain the placeholder, because replace
    // throws when find returns npos.
    behaviour.replace(behaviour.find("{left}"), 6, left.string());
    const fs::path tool = harness_probe_fake_tool(dir.path() / ("tool" + std::to_string(n)), behaviour);
    EXPECT_EQ(harness_probe_outcome(probe_version(plan_for(tool), c.timeout)), c.expected) << c.name;
    const pid_t daemon = pid_in(left);
    ASSERT_GT(daemon, 0) << c.name;
    // A process in another session is also outside the tool's process group, so killing that group
    // alone would not end it.
    EXPECT_TRUE(gone(daemon)) << c.name << ": the process that left the session outlived the probe";
  }
}

TEST(BoundedRun, BoundsEnvironmentAndTheGroupAfterANormalExit) {
  zorva_test::TempDir dir;
  // Exactly the environment given, nothing inherited.
  auto env = run_bounded("/usr/bin/env", {}, {{"LANG", "C"}, {"ZORVA_A", "1 2"}}, std::chrono::seconds(60), 4096);
  ASSERT_TRUE(env);
  // The whole output is compared, so one inherited variable, such as PATH, would add a line and
  // fail the test.
  EXPECT_EQ(env->stdout_data, "LANG=C\nZORVA_A=1 2\n");
  EXPECT_TRUE(env->success);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::uint64_t cap;
    std::string expected;  // "ok <stdout bytes> <stderr bytes>" or the reason
  };
  // The cap applies to the sum of both streams: 2048 + 2048 fits 4096, and 2049 + 2048 does not.
  // In the last case 70,000 bytes per stream are more than a usual 64 KiB pipe holds, so the run
  // has to drain both pipes while the child is still writing.
  const std::vector<Case> cases = {
      {"exactly the cap", {"out", "4096", "0"}, 4096, "ok 4096 0"},
      {"one over", {"out", "4097", "0"}, 4096, "harness_version_output_invalid"},
      {"split at the cap", {"out", "2048", "2048"}, 4096, "ok 2048 2048"},
      {"split one over", {"out", "2049", "2048"}, 4096, "harness_version_output_invalid"},
      {"large pipes", {"out", "70000", "70000"}, 140000, "ok 70000 70000"},
  };
  for (const auto& c : cases) {
    // The script's path goes in front of a copy of the case's arguments, since the table is const.
    std::vector<std::string> args = {c.args};
    args.insert(args.begin(), bounded_child());
    auto run = run_bounded("/bin/sh", args, {}, std::chrono::seconds(60), c.cap);
    const std::string got =
        run ? "ok " + std::to_string(run->stdout_data.size()) + " " + std::to_string(run->stderr_data.size())
            : std::string(reason_text(run.error()));
    EXPECT_EQ(got, c.expected) << c.name;
  }

  auto failed = run_bounded("/bin/sh", {bounded_child(), "exit", "3"}, {}, std::chrono::seconds(60), 4096);
  ASSERT_TRUE(failed);
  // A non-zero exit is a completed run, with success false and its output kept, and not an error
  // result.
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->stdout_data, "ran\n");

  // A process left behind in the group holds the pipes open for a minute;
  // the run still ends when the tool does, well before its deadline (a run
  // that waited would end at the deadline with a time-out), and the process
  // is gone.
  const fs::path left_pid = dir.path() / "left";
  auto left = run_bounded("/bin/sh", {bounded_child(), "leave", left_pid.string()}, {}, std::chrono::seconds(45), 4096);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->stdout_data, "left\n");
  const pid_t sleeper = pid_in(left_pid);
  // The id must be above 0 before it is used in the check that the process has gone.
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(gone(sleeper));

  // A program that cannot be started is an error result, unlike one that starts and exits with 3.
  EXPECT_EQ(run_bounded((dir.path() / "missing").string(), {}, {}, std::chrono::seconds(1), 16).error(),
            HarnessVersionReason::Unavailable);
}

}  // namespace
