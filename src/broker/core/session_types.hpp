#pragma once
// Small shared types that describe an agent session run on this computer:
// the identity it may run under, its purpose, and the native create controls
// the web front end sends with a session request (read only; nothing here
// writes them), and the test that yields a plan worktree's folder only when
// its record and its folder pass.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace broker::commands {
struct BrokerRuntimeState;
}
namespace broker::plan_worktree {
struct PlanWorktreeRecordV1;
}

namespace broker::session_types {

enum class HostSessionPurpose : std::uint8_t { product_planning, workspace_execution, defect_resolution };

constexpr auto json_enum(base::json::Tag<HostSessionPurpose>) {
  return base::json::enumeration<HostSessionPurpose>("HostSessionPurpose")
      .value(HostSessionPurpose::product_planning, "product_planning")
      .value(HostSessionPurpose::workspace_execution, "workspace_execution")
      .value(HostSessionPurpose::defect_resolution, "defect_resolution");
}

// Readers of a purpose: from JSON text (a JSON string, "\"product_planning\"")
// and from a parsed value. The texts are compared exactly.
base::Expected<HostSessionPurpose, std::string> purpose_from_json_text(std::string_view text);
base::Expected<HostSessionPurpose, std::string> purpose_from_json(const nlohmann::json& value);

// The identity under which a session may run.
struct HostBrokerIdentity {
  std::string account_ref;
  std::string device_ref;
  // Only for "workspace_execution".
  std::optional<std::string> plan_workspace_ref;

  bool operator==(const HostBrokerIdentity&) const = default;

  // The identity for `purpose` from the state's repository set-up context,
  // shell session context and active lane; none when they do not allow one
  // (each caller words its own failure). Pure: the caller holds the broker
  // state mutex.
  static std::optional<HostBrokerIdentity> from_runtime(const commands::BrokerRuntimeState& state,
                                                        HostSessionPurpose purpose);
};

// {"Bool": true|false} or {"Choice": text}: exactly one member, whose key
// (case-sensitive) names the form.
struct HostNativeFeatureValue {
  std::variant<bool, std::string> value;

  bool operator==(const HostNativeFeatureValue&) const = default;
};
base::Expected<HostNativeFeatureValue, std::string> json_read(base::json::Tag<HostNativeFeatureValue>,
                                                              const nlohmann::json& j);

// A JSON object tagged by "kind"; each form refuses members other than its
// own.
struct HostNativeCreateControl {
  struct Mode {
    std::string value;
    bool operator==(const Mode&) const = default;
  };
  struct Effort {
    std::string value;  // taken verbatim
    bool operator==(const Effort&) const = default;
  };
  struct Feature {
    std::string id;
    HostNativeFeatureValue value;
    bool operator==(const Feature&) const = default;
  };

  std::variant<Mode, Effort, Feature> control;

  bool operator==(const HostNativeCreateControl&) const = default;
};
base::Expected<HostNativeCreateControl, std::string> json_read(base::json::Tag<HostNativeCreateControl>,
                                                               const nlohmann::json& j);

constexpr auto json_record(base::json::Tag<HostNativeCreateControl::Mode>) {
  return base::json::record<HostNativeCreateControl::Mode>("Mode")
      .field("value", &HostNativeCreateControl::Mode::value)
      .described_as("struct variant HostNativeCreateControl::Mode")
      .no_array_form();
}
constexpr auto json_record(base::json::Tag<HostNativeCreateControl::Effort>) {
  return base::json::record<HostNativeCreateControl::Effort>("Effort")
      .field("value", &HostNativeCreateControl::Effort::value)
      .described_as("struct variant HostNativeCreateControl::Effort")
      .no_array_form();
}
constexpr auto json_record(base::json::Tag<HostNativeCreateControl::Feature>) {
  return base::json::record<HostNativeCreateControl::Feature>("Feature")
      .field("id", &HostNativeCreateControl::Feature::id)
      .field("value", &HostNativeCreateControl::Feature::value)
      .described_as("struct variant HostNativeCreateControl::Feature")
      .no_array_form();
}

// The worktree folder of a plan worktree record, as stored (not
// canonicalised), only when the record is "ready", its publication names the
// accepted source's snapshot, it names a non-empty catalog workspace and a
// worktree path, and that path is a directory (symbolic links followed).
// None otherwise, also when the folder's status cannot be read. One metadata
// call; the caller holds the broker state mutex.
std::optional<std::filesystem::path> verified_worktree_path(const plan_worktree::PlanWorktreeRecordV1& record);

}  // namespace broker::session_types
