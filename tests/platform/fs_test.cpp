/*
 * Checks the platform::fs helpers against a real temporary folder: atomic writes, bounded reads,
 * temporary-file names, private folders and renames that refuse a taken name. Apart from the name
 * test, which touches no disk, the tests share a fixture whose folder starts out empty, so
 * counting its entries shows whether a write left something behind. Failures that are hard to
 * cause for real are injected through hooks that take an errno value, and 0 switches them off
 * again. Written content is read back through std::ifstream, so the check does not rest on
 * read_file alone.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `body` while a watchdog stands ready to open `fifo` for writing after
// a bounded wait, which releases a reader blocked in opening it. Returns
// whether the watchdog had to.
template <class Body>
bool needed_a_writer(const fs::path& fifo, Body body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool released = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate form returns the value of `done`, so a body that finishes before this wait
    // begins is still noticed. Only a real time-out goes on to the open below.
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so the
    // watchdog cannot get stuck itself. A valid descriptor therefore means that a reader was
    // there.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      released = true;
      ::close(fd);
    }
  });
  body();
  {
    // Setting the flag under the mutex keeps it from changing between the watchdog's check and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // The join also makes `released` readable here without the lock, since its only writer has
  // ended.
  watchdog.join();
  return released;
}

// GoogleTest builds a new fixture object for each test, so every test gets a folder of its own.
class PlatformFsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The hooks outlive the fixture object, and a test may end with one still set, as
    // ReadFileBoundsAndKinds does. Without this reset the next test would inherit the failure.
    platform::fs::set_open_failure_for_testing(0);
    platform::fs::set_fsync_failure_for_testing(0);
  }
  // A file that cannot be opened also gives an empty string, so comparing with "" does not prove
  // that the file exists.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts direct children only, hidden names included, so a leftover ".name.tmp-…" file would
  // raise the number.
  std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  zorva_test::TempDir temp_dir_;
  // Initialized from temp_dir_, which must stay declared before it.
  fs::path dir_ = temp_dir_.path();
};

TEST_F(PlatformFsTest, AtomicWriteReplacesContentWithModeAndLeavesNoTemporary) {
  const auto target = dir_ / "file.bin";
  // The explicit length keeps the bytes after the embedded NUL: 'a', 0, 'b' and 0xff.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(platform::fs::write_file_atomically(target, binary, 0600));
  EXPECT_EQ(slurp(target), binary);
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("second"), 0600));
  EXPECT_EQ(slurp(target), "second");
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view(""), 0600));
  EXPECT_EQ(slurp(target), "");
  struct stat st {};
  // This stat shows that the emptied file is still there, which the empty slurp above could not.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);

  auto read = platform::fs::read_file(target);
  // An empty file is a successful read of no bytes, not an error.
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST_F(PlatformFsTest, FailedAtomicWriteKeepsTheOldContent) {
  const auto target = dir_ / "file";
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("old content")));

  // The new bytes cannot be made durable, or no temporary file can be made:
  // the write fails, the old content stays and no temporary is left.
  const struct {
    const char* name;
    void (*inject)(int);
    int error;
  } failures[] = {
      {"fsync EIO", platform::fs::set_fsync_failure_for_testing, EIO},
      {"fsync ENOSPC", platform::fs::set_fsync_failure_for_testing, ENOSPC},
      {"open EMFILE", platform::fs::set_open_failure_for_testing, EMFILE},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.inject(f.error);
    auto r = platform::fs::write_file_atomically(target, std::string_view("new content"));
    // Cleared before the assertions, because a failing ASSERT leaves the test at once.
    f.inject(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), f.error);
    EXPECT_EQ(slurp(target), "old content");
    // Just the target: a temporary file left by the failed write would make it 2.
    EXPECT_EQ(entries(), 1u);
  }
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("new content")));
  EXPECT_EQ(slurp(target), "new content");

  // A folder in the way: the rename fails and the folder stays as it was.
  const auto folder = dir_ / "folder";
  fs::create_directory(folder);
  std::ofstream(folder / "inside") << "kept";
  auto r = platform::fs::write_file_atomically(folder, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(folder / "inside"), "kept");
  // "file" and "folder"; "inside" lies one level down and is not counted.
  EXPECT_EQ(entries(), 2u);

  // Missing parent folders are not created on the way.
  auto missing = platform::fs::write_file_atomically(dir_ / "no-such" / "f", std::string_view("x"));
  EXPECT_FALSE(missing);
}

TEST_F(PlatformFsTest, ReadFileBoundsAndKinds) {
  const auto target = dir_ / "f";
  ASSERT_TRUE(platform::fs::write_file_atomically(target, std::string_view("12345")));
  // The bound is inclusive: five bytes pass with a limit of 5 and are refused with 4.
  EXPECT_EQ(platform::fs::read_file(target, 5)->size(), 5u);
  EXPECT_EQ(platform::fs::read_file(target, 4).error(), std::errc::file_too_large);
  EXPECT_EQ(platform::fs::read_file(dir_ / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::fs::read_file(dir_).error(), std::errc::invalid_argument);

  // A sparse terabyte takes no disk space; the bound refuses it before any
  // memory is asked for.
  const auto sparse = dir_ / "sparse";
  std::ofstream(sparse).close();
  // Extends the empty file to 2^40 bytes, far above the 2^30 bound used below.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(platform::fs::read_file(sparse, std::size_t{1} << 30).error(), std::errc::file_too_large);

  platform::fs::set_open_failure_for_testing(EIO);
  EXPECT_EQ(platform::fs::read_file(target).error(), std::errc::io_error);
}

TEST_F(PlatformFsTest, ReadFileRefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Starts as a success, so the ASSERT_FALSE below holds only if read_file really stored an error.
  base::Expected<std::vector<std::uint8_t>, std::error_code> read = std::vector<std::uint8_t>{};
  EXPECT_FALSE(needed_a_writer(fifo, [&] { read = platform::fs::read_file(fifo); })) << "read_file blocked on the FIFO";
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::invalid_argument);
}

TEST(PlatformFsTempName, OnlyExactWriterNamesAreRecognised) {
  using platform::fs::temp_file_writer;
  EXPECT_EQ(platform::fs::temp_file_name("state.vault", 123, 4), ".state.vault.tmp-123-4");
  EXPECT_EQ(temp_file_writer(".state.vault.tmp-123-4", "state.vault"), 123);
  EXPECT_EQ(temp_file_writer(".state.vault.tmp-7-0", "state.vault"), 7);
  // The largest values accepted: 2^31 - 1 for the writer and 2^64 - 1 for the counter. One more
  // for the writer, 2147483648, is among the refused names below.
  EXPECT_EQ(temp_file_writer(".state.vault.tmp-2147483647-18446744073709551615", "state.vault"), 2147483647);
  // Each name breaks one detail of the pattern: trailing characters, a sign, a zero writer,
  // leading zeros, a missing or extra part, or another file's name.
  for (const char* name :
       {".state.vault.tmp-1x-2", ".state.vault.tmp-1-2x", ".state.vault.tmp-12", ".state.vault.tmp--1-2",
        ".state.vault.tmp-+1-2", ".state.vault.tmp-0-1", ".state.vault.tmp-012-1", ".state.vault.tmp-1-02",
        ".state.vault.tmp-1-2-3", ".state.vault.tmp-1-", ".state.vault.tmp--", ".state.vault.tmp-2147483648-1",
        "state.vault.tmp-1-2", ".state.vault.tmp-1-2 ", ".other.tmp-1-2", ".state.vault.unreadable-1"}) {
    EXPECT_FALSE(temp_file_writer(name, "state.vault")) << name;
  }
  // With an empty base name this string fits the pattern literally, yet it is still refused.
  EXPECT_FALSE(temp_file_writer("..tmp-1-2", ""));
}

TEST_F(PlatformFsTest, PrivateFoldersAreMadeAndNarrowedOnlyWhenOurs) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, so a link could not pass for the folder it points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };

  // Made under a umask that would take the owner's bits: 0700 all the same;
  // the folder it found on the way is left as it was.
  const mode_t old_umask = ::umask(0277);
  // Under umask 0277 a plain mkdir with 0700 gives 0500, and an ordinary user could then not
  // create "b" inside "a". The mask belongs to the whole process, so it is restored before any
  // assertion can leave the test.
  auto made = platform::fs::ensure_private_directory(dir_ / "a" / "b" / "c");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message();
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(dir_), 0755u);

  // Found wider: our own folder is narrowed, its parents are not.
  fs::create_directories(dir_ / "wide" / "inner");
  // Set explicitly, because the modes from create_directories depend on the umask.
  fs::permissions(dir_ / "wide", fs::perms(0755));
  fs::permissions(dir_ / "wide" / "inner", fs::perms(0775));
  ASSERT_TRUE(platform::fs::ensure_private_directory(dir_ / "wide" / "inner"));
  EXPECT_EQ(mode_of(dir_ / "wide" / "inner"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "wide"), 0755u);

  // A symbolic link to a folder is used as it is; its target keeps its mode.
  fs::create_directory_symlink(dir_ / "wide", dir_ / "link");
  ASSERT_TRUE(platform::fs::ensure_private_directory(dir_ / "link"));
  EXPECT_EQ(mode_of(dir_ / "wide"), 0755u);

  // Someone else's folder is not ours to change.
  if (::geteuid() == 0) {
    fs::create_directory(dir_ / "theirs");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(dir_ / "theirs", fs::perms(0755));
    // The call succeeds although it changes nothing: a foreign owner is not an error.
    ASSERT_TRUE(platform::fs::ensure_private_directory(dir_ / "theirs"));
    EXPECT_EQ(mode_of(dir_ / "theirs"), 0755u);
  }

  // A file in the way is no folder.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(platform::fs::ensure_private_directory(dir_ / "file").error(), std::errc::not_a_directory);
  EXPECT_FALSE(platform::fs::ensure_private_directory(dir_ / "file" / "below"));
  fs::create_directory_symlink(dir_ / "file", dir_ / "file-link");
  EXPECT_FALSE(platform::fs::ensure_private_directory(dir_ / "file-link"));
}

TEST_F(PlatformFsTest, RenameNoReplaceRefusesATakenName) {
  std::ofstream(dir_ / "a") << "A";
  std::ofstream(dir_ / "b") << "B";
  // A plain rename would silently replace "b" here.
  auto taken = platform::fs::rename_no_replace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(dir_ / "b"), "B");
  ASSERT_TRUE(platform::fs::rename_no_replace(dir_ / "a", dir_ / "c"));
  EXPECT_EQ(slurp(dir_ / "c"), "A");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // "a" was moved to "c" above, so this source no longer exists.
  EXPECT_FALSE(platform::fs::rename_no_replace(dir_ / "a", dir_ / "d"));
}

}  // namespace
