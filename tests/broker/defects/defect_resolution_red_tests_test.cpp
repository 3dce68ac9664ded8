// The red-test rules: the test files a defect names, their content hashes,
// what the fix worktree holds now (real git on temporary repositories) and
// the judgement of a result report.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = broker::defect_resolution;
using json = nlohmann::json;
using DefectResolutionRedTestsKind = dr::RedTestCheck::Kind;

using zorva_test::write_whole_file;

// Builds the defect JSON that the rows pass to defect_test_files. A part is added only if its
// argument isn't null, so a row without a control has no "control" key at all instead of one
// holding null. json::object() given as files isn't null and is added as it stands, which is how a
// row gets a "files" that isn't an array.
json defect_with(json red_target, json control_target = nullptr, json files = nullptr) {
  json tests = json::object();
  if (!red_target.is_null()) tests["red"] = {{"target", red_target}};
  if (!control_target.is_null()) tests["control"] = {{"target", control_target}};
  if (!files.is_null()) tests["files"] = files;
  return {{"defectId", "d-1"}, {"title", "t"}, {"tests", tests}};
}

TEST(RedTestRules, DefectTestFiles) {
  // This hash comes from the function under test, so the rows check only which path receives it.
  // The hash values are pinned in ContentHashReadsCrLfAsLf.
  const std::string sha_a = dr::test_content_sha("a\n");
  // An empty map means that no path was accepted. A path with nullopt is named by the defect but
  // has no usable content, and a path with a hash has its content carried along. With projectRoot
  // "pkg//" and testFile "t/a.test" the trailing slashes go and the key is "pkg/t/a.test"; an
  // empty root adds no prefix, and a root of "/" refuses the path. In the row with carried
  // content, z.test is dropped because neither red nor control names it, and c.test stays without
  // a hash because 7 isn't a string.
  const struct {
    const char* name;
    json defect;
    dr::TestFileMap map;
  } rows[] = {
      {"no tests", {{"defectId", "d-1"}}, {}},
      {"no target", {{"tests", {{"red", {{"testFile", "t/a.test"}}}}}}, {}},
      {"plain", defect_with({{"testFile", "t/a.test"}}), {{"t/a.test", std::nullopt}}},
      {"root with trailing slashes",
       defect_with({{"testFile", "t/a.test"}, {"projectRoot", "pkg//"}}),
       {{"pkg/t/a.test", std::nullopt}}},
      {"empty root", defect_with({{"testFile", "a.test"}, {"projectRoot", ""}}), {{"a.test", std::nullopt}}},
      {"root of one slash", defect_with({{"testFile", "t/a.test"}, {"projectRoot", "/"}}), {}},
      {"absolute", defect_with({{"testFile", "/t/a.test"}}), {}},
      {"backslash", defect_with({{"testFile", "t\\a.test"}}), {}},
      {"colon", defect_with({{"testFile", "c:a.test"}}), {}},
      {"dot dot", defect_with({{"testFile", "t/../a.test"}}), {}},
      {"dot", defect_with({{"testFile", "./a.test"}}), {}},
      {"empty component", defect_with({{"testFile", "t//a.test"}}), {}},
      {"not a string", defect_with({{"testFile", 5}}), {}},
      {"513 bytes", defect_with({{"testFile", std::string(513, 'a')}}), {}},
      {"512 bytes", defect_with({{"testFile", std::string(512, 'a')}}), {{std::string(512, 'a'), std::nullopt}}},
      {"red and control, one twice",
       defect_with({{"testFile", "b.test"}}, {{"testFile", "b.test"}}),
       {{"b.test", std::nullopt}}},
      {"content carried for a named path only",
       defect_with({{"testFile", "a.test"}}, {{"testFile", "c.test"}},
                   json::array({{{"path", "a.test"}, {"content", "a\n"}},
                                {{"path", "z.test"}, {"content", "z\n"}},
                                {{"path", "c.test"}, {"content", 7}}})),
       {{"a.test", sha_a}, {"c.test", std::nullopt}}},
      {"files not an array",
       defect_with({{"testFile", "a.test"}}, nullptr, json::object()),
       {{"a.test", std::nullopt}}},
  };
  for (const auto& row : rows) {
    // The rows share one EXPECT_EQ, so without the trace a failure wouldn't say which row it
    // belongs to.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dr::defect_test_files(row.defect), row.map);
  }
}

