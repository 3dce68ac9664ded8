#pragma once
// A fresh folder under the system temporary folder, removed with its content
// when the object goes away.

#include <filesystem>

namespace larkel_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Canonical, so tests can compare against paths git prints.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace larkel_test
