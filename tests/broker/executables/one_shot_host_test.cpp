// The one-shot reply reader against real hosts (small sh scripts): limits,
// line endings, hosts that end early or say nothing, and that the host and
// its group are always gone afterwards.

#include "broker/executables/one_shot_host.hpp"

#include <gtest/gtest.h>

#include "broker/process_test_support.hpp"

namespace {

using broker::one_shot_host::OneShotReadError;
using broker::one_shot_host::read_one_shot_line;

// The pid is kept beside the line because the host object is moved into the reader, and the tests
// still need to ask afterwards whether that process is gone.
struct Outcome {
  std::string line;  // "<too large>" or "<unavailable>" for the failures
  pid_t host = 0;
};

Outcome read_from(const std::string& script, std::size_t limit,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto host = zorva_test::start_in_own_group({"/bin/sh", "-c", script});
  if (!host) return {"<not started>", 0};
  // The pid and the descriptor are taken before the move, since the host must not be used after
  // it. The descriptor stays valid during the read because the moved host still owns it.
  const pid_t pid = host->pid();
  const int out = host->stdout_fd();
  auto line = read_one_shot_line(std::move(*host), out, limit, deadline);
  if (line) return {*line, pid};
  return {line.error() == OneShotReadError::TooLarge ? "<too large>" : "<unavailable>", pid};
}

TEST(ReadOneShotLine, TakesTheFirstLineWithinTheLimitAndAlwaysEndsTheHost) {
  // The limit counts the line feed: nine digits and the feed make 10 bytes, which fit 10 but not
  // 9. It also counts bytes behind the line that arrive with it, so 'ab' and its feed need only 3
  // bytes but the 13-byte chunk breaks a limit of 5.
  const struct {
    std::string name, script;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"exactly the limit, line feed included", "printf '123456789\\n'", 10, "123456789"},
      {"one byte over the limit", "printf '123456789\\n'", 9, "<too large>"},
      {"short line, but its chunk passes the limit", "printf 'ab\\ncdefghijkl'", 5, "<too large>"},
      {"carriage return kept", "printf 'ab\\r\\n'", 100, "ab\r"},
      {"empty first line", "printf '\\nmore\\n'", 100, ""},
      {"no line feed, then exit", "printf 'abc'", 100, "<unavailable>"},
      {"nothing, then exit", "exit 0", 100, "<unavailable>"},
      {"split across writes", "printf 'ab'; sleep 0.05; printf 'c'; sleep 0.05; printf 'd\\ne'", 100, "abcd"},
      {"a host that lingers after its line", "printf 'ok\\n'; exec sleep 30", 100, "ok"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = read_from(c.script, c.limit);
    EXPECT_EQ(outcome.line, c.expected) << c.name;
    // Checked once, without waiting, so the host must already be gone when the reader returns,
    // including the one that would have slept for 30 seconds.
    EXPECT_TRUE(zorva_test::process_gone(outcome.host)) << c.name;
  }
}

TEST(ReadOneShotLine, ASilentHostIsUnavailableAtTheDeadlineAndKilledWithItsGroup) {
  const auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's place, so the pid that is checked is the silent process itself.
  const Outcome silent = read_from("exec sleep 30", 100, std::chrono::milliseconds(300));
  EXPECT_EQ(silent.line, "<unavailable>");
  // A lower bound on the time shows that the reader waited for its deadline and did not give up
  // early on an empty pipe.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(zorva_test::process_gone(silent.host));

  // A helper the host left running in its group goes with it.
  const Outcome helper = read_from("sleep 30 & echo $!; wait", 100);
  ASSERT_FALSE(helper.line.empty());
  const pid_t helper_pid = std::stoi(helper.line);
  // The helper is the shell's child and not this process's, so something else reaps it after the
  // kill. That can take a moment, hence the polling.
  EXPECT_TRUE(zorva_test::eventually([&] { return zorva_test::process_gone(helper_pid); }));
}

}  // namespace
