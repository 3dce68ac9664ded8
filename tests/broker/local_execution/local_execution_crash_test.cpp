// The receipt outbox across crashes: a child playing execution lanes is
// killed with SIGKILL at random moments; after each kill the lane it left
// open is reconciled as the shell session bind does, and what the child
// acknowledged must still hold. At the end the outbox is reported to the
// control-plane double until it is empty.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "auth/runtime/session.hpp"
#include "base/runtime.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/control_plane_double.hpp"
#include "fixtures/file_root_secret_store.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace le = broker::local_execution;
constexpr std::string_view kLocalExecutionCrashAccount = "acct-crash";
constexpr std::string_view kLocalExecutionCrashDevice = "device_crash";
constexpr int kKills = 200;

// What the child acknowledged over all its lives.
//
// A lane's terminal receipt is not always named: a worker killed after
// queueing it but before saying "finalized" leaves it in the outbox, where
// the next reconciliation adopts it without a word, and a later life may
// apply it. So a lane counts as closed by what the worker says on applying a
// receipt (its predecessor), never by a terminal receipt the test was told of.
struct Acknowledged {
  std::set<std::string> queued;               // receipt ids
  std::map<std::string, std::string> active;  // lane id -> started receipt id
  std::set<std::string> accepted;             // applied as accepted
  std::set<std::string> refused;              // applied as refused
  std::set<std::string> closed_by_applied;    // started receipt ids an applied receipt names
  std::optional<std::string> in_flight;       // an apply that may have landed

  std::string take(const std::string& line) {
    std::istringstream in(line);
    std::string word, a, b, c;
    in >> word >> a >> b >> c;
    if (word == "queued") {
      queued.insert(a);
    } else if (word == "active") {
      active[a] = b;
      queued.insert(b);
    } else if (word == "finalized" || (word == "reconciled" && !a.empty())) {
      if (b.empty()) return "no terminal receipt named: " + line;
      queued.insert(b);
    } else if (word == "applying") {
      in_flight = a;
      (b == "accepted" ? accepted : refused).insert(a);
      if (!c.empty()) closed_by_applied.insert(c);
    } else if (word == "applied") {
      in_flight.reset();
    } else if (word != "reconciled" && word != "retained") {
      return "unexpected line: " + line;
    }
    return {};
  }
};

// Checks the stored state against what was acknowledged; empty when it holds.
std::string check(le::Custodian& custodian, const Acknowledged& ack) {
  auto active = le::load_active_lane(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice);
  if (!active) return "active lane: " + active.error().reason();
  if (*active) return "an active lane is still stored";
  auto pending = le::load_pending(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice);
  if (!pending) return "pending: " + pending.error().reason();
  auto refused = le::load_refused(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice);
  if (!refused) return "refused: " + refused.error().reason();
  std::set<std::string> stored;
  std::map<std::string, const le::ZorvaLocalExecutionReceiptV1*> closing;  // started id -> terminal
  for (const auto& r : *pending) {
    stored.insert(r.receiptId);
    if (r.terminal()) closing[*r.predecessorReceiptId] = &r;
  }
  for (const auto& entry : *refused) {
    const auto& r = entry.envelope.receipt;
    stored.insert(r.receiptId);
    if (r.terminal()) closing[*r.predecessorReceiptId] = &r;
  }
  // An applied receipt has left the outbox; a refused one may since have
  // been pushed out of the refused list as the oldest of 64.
  const auto applied = [&](const std::string& id) {
    return ack.accepted.count(id) || ack.refused.count(id) || ack.in_flight == id;
  };
  for (const auto& id : ack.queued) {
    if (stored.count(id) || applied(id)) continue;
    return "acknowledged receipt " + id + " is gone";
  }
  // A lane is closed by a terminal receipt still stored, or by one applied.
  for (const auto& [lane, started] : ack.active) {
    if (closing.count(started) || ack.closed_by_applied.count(started)) continue;
    return "lane " + lane + " has no terminal receipt";
  }
  for (int ws = 0; ws < 3; ++ws) {
    auto lifecycle =
        le::read_retained_workspace_lifecycle(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice,
                                              "repo_" + std::string(32, '7'), "ws-" + std::to_string(ws));
    if (!lifecycle) return "lifecycle ws-" + std::to_string(ws) + ": " + lifecycle.error().reason();
    if (*lifecycle && !(*lifecycle)->isTerminal) return "a lifecycle is left running";
  }
  return {};
}

