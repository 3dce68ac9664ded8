/*
 * Searches a list of folders for four harness kinds and returns the native executables found, each
 * with a stable id, a version where the install path shows one, and a signing flag.
 * detect_installed drives the work: it takes a user record, runs the login shell through
 * harness_probe::run_bounded, has login_path_folders cut the PATH out of the output, then tries
 * the home, fixed and login folders in that order for each kind. Ids and display paths come from
 * the joined path, while versions, signing and duplicate checks use the resolved one. No state is
 * kept between calls.
 */
#include "broker/harnesses/harness_detection.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "broker/executables/executable_signing.hpp"
#include "broker/executables/registry.hpp"
#include "broker/harnesses/harness_probe.hpp"

namespace broker::harness_detection {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCandidateDomain = "tamsel-zorva.harness-candidate.v1";
// The markers must match kPathBeginMarker and kPathEndMarker, which login_path_folders looks for;
// they set the PATH apart from whatever the startup files print. The quotes around $PATH keep
// folder names with spaces in one piece.
constexpr std::string_view kLoginPathScript =
    "printf '%s%s%s' __TAMSEL_ZORVA_PATH_BEGIN__ \"$PATH\" __TAMSEL_ZORVA_PATH_END__";
constexpr std::string_view kBaseSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::chrono::seconds kLoginShellTimeout{5};
// Counts standard output and standard error together, startup noise included; one byte more fails
// the run and leaves no login folders.
constexpr std::uint64_t kLoginShellOutputCap = 65536;
constexpr std::size_t kUserRecordBuffer = 16 * 1024;
constexpr std::array<ExternalHarnessKind, 4> kDetectedKinds = {ExternalHarnessKind::claude, ExternalHarnessKind::codex,
                                                               ExternalHarnessKind::pi, ExternalHarnessKind::omp};

// getpwuid_r reports an unknown user as success with a null `found`, so both are tested. The pw_
// pointers lead into `buffer`, so the texts are copied into the record before it goes away. A
// record too big for the buffer counts as an error and gives none.
std::optional<UserRecord> real_user_record() {
  std::vector<char> buffer(kUserRecordBuffer);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  UserRecord record;
  if (entry.pw_dir != nullptr) record.home = entry.pw_dir;
  if (entry.pw_shell != nullptr) record.shell = entry.pw_shell;
  if (entry.pw_name != nullptr) record.login_name = entry.pw_name;
  return record;
}

// Takes "2.1.3" and "2.1.3_1", but not "v2.1.3" (no leading digit), "213" (no dot) or "latest".
bool version_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  if (text[0] < '0' || text[0] > '9') return false;
  if (text.find('.') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// The components of a path as compared for the home folder: repeated
// separators and "." do not count.
std::vector<std::string_view> components(std::string_view path) {
  // "/a//./b/" gives "a" and "b"; ".." stays an ordinary part and is not resolved. The parts are
  // views into `path`, whose text must outlive them.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    // After the last part this is size + 1, which ends the loop.
    at = end + 1;
  }
  return out;
}

// Compares whole parts, so with home "/home/u/" the path "/home/u/.local/bin/pi" becomes
// "~/.local/bin/pi", while "/home/u2/bin/pi" stays as it is. Only the text counts; links are not
// followed.
std::string display_path(const std::string& path, const std::optional<std::string>& home) {
  if (!home || !path.starts_with('/') || !home->starts_with('/')) return path;
  const auto home_parts = components(*home);
  const auto path_parts = components(path);
  if (path_parts.size() < home_parts.size() || !std::equal(home_parts.begin(), home_parts.end(), path_parts.begin())) {
    return path;
  }
  std::string out = "~/";
  for (std::size_t i = home_parts.size(); i < path_parts.size(); ++i) {
    if (i > home_parts.size()) out.push_back('/');
    out.append(path_parts[i]);
  }
  return out;
}

}  // namespace

