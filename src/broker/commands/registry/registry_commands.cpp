/*
 * Hands the four allow-list commands to their service functions through run_broker_job_here.
 * Nothing here locks the broker state: the service functions take the mutex themselves, and
 * register and associate take it again after hashing, so a job has to pass it on unlocked.
 */
#include "broker/commands/registry/registry_commands.hpp"

#include <utility>

#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands {

base::Expected<std::vector<std::string>, BrokerCommandFailure> registry_list_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  return run_broker_job_here(app.get(), [](BrokerStateMutex& state) { return service::registry_list(state); });
}

base::Expected<registry::RegisterExecutableReport, BrokerCommandFailure> executable_register_command(
    std::reference_wrapper<platform::shell::Shell> app, registry::RegisterExecutableRequest request) {
  // The job borrows the request from this frame, which works because the result is returned only
  // once the job has run; a job queued for later would need its own copy.
  return run_broker_job_here(
      app.get(), [&request](BrokerStateMutex& state) { return service::executable_register(state, request); });
}

base::Expected<void, BrokerCommandFailure> registry_remove_command(std::reference_wrapper<platform::shell::Shell> app,
                                                                   std::string entry_id) {
  return run_broker_job_here(
      app.get(), [&entry_id](BrokerStateMutex& state) { return service::registry_remove(state, entry_id); });
}

base::Expected<void, BrokerCommandFailure> associate_harness_command(std::reference_wrapper<platform::shell::Shell> app,
                                                                     registry::HarnessAssociationRequest request) {
  // associate_harness can read the request in several rounds, so it has to stay unchanged until
  // the job ends.
  return run_broker_job_here(
      app.get(), [&request](BrokerStateMutex& state) { return service::associate_harness(state, request); });
}

}  // namespace broker::commands
