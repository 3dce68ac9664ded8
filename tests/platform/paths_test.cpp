/*
 * Checks the home, data, log and config folders against chosen environment variables. Each case
 * sets the variables through ScopedEnv, calls the path functions and lets the destructor restore
 * what was there. The environment belongs to the whole process, so no other thread may read or
 * change it meanwhile.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first set() of a name saves the old value; a second would otherwise save the test's
    // own. An absent variable is saved as nullopt, so that it is unset again.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv() may invalidate the pointer from getenv().
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each XDG variable is used when it holds an absolute path; unset, empty or
// relative, the folder under HOME stands in its place.
TEST(PlatformPaths, XdgVariablesOrTheirDefaultsUnderHome) {
  using V = std::optional<std::string>;
  struct Row {
    const char* name;
    V data, state, config;
    const char *want_data, *want_logs, *want_config;
  };
  const Row rows[] = {
      {"all absolute", "/x/data", "/x/state", "/x/config", "/x/data/com.tamselzorva.app",
       "/x/state/com.tamselzorva.app/logs", "/x/config/com.tamselzorva.app"},
      {"unset, empty, relative", std::nullopt, "", "relative/config", "/home/u/.local/share/com.tamselzorva.app",
       "/home/u/.local/state/com.tamselzorva.app/logs", "/home/u/.config/com.tamselzorva.app"},
      {"absolute, relative, unset", "/x/data", "x/state", std::nullopt, "/x/data/com.tamselzorva.app",
       "/home/u/.local/state/com.tamselzorva.app/logs", "/home/u/.config/com.tamselzorva.app"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so each row starts from the restored environment.
    ScopedEnv env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", row.data);
    env.set("XDG_STATE_HOME", row.state);
    env.set("XDG_CONFIG_HOME", row.config);
    EXPECT_EQ(platform::paths::data_dir(), row.want_data);
    EXPECT_EQ(platform::paths::log_dir(), row.want_logs);
    EXPECT_EQ(platform::paths::config_dir(), row.want_config);
  }
}

TEST(PlatformPaths, WithoutHomeThePasswordDatabaseGivesTheHomeFolder) {
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  // An absolute value left here would be used in place of the home folder.
  env.set("XDG_DATA_HOME", std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  // getpwuid() returns null when the user has no entry.
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::paths::home_dir(), std::filesystem::path(pw->pw_dir));
  EXPECT_EQ(platform::paths::data_dir(), std::filesystem::path(pw->pw_dir) / ".local/share/com.tamselzorva.app");
}

}  // namespace
