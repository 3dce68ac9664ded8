/*
 * Checks slugs, branch names and ref names before they are used in git commands, and parses git's
 * porcelain worktree listing into records. The checks are layered: a new branch name is one or two
 * slugs, while the separate ref check accepts deeper names. A failed check returns an InvalidInput
 * error with the reason, and the first broken rule decides which. The parser copies what it needs,
 * so its records do not depend on the listing text.
 */
#include "larkel_git/worktree.hpp"

#include "larkel_git/text.hpp"

namespace larkel_git::worktree {
namespace {

using error::GitError;

error::GitResult<void> invalid(std::string reason) {
  return larkel_git::unexpected(GitError(GitError::InvalidInput{std::move(reason)}));
}

// Gives at least one part, and keeps empty ones: "" gives one empty part and "a/" gives "a" and
// "". The validators rely on this to notice empty segments.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Bytes from 0x80 up pass, so names in UTF-8 are not rejected.
bool has_ascii_control(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string debug(const WorktreeInfo& info) {
  return "WorktreeInfo { path: " + text::quoted(info.path.native()) + ", head: " + text::quoted(info.head) +
         ", branch: " + (info.branch ? "Some(" + text::quoted(*info.branch) + ")" : "None") +
         ", is_main: " + (info.is_main ? "true" : "false") + ", locked: " + (info.locked ? "true" : "false") + " }";
}

error::GitResult<void> validate_slug(std::string_view slug) {
  // Must come first, because front() and back() are undefined on an empty view.
  if (slug.empty()) return invalid("slug is empty");
  if (slug.front() == '-') return invalid("slug starts with '-' (would be parsed as a flag)");
  if (slug.front() == '.' || slug.back() == '.') {
    return invalid("slug starts or ends with '.' (rejected by git check-ref-format)");
  }
  if (slug.ends_with(".lock")) {
    return invalid("slug ends with '.lock' (collides with git lockfile naming)");
  }
  // With '/' forbidden, a slug is always a single path segment.
  for (std::string_view seq : {"/", "..", "@{", "~", "^", ":"}) {
    if (slug.find(seq) != std::string_view::npos) {
      return invalid("slug contains forbidden sequence " + text::quoted(seq));
    }
  }
  if (text::contains_white_space(slug)) return invalid("slug contains whitespace");
  return {};
}

error::GitResult<void> validate_branch_name(std::string_view name) {
  const auto pieces = split(name, '/');
  // "feat/login" has two pieces and passes this test, while "a/b/c" has three and is refused. An
  // empty name, or one such as "feat/", fails below as an empty slug.
  if (pieces.size() > 2) {
    return invalid("branch name " + text::quoted(name) + " has more than one prefix segment");
  }
  for (auto piece : pieces) {
    if (auto ok = validate_slug(piece); !ok) return ok;
  }
  return {};
}

// Accepts any number of segments. The dash rule looks only at the start of the whole name, since
// git reads an option only there: "a/-b" passes here but fails as a new branch name.
error::GitResult<void> validate_ref_name(std::string_view name) {
  if (name.empty()) return invalid("ref name is empty");
  const std::string prefix = "ref name " + text::quoted(name);
  if (name.front() == '-') return invalid(prefix + " starts with '-' (would be parsed as a flag)");
  if (name == "@") return invalid("ref name is a bare '@'");
  if (text::contains_white_space(name) || has_ascii_control(name)) {
    return invalid(prefix + " contains whitespace or a control character");
  }
  for (std::string_view seq : {"..", "@{", "~", "^", ":", "?", "*", "[", "\\"}) {
    if (name.find(seq) != std::string_view::npos) {
      return invalid(prefix + " contains forbidden sequence " + text::quoted(seq));
    }
  }
  if (name.ends_with(".lock")) {
    return invalid(prefix + " ends with '.lock' (collides with git lockfile naming)");
  }
  for (auto piece : split(name, '/')) {
    if (piece.empty()) return invalid(prefix + " has an empty path segment");
    if (piece.front() == '.' || piece.back() == '.') {
      return invalid(prefix + " has a segment starting or ending with '.'");
    }
    // The test above sees only the end of the whole name; this one catches "a.lock/b".
    if (piece.ends_with(".lock")) return invalid(prefix + " has a segment ending with '.lock'");
  }
  return {};
}

// A "worktree" line opens a record, the lines after it fill it in, and a blank line, the next
// "worktree" line or the end of the text closes it.
std::vector<WorktreeInfo> parse_worktree_list(std::string_view listing) {
  std::vector<WorktreeInfo> entries;
  std::optional<WorktreeInfo> current;
  auto finish = [&] {
    if (current) {
      // Git lists the main worktree first, so the first record stored is the main one.
      current->is_main = entries.empty();
      entries.push_back(std::move(*current));
      current.reset();
    }
  };
  const auto lines = split(listing, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();  // not followed by a line feed
    // Text that ends in a line feed splits into a final empty piece, which is not a blank line.
    if (last && line.empty()) break;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      finish();
      continue;
    }
    const auto space = line.find(' ');
    // Only the first space separates key and value, so "worktree /my repo" keeps the path "/my
    // repo" whole.
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (key == "worktree") {
      finish();
      current.emplace();
      current->path = std::string(value);
      continue;
    }
    // Attributes that come before any "worktree" line have no record to belong to and are skipped.
    if (!current) continue;
    if (key == "HEAD") {
      current->head = std::string(value);
    } else if (key == "branch") {
      std::string_view b = value;
      // 11 is the length of "refs/heads/", so "refs/heads/feat/x" becomes "feat/x". A detached
      // worktree has no branch line and leaves the field unset.
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      current->branch = std::string(b);
    } else if (key == "locked") {
      // Git may add a reason after the key; only the fact of the lock is kept.
      current->locked = true;
    }
  }
  // Closes a last record that no blank line follows.
  finish();
  return entries;
}

}  // namespace larkel_git::worktree
