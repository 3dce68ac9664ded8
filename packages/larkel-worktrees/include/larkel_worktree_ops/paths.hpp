#pragma once
// Path comparisons for telling whether two written forms of a folder name
// the same place. Both touch the file system only to canonicalise (absolute,
// symbolic links resolved, which needs the path to exist) and never fail.
//
// Component comparison ignores repeated separators, a trailing separator and
// "." components after the first; every other component, ".." included, is
// compared as case-sensitive text.

#include <filesystem>

namespace larkel_worktree_ops::paths {

// Canonical forms compared when both paths canonicalise; otherwise the paths
// as given.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `base` or lies below it. Each side is canonicalised
// when it can be and used as given otherwise.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Component-wise equality, no file system access.
bool components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace larkel_worktree_ops::paths
