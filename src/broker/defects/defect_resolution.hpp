#pragma once
// Defect resolutions: a group of review defects of one project bound to a fix
// worktree the broker owns (a linked worktree of the user's checkout on a
// branch of its own). The record is the durable form of that binding, kept
// encrypted in the custodian namespace "workspace" under an identifier
// derived from the account, device, repository handle, project and group, so
// a record can never be moved to another of them without failing validation.
//
// Every git run here, on the user's checkout or on a fix worktree, goes
// through the hardened runner of broker::untrusted_git. Functions that take
// the custodian are called with the broker state mutex held; the git
// functions block their thread and take no lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/untrusted_git.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/state/custodian.hpp"

namespace broker::defect_resolution {

inline constexpr std::string_view kContract = "zorva-local.defect-resolution.v1";
inline constexpr std::string_view kNamespace = "workspace";
inline constexpr std::string_view kKeyPrefix = "defect-resolution:v1:";
inline constexpr std::string_view kIdDomain = "zorva-local:defect-resolution";
inline constexpr std::string_view kResolutionPrefix = "dres_";
inline constexpr std::string_view kGroupPrefix = "grp_";
inline constexpr std::string_view kReviewPrefix = "job_";
inline constexpr std::string_view kFixBranchPrefix = "tamsel/fix-";
inline constexpr std::size_t kMaxDefects = 200;
inline constexpr std::size_t kMaxDefectIdChars = 64;

// Failure reasons of the subsystem.
inline constexpr std::string_view kInvalidRequest = "defect_resolution_invalid_request";
inline constexpr std::string_view kSignInRequired = "defect_resolution_sign_in_required";
inline constexpr std::string_view kContextUnavailable = "defect_resolution_context_unavailable";
inline constexpr std::string_view kCheckoutUnavailable = "defect_resolution_checkout_unavailable";
inline constexpr std::string_view kUnavailable = "defect_resolution_unavailable";
inline constexpr std::string_view kNotFound = "defect_resolution_not_found";
inline constexpr std::string_view kStatusUnavailable = "defect_resolution_status_unavailable";
inline constexpr std::string_view kProjectUnbound = "defect_resolution_project_unbound";
inline constexpr std::string_view kWorktreeUnavailable = "defect_resolution_worktree_unavailable";
inline constexpr std::string_view kRepairRequired = "defect_resolution_worktree_repair_required";
inline constexpr std::string_view kChanged = "defect_resolution_changed";
inline constexpr std::string_view kUnkeptChanges = "defect_resolution_unkept_changes";
inline constexpr std::string_view kNotBroughtIn = "defect_resolution_not_brought_in";
inline constexpr std::string_view kWorktreeMoved = "defect_resolution_worktree_moved";
inline constexpr std::string_view kWorktreeBusy = "defect_resolution_worktree_busy";
inline constexpr std::string_view kRemoveFailed = "defect_resolution_remove_failed";

using untrusted_git::LeftOut;
using CustodyResult = base::Expected<void, custodian::CustodyError>;

struct DefectResolutionRecordV1 {
  std::string contract_version;
  std::string resolution_id;
  std::string account_ref;
  std::string device_ref;
  std::string repository_handle_id;
  std::string project_ref;
  std::string group_id;
  std::string repository_full_name;
  std::optional<std::string> review_id;
  std::vector<std::string> defect_ids;
  std::string worktree_path;
  std::string branch;
  std::string base_commit;
  std::string catalog_workspace_id;
  std::string repository_root;
  std::string created_at;
  std::string updated_at;
  std::map<std::string, std::string> red_tests;
  std::set<std::string> corrected_tests_approved;
  std::set<LeftOut> left_out;

  // Every rule of the record; "custody_invalid_record" when one breaks.
  CustodyResult validate() const;
  // Whether `defect_id` is byte for byte one of the defects in scope.
  bool names(std::string_view defect_id) const;

