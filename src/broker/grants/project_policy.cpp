/*
 * Keeps one tool permission mode per project as a JSON record in the encrypted custodian. A caller
 * first binds the project to the session's account, device and repository handle with
 * resolve_local_bound_project, then passes that binding to the resolve or set function. Reads go
 * through decode_policy, which recomputes the revision hash from the record's own fields. A
 * missing record yields ask_every_time, while a damaged one or one of another binding yields
 * read_only. Setting resolves first, so it can skip a write that changes nothing and refuse to
 * overwrite a damaged record.
 */
#include "broker/grants/project_policy.hpp"

#include <limits>
#include <utility>

#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "broker/git/repository.hpp"
#include "broker/grants/grants.hpp"

namespace broker::project_policy {

namespace {

using E = ProjectToolPermissionError;
using custodian::CustodyError;

}  // namespace

std::string_view ProjectToolPermissionError::code() const noexcept {
  switch (value_) {
    case ContextUnestablished:
      return "project_tool_permission_context_unestablished";
    case ContextMismatch:
      return "project_tool_permission_context_mismatch";
    case ProjectRefInvalid:
      return "project_tool_permission_project_ref_invalid";
    case RepositoryHandleInvalid:
      return "project_tool_permission_repository_handle_invalid";
    case RecordFailClosed:
      return "project_tool_permission_record_fail_closed";
    case CustodyUnavailable:
      return "project_tool_permission_custody_unavailable";
  }
  return "project_tool_permission_custody_unavailable";
}

std::string_view mode_text(ProjectToolPermissionMode mode) noexcept {
  switch (mode) {
    case ProjectToolPermissionMode::read_only:
      return "read_only";
    case ProjectToolPermissionMode::ask_every_time:
      return "ask_every_time";
    case ProjectToolPermissionMode::full_access:
      return "full_access";
  }
  // A value outside the enumeration gets the same mode that an unusable record resolves to.
  return "read_only";
}

// Compares against mode_text, so the spellings live in one place; the match is exact and
// case-sensitive. A new mode must also be added to this list, or its stored records would not
// parse back.
std::optional<ProjectToolPermissionMode> parse_mode(std::string_view text) noexcept {
  for (auto mode : {ProjectToolPermissionMode::read_only, ProjectToolPermissionMode::ask_every_time,
                    ProjectToolPermissionMode::full_access}) {
    if (text == mode_text(mode)) return mode;
  }
  return std::nullopt;
}

bool valid_repository_handle_id(std::string_view text) noexcept { return repository::valid_repository_handle_id(text); }

bool valid_project_ref(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxProjectRefBytes) return false;
  // Rejects rather than trims, so two spellings of one reference cannot end up under different
  // keys.
  if (base::trim_white_space(text).size() != text.size()) return false;
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the test below as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The two text checks come before the session check, so a malformed reference is reported as such
// even with no session. Any failed repository selection becomes ContextMismatch, whatever its
// cause.
Result<BoundZorvaProject> resolve_local_bound_project(custodian::EncryptedStateCustodian& custodian,
                                                      const std::optional<SessionIdentity>& session,
                                                      std::string_view project_ref,
                                                      std::string_view repository_handle_id) {
  if (!valid_project_ref(project_ref)) return base::unexpected(E(E::ProjectRefInvalid));
  if (!valid_repository_handle_id(repository_handle_id)) {
    return base::unexpected(E(E::RepositoryHandleInvalid));
  }
  if (!session) return base::unexpected(E(E::ContextUnestablished));
  const repository::RepositorySetupContext identity{session->accountRef, session->deviceRef};
  if (!repository::resolve_repository_selection(custodian, identity, identity, repository_handle_id)) {
    return base::unexpected(E(E::ContextMismatch));
  }
  return BoundZorvaProject{session->accountRef, session->deviceRef, std::string(project_ref),
                           std::string(repository_handle_id)};
}

// The field order, separator and contract prefix are part of the stored format: changing any of
// them makes existing records fail the comparison in decode_policy and resolve as damaged.
std::string policy_revision(std::string_view account_ref, std::string_view device_ref, std::string_view project_ref,
                            std::string_view repository_handle_id, ProjectToolPermissionMode mode,
                            std::string_view time_text) {
  static constexpr char kSeparator[1] = {'\0'};
  base::Sha256 hash;
  hash.update(kToolPermissionContract);
  for (std::string_view part :
       {account_ref, device_ref, project_ref, repository_handle_id, mode_text(mode), time_text}) {
    // The separator keeps field boundaries in the hash: without it "ab" then "c" would hash like
    // "a" then "bc". The explicit length is needed because a view built from the pointer alone
    // would stop at the NUL and be empty.
    hash.update(std::string_view(kSeparator, 1));
    hash.update(part);
  }
  return base::sha256_ref(hash.finish());
}

// The key carries the project only, so bindings of different accounts, devices or repositories
// share one record; decode_policy tells them apart.
std::string policy_key(std::string_view project_ref) {
  std::string key(kPolicyKeyPrefix);
  key.append(project_ref);
  return key;
}

base::Expected<ProjectToolPermissionPolicy, PolicyRefusal> decode_policy(const custodian::EncryptedStoreRecord& record,
                                                                         const BoundZorvaProject& project) {
  const auto damaged = [] { return base::unexpected(PolicyRefusal::damaged); };
  auto bytes = custodian::decode_base64(record.ciphertext_base64);
  if (!bytes || bytes->size() > kMaxPolicyBytes) return damaged();
  auto policy = base::json::read_text<ProjectToolPermissionPolicy>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!policy || policy->contractVersion != kToolPermissionContract) return damaged();
  // The key names the project, so a record carrying another project was not
  // written for this key.
  if (policy->projectRef != project.projectRef) return damaged();
  // Hashes the record's own fields, not the caller's binding, so an intact record of another
  // binding passes here and is reported below as other_binding, which may be replaced, instead of
  // damaged, which may not.
  const bool revision_holds =
      policy->policyRevision == policy_revision(policy->accountRef, policy->deviceRef, policy->projectRef,
                                                policy->repositoryHandleId, policy->mode, policy->updatedAt);
  if (!revision_holds) return damaged();
  if (policy->accountRef != project.accountRef || policy->deviceRef != project.deviceRef ||
      policy->repositoryHandleId != project.repositoryHandleId) {
    return base::unexpected(PolicyRefusal::other_binding);
  }
  return std::move(policy).value();
}

