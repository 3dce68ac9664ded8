/*
 * Turns a folder the user picked into a checked checkout root, keeps it under a random handle, and
 * later resolves that handle back to the root. It also reads a checkout's GitHub origin and
 * languages straight from its files, without running git. The origin is found in steps: the ".git"
 * entry leads to the git folder, that to the common folder, its "config" to a url, and the url to
 * owner and name. File reads go through one bounded reader, and a stored path is canonicalized
 * again on each resolve because the disk may have changed since the pick.
 */
#include "broker/git/repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "broker/state/custodian.hpp"
#include "platform/fd.hpp"

namespace broker::repository {

namespace {

using base::unexpected;
using Error = RepositorySetupError;

// Covers the C0 range, DEL and the C1 range, so 0x7F to 0x9F is one span.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Trims Unicode white space from both ends of the text of a git file. Unlike
// base::trim_white_space, bytes that are not UTF-8 are read the way
// base::next_code_point reads them (a stray 0x85 or 0xA0 byte is white space).
std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // next_code_point moves the position it is given, so a copy is advanced and `begin` stays in
    // front of the first character that is kept.
    std::size_t next = begin;
    if (!base::is_white_space(base::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scans forwards because UTF-8 is decoded from its lead byte. `end` moves past each character
  // that is not white space: for " a b " begin is 1, end becomes 2 after "a", stays there over the
  // space and becomes 4 after "b". Text of white space alone leaves end equal to begin, which
  // gives an empty view.
  std::size_t at = begin;
  while (at < text.size()) {
    if (!base::is_white_space(base::next_code_point(text, at))) end = at;
  }
  return text.substr(begin, end - begin);
}

// Folds only A-Z; other bytes, those of multi-byte characters included, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// lstat/stat without throwing.
std::optional<struct stat> look(const std::filesystem::path& path, bool follow) noexcept {
  struct stat st {};
  // Without `follow` a link is reported as the link itself, which is how callers tell a real
  // ".git" from a linked one.
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st;
}

// Resolves links and relative steps, so the path must exist; none when it does not or when it ends
// at something other than a folder.
std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto st = look(canonical, true);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return canonical;
}

}  // namespace

std::string_view RepositorySetupError::code() const noexcept {
  switch (value_) {
    case SetupContextUnestablished:
      return "repository_setup_context_unestablished";
    case SetupContextChanged:
      return "repository_setup_context_changed";
    case SelectionInvalid:
      return "repository_selection_invalid";
    case SelectionNotGit:
      return "repository_selection_not_git";
    case HandleInvalid:
      return "repository_handle_invalid";
    case ContextMismatch:
      return "repository_context_mismatch";
    case MappingCorrupt:
      return "repository_mapping_corrupt";
    case PickerUnavailable:
      return "repository_picker_unavailable";
    case CustodyUnavailable:
      return "repository_custody_unavailable";
    case ManagedIdentityUnavailable:
      return "repository_managed_identity_unavailable";
  }
  // Reached only for a value outside the enumerators.
  return "repository_custody_unavailable";
}

std::string repository_label(const std::filesystem::path& canonical_root) {
  // The root folder "/" has no last component and so gets the default label.
  const std::string last = canonical_root.filename().native();
  if (last.empty() || !base::valid_utf8(last)) return std::string(kDefaultLabel);
  std::string label;
  std::size_t characters = 0;
  std::size_t at = 0;
  // The limit counts characters kept, not bytes, and skipped control characters do not use it up.
  // The bytes from `start` to `at` are copied as one piece, so a multi-byte character is never
  // cut.
  while (at < last.size() && characters < kMaxLabelCharacters) {
    const std::size_t start = at;
    if (is_control(base::next_code_point(last, at))) continue;
    label.append(last, start, at - start);
    ++characters;
  }
  // Also catches a name made only of control characters, which leaves the label empty.
  if (base::is_blank(label)) return std::string(kDefaultLabel);
  return label;
}

base::Expected<CanonicalRepository, RepositorySetupError> canonical_repository(const std::filesystem::path& path) {
  if (path.empty()) return unexpected(Error(Error::SelectionInvalid));
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(path, ec);
  if (ec) return unexpected(Error(Error::SelectionInvalid));
  const auto folder = look(root, true);
  if (!folder || !S_ISDIR(folder->st_mode)) return unexpected(Error(Error::SelectionInvalid));
  // The checkout's own ".git", never one a link points at.
  const auto dot_git = look(root / ".git", false);
  // A plain file is accepted as well as a folder, because linked worktrees and submodules have a
  // ".git" file naming their git folder. A link is neither here, since it was not followed.
  if (!dot_git || !(S_ISREG(dot_git->st_mode) || S_ISDIR(dot_git->st_mode))) {
    return unexpected(Error(Error::SelectionNotGit));
  }
  // The root is kept as JSON text in the mapping, which can hold only valid UTF-8.
  if (root.native().empty() || !base::valid_utf8(root.native())) {
    return unexpected(Error(Error::SelectionInvalid));
  }
  // Must come before the return, which moves `root` away.
  std::string label = repository_label(root);
  return CanonicalRepository{std::move(root), std::move(label)};
}

base::Expected<std::string, RepositorySetupError> mint_repository_handle_id() {
  // 16 random bytes become 32 hex digits after the prefix, the form valid_repository_handle_id
  // tests. A failed random source yields an error, never a handle of zero bytes.
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random::fill(bytes)) return unexpected(Error(Error::CustodyUnavailable));
  return std::string(kHandlePrefix) + base::hex_encode(bytes);
}

