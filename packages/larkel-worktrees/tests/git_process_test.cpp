#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "larkel_git/error.hpp"
#include "larkel_git/merge.hpp"
#include "larkel_git/process.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/printers.hpp"
#include "support/temp_dir.hpp"

using larkel_git::error::GitError;
using larkel_git::error::IoErrorKind;
using larkel_git::process::GitCmd;
using larkel_test::hex;
using larkel_test::run_async;
using namespace std::chrono_literals;

namespace {

class GitRunner : public ::testing::Test {
 protected:
  larkel_test::TempDir tmp;
  larkel_test::FakeGit fake{tmp.path()};

  static larkel_git::error::GitResult<std::string> run(const GitCmd& cmd) { return run_async(cmd.run()); }
  static larkel_git::error::GitResult<larkel_git::process::RawOutput> run_raw(const GitCmd& cmd) {
    return run_async(cmd.run_raw());
  }
};

}  // namespace

TEST_F(GitRunner, NoArgumentsPassesOnlyTheQuotePathSetting) {
  auto out = run(fake.cmd(""));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "");  // nothing written, exit 0: empty success
  auto log = fake.log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->args, (std::vector<std::string>{"-c", "core.quotePath=false"}));
}

TEST_F(GitRunner, GlobalArgumentsGoBetweenTheSettingAndTheCallersArguments) {
  auto cmd = fake.cmd("");
  cmd.global_args({"-c", "core.hooksPath=/dev/null"}).arg("status").args({"--porcelain", "-z"});
  ASSERT_TRUE(run(cmd));
  EXPECT_EQ(fake.log()->args, (std::vector<std::string>{"-c", "core.quotePath=false", "-c", "core.hooksPath=/dev/null",
                                                        "status", "--porcelain", "-z"}));
}

