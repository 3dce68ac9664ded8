// Removal of the legacy launch agent: which files are recognised, what the
// boot-out through a launchctl program reports (a fake launchctl script), and
// the set-up step doing it at every launch.

#include "chores/legacy_host_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness_client.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using legacy_host_cleanup::LegacyHostCleanup;
using LegacyHostCleanupKind = LegacyHostCleanup::Kind;
using zorva_test::TempDir;

const std::string kLabelValue = "<string>com.tamselzorva.app.host</string>";

// The argument lands directly behind the closing Label tag, so a case decides what stands between
// the key and its value. The rest of the property list stays the same.
std::string plist(const std::string& after_key) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>Label</key>" +
         after_key + "\n<key>Program</key>\n<string>/x</string>\n</dict>\n</plist>\n";
}

using zorva_test::read_whole_file;

// Stands in for launchctl: it notes each target, runs the hook if there is one, and then gives the
// preset answer. Because the hook runs inside bootout, a test can change the file system halfway
// through clean_up.
class RecordingLaunchctl final : public legacy_host_cleanup::Launchctl {
 public:
  bool answer = true;
  std::function<void()> during;
  std::vector<std::string> targets;
  bool bootout(const std::string& target) override {
    targets.push_back(target);
    if (during) during();
    return answer;
  }
};

// Each case gets a new home folder, puts something or nothing at the property list's path and runs
// clean_up once. The outcome, the boot-out targets and what is left on disk are then checked
// together, so a file that is left alone must also cause no launchctl call.
TEST(LegacyHostCleanup, RemovesOnlyTheRecognisedPropertyList) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& plist_file)> make;  // nothing made: no file
    bool answer;
    LegacyHostCleanup expected;
  };
  // A newline, spaces, a tab and a carriage return stand between key and value, so recognition has
  // to skip white space there. The case "label directly after the key" covers having none.
  const std::string matching = plist("\n \t\r\n  " + kLabelValue);
  // The text is captured by value because the returned function is kept in the table and runs only
  // in the loop, long after the argument has gone.
  auto write = [](std::string text) {
    return [text](const fs::path& p) { std::ofstream(p, std::ios::binary) << text; };
  };
  // Spaces that bring the whole file, not just the padding, to the size in the name. They follow
  // the closing tag and leave the label as it was, so size alone decides: 65536 bytes are still
  // recognised, one more is not.
  const std::string padding_65537(65537 - matching.size(), ' ');
  const std::string padding_65536(65536 - matching.size(), ' ');
  // The third column is what launchctl would answer and the flag in the last is whether the agent
  // was unloaded. A failed boot-out still ends in Removed, as the file is deleted either way. The
  // LeftAlone rows have a willing launchctl, so their false flag comes from its never being asked.
  const std::vector<Case> cases = {
      {"no file", nullptr, true, {LegacyHostCleanupKind::NotRegistered, false}},
      {"matching, launchctl succeeds", write(matching), true, {LegacyHostCleanupKind::Removed, true}},
      {"matching, launchctl fails", write(matching), false, {LegacyHostCleanupKind::Removed, false}},
      {"label directly after the key", write(plist(kLabelValue)), true, {LegacyHostCleanupKind::Removed, true}},
      {"exactly 65536 bytes", write(matching + padding_65536), true, {LegacyHostCleanupKind::Removed, true}},
      {"another label",
       write(plist("<string>com.other.host</string>")),
       true,
       {LegacyHostCleanupKind::LeftAlone, false}},
      {"label only in a comment before the key",
       write("<!-- " + kLabelValue + " -->\n<dict><key>Label</key><string>x</string></dict>"),
       true,
       {LegacyHostCleanupKind::LeftAlone, false}},
      {"no label key", write("<dict>" + kLabelValue + "</dict>"), true, {LegacyHostCleanupKind::LeftAlone, false}},
      {"label value after a second key",
       write("<key>Label</key>\n<key>Label</key>" + kLabelValue),
       true,
       {LegacyHostCleanupKind::LeftAlone, false}},
      {"65537 bytes", write(matching + padding_65537), true, {LegacyHostCleanupKind::LeftAlone, false}},
      {"not UTF-8", write(plist(kLabelValue) + "\xff\xfe"), true, {LegacyHostCleanupKind::LeftAlone, false}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, true, {LegacyHostCleanupKind::LeftAlone, false}},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, true, {LegacyHostCleanupKind::LeftAlone, false}},
      {"a link to a matching file",
       [&](const fs::path& p) {
         // The target would be recognised if it were opened, so being left alone is down to the
         // link itself. The loop checks afterwards that the target's content is unchanged.
         std::ofstream(p.parent_path() / "real.plist") << matching;
         fs::create_symlink(p.parent_path() / "real.plist", p);
       },
       true,
       {LegacyHostCleanupKind::LeftAlone, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path file = legacy_host_cleanup::plist_path(home.path());
    // The folder is made even for "no file", so that case differs from the others only in the
    // missing file.
    fs::create_directories(file.parent_path());
    if (c.make) c.make(file);
    RecordingLaunchctl launchctl;
    launchctl.answer = c.answer;
    const LegacyHostCleanup outcome = legacy_host_cleanup::clean_up(home.path(), launchctl);
    EXPECT_EQ(outcome.debug(), c.expected.debug());
    // Within this table Removed is the one outcome that involves a boot-out, so it also decides
    // whether a target is expected and whether the file must be gone.
    const bool booted = c.expected.kind == LegacyHostCleanupKind::Removed;
    EXPECT_EQ(launchctl.targets,
              booted ? std::vector<std::string>{"gui/" + std::to_string(::geteuid()) + "/com.tamselzorva.app.host"}
                     : std::vector<std::string>{});
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a link left in place counts as
    // present. Something must remain exactly when the case made it and it was not recognised.
    EXPECT_EQ(fs::symlink_status(file, ec).type() != fs::file_type::not_found, c.make && !booted);
    if (std::string_view(c.name) == "a link to a matching file") {
      EXPECT_EQ(read_whole_file(file.parent_path() / "real.plist"), matching);
    }
  }

  // Deleting fails (the file went away during the boot-out): launchctl has
  // run all the same and its answer is kept.
  TempDir home;
  const fs::path file = legacy_host_cleanup::plist_path(home.path());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << matching;
  RecordingLaunchctl launchctl;
  // Takes the file away after it has been recognised and before it is deleted, a moment that no
  // prepared folder could reproduce. The recorder's answer is still true here, hence "unloaded:
  // true" beside RemoveFailed.
  launchctl.during = [&] { fs::remove(file); };
  const LegacyHostCleanup outcome = legacy_host_cleanup::clean_up(home.path(), launchctl);
  EXPECT_EQ(outcome.debug(), "RemoveFailed { unloaded: true }");
  EXPECT_EQ(legacy_host_cleanup::outcome_line(outcome),
            "tamsel_zorva_legacy_host_launch_agent RemoveFailed { unloaded: true }\n");
  EXPECT_EQ(legacy_host_cleanup::outcome_line({LegacyHostCleanupKind::NotRegistered, false}), "");
  EXPECT_EQ(legacy_host_cleanup::outcome_line({LegacyHostCleanupKind::LeftAlone, false}),
            "tamsel_zorva_legacy_host_launch_agent LeftAlone\n");
  EXPECT_EQ(LegacyHostCleanup({LegacyHostCleanupKind::RemoveFailed, false}).debug(),
            "RemoveFailed { unloaded: false }");
}