bool valid_repository_handle_id(std::string_view text) noexcept {
  // The exact length is settled first, so the loop has only the digits after the prefix left to
  // test. Upper-case digits are refused, which leaves one spelling for each handle.
  if (text.size() != kHandleBytes || !text.starts_with(kHandlePrefix)) return false;
  for (const char c : text.substr(kHandlePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string mapping_key(std::string_view handle) { return std::string(kMappingKeyPrefix) + std::string(handle); }

base::Expected<void, RepositorySetupError> store_repository_selection(custodian::EncryptedStateCustodian& custodian,
                                                                      const RepositorySelectionMapping& mapping) {
  const std::string json = base::json::to_json(mapping);
  // The key comes from the handle inside the mapping, and resolve_repository_selection compares
  // the two again after reading.
  const std::string key = mapping_key(mapping.repositoryHandleId);
  const auto revision = custodian.next_revision(kMappingNamespace, key, 0);
  if (!revision) return unexpected(Error(Error::CustodyUnavailable));
  const auto record = custodian::EncryptedStoreRecord::for_payload(kMappingNamespace, key, json, *revision);
  if (auto put = custodian.put(record); !put) return unexpected(Error(Error::CustodyUnavailable));
  return {};
}

base::Expected<std::filesystem::path, RepositorySetupError> resolve_repository_selection(
    custodian::EncryptedStateCustodian& custodian, const RepositorySetupContext& captured,
    const RepositorySetupContext& current, std::string_view handle) {
  // Compared before the custodian is asked, so a context that changed since it was captured never
  // causes a read.
  if (captured != current) return unexpected(Error(Error::ContextMismatch));
  // The handle becomes part of the storage key, so its form is checked before the key is built.
  if (!valid_repository_handle_id(handle)) return unexpected(Error(Error::HandleInvalid));
  auto record = custodian.get(kMappingNamespace, mapping_key(handle));
  if (!record) return unexpected(Error(Error::CustodyUnavailable));
  // The decoded bytes are the JSON text of the mapping and are parsed as they stand.
  const auto bytes = custodian::decode_base64(record->ciphertext_base64);
  if (!bytes) return unexpected(Error(Error::MappingCorrupt));
  auto mapping = base::json::read_text<RepositorySelectionMapping>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!mapping) return unexpected(Error(Error::MappingCorrupt));
  // The record must name the handle it was fetched under and the account and device of this
  // context. Another contract version is also reported as ContextMismatch, not as MappingCorrupt.
  if (mapping->contractVersion != kMappingContract || mapping->repositoryHandleId != handle ||
      mapping->accountRef != captured.account_ref || mapping->deviceRef != captured.device_ref) {
    return unexpected(Error(Error::ContextMismatch));
  }
  const std::filesystem::path stored(mapping->canonicalPath);
  // Repeats the checks made at the pick, as the folder may have gone or lost its ".git" since.
  // Such an error is passed on unchanged, for example SelectionNotGit.
  auto canonical = canonical_repository(stored);
  if (!canonical) return unexpected(canonical.error());
  // A folder on the stored path replaced by a link since the pick leads
  // elsewhere: that is not the checkout the user chose.
  if (canonical->root != stored) return unexpected(Error(Error::MappingCorrupt));
  return std::move(canonical->root);
}

// Checkout facts ------------------------------------------------------------

base::Expected<std::string, RepositorySetupError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                            std::size_t bound) {
  const auto unavailable = [] { return unexpected(Error(Error::ManagedIdentityUnavailable)); };
  // O_NOFOLLOW refuses a link as the last component, though links in parent folders are still
  // followed. O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which
  // the type check below then rejects.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return unavailable();
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file tested is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable();
  if (static_cast<std::uint64_t>(st.st_size) > bound) return unavailable();
  // The file may grow after fstat: read one byte past the bound at most.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // Full only when the file holds more than fstat reported, as the buffer starts one byte
    // larger. With a bound of 10 and a size of 4 it starts at 5 and grows to 11; filling all 11
    // proves the file is over the bound.
    if (filled == content.size()) {
      if (content.size() > bound) return unavailable();
      content.resize(std::min(bound + 1, content.size() * 2 + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unavailable();
    }
    // The buffer has room at this point, so 0 can only mean the end of the file.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > bound) return unavailable();
  content.resize(filled);
  if (!base::valid_utf8(content)) return unavailable();
  return content;
}

bool root_marker_exists(const std::filesystem::path& root, std::string_view name) {
  // Follows links, unlike read_bounded_regular_file, so a marker that links to a regular file
  // counts.
  const auto st = look(root / std::string(name), true);
  return st && S_ISREG(st->st_mode);
}

namespace {

// A slash is not in the accepted set, so a part is always a single path component; "." and ".."
// are refused because they would be steps in a path.
bool valid_origin_part(std::string_view part) noexcept {
  if (part.empty() || part.size() > kMaxOriginPartBytes || part == "." || part == "..") return false;
  for (const char c : part) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> git_folder_of(const std::filesystem::path& root) {
  const auto dot_git = look(root / ".git", false);
  if (!dot_git) return std::nullopt;
  // An ordinary checkout: the folder itself is the git folder.
  if (S_ISDIR(dot_git->st_mode)) return canonical_folder(root / ".git");
  if (!S_ISREG(dot_git->st_mode)) return std::nullopt;
  auto text = read_bounded_regular_file(root / ".git", kGitFileBound);
  if (!text) return std::nullopt;
  // The file form is one line such as "gitdir: ../main/.git/worktrees/a". White space is trimmed
  // around the whole text and again after the prefix, which also drops the final newline.
  std::string_view content = trim_white_space(*text);
  constexpr std::string_view kGitdir = "gitdir:";
  if (!content.starts_with(kGitdir)) return std::nullopt;
  const std::string_view rest = trim_white_space(content.substr(kGitdir.size()));
  if (rest.empty()) return std::nullopt;
  std::filesystem::path target{std::string(rest)};
  // A relative target counts from the folder holding the ".git" file, not from our working folder.
  if (target.is_relative()) target = root / target;
  return canonical_folder(target);
}

std::optional<std::filesystem::path> common_git_folder_of(const std::filesystem::path& git_folder) {
  const std::filesystem::path commondir = git_folder / "commondir";
  // Without a "commondir" entry the git folder is its own common folder. A linked worktree has
  // one, often "../..", which from /r/.git/worktrees/a leads to /r/.git.
  if (!look(commondir, true)) return git_folder;
  auto text = read_bounded_regular_file(commondir, kGitFileBound);
  if (!text) return std::nullopt;
  const std::string_view content = trim_white_space(*text);
  if (content.empty()) return std::nullopt;
  std::filesystem::path target{std::string(content)};
  if (target.is_relative()) target = git_folder / target;
  return canonical_folder(target);
}

// The one "url" of the [remote "origin"] sections, or none (no url, an empty
// one, or two).
std::optional<std::string> origin_url(std::string_view config) {
  std::optional<std::string> url;
  bool in_origin = false;
  std::size_t at = 0;
  // `<=` together with end + 1 lets a last line without a newline be handled once and then ends
  // the loop. For "a\nb" the ends are 1 and 3, so `at` goes 0, 2, 4 and stops past the size of 3.
  while (at <= config.size()) {
    const std::size_t end = std::min(config.find('\n', at), config.size());
    std::string_view line = config.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Each header sets the flag anew, so another section ends the origin one and a second origin
      // section resumes it.
      in_origin = ascii_iequal(trim_white_space(line.substr(1, line.size() - 2)), "remote \"origin\"");
      continue;
    }
    if (!in_origin) continue;
    // Splits at the first '=', so a url that contains one stays whole.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequal(trim_white_space(line.substr(0, eq)), "url")) continue;
    const std::string_view value = trim_white_space(line.substr(eq + 1));
    // Returns none even when an earlier url was found, so that no choice is made between two.
    if (value.empty() || url) return std::nullopt;
    url = std::string(value);
  }
  return url;
}

}  // namespace

std::optional<RepositoryOrigin> github_origin_from_url(std::string_view url) {
  if (!base::valid_utf8(url)) return std::nullopt;
  std::size_t at = 0;
  while (at < url.size()) {
    if (base::is_white_space(base::next_code_point(url, at))) return std::nullopt;
  }
  if (url.size() < 6) return std::nullopt;
  const std::string_view host = build_config::kGithubWebHost;
  const std::string scp_prefix = "git@" + std::string(host) + ":";
  std::string_view path;
  // This prefix is compared exactly; the ssh and https branches ignore ASCII case in the host.
  if (url.starts_with(scp_prefix)) {
    path = url.substr(scp_prefix.size());
  } else if (url.starts_with("ssh://")) {
    const std::string_view rest = url.substr(6);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The user must be "git", and a port makes the comparison fail, as in "git@host:22".
    if (!ascii_iequal(rest.substr(0, slash), "git@" + std::string(host))) return std::nullopt;
    path = rest.substr(slash + 1);
  } else if (url.starts_with("https://")) {
    const std::string_view rest = url.substr(8);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    // Drops any user name and password up to the last '@', so they never reach the result. A port
    // stays in and fails the host comparison.
    if (const std::size_t user_end = authority.rfind('@'); user_end != std::string_view::npos) {
      authority.remove_prefix(user_end + 1);
    }
    if (!ascii_iequal(authority, host)) return std::nullopt;
    path = rest.substr(slash + 1);
  } else {
    return std::nullopt;
  }
  // The slash goes first so that ".git" is then at the end: "o/r.git/" becomes "o/r.git" and then
  // "o/r". From "o/.git" an empty name remains, which is refused below.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  // Further slashes stay in the name, so "a/b/c" gives the name "b/c", which valid_origin_part
  // refuses.
  const std::string_view name = path.substr(slash + 1);
  if (!valid_origin_part(owner) || !valid_origin_part(name)) return std::nullopt;
  return RepositoryOrigin{std::string(owner), std::string(name)};
}

base::Expected<RepositoryOrigin, RepositorySetupError> checkout_github_origin(const std::filesystem::path& root) {
  const auto none = [] { return unexpected(Error(Error::ManagedIdentityUnavailable)); };
  const auto git_folder = git_folder_of(root);
  if (!git_folder) return none();
  const auto common = common_git_folder_of(*git_folder);
  if (!common) return none();
  // Read from the common folder because linked worktrees share the main repository's remotes.
  // Whichever step fails, the caller sees the same ManagedIdentityUnavailable.
  auto config = read_bounded_regular_file(*common / "config", kGitConfigBound);
  if (!config) return none();
  const auto url = origin_url(*config);
  if (!url) return none();
  auto origin = github_origin_from_url(*url);
  if (!origin) return none();
  return std::move(*origin);
}

namespace {

bool package_json_names_typescript(const std::filesystem::path& root) {
  auto text = read_bounded_regular_file(root / "package.json", kPackageJsonBound);
  // A package.json that is absent, too large or malformed means "not named" and is not reported as
  // an error.
  if (!text) return false;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  for (const char* member : {"dependencies", "devDependencies"}) {
    const auto it = parsed->find(member);
    // Only the presence of the key counts; its version text is not looked at.
    if (it != parsed->end() && it->is_object() && it->contains("typescript")) return true;
  }
  return false;
}

}  // namespace

RepositoryCheckoutFacts inspect_repository_checkout(const std::filesystem::path& root) {
  RepositoryCheckoutFacts facts;
  // A checkout without a usable origin still yields facts, with `origin` left empty.
  if (auto origin = checkout_github_origin(root)) facts.origin = std::move(*origin);
  // The marker file is tried first, so package.json is read only when there is no tsconfig.json.
  // The language is added once even if both would name it.
  if (root_marker_exists(root, "tsconfig.json") || package_json_names_typescript(root)) {
    facts.languages.push_back(RepositoryLanguage::typescript);
  }
  if (root_marker_exists(root, "Cargo.toml")) facts.languages.push_back(RepositoryLanguage::rust);
  return facts;
}

base::Expected<RepositoryOrigin, RepositorySetupError> resolve_managed_repository_identity(
    const std::filesystem::path& folder) {
  // Here a failure is returned, unlike in inspect_repository_checkout: a bad folder gives the
  // selection error, and a checkout without a usable GitHub origin gives
  // ManagedIdentityUnavailable.
  auto canonical = canonical_repository(folder);
  if (!canonical) return unexpected(canonical.error());
  return checkout_github_origin(canonical->root);
}

void json_write(base::json::Writer& w, const RepositoryCheckoutFacts& facts) {
  w.begin_object();
  w.key("origin");
  // The key is written in both cases, with null for no origin, so a reader always finds it.
  if (facts.origin) {
    w.write(*facts.origin);
  } else {
    w.null();
  }
  w.member("languages", facts.languages);
  w.end_object();
}

void json_write(base::json::Writer& w, const RepositoryPickResult& result) {
  w.begin_object();
  // A cancelled pick carries its status and nothing else; the other members exist only beside
  // "selected".
  if (!result.selected) {
    w.member("status", "cancelled");
    w.end_object();
    return;
  }
  const auto& selected = *result.selected;
  w.member("status", "selected");
  w.member("repositoryHandleId", selected.repositoryHandleId);
  w.member("label", selected.label);
  // The facts are written out as members of this object, not nested under a key of their own, so
  // their names must not clash with those above.
  w.key("origin");
  if (selected.facts.origin) {
    w.write(*selected.facts.origin);
  } else {
    w.null();
  }
  w.member("languages", selected.facts.languages);
  w.end_object();
}

}  // namespace broker::repository
