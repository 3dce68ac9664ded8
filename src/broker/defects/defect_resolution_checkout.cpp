// The user's own uncommitted changes to the files of a defect group, read
// through a private git folder so the checkout's index is never written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "platform/fd.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using worktree_catalog::WorktreeCatalogError;
using Kind = WorktreeCatalogError::Kind;
template <class T>
using Result = worktree_catalog::Result<T>;
using worktree_catalog::fail;

// The text of a new file below `root` when it is a regular file of at most
// `budget` bytes, valid UTF-8 and without a zero byte. No component of the
// path is followed when it is a symbolic link, and a named pipe never stalls.
std::optional<std::string> new_file_text(const fs::path& root, std::string_view relative, std::size_t budget) {
  // Each folder is opened relative to the descriptor of the one before. For "a/b/c.txt" that is a
  // from root, b from a, then c.txt from b, so no step resolves a longer path in which a link
  // could hide.
  platform::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  std::string_view rest = relative;
  while (true) {
    const auto slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      platform::Fd file(::openat(dir.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (file.get() < 0) return std::nullopt;
      struct stat st {};
      // The check is made on the open descriptor, so it describes the very file that is read
      // below, even if the name is replaced meanwhile.
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
      if (static_cast<std::uint64_t>(st.st_size) > budget) return std::nullopt;
      // One byte more than the budget lets the loop notice growth after fstat: with a budget of
      // 10, reading 11 bytes proves the file is too long.
      std::string text(budget + 1, '\0');
      std::size_t got = 0;
      while (got < text.size()) {
        const auto n = ::read(file.get(), text.data() + got, text.size() - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got > budget) return std::nullopt;  // it grew meanwhile
      text.resize(got);
      if (text.find('\0') != std::string::npos || !base::valid_utf8(text)) return std::nullopt;
      return text;
    }
    platform::Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::nullopt;
    dir = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

// An empty list is refused too, so the git commands below have at least one path to limit them.
bool valid_checkout_request(const std::vector<std::string>& files) {
  if (files.empty() || files.size() > kMaxRequestedFiles) return false;
  return std::all_of(files.begin(), files.end(), [](const std::string& f) { return valid_group_file(f); });
}

// The content holds no text for a file that new_file_text turned down; the path is still written.
void json_write(base::json::Writer& w, const CheckoutNewFileV1& f) {
  w.begin_object();
  w.member("path", f.path);
  w.member("content", f.content);
  w.end_object();
}

void json_write(base::json::Writer& w, const CheckoutChangesV1& c) {
  w.begin_object();
  w.member("head", c.head);
  w.member("files", c.files);
  w.member("patch", c.patch);
  w.member("newFiles", c.new_files);
  w.member("truncated", c.truncated);
  w.end_object();
}

// An error means the request was invalid or git failed, an empty optional means there are no
// changes to report, and a value holds the changes.
Result<std::optional<CheckoutChangesV1>> checkout_changes(const fs::path& checkout,
                                                          const std::vector<std::string>& files) {
  using R = std::optional<CheckoutChangesV1>;
  if (!valid_checkout_request(files)) return fail(Kind::invalid);
  auto dir = untrusted_git::PrivateGitDir::for_checkout(checkout);
  if (!dir) return base::unexpected(dir.error());

  std::vector<std::string> folders;
  for (const auto& f : files) folders.push_back(folder_of(f));
  // The order matters beyond removing duplicates, because beside looks folders up with a binary
  // search.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  // With -z, names arrive unquoted and end in a zero byte. Without renames each entry carries one
  // path, which the loop below depends on.
  std::vector<std::string> args = {"-c", "core.quotepath=off",    "status",       "--porcelain=v1",
                                   "-z", "--untracked-files=all", "--no-renames", "--"};
  // The literal prefix turns off wildcards, so a file named a[1].txt matches only itself. A folder
  // pathspec also covers its subfolders, and beside drops those deeper matches later.
  for (const auto& f : files) args.push_back(":(literal)" + f);
  for (const auto& folder : folders) args.push_back(folder.empty() ? ":(literal)." : ":(literal)" + folder + "/");
  auto status = dir->capture(args);
  if (!status) return base::unexpected(status.error());

  const auto requested = [&](const std::string& path) {
    return std::find(files.begin(), files.end(), path) != files.end();
  };
  const auto beside = [&](const std::string& path) {
    return std::binary_search(folders.begin(), folders.end(), folder_of(path));
  };
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::string_view rest = *status;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.size() < 4) continue;
    const char x = entry[0];
    const char y = entry[1];
    const std::string path(entry.substr(3));
    // New files count when they were requested or lie beside a requested file, whether untracked
    // or already added to the index. Edits and deletions of existing files count only when
    // requested.
    if (x == '?' && y == '?') {
      if (requested(path) || beside(path)) added.push_back(path);
    } else if (x == 'A' || y == 'A') {
      if (requested(path) || beside(path)) changed.push_back(path);
    } else if (x != '!' && x != '?') {
      if (requested(path)) changed.push_back(path);
    }
  }
  if (changed.empty() && added.empty()) return R();
  // Sorting gives a fixed order, so the limits below cut the same entries for the same state.
  std::stable_sort(changed.begin(), changed.end());
  std::stable_sort(added.begin(), added.end());

  CheckoutChangesV1 out;
  out.head = dir->head();
  if (!changed.empty()) {
    // Comparing with HEAD puts staged and unstaged edits in one patch. Turning off external diffs
    // and text conversion keeps git from running programs set up in its configuration.
    std::vector<std::string> diff = {
        "-c", "core.quotepath=off", "diff", "--no-color", "--no-renames", "--no-ext-diff", "--no-textconv", "HEAD",
        "--"};
    for (const auto& path : changed) diff.push_back(":(literal)" + path);
    auto patch = dir->capture(diff);
    if (!patch) return base::unexpected(patch.error());
    out.patch = std::move(*patch);
    if (out.patch.size() > kCheckoutBudget) {
      // Cuts at a code point boundary, so the patch may end slightly below the budget.
      out.patch.resize(base::utf8_prefix(out.patch, kCheckoutBudget).size());
      out.truncated = true;
    }
  }
  // New files share what the patch left over. The patch was cut to the budget at most, so this
  // can't wrap below zero.
  std::size_t budget = kCheckoutBudget - out.patch.size();
  for (const auto& path : added) {
    if (out.new_files.size() == kMaxNewFiles) {
      out.truncated = true;
      break;
    }
    auto text = new_file_text(checkout, path, budget);
    if (text) {
      budget -= text->size();
    } else {
      // A file that is too large for the remaining budget or isn't plain text is still listed
      // without content, and a smaller one after it may still fit.
      out.truncated = true;
    }
    out.new_files.push_back({path, std::move(text)});
  }
  out.files = std::move(changed);
  // Added files come last, so they are the first to go when the list is cut. The patch and
  // new_files aren't shortened with it.
  out.files.insert(out.files.end(), added.begin(), added.end());
  if (out.files.size() > kMaxDiffFiles) {
    out.files.resize(kMaxDiffFiles);
    out.truncated = true;
  }
  return R(std::move(out));
}

}  // namespace broker::defect_resolution
