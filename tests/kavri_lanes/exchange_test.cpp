/*
 * Checks the folder through which a lane exchanges files, tamsel-lanes/<lane> below a home:
 * reading the ops file, opening or creating the folder, and writing and reading files through its
 * descriptor. Each test gets a fresh temporary root with a home in it, arranges files, links or
 * modes there, and compares the outcome with the module's error texts. Links and special files are
 * refused at each level tried, from the home down to the ops file.
 */
#include "kavri_lanes/exchange.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_lanes_exchange_test {
namespace {

namespace fs = std::filesystem;
using namespace kavri_lanes::exchange;

class Exchange : public ::testing::Test {
 protected:
  Exchange() {
    home_ = root_ / "home";
    fs::create_directory(home_);
  }
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission bits alone, without the file type that st_mode also holds.
    return st.st_mode & 0777;
  }
  fs::path lane_dir() const { return home_ / "tamsel-lanes" / "lane-1"; }

  // Must stay declared before root_, whose initializer reads it; the constructor then builds home_
  // from root_.
  zorva_test::TempDir temp_dir_;
  fs::path root_ = temp_dir_.path();
  fs::path home_;
};

TEST_F(Exchange, ReadingOps) {
  const fs::path ops = lane_dir() / "ops.jsonl";
  // A missing folder or file reads as empty text, not as an error. The size limit is inclusive:
  // 262,144 bytes are read and one more is too large.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string_view want_error;  // empty: read
    std::string want_text;
  } cases[] = {
      {"no folder", [](const fs::path&) {}, "", ""},
      {"folder without ops", [this](const fs::path&) { fs::create_directories(lane_dir()); }, "", ""},
      {"262,144 bytes", [](const fs::path& p) { put(p, std::string(262'144, 'a')); }, "", std::string(262'144, 'a')},
      {"262,145 bytes", [](const fs::path& p) { put(p, std::string(262'145, 'a')); }, kTooLarge, ""},
      {"invalid UTF-8", [](const fs::path& p) { put(p, "ok\n\xff\n"); }, kUnreadable, ""},
      {"linked ops",
       [this](const fs::path& p) {
         put(root_ / "elsewhere", "x");
         fs::create_directories(p.parent_path());
         fs::create_symlink(root_ / "elsewhere", p);
       },
       kUnsafe, ""},
      {"FIFO ops",
       [](const fs::path& p) {
         // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a
         // plain blocking open would hang this case instead of failing it.
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       kUnsafe, ""},
      {"linked tamsel-lanes",
       [this](const fs::path&) {
         // A readable ops.jsonl lies behind the link, so the refusal can come from the link alone
         // and not from a missing file.
         fs::create_directories(root_ / "other" / "lane-1");
         put(root_ / "other" / "lane-1" / "ops.jsonl", "x");
         fs::create_directory_symlink(root_ / "other", home_ / "tamsel-lanes");
       },
       kUnsafe, ""},
      {"file as tamsel-lanes", [this](const fs::path&) { put(home_ / "tamsel-lanes", "x"); }, kUnsafe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Earlier rows leave links and plain files where folders belong, so the home is built anew.
    // remove_all deletes a link itself, not its target.
    fs::remove_all(home_, ec);
    fs::create_directory(home_);
    c.arrange(ops);
    auto got = read_ops(home_.string(), "lane-1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want_text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
  // Reading never creates anything.
  fs::remove_all(home_);
  fs::create_directory(home_);
  EXPECT_EQ(*read_ops(home_.string(), "lane-1"), "");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(Exchange, LaneIdentifiersAndHomes) {
  // Too long, empty, or holding a dot, a slash or a zero byte. The last one passes its length so
  // that the zero byte stays in the string. Below, 128 characters still pass.
  for (const std::string& id :
       {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_ops(home_.string(), id).error(), kRequestInvalid);
    EXPECT_EQ(ExchangeDir::open(home_.string(), id, true).error(), kRequestInvalid);
  }
  EXPECT_TRUE(read_ops(home_.string(), std::string(128, 'Z')).has_value());
  // A missing home is unavailable, whereas a home that is a file or a link is unsafe, even if the
  // link leads to a good folder.
  EXPECT_EQ(ExchangeDir::open((root_ / "missing").string(), "lane-1", true).error(), kUnavailable);
  put(root_ / "plain", "x");
  EXPECT_EQ(ExchangeDir::open((root_ / "plain").string(), "lane-1", true).error(), kUnsafe);
  fs::create_directory_symlink(home_, root_ / "linked-home");
  EXPECT_EQ(ExchangeDir::open((root_ / "linked-home").string(), "lane-1", true).error(), kUnsafe);
}

TEST_F(Exchange, WritingCreatesPrivateFoldersAndReplacesAtomically) {
  ::umask(022);
  // Under the umask 022 the usual modes would come out as 0755 for folders and 0644 for files, so
  // the 0700 and 0600 checked below can't be there by default.
  auto dir = ExchangeDir::open(home_.string(), "lane-1", true);
  ASSERT_TRUE(dir && dir->has_value());
  EXPECT_EQ(mode_of(home_ / "tamsel-lanes"), 0700u);
  EXPECT_EQ(mode_of(lane_dir()), 0700u);
  ASSERT_TRUE(held::write_file((*dir)->fd(), kVerdictsFile, "first"));
  ASSERT_TRUE(held::write_file((*dir)->fd(), kVerdictsFile, "second"));
  EXPECT_EQ(mode_of(lane_dir() / "verdicts.json"), 0600u);
  auto read_back = held::read_file((*dir)->fd(), kVerdictsFile, kVerdictsLimit);
  ASSERT_TRUE(read_back && read_back->has_value());
  EXPECT_EQ(**read_back, "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lane_dir())) names.push_back(e.path().filename().string());
  // The second write replaced the first and left no temporary file beside it.
  EXPECT_EQ(names, std::vector<std::string>{"verdicts.json"});

  // A folder that cannot take the new file keeps the old one.
  ASSERT_EQ(::chmod(lane_dir().c_str(), 0500), 0);
  // Root may write despite the mode 0500, so the check runs only where the folder really refuses
  // the write.
  if (::access(lane_dir().c_str(), W_OK) != 0) {
    EXPECT_EQ(held::write_file((*dir)->fd(), kVerdictsFile, "third").error(), kUnavailable);
    EXPECT_EQ(**held::read_file((*dir)->fd(), kVerdictsFile, kVerdictsLimit), "second");
  }
  ::chmod(lane_dir().c_str(), 0700);

  // A linked lane folder is refused for writing too.
  fs::remove_all(home_ / "tamsel-lanes");
  fs::create_directories(root_ / "other");
  fs::create_directory_symlink(root_ / "other", home_ / "tamsel-lanes");
  EXPECT_EQ(ExchangeDir::open(home_.string(), "lane-1", true).error(), kUnsafe);
  // The refusal has to come before anything is created: no lane folder may appear behind the link.
  EXPECT_TRUE(fs::is_empty(root_ / "other"));
}

}  // namespace
}  // namespace kavri_lanes_exchange_test
