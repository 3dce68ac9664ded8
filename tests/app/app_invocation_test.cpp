// The real executable refuses bad invocations before it creates anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/entry_mode.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Home points into the temp folder, so temp has to stay declared first: members are initialised in
// declaration order and destroyed in reverse.
struct Fixture {
  zorva_test::TempDir temp;
  fs::path home = temp.path();

  proc::Output run(std::vector<std::string> args) const {
    proc::Command c;
    c.program = zorva_test::app_binary();
    c.args = std::move(args);
    // HOME and the three XDG folders all lie below the temp folder, so files placed through any of
    // them show up in home_untouched().
    c.environment = {{"HOME", home.string()},
                     {"PATH", "/usr/bin:/bin"},
                     {"XDG_DATA_HOME", (home / "data").string()},
                     {"XDG_STATE_HOME", (home / "state").string()},
                     {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"ASAN_OPTIONS", "detect_leaks=0"}};
    c.stdout_sink = proc::OutputSink::capture(1 << 16);
    c.stderr_sink = proc::OutputSink::capture(1 << 16);
    auto out = proc::run(c, std::chrono::seconds(60));
    // An EXPECT rather than an ASSERT, because ASSERT macros return void and this method returns a
    // value. A failed run yields an empty Output and the caller's checks still execute.
    EXPECT_TRUE(out.has_value());
    return out ? *out : proc::Output{};
  }

  // Nothing at all was written below the isolated home.
  bool home_untouched() const { return fs::is_empty(home); }
};

}  // namespace

TEST(AppInvocation, RefusedInvocationsPrintOneLineAndExitTwo) {
  // Each size case sits one past a limit: 65 arguments against 64, and 16385 bytes against 16384,
  // once in a single argument and once as 8192 + 8193.
  const std::vector<std::vector<std::string>> refused = {
      {"mcp"},
      {"mcp", "serve"},
      std::vector<std::string>(65, "x"),
      {std::string(16385, 'a')},
      {std::string(8192, 'a'), std::string(8193, 'b')},
      // The 65th argument refuses even when a callback URL is present.
      [] {
        std::vector<std::string> a(64, "x");
        a.insert(a.begin(), "tamsel-zorva://oauth/callback?code=1");
        return a;
      }(),
      // Non-UTF-8 arguments count toward the limits.
      std::vector<std::string>(65, "\xff\xfe"),
  };
  // A fresh Fixture per case, so files left by one invocation cannot fail the next.
  for (const auto& args : refused) {
    Fixture f;
    const proc::Output out = f.run(args);
    EXPECT_EQ(out.status, (proc::ExitStatus{proc::ExitStatus::Kind::exited, 2, 0})) << args.size();
    EXPECT_EQ(out.stderr_data, entry_mode::kRefusalLine);
    EXPECT_EQ(out.stdout_data, "");
    EXPECT_TRUE(f.home_untouched()) << "a refused invocation created files";
  }
}
