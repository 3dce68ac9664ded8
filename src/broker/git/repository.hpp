#pragma once
// Local repositories of the signed-in account and device.
//
// The page never sees a checkout's path: a folder the user picked becomes an
// opaque handle ("repo_" and 32 lowercase hex digits) whose canonical path is
// stored through the record custodian, one mapping record per handle in the
// "account" namespace. Every handle belongs to the account and device of the
// repository set-up context it was picked under, and resolution turns it
// back into the checkout's canonical root only under that same context.
//
// The checkout facts (GitHub origin, languages) are read from files of the
// user's checkout without running git; every such read is bounded and
// refuses symbolic links where a link could point the read elsewhere.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace broker::custodian {
class EncryptedStateCustodian;
}

namespace broker::repository {

// The account and device under which the user picks and binds local
// repositories. The broker runtime state holds an optional one; the set-up
// bind sets it. Equal when both texts are equal byte for byte.
struct RepositorySetupContext {
  std::string account_ref;
  std::string device_ref;

  bool operator==(const RepositorySetupContext&) const = default;
};

// The module's failure; its display text is its reason, passed on unchanged
// by every command.
struct RepositorySetupErrorCodes {
  enum Value : std::uint8_t {
    SetupContextUnestablished,   // "repository_setup_context_unestablished"
    SetupContextChanged,         // "repository_setup_context_changed"
    SelectionInvalid,            // "repository_selection_invalid"
    SelectionNotGit,             // "repository_selection_not_git"
    HandleInvalid,               // "repository_handle_invalid"
    ContextMismatch,             // "repository_context_mismatch"
    MappingCorrupt,              // "repository_mapping_corrupt"
    PickerUnavailable,           // "repository_picker_unavailable"
    CustodyUnavailable,          // "repository_custody_unavailable"
    ManagedIdentityUnavailable,  // "repository_managed_identity_unavailable"
  };
};
class RepositorySetupError : public base::ErrorCode<RepositorySetupError, RepositorySetupErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr RepositorySetupError() noexcept : ErrorCode(CustodyUnavailable) {}

  std::string_view code() const noexcept;
};

inline constexpr std::string_view kMappingContract = "zorva-local.repository-mapping.v1";
inline constexpr std::string_view kMappingNamespace = "account";
inline constexpr std::string_view kMappingKeyPrefix = "repository-selection:";
inline constexpr std::string_view kHandlePrefix = "repo_";
inline constexpr std::size_t kHandleBytes = 37;
inline constexpr std::size_t kMaxLabelCharacters = 96;
inline constexpr std::string_view kDefaultLabel = "Local repository";
inline constexpr std::size_t kMaxSetupIdentifierBytes = 128;

// A checkout's root as the operating system names it (absolute, every
// symbolic link resolved, UTF-8) and the label shown for it.
struct CanonicalRepository {
  std::filesystem::path root;
  std::string label;
};

// What one mapping record stores, in this member order; read strictly
// (exactly these five texts).
struct RepositorySelectionMapping {
  std::string contractVersion;
  std::string repositoryHandleId;
  std::string accountRef;
  std::string deviceRef;
  std::string canonicalPath;
};
constexpr auto json_record(base::json::Tag<RepositorySelectionMapping>) {
  return base::json::record<RepositorySelectionMapping>("RepositorySelectionMapping")
      .field("contractVersion", &RepositorySelectionMapping::contractVersion)
      .field("repositoryHandleId", &RepositorySelectionMapping::repositoryHandleId)
      .field("accountRef", &RepositorySelectionMapping::accountRef)
      .field("deviceRef", &RepositorySelectionMapping::deviceRef)
      .field("canonicalPath", &RepositorySelectionMapping::canonicalPath);
}

// Resolves `path` (it must exist and be a folder) and checks that it holds a
// ".git" entry that is a regular file or a folder, not followed if a link.
// SelectionInvalid or SelectionNotGit.
base::Expected<CanonicalRepository, RepositorySetupError> canonical_repository(const std::filesystem::path& path);

// The label of a canonical root: its last component without control
// characters, at most 96 characters; "Local repository" when that leaves
// nothing but white space (or there is no last component).
std::string repository_label(const std::filesystem::path& canonical_root);

