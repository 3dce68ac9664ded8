/*
 * Keeps the binding between a defect group and its fix worktree as an encrypted custodian record
 * and shapes the replies built from it. A record goes out through validate, to_json and the
 * custodian's put; it comes back through get, base64, from_json and validate, so both directions
 * obey one set of rules. The identifier is recomputed from the five values it stands for, and the
 * lookups by group derive it the same way instead of searching. Above load_record the custody
 * errors turn into the subsystem's reason strings, and a record of another account or device reads
 * as absent.
 */
#include "broker/defects/defect_resolution.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "broker/git/repository.hpp"

namespace broker::defect_resolution {

namespace {

using custodian::CustodyError;

// Compares plain ranges instead of calling std::isalnum, whose answer depends on the locale and
// which is undefined for negative char values.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True for an empty text, so a caller that needs at least one character has to test for that
// itself.
bool all_of(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

// The stored JSON as the strict reader sees it; the three collections may be
// left out.
struct Wire {
  std::string contractVersion;
  std::string resolutionId;
  std::string accountRef;
  std::string deviceRef;
  std::string repositoryHandleId;
  std::string projectRef;
  std::string groupId;
  std::string repositoryFullName;
  std::optional<std::string> reviewId;
  std::vector<std::string> defectIds;
  std::string worktreePath;
  std::string branch;
  std::string baseCommit;
  std::string catalogWorkspaceId;
  std::string repositoryRoot;
  std::string createdAt;
  std::string updatedAt;
  // to_json leaves these three out when they are empty, so a missing key has to read as an empty
  // collection and not as a fault.
  std::optional<std::map<std::string, std::string>> redTests;
  std::optional<std::vector<std::string>> correctedTestsApproved;
  // Still plain text here; from_json checks each kind and turns it into a LeftOut.
  std::optional<std::vector<std::string>> leftOut;
};
// The names must match the keys to_json writes. An unknown key makes the whole record unreadable,
// so a new key has to be added to the writer, to Wire, to this list and to from_json together.
constexpr auto json_record(base::json::Tag<Wire>) {
  return base::json::record<Wire>("DefectResolutionRecordV1")
      .field("contractVersion", &Wire::contractVersion)
      .field("resolutionId", &Wire::resolutionId)
      .field("accountRef", &Wire::accountRef)
      .field("deviceRef", &Wire::deviceRef)
      .field("repositoryHandleId", &Wire::repositoryHandleId)
      .field("projectRef", &Wire::projectRef)
      .field("groupId", &Wire::groupId)
      .field("repositoryFullName", &Wire::repositoryFullName)
      .field("reviewId", &Wire::reviewId)
      .field("defectIds", &Wire::defectIds)
      .field("worktreePath", &Wire::worktreePath)
      .field("branch", &Wire::branch)
      .field("baseCommit", &Wire::baseCommit)
      .field("catalogWorkspaceId", &Wire::catalogWorkspaceId)
      .field("repositoryRoot", &Wire::repositoryRoot)
      .field("createdAt", &Wire::createdAt)
      .field("updatedAt", &Wire::updatedAt)
      .field("redTests", &Wire::redTests)
      .field("correctedTestsApproved", &Wire::correctedTestsApproved)
      .field("leftOut", &Wire::leftOut)
      .no_array_form();
}

// These texts are stored as well as sent, and from_json compares against the same two literals.
// Anything but link_out is written as "ignored_on_disk", so a further kind needs its own case here
// and there.
std::string_view left_out_text(LeftOut kind) { return kind == LeftOut::link_out ? "link_out" : "ignored_on_disk"; }

}  // namespace

// ---------------------------------------------------------------------------
// Rules

bool identifier_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && all_of(text, id_char);
}

bool prefixed_hex(std::string_view text, std::string_view prefix) {
  // The prefix test comes first because substr throws when its start lies past the end of a
  // shorter text. With "dres_" a match is 5 + 32 = 37 characters long.
  return text.starts_with(prefix) && base::ids::is_lower_hex(text.substr(prefix.size()), 32);
}

bool valid_repository_full_name(std::string_view text) {
  // Splits at the first slash only. A second one lands in the name, where name_char refuses it:
  // "a/b/c" gives owner "a" and name "b/c".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  const auto owner_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  const auto name_char = [](char c) { return id_char(c) || c == '.'; };
  if (owner.empty() || owner.size() > 39 || !std::all_of(owner.begin(), owner.end(), owner_char)) return false;
  if (name.empty() || name.size() > 100 || !std::all_of(name.begin(), name.end(), name_char)) return false;
  // Both pass the character rule above, yet as a path component they would mean the folder itself
  // or its parent.
  return name != "." && name != "..";
}

std::string resolution_id_for(std::string_view account_ref, std::string_view device_ref,
                              std::string_view repository_handle_id, std::string_view project_ref,
                              std::string_view group_id) {
  base::Sha256 digest;
  // The order and the set of these parts are fixed by what is already stored: changing either
  // gives other identifiers, so existing records would no longer be found and would fail validate.
  for (const std::string_view part :
       {kIdDomain, account_ref, device_ref, repository_handle_id, project_ref, group_id}) {
    // Framing by length keeps neighbouring values apart: "ab" then "c" and "a" then "bc" join to
    // the same bytes but give different digests.
    digest.update_framed(part);
  }
  // Half of the 64 hex digits are kept, that is 128 bits, which is the length prefixed_hex asks
  // for.
  return std::string(kResolutionPrefix) + digest.finish_hex().substr(0, 32);
}

std::string record_key(std::string_view resolution_id) { return std::string(kKeyPrefix).append(resolution_id); }

bool valid_group_file(std::string_view path) {
  // The empty test must stay first, since front() on an empty view is undefined.
  if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Checks one component per round. "src//a.c" fails on the empty part between the slashes, and
  // "src/" on the empty part after the last one. The comparison is with whole components, so
  // ".gitignore" passes where ".git" does not.
  while (true) {
    const auto end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Called before each store and after each load, so a rule tightened here also makes records
// already stored under the older rule unreadable.
CustodyResult DefectResolutionRecordV1::validate() const {
  const auto invalid = [] { return CustodyResult(base::unexpected(CustodyError(CustodyError::InvalidRecord))); };
  if (defect_ids.empty() || defect_ids.size() > kMaxDefects) return invalid();
  // The views point into defect_ids, which this const method leaves alone, so they stay valid for
  // the whole check. A repeated identifier shows as an insert that added nothing.
  std::set<std::string_view> seen;
  for (const auto& id : defect_ids) {
    if (!identifier_text(id, kMaxDefectIdChars) || !seen.insert(id).second) return invalid();
  }
  if (contract_version != kContract) return invalid();
  // Recomputing the identifier ties the record to its five values: editing account_ref alone, for
  // example, gives another digest and the record is refused.
  if (!prefixed_hex(resolution_id, kResolutionPrefix) ||
      resolution_id != resolution_id_for(account_ref, device_ref, repository_handle_id, project_ref, group_id)) {
    return invalid();
  }
  if (!prefixed_hex(group_id, kGroupPrefix) || !valid_repository_full_name(repository_full_name)) return invalid();
  if (review_id && !prefixed_hex(*review_id, kReviewPrefix)) return invalid();
  // A relative path would resolve against whatever working directory the process has at the time,
  // so the same record could name different folders.
  if (!std::filesystem::path(worktree_path).is_absolute() || !std::filesystem::path(repository_root).is_absolute()) {
    return invalid();
  }
  if (!worktree_catalog::valid_branch(branch) || !worktree_catalog::valid_oid(base_commit)) return invalid();
  return {};
}

bool DefectResolutionRecordV1::names(std::string_view defect_id) const {
  return std::find(defect_ids.begin(), defect_ids.end(), defect_id) != defect_ids.end();
}

// ---------------------------------------------------------------------------
// JSON

std::string to_json(const DefectResolutionRecordV1& r) {
  base::json::Writer w;
  w.begin_object();
  w.member("contractVersion", r.contract_version);
  w.member("resolutionId", r.resolution_id);
  w.member("accountRef", r.account_ref);
  w.member("deviceRef", r.device_ref);
  w.member("repositoryHandleId", r.repository_handle_id);
  w.member("projectRef", r.project_ref);
  w.member("groupId", r.group_id);
  w.member("repositoryFullName", r.repository_full_name);
  w.member("reviewId", r.review_id);
  w.member("defectIds", r.defect_ids);
  w.member("worktreePath", r.worktree_path);
  w.member("branch", r.branch);
  w.member("baseCommit", r.base_commit);
  w.member("catalogWorkspaceId", r.catalog_workspace_id);
  w.member("repositoryRoot", r.repository_root);
  w.member("createdAt", r.created_at);
  w.member("updatedAt", r.updated_at);
  // All three are ordered containers, so equal records give the same text whatever the order of
  // insertion.
  if (!r.red_tests.empty()) w.member("redTests", r.red_tests);
  if (!r.corrected_tests_approved.empty()) {
    w.key("correctedTestsApproved");
    w.begin_array();
    for (const auto& id : r.corrected_tests_approved) w.value(id);
    w.end_array();
  }
  if (!r.left_out.empty()) {
    w.key("leftOut");
    w.begin_array();
    for (const LeftOut kind : r.left_out) w.value(left_out_text(kind));
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

// Checks form only, meaning keys, types and left-out kinds. Whether the values obey the record's
// rules is left to validate, which load_record calls next.
std::optional<DefectResolutionRecordV1> from_json(std::string_view text) {
  auto read = base::json::read_text<Wire>(text);
  if (!read) return std::nullopt;
  // A reference, so that the strings below are moved out of the parsed value, which is not read
  // again afterwards.
  Wire& w = *read;
  DefectResolutionRecordV1 r;
  r.contract_version = std::move(w.contractVersion);
  r.resolution_id = std::move(w.resolutionId);
  r.account_ref = std::move(w.accountRef);
  r.device_ref = std::move(w.deviceRef);
  r.repository_handle_id = std::move(w.repositoryHandleId);
  r.project_ref = std::move(w.projectRef);
  r.group_id = std::move(w.groupId);
  r.repository_full_name = std::move(w.repositoryFullName);
  r.review_id = std::move(w.reviewId);
  r.defect_ids = std::move(w.defectIds);
  r.worktree_path = std::move(w.worktreePath);
  r.branch = std::move(w.branch);
  r.base_commit = std::move(w.baseCommit);
  r.catalog_workspace_id = std::move(w.catalogWorkspaceId);
  r.repository_root = std::move(w.repositoryRoot);
  r.created_at = std::move(w.createdAt);
  r.updated_at = std::move(w.updatedAt);
  if (w.redTests) r.red_tests = std::move(*w.redTests);
  if (w.correctedTestsApproved) {
    // Collecting into a set merges repeated identifiers instead of refusing them.
    r.corrected_tests_approved.insert(w.correctedTestsApproved->begin(), w.correctedTestsApproved->end());
  }
  if (w.leftOut) {
    for (const auto& kind : *w.leftOut) {
      if (kind == "link_out") {
        r.left_out.insert(LeftOut::link_out);
      } else if (kind == "ignored_on_disk") {
        r.left_out.insert(LeftOut::ignored_on_disk);
      } else {
        // An unknown kind rejects the whole record instead of being dropped, as a later store
        // would otherwise lose it silently. load_record reports this as RecordCorrupt.
        return std::nullopt;
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Store

CustodyResult store_record(custodian::EncryptedStateCustodian& custodian, const DefectResolutionRecordV1& record) {
  // Nothing is written that load_record would refuse to read back.
  if (auto valid = record.validate(); !valid) return valid;
  const std::string key = record_key(record.resolution_id);
  // The revision is read and then used by the put below. The broker state mutex held by the caller
  // keeps another write from coming between the two.
  const auto revision = custodian.next_revision(kNamespace, key, 0, CustodyError(CustodyError::InvalidRecord));
  if (!revision) return base::unexpected(revision.error());
  const std::string payload = to_json(record);
  auto wrapped = custodian::EncryptedStoreRecord::for_payload(kNamespace, key, payload, *revision);
  // The envelope carries the record's own time, so it agrees with the updatedAt inside the
  // payload.
  wrapped.updated_at = record.updated_at;
  return custodian.put(wrapped);
}

base::Expected<std::optional<DefectResolutionRecordV1>, CustodyError> load_record(
    custodian::EncryptedStateCustodian& custodian, std::string_view resolution_id) {
  // A malformed identifier is an error and not "nothing stored", and it is stopped before a key is
  // built from it.
  if (!prefixed_hex(resolution_id, kResolutionPrefix))
    return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  auto stored = custodian.get(kNamespace, record_key(resolution_id));
  if (!stored) {
    // Only this error means absence. Any other custody error is passed on, so that a store that
    // cannot be read is not taken for one without the record.
    if (stored.error() == CustodyError::RecordNotFound) return std::optional<DefectResolutionRecordV1>();
    return base::unexpected(stored.error());
  }
  // Despite the field's name, the decoded bytes are the JSON text itself; no decryption step
  // follows here.
  auto bytes = custodian::decode_base64(stored->ciphertext_base64);
  if (!bytes) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  auto record = from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!record) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  if (auto valid = record->validate(); !valid) return base::unexpected(valid.error());
  // validate shows only that the record agrees with itself. A valid record lying under another
  // record's key passes it and is stopped here.
  if (record->resolution_id != resolution_id) return base::unexpected(CustodyError(CustodyError::RecordCorrupt));
  return std::optional<DefectResolutionRecordV1>(std::move(*record));
}

CustodyResult delete_record(custodian::EncryptedStateCustodian& custodian, std::string_view resolution_id) {
  if (!prefixed_hex(resolution_id, kResolutionPrefix))
    return base::unexpected(CustodyError(CustodyError::InvalidRecord));
  return custodian.remove(kNamespace, record_key(resolution_id));
}

base::Expected<DefectResolutionRecordV1, std::string> owned_record(custodian::EncryptedStateCustodian& custodian,
                                                                   std::string_view resolution_id,
                                                                   std::string_view account_ref,
                                                                   std::string_view device_ref) {
  auto loaded = load_record(custodian, resolution_id);
  if (!loaded) return base::unexpected(std::string(kUnavailable));
  if (!loaded->has_value()) return base::unexpected(std::string(kNotFound));
  // The identifier comes from the caller and says nothing about who is asking, so the references
  // are compared here.
  if ((*loaded)->account_ref != account_ref || (*loaded)->device_ref != device_ref) {
    return base::unexpected(std::string(kNotFound));
  }
  return std::move(**loaded);
}

base::Expected<Checkout, std::string> checkout(commands::BrokerRuntimeState& state,
                                               std::string_view repository_handle_id) {
  // shell_lifecycle resets this context, so after a sweep each checkout request is refused until a
  // set-up context exists again.
  if (!state.repository_setup_context) return base::unexpected(std::string(kContextUnavailable));
  const repository::RepositorySetupContext context = *state.repository_setup_context;
  auto path = repository::resolve_repository_selection(*state.custodian, context, context, repository_handle_id);
  // The cause of a failed lookup is not passed on; callers see one reason for all of them.
  if (!path) return base::unexpected(std::string(kCheckoutUnavailable));
  return Checkout{context.account_ref, context.device_ref, std::move(*path)};
}

std::filesystem::path catalog_directory(const commands::BrokerRuntimeState& state) { return state.state_dir; }

std::optional<std::string> str_field(const nlohmann::json& value, std::string_view field) {
  if (!value.is_object()) return std::nullopt;
  // Searching the underlying map takes the string_view as it is and adds no entry for a missing
  // field.
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  const auto it = object.find(field);
  if (it == object.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::string folder_of(std::string_view path) {
  // "src/core/a.c" gives "src/core"; "a.c" gives an empty text, which stands for the top folder.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

commands::BrokerCommandFailure failure(std::string_view reason) { return commands::BrokerCommandFailure::of(reason); }

// ---------------------------------------------------------------------------
// Prepared form

void json_write(base::json::Writer& w, const DefectResolutionPreparedV1& p) {
  w.begin_object();
  w.member("resolutionId", p.resolution_id);
  w.key("worktree");
  w.begin_object();
  w.member("worktreeId", p.worktree.worktree_id);
  w.member("branch", p.worktree.branch);
  w.member("baseCommit", p.worktree.base_commit);
  w.end_object();
  w.end_object();
}

DefectResolutionPreparedV1 prepared(const DefectResolutionRecordV1& record) {
  // The resolution identifier doubles as the worktree's identifier. The local paths in the record
  // are not copied, so the page does not receive them.
  return {record.resolution_id, {record.resolution_id, record.branch, record.base_commit}};
}

base::Expected<std::optional<DefectResolutionRecordV1>, std::string> find_record(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, std::string_view group_id) {
  using R = std::optional<DefectResolutionRecordV1>;
  // Derived from the caller's own references, so a record of another account or device normally
  // lies under a different key and is not even read.
  const std::string id = resolution_id_for(account_ref, device_ref, repository_handle_id, project_ref, group_id);
  auto loaded = load_record(custodian, id);
  if (!loaded) return base::unexpected(std::string(kUnavailable));
  if (!loaded->has_value()) return R();
  // The digest already covers both references; this compares the values themselves and answers a
  // mismatch like a missing record.
  if ((*loaded)->account_ref != account_ref || (*loaded)->device_ref != device_ref) return R();
  return std::move(*loaded);
}

// ---------------------------------------------------------------------------
// Status replies

void json_write(base::json::Writer& w, const DefectResolutionLocalFixV1& f) {
  w.begin_object();
  w.member("groupId", f.group_id);
  w.member("resolutionId", f.resolution_id);
  w.member("branch", f.branch);
  w.member("baseCommit", f.base_commit);
  w.member("uncommitted", f.uncommitted);
  w.member("ahead", f.ahead);
  w.member("broughtIn", f.brought_in);
  // Written even when empty, as [], unlike in to_json, where the key is then left out.
  w.key("leftOut");
  w.begin_array();
  for (const LeftOut kind : f.left_out) w.value(left_out_text(kind));
  w.end_array();
  w.end_object();
}

void json_write(base::json::Writer& w, const DefectResolutionStatusV1& s) {
  w.begin_object();
  w.member("fixes", s.fixes);
  w.end_object();
}

base::Expected<std::vector<DefectResolutionRecordV1>, std::string> recorded_resolutions(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref, const std::vector<std::string>& group_ids) {
  std::vector<DefectResolutionRecordV1> records;
  // Groups are skipped, so the result can be shorter than group_ids and has to be matched by
  // group_id, not by position. A group listed twice yields its record twice.
  for (const auto& group : group_ids) {
    auto loaded =
        load_record(custodian, resolution_id_for(account_ref, device_ref, repository_handle_id, project_ref, group));
    // One record that cannot be loaded fails the whole call and drops those already gathered, so a
    // partial list is not mistaken for the full one.
    if (!loaded) return base::unexpected(std::string(kUnavailable));
    if (!loaded->has_value()) continue;
    if ((*loaded)->account_ref != account_ref || (*loaded)->device_ref != device_ref) continue;
    records.push_back(std::move(**loaded));
  }
  return records;
}

std::optional<std::string_view> refusal_reason(FixRemoval outcome) {
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // an outcome is added. The views returned refer to constants, so they outlive any caller.
  switch (outcome) {
    case FixRemoval::UnkeptChanges:
      return kUnkeptChanges;
    case FixRemoval::NotBroughtIn:
      return kNotBroughtIn;
    case FixRemoval::WorktreeMoved:
      return kWorktreeMoved;
    case FixRemoval::WorktreeBusy:
      return kWorktreeBusy;
    case FixRemoval::Removed:
      break;
  }
  return std::nullopt;
}

}  // namespace broker::defect_resolution
