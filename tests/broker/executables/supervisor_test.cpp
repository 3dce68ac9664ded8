// The sidecar supervisor with real children: what close() reports for each
// kind of child, that chatty children are drained and reaped, and the stop of
// a process group the supervisor did not start.

#include "broker/executables/supervisor.hpp"

#include "base/json_writer.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broker/process_test_support.hpp"
#include "harness/harness_client.hpp"

namespace {

using broker::supervisor::SidecarSpawnSpec;
using broker::supervisor::SidecarSupervisor;
using broker::supervisor::SupervisionCleanupReport;
using broker::supervisor::SupervisorError;

SidecarSpawnSpec sh(const std::string& script) { return {"/bin/sh", {"/bin/sh", "-c", script}, {}}; }

TEST(SidecarSupervisor, CloseEndsExitingStubbornAndFinishedChildrenAndThenRefusesSpawns) {
  SidecarSupervisor supervisor(/*observe_sleeps=*/400);
  zorva_test::TempDir dir;
  const auto ready = dir.path() / "ready";
  auto polite = supervisor.spawn(sh("exec sleep 30"));
  auto stubborn = supervisor.spawn(
      {"/bin/sh",
       {"/bin/sh", std::string(zorva_test::fixture_src_dir()) + "/session_host_deaf.sh", ready.string()},
       {}});
  auto finished = supervisor.spawn(sh("exit 0"));
  ASSERT_TRUE(polite && stubborn && finished);
  ASSERT_TRUE(zorva_test::eventually([&] { return zorva_test::read_whole_file(ready) == "ready\n"; }));
  ASSERT_TRUE(zorva_test::eventually([&] { return supervisor.running_children() == 2; }));
  EXPECT_EQ(supervisor.tracked_pids(), (std::vector<std::uint32_t>{*polite, *stubborn, *finished}));

  const SupervisionCleanupReport report = supervisor.close();
  EXPECT_EQ(report.terminatedPids, (std::vector<std::uint32_t>{*polite, *stubborn, *finished}));
  EXPECT_TRUE(report.survivedPids.empty());
  for (std::uint32_t pid : report.terminatedPids) EXPECT_TRUE(zorva_test::process_gone(static_cast<pid_t>(pid)));
  EXPECT_EQ(base::json::to_json(report), "{\"terminatedPids\":[" + std::to_string(*polite) + "," +
                                             std::to_string(*stubborn) + "," + std::to_string(*finished) +
                                             "],\"survivedPids\":[]}");

  auto refused = supervisor.spawn(sh("exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SupervisorError::already_terminated);
  EXPECT_EQ(supervisor.tracked_pids().size(), 3u);
}

TEST(SidecarSupervisor, AnEmptySupervisorClosesAtOnceAndAMissingProgramFailsToSpawn) {
  SidecarSupervisor supervisor;
  auto missing = supervisor.spawn({"/nonexistent/program", {"/nonexistent/program"}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(broker::supervisor::reason_text(missing.error()), "supervisor_spawn_failed");
  EXPECT_EQ(supervisor.close(), SupervisionCleanupReport{});
  EXPECT_TRUE(supervisor.terminated());
}

TEST(SidecarSupervisor, ChattyChildrenAreDrainedAndReapedWithoutLeakingDescriptors) {
  SidecarSupervisor supervisor;
  // Both streams carry well over a pipe's capacity; nobody but the
  // supervisor reads them.
  const std::string chatty =
      "i=0; while [ $i -lt 100 ]; do printf '%1000s\\n' x; printf '%1000s\\n' y >&2; i=$((i+1)); done";
  ASSERT_TRUE(supervisor.spawn(sh(chatty)));  // the watcher's own descriptor comes with the first
  ASSERT_TRUE(zorva_test::eventually([&] { return supervisor.running_children() == 0; }));
  const std::size_t before = zorva_test::open_descriptor_count();

  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(supervisor.spawn(sh(chatty))) << i;
  ASSERT_TRUE(zorva_test::eventually([&] { return supervisor.running_children() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(zorva_test::open_descriptor_count(), before);
  EXPECT_EQ(supervisor.close().terminatedPids.size(), 1001u);
}

TEST(SidecarSupervisor, ReplacingTheSupervisorStopsWhatItStillRuns) {
  zorva_test::TempDir dir;
  const auto ready = dir.path() / "ready";
  SidecarSupervisor supervisor;
  auto stubborn = supervisor.spawn(
      {"/bin/sh",
       {"/bin/sh", std::string(zorva_test::fixture_src_dir()) + "/session_host_deaf.sh", ready.string()},
       {}});
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(zorva_test::eventually([&] { return zorva_test::read_whole_file(ready) == "ready\n"; }));
  supervisor = SidecarSupervisor();
  EXPECT_TRUE(zorva_test::process_gone(static_cast<pid_t>(*stubborn)));
  EXPECT_TRUE(supervisor.tracked_pids().empty());
}

TEST(TerminateForeignGroup, EndsAGroupItDidNotStartAndLeavesNoSignalForAnIdThatIsGone) {
  auto sleeper = zorva_test::start_in_own_group({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(broker::supervisor::terminate_foreign_group(sleeper->pid()));
  auto status = sleeper->wait(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal_number, SIGTERM);

  // A recorded process whose id now names another process counts as gone
  // and is not signalled.
  auto other = zorva_test::start_in_own_group({"/bin/sleep", "30"});
  ASSERT_TRUE(other);
  auto recorded = broker::supervisor::record_process(other->pid());
  ASSERT_TRUE(recorded);
  recorded->start_time += 1;
  EXPECT_TRUE(broker::supervisor::terminate_foreign_group(*recorded));
  EXPECT_FALSE(other->try_wait().value().has_value());
  EXPECT_TRUE(broker::supervisor::terminate_foreign_group(2'000'000'000));
}

}  // namespace
