// The keyring root secret store against a real Secret Service: a
// gnome-keyring-daemon in a private D-Bus session started for the test (by
// tests/fixtures/with-keyring.sh), no Secret Service at all, and one that
// never finishes (tests/fixtures/fake_secret_service.cpp).

#include "storage/platform_root_secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

class PlatformRootSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "empty-runtime");
    fs::permissions(root_ / "empty-runtime", fs::perms::owner_all);
  }

  // A clean environment: no display (so no unlock prompt can appear), no
  // session bus of the caller, the sanitizer settings passed on.
  platform::process::Environment base_environment() const {
    platform::process::Environment env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"TMPDIR", root_.string()},
        {"LANG", "C"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  platform::process::Output run(std::vector<std::string> args, platform::process::Environment env) {
    platform::process::Command command;
    command.program = args.front();
    command.args.assign(args.begin() + 1, args.end());
    command.environment = std::move(env);
    command.new_process_group = true;
    command.stdout_sink = platform::process::OutputSink::capture(1 << 20);
    command.stderr_sink = platform::process::OutputSink::capture(1 << 20);
    auto out = platform::process::run(command, std::chrono::seconds(90));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (!out) return {};
    EXPECT_FALSE(out->timed_out) << out->stdout_data << out->stderr_data;
    return std::move(*out);
  }

  platform::process::Output with_keyring(const std::string& mode, const fs::path& state) {
    return run(
        {"/bin/sh", std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", probe(), mode, state.string()},
        base_environment());
  }

  static std::string probe() { return std::string(zorva_test::fixture_bin_dir()) + "/keyring_probe"; }

  static void expect_all_ok(const platform::process::Output& out, int at_least) {
    EXPECT_TRUE(out.status.success()) << out.stdout_data << out.stderr_data;
    EXPECT_EQ(out.stdout_data.find("FAIL"), std::string::npos) << out.stdout_data;
    int ok = 0;
    for (std::size_t at = out.stdout_data.find("ok "); at != std::string::npos;
         at = out.stdout_data.find("\nok ", at + 1)) {
      ++ok;
    }
    EXPECT_GE(ok, at_least) << out.stdout_data << out.stderr_data;
  }

  zorva_test::TempDir temp_dir_;
  fs::path root_ = temp_dir_.path();
};

// Items are absent until saved, replaced in place, binary-exact and removed;
// a vault opens with the keyring's secret in a second manager; once the
// collection is locked, every operation is unavailable and nothing is set
// aside.
TEST_F(PlatformRootSecretTest, WorksAgainstARealKeyringAndFailsClosedWhenLocked) {
  auto out = with_keyring("roundtrip", root_ / "state");
  expect_all_ok(out, 22);
}

// With no Secret Service answering, every operation is unavailable and the
// vaults made earlier fail closed instead of being set aside.
TEST_F(PlatformRootSecretTest, WithoutSecretServiceVaultsFailClosed) {
  const fs::path state = root_ / "state";
  expect_all_ok(with_keyring("create", state), 3);

  // A bus address where nothing listens.
  auto env = base_environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus-here").string();
  expect_all_ok(run({probe(), "unavailable", state.string()}, env), 8);

  // No address at all, no display to autolaunch a bus for, an empty runtime
  // folder: the plain headless machine.
  auto bare = base_environment();
  bare["XDG_RUNTIME_DIR"] = (root_ / "empty-runtime").string();
  expect_all_ok(run({probe(), "unavailable", state.string()}, bare), 8);
}

// A Secret Service that answers nothing, and one whose unlock prompt nobody
// answers: every operation gives up at its bound as unavailable (the prompt
// dismissed), and a vault over it fails closed.
TEST_F(PlatformRootSecretTest, AStalledSecretServiceIsUnavailableWithinTheBound) {
  const std::string fake = std::string(zorva_test::fixture_bin_dir()) + "/fake_secret_service";
  for (const std::string mode : {"silent", "prompting"}) {
    SCOPED_TRACE(mode);
    const fs::path state = root_ / mode;
    auto out =
        run({"/usr/bin/dbus-run-session", "--", fake, mode, probe(), "stalled", state.string()}, base_environment());
    expect_all_ok(out, 9);
    if (mode == "prompting") {
      EXPECT_NE(out.stdout_data.find("call org.freedesktop.Secret.Prompt.Prompt"), std::string::npos)
          << out.stdout_data;
      EXPECT_NE(out.stdout_data.find("call org.freedesktop.Secret.Prompt.Dismiss"), std::string::npos)
          << out.stdout_data;
    } else {
      EXPECT_NE(out.stdout_data.find("call "), std::string::npos) << out.stdout_data;
    }
  }
}

}  // namespace
