#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace larkel_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "larkel-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Worktree tests leave read-only files behind in git's object store; the
  // owner can still remove them once the folders are writable.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace larkel_test
