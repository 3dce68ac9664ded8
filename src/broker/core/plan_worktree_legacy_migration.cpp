/*
 * Records the acceptance bindings an account and device already have as plans of the selected
 * checkout, then stores a marker that lets later runs return early. The order makes an interrupted
 * run repeatable: marker check, bounded enumeration, one stored classification per binding, marker
 * last. No lock is taken here.
 */
#include "broker/core/plan_worktree_legacy_migration.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "base/time.hpp"
#include "broker/conversations/conversation_store_bindings.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"

namespace broker::commands::service {

base::Expected<void, BrokerCommandFailure> plan_worktree_legacy_migrate_locked(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref) {
  namespace pw = plan_worktree;
  auto done = pw::legacy_migration_complete(custodian, account_ref, device_ref);
  // `!done` means the marker could not be read, while `*done` is the answer itself, so a failed
  // read is never taken for "not migrated yet".
  if (!done) return base::unexpected(BrokerCommandFailure(done.error()));
  if (*done) return {};

  auto bindings = conversation_store::enumerate_acceptance_bindings(custodian, account_ref, device_ref,
                                                                    kLegacyMigrationMaxBindings);
  if (!bindings) return base::unexpected(BrokerCommandFailure::of(bindings.error().text()));

  // One time for the whole run: every classification and the marker carry it.
  const std::string now = rfc3339::now_text();
  std::uint32_t classified = 0;
  for (const auto& binding : *bindings) {
    pw::LegacyPlanWorktreeClassificationV1 classification;
    classification.accountRef = std::string(account_ref);
    classification.deviceRef = std::string(device_ref);
    classification.repositoryHandleId = binding.repository_handle_id;
    classification.planWorkspaceId = binding.plan_workspace_id;
    classification.acceptedRevisionId = binding.accepted_revision_id;
    classification.kind = pw::LegacyPlanWorktreeKind::legacy_selected_checkout;
    classification.classifiedAt = now;
    // A failure leaves no marker: the next bind classifies everything again
    // under the same keys.
    if (auto stored = pw::store_legacy_classification(custodian, classification); !stored) {
      return base::unexpected(BrokerCommandFailure(stored.error()));
    }
    // Stops at the 32-bit maximum instead of wrapping round to 0.
    if (classified != std::numeric_limits<std::uint32_t>::max()) ++classified;
  }
  // Must follow the loop, since a stored marker makes later runs skip whatever is still
  // unclassified. A pair without bindings is marked too, with a count of 0.
  if (auto marked = pw::mark_legacy_migration_complete(custodian, account_ref, device_ref, classified, now); !marked) {
    return base::unexpected(BrokerCommandFailure(marked.error()));
  }
  return {};
}

}  // namespace broker::commands::service
