// The worktree diff of a lane's working folder, with real git on temporary
// repositories: what it hashes, and every way it gives nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/git_run_bound.hpp"
#include "kavri_lanes/reader.hpp"
#include "platform/fd.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace digest = zorva_lane_receipts::digest;
using kavri_lanes::reader::read_to_size;
using kavri_lanes::reader::untracked_content;
using kavri_lanes::reader::worktree_diff;

using zorva_test::write_whole_file;

void link(const std::string& target, const fs::path& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

// The digest from the patch plain git writes in `folder` and the files given.
std::string expected_digest(const fs::path& folder, const std::vector<digest::WorktreeFile>& files) {
  const auto run =
      larkel_test::run_git(folder, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty());
  return digest::worktree_diff_digest(run.out, files);
}

constexpr std::string_view kCleanDigest = "sha256:6c24e80cc2ccde974ecb5ad0d0f35bafdfe3d0a2788f5116882d69b04b30ca8c";
const std::string kBinary("\x00\x01\xfe\xff binary\n", 12);

TEST(WorktreeDiff, HashesTrackedChangesAndUntrackedEntriesOfACheckoutAndOfALinkedWorktree) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "repo");
  repo.commit("a.txt", "one\n", "a");
  repo.commit(".gitignore", "*.log\n", "ignore");
  repo.commit("bin.dat", kBinary, "binary");
  const fs::path worktree = tmp.path() / "lane";
  repo.git({"worktree", "add", "-q", "-b", "lane", worktree.string(), "HEAD"});

  for (const fs::path& folder : {repo.dir(), worktree}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(worktree_diff(folder), kCleanDigest);

    write_whole_file(folder / "a.txt", "one\ntwo\n");
    write_whole_file(folder / "bin.dat", kBinary + "more");
    write_whole_file(folder / "staged.txt", "staged\n");
    ASSERT_EQ(larkel_test::run_git(folder, {"add", "staged.txt"}).status, 0);
    write_whole_file(folder / "new" / "u.txt", "untracked\n");
    write_whole_file(folder / "x.log", "ignored\n");
    link("a.txt", folder / "ln");
    link("/nowhere/t\xffx", folder / "odd");
    // git never lists a named pipe; it must not stall the diff either.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

    const auto started = std::chrono::steady_clock::now();
    const auto got = worktree_diff(folder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected_digest(folder, {{"ln", digest::sha256_hex("a.txt")},
                                             {"new/u.txt", digest::sha256_hex("untracked\n")},
                                             {"odd", digest::sha256_hex("/nowhere/t\xEF\xBF\xBDx")}}));
    // The private git folder is gone and the checkout's own index untouched.
    EXPECT_EQ(larkel_test::run_git(folder, {"diff", "--cached", "--name-only"}).out, "staged.txt\n");
  }
}

// An index git cannot read is set aside for the HEAD commit's tree (the
// checkout's own index untouched): the same digest as with a fresh index.
TEST(WorktreeDiff, AnUnreadableIndexReadsAsTheHeadCommit) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "repo");
  repo.commit("a.txt", "one\n", "a");
  write_whole_file(repo.dir() / "a.txt", "one\ntwo\n");
  write_whole_file(repo.dir() / "u.txt", "untracked\n");
  const auto intact = worktree_diff(repo.dir());
  ASSERT_TRUE(intact.has_value());
  write_whole_file(repo.dir() / ".git" / "index", "DIRC but not an index");
  EXPECT_EQ(worktree_diff(repo.dir()), intact);
  std::ifstream in(repo.dir() / ".git" / "index", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "DIRC but not an index");
}

void worktree_diff_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(WorktreeDiff, GivesNothingWhenAnyStepFails) {
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> arrange;
  } cases[] = {
      {"an untracked nested repository",
       [](const fs::path& f) { larkel_test::RepoBuilder(f / "sub").commit("s.txt", "s\n", "s"); }},
      {"an untracked name that is not UTF-8", [](const fs::path& f) { write_whole_file(f / "bad\xff.txt", "x"); }},
      {"an untracked file over 256 MiB (sparse: refused before reading)",
       [](const fs::path& f) {
         write_whole_file(f / "big.bin", "");
         fs::resize_file(f / "big.bin", 268435457);
       }},
      {"a folder that is not a repository", [](const fs::path& f) { fs::remove_all(f / ".git"); }},
      {"a repository without a commit",
       [](const fs::path& f) {
         fs::remove_all(f / ".git");
         ASSERT_EQ(larkel_test::run_git(f, {"init", "-q"}).status, 0);
       }},
      {"a folder that does not exist", [](const fs::path& f) { fs::remove_all(f); }},
      // Named pipes where git reads rules or borrowed objects: refused before
      // git starts where they are cheap to see, and below the top of the
      // work tree ended at the run's bound.
      {"a named pipe for the top .gitignore", [](const fs::path& f) { worktree_diff_fifo(f / ".gitignore"); }},
      {"a named pipe for the objects' alternates",
       [](const fs::path& f) { worktree_diff_fifo(f / ".git" / "objects" / "info" / "alternates"); }},
      {"a named pipe for the .gitignore of an untracked folder",
       [](const fs::path& f) {
         write_whole_file(f / "sub" / "u.txt", "untracked\n");
         worktree_diff_fifo(f / "sub" / ".gitignore");
       }},
      {"a changed file whose committed content is gone (the index is readable)",
       [](const fs::path& f) {
         const std::string blob = larkel_test::run_git(f, {"rev-parse", "HEAD:a.txt"}).out.substr(0, 40);
         fs::remove(f / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
         write_whole_file(f / "a.txt", "two\n");
       }},
  };
  // Every case fails anyway, so a short bound changes no answer.
  const zorva_test::ScopedGitRunBound bound(std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorva_test::TempDir tmp;
    larkel_test::RepoBuilder repo(tmp.path() / "repo");
    repo.commit("a.txt", "one\n", "a");
    c.arrange(repo.dir());
    EXPECT_EQ(worktree_diff(repo.dir()), std::nullopt);
    EXPECT_EQ(zorva_test::git_processes_end_below(tmp.path()), std::vector<pid_t>{}) << "a git was left running";
  }
}

