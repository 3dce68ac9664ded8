#pragma once
// Plans accepted before plan worktrees existed: their classification as
// plans that run in the repository's selected checkout, and the marker that
// the one-time classification of an account and device has run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"

namespace broker::plan_worktree {

// ---------------------------------------------------------------------------
// Legacy classification: plans accepted before plan worktrees existed run in
// the repository's selected checkout. The first bind of an account and device
// classifies every acceptance it already has once, then stores a marker;
// acceptances bound later are never classified.

inline constexpr std::string_view kLegacyContract = "zorva-plan-worktree-legacy.v1";
inline constexpr std::string_view kLegacyMarkerContract = "zorva-plan-worktree-legacy-migration.v1";
inline constexpr std::string_view kLegacyMarkerKeyPrefix = "plan-worktree-legacy-migration:v1:";

enum class LegacyPlanWorktreeKind : std::uint8_t { legacy_selected_checkout, superseded_by_plan_worktree };
constexpr auto json_enum(base::json::Tag<LegacyPlanWorktreeKind>) {
  using K = LegacyPlanWorktreeKind;
  return base::json::enumeration<K>("LegacyPlanWorktreeKind")
      .value(K::legacy_selected_checkout, "legacy_selected_checkout")
      .value(K::superseded_by_plan_worktree, "superseded_by_plan_worktree");
}
base::Expected<LegacyPlanWorktreeKind, std::string> json_read(base::json::Tag<LegacyPlanWorktreeKind>,
                                                              const nlohmann::json& j);

struct LegacyPlanWorktreeClassificationV1 {
  std::string contractVersion{kLegacyContract};
  std::string accountRef;
  std::string deviceRef;
  std::string repositoryHandleId;
  std::string planWorkspaceId;
  std::string acceptedRevisionId;
  LegacyPlanWorktreeKind kind = LegacyPlanWorktreeKind::legacy_selected_checkout;
  std::string classifiedAt;

  Result<void> validate() const;
  bool operator==(const LegacyPlanWorktreeClassificationV1&) const = default;
};
constexpr auto json_record(base::json::Tag<LegacyPlanWorktreeClassificationV1>) {
  using C = LegacyPlanWorktreeClassificationV1;
  return base::json::record<C>("LegacyPlanWorktreeClassificationV1")
      .field("contractVersion", &C::contractVersion)
      .field("accountRef", &C::accountRef)
      .field("deviceRef", &C::deviceRef)
      .field("repositoryHandleId", &C::repositoryHandleId)
      .field("planWorkspaceId", &C::planWorkspaceId)
      .field("acceptedRevisionId", &C::acceptedRevisionId)
      .field("kind", &C::kind)
      .field("classifiedAt", &C::classifiedAt);
}

// The migration marker of one account and device; only its presence is read.
struct Marker {
  std::string contractVersion{kLegacyMarkerContract};
  std::string accountRef;
  std::string deviceRef;
  std::uint32_t classifiedCount = 0;
  std::string completedAt;
  bool operator==(const Marker&) const = default;
};
constexpr auto json_record(base::json::Tag<Marker>) {
  return base::json::record<Marker>("Marker")
      .field("contractVersion", &Marker::contractVersion)
      .field("accountRef", &Marker::accountRef)
      .field("deviceRef", &Marker::deviceRef)
      .field("classifiedCount", &Marker::classifiedCount)
      .field("completedAt", &Marker::completedAt);
}

// "plan-worktree-legacy:v1:" + scoped identity (account, device, repository,
// plan workspace) + ":" + accepted revision.
std::string legacy_classification_key(std::string_view account_ref, std::string_view device_ref,
                                      std::string_view repository_handle_id, std::string_view plan_workspace_id,
                                      std::string_view accepted_revision_id);
// "plan-worktree-legacy-migration:v1:" + account + ":" + device, in clear.
std::string legacy_marker_key(std::string_view account_ref, std::string_view device_ref);

// Whether the marker of the account and device is stored.
Result<bool> legacy_migration_complete(Custodian& custodian, std::string_view account_ref, std::string_view device_ref);
// Validates, then writes under its key (revision 0, then +1).
Result<void> store_legacy_classification(Custodian& custodian,
                                         const LegacyPlanWorktreeClassificationV1& classification);
// The validated classification, none when nothing is stored.
Result<std::optional<LegacyPlanWorktreeClassificationV1>> load_legacy_classification(
    Custodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view plan_workspace_id, std::string_view accepted_revision_id);
Result<void> mark_legacy_migration_complete(Custodian& custodian, std::string_view account_ref,
                                            std::string_view device_ref, std::uint32_t classified_count,
                                            std::string_view completed_at);

}  // namespace broker::plan_worktree
