// Harness detection over a user record and fixed folders of the test's own,
// with a stand-in login shell (tests/fixtures/fake_login_shell.sh) whose
// profile each test writes: no test searches the real home.

#include "broker/harnesses/harness_detection.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/harnesses/harness_commands.hpp"
#include "broker/core/service.hpp"
#include "fixtures/program_files.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using broker::external_harness::ExternalHarnessKind;
using broker::harness_detection::DetectionSources;
using broker::harness_detection::UserRecord;

// A login PATH of one folder that does not exist, so that the system's own
// folders are never searched.
const std::string kNoLoginPath = "PATH=/nonexistent-zorva-test; export PATH\n";

std::string login_shell() { return std::string(zorva_test::fixture_src_dir()) + "/fake_login_shell.sh"; }

// Copies a native program, since detection passes over scripts. Parent folders are made on the
// way, and the path comes back so that a test can link to it.
fs::path harness_detection_fake_tool(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(fs::path(zorva_test::fixture_bin_dir()) / "fake_harness", path, fs::copy_options::overwrite_existing);
  return path;
}

// The candidate id as the format defines it, computed here on its own.
std::string expected_id(std::string_view kind, const fs::path& path) {
  // The NUL after the prefix and after the kind keeps the parts apart: a path cannot contain one,
  // so two different pairs of kind and path never give the same input.
  std::string input = "tamsel-zorva.harness-candidate.v1";
  input.push_back('\0');
  input.append(kind);
  input.push_back('\0');
  input.append(path.string());
  // Half of the digest is kept: 32 of its 64 hex digits, so an id is 36 characters long. The path
  // that goes in is the one the tool was found under, not the target of a link.
  return "hdc_" + base::sha256_hex(input).substr(0, 32);
}

// Builds a home, two fixed folders and a user record inside one temporary folder. Tests place
// tools there, write the login shell's profile, and run the detection on sources_.
class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fixed_a_ = dir_.path() / "opt-homebrew-bin";
    fixed_b_ = dir_.path() / "usr-local-bin";
    for (const auto& d : {home_, fixed_a_, fixed_b_}) fs::create_directories(d);
    // The user field is an optional around an optional record: the outer one says that the test
    // supplies the answer, the inner one whether that answer holds a record. Tests below set the
    // inner one empty.
    sources_.user.emplace(UserRecord{home_.string(), login_shell(), "someone"});
    sources_.fixed_folders = {fixed_a_.string(), fixed_b_.string()};
    // Comes after the folders are made, because an ofstream creates no folder and would fail here
    // without a word.
    profile(kNoLoginPath);
  }
  // Replaces the whole profile, so nothing of an earlier call in the same test remains.
  void profile(const std::string& text) { std::ofstream(home_ / ".fake-login-profile") << text; }
  std::string rows(const broker::harness_detection::Detection& detection) {
    base::json::Writer w;
    w.begin_array();
    // The home lets the view shorten paths below it to "~/". The flag is passed as false because
    // no registry is involved here.
    for (const auto& c : detection.candidates) w.write(c.view(detection.home, false));
    w.end_array();
    return std::move(w).take();
  }

  zorva_test::TempDir dir_;
  fs::path home_, fixed_a_, fixed_b_;
  DetectionSources sources_;
};

