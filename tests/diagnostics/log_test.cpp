/*
 * Tests how diagnostic text is shaped and how it reaches the log file. The first tests cover pure
 * functions that shorten, escape and time-stamp a line. The others call log_to_file, which points
 * the process's standard error at a file in the given folder, writes a start line and first moves
 * a log that is too large aside. As that changes the whole process, such calls are wrapped in
 * keeping_stderr or made in a child process. Where two instances share one log, only the one that
 * owns it may rotate it.
 */
#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "harness/harness_client.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

using diagnostics::bounded_line;
using diagnostics::render_failure_line;
using diagnostics::RenderFailureReport;

// One character in three bytes of UTF-8. It counts as one towards the limits below.
const std::string kEllipsis = "\xE2\x80\xA6";
// A separate program, because descriptor 2 and the ownership of the log belong to a process and
// cannot be tried out twice within this one.
const std::string kLogChild = std::string(zorva_test::fixture_bin_dir()) + "/diagnostic_log_child";

using zorva_test::read_whole_file;

using zorva_test::lines_of;

// Runs `f` and puts the process's standard error back afterwards.
template <class F>
void keeping_stderr(F f) {
  // The duplicate keeps the original stream open while log_to_file replaces descriptor 2. Without
  // putting it back, this test program's own later error output would end up in a log inside a
  // deleted temporary folder.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

// White space is collapsed and trimmed before the length is judged, so "abc" with trailing spaces
// fits a limit of 3 uncut. A text that is too long keeps limit - 1 characters and gets the
// ellipsis as the last one: "abcd" at 3 becomes "ab" and the ellipsis, and "ab" at 1 is the
// ellipsis alone.
TEST(DiagnosticsBoundedLine, CollapsesWhiteSpaceAndCutsByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a \t\n\r b  ", 10, "a b"},
      {"", 5, ""},
      {" \n\t ", 5, ""},
      {"a\xC2\xA0\xE2\x80\x83\xE3\x80\x80\xC2\x85\xE2\x80\xA8"
       "b",
       10, "a b"},  // NBSP, EM SPACE, ideographic space, NEL, LS
      {"a\xE2\x80\x8B"
       "b",
       10,
       "a\xE2\x80\x8B"
       "b"},  // zero-width space is no white space
      {"abc", 3, "abc"},
      {"abcd", 3, "ab" + kEllipsis},
      {"ab c", 3, "ab" + kEllipsis},
      {"abc   ", 3, "abc"},
      {"ab", 1, kEllipsis},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9" + kEllipsis},  // counted in characters
      {"\xF0\x9F\x98\x80x", 2, "\xF0\x9F\x98\x80x"},
      {"a\xFF"
       "b",
       5,
       "a\xEF\xBF\xBD"
       "b"},  // ill-formed UTF-8 reads as U+FFFD
      {std::string(400, 'x'), 400, std::string(400, 'x')},
      {std::string(401, 'x'), 400, std::string(399, 'x') + kEllipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_line(c.text, c.limit), c.expected) << c.text.substr(0, 40) << " / " << c.limit;
  }
}

