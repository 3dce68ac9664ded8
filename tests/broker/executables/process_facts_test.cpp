// Looking for one exact entry in a process's environment: over the bytes /proc
// gives, and on real processes started with and without it.

#include "broker/executables/process_facts.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "broker/process_test_support.hpp"

namespace {

using broker::process_facts::EnvironmentEntry;
namespace pf = broker::process_facts;

TEST(EnvironmentEntryBytes, OnlyAnEntryThatIsExactlyNameEqualsValueCounts) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes inside each literal. A plain literal would end at the
  // first one, and the rows with several entries would shrink to one.
  const struct {
    std::string bytes;
    EnvironmentEntry found;
  } cases[] = {
      {"MARK=abc\0"s, EnvironmentEntry::present},
      {"A=1\0MARK=abc\0B=2\0"s, EnvironmentEntry::present},
      {"A=1\0MARK=abc"s, EnvironmentEntry::present},  // a last entry without its NUL
      {"MARK=zzz\0MARK=abc\0"s, EnvironmentEntry::present},
      {""s, EnvironmentEntry::absent},
      {"\0\0"s, EnvironmentEntry::absent},
      {"MARK=ab\0"s, EnvironmentEntry::absent},
      {"MARK=abcd\0"s, EnvironmentEntry::absent},
      {"MARK=ABC\0"s, EnvironmentEntry::absent},
      {"MARK=\0"s, EnvironmentEntry::absent},
      {"XMARK=abc\0"s, EnvironmentEntry::absent},
      {"MARKX=abc\0"s, EnvironmentEntry::absent},
      {"mark=abc\0"s, EnvironmentEntry::absent},
      {"MARK=ab\0c\0"s, EnvironmentEntry::absent},
      {"A=MARK=abc\0"s, EnvironmentEntry::absent},
      {"MARK = abc\0"s, EnvironmentEntry::absent},
  };
  // An entry has to match from its first byte to its last, so "XMARK=abc", "A=MARK=abc" and
  // "MARK=abcd" all miss although they contain the text sought. With a repeated name, any entry
  // that matches is enough: "MARK=zzz" does not hide the "MARK=abc" behind it.
  for (const auto& c : cases) {
    EXPECT_EQ(pf::find_environment_entry(c.bytes, "MARK", "abc"), c.found) << testing::PrintToString(c.bytes);
  }
}

// A process of the test's own making with exactly `environment`.
std::optional<platform::process::Child> start_sleep_with_environment(platform::process::Environment environment) {
  // The environment is set in full instead of being added to the test's own, so a mark that
  // happens to be set around the test run cannot leak into the "no entry" cases.
  platform::process::Command command;
  command.program = "/bin/sleep";
  command.args = {"60"};
  command.environment = std::move(environment);
  command.new_process_group = true;
  command.stdin_mode = platform::process::Input::null();
  auto child = platform::process::spawn(command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

TEST(EnvironmentEntryOfAProcess, ReadsTheStartingEnvironmentWhateverItsSize) {
  const std::string mark(32, 'e');
  // At 70,000 bytes it is longer than 64 KiB, yet below the 128 KiB that Linux allows a single
  // environment string with 4 KiB pages, so the exec still succeeds.
  const std::string large(70'000, 'x');  // many reads before the entry comes
  const struct {
    const char* what;
    platform::process::Environment environment;
    EnvironmentEntry found;
  } cases[] = {
      {"the entry", {{"PATH", "/usr/bin:/bin"}, {"ZORVA_TEST_MARK", mark}}, EnvironmentEntry::present},
      {"after a large entry", {{"A_LARGE", large}, {"ZORVA_TEST_MARK", mark}}, EnvironmentEntry::present},
      {"another value", {{"ZORVA_TEST_MARK", std::string(32, 'f')}}, EnvironmentEntry::absent},
      {"a longer value", {{"ZORVA_TEST_MARK", mark + "0"}}, EnvironmentEntry::absent},
      {"no entry", {{"PATH", "/usr/bin:/bin"}, {"A_LARGE", large}}, EnvironmentEntry::absent},
  };
  // The exe link in /proc names the resolved file, and /bin is itself a link on many systems, so
  // the comparison needs the canonical path.
  const auto sleep_program = std::filesystem::canonical("/bin/sleep");
  for (const auto& c : cases) {
    auto child = start_sleep_with_environment(c.environment);
    ASSERT_TRUE(child) << c.what;
    // Until the exec the child shows this process's environment, and for a
    // moment within it none.
    const std::string proc = "/proc/" + std::to_string(child->pid());
    // Both conditions are needed: the exe link shows that the exec took place, and the non-empty
    // environ shows that the new environment can be read. The error_code form returns an empty
    // path on failure instead of throwing, so polling just goes on.
    ASSERT_TRUE(zorva_test::eventually([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(proc + "/exe", ec) == sleep_program &&
             !zorva_test::read_whole_file(proc + "/environ").empty();
    })) << c.what;
    EXPECT_EQ(pf::environment_entry(child->pid(), "ZORVA_TEST_MARK", mark), c.found) << c.what;
    (void)child->kill();
    (void)child->wait(std::chrono::seconds(10));
  }
  // An id that cannot name a single process, or an empty name, is answered with unreadable and not
  // absent. A caller can so tell "looked and did not find it" from "could not look".
  EXPECT_EQ(pf::environment_entry(0, "ZORVA_TEST_MARK", mark), EnvironmentEntry::unreadable);
  EXPECT_EQ(pf::environment_entry(-1, "ZORVA_TEST_MARK", mark), EnvironmentEntry::unreadable);
  EXPECT_EQ(pf::environment_entry(::getpid(), "", ""), EnvironmentEntry::unreadable);
}

TEST(EnvironmentEntryOfAProcess, AnIdThatNamesNoProcessIsUnreadable) {
  auto child = start_sleep_with_environment({{"ZORVA_TEST_MARK", "m"}});
  ASSERT_TRUE(child);
  // The id is noted while the child is alive. After the wait it is only a number, which the kernel
  // may give to another process.
  const pid_t pid = child->pid();
  (void)child->kill();
  ASSERT_TRUE(child->wait(std::chrono::seconds(10)));
  // Reaped: the id names nothing until the kernel hands it out again.
  if (zorva_test::process_gone(pid) && !pf::read(pid)) {
    // Asked only if the id still names nothing. A process that had taken the number over could be
    // readable and would give absent, which would fail the test for no fault of the code.
    EXPECT_EQ(pf::environment_entry(pid, "ZORVA_TEST_MARK", "m"), EnvironmentEntry::unreadable);
  }
}

}  // namespace