TEST(RedTestRules, ContentHashReadsCrLfAsLf) {
  // Literal digests pin the algorithm and the lowercase hex form. Most checks below compare the
  // function with itself and would still hold if both sides changed together.
  EXPECT_EQ(dr::test_content_sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dr::test_content_sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both line ends lose their CR, so a test file checked out with CR LF matches the same content
  // carried with LF.
  EXPECT_EQ(dr::test_content_sha("a\r\nb\r\n"), dr::test_content_sha("a\nb\n"));
  // Only a CR right before an LF goes: "a" CR CR LF hashes as "a" CR LF.
  EXPECT_EQ(dr::test_content_sha("a\r\r\n"), base::Sha256().update(std::string_view("a\r\n")).finish_hex());
  // A lone CR stays, also at the very end.
  EXPECT_NE(dr::test_content_sha("a\rb"), dr::test_content_sha("a\nb"));
  // No LF can follow the last byte, so a CR held back while waiting for one must still go into the
  // hash at the end of the input.
  EXPECT_NE(dr::test_content_sha("a\r"), dr::test_content_sha("a"));
}

TEST(RedTestRules, Judgement) {
  // Two unlike texts of the length of a hex SHA-256. The rows depend only on their being equal or
  // different.
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  const std::string not_old =
      "red_fails_on_base is for the test failing on the old code, and this worktree has changes besides the "
      "tests. Undo them, run the red test, report, then fix.";
  // Pins the length of the split literal itself, so a slip in editing it stops the test here and
  // not as a mismatch in one row.
  ASSERT_EQ(not_old.size(), 154u);
  // The expected refusal has an empty hash map: a refused report gives the caller nothing to
  // record.
  const auto refusal = [](const char* code, std::string message) {
    return dr::RedTestCheck{DefectResolutionRedTestsKind::Refused, {}, code, std::move(message)};
  };
  // The tails follow the names of the files concerned, joined by a comma and a space and in path
  // order: a.test and b.test give "a.test, b.test changed after it was shown failing...".
  const std::string changed_tail =
      " changed after it was shown failing, so this fix can't count as passing it. Put the test back exactly as "
      "it was shown failing (and keep any tests you added beside it), then run it again. If you believe the test "
      "itself is wrong, stop: tell the person in plain words what is wrong with it and what the corrected test "
      "would check. Only if they approve it in Tamsel Zorva may you use a corrected test, and it must first fail "
      "on the old code: report red_fails_on_base for it before any fix.";
  const std::string not_shown_tail =
      " hasn't been shown failing on the unfixed code in this worktree, so a fix can't be judged by it yet. Run "
      "the red test and its control on the unfixed code and report red_fails_on_base first.";
  const std::string unapproved_tail =
      " isn't the test that was shown failing. A corrected test needs the person's approval first: stop and tell "
      "them in plain words what is wrong with the test and what yours checks instead. Once they approve it in "
      "Tamsel Zorva, report red_fails_on_base for it again.";
  const dr::TestHashes both = {{"a.test", h1}, {"b.test", h1}};
  // An empty expected map means that nothing was shown failing yet. A green report needs the
  // hashes as they were shown: a file that is "missing" or has no entry in current counts as
  // changed, and approval doesn't help. A red report is refused when more than the tests differ
  // from the base, even with approval and equal hashes. Otherwise it gives the current hashes to
  // record, including a "missing" one, unless a test that was already shown has changed without
  // approval.
  const struct {
    const char* name;
    const char* result;
    dr::TestHashes expected;
    dr::TestHashes current;
    bool approved;
    bool only_tests;
    dr::RedTestCheck want;
  } rows[] = {
      {"green, unchanged", "green_after_fix", both, both, false, false, {}},
      {"green, never shown",
       "green_after_fix",
       {},
       {{"b.test", h1}, {"a.test", h1}},
       false,
       false,
       refusal("red_not_shown", "a.test, b.test" + not_shown_tail)},
      {"green, deleted",
       "green_after_fix",
       both,
       {{"a.test", "missing"}, {"b.test", h1}},
       false,
       false,
       refusal("red_test_changed", "a.test" + changed_tail)},
      {"green, absent from current",
       "green_after_fix",
       both,
       {{"b.test", h2}},
       true,
       true,
       refusal("red_test_changed", "a.test, b.test" + changed_tail)},
      {"red, source edited", "red_fails_on_base", both, both, true, false, refusal("red_not_on_old_code", not_old)},
      {"red, test edited",
       "red_fails_on_base",
       both,
       {{"a.test", h2}, {"b.test", h1}},
       false,
       true,
       refusal("red_test_changed_unapproved", "a.test" + unapproved_tail)},
      {"red, test edited and approved",
       "red_fails_on_base",
       both,
       {{"a.test", h2}, {"b.test", h1}, {"new", "missing"}},
       true,
       true,
       dr::RedTestCheck{
           DefectResolutionRedTestsKind::Record, {{"a.test", h2}, {"b.test", h1}, {"new", "missing"}}, {}, {}}},
      {"red, first showing",
       "red_fails_on_base",
       {},
       {{"a.test", h1}},
       false,
       true,
       dr::RedTestCheck{DefectResolutionRedTestsKind::Record, {{"a.test", h1}}, {}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dr::check_red_tests(row.result, row.expected, row.current, row.approved, row.only_tests), row.want);
  }
}

// Starts each test with a new repository of two commits. base_ is the second one, so t/a.test is
// already part of the base and editing it counts as a tracked change.
class RedTestWorktree : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.emplace(scratch_.path() / "repo");
    // git refuses to commit without an identity, so the repository gets its own and doesn't depend
    // on the machine's settings.
    repo_->git({"config", "user.name", "Test"});
    repo_->git({"config", "user.email", "test@example.invalid"});
    repo_->commit("src/lib.txt", "code\n", "base");
    base_ = repo_->commit("t/a.test", "assert\n", "tests");
  }
  const fs::path& dir() const { return repo_->dir(); }

  // Declared before repo_, so the repository object is destroyed before the folder that holds it.
  zorva_test::TempDir scratch_;
  std::optional<larkel_test::RepoBuilder> repo_;
  std::string base_;
};