  bool operator==(const DefectResolutionRecordV1&) const = default;
};

// The compact JSON the store holds: keys in their fixed order, `reviewId`
// always (null when absent), the three collections only when not empty.
std::string to_json(const DefectResolutionRecordV1& record);
// The record from its JSON; none for an unknown or repeated key, a missing
// required key, a wrong type or an unknown left-out kind.
std::optional<DefectResolutionRecordV1> from_json(std::string_view text);

// Owner of 1 to 39 of A-Z a-z 0-9 "-", one "/", a name of 1 to 100 of
// A-Z a-z 0-9 "." "-" "_" that is neither "." nor "..".
bool valid_repository_full_name(std::string_view text);
// `prefix`, then exactly 32 characters of 0-9 or a-f.
bool prefixed_hex(std::string_view text, std::string_view prefix);
// 1 to `max` characters of A-Z a-z 0-9 "-" "_" (project, handle, defect ids).
bool identifier_text(std::string_view text, std::size_t max);
// "dres_" and the first 32 hex digits of SHA-256 over the domain and the five
// values, each framed by its 8-byte big-endian length.
std::string resolution_id_for(std::string_view account_ref, std::string_view device_ref,
                              std::string_view repository_handle_id, std::string_view project_ref,
                              std::string_view group_id);
std::string record_key(std::string_view resolution_id);
// A path inside a checkout as a defect group may name it: relative, 1 to
// 4,096 bytes, no backslash or zero byte, and no component that is empty,
// ".", ".." or ".git".
bool valid_group_file(std::string_view path);

// Validates, then writes the record at the next revision (0 when new).
CustodyResult store_record(custodian::EncryptedStateCustodian& custodian, const DefectResolutionRecordV1& record);
// The stored record, or none when nothing is stored under the identifier.
base::Expected<std::optional<DefectResolutionRecordV1>, custodian::CustodyError> load_record(
    custodian::EncryptedStateCustodian& custodian, std::string_view resolution_id);
// A key that is not stored counts as deleted.
CustodyResult delete_record(custodian::EncryptedStateCustodian& custodian, std::string_view resolution_id);
// The record only when it is of this account and device; another's reads as
// "defect_resolution_not_found", like none at all.
base::Expected<DefectResolutionRecordV1, std::string> owned_record(custodian::EncryptedStateCustodian& custodian,
                                                                   std::string_view resolution_id,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_ref);

// The repository set-up context's references and the checkout of the handle.
struct Checkout {
  std::string account_ref;
  std::string device_ref;
  std::filesystem::path path;
};
// The caller holds the broker state lock.
base::Expected<Checkout, std::string> checkout(commands::BrokerRuntimeState& state,
                                               std::string_view repository_handle_id);

// The folder the worktree catalog works in.
std::filesystem::path catalog_directory(const commands::BrokerRuntimeState& state);

// The folder part of a relative path: the text before its last "/", empty
// when it has none.
std::string folder_of(std::string_view path);
// `field` of an object when it is a string; none otherwise.
std::optional<std::string> str_field(const nlohmann::json& value, std::string_view field);
commands::BrokerCommandFailure failure(std::string_view reason);

// ---------------------------------------------------------------------------
// The prepared form the page sees.

struct DefectResolutionWorktreeV1 {
  std::string worktree_id;
  std::string branch;
  std::string base_commit;
  bool operator==(const DefectResolutionWorktreeV1&) const = default;
};
struct DefectResolutionPreparedV1 {
  std::string resolution_id;
  DefectResolutionWorktreeV1 worktree;
  bool operator==(const DefectResolutionPreparedV1&) const = default;
};
void json_write(base::json::Writer& w, const DefectResolutionPreparedV1& prepared);

DefectResolutionPreparedV1 prepared(const DefectResolutionRecordV1& record);

// The recorded worktree when it is a folder still on the fix branch (git
// "symbolic-ref --short HEAD" there names exactly the record's branch).
// Never fails; changes nothing.
std::optional<std::filesystem::path> verified_worktree(const DefectResolutionRecordV1& record);

// The group's record when it is of this account and device; none otherwise;
// "defect_resolution_unavailable" when the record cannot be loaded. Reads
// the store only.
base::Expected<std::optional<DefectResolutionRecordV1>, std::string> find_record(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, std::string_view group_id);

// ---------------------------------------------------------------------------
// Status

struct DefectResolutionLocalFixV1 {
  std::string group_id;
  std::string resolution_id;
  std::string branch;
  std::string base_commit;
  bool uncommitted = false;
  std::uint32_t ahead = 0;
  bool brought_in = false;
  std::set<LeftOut> left_out;
  bool operator==(const DefectResolutionLocalFixV1&) const = default;
};
void json_write(base::json::Writer& w, const DefectResolutionLocalFixV1& fix);

struct DefectResolutionStatusV1 {
  std::vector<DefectResolutionLocalFixV1> fixes;
};
void json_write(base::json::Writer& w, const DefectResolutionStatusV1& status);

// The stored records of the groups, in list order; groups without a record of
// this account and device are skipped.
base::Expected<std::vector<DefectResolutionRecordV1>, std::string> recorded_resolutions(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, const std::vector<std::string>& group_ids);

// Where one fix stands against the checkout; none when its worktree does not
// verify.
worktree_catalog::Result<std::optional<DefectResolutionLocalFixV1>> local_fix(const DefectResolutionRecordV1& record);

// The record's left-out kinds, with "link_out" added when its verified
// worktree now has untracked links leading out of it.
worktree_catalog::Result<std::set<LeftOut>> left_out(const DefectResolutionRecordV1& record);

// git "merge-base --is-ancestor" in `folder`: exit 0 yes, 1 no, anything else
// "plan_worktree_git_failed".
worktree_catalog::Result<bool> is_ancestor(const std::filesystem::path& folder, std::string_view ancestor,
                                           std::string_view descendant);

// ---------------------------------------------------------------------------
// Keep and diff

inline constexpr std::size_t kMaxKeepMessageBytes = 500;
inline constexpr std::size_t kMaxDiffFiles = 400;
inline constexpr std::size_t kMaxPatchBytes = 262'144;
inline constexpr std::string_view kKeepFailed = "defect_resolution_keep_failed";
inline constexpr std::string_view kWorktreeUntrusted = "defect_resolution_worktree_untrusted";
inline constexpr std::string_view kDiffUnavailable = "defect_resolution_diff_unavailable";

// Commits everything in the fix worktree onto its branch with `message`
// (trimmed: 1 to 500 bytes, no control byte), staged through a private index
// so the worktree's own index is only ever replaced whole. Links leading out
// of the worktree are kept out. False when nothing differs from the branch
// head; the branch moves only if it still points where the keep read it.
worktree_catalog::Result<bool> keep_change(const std::filesystem::path& worktree, const std::filesystem::path& checkout,
                                           std::string_view branch, std::string_view message);

struct DiffFileV1 {
  std::string path;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const DiffFileV1&) const = default;
};
struct ResolutionDiffV1 {
  std::vector<DiffFileV1> files;  // at most 400
  std::string patch;              // at most 262,144 bytes, cut on a character boundary
  bool truncated = false;         // the patch was cut
};
void json_write(base::json::Writer& w, const DiffFileV1& file);
void json_write(base::json::Writer& w, const ResolutionDiffV1& diff);

