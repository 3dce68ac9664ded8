/*
 * Gives local execution its control-plane credential, sends pending receipts, checks project
 * bindings and rotates the device identifier. The outbox pass copies the pending receipts out
 * under the broker lock, sends them one by one without it, and takes the lock again to apply each
 * answer. The binding check compares the signed-in device, the broker identity and the control
 * plane's answer. Rotation resolves a credential first and then changes the stored rotations under
 * the operation lock and the process lock, in that order.
 */
#include "broker/commands/local_execution_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "broker/commands/runner.hpp"
#include "broker/commands/service.hpp"
#include "broker/local_execution.hpp"

namespace broker::commands {

namespace {

namespace le = broker::local_execution;
using auth::runtime::ControlPlaneCredential;

constexpr std::string_view kAdmissionUnavailable = "local_execution_admission_unavailable";

// What the load step of a pass hands on.
struct PassLoad {
  // Account and device are kept with the receipts, so that answers are applied to the outbox they
  // were loaded from even if the session changes during the pass.
  std::string account_ref;
  std::string device_ref;
  std::vector<le::ZorvaLocalExecutionReceiptV1> pending;
};

}  // namespace

boost::asio::awaitable<base::Expected<ControlPlaneCredential, BrokerCommandFailure>>
live_native_execution_credentials(auth::runtime::NativeAuthRuntime& auth) {
  // The session is resolved as every control-plane request resolves it: a
  // session due for refresh is refreshed first.
  auto credential = co_await auth.control_plane_credential();
  // The underlying error is dropped for one fixed reason, so callers need to handle a single case.
  if (!credential) co_return base::unexpected(BrokerCommandFailure::of(kAdmissionUnavailable));
  co_return std::move(credential).value();
}

boost::asio::awaitable<bool> verify_project_repository_binding(platform::shell::Shell& app,
                                                               std::string repository_handle_id,
                                                               std::string project_ref,
                                                               session_types::HostSessionPurpose purpose) {
  // The empty check must come first, since front() and back() below are undefined on an empty
  // string.
  if (project_ref.empty() || project_ref.size() > 128) co_return false;
  // White space here is the space and bytes 0x09 to 0x0D. It is refused at the two ends only: "a
  // b" passes, " ab" does not.
  const auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  if (space(static_cast<unsigned char>(project_ref.front())) ||
      space(static_cast<unsigned char>(project_ref.back()))) {
    co_return false;
  }
  for (const char c : project_ref) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and failing the
    // comparison with 0x20. A tab inside the reference is refused here, being 0x09.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) co_return false;
  }
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return false;
  auto credential = co_await auth->control_plane_credential();
  if (!credential) co_return false;

  auto identity_work = [purpose](BrokerStateMutex& mutex)
      -> base::Expected<std::optional<session_types::HostBrokerIdentity>, BrokerCommandFailure> {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(kBrokerStatePoisoned));
    return session_types::HostBrokerIdentity::from_runtime(*guard, purpose);
  };
  auto identity = co_await run_blocking_broker_command(app, std::move(identity_work));
  // Two ways to have no identity: the job failed, or it ran and found none for this purpose. Both
  // count as not bound.
  if (!identity || !*identity) co_return false;
  // Compared before the request, so a broker identity on another device costs no network call.
  if ((*identity)->device_ref != credential->device_id) co_return false;

  const std::string device = credential->device_id;
  auto binding = co_await le::fetch_project_repository_binding_via_http(auth->http(), *credential, project_ref,
                                                                        device, repository_handle_id);
  if (!binding) co_return false;
  // A successful answer is not enough; a single differing field makes the result false.
  co_return binding->projectId == project_ref && binding->deviceId == device &&
      binding->repositoryHandleId == repository_handle_id;
}

