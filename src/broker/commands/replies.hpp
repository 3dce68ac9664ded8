/*
 * Pairs each reply struct with what turns it into JSON: a constexpr json_record table of names and
 * member pointers, a json_enum table of texts, or a json_write function defined in the source
 * file. The tables are overloads on base::json::Tag of the type, so argument-dependent lookup can
 * find them only while they stay in the namespace of that type. A struct member is not written
 * until its table or writer names it too, so the two have to change together.
 */
#pragma once
// Reply records of the broker commands and the small enumerations written
// inside them. Each is written as one compact JSON object, members in the
// order declared here (base::json::Writer). Replies that nest records of a
// domain module (provider catalog and connections, browser session launch,
// execution preparation) are declared with that module.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace broker::commands {

// Readiness of one component, from best to worst.
enum class ReadinessStatus : std::uint8_t { ready, setup_required, unavailable };

// The written text is listed apart from the enumerator, so renaming an enumerator leaves the
// replies as they were, while changing a text here changes what readers receive.
constexpr auto json_enum(base::json::Tag<ReadinessStatus>) {
  return base::json::enumeration<ReadinessStatus>("ReadinessStatus")
      .value(ReadinessStatus::ready, "ready")
      .value(ReadinessStatus::setup_required, "setup_required")
      .value(ReadinessStatus::unavailable, "unavailable");
}

// Written as a bare text where a reasoning effort goes to the sidecar host.
enum class SessionReasoningEffort : std::uint8_t { none, minimal, low, medium, high, xhigh, max };

constexpr auto json_enum(base::json::Tag<SessionReasoningEffort>) {
  // All seven efforts are listed; one added to the enum needs its own value line here to have a
  // text.
  return base::json::enumeration<SessionReasoningEffort>("SessionReasoningEffort")
      .value(SessionReasoningEffort::none, "none")
      .value(SessionReasoningEffort::minimal, "minimal")
      .value(SessionReasoningEffort::low, "low")
      .value(SessionReasoningEffort::medium, "medium")
      .value(SessionReasoningEffort::high, "high")
      .value(SessionReasoningEffort::xhigh, "xhigh")
      .value(SessionReasoningEffort::max, "max");
}

// {"status": ..., "reasonCode": ...}; `reasonCode` is left out when absent.
struct LocalReadinessComponent {
  // A component starts out as ready, so the code that fills a report has to set the status of each
  // part that is not; a forgotten one reads as healthy.
  ReadinessStatus status = ReadinessStatus::ready;
  std::optional<std::string> reasonCode;
};
// Written by hand because an absent reasonCode drops the key, whereas a json_record table keeps
// the key of an empty optional and writes null, as defaultRoute below shows.
void json_write(base::json::Writer& w, const LocalReadinessComponent& component);

struct LocalReadinessReport {
  std::string contractVersion;
  // Stored, not derived: nothing here computes it from the four components, so whoever fills the
  // report has to keep it in step with them. With custody unavailable and this left at its
  // default, the reply would still say ready overall.
  ReadinessStatus overall = ReadinessStatus::ready;
  LocalReadinessComponent broker;
  LocalReadinessComponent custody;
  LocalReadinessComponent browser;
  LocalReadinessComponent agentHost;
};
void json_write(base::json::Writer& w, const LocalReadinessReport& report);

struct RevokeReport {
  // Kept separately from the list of ids; neither the struct nor its table makes the two agree.
  std::uint64_t count = 0;
  std::vector<std::string> revokedGrantIds;
};
constexpr auto json_record(base::json::Tag<RevokeReport>) {
  return base::json::record<RevokeReport>("RevokeReport")
      .field("count", &RevokeReport::count)
      .field("revokedGrantIds", &RevokeReport::revokedGrantIds);
}

struct ProviderMutationReport {
  // False until the code that made the change sets it, so a default report never claims a
  // connection.
  bool connected = false;
};
constexpr auto json_record(base::json::Tag<ProviderMutationReport>) {
  return base::json::record<ProviderMutationReport>("ProviderMutationReport")
      .field("connected", &ProviderMutationReport::connected);
}

// `projectionJson` is a JSON document carried as a string.
struct LocalRepositoryViewLoadReport {
  std::string contractVersion;
  // Because it is written as a string, its quotes are escaped and the reader parses twice: the
  // document {"a":1} arrives as "{\"a\":1}".
  std::string projectionJson;
};
constexpr auto json_record(base::json::Tag<LocalRepositoryViewLoadReport>) {
  return base::json::record<LocalRepositoryViewLoadReport>("LocalRepositoryViewLoadReport")
      .field("contractVersion", &LocalRepositoryViewLoadReport::contractVersion)
      .field("projectionJson", &LocalRepositoryViewLoadReport::projectionJson);
}

