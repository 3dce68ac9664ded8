/*
 * Runs real shell scripts through run_setup_bounded and checks the outcome, the transcript and the
 * lines passed to the sink. Each table row holds a script and its expectations; run_row stores the
 * results in the same row, and the checks start after the event loop has stopped. The rows run
 * together on one io_context, so the slow ones wait side by side. Separate tests cover the
 * cleaning of a single line and a shell that cannot be found.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkel_worktree_ops/setup.hpp"
#include "support/async.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using larkel_worktree_ops::setup::kTruncatedMarker;
using larkel_worktree_ops::setup::run_setup_bounded;
using larkel_worktree_ops::setup::SetupOutcome;
using larkel_worktree_ops::setup::SetupTranscript;
using larkel_worktree_ops::setup::take_line;

namespace {

// Rows that must time out get a limit that still leaves their shell, on a
// loaded machine, the seconds it may need to print what the row checks
// (what they sleep is far longer); rows that must finish get more room.
constexpr auto kLimit = std::chrono::seconds(8);
constexpr auto kRoomy = std::chrono::seconds(30);

// A row is both the expectation and the place for its result. The coroutine writes to it through a
// pointer, so it must not move or die while the loop runs.
struct WorktreeSetupRunRow {
  const char* name;
  std::string script;
  SetupOutcome outcome;
  std::string summary;
  // May be null, as in the "exit 3" row, where outcome and summary say enough.
  std::function<void(const SetupTranscript&, const std::vector<std::string>&)> check;
  // Filled by the run.
  std::optional<SetupTranscript> transcript = std::nullopt;
  // The lines as the sink received them, without their newlines. They are kept apart from the
  // transcript because its cap does not apply to them.
  std::vector<std::string> events = {};
};

// Bytes after the last newline are dropped: "a\nb\n" gives "a" and "b", but "a\nb" gives just "a".
// That suits transcripts, whose lines are expected to end in a newline.
std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(output.substr(start, nl - start));
  }
  return out;
}

// Throws when the line does not start with a number, so a script that printed something else fails
// its row and is not taken for a process id.
pid_t pid_of(const std::string& line) { return static_cast<pid_t>(std::stol(line)); }

// A coroutine of its own (not a lambda), so nothing it uses dies before it.
boost::asio::awaitable<void> run_row(WorktreeSetupRunRow* row, fs::path folder) {
  auto sink = [row](const std::string& line) { row->events.push_back(line); };
  // The limit follows from the outcome the row expects, so a new row that should time out gets the
  // short one without further settings.
  const auto limit = row->outcome.is<SetupOutcome::TimedOut>() ? kLimit : kRoomy;
  auto run = run_setup_bounded(std::move(folder), row->script, sink, limit);
  row->transcript = co_await std::move(run);
}

}  // namespace

TEST(SetupRun, TakeLineStripsLineEndsAndRepairsUtf8) {
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. Both "\r\n"
  // pairs go, not just the last, and the buffer is left empty for the next line.
  std::string bytes = "a\xff\r\n\r\n";
  EXPECT_EQ(take_line(bytes), "a\xEF\xBF\xBD");
  EXPECT_TRUE(bytes.empty());
}

// Every row runs at once, so the time-outs overlap.
TEST(SetupRun, Table) {
  larkel_test::TempDir tmp;
  const std::string five_mib = std::to_string(5 * 1024 * 1024);
  const SetupOutcome ok{SetupOutcome::Succeeded{}};
  const SetupOutcome timed_out{SetupOutcome::TimedOut{}};
  // The text is fixed: it names 15 minutes although these rows pass a limit of eight seconds.
  const std::string timed_out_text = "setup did not finish within 15 minutes and was killed";

  std::vector<WorktreeSetupRunRow> rows = {
      {"last line unterminated", "printf 'a\\nb'", ok, "setup succeeded",
       [](const SetupTranscript& t, const std::vector<std::string>& ev) {
         // The script prints no newline after "b", yet the line is still delivered, and the
         // transcript adds the newline.
         EXPECT_EQ(t.output, "a\nb\n");
         EXPECT_EQ(ev, (std::vector<std::string>{"a", "b"}));
       }},
      {"line ends stripped", "printf 'x\\r\\n\\r\\ny\\r\\r\\n'", ok, "setup succeeded",
       [](const SetupTranscript& t, const std::vector<std::string>&) { EXPECT_EQ(t.output, "x\n\ny\n"); }},
      // Both lines on one stream: two pipes give no order between them.
      {"worktree folder, null input", "pwd >&2; cat; echo done >&2", ok, "setup succeeded",
       [&](const SetupTranscript& t, const std::vector<std::string>&) {
         // With no arguments, cat reads standard input to its end. It adds nothing and lets "done"
         // follow because the null device is at its end from the start.
         EXPECT_EQ(t.output, tmp.path().string() + "\ndone\n");
       }},
      {"exit 3", "echo before; exit 3", SetupOutcome{SetupOutcome::Exited{3}}, "setup exited 3", nullptr},
      {"self-kill", "echo bye; kill -9 $$", SetupOutcome{SetupOutcome::Exited{std::nullopt}},
       "setup was terminated by a signal",
       [](const SetupTranscript& t, const std::vector<std::string>&) { EXPECT_EQ(t.output, "bye\n"); }},
      {"time-out kills the group", "echo $$; sleep 120 & echo $!; wait", timed_out, timed_out_text,
       [](const SetupTranscript& t, const std::vector<std::string>& ev) {
         // The first line is the shell's own id and the second that of its background sleep.
         // Killing the shell alone would leave the sleep running, so both must be gone.
         ASSERT_EQ(ev.size(), 2u);
         EXPECT_EQ(t.output, ev[0] + "\n" + ev[1] + "\n");
         EXPECT_TRUE(larkel_test::process_gone(pid_of(ev[0]), true));
         EXPECT_TRUE(larkel_test::process_gone(pid_of(ev[1]), true));
       }},
      {"background grandchild holds the outputs", "sleep 120 & echo $!", timed_out, timed_out_text,
       [](const SetupTranscript&, const std::vector<std::string>& ev) {
         // The shell exits at once, but the sleep has inherited its outputs and keeps them open.
         // The run therefore lasts until the limit, and the kill must still reach the sleep after
         // its parent has ended.
         ASSERT_EQ(ev.size(), 1u);
         EXPECT_TRUE(larkel_test::process_gone(pid_of(ev[0]), true));
       }},
      {"outputs closed, then sleep", "echo x; exec >&- 2>&-; sleep 120", timed_out, timed_out_text,
       [](const SetupTranscript& t, const std::vector<std::string>&) { EXPECT_EQ(t.output, "x\n"); }},
      {"past the transcript cap", "head -c " + five_mib + " /dev/zero | tr '\\0' x | fold -w 1023; echo last >&2", ok,
       "setup succeeded",
       [](const SetupTranscript& t, const std::vector<std::string>& ev) {
         // 5 MiB in lines of 1023 bytes, a 5-byte rest, and "last".
         EXPECT_EQ(ev.size(), 5125u + 1u + 1u);
         // The sink still receives what comes after the cap, including this line from the other
         // stream.
         EXPECT_EQ(std::count(ev.begin(), ev.end(), "last"), 1);
         const auto out = lines_of(t.output);
         // One marker stands for everything left out; it is not repeated for each dropped line.
         EXPECT_EQ(std::count(out.begin(), out.end(), kTruncatedMarker), 1);
         // 4096 lines of 1023 bytes fit below 4,194,304 with their newlines;
         // the marker stands where the next one would have gone.
         ASSERT_GE(out.size(), 4097u);
         EXPECT_EQ(out[4095], std::string(1023, 'x'));
         EXPECT_EQ(out[4096], kTruncatedMarker);
         // The kept lines take 1023 + 1 bytes each, 4096 * 1024 = 4,194,304 in all. The marker and
         // its newline come on top of that.
         EXPECT_EQ(t.output.size(), 4096u * 1024u + std::string(kTruncatedMarker).size() + 1u);
       }},
      {"a 1 MiB line in pieces", "head -c 1048576 /dev/zero | tr '\\0' y", ok, "setup succeeded",
       [](const SetupTranscript&, const std::vector<std::string>& ev) {
         // The script prints no newline at all, so the line is cut every 65,536 bytes: 1,048,576 /
         // 65,536 = 16 full pieces, with no empty one after them.
         ASSERT_EQ(ev.size(), 16u);
         for (const auto& piece : ev) EXPECT_EQ(piece, std::string(65536, 'y'));
       }},
  };

  // Declared after the rows and so destroyed before them: a coroutine still suspended when the
  // loop stops is destroyed while its row exists.
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  for (auto& row : rows) {
    // The pointer stays good because the vector is complete by now and is not resized again.
    boost::asio::co_spawn(ctx, run_row(&row, tmp.path()), [&](std::exception_ptr e) {
      if (e) failure = e;
    });
  }
  // Longer than both limits, so a row has time to reach its own limit. It returns sooner once all
  // rows have finished, and a row that hangs ends up without a transcript.
  ctx.run_for(std::chrono::seconds(60));
  if (failure) std::rethrow_exception(failure);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.transcript) << "did not finish";
    EXPECT_EQ(row.transcript->script, row.script);
    EXPECT_EQ(row.transcript->outcome, row.outcome);
    EXPECT_EQ(row.transcript->outcome.summary(), row.summary);
    if (row.check) row.check(*row.transcript, row.events);
  }
}

TEST(SetupRun, NoShellCouldNotStart) {
  larkel_test::TempDir tmp;
  const char* saved = std::getenv("PATH");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  // PATH names a folder that does not exist, so the shell cannot be found. The change affects the
  // whole process and is taken back before the first check.
  auto t = larkel_test::run_async(run_setup_bounded(tmp.path(), "echo hi"));
  ::setenv("PATH", old_path.c_str(), 1);
  // Error 2 is ENOENT. The failed start has to come back as an outcome with an empty transcript,
  // not as an exception.
  EXPECT_EQ(t.outcome, SetupOutcome{SetupOutcome::CouldNotStart{"No such file or directory (os error 2)"}});
  EXPECT_EQ(t.outcome.summary(), "setup could not start: No such file or directory (os error 2)");
  EXPECT_TRUE(t.output.empty());
}