TEST_F(GitRunner, FixedVariablesInOrderAndCallerPairsWin) {
  auto cmd = fake.cmd("");
  cmd.env("LANG", "de_DE.UTF-8").env("LARKEL_EXTRA", "1");
  ASSERT_TRUE(run(cmd));
  auto log = fake.log();
  ASSERT_TRUE(log);
  const char* fixed[] = {
      "LANG", "LC_ALL", "GIT_TERMINAL_PROMPT", "GIT_PAGER", "GIT_OPTIONAL_LOCKS", "GIT_CONFIG_NOSYSTEM"};
  // Each fixed variable once; the fixed ones in this order.
  std::ptrdiff_t last = -1;
  for (const char* name : fixed) {
    EXPECT_EQ(log->env_count(name), 1u) << name;
    if (std::string(name) == "LANG") continue;  // the caller's pair replaced it
    EXPECT_GT(log->env_index(name), last) << name;
    last = log->env_index(name);
  }
  EXPECT_EQ(log->env_value("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(log->env_value("LC_ALL"), "C");
  EXPECT_EQ(log->env_value("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(log->env_value("GIT_PAGER"), "cat");
  EXPECT_EQ(log->env_value("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(log->env_value("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(log->env_value("LARKEL_EXTRA"), "1");
  // Our own environment is inherited, nothing removed.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(log->env_value("HOME"), home);
  }
}

TEST_F(GitRunner, FixedVariablesWithoutCallerPairs) {
  ASSERT_TRUE(run(fake.cmd("")));
  auto log = fake.log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->env_value("LANG"), "C");
  EXPECT_LT(log->env_index("LANG"), log->env_index("LC_ALL"));
  EXPECT_LT(log->env_index("LC_ALL"), log->env_index("GIT_TERMINAL_PROMPT"));
}

TEST_F(GitRunner, NonZeroExitFailsRunButNotRunRaw) {
  const std::string steps = "outhex:" + hex("partial") + ";errhex:" + hex("\n fatal: boom \n") + ";exit:128";
  auto out = run(fake.cmd(steps));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::NonZero{128, "fatal: boom"}));
  EXPECT_EQ(out.error().to_string(), "git exited with code 128: fatal: boom");

  auto raw = run_raw(fake.cmd(steps));
  ASSERT_TRUE(raw) << raw.error().debug();
  EXPECT_EQ(raw->status.code, 128);
  EXPECT_EQ(raw->stdout_data, "partial");
  EXPECT_EQ(raw->stderr_data, "\n fatal: boom \n");
}

TEST_F(GitRunner, KilledBySignalAfterPrintingIsMinusOne) {
  auto out = run(fake.cmd("out:10;err:5;killself"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::NonZero{-1, "xxxxx"}));

  auto raw = run_raw(fake.cmd("out:10;killself"));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->status.code);
  EXPECT_EQ(raw->status.signal, SIGKILL);
  EXPECT_EQ(raw->stdout_data, std::string(10, 'x'));
}

TEST_F(GitRunner, StandardErrorIsTrimmedForTheFailure) {
  const std::string x512(512, 'x');
  const std::string e511(511, 'e');
  struct Case {
    std::string stderr_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {" \t" + x512 + "\n", x512},                     // 512 after trimming: whole
      {x512 + "y", x512 + "\u2026"},                   // 513: cut, ellipsis
      {e511 + "\u00e9z", e511 + "\u00e9\u2026"},       // counted in characters, not bytes
      {" \n\t\r\u3000 ", ""},                          // only white space
      {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},  // invalid UTF-8
      {"cut \xe2\x82", "cut \uFFFD"},                  // truncated sequence
      {"\u00a0keep\u2028", "keep"},                    // Unicode white space at both ends
  };
  for (const auto& c : cases) {
    auto out = run(fake.cmd("errhex:" + hex(c.stderr_bytes) + ";exit:1"));
    ASSERT_FALSE(out);
    const auto* nz = out.error().as<GitError::NonZero>();
    ASSERT_TRUE(nz) << out.error().debug();
    EXPECT_EQ(nz->stderr_text, c.expected) << hex(c.stderr_bytes);
  }
  // The lossy form keeps everything.
  EXPECT_EQ(larkel_git::merge::trim_stderr_lossy(" " + x512 + "yz\n"), x512 + "yz");
}

TEST_F(GitRunner, LargeOutputsOnBothStreamsAreReadWhole) {
  auto raw = run_raw(fake.cmd("err:300000;out:1000000;err:300000"));
  ASSERT_TRUE(raw) << raw.error().debug();
  EXPECT_EQ(raw->stdout_data.size(), 1000000u);
  EXPECT_EQ(raw->stderr_data.size(), 600000u);
}

// The time-outs below leave the fake, a sanitizer build on a loaded machine,
// the seconds it may need to start and log what it did before the time-out
// ends it; what it sleeps is far longer, so a run that waited for it shows.
constexpr int kFakeTimeOutSeconds = 5;

TEST_F(GitRunner, TimeOutKillsGitAndItsGrandchild) {
  auto cmd = fake.cmd("out:3;grandchild:120000;sleep:120000");
  cmd.timeout(std::chrono::seconds(kFakeTimeOutSeconds));
  const auto start = std::chrono::steady_clock::now();
  auto out = run(cmd);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::Timeout{kFakeTimeOutSeconds}));
  EXPECT_EQ(out.error().to_string(), "git command timed out after 5s");
  EXPECT_LT(took, 100s);
  auto log = fake.log();
  ASSERT_TRUE(log && log->grandchild);
  EXPECT_TRUE(larkel_test::process_gone(log->pid, false));
  EXPECT_TRUE(larkel_test::process_gone(*log->grandchild, true));
}

TEST_F(GitRunner, GrandchildHoldingThePipesEndsInTimeout) {
  // git itself exits at once; the outputs stay open while the grandchild lives.
  auto cmd = fake.cmd("grandchild:120000;exit:0");
  cmd.timeout(std::chrono::seconds(kFakeTimeOutSeconds));
  auto out = run(cmd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::Timeout{kFakeTimeOutSeconds}));
  auto log = fake.log();
  ASSERT_TRUE(log && log->grandchild);
  EXPECT_TRUE(larkel_test::process_gone(*log->grandchild, true));
}