// A report is written as a plain event only if its name begins with exactly "tamsel_zorva_" and
// its component stack is empty. A capital letter, a missing last underscore or any stack turns it
// into a quoted render failure.
TEST(DiagnosticsRenderFailure, StructuredEventsAndRenderFailures) {
  struct Case {
    RenderFailureReport report;
    std::string expected;
  };
  // The last two rows fix the lengths. A render failure keeps 64 characters of the name, 400 of
  // the message and 800 of the stack, the ellipsis included. An event's name may be longer: 13 for
  // the prefix, 66 letters and the ellipsis make 80.
  const std::vector<Case> cases = {
      {{"tamsel_zorva_provider_catalog", "invocation=abc stage=load elapsed_ms=12", ""},
       "tamsel_zorva_provider_catalog invocation=abc stage=load elapsed_ms=12"},
      {{"tamsel_zorva_x", "", ""}, "tamsel_zorva_x "},
      {{"tamsel_zorva_", "a\n  b", ""}, "tamsel_zorva_ a b"},
      {{"tamsel_zorva_x", "m", "at A"},
       "tamsel_zorva_render_failed name=\"tamsel_zorva_x\" message=\"m\" component_stack=\"at A\""},
      {{"Tamsel_zorva_x", "m", ""},
       "tamsel_zorva_render_failed name=\"Tamsel_zorva_x\" message=\"m\" component_stack=\"\""},
      {{"tamsel_zorv", "m", ""}, "tamsel_zorva_render_failed name=\"tamsel_zorv\" message=\"m\" component_stack=\"\""},
      {{"E", "say \"hi\" \\ there", ""},
       "tamsel_zorva_render_failed name=\"E\" message=\"say \\\"hi\\\" \\\\ there\" component_stack=\"\""},
      {{"E", std::string("a\0b", 3), ""},
       "tamsel_zorva_render_failed name=\"E\" message=\"a\\0b\" component_stack=\"\""},
      // Controls, format and private-use characters and combining marks are
      // escaped; other characters (accented, emoji) are written as they are.
      {{"E", "\x1b[31m\x7f|e\xCC\x81|\xE2\x80\x8B|\xEE\x80\x80|\xC3\xA9\xF0\x9F\x98\x80", ""},
       "tamsel_zorva_render_failed name=\"E\" message=\"\\u{1b}[31m\\u{7f}|e\\u{301}|\\u{200b}|\\u{e000}|"
       "\xC3\xA9\xF0\x9F\x98\x80\" component_stack=\"\""},
      // A structured event escapes the same characters, unquoted: terminal
      // controls (ESC, BEL, DEL, C1), bidi overrides and NUL never reach the
      // log raw, while quotes, backslashes and printable text stay as they are.
      {{"tamsel_zorva_x\x1b]0;t\x07",
        "a\x1b[2Jb\x07|\x7f|\xC2\x9b|\xE2\x80\xAE|\xE2\x81\xA6|" + std::string(1, '\0') +
            "|e\xCC\x81|k=\"v\" p=C:\\x \xC3\xA9\xF0\x9F\x98\x80",
        ""},
       "tamsel_zorva_x\\u{1b}]0;t\\u{7} a\\u{1b}[2Jb\\u{7}|\\u{7f}|\\u{9b}|\\u{202e}|\\u{2066}|\\0|e\\u{301}|"
       "k=\"v\" p=C:\\x \xC3\xA9\xF0\x9F\x98\x80"},
      {{std::string(65, 'n'), std::string(401, 'm'), std::string(801, 's')},
       "tamsel_zorva_render_failed name=\"" + std::string(63, 'n') + kEllipsis + "\" message=\"" +
           std::string(399, 'm') + kEllipsis + "\" component_stack=\"" + std::string(799, 's') + kEllipsis + "\""},
      {{"tamsel_zorva_" + std::string(100, 'e'), std::string(500, 'm'), ""},
       "tamsel_zorva_" + std::string(66, 'e') + kEllipsis + " " + std::string(399, 'm') + kEllipsis},
  };
  for (const auto& c : cases) {
    const std::string line = render_failure_line(c.report);
    EXPECT_EQ(line, c.expected);
    // The log is read line by line, so a report must never bring a line break of its own, whatever
    // its fields contain.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// The last three digits of the milliseconds become the fraction, so 1700000000123 ends in .123.
// Times before 1970 are written as the epoch itself, and 29 February 2000 checks the leap day of a
// century year. An empty text still gets its space and line break.
TEST(DiagnosticsStamp, UtcWithMillisecondsAndTheEpochBeforeIt) {
  EXPECT_EQ(diagnostics::stamped_line(0, "x"), "1970-01-01T00:00:00.000Z x\n");
  EXPECT_EQ(diagnostics::stamped_line(-1, "x"), "1970-01-01T00:00:00.000Z x\n");
  EXPECT_EQ(diagnostics::stamped_line(1700000000123, "hello"), "2023-11-14T22:13:20.123Z hello\n");
  EXPECT_EQ(diagnostics::stamped_line(951782400000, ""), "2000-02-29T00:00:00.000Z \n");
}

// The bound is 5 * 1024 * 1024 = 5242880 bytes, and a log of exactly that size is still appended
// to. Each case prepares a folder, starts logging once, writes one line and then looks at the live
// log and at the older generation.
TEST(DiagnosticsLogFile, RotatesOnlyAboveFiveMebibytesAndKeepsOneGeneration) {
  struct Case {
    const char* name;
    // No value means that there is no log file at all, which is not the same as an empty one.
    std::optional<std::size_t> log_size;
    bool old_generation;
    bool rotated;
    bool lock_unusable = false;
  };
  const std::vector<Case> cases = {
      {"no log yet", std::nullopt, false, false},
      {"exactly 5 MiB", 5242880, false, false},
      {"one byte more", 5242881, false, true},
      {"one byte more, older generation present", 5242881, true, true},
      {"small log, older generation present", 10, true, false},
      // Without the lock, ownership cannot be proven: append instead.
      {"one byte more, lock file unusable", 5242881, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorva_test::TempDir dir;
    const auto folder = dir.path() / "deep" / "er";
    const auto log = folder / "tamsel-zorva.log";
    const auto old = folder / "tamsel-zorva.log.1";
    std::filesystem::create_directories(folder);
    // All but one byte are letters and the last is a line break, so the old content has the exact
    // size wanted and the new lines begin on a line of their own.
    if (c.log_size) std::ofstream(log, std::ios::binary) << std::string(*c.log_size - 1, 'a') << '\n';
    if (c.old_generation) std::ofstream(old, std::ios::binary) << "older";
    // A folder under the lock file's name keeps it from being opened as a lock file, which leaves
    // the size as a reason to rotate but no proof of ownership.
    if (c.lock_unusable) std::filesystem::create_directory(folder / "tamsel-zorva.log.lock");

    keeping_stderr([&] {
      // This call writes the start line by itself, so two new lines are expected although only one
      // is written here.
      diagnostics::log_to_file(folder);
      diagnostics::write_line("after start");
    });

    const auto lines = lines_of(read_whole_file(log));
    // Needed before the index size() - 2 below, which would wrap round with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LT(lines.back().size(), 100u);
    // The stamp takes up 24 characters and differs from run to run, so the comparison starts at
    // the space behind it.
    EXPECT_EQ(lines[lines.size() - 2].substr(24), " tamsel_zorva_started version=0.1.0");
    EXPECT_EQ(lines.back().substr(24), " after start");
    // After a rotation the live log holds just the two new lines. The old file has the former
    // log's full size, which also shows that an earlier "older" generation was replaced and not
    // added to.
    if (c.rotated) {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(std::filesystem::file_size(old), *c.log_size);
    } else {
      // Each new line costs 24 characters of stamp and a space, hence 2 * 25. With texts of 35 and
      // 12 bytes that makes 97, so the log of exactly 5 MiB must end up at 5242977 bytes.
      EXPECT_EQ(std::filesystem::file_size(log), c.log_size.value_or(0) + 2 * 25 +
                                                     std::string("tamsel_zorva_started version=0.1.0\n").size() +
                                                     std::string("after start\n").size());
      EXPECT_EQ(std::filesystem::exists(old), c.old_generation);
      if (c.old_generation) {
        // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print the whole content on a
        // failure, and that could be 5 MiB of letters.
        EXPECT_TRUE(read_whole_file(old) == "older") << std::filesystem::file_size(old) << " bytes";
      }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "tamsel-zorva.log.2"));
  }
}

// Starts `argv` with descriptor 2 closed and waits up to 20 s for its exit
// status (killed and nullopt on time-out).
std::optional<int> run_without_stderr(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptor is closed in the child only, so the test's own standard error is left alone.
  posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  // The pointers refer to the strings in args, which outlive the spawn call. The list has to end
  // in a null pointer, and args must hold at least the program's path, as PATH is not searched for
  // it.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // With WNOHANG the call returns 0 for as long as the child is running, which lets the loop watch
  // the deadline in between.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // The second, blocking wait collects the killed child, so it does not stay behind as a zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal has no exit status, so the caller gets nullopt for it just as for a
  // time-out.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// With descriptor 2 closed at the start, the log has to be put on that very number for a child to
// inherit it. The grandchild's text can reach the file in no other way, as it knows nothing of the
// log.
TEST(DiagnosticsLogFile, StartedWithStandardErrorClosedChildrenInheritTheLog) {
  zorva_test::TempDir dir;
  const auto status =
      run_without_stderr({kLogChild, dir.path().string(), "spawn", "/bin/sh", "-c", "echo grandchild wrote this >&2"});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);  // sh fails on a closed descriptor 2
  const auto lines = lines_of(read_whole_file(dir.path() / "tamsel-zorva.log"));
  // The start line and the shell's own output. The second has no stamp, because the shell writes
  // straight to the descriptor and not through write_line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(24), " tamsel_zorva_started version=0.1.0");
  EXPECT_EQ(lines[1], "grandchild wrote this");
}

// Runs the log child three times on one folder: a first instance that stays alive, a second that
// comes and goes meanwhile, and a third after the first has ended. The log is over the bound for
// the last two, yet only the third may move it.
TEST(DiagnosticsLogFile, OnlyTheRunningOwnerRotatesTheLog) {
  zorva_test::TempDir dir;
  const auto log = dir.path() / "tamsel-zorva.log";
  const auto old = dir.path() / "tamsel-zorva.log.1";
  std::ofstream(log, std::ios::binary) << "previous session\n";
  std::ofstream(old, std::ios::binary) << "older generation";
  const platform::process::Environment env = {{"PATH", "/usr/bin:/bin"}};

  platform::process::Command hold;
  hold.program = kLogChild;
  hold.args = {dir.path().string(), "hold"};
  hold.environment = env;
  // The pipe lets the test decide when the first instance goes on: it waits for "go" after
  // reporting "ready", so the second launch falls between its two lines.
  hold.stdin_mode = platform::process::Input::pipe();
  hold.stdout_sink = platform::process::OutputSink::capture(0);
  hold.stderr_sink = platform::process::OutputSink::inherit();
  auto first = platform::process::spawn(hold);
  ASSERT_TRUE(first) << first.error().message;
  const auto ready = first->read_line(platform::process::Child::Stream::out, std::chrono::seconds(20), 100);
  ASSERT_TRUE(ready && *ready == "ready");

  // The running instance's log has grown past the bound when a second
  // launch (a sign-in callback, say) opens it.
  std::filesystem::resize_file(log, 5242881 + std::filesystem::file_size(log));
  // Copied from the first command so that program, folder and environment agree. Only the mode and
  // the streams differ, as this instance runs straight through and has nothing to wait for.
  platform::process::Command once = hold;
  once.args = {dir.path().string(), "once"};
  once.stdin_mode = platform::process::Input::null();
  once.stdout_sink = platform::process::OutputSink::null();
  const auto second = platform::process::run(once, std::chrono::seconds(20));
  ASSERT_TRUE(second && second->status.success());

  // Sent only after the second launch has ended. Had that launch moved the log, the first
  // instance's open descriptor would have followed the file, and its next line would be missing
  // from the live log.
  ASSERT_TRUE(first->write_stdin("go\n", std::chrono::seconds(20)));
  const auto status = first->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status && status->success());

  // Nothing was moved or deleted: the first instance's lines, the second
  // launch's start line and what was there before are all in the live log.
  const std::string older = read_whole_file(old);
  EXPECT_TRUE(older == "older generation") << older.size() << " bytes";
  const std::string live = read_whole_file(log);
  EXPECT_TRUE(live.starts_with("previous session\n")) << live.substr(0, 40);
  // Searches the whole text instead of splitting it into lines, because enlarging the file filled
  // the gap with zero bytes and the next line follows them directly. The leading space and the
  // line break in each needle still pin down the full text after a stamp.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = live.find(needle); at != std::string::npos; at = live.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" tamsel_zorva_started version=0.1.0\n"), 2u);
  EXPECT_EQ(count(" first before\n"), 1u);
  EXPECT_EQ(count(" first after\n"), 1u);
  // Both lines come from the same instance, so their order shows that its writing carried on at
  // the end of the file after the second launch.
  EXPECT_LT(live.find(" first before\n"), live.find(" first after\n"));

  // Once the owner has ended, the next start owns the log and rotates it.
  const auto size = std::filesystem::file_size(log);
  // The log is still above the bound, so the same command that left it alone before must rotate it
  // now. The only thing that has changed is that the first instance has exited.
  const auto next = platform::process::run(once, std::chrono::seconds(20));
  ASSERT_TRUE(next && next->status.success());
  // The older generation is now the complete former live log, and the text it held at the start of
  // the test has been replaced.
  EXPECT_EQ(std::filesystem::file_size(old), size);
  // Exactly one line remains in the new log, the start line of the instance that rotated it.
  EXPECT_THAT(lines_of(read_whole_file(log)),
              testing::ElementsAre(testing::EndsWith(" tamsel_zorva_started version=0.1.0")));
}

TEST(DiagnosticsLogFile, CreatesMissingFoldersAndLeavesStderrAloneOnFailure) {
  zorva_test::TempDir dir;
  keeping_stderr([&] { diagnostics::log_to_file(dir.path() / "a" / "b" / "c"); });
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "c" / "tamsel-zorva.log"));
  // Private whatever the umask: the folders made here 0700, the log 0600.
  for (const auto& made : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
  struct stat log_info {};
  ASSERT_EQ(::stat((dir.path() / "a" / "b" / "c" / "tamsel-zorva.log").c_str(), &log_info), 0);
  EXPECT_EQ(log_info.st_mode & 07777, 0600u);

  // A file where the folder should be: nothing is opened, fd 2 is untouched.
  std::ofstream(dir.path() / "file") << "x";
  struct stat before {
  }, after{};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  // The second look has to happen inside the function, before the saved descriptor is put back.
  // Afterwards it would show the old stream even if log_to_file had replaced it.
  keeping_stderr([&] {
    diagnostics::log_to_file(dir.path() / "file");
    ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  });
  // An inode number is unique only within its device, so both are needed to say that it is the
  // same file.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

// Eight threads write 200 long lines each without any lock of their own, so whole lines in the
// file mean that write_line keeps them apart.
TEST(DiagnosticsLogFile, LinesOfManyThreadsNeverInterleave) {
  zorva_test::TempDir dir;
  const auto before = std::chrono::system_clock::now();
  keeping_stderr([&] {
    diagnostics::log_to_file(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          diagnostics::write_line("thread=" + std::to_string(t) + " " + std::string(300, char('a' + t)));
      });
    }
    // Joined before the function returns, as a line written after standard error is put back would
    // miss the log.
    for (auto& th : threads) th.join();
  });
  const auto after = std::chrono::system_clock::now();
  const auto lines = lines_of(read_whole_file(dir.path() / "tamsel-zorva.log"));
  // 1601 lines: the start line and 8 * 200 from the threads. A torn or merged line would most
  // likely change this number as well.
  ASSERT_EQ(lines.size(), 1u + 8 * 200);
  // Stamps have whole milliseconds, so the two limits are cut down in the same way. Compared at
  // full precision, a stamp from the first millisecond could seem to lie before the start.
  const auto ms = [](auto tp) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  };
  for (const auto& line : lines) {
    const auto stamp = broker::rfc3339::parse_rfc3339_to_epoch_millis(line.substr(0, 24));
    ASSERT_TRUE(stamp) << line.substr(0, 30);
    EXPECT_GE(*stamp, ms(before));
    EXPECT_LE(*stamp, ms(after));
    // The start line comes from log_to_file and names no thread, so only its stamp is checked.
    if (line.find("thread=") == std::string::npos) continue;
    // The last letter tells which thread wrote the line, for example 'c' for thread 2. The whole
    // line is then rebuilt from it, so a single foreign character anywhere fails the comparison.
    const char c = line.back();
    EXPECT_EQ(line.substr(25), "thread=" + std::to_string(c - 'a') + " " + std::string(300, c));
  }
}

}  // namespace
