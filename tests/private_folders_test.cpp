// Every folder the application makes under the user's data and state folders
// is private, whatever the umask it was started with.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "harness/harness_client.hpp"

namespace {

// Folders below `top` whose permission bits are not exactly 0700.
std::string wider_than_private(const std::filesystem::path& top) {
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if ((info.st_mode & 07777) != 0700) found += it->path().string() + "\n";
  }
  return found;
}

TEST(PrivateFolders, EveryFolderAHarnessRunMadeIsPrivate) {
  zorva_test::HarnessHome home;
  const auto previous = ::umask(022);
  const auto run = zorva_test::run_harness(
      home.environment(), {R"({"cmd":"zorva_local_shell_session_bind","args":{"request":{"accountRef":"a",)"
                           R"("deviceRef":"d","planWorkspaceRef":"p"}},"id":1})"});
  ::umask(previous);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  ASSERT_TRUE(std::filesystem::exists(home.log_file()));
  for (const auto& top : {home.state_home() / "com.tamselzorva.app", home.data_home() / "com.tamselzorva.app"}) {
    ASSERT_TRUE(std::filesystem::is_directory(top)) << top;
    struct stat info {};
    ASSERT_EQ(::stat(top.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << top;
    EXPECT_EQ(wider_than_private(top), "");
  }
}

}  // namespace