TEST_F(GitRunner, UnreadInputAndSilentWaitFallUnderTheTimeOut) {
  // More input than a pipe holds, never read.
  auto unread = fake.cmd("sleep:120000");
  unread.stdin_bytes(std::string(4 << 20, 'i')).timeout(std::chrono::seconds(kFakeTimeOutSeconds));
  auto out = run(unread);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::Timeout{kFakeTimeOutSeconds}));
  const auto unread_log = fake.log();
  ASSERT_TRUE(unread_log) << "the fake never logged its start";
  EXPECT_TRUE(larkel_test::process_gone(unread_log->pid, false));

  // Outputs closed, then no exit: the wait for the status is bounded too.
  larkel_test::TempDir other;
  larkel_test::FakeGit fake2(other.path());
  auto silent = fake2.cmd("closeout;sleep:120000");
  silent.timeout(std::chrono::seconds(kFakeTimeOutSeconds));
  out = run(silent);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::Timeout{kFakeTimeOutSeconds}));
  const auto silent_log = fake2.log();
  ASSERT_TRUE(silent_log) << "the fake never logged its start";
  EXPECT_TRUE(larkel_test::process_gone(silent_log->pid, false));
}

// A killed git the system does not let go (in uninterruptible sleep on a hung
// mount) no longer holds the run: the run answers its time-out a few seconds
// after the kill and the child is reaped once it has gone. A tracer that
// holds the fake in its exit stands in for the hung mount.
TEST_F(GitRunner, TimeOutAnswersWhileTheKilledGitIsHeld) {
  const auto release = tmp.path() / "release";
  auto cmd = fake.cmd("holdexit:" + release.string() + ";sleep:120000");
  cmd.timeout(std::chrono::seconds(kFakeTimeOutSeconds));
  auto answer = std::async(std::launch::async, [&] { return run_async(cmd.run(), 600s); });
  // Only a hang trips this bound; the answer is due a few seconds after the
  // time-out.
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  const auto log = fake.log();
  const bool held_then = log && ::kill(log->pid, 0) == 0;
  // Whatever happened, the held fake goes now.
  std::ofstream(release).put('\n');
  auto out = answer.get();
  ASSERT_TRUE(log);
  if (log->untraced) GTEST_SKIP() << "this system lets no process trace another";
  ASSERT_TRUE(log->tracer) << "the tracer did not attach before the time-out";
  EXPECT_TRUE(answered) << "the run waited for the held git";
  EXPECT_TRUE(held_then) << "the answer came once the git was gone";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), GitError(GitError::Timeout{kFakeTimeOutSeconds}));
  EXPECT_TRUE(fake.log()->held);
  // Reaped off the run's path: gone, not left a zombie.
  EXPECT_TRUE(larkel_test::process_gone(log->pid, false));
  EXPECT_TRUE(larkel_test::process_gone(*log->tracer, true));
}

TEST_F(GitRunner, InputIsWrittenAndClosed) {
  // Real git reads its input to the end and hashes it.
  GitCmd cmd(tmp.path());
  cmd.args({"hash-object", "--stdin"}).stdin_bytes("hello\n");
  auto out = run(cmd);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "ce013625030ba8dba906f756967f9e9ca394464a\n");
}

TEST_F(GitRunner, InputRefusedByAnExitedChildIsABrokenPipe) {
  // More than a pipe holds, and git leaves without reading: the write fails
  // (and no SIGPIPE ends this process).
  auto cmd = fake.cmd("exit:0");
  cmd.stdin_bytes(std::string(4 << 20, 'i'));
  auto out = run(cmd);
  ASSERT_FALSE(out);
  const auto* spawn = out.error().as<GitError::Spawn>();
  ASSERT_TRUE(spawn) << out.error().debug();
  EXPECT_EQ(spawn->kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(out.error().to_string(), "failed to spawn git: BrokenPipe: Broken pipe (os error 32)");
  EXPECT_TRUE(larkel_test::process_gone(fake.log()->pid, false));
}

TEST_F(GitRunner, ConcurrentRunsOnSeveralThreadsKeepTheirOwnOutputs) {
  boost::asio::io_context ctx;
  constexpr int kRuns = 8;
  std::vector<std::optional<larkel_git::error::GitResult<larkel_git::process::RawOutput>>> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    auto cmd = fake.cmd("out:" + std::to_string(100000 + i) + ";err:" + std::to_string(i));
    boost::asio::co_spawn(ctx, cmd.run_raw(),
                          [&results, i](std::exception_ptr, auto result) { results[i].emplace(std::move(result)); });
  }
  std::thread helper([&] { ctx.run_for(30s); });
  ctx.run_for(30s);
  helper.join();
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << i;
    EXPECT_EQ((*results[i])->stdout_data.size(), 100000u + i);
    EXPECT_EQ((*results[i])->stderr_data.size(), static_cast<std::size_t>(i));
  }
}