TEST_F(RedTestWorktree, UntrackedFilesSkipLinksAndStopAt500) {
  write_whole_file(dir() / ".gitignore", "*.log\n");
  write_whole_file(dir() / "x.log", "ignored\n");
  write_whole_file(dir() / "new/b.test", "b\n");
  // The target lies inside the repository, so the entry is left out for being a link and not for
  // where it leads.
  fs::create_symlink("src/lib.txt", dir() / "link.test");
  EXPECT_EQ(dr::untracked_files(dir()), (std::vector<std::string>{".gitignore", "new/b.test"}));

  // The names run from f1000 to f1509, all of one width, so that text order is also number order.
  for (int i = 0; i < 510; ++i) write_whole_file(dir() / "many" / ("f" + std::to_string(1000 + i)), "x");
  const auto listed = dr::untracked_files(dir());
  ASSERT_EQ(listed.size(), 500u);
  EXPECT_EQ(listed.front(), ".gitignore");
  // .gitignore takes the first place, which leaves 499 for many/f1000 to many/f1498. The link
  // sorts before "many" and would have pushed the end back to f1497 if it took a place; new/b.test
  // sorts after and falls outside the 500.
  EXPECT_EQ(listed.back(), "many/f1498");
  // A folder that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(dr::untracked_files(scratch_.path() / "nowhere").empty());
}

