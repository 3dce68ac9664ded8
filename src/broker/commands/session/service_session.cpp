#include "broker/commands/session/session.hpp"
#include "broker/core/plan_worktree_legacy_migration.hpp"
#include "broker/core/service.hpp"
#include "broker/core/sweeps.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "storage/namespace.hpp"

namespace broker::commands::service {

namespace {

bool valid_reference(const std::string& text) { return !text.empty() && text.size() <= kMaxReferenceBytes; }

LocalReadinessComponent component(ReadinessStatus status) { return {status, std::nullopt}; }
LocalReadinessComponent component(ReadinessStatus status, std::string_view reason) {
  return {status, std::string(reason)};
}

// Where the custodian's vault keeps its snapshot file. A pure function of
// the state folder and the owner, remembered per thread for the last pair
// asked (deriving the folder name hashes the owner), and recomputed whenever
// either differs.
const std::string& snapshot_file(custodian::EncryptedStateCustodian& custodian) {
  struct Memo {
    std::string state_dir;
    std::string owner;
    std::string path;
  };
  thread_local Memo memo;
  const std::string& state_dir = custodian.vault_manager().state_dir().native();
  const std::string& owner = custodian.owner_label();
  if (memo.path.empty() || memo.state_dir != state_dir || memo.owner != owner) {
    memo.path = (custodian.vault_manager().state_dir() /
                 storage::namespace_::derive_namespace_key(owner, custodian::kNamespacePurpose) /
                 std::string(storage::vault_state::kSnapshotFileName))
                    .native();
    memo.state_dir = state_dir;
    memo.owner = owner;
  }
  return memo.path;
}

// The encrypted store: present (its snapshot file exists) and readable.
LocalReadinessComponent custody_component(custodian::EncryptedStateCustodian& custodian) {
  // The file itself is looked at afresh on every call: it may come or go.
  struct stat st {};
  if (::stat(snapshot_file(custodian).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return component(ReadinessStatus::unavailable);
  }
  auto listing = custodian.list_keys(custodian::kInstallationNamespace, 1);
  if (listing) return component(ReadinessStatus::ready);
  if (listing.error() == custodian::CustodyError::Unavailable) {
    return component(ReadinessStatus::unavailable);
  }
  return component(ReadinessStatus::unavailable, listing.error().code());
}

// The shipped sidecar host: registered, and its file still the pinned one.
LocalReadinessComponent agent_host_component(const registry::RegisteredExecutable* sidecar_host) {
  auto pin = registry::verify_sidecar_host_pin(sidecar_host);
  if (pin) return component(ReadinessStatus::ready);
  if (pin.error() == registry::RegistryError::EntryNotRegistered) {
    return component(ReadinessStatus::setup_required, pin.error().code());
  }
  return component(ReadinessStatus::unavailable, pin.error().code());
}

}  // namespace

base::Expected<ShellSessionBindReport, BrokerCommandFailure> shell_session_bind(
    BrokerStateMutex& mutex, const ShellSessionBindRequest& request) {
  if (!valid_reference(request.accountRef) || !valid_reference(request.deviceRef) ||
      !valid_reference(request.planWorkspaceRef)) {
    return base::unexpected(BrokerCommandFailure::of(kBrokerIdentityInvalid));
  }
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;

  ShellSessionBindReport report;
  // Each step below fails the bind with the old context left in place.
  if (!state.local_sessions.close_all()) {
    return base::unexpected(BrokerCommandFailure::of(session::kLocalSessionCleanupUnconfirmed));
  }
  // Plans this account and device accepted before plan worktrees existed
  // keep running in the selected checkout (once per pair).
  if (auto migrated = plan_worktree_legacy_migrate_locked(*state.custodian, request.accountRef, request.deviceRef);
      !migrated) {
    return base::unexpected(std::move(migrated).error());
  }
  report.revokedGrants =
      state.with_broker([](grants::GrantBroker& broker) { return broker.revoke_all("context_rebind"); });
  report.browserSessionsClosed = close_all_browser_sessions(state).size();
  // A lane that a crash left open is closed with its terminal receipt, and
  // no lane of the previous context stays in progress.
  if (auto reconciled =
          local_execution::reconcile_crashed_lane(*state.custodian, request.accountRef, request.deviceRef);
      !reconciled) {
    return base::unexpected(BrokerCommandFailure(reconciled.error()));
  }
  state.active_lane.reset();
  state.retained_admissions.clear();
  state.shell_context = ShellSessionContext{request.accountRef, request.deviceRef, request.planWorkspaceRef};
  return report;
}

base::Expected<LocalReadinessReport, BrokerCommandFailure> local_readiness(BrokerStateMutex& mutex) {
  LocalReadinessReport report;
  report.contractVersion = std::string(kReadinessContract);
  std::optional<browser::LinuxChromiumDiscovery> discovery;
  // Of the registry only the shipped sidecar host's entry is needed.
  std::optional<registry::RegisteredExecutable> sidecar_host;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    discovery.emplace(state.browser_sessions.candidates());
    report.broker = component(ReadinessStatus::ready);
    report.custody = custody_component(*state.custodian);
    if (const auto* entry = state.registry.entry(std::string(registry::kBundledSidecarHostId))) sidecar_host = *entry;
  }
  // Finding the browser and checking the sidecar host hash both files, each
  // as long as it is big: done from the copies, without the mutex.
  if (auto found = discovery->discover(); found) {
    report.browser = component(ReadinessStatus::ready);
  } else {
    report.browser = component(ReadinessStatus::setup_required, found.error().reason());
  }
  report.agentHost = agent_host_component(sidecar_host ? &*sidecar_host : nullptr);

  const auto is = [](const LocalReadinessComponent& c, ReadinessStatus s) { return c.status == s; };
  if (is(report.custody, ReadinessStatus::unavailable) || is(report.agentHost, ReadinessStatus::unavailable)) {
    report.overall = ReadinessStatus::unavailable;
  } else if (is(report.browser, ReadinessStatus::setup_required) ||
             is(report.agentHost, ReadinessStatus::setup_required)) {
    report.overall = ReadinessStatus::setup_required;
  } else {
    report.overall = ReadinessStatus::ready;
  }
  return report;
}

}  // namespace broker::commands::service