// The worktree's changes against `base`, untracked files included (links
// leading out of it excepted), read through a private git folder.
worktree_catalog::Result<ResolutionDiffV1> worktree_diff(const std::filesystem::path& worktree, std::string_view base);

// ---------------------------------------------------------------------------
// The user's own changes to a group's files

inline constexpr std::size_t kMaxRequestedFiles = 201;
inline constexpr std::size_t kCheckoutBudget = 32'768;
inline constexpr std::size_t kMaxNewFiles = 20;

// A checkout-changes request: 1 to kMaxRequestedFiles files, each a valid
// group file.
bool valid_checkout_request(const std::vector<std::string>& files);

struct CheckoutNewFileV1 {
  std::string path;
  std::optional<std::string> content;  // none: withheld
  bool operator==(const CheckoutNewFileV1&) const = default;
};
struct CheckoutChangesV1 {
  std::string head;
  std::vector<std::string> files;  // changed tracked paths, then new untracked ones; at most 400
  std::string patch;               // at most 32,768 bytes with the new files' contents
  std::vector<CheckoutNewFileV1> new_files;
  bool truncated = false;
};
void json_write(base::json::Writer& w, const CheckoutNewFileV1& file);
void json_write(base::json::Writer& w, const CheckoutChangesV1& changes);

// The checkout's uncommitted changes to the requested files and new files
// beside them, read through a private git folder; none when there are none.
// New files are opened without following any link and read only within the
// budget left.
worktree_catalog::Result<std::optional<CheckoutChangesV1>> checkout_changes(const std::filesystem::path& checkout,
                                                                            const std::vector<std::string>& files);

// Rewrites the fix branch since its base so that no commit brings in a link
// leading out of the checkout or touches a path the checkout ignores and has
// on disk; identities, dates and messages stay as they were. The branch
// moves once, by compare-and-swap; the fix worktree's own index follows (a
// failure there only writes an event line). The kinds kept out; empty when
// nothing had to change. A commit without a parent in the range is
// "plan_worktree_git_untrusted".
worktree_catalog::Result<std::set<LeftOut>> screen_fix_for_checkout(const DefectResolutionRecordV1& record);

// ---------------------------------------------------------------------------
// The agent's report of how the fix stands in the user's checkout

