// The admissions of local execution retained for their plans.

#include <utility>

#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/core/service.hpp"
#include "broker/local_execution/local_execution.hpp"

namespace broker::commands::service {

namespace le = broker::local_execution;

// Refuses a binding that fails its own validation before taking the lock, then compares and stores
// it under one hold of that lock, so the session cannot change between the comparison and the
// store.
base::Expected<le::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_admission_retain(
    BrokerStateMutex& mutex, const le::ZorvaLocalExecutionBindingV1& binding) {
  if (auto valid = binding.validate(); !valid)
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::BindingInvalid)));
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  // Both must match: a binding for the right account on another device is refused, as is the
  // reverse.
  if (binding.accountId != context->account_ref || binding.deviceId != context->device_ref) {
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::AdmissionMismatch)));
  }
  if (auto kept = (*guard)->retained_admissions.retain(binding); !kept) {
    return base::unexpected(BrokerCommandFailure(kept.error()));
  }
  return binding;
}

// Looks the plan up with the session's account and device as well as its id, so knowing a plan id
// alone is not enough to get a binding.
base::Expected<le::ZorvaLocalExecutionBindingV1, BrokerCommandFailure> local_execution_prepare(
    BrokerStateMutex& mutex, const std::string& plan_id) {
  // The same bounds as in the prepare command, repeated because this function can be called on its
  // own: 128 bytes pass, 129 do not.
  if (plan_id.empty() || plan_id.size() > 128) {
    return base::unexpected(BrokerCommandFailure(le::LocalExecutionError(le::LocalExecutionError::BindingInvalid)));
  }
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto context = require_context(**guard);
  if (!context) return base::unexpected(std::move(context).error());
  auto binding = (*guard)->retained_admissions.get_by_plan(plan_id, context->account_ref, context->device_ref);
  if (!binding) return base::unexpected(BrokerCommandFailure(binding.error()));
  return std::move(*binding);
}

}  // namespace broker::commands::service