TEST(LegacyHostCleanup, SystemLaunchctlRunsTheProgramWithinAboutFiveSeconds) {
  TempDir dir;
  const fs::path record = dir.path() / "record";
  // Writes a shell script that appends its arguments to the shared record and then runs the given
  // tail. The stream is a temporary, so the file is complete and closed before it is made
  // executable and run.
  auto script = [&](const std::string& name, const std::string& tail) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n" << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  struct Case {
    std::string program;
    bool unloaded;
  };
  // Only exit status 0 counts as unloaded. A program that cannot be started gives the same false
  // as one that refuses.
  const std::vector<Case> cases = {
      {script("ok", "exit 0"), true},
      {script("refuses", "exit 5"), false},
      {(dir.path() / "absent").string(), false},
      {"/bin/launchctl", false},  // not on Linux
  };
  for (const Case& c : cases) {
    legacy_host_cleanup::SystemLaunchctl launchctl(c.program);
    EXPECT_EQ(launchctl.bootout("gui/0/com.tamselzorva.app.host"), c.unloaded) << c.program;
  }
  // Two lines for four cases: both scripts ran, including the one that refused, while the two
  // absent programs left no trace.
  EXPECT_EQ(read_whole_file(record),
            "bootout gui/0/com.tamselzorva.app.host\nbootout gui/0/com.tamselzorva.app.host\n");

  // One that never ends is killed after about 5 seconds.
  legacy_host_cleanup::SystemLaunchctl stalled(script("stalls", "exec sleep 60"));
  // The script's exec lets sleep take over the shell's process, so killing the started program
  // ends the sleep as well. The limits of 4.5 s and 15 s show that it was given its time and yet
  // cut off long before the 60 s were up.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stalled.bootout("gui/0/com.tamselzorva.app.host"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

// Launches the harness twice in one home. The first launch finds a matching file and logs its
// removal, the second finds nothing and must add no line.
TEST(LegacyHostCleanup, SetupRemovesTheAgentAtLaunchAndLogsIt) {
  zorva_test::HarnessHome home;
  auto env = home.environment();
  const fs::path file = legacy_host_cleanup::plist_path(home.home());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << plist(kLabelValue);
  const auto run = zorva_test::run_harness(env, {});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_FALSE(fs::exists(file));
  // No launchctl on Linux: the agent is not unloaded, only its file deleted.
  EXPECT_NE(
      read_whole_file(home.log_file()).find("\ntamsel_zorva_legacy_host_launch_agent Removed { unloaded: false }\n"),
      std::string::npos);

  // Nothing there: nothing printed.
  const auto quiet = zorva_test::run_harness(env, {});
  ASSERT_TRUE(quiet.status.success());
  const std::string log = read_whole_file(home.log_file());
  // The first and the last place of the text are the same, so it does not occur a second time. The
  // check above has already found it after the first launch.
  EXPECT_EQ(log.find("tamsel_zorva_legacy_host_launch_agent"), log.rfind("tamsel_zorva_legacy_host_launch_agent"));
}

}  // namespace