inline constexpr std::string_view kAppliedRefused = "defect_applied_refused";

enum class AppliedOutcome : std::uint8_t { applied, already_present, blocked };
std::string_view outcome_text(AppliedOutcome outcome);

struct AppliedReport {
  AppliedOutcome outcome = AppliedOutcome::blocked;
  std::string detail;                 // as received, untrimmed
  std::optional<std::string> commit;  // exactly when applied
  bool operator==(const AppliedReport&) const = default;
};
// The report when `content` is {"operation":"report_applied", "outcome",
// "detail", and "commit" only for "applied"}: the commit 7 to 40 lowercase hex
// digits, the detail not blank and at most 2,000 UTF-16 code units.
std::optional<AppliedReport> applied_report(const nlohmann::json& content);

struct VerifiedCommit {
  std::string commit;        // the full id the reported commit resolves to
  std::string short_commit;  // git's abbreviation of it
  std::string branch;        // the checkout's current branch
  bool operator==(const VerifiedCommit&) const = default;
};
// A text for the agent saying why its commit is not taken as the fix.
struct DefectRefusal {
  std::string reason;  // "defect_applied_refused"
  std::string message;
  bool operator==(const DefectRefusal&) const = default;
};
using AppliedVerification = std::variant<VerifiedCommit, DefectRefusal, worktree_catalog::WorktreeCatalogError>;

// Whether `commit` (as the agent reported it) is the fix applied in the
// record's checkout: on its current branch, newer than the fix's base, one
// parent, touching the fix's files or their folders, changing something and
// adding no link that leads out of the checkout. Blocking; hardened git.
AppliedVerification verify_applied_commit(const DefectResolutionRecordV1& record, const std::string& commit);

// ---------------------------------------------------------------------------
// Removal

enum class FixRemoval : std::uint8_t { UnkeptChanges, NotBroughtIn, WorktreeMoved, WorktreeBusy, Removed };
// The refusal reason of an outcome; none for Removed.
std::optional<std::string_view> refusal_reason(FixRemoval outcome);

// Removes the fix worktree through the catalog and deletes the fix branch;
// unless `discard`, refuses to lose unkept changes or a branch not yet in the
// checkout's history. Never touches the stored record.
worktree_catalog::Result<FixRemoval> remove_fix(const worktree_catalog::WorktreeCatalog& catalog,
                                                const DefectResolutionRecordV1& record, bool discard);

// ---------------------------------------------------------------------------
// Defect operations of a resolve lane: what the control plane's answers say.

// The agent's four defect tools; the value is the route index of
// auth::control_plane::DefectRoute (list, get, result, dismiss).
enum class DefectOperation : std::uint8_t { ListDefects = 0, GetDefect = 1, ReportResult = 2, Dismiss = 3 };

// Where a reported fix lives: a commit of the fix worktree, or the user's own
// uncommitted changes in the checkout.
struct FixLocation {
  std::string commit_sha;
  bool uncommitted = false;
  bool operator==(const FixLocation&) const = default;
};
void json_write(base::json::Writer& w, const FixLocation& fix);

// A (defectId, status) pair the control plane reported.
struct RecordedStatus {
  std::string defect_id;
  std::string status;
  bool operator==(const RecordedStatus&) const = default;
};

// For a result or dismiss answer whose "recorded" is true and whose
// "defectId" and "status" are 1 to 64 of A-Z a-z 0-9 "-" "_": that pair.
std::optional<RecordedStatus> recorded_status(DefectOperation op, const nlohmann::json& answer);
// The same for a result answer whose "recorded" is false (already recorded).
std::optional<RecordedStatus> already_recorded(DefectOperation op, const nlohmann::json& answer);
// For a result request reporting "green_after_fix" answered with status
// "fixed": the commit the request carried (the broker's own HEAD read) and
// whether the fix is the user's uncommitted change.
std::optional<FixLocation> reported_fix(DefectOperation op, const nlohmann::json& request_body,
                                        const nlohmann::json& answer);

// Where a fix stands once the agent reported its outcome: an applied commit
// as is; for "already_present" the checkout's HEAD, uncommitted when the
// checkout has uncommitted changes on the fix's files; none when blocked or
// when the checkout's HEAD cannot be read. Blocking; changes nothing.
std::optional<FixLocation> settled_fix_location(const DefectResolutionRecordV1& record, AppliedOutcome outcome,
                                                const std::optional<std::string>& commit);
