// Red-test checks. Before a result report goes to the control plane, the
// defect's test files in the fix worktree are hashed and compared with the
// hashes recorded when the test was shown failing, so a "fixed" claim always
// rests on the very test that failed before.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "platform/fs.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;

using base::json::member;

// Calls `each` with every text between "/" characters (empty ones too).
template <class F>
bool all_components(std::string_view path, F&& each) {
  // "a//b" gives "a", "" and "b", a trailing slash gives a final "", and an empty path gives one
  // empty part. The walk stops at the first part that `each` rejects.
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!each(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Accepts only a relative path that goes straight down, because it is later joined to the worktree
// folder. "a/../b" and "./a" are refused even though they stay inside: paths are compared as
// strings, so a file should have one spelling. Backslashes and colons rule out Windows separators
// and drive prefixes.
bool valid_test_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxTestPathBytes || path.front() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  return all_components(path, [](std::string_view part) { return !part.empty() && part != "." && part != ".."; });
}

std::string join(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ", ";
    out += path;
  }
  return out;
}

RedTestCheck refused(std::string_view code, std::string message) {
  return RedTestCheck{RedTestCheck::Kind::Refused, {}, std::string(code), std::move(message)};
}

// The content hash of a file in the worktree, "missing" when it is not a
// regular file of at most 16 MiB that can be read. The open never waits on a
// FIFO or a device (a link may lead to one).
std::string hash_of_file(const fs::path& file) {
  auto bytes = platform::fs::read_file(file, kMaxTestFileBytes);
  // Missing is stored as a value, not reported as an error. A deleted test thus still has an
  // entry, and that entry differs from the hash of any recorded content.
  if (!bytes) return std::string(kMissingHash);
  return test_content_sha(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

// Works in two passes: the red and control targets decide which paths are in the map, then "files"
// supplies content hashes for those paths alone. A target whose content isn't in the answer keeps
// nullopt, and missing or oddly shaped members just leave the map smaller.
TestFileMap defect_test_files(const nlohmann::json& defect) {
  TestFileMap map;
  const auto* tests = member(defect, "tests");
  if (tests == nullptr) return map;
  for (const std::string_view key : {"red", "control"}) {
    const auto* entry = member(*tests, key);
    const auto* target = entry == nullptr ? nullptr : member(*entry, "target");
    if (target == nullptr) continue;
    auto test_file = str_field(*target, "testFile");
    if (!test_file) continue;
    std::string path = std::move(*test_file);
    // Root "app/" with test file "t/x.py" becomes "app/t/x.py". A root of "/" is stripped to
    // nothing and gives "/t/x.py", which valid_test_path then refuses.
    if (auto root = str_field(*target, "projectRoot"); root && !root->empty()) {
      while (!root->empty() && root->back() == '/') root->pop_back();
      path = *root + "/" + path;
    }
    if (!valid_test_path(path)) continue;
    // Red and control may point at the same file; the second insertion then changes nothing.
    map.try_emplace(std::move(path), std::nullopt);
  }
  const auto* files = member(*tests, "files");
  if (files == nullptr || !files->is_array()) return map;
  for (const auto& file : *files) {
    const auto path = str_field(file, "path");
    const auto content = str_field(file, "content");
    if (!path || !content) continue;
    const auto it = map.find(*path);
    if (it != map.end()) it->second = test_content_sha(*content);
  }
  return map;
}

// Hashes the bytes as if each CRLF were a lone LF, so the same test checked out with other line
// endings compares equal. For "a\r\nb" it feeds "a", then "\nb". A CR without an LF after it stays
// and does change the hash.
std::string test_content_sha(std::string_view bytes) {
  base::Sha256 sha;
  std::size_t start = 0;
  while (true) {
    const auto cr = bytes.find("\r\n", start);
    if (cr == std::string_view::npos) break;
    sha.update(bytes.substr(start, cr - start));
    start = cr + 1;  // the LF stays
  }
  sha.update(bytes.substr(start));
  return sha.finish_hex();
}

// Gives at most kMaxUntrackedFiles regular files. A failed listing gives an empty vector, which a
// caller can't tell from a worktree with no untracked files.
std::vector<std::string> untracked_files(const fs::path& worktree) {
  std::vector<std::string> out;
  auto listed = untrusted_git::plumbing_capture(worktree, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (!listed) return out;
  std::string_view rest = *listed;
  while (!rest.empty() && out.size() < kMaxUntrackedFiles) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty() || entry.front() == '/') continue;
    if (!all_components(entry, [](std::string_view part) { return part != ".."; })) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is left out even when it leads to a
    // regular file.
    if (::lstat((worktree / fs::path(std::string(entry))).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(entry);
  }
  return out;
}

// Diffing against one commit covers committed and uncommitted changes alike, but not untracked
// files. With --no-renames a moved file is listed under both names, so moving a source file onto a
// test path still returns false through its old name.
worktree_catalog::Result<bool> only_tests_changed_from_base(const fs::path& worktree, std::string_view base,
                                                            const std::set<std::string>& tests) {
  if (!worktree_catalog::valid_oid(base)) {
    return base::unexpected(worktree_catalog::WorktreeCatalogError::Kind::invalid);
  }
  auto listed = untrusted_git::plumbing_capture(worktree, {"diff", "--name-only", "--no-renames", base, "--"});
  if (!listed) return base::unexpected(listed.error());
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = base::trim(line);
    if (!line.empty() && !tests.contains(std::string(line))) return false;
  }
  return true;
}

// Hashes each path once, whichever lists it appears in. Recorded paths are included so that a test
// deleted since then shows up as missing. Untracked files are added only for a red report, so
// helpers lying beside the test are recorded along with it, while a green report isn't held up by
// new ones.
CurrentTestHashes current_test_hashes(const fs::path& worktree, std::string_view base_commit,
                                      const std::set<std::string>& test_paths,
                                      const std::set<std::string>& recorded_paths, bool red_on_base) {
  CurrentTestHashes out;
  const auto hash_into = [&](const std::string& path) {
    if (!out.hashes.contains(path)) out.hashes.emplace(path, hash_of_file(worktree / fs::path(path)));
  };
  for (const auto& path : test_paths) hash_into(path);
  for (const auto& path : recorded_paths) hash_into(path);
  if (red_on_base) {
    for (const auto& path : untracked_files(worktree)) hash_into(path);
    auto only = only_tests_changed_from_base(worktree, base_commit, test_paths);
    // If git can't answer, the flag is false, and check_red_tests then refuses the red report
    // instead of assuming the old code is intact.
    out.only_tests = only && *only;
  }
  return out;
}

// Compares what was shown failing with what is there now. With expected {a:1, b:2} and current
// {a:1, c:3}, b counts as changed and c as not shown. A green report needs both lists empty; a red
// one needs only tests changed and, unless approved, no recorded test altered.
RedTestCheck check_red_tests(std::string_view result, const TestHashes& expected, const TestHashes& current,
                             bool approved, bool only_tests) {
  std::vector<std::string> changed;
  for (const auto& [path, hash] : expected) {
    const auto it = current.find(path);
    if (it == current.end() || it->second != hash) changed.push_back(path);
  }
  if (result == "green_after_fix") {
    std::vector<std::string> not_shown;
    for (const auto& [path, hash] : current) {
      if (!expected.contains(path)) not_shown.push_back(path);
    }
    // Tested before the changed list, so when both apply the agent is first told to show the new
    // test failing.
    if (!not_shown.empty()) {
      return refused("red_not_shown",
                     join(not_shown) +
                         " hasn't been shown failing on the unfixed code in this worktree, so a fix can't be judged "
                         "by it yet. Run the red test and its control on the unfixed code and report "
                         "red_fails_on_base first.");
    }
    if (!changed.empty()) {
      return refused(
          "red_test_changed",
          join(changed) +
              " changed after it was shown failing, so this fix can't count as passing it. Put the test back "
              "exactly as it was shown failing (and keep any tests you added beside it), then run it again. If you "
              "believe the test itself is wrong, stop: tell the person in plain words what is wrong with it and "
              "what the corrected test would check. Only if they approve it in Tamsel Zorva may you use a "
              "corrected test, and it must first fail on the old code: report red_fails_on_base for it before any "
              "fix.");
    }
    return RedTestCheck{};
  }
  if (!only_tests) {
    return refused("red_not_on_old_code",
                   "red_fails_on_base is for the test failing on the old code, and this worktree has changes "
                   "besides the tests. Undo them, run the red test, report, then fix.");
  }
  // Only recorded paths can be in the changed list. A first red report, with nothing recorded yet,
  // or one that merely adds tests therefore needs no approval.
  if (!approved && !changed.empty()) {
    return refused("red_test_changed_unapproved",
                   join(changed) +
                       " isn't the test that was shown failing. A corrected test needs the person's approval first: "
                       "stop and tell them in plain words what is wrong with the test and what yours checks "
                       "instead. Once they approve it in Tamsel Zorva, report red_fails_on_base for it again.");
  }
  // Hands back the whole current map, untracked files included, as the hashes to record.
  return RedTestCheck{RedTestCheck::Kind::Record, current, {}, {}};
}

}  // namespace broker::defect_resolution
