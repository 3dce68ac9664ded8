/*
 * Pins down the exact reasons given for bad slugs, branch names and ref names, and how the text of
 * a git worktree listing becomes entries. The name rules run as one table through a helper that
 * turns each result into a string, so accepted and refused names are compared alike. The listing
 * tests feed literal text to the parser and compare whole entries, so no repository or git process
 * is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkel_git/worktree.hpp"
#include "support/printers.hpp"

using larkel_git::error::GitError;
using larkel_git::worktree::parse_worktree_list;
using larkel_git::worktree::validate_branch_name;
using larkel_git::worktree::validate_ref_name;
using larkel_git::worktree::validate_slug;
using larkel_git::worktree::WorktreeInfo;

namespace {

// Selects which validator a table row goes through; the same name can fare differently, as "a/b"
// fails as a slug while "team/feature" passes as a branch.
enum class Rule { Slug, Branch, Ref };

// Folds a result into one string: "ok" when the name is accepted, the bare reason for
// InvalidInput, and "wrong variant: " with the debug text for another error. The last form matches
// no row, so an unexpected error kind fails the test and shows itself in the output.
std::string check(Rule rule, const std::string& name) {
  auto r = rule == Rule::Slug     ? validate_slug(name)
           : rule == Rule::Branch ? validate_branch_name(name)
                                  : validate_ref_name(name);
  if (r) return "ok";
  const auto* invalid = r.error().as<GitError::InvalidInput>();
  return invalid ? invalid->reason : "wrong variant: " + r.error().debug();
}

}  // namespace

// The expected texts also fix which check wins when a name breaks several rules. A branch is
// judged by its parts with the slug rules, so "a/", "/a" and "" all report an empty slug, yet
// "a/b/" reports too many prefix segments before its empty last part is noticed. Reordering the
// checks in a validator can therefore break rows here.
TEST(GitNameRules, ReasonsTable) {
  struct Case {
    Rule rule;
    // Held as std::string so that a row can contain a NUL byte: "a\0b" is built with length 3,
    // where a plain literal would stop after the "a".
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      // Slugs.
      {Rule::Slug, "feature-1", "ok"},
      {Rule::Slug, "caf\u00e9", "ok"},
      {Rule::Slug, "", "slug is empty"},
      {Rule::Slug, "-x", "slug starts with '-' (would be parsed as a flag)"},
      {Rule::Slug, ".a", "slug starts or ends with '.' (rejected by git check-ref-format)"},
      {Rule::Slug, "a.", "slug starts or ends with '.' (rejected by git check-ref-format)"},
      {Rule::Slug, "a.lock", "slug ends with '.lock' (collides with git lockfile naming)"},
      {Rule::Slug, "a/b", "slug contains forbidden sequence \"/\""},
      {Rule::Slug, "x:y/z", "slug contains forbidden sequence \"/\""},  // "/" looked for first
      {Rule::Slug, "a..b", "slug contains forbidden sequence \"..\""},
      {Rule::Slug, "a@{b", "slug contains forbidden sequence \"@{\""},
      {Rule::Slug, "a~1", "slug contains forbidden sequence \"~\""},
      {Rule::Slug, "a^", "slug contains forbidden sequence \"^\""},
      {Rule::Slug, "x:y", "slug contains forbidden sequence \":\""},
      {Rule::Slug, "a b", "slug contains whitespace"},
      {Rule::Slug, "a\u3000b", "slug contains whitespace"},
      {Rule::Slug, "a\u0085b", "slug contains whitespace"},
      // Branch names.
      {Rule::Branch, "main", "ok"},
      {Rule::Branch, "team/feature", "ok"},
      {Rule::Branch, "a/b/c", "branch name \"a/b/c\" has more than one prefix segment"},
      {Rule::Branch, "a/b/", "branch name \"a/b/\" has more than one prefix segment"},
      {Rule::Branch, "a/", "slug is empty"},
      {Rule::Branch, "", "slug is empty"},
      {Rule::Branch, "/a", "slug is empty"},
      {Rule::Branch, "-a/b", "slug starts with '-' (would be parsed as a flag)"},
      {Rule::Branch, "a/-b", "slug starts with '-' (would be parsed as a flag)"},
      {Rule::Branch, "a/b.lock", "slug ends with '.lock' (collides with git lockfile naming)"},
      // Ref names.
      {Rule::Ref, "main", "ok"},
      {Rule::Ref, "refs/heads/main", "ok"},
      {Rule::Ref, "HEAD~", "ref name \"HEAD~\" contains forbidden sequence \"~\""},
      {Rule::Ref, "", "ref name is empty"},
      {Rule::Ref, "-x", "ref name \"-x\" starts with '-' (would be parsed as a flag)"},
      {Rule::Ref, "@", "ref name is a bare '@'"},
      {Rule::Ref, "@/x", "ok"},
      {Rule::Ref, "a b", "ref name \"a b\" contains whitespace or a control character"},
      {Rule::Ref, "a\tb", "ref name \"a\\tb\" contains whitespace or a control character"},
      {Rule::Ref,
       "a\x01"
       "b",
       "ref name \"a\\u{1}b\" contains whitespace or a control character"},
      {Rule::Ref, "a\x7f", "ref name \"a\\u{7f}\" contains whitespace or a control character"},
      {Rule::Ref, std::string("a\0b", 3), "ref name \"a\\0b\" contains whitespace or a control character"},
      {Rule::Ref, "a\u0085b", "ref name \"a\\u{85}b\" contains whitespace or a control character"},
      {Rule::Ref, "a..b", "ref name \"a..b\" contains forbidden sequence \"..\""},
      {Rule::Ref, "HEAD@{1}", "ref name \"HEAD@{1}\" contains forbidden sequence \"@{\""},
      {Rule::Ref, "a?", "ref name \"a?\" contains forbidden sequence \"?\""},
      {Rule::Ref, "a*", "ref name \"a*\" contains forbidden sequence \"*\""},
      {Rule::Ref, "a[", "ref name \"a[\" contains forbidden sequence \"[\""},
      {Rule::Ref, "a\\b", "ref name \"a\\\\b\" contains forbidden sequence \"\\\\\""},
      {Rule::Ref, "x:y\"", "ref name \"x:y\\\"\" contains forbidden sequence \":\""},
      {Rule::Ref, "a.lock", "ref name \"a.lock\" ends with '.lock' (collides with git lockfile naming)"},
      {Rule::Ref, "a//b", "ref name \"a//b\" has an empty path segment"},
      {Rule::Ref, "/a", "ref name \"/a\" has an empty path segment"},
      {Rule::Ref, "a/", "ref name \"a/\" has an empty path segment"},
      {Rule::Ref, "a/.b", "ref name \"a/.b\" has a segment starting or ending with '.'"},
      {Rule::Ref, "a./b", "ref name \"a./b\" has a segment starting or ending with '.'"},
      {Rule::Ref, "a.lock/b", "ref name \"a.lock/b\" has a segment ending with '.lock'"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong reason does not hide the rows after it.
    EXPECT_EQ(check(c.rule, c.name), c.reason) << "name: " << c.name;
  }
  // The table sees just the bare reason; this checks the "invalid input: " prefix that to_string
  // puts before it.
  EXPECT_EQ(validate_slug("a/b").error().to_string(), "invalid input: slug contains forbidden sequence \"/\"");
}

// The values compared are path, head, branch, a flag that is true for the first entry of the
// listing, and the locked flag.
TEST(GitWorktreeList, ParsesEntries) {
  // Mixes line endings and forms on purpose: the third entry uses CRLF, including its empty
  // separator line, and gives a reason after "locked".
  const std::string listing =
      "worktree /repo\n"
      "HEAD 1111\n"
      "branch refs/heads/main\n"
      "\n"
      "worktree /wt/locked\n"
      "HEAD 2222\n"
      "branch refs/heads/feature/x\n"
      "locked\n"
      "\n"
      "worktree /wt/reason\r\n"
      "HEAD 3333\r\n"
      "detached\r\n"
      "locked on a removable disk\r\n"
      "prunable gitdir file points to non-existent location\r\n"
      "\r\n"
      "worktree /wt/plain name\n"
      "branch main\n";  // no final empty line, no "refs/heads/" prefix
  const auto entries = parse_worktree_list(listing);
  // ASSERT, because the lines below index the entries and must not run with fewer than four.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (WorktreeInfo{"/repo", "1111", "main", true, false}));
  // Just the "refs/heads/" prefix goes; the slash inside "feature/x" stays.
  EXPECT_EQ(entries[1], (WorktreeInfo{"/wt/locked", "2222", "feature/x", false, true}));
  // No carriage return is left in the path or head. "detached" leaves the branch empty, and
  // "locked" counts with or without a reason.
  EXPECT_EQ(entries[2], (WorktreeInfo{"/wt/reason", "3333", std::nullopt, false, true}));
  // The value runs to the end of the line, so the space in the path survives. With no HEAD line
  // the head is an empty string, and the end of the text closes the entry.
  EXPECT_EQ(entries[3], (WorktreeInfo{"/wt/plain name", "", "main", false, false}));
}

TEST(GitWorktreeList, EdgesOfTheText) {
  EXPECT_TRUE(parse_worktree_list("").empty());
  // Lines outside an entry are ignored; a bare key has an empty value.
  const auto entries = parse_worktree_list("HEAD 9999\nlocked\n\nworktree /a\nbare\n\nHEAD 8888\nworktree\nHEAD 7777");
  ASSERT_EQ(entries.size(), 2u);
  // The empty line closed this entry, so HEAD 8888 after it belongs to no entry and the head stays
  // empty.
  EXPECT_EQ(entries[0], (WorktreeInfo{"/a", "", std::nullopt, true, false}));
  // A bare "worktree" still opens an entry, with an empty path, and its HEAD line is read although
  // no newline follows it.
  EXPECT_EQ(entries[1], (WorktreeInfo{"", "7777", std::nullopt, false, false}));
  // Keys are case-sensitive.
  const auto upper = parse_worktree_list("worktree /a\nLOCKED\nBranch refs/heads/x\n");
  // The entry itself is still made; the two lines with other capitals are skipped without an
  // error.
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_FALSE(upper[0].locked);
  EXPECT_FALSE(upper[0].branch);
}