TEST_F(RedTestWorktree, OnlyTestsChangedFromBase) {
  const std::set<std::string> tests = {"t/a.test"};
  // Turns a failure into nullopt, so that a git error can't pass for the answer false in the
  // comparisons below.
  const auto only = [&] {
    auto r = dr::only_tests_changed_from_base(dir(), base_, tests);
    return r ? std::optional<bool>(*r) : std::nullopt;
  };
  EXPECT_EQ(only(), true);
  write_whole_file(dir() / "t/a.test", "assert harder\n");
  write_whole_file(dir() / "untracked.txt", "not seen\n");
  // The edited test is in the set, and the untracked file doesn't change the answer.
  EXPECT_EQ(only(), true);
  write_whole_file(dir() / "src/lib.txt", "changed\n");
  EXPECT_EQ(only(), false);

  // git would accept an uppercase hash, so this refusal has to come from the function's own check
  // of the form.
  std::string upper = base_;
  // toupper is undefined for negative values, which a plain char may have, hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto invalid = dr::only_tests_changed_from_base(dir(), upper, tests);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().reason(), "plan_worktree_invalid");
  // Well formed but naming no object: the result is a failure, not false.
  EXPECT_FALSE(dr::only_tests_changed_from_base(dir(), std::string(40, 'f'), tests));
}

TEST_F(RedTestWorktree, CurrentHashes) {
  write_whole_file(dir() / "t/crlf.test", "one\r\ntwo\r\n");
  write_whole_file(dir() / "fresh.test", "new\n");
  // A test path linked to a FIFO or a device hashes as missing at once, and
  // so does a file over 16 MiB.
  ASSERT_EQ(::mkfifo((scratch_.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(scratch_.path() / "fifo", dir() / "t/fifo.test");
  fs::create_symlink("/dev/zero", dir() / "t/zero.test");
  {
    // The block closes the stream, so the whole file is on disk before it is hashed.
    std::ofstream big(dir() / "t/big.test", std::ios::binary);
    // Seeking to 16777216 and writing one byte makes a file of 16777217 bytes, one over the limit,
    // mostly as a hole that takes little disk space.
    big.seekp((16 << 20));
    big.put('x');
  }
  const std::set<std::string> tests = {"t/a.test",    "t/crlf.test", "t/fifo.test",
                                       "t/zero.test", "t/big.test",  "t/gone.test"};
  // A read that waited on the FIFO would never end, and one of /dev/zero
  // would run until it reached the cap: the call returning with these as
  // missing is the check.
  const auto green = dr::current_test_hashes(dir(), base_, tests, {"t/recorded.test"}, false);
  EXPECT_EQ(green.hashes, (dr::TestHashes{{"t/a.test", dr::test_content_sha("assert\n")},
                                          {"t/big.test", "missing"},
                                          {"t/crlf.test", dr::test_content_sha("one\ntwo\n")},
                                          {"t/fifo.test", "missing"},
                                          {"t/gone.test", "missing"},
                                          {"t/recorded.test", "missing"},
                                          {"t/zero.test", "missing"}}));
  // The red call below answers true in the same worktree state, so false here means that the
  // question wasn't asked.
  EXPECT_FALSE(green.only_tests);

  // A red report also hashes the untracked files and asks git whether only
  // the tests differ from the base.
  const auto red = dr::current_test_hashes(dir(), base_, {"t/a.test"}, {}, true);
  // fresh.test is named in no argument; it gets here through the list of untracked files.
  EXPECT_EQ(red.hashes.at("fresh.test"), dr::test_content_sha("new\n"));
  EXPECT_EQ(red.hashes.at("t/crlf.test"), dr::test_content_sha("one\ntwo\n"));
  EXPECT_FALSE(red.hashes.contains("t/fifo.test"));  // a link, never listed
  // The untracked files in the worktree don't make this false. The tracked edit of src/lib.txt
  // below does.
  EXPECT_TRUE(red.only_tests);
  write_whole_file(dir() / "src/lib.txt", "fixed too early\n");
  EXPECT_FALSE(dr::current_test_hashes(dir(), base_, {"t/a.test"}, {}, true).only_tests);
}

}  // namespace