// Same shape as the repository view reply, but a type of its own with its own table, so a member
// added to one does not appear in the other. Its projectionJson needs the same second parse.
struct LocalSystemMapLoadReport {
  std::string contractVersion;
  std::string projectionJson;
};
constexpr auto json_record(base::json::Tag<LocalSystemMapLoadReport>) {
  return base::json::record<LocalSystemMapLoadReport>("LocalSystemMapLoadReport")
      .field("contractVersion", &LocalSystemMapLoadReport::contractVersion)
      .field("projectionJson", &LocalSystemMapLoadReport::projectionJson);
}

// Always {"status":"bound"}.
struct RepositorySetupBindReport {};
// The struct has no members for a table to point at, so its fixed status comes from a hand-written
// function.
void json_write(base::json::Writer& w, const RepositorySetupBindReport& report);

struct ShellSessionBindReport {
  // Both counts start at zero, so a bind that ended nothing still writes both members, as 0.
  std::uint64_t revokedGrants = 0;
  std::uint64_t browserSessionsClosed = 0;
};
constexpr auto json_record(base::json::Tag<ShellSessionBindReport>) {
  return base::json::record<ShellSessionBindReport>("ShellSessionBindReport")
      .field("revokedGrants", &ShellSessionBindReport::revokedGrants)
      .field("browserSessionsClosed", &ShellSessionBindReport::browserSessionsClosed);
}

struct SidecarSpawnReport {
  // Zero means that no process id was filled in; a spawned child never has it.
  std::uint32_t pid = 0;
};
constexpr auto json_record(base::json::Tag<SidecarSpawnReport>) {
  return base::json::record<SidecarSpawnReport>("SidecarSpawnReport").field("pid", &SidecarSpawnReport::pid);
}

// Always {"status":"rotated"}.
struct LocalExecutionRotateDeviceResult {};
void json_write(base::json::Writer& w, const LocalExecutionRotateDeviceResult& result);

struct HarnessAddReport {
  std::string entryId;
};
// Even a single id is wrapped in an object, which leaves room for further members without changing
// the kind of value the reader gets.
constexpr auto json_record(base::json::Tag<HarnessAddReport>) {
  return base::json::record<HarnessAddReport>("HarnessAddReport").field("entryId", &HarnessAddReport::entryId);
}

struct ProjectToolPermissionResolution {
  std::string contractVersion;
  std::string projectRef;
  std::string mode;
  std::string policyRevision;
  // The default is the permissive reading, so a resolution that did fail closed has to set this
  // explicitly.
  bool failClosed = false;
};
constexpr auto json_record(base::json::Tag<ProjectToolPermissionResolution>) {
  return base::json::record<ProjectToolPermissionResolution>("ProjectToolPermissionResolution")
      .field("contractVersion", &ProjectToolPermissionResolution::contractVersion)
      .field("projectRef", &ProjectToolPermissionResolution::projectRef)
      .field("mode", &ProjectToolPermissionResolution::mode)
      .field("policyRevision", &ProjectToolPermissionResolution::policyRevision)
      .field("failClosed", &ProjectToolPermissionResolution::failClosed);
}

// Like the resolution, with `changed` and `revokedGrantCount` in place of
// `failClosed`.
struct ProjectToolPermissionSetResult {
  std::string contractVersion;
  std::string projectRef;
  std::string mode;
  std::string policyRevision;
  bool changed = false;
  std::uint64_t revokedGrantCount = 0;
};
constexpr auto json_record(base::json::Tag<ProjectToolPermissionSetResult>) {
  // The field calls fix the order of the members in the reply, so they follow the struct; swapping
  // two of them changes the written text.
  return base::json::record<ProjectToolPermissionSetResult>("ProjectToolPermissionSetResult")
      .field("contractVersion", &ProjectToolPermissionSetResult::contractVersion)
      .field("projectRef", &ProjectToolPermissionSetResult::projectRef)
      .field("mode", &ProjectToolPermissionSetResult::mode)
      .field("policyRevision", &ProjectToolPermissionSetResult::policyRevision)
      .field("changed", &ProjectToolPermissionSetResult::changed)
      .field("revokedGrantCount", &ProjectToolPermissionSetResult::revokedGrantCount);
}

// `defaultRoute` is written as null when absent.
struct ProviderDefaultLoadReport {
  std::string contractVersion;
  std::optional<std::string> defaultRoute;
};
constexpr auto json_record(base::json::Tag<ProviderDefaultLoadReport>) {
  // An absent route keeps its key: the reply ends in "defaultRoute":null, so a reader can tell
  // that no default is set from a reply that lacks the member.
  return base::json::record<ProviderDefaultLoadReport>("ProviderDefaultLoadReport")
      .field("contractVersion", &ProviderDefaultLoadReport::contractVersion)
      .field("defaultRoute", &ProviderDefaultLoadReport::defaultRoute);
}

}  // namespace broker::commands
