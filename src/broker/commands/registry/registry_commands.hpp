#pragma once
// The commands that read and change the executable allow-list: each is one
// call of its service function on a thread of the blocking pool
// (on_blocking_pool), where the dispatcher hands it.

#include <functional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/executables/registry.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

base::Expected<std::vector<std::string>, BrokerCommandFailure> registry_list_command(
    std::reference_wrapper<platform::shell::Shell> app);

base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure> executable_register_command(
    std::reference_wrapper<platform::shell::Shell> app, registry::RegisterExecutableRequest request);

base::Expected<void, BrokerCommandFailure> registry_remove_command(std::reference_wrapper<platform::shell::Shell> app,
                                                                   std::string entry_id);

base::Expected<void, BrokerCommandFailure> associate_harness_command(std::reference_wrapper<platform::shell::Shell> app,
                                                                     registry::HarnessAssociationRequest request);

}  // namespace broker::commands

namespace broker::commands::service {

// The service functions of the executable allow-list. Listing needs a shell
// session context; the three changing functions need the host broker
// identity, change a copy of the registry, save the user-approved entries of
// its account and device, and only then make the copy live. Register and
// associate hash the program file with the mutex released and commit under
// it once the entry and the file are still the ones hashed.
base::Expected<std::vector<std::string>, BrokerCommandFailure> registry_list(BrokerStateMutex& mutex);
// Refuses the shipped ids and the source "bundled" ("registry_entry_invalid").
base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure> executable_register(
    BrokerStateMutex& mutex, const registry::RegisterExecutableRequest& request);
base::Expected<void, BrokerCommandFailure> registry_remove(BrokerStateMutex& mutex, const std::string& entry_id);
base::Expected<void, BrokerCommandFailure> associate_harness(BrokerStateMutex& mutex,
                                                             const registry::HarnessAssociationRequest& request);

}  // namespace broker::commands::service
