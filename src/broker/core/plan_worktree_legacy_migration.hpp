#pragma once
// The one-time classification of an account and device's older plans, run by
// every bind that is about to work for a pair (shell session, repository
// set-up, acceptance).

#include <cstddef>
#include <string_view>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/state/custodian.hpp"

namespace broker::commands::service {

inline constexpr std::size_t kLegacyMigrationMaxBindings = 4096;

// Under the broker state mutex its caller holds: classifies every acceptance
// binding the pair already has as a plan that runs in the selected checkout,
// then stores the marker. With the marker stored it reads nothing else. A
// failure leaves no marker; the reason is the plan worktree or conversation
// store error's text.
base::Expected<void, BrokerCommandFailure> plan_worktree_legacy_migrate_locked(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref);

}  // namespace broker::commands::service