TEST(LoginPath, BetweenTheLastBeginAndTheFirstEndAfterIt) {
  using broker::harness_detection::login_path_folders;
  const std::string B = "__TAMSEL_ZORVA_PATH_BEGIN__";
  const std::string E = "__TAMSEL_ZORVA_PATH_END__";
  // 2000 characters with the slash, which is over the length limit; the entry of 1024 characters
  // in the table is still kept.
  const std::string long_entry = "/" + std::string(1999, 'l');
  struct Case {
    std::string output;
    std::vector<std::string> folders;
  };
  // In the first row the last begin marker stands before "/a:/b", so "/stale" is ignored, and the
  // next end marker cuts off "/c". The second row drops empty, relative, repeated and overlong
  // entries but keeps "/a" and "/a/" both, since entries are compared as text. A missing or
  // misplaced marker gives no folders at all.
  const std::vector<Case> cases = {
      {"motd " + B + "/stale" + E + " " + B + "/a:/b" + E + "/c" + E + " bye", {"/a", "/b"}},
      {B + "::.:relative:/a:/a/:/a:" + long_entry + ":/" + std::string(1023, 'k') + ":/b" + E,
       {"/a", "/a/", "/" + std::string(1023, 'k'), "/b"}},
      {"no markers /a:/b", {}},
      {B + "/a:/b", {}},
      {"/a" + E + B, {}},
      {E + B + "/x" + E, {"/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_path_folders(c.output), c.folders) << c.output;

  // 140 entries against a limit of 128: the first ones are kept, and as the names count from 0 the
  // last of them is "/p127".
  std::string many = B;
  for (int i = 0; i < 140; ++i) many += "/p" + std::to_string(i) + ":";
  many += E;
  const auto folders = login_path_folders(many);
  ASSERT_EQ(folders.size(), 128u);
  EXPECT_EQ(folders.back(), "/p127");
}

// The version is the name right after "versions", or the second one after "Cellar" or "Caskroom".
// In the row with "Cellar" twice, the first would give "codex", which is no version, so the second
// has to be tried as well. "2" lacks a dot and "v2.1" does not start with a digit, so neither
// counts.
TEST(InstallPath, VersionFromTheLayout) {
  using broker::harness_detection::version_from_install_path;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/h/.local/share/claude/versions/2.1.3", "2.1.3"},
      {"/opt/homebrew/Cellar/codex/0.48.0/bin/codex", "0.48.0"},
      {"/opt/homebrew/Caskroom/codex/1.0.0-rc.1/codex", "1.0.0-rc.1"},
      {"/x/Cellar/Cellar/codex/0.1.2/bin/codex", "0.1.2"},
      {"/h/versions/latest", std::nullopt},
      {"/h/versions/2", std::nullopt},
      {"/h/versions/v2.1", std::nullopt},
      {"/usr/bin/codex", std::nullopt},
      {"/codex", std::nullopt},
      {"/opt/Cellar/codex", std::nullopt},
  };
  for (const auto& [path, version] : cases) EXPECT_EQ(version_from_install_path(path), version) << path;
}

// One tool per situation: a versioned link, a script to pass over, a file reachable by two ways,
// one without execute permission, and a folder in place of a program. The rows must come out as
// claude, codex, pi.
TEST_F(Detection, FindsNativeToolsOnceInKindAndSearchOrder) {
  const fs::path login_dir = dir_.path() / "login-bin";
  const fs::path linked_dir = dir_.path() / "linked-bin";
  fs::create_directories(login_dir);
  // A second name for a fixed folder, so codex turns up again on the login PATH under another path
  // and must not get a second row.
  fs::create_directory_symlink(fixed_b_, linked_dir);
  // The profile prints noise and a stray end marker before the real output, which the marker rules
  // have to survive. The relative entry must be dropped.
  profile("echo noise; printf '__TAMSEL_ZORVA_PATH_END__'; PATH=" + linked_dir.string() + ":" + login_dir.string() +
          ":relative:" + fixed_b_.string() + "; export PATH\n");

  // claude: ~/.local/bin/claude links to a file named after its version.
  const fs::path claude = harness_detection_fake_tool(home_ / ".local/share/claude/versions/2.1.3");
  fs::create_directories(home_ / ".local/bin");
  // The row shows the link's own path, while the version 2.1.3 can only come from the file it
  // leads to.
  fs::create_symlink(claude, home_ / ".local/bin/claude");
  // codex: a script in ~/.local/bin (skipped), a Cellar install in the
  // second fixed folder, reachable again through a login PATH link.
  zorva_test::write_program(home_ / ".local/bin/codex", "#!/bin/sh\necho 1.0.0\n");
  const fs::path cellar = harness_detection_fake_tool(dir_.path() / "Cellar/codex/0.48.0/bin/codex");
  fs::create_symlink(cellar, fixed_b_ / "codex");
  // pi: not executable in ~/.bun/bin, then found on the login PATH.
  harness_detection_fake_tool(home_ / ".bun/bin/pi");
  // Without the execute bit this copy must be passed over, and the search for pi has to go on
  // instead of ending at the first matching name.
  fs::permissions(home_ / ".bun/bin/pi", fs::perms::owner_read | fs::perms::owner_write);
  harness_detection_fake_tool(login_dir / "pi");
  // omp: a folder of that name is skipped.
  fs::create_directories(fixed_a_ / "omp");

  const auto detection = broker::harness_detection::detect_installed(sources_);
  ASSERT_EQ(detection.home, home_.string());
  // The whole JSON text is compared, so field names and their order count too. Pi has a null
  // version because its path carries none, and paths outside the home are shown in full.
  const std::string expected =
      R"([{"candidateId":")" + expected_id("claude", home_ / ".local/bin/claude") +
      R"(","kind":"claude","displayName":"Claude Code","displayPath":"~/.local/bin/claude","version":"2.1.3","signed":false,"alreadyAdded":false},)"
      R"({"candidateId":")" +
      expected_id("codex", fixed_b_ / "codex") + R"(","kind":"codex","displayName":"Codex","displayPath":")" +
      (fixed_b_ / "codex").string() +
      R"(","version":"0.48.0","signed":false,"alreadyAdded":false},)"
      R"({"candidateId":")" +
      expected_id("pi", login_dir / "pi") + R"(","kind":"pi","displayName":"Pi","displayPath":")" +
      (login_dir / "pi").string() + R"(","version":null,"signed":false,"alreadyAdded":false}])";
  EXPECT_EQ(rows(detection), expected);
}