TEST(LocalExecutionCrash, OutboxSurvivesKillsAtRandomMoments) {
  zorva_test::TempDir dir(zorva_test::TempDir::Where::memory);
  const fs::path state = dir.path() / "state";
  const fs::path secrets = dir.path() / "secrets";
  platform::process::Command command;
  command.program = std::string(zorva_test::fixture_bin_dir()) + "/outbox_lane_loop";
  command.args = {state.string(), secrets.string()};
  command.environment = platform::process::current_environment();
  // Workers are killed, so a leak check could never report.
  std::string& asan = command.environment["ASAN_OPTIONS"];
  asan = asan.empty() ? "detect_leaks=0" : asan + ":detect_leaks=0";
  command.stdin_mode = platform::process::Input::pipe();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  auto child = platform::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  // Only ends a test that hangs: a step of a sanitizer-built worker on a
  // loaded machine may take seconds.
  const auto timeout = std::chrono::seconds(120);

  std::mt19937 rng(20261214);
  Acknowledged ack;
  std::size_t reconciled_by_test = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string at = "kill " + std::to_string(kill) + ": ";
    ASSERT_TRUE(child->write_stdin("start " + std::to_string(rng()) + "\n", timeout));
    pid_t worker = -1;
    // Half the kills come at a random moment from the start on (opening the
    // vault included), half after a random number of acknowledged steps.
    unsigned steps = kill % 2 == 0 ? 0 : 1 + rng() % 12;
    while (worker <= 0 || steps > 0) {
      auto line = child->read_line(platform::process::Child::Stream::out, timeout, 256);
      ASSERT_TRUE(line) << at << "the worker made no progress";
      if (line->starts_with("worker ")) {
        worker = static_cast<pid_t>(std::stol(line->substr(7)));
        continue;
      }
      const auto bad = ack.take(*line);
      ASSERT_EQ(bad, "") << at;
      if (steps > 0) --steps;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(child->write_stdin("reap\n", timeout));
    for (;;) {
      auto line = child->read_line(platform::process::Child::Stream::out, timeout, 256);
      ASSERT_TRUE(line) << at << "no word of the worker's end";
      if (*line == "reaped killed") break;
      ASSERT_FALSE(line->starts_with("reaped"))
          << at << *line << ": "
          << child->read_chunk(platform::process::Child::Stream::err, std::chrono::milliseconds(200)).value_or("");
      const auto bad = ack.take(*line);
      ASSERT_EQ(bad, "") << at;
    }

    // The next start: plain open, then the bind's reconciliation.
    le::Custodian custodian("crash-test", state, std::make_unique<zorva_test::FileRootSecretStore>(secrets));
    auto reconciled = le::reconcile_crashed_lane(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice);
    ASSERT_TRUE(reconciled) << at << reconciled.error().reason();
    if (*reconciled) {
      ack.queued.insert((*reconciled)->receiptId);
      ++reconciled_by_test;
    }
    ASSERT_EQ(check(custodian, ack), "") << at;
    // One vault folder, never a second one set aside.
    ASSERT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1) << at;
  }
  EXPECT_GT(reconciled_by_test, 0u) << "no kill ever left a lane open";
  EXPECT_FALSE(ack.active.empty());

  // Passes against the double drain the outbox.
  test_doubles::ControlPlaneDouble double_;
  base::Runtime runtime{base::Runtime::Options{2, {}}};
  platform::http::Client client(
      runtime, platform::http::ClientOptions{std::chrono::seconds(5), std::chrono::seconds(5), double_.ca_file()});
  const auth::runtime::ControlPlaneCredential credential("tok", std::string(kLocalExecutionCrashDevice),
                                                         std::string(kLocalExecutionCrashAccount), double_.origin());
  double_.script({{"route", le::kReportRoute}, {"echoReceipt", true}, {"times", 16}});
  le::Custodian custodian("crash-test", state, std::make_unique<zorva_test::FileRootSecretStore>(secrets));
  auto pending = le::load_pending(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice);
  ASSERT_TRUE(pending);
  for (const auto& receipt : *pending) {
    auto outcome =
        runtime.block_on(le::submit_envelope_outcome_via_http(client, credential, le::LaneReportV1{receipt}));
    ASSERT_TRUE(outcome) << outcome.error().reason();
    ASSERT_TRUE(le::apply_submit_outcome(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice,
                                         receipt.receiptId, *outcome));
  }
  EXPECT_TRUE(le::load_pending(custodian, kLocalExecutionCrashAccount, kLocalExecutionCrashDevice)->empty());
}

}  // namespace