// A new handle from 16 bytes of operating-system randomness;
// CustodyUnavailable when there is none.
base::Expected<std::string, RepositorySetupError> mint_repository_handle_id();
bool valid_repository_handle_id(std::string_view text) noexcept;

// The custodian key of a handle's mapping record.
std::string mapping_key(std::string_view handle);

// Stores `mapping` under its handle: the next revision of the key (0 when
// there is none). CustodyUnavailable for every custodian failure.
base::Expected<void, RepositorySetupError> store_repository_selection(custodian::EncryptedStateCustodian& custodian,
                                                                      const RepositorySelectionMapping& mapping);

// The canonical root recorded for `handle` under `captured`, still the
// checkout it was when picked. The caller holds the broker state lock and
// passes the bound set-up context as both contexts.
base::Expected<std::filesystem::path, RepositorySetupError> resolve_repository_selection(
    custodian::EncryptedStateCustodian& custodian, const RepositorySetupContext& captured,
    const RepositorySetupContext& current, std::string_view handle);

}  // namespace broker::repository

namespace broker::repository {

// Checkout facts ----------------------------------------------------------

inline constexpr std::size_t kGitFileBound = 4096;
inline constexpr std::size_t kGitConfigBound = 1'048'576;
inline constexpr std::size_t kPackageJsonBound = 1'048'576;
inline constexpr std::size_t kMaxOriginPartBytes = 100;

// A GitHub repository as the checkout's origin names it (case kept).
struct RepositoryOrigin {
  std::string owner;
  std::string name;

  bool operator==(const RepositoryOrigin&) const = default;
};
constexpr auto json_record(base::json::Tag<RepositoryOrigin>) {
  return base::json::record<RepositoryOrigin>("RepositoryOrigin")
      .field("owner", &RepositoryOrigin::owner)
      .field("name", &RepositoryOrigin::name);
}

enum class RepositoryLanguage : std::uint8_t { typescript, rust };
constexpr auto json_enum(base::json::Tag<RepositoryLanguage>) {
  return base::json::enumeration<RepositoryLanguage>("RepositoryLanguage")
      .value(RepositoryLanguage::typescript, "typescript")
      .value(RepositoryLanguage::rust, "rust");
}

// Written {"origin": null or {...}, "languages": [...]}; "typescript" before
// "rust", each at most once.
struct RepositoryCheckoutFacts {
  std::optional<RepositoryOrigin> origin;
  std::vector<RepositoryLanguage> languages;

  bool operator==(const RepositoryCheckoutFacts&) const = default;
};
void json_write(base::json::Writer& w, const RepositoryCheckoutFacts& facts);

// The content of a regular file of at most `bound` bytes that is UTF-8. The
// entry is opened without following a link and without blocking (a FIFO or a
// device never stalls the read) and judged by what was opened, so it cannot
// be swapped between the look and the read. ManagedIdentityUnavailable for
// anything else.
base::Expected<std::string, RepositorySetupError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                            std::size_t bound);

// True when `root`/`name`, links followed, is a regular file.
bool root_marker_exists(const std::filesystem::path& root, std::string_view name);

// The owner and name of the checkout's "origin" remote when it is a GitHub
// address; ManagedIdentityUnavailable otherwise.
base::Expected<RepositoryOrigin, RepositorySetupError> checkout_github_origin(const std::filesystem::path& root);

// The owner and name of a GitHub address (scp-like, ssh:// or https://), or
// none.
std::optional<RepositoryOrigin> github_origin_from_url(std::string_view url);

// Origin and languages; never fails (what cannot be read is left out).
RepositoryCheckoutFacts inspect_repository_checkout(const std::filesystem::path& root);

// The GitHub identity of the checkout at `folder` (canonicalised first).
base::Expected<RepositoryOrigin, RepositorySetupError> resolve_managed_repository_identity(
    const std::filesystem::path& folder);

// Pick result ---------------------------------------------------------------

// {"status":"cancelled"}, or {"status":"selected","repositoryHandleId",
// "label","origin","languages"} in that order.
struct RepositoryPickResult {
  struct Selected {
    std::string repositoryHandleId;
    std::string label;
    RepositoryCheckoutFacts facts;
  };
  std::optional<Selected> selected;  // none: cancelled
};
void json_write(base::json::Writer& w, const RepositoryPickResult& result);

}  // namespace broker::repository
