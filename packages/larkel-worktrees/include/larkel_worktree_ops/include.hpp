#pragma once
// Copies the untracked files a project names in its ".larkelinclude" from
// the project root into a new worktree.
//
// Nothing is ever followed through a symbolic link: both trees are walked
// from descriptors of the root and the worktree with O_NOFOLLOW on every
// component, so a link met anywhere (including a folder swapped for one while
// the copy runs) becomes a Skip instead of a read or a write outside. Files
// are created with O_EXCL, so nothing in the worktree is ever replaced.
// The copy never fails as a whole; every problem is an entry of the report.
// Blocking: run it on a blocking worker.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkel_worktree_ops/ignore.hpp"

namespace larkel_worktree_ops::include {

// Each pattern's walk visits at most this many folder entries.
inline constexpr std::size_t kScanLimit = 100000;

struct Skip {
  struct Tracked {  // the worktree already has something at the path
    std::filesystem::path path;
    bool operator==(const Tracked&) const = default;
  };
  struct SourceSymlink {  // the path, or a folder on its way, is a link
    std::filesystem::path path;
    bool operator==(const SourceSymlink&) const = default;
  };
  struct DestinationSymlink {  // the linked folder inside the worktree
    std::filesystem::path path;
    bool operator==(const DestinationSymlink&) const = default;
  };
  struct MatchedNothing {
    std::string line;
    bool operator==(const MatchedNothing&) const = default;
  };
  struct LeavesRoot {
    std::string line;
    bool operator==(const LeavesRoot&) const = default;
  };
  struct Problem {
    std::filesystem::path path;
    std::string problem;
    bool operator==(const Problem&) const = default;
  };
  struct ScanLimit {
    std::string line;
    bool operator==(const ScanLimit&) const = default;
  };

  using Variant =
      std::variant<Tracked, SourceSymlink, DestinationSymlink, MatchedNothing, LeavesRoot, Problem, ScanLimit>;
  Variant v;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Skip(V&& variant) : v(std::forward<V>(variant)) {}

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&v);
  }

  // The display text; paths with invalid UTF-8 replaced by U+FFFD.
  std::string to_string() const;

  bool operator==(const Skip&) const = default;
};

struct CopyReport {
  std::vector<std::filesystem::path> copied;  // relative to the root, in copy order
  std::vector<Skip> skipped;                  // in the order met
};

// Paths ordered component by component.
using FoundSet = std::set<std::filesystem::path>;

CopyReport copy_included_files(const std::filesystem::path& root, const std::filesystem::path& worktree);

// Walks `rel` below `root` (an empty `rel` is the root itself) and adds each
// regular file the pattern selects to `found`, counting it in `count`.
// A literal pattern selects every file unless the matcher whitelists it; a
// glob selects the files the matcher ignores. Folders named ".git" are never
// entered. Returns false when `budget` ran out.
bool collect(const std::filesystem::path& root, const std::filesystem::path& rel, const ignore::Matcher& matcher,
             FoundSet& found, std::vector<Skip>& skipped, std::size_t& budget, bool literal, std::size_t& count);

}  // namespace larkel_worktree_ops::include
