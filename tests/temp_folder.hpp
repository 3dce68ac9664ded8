#pragma once
// A fresh folder for one test, removed with everything in it when the object
// goes away. One copy for every test: the test files are compiled several to a
// unit, where file-local copies under one name would meet.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace zorva_test {

class TempDir {
 public:
  // Where the folder is made. `memory` is a memory file system when the
  // machine has one (else the temporary folder): for tests that make hundreds
  // of durable writes, where fsync is free and a SIGKILL loses nothing a disk
  // would keep.
  enum class Where { temporary, memory };

  explicit TempDir(Where where = Where::temporary) {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (where == Where::memory && std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    std::string pattern = (base / "zorva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    // Canonical, so tests can compare it with the paths git and /proc print.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken its own permissions from the folder.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorva_test
