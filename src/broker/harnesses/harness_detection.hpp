#pragma once
// Finds the coding-agent command-line tools installed for the current user:
// learns the login PATH by running the user's login shell under bounds,
// looks for each tool in a few fixed folders and on that PATH, keeps native
// executables only, and gives each find a candidate id that stays the same
// as long as the tool is found at the same place. Nothing is stored.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/harnesses/external_harness.hpp"

namespace broker::harness_detection {

using external_harness::ExternalHarnessKind;

inline constexpr std::size_t kMaxLoginPathFolders = 128;
inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxLoginPathEntryBytes = 1024;
inline constexpr std::string_view kPathBeginMarker = "__TAMSEL_ZORVA_PATH_BEGIN__";
inline constexpr std::string_view kPathEndMarker = "__TAMSEL_ZORVA_PATH_END__";

// The fields of a user record as the user database gives them (a field the
// record lacks is none).
struct UserRecord {
  std::optional<std::string> home;
  std::optional<std::string> shell;
  std::optional<std::string> login_name;
};

// Where detection looks. The application always uses the defaults (the
// user record of the real user id, the two fixed folders); test programs
// give their own so that no test searches the real home.
struct DetectionSources {
  // Set: this record (none inside: there is no record) instead of the user
  // database.
  std::optional<std::optional<UserRecord>> user;
  // Searched after the home folder's own folders, before the login PATH.
  std::vector<std::string> fixed_folders = {"/opt/homebrew/bin", "/usr/local/bin"};
};

// A test program's sources from a JSON document:
//   {"user": {"home": text|null, "shell": text|null, "loginName": text|null} | null,
//    "fixedFolders": [text, ...]}
base::Expected<DetectionSources, std::string> sources_from_json(std::string_view text);

// The reply row of one find, keys in this order.
struct DetectedHarnessV1 {
  std::string candidateId;
  ExternalHarnessKind kind = ExternalHarnessKind::claude;
  std::string displayName;
  std::string displayPath;
  std::optional<std::string> version;
  bool signed_ = false;
  bool alreadyAdded = false;
};
constexpr auto json_record(base::json::Tag<DetectedHarnessV1>) {
  return base::json::record<DetectedHarnessV1>("DetectedHarnessV1")
      .field("candidateId", &DetectedHarnessV1::candidateId)
      .field("kind", &DetectedHarnessV1::kind)
      .field("displayName", &DetectedHarnessV1::displayName)
      .field("displayPath", &DetectedHarnessV1::displayPath)
      .field("version", &DetectedHarnessV1::version)
      .field("signed", &DetectedHarnessV1::signed_)
      .field("alreadyAdded", &DetectedHarnessV1::alreadyAdded);
}

struct HarnessCandidate {
  std::string candidate_id;  // "hdc_" + 32 lowercase hexadecimal digits
  std::string path;          // the folder joined with the tool name, links not followed
  std::optional<std::string> version;
  ExternalHarnessKind kind = ExternalHarnessKind::claude;
  bool is_signed = false;

  DetectedHarnessV1 view(const std::optional<std::string>& home, bool already_added) const;
};

struct Detection {
  std::optional<std::string> home;  // none when the user record is unusable
  std::vector<HarnessCandidate> candidates;
};

// Never fails: an unusable user record gives nothing; a failed, slow or noisy
// login shell only leaves the login PATH empty.
Detection detect_installed(const DetectionSources& sources = {});

// "hdc_" + the first 16 bytes, in hexadecimal, of SHA-256 over the domain
// text, a zero byte, the kind's text, a zero byte and the path.
std::string candidate_id(ExternalHarnessKind kind, std::string_view joined_path);
// The version an install layout shows in the resolved path ("…/versions/2.1.3",
// "…/Cellar/<name>/<version>/…", "…/Caskroom/<name>/<version>/…"), or none.
std::optional<std::string> version_from_install_path(const std::string& canonical_path);
// The login PATH folders from the login shell's output: between the last
// begin marker and the first end marker after it; absolute, distinct
// entries of at most 1,024 bytes, at most 128.
std::vector<std::string> login_path_folders(std::string_view shell_output);

}  // namespace broker::harness_detection
