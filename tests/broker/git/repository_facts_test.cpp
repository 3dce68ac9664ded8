// Checkout facts read from the checkout's own files, without git.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "broker/git/repository.hpp"
#include "harness/harness_client.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace repository = broker::repository;
using repository::RepositoryLanguage;
using repository::RepositoryOrigin;

using zorva_test::write_whole_file;

std::string origin_config(const std::string& url) { return "[remote \"origin\"]\n\turl = " + url + "\n"; }

TEST(RepositoryOrigins, GitHubAddressesInEachFormAndEverythingElseRefused) {
  const struct {
    std::string url;
    std::optional<RepositoryOrigin> origin;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", RepositoryOrigin{"Owner", "Repo"}},
      {"ssh://git@GitHub.com/owner/repo", RepositoryOrigin{"owner", "repo"}},
      {"https://user:token@github.com/o/r.git/", RepositoryOrigin{"o", "r"}},
      {"https://GITHUB.COM/o/r", RepositoryOrigin{"o", "r"}},
      {"git@GitHub.com:o/r", std::nullopt},           // the scp-like form is exact
      {"ssh://git@github.com:22/o/r", std::nullopt},  // a port
      {"ssh://me@github.com/o/r", std::nullopt},      // another user
      {"https://github.com:443/o/r", std::nullopt},
      {"https://example.com/o/r", std::nullopt},
      {"http://github.com/o/r", std::nullopt},
      {"https://github.com/o/r/extra", std::nullopt},
      {"https://github.com/o", std::nullopt},
      {"/srv/git/o/r", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repository::github_origin_from_url(c.url), c.origin) << c.url;
  }
}

TEST(RepositoryOrigins, TheOriginSectionsOneUrlDecides) {
  zorva_test::TempDir dir;
  const struct {
    std::string name;
    std::string config;
    std::optional<RepositoryOrigin> origin;
  } cases[] = {
      {"plain", origin_config("git@github.com:o/r.git"), RepositoryOrigin{"o", "r"}},
      {"case of header and key, CRLF, comments",
       "# c\r\n[Remote \"ORIGIN\"]\r\n  ; x\r\n  URL = https://github.com/o/r\r\n", RepositoryOrigin{"o", "r"}},
      {"another remote", "[remote \"upstream\"]\n\turl = git@github.com:o/r\n", std::nullopt},
      {"a second url", origin_config("git@github.com:o/r") + "[remote \"origin\"]\n\turl = git@github.com:o/s\n",
       std::nullopt},
      {"an empty url", "[remote \"origin\"]\n\turl =\n", std::nullopt},
      {"a later section ends it", "[remote \"origin\"]\n[core]\n\turl = git@github.com:o/r\n", std::nullopt},
      // Text that is not UTF-8 (a sequence cut short, whose bits would read
      // as NEXT LINE) is not read as a configuration at all.
      {"a cut sequence", origin_config("git@github.com:o/r") + "\xE2\x05\n\turl\xE2\x05", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    write_whole_file(root / ".git" / "config", c.config);
    EXPECT_EQ(repository::inspect_repository_checkout(root).origin, c.origin);
  }
}

TEST(RepositoryOrigins, AnOversizedOrNonRegularConfigGivesNoOriginAndNeverStalls) {
  zorva_test::TempDir dir;
  const std::string head = origin_config("git@github.com:o/r");

  const fs::path at_bound = dir.path() / "at-bound";
  write_whole_file(at_bound / ".git" / "config", head + std::string(1048576 - head.size(), '\n'));
  EXPECT_TRUE(repository::inspect_repository_checkout(at_bound).origin);

  const fs::path over = dir.path() / "over";
  write_whole_file(over / ".git" / "config", head + std::string(1048577 - head.size(), '\n'));
  EXPECT_FALSE(repository::inspect_repository_checkout(over).origin);

  // A FIFO with no writer would block an ordinary open for ever.
  const fs::path fifo = dir.path() / "fifo";
  fs::create_directories(fifo / ".git");
  ASSERT_EQ(::mkfifo((fifo / ".git" / "config").c_str(), 0600), 0);
  EXPECT_FALSE(repository::inspect_repository_checkout(fifo).origin);

  // A linked worktree's ".git" file and its common folder lead to the config.
  const fs::path main = dir.path() / "main";
  write_whole_file(main / ".git" / "config", head);
  fs::create_directories(main / ".git" / "worktrees" / "w");
  write_whole_file(main / ".git" / "worktrees" / "w" / "commondir", "../..\n");
  const fs::path linked = dir.path() / "linked";
  write_whole_file(linked / ".git", "gitdir: " + (main / ".git" / "worktrees" / "w").string() + "\n");
  EXPECT_EQ(repository::inspect_repository_checkout(linked).origin, (RepositoryOrigin{"o", "r"}));

  // A ".git" file that is not UTF-8 names no folder.
  const fs::path cut = dir.path() / "cut";
  write_whole_file(cut / ".git", "\xE2\x05");
  EXPECT_FALSE(repository::inspect_repository_checkout(cut).origin);
}

TEST(RepositoryLanguages, MarkersAndTheTypeScriptDependency) {
  zorva_test::TempDir dir;
  using L = std::vector<RepositoryLanguage>;
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    L languages;
  } cases[] = {
      {"none", {}, {}},
      {"tsconfig and cargo",
       {{"Cargo.toml", ""}, {"tsconfig.json", ""}},
       {RepositoryLanguage::typescript, RepositoryLanguage::rust}},
      {"dependency", {{"package.json", R"({"dependencies":{"typescript":"5"}})"}}, {RepositoryLanguage::typescript}},
      {"dev dependency",
       {{"package.json", R"({"devDependencies":{"typescript":null}})"}},
       {RepositoryLanguage::typescript}},
      {"only among the dev dependencies",
       {{"package.json", R"({"dependencies":{},"devDependencies":{"typescript":1}})"}},
       {RepositoryLanguage::typescript}},
      {"not an object", {{"package.json", R"({"dependencies":["typescript"]})"}}, {}},
      {"malformed", {{"package.json", R"({"dependencies":)"}}, {}},
      {"not UTF-8", {{"package.json", "{\"dependencies\":{\"typescript\":\"\xff\"}}"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    fs::create_directories(root / ".git");
    for (const auto& [file, content] : c.files) write_whole_file(root / file, content);
    EXPECT_EQ(repository::inspect_repository_checkout(root).languages, c.languages);
  }
}

}  // namespace