base::Expected<DetectionSources, std::string> sources_from_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::unexpected(std::move(parsed).error());
  const nlohmann::json& doc = *parsed;
  auto bad = [](std::string what) { return base::unexpected("detection sources: " + std::move(what)); };
  if (!doc.is_object()) return bad("not an object");
  DetectionSources sources;
  for (const auto& [key, value] : doc.items()) {
    if (key == "user") {
      if (value.is_null()) {
        // Sets the outer optional around an empty inner one, meaning "there is no record". Leaving
        // the outer one unset would send detect_installed to the user database.
        sources.user.emplace(std::nullopt);
        continue;
      }
      if (!value.is_object()) return bad("`user` must be an object or null");
      UserRecord record;
      for (const auto& [field, v] : value.items()) {
        std::optional<std::string>* slot = field == "home"        ? &record.home
                                           : field == "shell"     ? &record.shell
                                           : field == "loginName" ? &record.login_name
                                                                  : nullptr;
        if (slot == nullptr) return bad("unknown user field `" + field + "`");
        if (v.is_string()) {
          *slot = v.get<std::string>();
        } else if (!v.is_null()) {
          return bad("`" + field + "` must be text or null");
        }
      }
      sources.user.emplace(std::move(record));
    } else if (key == "fixedFolders") {
      if (!value.is_array()) return bad("`fixedFolders` must be an array of texts");
      // A given array replaces the two default folders, and an empty one leaves no fixed folders
      // at all; without the key the defaults stay.
      sources.fixed_folders.clear();
      for (const auto& folder : value) {
        if (!folder.is_string()) return bad("`fixedFolders` must be an array of texts");
        sources.fixed_folders.push_back(folder.get<std::string>());
      }
    } else {
      return bad("unknown key `" + key + "`");
    }
  }
  return sources;
}

// The zero bytes keep the fields apart, so the boundary between kind and path is part of what is
// hashed. Hashing the joined path rather than the resolved one keeps the id when an update points
// the link at a new file. Changing the domain text or the field order changes every id.
std::string candidate_id(ExternalHarnessKind kind, std::string_view joined_path) {
  base::Sha256 digest;
  const std::uint8_t zero = 0;
  digest.update(kCandidateDomain);
  digest.update(std::span<const std::uint8_t>(&zero, 1));
  digest.update(external_harness::kind_text(kind));
  digest.update(std::span<const std::uint8_t>(&zero, 1));
  digest.update(joined_path);
  const auto bytes = digest.finish();
  return "hdc_" + base::hex_encode(std::span<const std::uint8_t>(bytes.data(), 16));
}

std::optional<std::string> version_from_install_path(const std::string& canonical_path) {
  const fs::path path(canonical_path);
  const std::string last = path.filename().string();
  if (last.empty() || !base::valid_utf8(last)) return std::nullopt;
  if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
  const std::string parent_name = path.parent_path().filename().string();
  if (parent_name.empty()) return std::nullopt;
  // In ".../versions/2.1.3" the file itself is named after its version.
  if (parent_name == "versions" && version_name(last)) return last;

  std::vector<std::string> parts;
  for (const auto& component : path) {
    const std::string text = component.string();
    if (text.empty()) continue;  // a trailing separator
    if (base::valid_utf8(text)) parts.push_back(text);
  }
  // "/opt/homebrew/Cellar/codex/0.9.1/bin/codex" has "Cellar" at i and "0.9.1" at i + 2. The bound
  // is written as i + 2 < size because size() - 2 would wrap around for a path of fewer than two
  // parts.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if ((parts[i] == "Cellar" || parts[i] == "Caskroom") && version_name(parts[i + 2])) return parts[i + 2];
  }
  return std::nullopt;
}