TEST_F(Detection, AnUnusableRecordFindsNothing) {
  harness_detection_fake_tool(home_ / ".local/bin/claude");
  // The unchanged record finds the tool, so each empty result below is due to the one field that
  // was altered.
  EXPECT_EQ(broker::harness_detection::detect_installed(sources_).candidates.size(), 1u);
  const std::vector<std::pair<std::string, std::optional<UserRecord>>> cases = {
      {"relative shell", UserRecord{home_.string(), "bin/sh", "someone"}},
      {"relative home", UserRecord{"home", login_shell(), "someone"}},
      {"no shell", UserRecord{home_.string(), std::nullopt, "someone"}},
      {"no home", UserRecord{std::nullopt, login_shell(), "someone"}},
      {"home not UTF-8", UserRecord{home_.string() + "\xff", login_shell(), "someone"}},
      {"no record", std::nullopt},
  };
  // An unusable record drops the home as well as the candidates. Each round works on a copy, so no
  // change carries over into the next case.
  for (const auto& [name, user] : cases) {
    DetectionSources sources = sources_;
    sources.user.emplace(user);
    const auto detection = broker::harness_detection::detect_installed(sources);
    EXPECT_TRUE(detection.candidates.empty()) << name;
    EXPECT_FALSE(detection.home) << name;
  }
  // No login name counts as empty text.
  DetectionSources nameless = sources_;
  // The arrow goes through the outer optional and value() through the inner one. A missing login
  // name, unlike a missing home or shell, does not stop the detection.
  nameless.user->value().login_name.reset();
  EXPECT_EQ(broker::harness_detection::detect_installed(nameless).candidates.size(), 1u);
}

// Codex can be reached only through the login shell and omp only through a fixed folder, so the
// rows tell whether the shell's answer was used.
TEST_F(Detection, ASlowOrFloodingShellLeavesTheFixedFolders) {
  const fs::path login_dir = dir_.path() / "login-bin";
  harness_detection_fake_tool(login_dir / "codex");
  harness_detection_fake_tool(fixed_a_ / "omp");
  const std::string path_line = "PATH=" + login_dir.string() + "; export PATH\n";
  // Commands are named by full path because the line before has just replaced PATH. The flood
  // writes 70000 bytes, and '\377' is the single byte 0xFF, which is never valid UTF-8. The first
  // three set a usable PATH first, so codex would show up if their output were accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flood", path_line + "/usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' x\n"},
      {"slow", path_line + "/bin/sleep 90\n"},
      {"not UTF-8", path_line + "printf '\\377'\n"},
      {"fails", "exit 3\n"},
  };
  for (const auto& [name, text] : cases) {
    profile(text);
    const auto start = std::chrono::steady_clock::now();
    const auto detection = broker::harness_detection::detect_installed(sources_);
    // The shell sleeps a minute and a half: the detection gave up on it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(75)) << name;
    ASSERT_EQ(detection.candidates.size(), 1u) << name;
    EXPECT_EQ(detection.candidates[0].path, (fixed_a_ / "omp").string()) << name;
  }
  profile(path_line);
  // The same PATH line without the trouble finds both tools, so codex was reachable all along and
  // no earlier failure lingers.
  EXPECT_EQ(broker::harness_detection::detect_installed(sources_).candidates.size(), 2u);
}

TEST_F(Detection, ThirtyTwoRowsAtMost) {
  profile(kNoLoginPath);
  const fs::path tool = harness_detection_fake_tool(dir_.path() / "tool");
  std::string path = "PATH=";
  for (int i = 0; i < 40; ++i) {
    const fs::path folder = dir_.path() / ("bin" + std::to_string(i));
    fs::create_directories(folder);
    // Hard links share one file but have no common resolved path, so each counts as a tool of its
    // own. Symbolic links would be merged into a single row.
    fs::create_hard_link(tool, folder / "claude");
    path += folder.string() + ":";
  }
  profile(path + "; export PATH\n");
  const auto detection = broker::harness_detection::detect_installed(sources_);
  // 40 tools are cut to the first 32 in PATH order, bin0 to bin31, and the size is asserted before
  // front and back are read.
  ASSERT_EQ(detection.candidates.size(), 32u);
  EXPECT_EQ(detection.candidates.front().path, (dir_.path() / "bin0/claude").string());
  EXPECT_EQ(detection.candidates.back().path, (dir_.path() / "bin31/claude").string());
}

