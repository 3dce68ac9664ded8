#pragma once
// Each connected project's tool-permission mode: how much the agents working
// on it may do without asking. One encrypted policy record per project
// reference in the custodian's "account" namespace; a project without one is
// in "ask_every_time", a record that cannot be trusted for the project as it
// is bound now puts it in "read_only" (fail-closed).
//
// Everything here is synchronous and runs under the broker state lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/state/custodian.hpp"

namespace broker::project_policy {

inline constexpr std::string_view kToolPermissionContract = "zorva-local.tool-permission.v1";
inline constexpr std::string_view kPolicyKeyPrefix = "tool-permission-policy:";
inline constexpr std::string_view kPolicyNamespace = "account";
inline constexpr std::size_t kMaxPolicyBytes = 8192;
inline constexpr std::size_t kMaxProjectRefBytes = 256;
// Time texts of the two resolutions that have no stored policy behind them.
inline constexpr std::string_view kDefaultTimeText = "default";
inline constexpr std::string_view kFailClosedTimeText = "fail_closed";

enum class ProjectToolPermissionMode : std::uint8_t { read_only, ask_every_time, full_access };

constexpr auto json_enum(base::json::Tag<ProjectToolPermissionMode>) {
  return base::json::enumeration<ProjectToolPermissionMode>("ProjectToolPermissionMode")
      .value(ProjectToolPermissionMode::read_only, "read_only")
      .value(ProjectToolPermissionMode::ask_every_time, "ask_every_time")
      .value(ProjectToolPermissionMode::full_access, "full_access");
}

std::string_view mode_text(ProjectToolPermissionMode mode) noexcept;
// Exactly one of the three texts, byte for byte.
std::optional<ProjectToolPermissionMode> parse_mode(std::string_view text) noexcept;

// The stored record: compact JSON, members in this order, all required.
struct ProjectToolPermissionPolicy {
  std::string contractVersion;
  std::string accountRef;
  std::string deviceRef;
  std::string projectRef;
  std::string repositoryHandleId;
  ProjectToolPermissionMode mode = ProjectToolPermissionMode::ask_every_time;
  std::string policyRevision;
  std::string updatedAt;
};
constexpr auto json_record(base::json::Tag<ProjectToolPermissionPolicy>) {
  using P = ProjectToolPermissionPolicy;
  return base::json::record<P>("ProjectToolPermissionPolicy")
      .field("contractVersion", &P::contractVersion)
      .field("accountRef", &P::accountRef)
      .field("deviceRef", &P::deviceRef)
      .field("projectRef", &P::projectRef)
      .field("repositoryHandleId", &P::repositoryHandleId)
      .field("mode", &P::mode)
      .field("policyRevision", &P::policyRevision)
      .field("updatedAt", &P::updatedAt)
      .no_array_form();
}

// The project as the commands act on it: the session's account and device,
// the project and handle as the page sent them, after the local checks.
struct BoundZorvaProject {
  std::string accountRef;
  std::string deviceRef;
  std::string projectRef;
  std::string repositoryHandleId;

  bool operator==(const BoundZorvaProject&) const = default;
};

struct ProjectToolPermissionErrorCodes {
  enum Value : std::uint8_t {
    ContextUnestablished,     // "project_tool_permission_context_unestablished"
    ContextMismatch,          // "project_tool_permission_context_mismatch"
    ProjectRefInvalid,        // "project_tool_permission_project_ref_invalid"
    RepositoryHandleInvalid,  // "project_tool_permission_repository_handle_invalid"
    RecordFailClosed,         // "project_tool_permission_record_fail_closed"
    CustodyUnavailable,       // "project_tool_permission_custody_unavailable"
  };
};
class ProjectToolPermissionError : public base::ErrorCode<ProjectToolPermissionError, ProjectToolPermissionErrorCodes> {
 public:
  using ErrorCode::ErrorCode;

  std::string_view code() const noexcept;
};

template <class T>
using Result = base::Expected<T, ProjectToolPermissionError>;

// "repo_" followed by 32 characters of 0-9 and a-f.
bool valid_repository_handle_id(std::string_view text) noexcept;

// 1 to 256 bytes, no Unicode white space at either end, no byte below 0x20
// and no 0x7F.
bool valid_project_ref(std::string_view text) noexcept;

// The shell session context as far as the policy needs it.
struct SessionIdentity {
  std::string accountRef;
  std::string deviceRef;
};

// The local checks, first failing one decides: the project reference, the
// handle, an established session, and the handle's repository selection
// recorded for the session's account and device.
Result<BoundZorvaProject> resolve_local_bound_project(custodian::EncryptedStateCustodian& custodian,
                                                      const std::optional<SessionIdentity>& session,
                                                      std::string_view project_ref,
                                                      std::string_view repository_handle_id);

// "sha256:" + hex of the contract text followed by each part after one zero
// byte (account, device, project, handle, mode, time text).
std::string policy_revision(std::string_view account_ref, std::string_view device_ref, std::string_view project_ref,
                            std::string_view repository_handle_id, ProjectToolPermissionMode mode,
                            std::string_view time_text);

std::string policy_key(std::string_view project_ref);

// Why a stored record does not hold for the bound project.
enum class PolicyRefusal : std::uint8_t {
  // Not readable as a policy of this project, or its revision does not match
  // its content: nothing can tell what it was meant to say, so it is kept.
  damaged,
  // An intact policy of this project written under another account, device
  // or repository handle (a re-picked repository mints a new handle). It
  // still resolves fail-closed, but a set that passed the binding check may
  // replace it.
  other_binding,
};

base::Expected<ProjectToolPermissionPolicy, PolicyRefusal> decode_policy(const custodian::EncryptedStoreRecord& record,
                                                                         const BoundZorvaProject& project);

struct PolicyResolution {
  ProjectToolPermissionMode mode = ProjectToolPermissionMode::ask_every_time;
  std::string policyRevision;
  bool failClosed = false;
  // Fail-closed on an intact record of another binding.
  bool replaceable = false;
};

// Absent: "ask_every_time" over "default"; a refused record: "read_only" over
// "fail_closed"; otherwise the stored mode and revision. CustodyUnavailable
// for every custody failure but "record not found".
Result<PolicyResolution> resolve_project_tool_permission(custodian::EncryptedStateCustodian& custodian,
                                                         const BoundZorvaProject& project);

struct PolicySetOutcome {
  std::string policyRevision;
  bool changed = false;
  ProjectToolPermissionMode mode = ProjectToolPermissionMode::ask_every_time;
};

// Writes the mode unless it is already in force. RecordFailClosed for a
// damaged record; CustodyUnavailable when the record cannot be written.
Result<PolicySetOutcome> set_project_tool_permission(custodian::EncryptedStateCustodian& custodian,
                                                     const BoundZorvaProject& project, ProjectToolPermissionMode mode);

}  // namespace broker::project_policy