std::vector<std::string> login_path_folders(std::string_view shell_output) {
  std::vector<std::string> folders;
  // Searching from the back passes over any earlier copy of the marker in the startup output.
  const auto begin = shell_output.rfind(kPathBeginMarker);
  if (begin == std::string_view::npos) return folders;
  const auto from = begin + kPathBeginMarker.size();
  const auto end = shell_output.find(kPathEndMarker, from);
  if (end == std::string_view::npos) return folders;
  std::string_view rest = shell_output.substr(from, end - from);
  std::set<std::string_view> seen;
  while (folders.size() < kMaxLoginPathFolders) {
    const auto colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    // Empty and relative entries would depend on the current folder, so they are dropped. `seen`
    // comes last and records only entries that passed the other tests: "/a::bin:/b:/a" gives "/a"
    // and "/b", in PATH order.
    if (!piece.empty() && piece.size() <= kMaxLoginPathEntryBytes && piece.starts_with('/') &&
        piece.find('\0') == std::string_view::npos && seen.insert(piece).second) {
      folders.emplace_back(piece);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

DetectedHarnessV1 HarnessCandidate::view(const std::optional<std::string>& home, bool already_added) const {
  DetectedHarnessV1 row;
  row.candidateId = candidate_id;
  row.kind = kind;
  row.displayName = std::string(external_harness::display_name(kind));
  // Bytes that are not UTF-8 become U+FFFD when the row is written.
  row.displayPath = display_path(path, home);
  row.version = version;
  row.signed_ = is_signed;
  row.alreadyAdded = already_added;
  return row;
}

Detection detect_installed(const DetectionSources& sources) {
  Detection detection;
  // A set `sources.user` wins even when it holds no record; only an unset one reads the user
  // database.
  const std::optional<UserRecord> user = sources.user ? *sources.user : real_user_record();
  if (!user || !user->shell || !user->home) return detection;
  const std::string& shell = *user->shell;
  const std::string& home = *user->home;
  const std::string login = user->login_name.value_or("");
  if (!base::valid_utf8(shell) || !base::valid_utf8(home) || !base::valid_utf8(login)) return detection;
  if (!shell.starts_with('/') || !home.starts_with('/')) return detection;
  // Set only after the checks above, so the caller can tell an unusable record (no home) from a
  // search that found nothing.
  detection.home = home;

  // The login PATH, as the user's login shell sets it up.
  std::vector<std::string> login_folders;
  // run_bounded refuses a program name without a slash; the check on `shell` above rules that out.
  // The shell starts with the small base PATH, and its startup files add the rest.
  auto run = harness_probe::run_bounded(shell, {"-l", "-c", std::string(kLoginPathScript)},
                                        {{"HOME", home},
                                         {"USER", login},
                                         {"LOGNAME", login},
                                         {"SHELL", shell},
                                         {"PATH", std::string(kBaseSearchPath)},
                                         {"LANG", "C"}},
                                        kLoginShellTimeout, kLoginShellOutputCap);
  // After a time-out or too much output the list stays empty, and the search goes on with the home
  // and fixed folders.
  if (run && base::valid_utf8(run->stdout_data)) login_folders = login_path_folders(run->stdout_data);

  const fs::path home_path(home);
  for (const ExternalHarnessKind kind : kDetectedKinds) {
    const std::string name(external_harness::kind_text(kind));
    // Order matters here: when several folders lead to the same file, the first one gives the
    // candidate its path and id.
    std::vector<fs::path> search = {home_path / ".local/bin"};
    if (kind == ExternalHarnessKind::claude) search.push_back(home_path / ".claude/local");
    if (kind == ExternalHarnessKind::pi || kind == ExternalHarnessKind::omp) search.push_back(home_path / ".bun/bin");
    for (const auto& folder : sources.fixed_folders) search.emplace_back(folder);
    for (const auto& folder : login_folders) search.emplace_back(folder);

    // Fresh for each kind, so two kinds that resolve to one file are both kept.
    std::set<std::string> resolved_seen;
    for (const auto& folder : search) {
      // The limit covers all kinds together, so reaching it ends the whole search.
      if (detection.candidates.size() >= kMaxCandidates) return detection;
      const std::string joined = (folder / name).string();
      if (!joined.starts_with('/')) continue;
      // realpath allocates its result with malloc, hence the free deleter. It gives null for a
      // missing file or a dangling link, and the folder is passed over.
      std::unique_ptr<char, decltype(&::free)> resolved(::realpath(joined.c_str(), nullptr), &::free);
      if (!resolved) continue;
      const std::string canonical = resolved.get();
      if (!resolved_seen.insert(canonical).second) continue;
      struct stat st {};
      // One execute bit of the three is enough; whether it applies to the current user is not
      // tested.
      if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        continue;
      }
      auto native = registry::is_native_executable(canonical);
      if (!native || !*native) continue;
      HarnessCandidate candidate;
      candidate.candidate_id = candidate_id(kind, joined);
      candidate.path = joined;
      // The resolved path is used because a link such as "/usr/local/bin/codex" does not show the
      // version folder behind it.
      candidate.version = version_from_install_path(canonical);
      candidate.kind = kind;
      candidate.is_signed = executable_signing::developer_id_of(canonical).has_value();
      detection.candidates.push_back(std::move(candidate));
    }
  }
  return detection;
}

}  // namespace broker::harness_detection