// The command's service: identity around the detection and the
// already-added flags.
class DetectService : public Detection {
 protected:
  // The base has to run first, since the sources it fills are copied into the state at the end.
  // Later edits of sources_ would not reach the service, but profile() still does, as it writes to
  // the file the shell reads.
  void SetUp() override {
    Detection::SetUp();
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt,
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    ASSERT_TRUE(built);
    state_ = *built;
    // Held until SetUp returns, so the two contexts and the sources are set under one lock.
    auto state = state_->lock();
    state->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
    state->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
    state->harness_detection_sources = sources_;
  }
  // Shared with the factory, which copies the pointer, so every secret store it makes works on the
  // same keyring.
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
};

TEST_F(DetectService, AlreadyAddedComparesPathsAndTheContextMustHold) {
  namespace service = broker::commands::service;
  profile(kNoLoginPath);
  const fs::path tool = harness_detection_fake_tool(home_ / ".local/bin/claude");
  fs::create_symlink(tool, fixed_a_ / "claude");
  fs::create_symlink(tool, fixed_b_ / "codex");
  // The same three values as in the contexts from SetUp.
  const broker::session_types::HostBrokerIdentity identity{"acct", "dev", "plan"};
  ASSERT_TRUE(
      service::add_harness_executable(*state_, identity, (fixed_b_ / "codex").string(), ExternalHarnessKind::codex));

  auto rows = service::harness_detect(*state_);
  ASSERT_TRUE(rows);
  // Three links or files lead to one program. The claude in the first fixed folder merges with the
  // one in the home, while codex keeps its row because it is another kind.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].displayPath, "~/.local/bin/claude");
  EXPECT_FALSE((*rows)[0].alreadyAdded) << "the same file under another path does not count";
  EXPECT_TRUE((*rows)[1].alreadyAdded);

  // Added through its candidate id; again: already added; an id detection
  // no longer gives: not found.
  auto added = service::harness_add_detected(*state_, (*rows)[0].candidateId);
  ASSERT_TRUE(added) << added.error().reason;
  EXPECT_EQ(state_->lock()->registry.entry(added->entryId)->program, (home_ / ".local/bin/claude").string());
  EXPECT_EQ(service::harness_add_detected(*state_, (*rows)[0].candidateId).error().reason,
            "registry_harness_already_added");
  // The id is well formed, but nothing lies at its path, so it matches no row of the new
  // detection.
  EXPECT_EQ(service::harness_add_detected(*state_, expected_id("claude", home_ / "elsewhere")).error().reason,
            "registry_harness_candidate_not_found");

  // The shell session rebound while the login shell sleeps.
  // The login shell waits until the session was rebound (a release file).
  const fs::path started = dir_.path() / "started";
  const fs::path release = dir_.path() / "release";
  // The started file tells the test that the shell is running; the loop then holds the shell until
  // the release file appears, which fixes the order of events without guessing at times.
  profile("echo started > " + started.string() + "; while [ ! -e " + release.string() +
          " ]; do /bin/sleep 0.05; done\n");
  // Starts as a failure with a reason of its own, so a detection that never stored its result
  // cannot pass for the expected refusal. The thread writes it, and the test reads it only after
  // the join.
  base::Expected<std::vector<broker::harness_detection::DetectedHarnessV1>, broker::commands::BrokerCommandFailure>
      during = base::unexpected(broker::commands::BrokerCommandFailure::of("not run"));
  std::thread detect([&] { during = service::harness_detect(*state_); });
  // Waits at most 6000 times 10 ms, about a minute. The check after it is an EXPECT on purpose:
  // leaving the test here would destroy a thread that was not joined, which ends the process.
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(started)) << "the detection never ran the login shell";
  // Only the plan differs, so the plan is part of what must hold. Taking the lock at this point
  // works only because the detection does not keep it while the shell runs.
  state_->lock()->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "other-plan"};
  // Must follow the rebinding; released earlier, the detection could finish under the old context
  // and succeed.
  std::ofstream(release) << "go\n";
  detect.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().reason, "broker_context_unestablished");

  // Here the context is gone before the call starts, and the refusal has the same reason as a
  // context that changed on the way.
  state_->lock()->repository_setup_context.reset();
  EXPECT_EQ(service::harness_detect(*state_).error().reason, "broker_context_unestablished");
}

}  // namespace
