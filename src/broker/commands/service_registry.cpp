// The service functions of the executable allow-list commands (declared in
// service.hpp).

#include <type_traits>
#include <utility>

#include "broker/commands/service.hpp"
#include "broker/session_types.hpp"

namespace broker::commands::service {

namespace {

// Applies `change` to a copy of the live registry, saves the user-approved
// entries for the account and device of the host broker identity, and only
// then makes the copy live: a failure at any step leaves the live registry
// and the stored document as they were.
template <class Change>
auto change_registry(BrokerStateMutex& mutex, Change change)
    -> base::Expected<typename std::invoke_result_t<Change&, registry::ExecutableRegistry&>::value_type,
                      BrokerCommandFailure> {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;
  using session_types::HostSessionPurpose;
  const auto purpose =
      state.shell_context ? HostSessionPurpose::workspace_execution : HostSessionPurpose::product_planning;
  const auto identity = session_types::HostBrokerIdentity::from_runtime(state, purpose);
  if (!identity) return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));

  registry::ExecutableRegistry copy = state.registry.clone();
  auto changed = change(copy);
  if (!changed) return base::unexpected(BrokerCommandFailure(changed.error()));
  if (auto saved = copy.save_configured(*state.custodian, identity->account_ref, identity->device_ref);
      !saved) {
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
  return change_registry(mutex, [&](registry::ExecutableRegistry& copy) {
    return copy.register_executable(request);
  });
}

base::Expected<void, BrokerCommandFailure> registry_remove(BrokerStateMutex& mutex,
                                                           const std::string& entry_id) {
  return change_registry(mutex, [&](registry::ExecutableRegistry& copy) { return copy.remove(entry_id); });
}

base::Expected<void, BrokerCommandFailure> associate_harness(BrokerStateMutex& mutex,
                                                             const registry::HarnessAssociationRequest& request) {
  return change_registry(mutex, [&](registry::ExecutableRegistry& copy) {
    return copy.associate_harness_kind(request.entryId, request.kind);
  });
}

}  // namespace broker::commands::service
