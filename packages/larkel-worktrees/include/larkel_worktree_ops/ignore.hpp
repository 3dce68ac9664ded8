#pragma once
// A small gitignore(5) matcher for the include file: it judges one relative
// path as a file, never its parent folders.
//
// Supported: "!" negation, "/" anchoring (a slash at the start or in the
// middle anchors to the root, otherwise the last component is matched),
// a trailing "/" (folders only, so it never matches a file), "*", "?",
// "**" as a whole component ("**/x", "x/**", "a/**/b"; other runs of
// asterisks act as one "*"), bracket classes with ranges, "!" or "^"
// negation and the POSIX [:name:] classes, and backslash escapes.
// Matching is case-sensitive; "*", "?" and classes never match "/".
// A pattern with an unclosed "[" or a trailing "\" is refused.

#include <string>
#include <string_view>
#include <vector>

#include "larkel_git/expected.hpp"

namespace larkel_worktree_ops::ignore {

enum class Match {
  None,       // no line matches
  Ignore,     // the last matching line is a plain one
  Whitelist,  // the last matching line is a "!" line
};

class Matcher {
 public:
  // Adds one pattern line (already trimmed; not a comment). Fails with a
  // description for a malformed pattern, which is then not added.
  larkel_git::Expected<void, std::string> add(std::string_view line);

  // `rel` is relative to the root, with "/" between components.
  Match matched_file(std::string_view rel) const;

 private:
  struct Pattern {
    std::string glob;  // without "!", leading "/" and trailing "/"
    bool negated = false;
    bool anchored = false;  // matched against the whole path
    bool dir_only = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace larkel_worktree_ops::ignore
