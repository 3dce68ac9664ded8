// The service functions of the executable allow-list commands (declared in
// registry_commands.hpp).
//
// Registering and associating hash the program's whole file, which takes as
// long as the file is big. That happens with the broker state mutex released,
// on the request or on a copy of the entry; under the mutex again the command
// checks that what the hash stood for still holds (the entry is the one that
// was verified, the file the one that was hashed) and commits on a copy of
// the registry as it is then, so a change another command committed meanwhile
// is kept, not overwritten.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "broker/commands/registry/registry_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/core/session_types.hpp"

namespace broker::commands::service {

namespace {

using session_types::HostBrokerIdentity;

// The identity a registry change is saved for: the host broker identity of
// the bound shell session's purpose, or of product planning without one.
std::optional<HostBrokerIdentity> registry_change_identity(const BrokerRuntimeState& state) {
  using session_types::HostSessionPurpose;
  const auto purpose =
      state.shell_context ? HostSessionPurpose::workspace_execution : HostSessionPurpose::product_planning;
  return HostBrokerIdentity::from_runtime(state, purpose);
}

base::Unexpected<BrokerCommandFailure> registry_context_unestablished() {
  return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));
}

// Whether `now` saves where `asked` would: the same account and device. A
// change asked under one identity never lands in another's allow-list.
bool same_owner(const HostBrokerIdentity& asked, const HostBrokerIdentity& now) {
  return asked.account_ref == now.account_ref && asked.device_ref == now.device_ref;
}

// Applies `change` to a copy of the live registry, saves the user-approved
// entries for the account and device of the host broker identity, and only
// then makes the copy live: a failure at any step leaves the live registry
// and the stored document as they were. `asked`: the identity the command
// read before it let go of the mutex; when the one bound now is another
// (set-up was bound for another account or device meanwhile), nothing is
// changed. The caller holds the mutex.
template <class Change>
auto commit_registry_change(BrokerRuntimeState& state, Change change,
                            const std::optional<HostBrokerIdentity>& asked = std::nullopt)
    -> base::Expected<typename std::invoke_result_t<Change&, registry::ExecutableRegistry&>::value_type,
                      BrokerCommandFailure> {
  const auto identity = registry_change_identity(state);
  if (!identity) return registry_context_unestablished();
  if (asked && !same_owner(*asked, *identity)) return registry_context_unestablished();

  registry::ExecutableRegistry copy = state.registry.clone();
  auto changed = change(copy);
  if (!changed) return base::unexpected(BrokerCommandFailure(changed.error()));
  if (auto saved = copy.save_configured(*state.custodian, identity->account_ref, identity->device_ref); !saved) {
    return base::unexpected(BrokerCommandFailure(saved.error()));
  }
  state.registry = std::move(copy);
  if constexpr (std::is_void_v<typename decltype(changed)::value_type>) {
    return {};
  } else {
    return std::move(*changed);
  }
}

}  // namespace

base::Expected<std::vector<std::string>, BrokerCommandFailure> registry_list(BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (auto context = require_context(**guard); !context) return base::unexpected(std::move(context).error());
  return (*guard)->registry.entry_id_list();
}

base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure> executable_register(
    BrokerStateMutex& mutex, const registry::RegisterExecutableRequest& request) {
  std::shared_ptr<const executable_signing::SigningVerifier> verifier;
  std::optional<HostBrokerIdentity> asked;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    asked = registry_change_identity(**guard);
    if (!asked) return registry_context_unestablished();
    verifier = (*guard)->registry.verifier();
  }

  // The request alone decides what is hashed, so nothing here depends on the
  // registry; the commit below adds the entry to the registry as it is then.
  auto prepared = registry::prepare_registration(request, *verifier);
  if (!prepared) return base::unexpected(BrokerCommandFailure(prepared.error()));

  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  return commit_registry_change(
      **guard, [&](registry::ExecutableRegistry& copy) { return copy.commit_registration(*prepared); }, asked);
}

base::Expected<void, BrokerCommandFailure> registry_remove(BrokerStateMutex& mutex, const std::string& entry_id) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  return commit_registry_change(**guard, [&](registry::ExecutableRegistry& copy) { return copy.remove(entry_id); });
}

base::Expected<void, BrokerCommandFailure> associate_harness(BrokerStateMutex& mutex,
                                                             const registry::HarnessAssociationRequest& request) {
  // Each round verifies the entry as the registry held it at the round's
  // start. When another command replaced the entry before this one could
  // commit, that verification says nothing about the entry now, so the next
  // round verifies the new one: the association then answers as if it had
  // started after that change. Every further round needs yet another change
  // of this same entry committed meanwhile.
  for (;;) {
    registry::RegisteredExecutable verified_entry;
    std::shared_ptr<const executable_signing::SigningVerifier> verifier;
    std::optional<HostBrokerIdentity> asked;
    {
      auto guard = lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      const registry::ExecutableRegistry& live = (*guard)->registry;
      asked = registry_change_identity(**guard);
      if (!asked) return registry_context_unestablished();
      auto target = live.association_target(request.entryId);
      if (!target) return base::unexpected(BrokerCommandFailure(target.error()));
      verified_entry = **target;
      verifier = live.verifier();
    }

    const auto verification = registry::verify_registered(verified_entry, *verifier);

    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    const auto now = registry_change_identity(**guard);
    if (!now || !same_owner(*asked, *now)) return registry_context_unestablished();
    auto target = (*guard)->registry.association_target(request.entryId);
    if (!target) return base::unexpected(BrokerCommandFailure(target.error()));
    if (**target != verified_entry) continue;
    return commit_registry_change(
        **guard,
        [&](registry::ExecutableRegistry& copy) {
          return copy.associate_verified_kind(request.entryId, request.kind, verification);
        },
        asked);
  }
}

}  // namespace broker::commands::service