TEST_F(GitRunner, NoProgramOrNoFolderIsSpawnNotFound) {
  GitCmd no_git(tmp.path());
  no_git.env("PATH", (tmp.path() / "empty-bin").string());
  GitCmd no_folder(tmp.path() / "missing");
  for (const GitCmd* cmd : {&no_git, &no_folder}) {
    auto out = run(*cmd);
    ASSERT_FALSE(out);
    const auto* spawn = out.error().as<GitError::Spawn>();
    ASSERT_TRUE(spawn) << out.error().debug();
    EXPECT_EQ(spawn->kind, IoErrorKind::NotFound);
    EXPECT_EQ(out.error().to_string(), "failed to spawn git: NotFound: No such file or directory (os error 2)");
  }
  // run_raw cannot tell them apart either.
  auto raw = run_raw(no_folder);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().is<GitError::Spawn>());
}

TEST_F(GitRunner, DroppedRunLeavesNoProcess) {
  pid_t pid = -1;
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, fake.cmd("sleep:30000").run(), boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      ctx.run_for(20ms);
      if (auto log = fake.log(0ms)) {
        pid = log->pid;
        break;
      }
    }
    ASSERT_GT(pid, 0);
    // The context goes away with the run still waiting on git.
  }
  EXPECT_TRUE(larkel_test::process_gone(pid, false));
}

namespace {

// A coroutine of its own (not a lambda), so nothing it uses dies before it.
boost::asio::awaitable<void> run_git_into(GitCmd cmd, std::optional<larkel_git::error::GitResult<std::string>>* out) {
  out->emplace(co_await cmd.run());
}

}  // namespace

// A child's parent-death signal follows the thread that started it, not the
// process: a run started on a thread that then ends (a pool thread retiring
// after its idle time) must still go on to its end.
TEST_F(GitRunner, RunOutlivesTheThreadThatStartedIt) {
  const auto release = tmp.path() / "release";
  boost::asio::io_context ctx;
  std::optional<larkel_git::error::GitResult<std::string>> out;
  boost::asio::co_spawn(ctx, run_git_into(fake.cmd("block:" + release.string()), &out), boost::asio::detached);
  pid_t starter_id = 0;
  std::thread starter([&] {
    starter_id = ::gettid();
    // Starts git and runs the drive up to its first wait.
    ctx.poll();
  });
  starter.join();
  ASSERT_FALSE(out) << "the run ended before its thread did";
  // Once the thread's entry is gone the system has sent whatever its end
  // sends to the children it started.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(starter_id);
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::filesystem::exists(task);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the starting thread never ended";
    std::this_thread::sleep_for(1ms);
  }
  std::ofstream(release).put('\n');
  ctx.restart();
  ctx.run_for(60s);
  ASSERT_TRUE(out) << "the run never ended";
  EXPECT_TRUE(*out) << out->error().debug();
}

TEST(GitErrorText, DisplayAndDebugForms) {
  struct Case {
    GitError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {GitError::NotARepo{"/a b"}, "not a git repository: /a b", "NotARepo { path: \"/a b\" }"},
      {GitError::NotInstalled{}, "git binary not found on PATH", "NotInstalled"},
      {GitError::spawn(larkel_git::error::IoError::from_errno(EACCES)),
       "failed to spawn git: PermissionDenied: Permission denied (os error 13)",
       "Spawn { kind: PermissionDenied, msg: \"Permission denied (os error 13)\" }"},
      {GitError::Timeout{10}, "git command timed out after 10s", "Timeout { secs: 10 }"},
      {GitError::NonZero{128, "fatal: \"x\""}, "git exited with code 128: fatal: \"x\"",
       "NonZero { code: 128, stderr: \"fatal: \\\"x\\\"\" }"},
      {GitError::Parse{"bad"}, "parse error: bad", "Parse { reason: \"bad\" }"},
      {GitError::InvalidInput{"r"}, "invalid input: r", "InvalidInput { reason: \"r\" }"},
      {GitError::UnexpectedOutcome{"odd\n"}, "odd\n", "UnexpectedOutcome { reason: \"odd\\n\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}
