/*
 * Matches relative file paths against gitignore-style patterns. Matcher::add strips the "!" and
 * "/" markers from a line, checks the rest with glob_error and stores it; matched_file then tries
 * the stored patterns from last to first and lets the first hit decide. The check has to come
 * before the storing, because glob_match steps over escapes without testing for the end of the
 * pattern. bracket serves both sides, as validator and as matcher.
 */
#include "larkel_worktree_ops/ignore.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace larkel_worktree_ops::ignore {
namespace {

// `known` tells a class that does not contain `c` from a name that is no class at all; the caller
// treats the second as an error.
bool in_named_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// A bracket class starting at p[start] == '['. Returns the index just past
// its closing ']' and sets `matched` for `c`; on a malformed class returns
// npos with `error` set. Bytes outside ASCII only match themselves (the
// classes are the C locale's).
std::size_t bracket(std::string_view p, std::size_t start, unsigned char c, bool& matched, std::string& error) {
  std::size_t i = start + 1;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  bool hit = false;
  // A "]" directly after "[" or "[!" is an ordinary member, so "[]a]" matches "]" or "a".
  bool first = true;
  while (true) {
    if (i >= p.size()) {
      error = "unclosed character class";
      return std::string_view::npos;
    }
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == ']' && !first) {
      // For "[!a]" and 'b', hit is false and negated is true, so they differ and the class
      // matches.
      matched = hit != negated;
      return i + 1;
    }
    first = false;
    if (lo == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        const std::string_view name = p.substr(i + 2, close - (i + 2));
        bool known = false;
        if (in_named_class(name, c, known)) hit = true;
        if (!known) {
          error = "unknown character class [:" + std::string(name) + ":]";
          return std::string_view::npos;
        }
        i = close + 2;
        continue;
      }
      // No ":]" ahead: the "[" is an ordinary member.
    }
    if (lo == '\\') {
      if (++i >= p.size()) {
        error = "unclosed character class";
        return std::string_view::npos;
      }
      lo = static_cast<unsigned char>(p[i]);
    }
    ++i;
    unsigned char hi = lo;
    // A "-" makes a range unless "]" follows: "[a-c]" gives lo 'a' and hi 'c', while in "[a-]" the
    // "-" is read as a member on the next round. A reversed range such as "[c-a]" matches nothing.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      std::size_t h = i + 1;
      if (p[h] == '\\') {
        if (++h >= p.size()) {
          error = "unclosed character class";
          return std::string_view::npos;
        }
      }
      hi = static_cast<unsigned char>(p[h]);
      i = h + 1;
    }
    if (lo <= c && c <= hi) hit = true;
  }
}

// Checks a glob for the two malformed forms; empty text when it is fine.
std::string glob_error(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return "trailing backslash escapes nothing";
      ++i;
    } else if (p[i] == '[') {
      bool matched = false;
      std::string error;
      // The 'a' is an arbitrary byte: whether a class is well formed does not depend on the byte
      // tested, and `matched` is ignored.
      const std::size_t end = bracket(p, i, 'a', matched, error);
      if (end == std::string_view::npos) return error;
      // Stops on the "]" itself, as the loop's own step moves past it.
      i = end - 1;
    }
  }
  return {};
}

// `p` (validated) against `t`, both with "/" between components.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t i = 0, j = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      std::size_t k = i;
      while (k < p.size() && p[k] == '*') ++k;
      // Stars cross folders only when two or more fill a whole component. In "a**b" they act like
      // a single "*".
      const bool whole_component = k - i >= 2 && (i == 0 || p[i - 1] == '/') && (k == p.size() || p[k] == '/');
      if (whole_component) {
        if (k == p.size()) return true;  // "**" or "x/**": everything below
        // "**/": zero or more folders.
        const std::string_view rest = p.substr(k + 1);
        if (glob_match(rest, t.substr(j))) return true;
        for (std::size_t m = j; m < t.size(); ++m) {
          if (t[m] == '/' && glob_match(rest, t.substr(m + 1))) return true;
        }
        return false;
      }
      const std::string_view rest = p.substr(k);
      // Lets the star take zero bytes, then one more each round, up to the next "/" or the end.
      // "*.pem" therefore matches "a.pem" but not "certs/a.pem".
      for (std::size_t m = j;; ++m) {
        if (glob_match(rest, t.substr(m))) return true;
        if (m >= t.size() || t[m] == '/') return false;
      }
    }
    // Comes after the star handling because a star can match an empty remainder: "a*" matches "a".
    if (j >= t.size()) return false;
    if (c == '?') {
      if (t[j] == '/') return false;
      ++i;
      ++j;
      continue;
    }
    if (c == '[') {
      bool matched = false;
      std::string error;
      const std::size_t end = bracket(p, i, static_cast<unsigned char>(t[j]), matched, error);
      // A "/" is refused even when a negated class such as "[!a]" would accept it.
      if (end == std::string_view::npos || !matched || t[j] == '/') return false;
      i = end;
      ++j;
      continue;
    }
    // The step stays in range because add rejects a pattern ending in a lone backslash.
    if (c == '\\') c = p[++i];
    if (t[j] != c) return false;
    ++i;
    ++j;
  }
  return j == t.size();
}

}  // namespace

// On a malformed pattern the error text is returned and nothing is stored, so earlier patterns
// keep working.
larkel_git::Expected<void, std::string> Matcher::add(std::string_view line) {
  Pattern pattern;
  if (!line.empty() && line.front() == '!') {
    pattern.negated = true;
    line.remove_prefix(1);
  }
  // A trailing "/" that is not escaped: folders only.
  if (!line.empty() && line.back() == '/') {
    pattern.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return {};  // nothing left to match
  if (std::string error = glob_error(line); !error.empty()) {
    return larkel_git::unexpected(std::move(error));
  }
  // Tested after the trailing "/" is gone, so "build/" stays unanchored while "a/b" and "/a" are
  // tied to the root. The leading "/" is then dropped because the paths compared have none.
  if (line.find('/') != std::string_view::npos) {
    pattern.anchored = true;
    if (line.front() == '/') line.remove_prefix(1);
  }
  pattern.glob = std::string(line);
  patterns_.push_back(std::move(pattern));
  return {};
}

Match Matcher::matched_file(std::string_view rel) const {
  const auto slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Later patterns override earlier ones: after "*.pem" and "!test.pem", the path "test.pem" meets
  // the negation first and gives Whitelist.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only) continue;  // a file is never a folder
    // An unanchored pattern sees only the last component, which is how "*.pem" finds
    // "certs/a.pem".
    if (glob_match(it->glob, it->anchored ? rel : base)) {
      return it->negated ? Match::Whitelist : Match::Ignore;
    }
  }
  return Match::None;
}

}  // namespace larkel_worktree_ops::ignore