TEST(WorktreeDiff, UntrackedEntriesAreReadWithoutFollowingLinksOrWaitingOnPipes) {
  zorva_test::TempDir tmp;
  const fs::path& f = tmp.path();
  write_whole_file(f / "file", "bytes");
  write_whole_file(f / "dir" / "inner", "deep");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  link("pipe", f / "to-pipe");
  link("dir", f / "dir-link");
  platform::Fd folder(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());

  const struct {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"file", "bytes"},
      {"dir/inner", "deep"},
      {"to-pipe", "pipe"},  // a link's content is its target text
      {"dir-link", "dir"},
      {"pipe", std::nullopt},
      {"dir", std::nullopt},
      {"dir-link/inner", std::nullopt},
      {"missing", std::nullopt},
      {"dir//inner", std::nullopt},
      {"dir/../file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t total = 0;
    EXPECT_EQ(untracked_content(folder.get(), c.name, total), c.content);
  }

  // Sizes add up across entries; the limit is judged before reading.
  std::uint64_t total = 268435456 - 5;
  EXPECT_EQ(untracked_content(folder.get(), "file", total), "bytes");
  EXPECT_EQ(total, 268435456u);
  EXPECT_EQ(untracked_content(folder.get(), "to-pipe", total), "pipe");  // links count nothing
  EXPECT_EQ(untracked_content(folder.get(), "dir/inner", total), std::nullopt);
}

// Bytes no two blocks of which repeat, so a block hashed twice, skipped or
// out of order changes the digest.
std::string noise(std::size_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(WorktreeDiff, AFileThatGrowsWhileReadGivesNothing) {
  zorva_test::TempDir tmp;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string large = noise(2 * kMiB + 3);  // more than one read block
  write_whole_file(tmp.path() / "f", "0123456789");
  write_whole_file(tmp.path() / "large", large);
  const struct {
    const char* file;
    std::uint64_t size_seen;
    std::optional<std::string> content;
  } cases[] = {
      {"f", 10, "0123456789"},
      {"f", 9, std::nullopt},
      {"f", 0, std::nullopt},
      {"f", 12, "0123456789"},
      {"large", large.size(), large},
      {"large", large.size() - 1, std::nullopt},
      {"large", kMiB, std::nullopt},
      {"large", kMiB - 1, std::nullopt},
      {"large", 2 * kMiB, std::nullopt},
      {"large", large.size() + kMiB, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " seen at " + std::to_string(c.size_seen));
    platform::Fd fd(::open((tmp.path() / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(read_to_size(fd.get(), c.size_seen), c.content);
  }
}

// Untracked files of many read blocks, of exactly one block and of none
// hash as their whole content, each on its own.
TEST(WorktreeDiff, LargeUntrackedFilesHashAsTheirWholeContent) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "repo");
  repo.commit("a.txt", "one\n", "a");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string many = noise(3 * kMiB + 5);
  const std::string one = many.substr(kMiB, kMiB);
  write_whole_file(repo.dir() / "a.txt", "one\ntwo\n");
  write_whole_file(repo.dir() / "a-many.bin", many);
  write_whole_file(repo.dir() / "b-empty.bin", "");
  write_whole_file(repo.dir() / "c-one.bin", one);
  write_whole_file(repo.dir() / "d-small.txt", "small\n");
  const auto got = worktree_diff(repo.dir());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, expected_digest(repo.dir(), {{"a-many.bin", digest::sha256_hex(many)},
                                               {"b-empty.bin", digest::sha256_hex("")},
                                               {"c-one.bin", digest::sha256_hex(one)},
                                               {"d-small.txt", digest::sha256_hex("small\n")}}));
}

}  // namespace
