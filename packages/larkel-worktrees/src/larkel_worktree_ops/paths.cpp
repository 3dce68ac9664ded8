/*
 * Compares paths by whole components, resolved on disk where possible, so that symlinks, repeated
 * separators or a trailing slash do not make one location look like two.
 */
#include "larkel_worktree_ops/paths.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace larkel_worktree_ops::paths {
namespace {

// Both /a/./b/ and /a/b give "/", "a", "b". A leading "." is kept, so ./a and a differ, and ".."
// is not folded.
std::vector<std::filesystem::path::string_type> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path::string_type> out;
  bool first = true;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty()) continue;  // trailing separator
    if (s == "." && !first) continue;
    out.push_back(s);
    first = false;
  }
  return out;
}

std::optional<std::filesystem::path> try_canonical(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

bool components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// If either path fails to resolve, both are compared as written, since a resolved path could
// differ from an unresolved one by a symlink alone.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = try_canonical(a);
  auto cb = try_canonical(b);
  if (ca && cb) return components_equal(*ca, *cb);
  return components_equal(a, b);
}

// Equal paths count as within, and /a/bc is not within /a/b. Each side falls back to its written
// form separately.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto cp = try_canonical(path);
  const auto cb = try_canonical(base);
  const auto p = components(cp ? *cp : path);
  const auto b = components(cb ? *cb : base);
  // The size test must come first, as std::equal reads b.size() elements from p.
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

}  // namespace larkel_worktree_ops::paths
