/*
 * Decides under which identity an agent session may run, reads the session's purpose and native
 * create controls from JSON, and tests whether a plan worktree's folder may be used. The JSON
 * readers return the error text of the first check that fails; a "feature" control also carries a
 * feature value, which has a reader of its own here. The identity and worktree checks answer with
 * none and give no reason. Nothing here changes the broker state or takes a lock.
 */
#include "broker/core/session_types.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "broker/core/runtime_state.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"

namespace broker::session_types {

base::Expected<HostSessionPurpose, std::string> purpose_from_json_text(std::string_view text) {
  return base::json::read_text<HostSessionPurpose>(text);
}

base::Expected<HostSessionPurpose, std::string> purpose_from_json(const nlohmann::json& value) {
  return base::json::read<HostSessionPurpose>(value);
}

// With a set-up for account a1 and device d1 and a shell session for a1, d1 and plan workspace w1,
// execution gets a1, d1, w1, while planning gets a1, d1 and no workspace. Without a shell session
// execution gets none, but planning still gets a1, d1. A shell session for account a2 leaves every
// purpose with none.
std::optional<HostBrokerIdentity> HostBrokerIdentity::from_runtime(const commands::BrokerRuntimeState& state,
                                                                   HostSessionPurpose purpose) {
  if (!state.repository_setup_context) return std::nullopt;
  const auto& setup = *state.repository_setup_context;
  const auto& shell = state.shell_context;
  const bool shell_matches = shell && shell->account_ref == setup.account_ref && shell->device_ref == setup.device_ref;

  // Returns before the lane check below, so a lane in progress does not keep execution from its
  // identity.
  if (purpose == HostSessionPurpose::workspace_execution) {
    if (!shell_matches) return std::nullopt;
    return HostBrokerIdentity{shell->account_ref, shell->device_ref, shell->plan_workspace_ref};
  }
  // While a local-execution lane runs, planning and defect work get no
  // identity of their own.
  if (state.active_lane) return std::nullopt;
  // An absent shell session is accepted here; only one bound to another account or device refuses.
  if (shell && !shell_matches) return std::nullopt;
  return HostBrokerIdentity{setup.account_ref, setup.device_ref, std::nullopt};
}

namespace {

// These lists serve only the unknown-variant errors; the accepted names are compared one by one in
// the readers, so a new form must be added in both places.
constexpr std::array<std::string_view, 2> kFeatureForms = {"Bool", "Choice"};
constexpr std::array<std::string_view, 3> kControlKinds = {"mode", "effort", "feature"};
constexpr std::string_view kFeatureExpected = "enum HostNativeFeatureValue";

}  // namespace

base::Expected<HostNativeFeatureValue, std::string> json_read(base::json::Tag<HostNativeFeatureValue>,
                                                              const nlohmann::json& j) {
  if (j.is_string()) {
    // A bare form name is a form without its value.
    const auto& name = j.get_ref<const std::string&>();
    if (name == "Bool" || name == "Choice") {
      return base::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    }
    return base::unexpected(base::json::unknown_variant(name, kFeatureForms));
  }
  if (!j.is_object()) return base::unexpected(base::json::invalid_type(j, kFeatureExpected));
  const auto& members = j.get_ref<const nlohmann::json::object_t&>();
  // Refuses an empty object as well as one with both forms, so the first member read below is the
  // only one.
  if (members.size() != 1) {
    return base::unexpected(std::string("invalid value: map, expected map with a single key"));
  }
  const auto& [form, value] = *members.begin();
  HostNativeFeatureValue out;
  if (form == "Bool") {
    auto flag = base::json::read<bool>(value);
    if (!flag) return base::unexpected(std::move(flag).error());
    out.value = *flag;
  } else if (form == "Choice") {
    auto text = base::json::read<std::string>(value);
    if (!text) return base::unexpected(std::move(text).error());
    out.value = std::move(*text);
  } else {
    return base::unexpected(base::json::unknown_variant(form, kFeatureForms));
  }
  return out;
}

base::Expected<HostNativeCreateControl, std::string> json_read(base::json::Tag<HostNativeCreateControl>,
                                                               const nlohmann::json& j) {
  if (!j.is_object()) {
    return base::unexpected(base::json::invalid_type(j, "internally tagged enum HostNativeCreateControl"));
  }
  // Works on a copy, since the tag has to come out: each form refuses members other than its own
  // and would reject "kind". So {"kind":"mode","value":"x"} is read as a Mode from {"value":"x"}.
  auto rest = j;
  auto tag = rest.find("kind");
  if (tag == rest.end()) return base::unexpected(base::json::missing_field("kind"));
  auto kind = base::json::read<std::string>(*tag);
  if (!kind) return base::unexpected(std::move(kind).error());
  // The kind was read into a string of its own before this, as erasing ends the iterator.
  rest.erase(tag);

  // Each form's read has its own result type, so a generic lambda wraps the value in the control
  // or passes the error text on unchanged.
  const auto as_control = [](auto form) -> base::Expected<HostNativeCreateControl, std::string> {
    if (!form) return base::unexpected(std::move(form).error());
    return HostNativeCreateControl{std::move(*form)};
  };
  if (*kind == "mode") return as_control(base::json::read<HostNativeCreateControl::Mode>(rest));
  if (*kind == "effort") return as_control(base::json::read<HostNativeCreateControl::Effort>(rest));
  if (*kind == "feature") return as_control(base::json::read<HostNativeCreateControl::Feature>(rest));
  return base::unexpected(base::json::unknown_variant(*kind, kControlKinds));
}

std::optional<std::filesystem::path> verified_worktree_path(const plan_worktree::PlanWorktreeRecordV1& record) {
  using plan_worktree::PlanWorktreeLifecycle;
  // The checks on the record alone come first, so the file system is asked only about a record
  // that has passed them.
  if (record.lifecycle != PlanWorktreeLifecycle::ready) return std::nullopt;
  const auto& publication = record.sourcePublication;
  // A publication of another snapshot than the accepted one counts the same as no publication.
  if (!publication || publication->repositorySnapshotId != record.acceptedSource.snapshotReference) {
    return std::nullopt;
  }
  const auto& physical = record.physical;
  if (!physical.catalogWorkspaceId || physical.catalogWorkspaceId->empty()) return std::nullopt;
  if (!physical.worktreePath) return std::nullopt;
  // A stored text with a NUL in it would name a shorter path.
  if (physical.worktreePath->find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // An empty path fails here too, as stat finds nothing under it. The answer holds for the moment
  // of the call; the folder can still vanish afterwards.
  if (::stat(physical.worktreePath->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::filesystem::path(*physical.worktreePath);
}

}  // namespace broker::session_types
