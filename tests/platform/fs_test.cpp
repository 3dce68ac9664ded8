#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class PlatformFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorva-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(PlatformFsTest, AtomicWriteReplacesContentWithModeAndLeavesNoTemporary) {
  const auto target = dir_ / "file.bin";
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(platform::fs::write_file_atomically(target, binary, 0600));
  EXPECT_EQ(slurp(target), binary);
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("second"), 0600));
  EXPECT_EQ(slurp(target), "second");
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view(""), 0600));
  EXPECT_EQ(slurp(target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);

  auto read = platform::fs::read_file(target);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST_F(PlatformFsTest, FailedAtomicWriteKeepsTheOldContent) {
  // The target is a folder: the rename fails and the temporary is removed.
  const auto target = dir_ / "folder";
  fs::create_directory(target);
  auto r = platform::fs::write_file_atomically(target, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(), 1u);

  auto missing = platform::fs::write_file_atomically(dir_ / "no-such" / "f", std::string_view("x"));
  EXPECT_FALSE(missing);
}

TEST_F(PlatformFsTest, ReadFileBoundsAndKinds) {
  const auto target = dir_ / "f";
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("12345")));
  EXPECT_EQ(platform::fs::read_file(target, 5)->size(), 5u);
  EXPECT_EQ(platform::fs::read_file(target, 4).error(), std::errc::file_too_large);
  EXPECT_EQ(platform::fs::read_file(dir_ / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::fs::read_file(dir_));
}

TEST_F(PlatformFsTest, RenameNoReplaceRefusesATakenName) {
  std::ofstream(dir_ / "a") << "A";
  std::ofstream(dir_ / "b") << "B";
  auto taken = platform::fs::rename_no_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(dir_ / "b"), "B");
  ASSERT_TRUE(platform::fs::rename_no_replace(dir_ / "a", dir_ / "c"));
  EXPECT_EQ(slurp(dir_ / "c"), "A");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(platform::fs::rename_no_replace(dir_ / "a", dir_ / "d"));
}

}  // namespace