boost::asio::awaitable<base::Expected<std::uint64_t, std::string>> retry_local_execution_outbox(
    platform::shell::Shell& app, auth::runtime::NativeAuthRuntime& auth) {
  auto load_work = [](BrokerStateMutex& mutex) -> base::Expected<PassLoad, BrokerCommandFailure> {
    auto guard = service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto context = service::require_context(**guard);
    if (!context) return base::unexpected(std::move(context).error());
    // The context and the receipts are read under the same lock, so they belong together.
    auto pending = le::load_pending(*(*guard)->custodian, context->account_ref, context->device_ref);
    if (!pending) return base::unexpected(BrokerCommandFailure(pending.error()));
    return PassLoad{context->account_ref, context->device_ref, std::move(pending).value()};
  };
  auto loaded = co_await run_blocking_broker_command(app, std::move(load_work));
  if (!loaded) co_return base::unexpected(std::move(loaded.error().reason));
  // An empty outbox ends the pass before any credential is resolved, which avoids a possible
  // session refresh for nothing.
  if (loaded->pending.empty()) co_return std::uint64_t{0};

  auto credential = co_await live_native_execution_credentials(auth);
  if (!credential) co_return std::uint64_t{0};
  // Receipts of another account or device are left pending rather than sent with a credential that
  // does not match them.
  if (credential->company_id != loaded->account_ref || credential->device_id != loaded->device_ref) {
    co_return std::uint64_t{0};
  }

  std::uint64_t accepted = 0;
  // Receipts go out one at a time, and a failure leaves the rest pending for a later pass. With
  // three receipts, the first accepted, the second answered but not accepted and the third failing
  // to send, two answers are applied and the result is 1.
  for (auto& receipt : loaded->pending) {
    if (!receipt.validate()) break;
    // Copied before the receipt is moved into the envelope, because the apply step still needs the
    // id.
    const std::string receipt_id = receipt.receiptId;
    le::LaneReportV1 envelope{std::move(receipt)};
    auto outcome =
        co_await le::submit_envelope_outcome_via_http(auth.http(), *credential, std::move(envelope));
    if (!outcome) break;
    // Read before the outcome is moved into the job below.
    const bool was_accepted = outcome->accepted;
    auto apply_work = [account = loaded->account_ref, device = loaded->device_ref, receipt_id,
                       result = std::move(outcome).value()](
                          BrokerStateMutex& mutex) -> base::Expected<bool, BrokerCommandFailure> {
      auto guard = service::lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      auto applied = le::apply_submit_outcome(*(*guard)->custodian, account, device, receipt_id, result);
      if (!applied) return base::unexpected(BrokerCommandFailure(applied.error()));
      return true;
    };
    auto applied = co_await run_blocking_broker_command(app, std::move(apply_work));
    // Counting comes after this check, so an accepted receipt whose answer could not be applied is
    // not counted, and the pass stops.
    if (!applied) break;
    if (was_accepted) ++accepted;
  }
  co_return accepted;
}

namespace {

// Steps 5 to 9 of a rotation, under both sign-in locks, given the session
// they resolved: true when a new identifier is in force for the credential's
// company and was saved.
bool rotate_locked(auth::runtime::NativeAuthRuntime& auth, const auth::runtime::StoredNativeSession& session,
                   const ControlPlaneCredential& credential) {
  const auto& company = session.active_company_id;
  // The session was read again after the credential was resolved, so a switch of company in
  // between is caught here before anything is changed.
  if (!company || *company != credential.company_id) return false;
  auto hex = base::ids::random_hex(16);
  if (!hex) return false;
  auto replacement = auth::runtime::device_id_for_installation(*hex);
  if (!replacement) return false;
  auto rotations = auth.load_device_rotations();
  if (!rotations) return false;
  auto in_force =
      rotations->rotate(auth.device_id(), *company, credential.device_id, *replacement);
  if (!in_force) return false;
  if (!auth.save_device_rotations(*rotations)) return false;
  // False when the identifier in force is still the credential's own, even though the save went
  // through.
  return *in_force != credential.device_id;
}

}  // namespace

boost::asio::awaitable<base::Expected<LocalExecutionRotateDeviceResult, BrokerCommandFailure>>
local_execution_rotate_device_command(std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_state) {
  auto& auth = *auth_state;
  const auto unavailable = [] { return BrokerCommandFailure::of(kAdmissionUnavailable); };
  auto credential = co_await live_native_execution_credentials(auth);
  if (!credential) co_return base::unexpected(unavailable());
  bool rotated = false;
  {
    // Declared before the process lock, so it is destroyed after it: C++ destroys locals in
    // reverse order of declaration.
    base::AsyncMutex::Guard operation = co_await auth.operation_lock().lock();
    auto process = co_await auth.acquire_process_operation();
    if (process) {
      auto session = co_await auth.resolve_stored_locked(false);
      if (session && *session) {
        const auth::runtime::StoredNativeSession& stored = **session;
        // The captured references stay valid because this coroutine waits for the job inside the
        // block that owns the session and both locks.
        auto job = [&auth, &stored, &credential] { return rotate_locked(auth, stored, *credential); };
        rotated = co_await auth.async_runtime().spawn_blocking(std::move(job));
      }
    }
    // The lock file closes before the operation lock is released.
  }
  if (!rotated) co_return base::unexpected(unavailable());
  co_return LocalExecutionRotateDeviceResult{};
}

}  // namespace broker::commands
