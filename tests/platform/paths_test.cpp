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
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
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

TEST(PlatformPaths, XdgVariablesWinOverHome) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_STATE_HOME", "/x/state");
  env.set("XDG_CONFIG_HOME", "/x/config");
  EXPECT_EQ(platform::paths::data_dir(), "/x/data/com.tamselzorva.app");
  EXPECT_EQ(platform::paths::log_dir(), "/x/state/com.tamselzorva.app/logs");
  EXPECT_EQ(platform::paths::config_dir(), "/x/config/com.tamselzorva.app");
}

TEST(PlatformPaths, DefaultsUnderHomeAndRelativeXdgValuesAreIgnored) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_STATE_HOME", "");
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(platform::paths::data_dir(), "/home/u/.local/share/com.tamselzorva.app");
  EXPECT_EQ(platform::paths::log_dir(), "/home/u/.local/state/com.tamselzorva.app/logs");
  EXPECT_EQ(platform::paths::config_dir(), "/home/u/.config/com.tamselzorva.app");
}

TEST(PlatformPaths, WithoutHomeThePasswordDatabaseGivesTheHomeFolder) {
  ScopedEnv env;
  env.set("HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::paths::home_dir(), std::filesystem::path(pw->pw_dir));
  EXPECT_EQ(platform::paths::data_dir(),
            std::filesystem::path(pw->pw_dir) / ".local/share/com.tamselzorva.app");
}

}  // namespace