Result<PolicyResolution> resolve_project_tool_permission(custodian::EncryptedStateCustodian& custodian,
                                                         const BoundZorvaProject& project) {
  const auto revision_for = [&](ProjectToolPermissionMode mode, std::string_view time_text) {
    return policy_revision(project.accountRef, project.deviceRef, project.projectRef, project.repositoryHandleId, mode,
                           time_text);
  };
  auto record = custodian.get(kPolicyNamespace, policy_key(project.projectRef));
  if (!record) {
    // Only a record known to be absent gets the default; any other custodian failure is returned,
    // since a stricter stored mode may exist.
    if (record.error() != CustodyError::RecordNotFound) return base::unexpected(E(E::CustodyUnavailable));
    const auto mode = ProjectToolPermissionMode::ask_every_time;
    // With a fixed time text in place of a clock reading, repeated calls for the same binding give
    // the same revision.
    return PolicyResolution{mode, revision_for(mode, kDefaultTimeText), false, false};
  }
  auto policy = decode_policy(*record, project);
  if (!policy) {
    const auto mode = ProjectToolPermissionMode::read_only;
    // The last two values are failClosed and replaceable; only a record of another binding sets
    // both.
    return PolicyResolution{mode, revision_for(mode, kFailClosedTimeText), true,
                            policy.error() == PolicyRefusal::other_binding};
  }
  return PolicyResolution{policy->mode, std::move(policy->policyRevision), false, false};
}

Result<PolicySetOutcome> set_project_tool_permission(custodian::EncryptedStateCustodian& custodian,
                                                     const BoundZorvaProject& project, ProjectToolPermissionMode mode) {
  auto resolved = resolve_project_tool_permission(custodian, project);
  if (!resolved) return base::unexpected(resolved.error());
  if (resolved->failClosed && !resolved->replaceable) return base::unexpected(E(E::RecordFailClosed));
  // A replaceable record is not this binding's policy: whatever it says is
  // not in force, so the requested mode is always written over it.
  if (!resolved->failClosed && resolved->mode == mode) {
    // Also covers a missing record: asking for ask_every_time then writes nothing and returns the
    // default's revision, with the changed flag false.
    return PolicySetOutcome{std::move(resolved->policyRevision), false, mode};
  }

  ProjectToolPermissionPolicy policy;
  policy.contractVersion = std::string(kToolPermissionContract);
  policy.accountRef = project.accountRef;
  policy.deviceRef = project.deviceRef;
  policy.projectRef = project.projectRef;
  policy.repositoryHandleId = project.repositoryHandleId;
  policy.mode = mode;
  policy.updatedAt = rfc3339::format_rfc3339_from_epoch_millis(base::now_epoch_millis());
  // Must follow the assignment of updatedAt, which is part of the hash.
  policy.policyRevision = policy_revision(policy.accountRef, policy.deviceRef, policy.projectRef,
                                          policy.repositoryHandleId, mode, policy.updatedAt);
  const std::string text = base::json::to_json(policy);
  // decode_policy applies the same limit, so a larger record would be stored only to read back as
  // damaged, and later sets would be refused.
  if (text.size() > kMaxPolicyBytes) return base::unexpected(E(E::CustodyUnavailable));

  const std::string key = policy_key(project.projectRef);
  const auto revision = custodian.next_revision(kPolicyNamespace, key, 0);
  if (!revision) return base::unexpected(E(E::CustodyUnavailable));
  const auto record = custodian::EncryptedStoreRecord::for_payload(kPolicyNamespace, key, text, *revision);
  if (!custodian.put(record)) return base::unexpected(E(E::CustodyUnavailable));
  return PolicySetOutcome{std::move(policy.policyRevision), true, mode};
}

}  // namespace broker::project_policy