// One "/defects/result" body per defect of the record, in its order; none
// unless the location's commit is 40 lowercase hex digits.
std::optional<std::vector<nlohmann::json>> fix_location_requests(const DefectResolutionRecordV1& record,
                                                                 const FixLocation& location);

// An outcome addressed to the agent: a reason code and a message for it.
struct AgentRefusal {
  std::string code;
  std::string message;
  bool operator==(const AgentRefusal&) const = default;
};

// The control-plane request an agent's tool call becomes.
struct ControlRequest {
  DefectOperation op = DefectOperation::ListDefects;
  nlohmann::json body;  // keys in bytewise order
  bool operator==(const ControlRequest&) const = default;
};
struct ControlRequestOutcome {
  std::optional<ControlRequest> request;  // else refused, or neither: invalid
  std::optional<AgentRefusal> refusal;
  bool invalid() const { return !request && !refusal; }
};

inline constexpr std::size_t kMaxNoteUnits = 2000;
inline constexpr std::size_t kAnswerBudget = 57'344;

// Turns the agent's tool call into a bounded request body. `head` is the fix
// worktree's HEAD commit as the broker read it; the agent never names it.
ControlRequestOutcome control_request(const DefectResolutionRecordV1& record, const nlohmann::json& content,
                                      std::string_view head, bool checkout_has_changes);
// Whether the content's "uncommitted" is the JSON value true.
bool claims_checkout_fix(const nlohmann::json& content);
AgentRefusal out_of_scope(const std::vector<std::string>& defect_ids);
AgentRefusal uncommitted_without_changes();
// The length in bytes of the value's compact JSON, as the reply writes it.
std::size_t size(const nlohmann::json& value);
// The answer cut to what the agent may see within 57,344 bytes; none when it
// cannot be made to fit (or a list answer has no list).
std::optional<nlohmann::json> fit_answer(const DefectResolutionRecordV1& record, DefectOperation op,
                                         nlohmann::json answer);

// ---------------------------------------------------------------------------
// Red-test checks: a result report is judged against the defect's tests.

inline constexpr std::size_t kMaxTestPathBytes = 512;
inline constexpr std::size_t kMaxUntrackedFiles = 500;
// Larger test files (and anything not a regular file) hash as "missing".
inline constexpr std::size_t kMaxTestFileBytes = 16u << 20;
inline constexpr std::string_view kMissingHash = "missing";

// Test path (relative to the fix worktree) to the hash of the content the
// defect itself carries for it, when it carries one.
using TestFileMap = std::map<std::string, std::optional<std::string>>;
// Test path to a content hash (or "missing").
using TestHashes = std::map<std::string, std::string>;

// The "red" and "control" test files a defect names, with the hashes of
// their contents the defect carries in "tests.files". Unusable entries are
// skipped; never fails.
TestFileMap defect_test_files(const nlohmann::json& defect);
// Lowercase hex SHA-256 of the bytes with every CR LF read as LF.
std::string test_content_sha(std::string_view bytes);

// The untracked, not ignored regular files of a worktree, in git's order, at
// most 500 (links and folders skipped); empty when git fails.
std::vector<std::string> untracked_files(const std::filesystem::path& worktree);
// Whether the worktree's tracked files differ from `base` only in `tests`.
worktree_catalog::Result<bool> only_tests_changed_from_base(const std::filesystem::path& worktree,
                                                            std::string_view base, const std::set<std::string>& tests);

struct CurrentTestHashes {
  TestHashes hashes;
  bool only_tests = false;
};
// The present content hashes of the defect's test paths, the recorded paths
// and (for a red report) the untracked files; for a red report also whether
// nothing but the defect's tests differs from the base. Blocking.
CurrentTestHashes current_test_hashes(const std::filesystem::path& worktree, std::string_view base_commit,
                                      const std::set<std::string>& test_paths,
                                      const std::set<std::string>& recorded_paths, bool red_on_base);

struct RedTestCheck {
  enum class Kind : std::uint8_t { Accepted, Record, Refused };
  Kind kind = Kind::Accepted;
  TestHashes record;    // Record: the hashes to store once the report is recorded
  std::string code;     // Refused
  std::string message;  // Refused
  bool operator==(const RedTestCheck&) const = default;
};
// Judges a result report ("green_after_fix" or "red_fails_on_base") by the
// expected and current hashes; pure.
RedTestCheck check_red_tests(std::string_view result, const TestHashes& expected, const TestHashes& current,
                             bool approved, bool only_tests);

}  // namespace broker::defect_resolution
