#pragma once
// Builds real git repositories for tests, with real git and fixed names and
// dates (so commit ids are stable), isolated from the user's and the system's
// git configuration.

#include <filesystem>
#include <string>
#include <vector>

namespace larkel_test {

struct GitRun {
  int status = -1;  // exit code, -1 when git did not exit normally
  std::string out;
  std::string err;
};

// Runs real git in `cwd` with the builder's environment; blocking.
GitRun run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

class RepoBuilder {
 public:
  // Creates `dir` and a repository in it whose first branch is `branch`.
  explicit RepoBuilder(std::filesystem::path dir, const std::string& branch = "main");
  // A builder on a repository that already exists at `dir` (a clone, say).
  static RepoBuilder existing(std::filesystem::path dir);

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // git must succeed; returns standard output.
  std::string git(const std::vector<std::string>& args) const;
  // git may fail; returns the exit code.
  int git_status(const std::vector<std::string>& args) const;

  // Writes `file` (creating folders) and commits everything; returns the id.
  std::string commit(const std::string& file, const std::string& content, const std::string& message);
  std::string head() const;

  // main and "other" both change "c.txt" from a common base, so merging,
  // cherry-picking or rebasing one onto the other conflicts. Leaves main
  // checked out.
  void conflicting_branches();

 private:
  struct Existing {};
  RepoBuilder(Existing, std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  int counter_ = 0;
};

// The absolute path of the real git program on our PATH.
std::string real_git();

}  // namespace larkel_test
