/*
 * Builds the broker's state at start, makes the custodian that follows a device erasure, and
 * tracks which plan worktrees have an action at work. At start a bootstrap custodian yields the
 * installation identifier and the agent mark, and the broker's own custodian is then made under
 * that identifier. The state keeps the folder, mark and keeper factory, from which
 * next_installation_custodian later makes a successor. Claims share one set with their registry,
 * and each takes its identity out when it ends.
 */
#include "broker/core/runtime_state.hpp"

#include <utility>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "storage/platform_root_secret.hpp"

namespace broker::commands {

// Owned jointly by the registry and its claims, so a claim that outlives the registry still has a
// mutex and a set to release into.
struct PlanWorktreeClaims::Claim::Set {
  std::mutex mutex;
  std::set<std::string, std::less<>> held;
};

PlanWorktreeClaims::Claim::Claim(Claim&& other) noexcept
    : set_(std::move(other.set_)), identity_(std::move(other.identity_)) {
  other.set_.reset();
}

PlanWorktreeClaims::Claim& PlanWorktreeClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Ends the claim held so far; merely overwriting it would leave its identity in the set, and
    // that worktree busy, with nothing left to remove it.
    release();
    set_ = std::move(other.set_);
    identity_ = std::move(other.identity_);
    other.set_.reset();
  }
  return *this;
}

void PlanWorktreeClaims::Claim::release() noexcept {
  if (!set_) return;
  {
    // The inner scope unlocks before set_ is reset: this may be the last owner, and a mutex must
    // not be destroyed while locked.
    const std::lock_guard<std::mutex> lock(set_->mutex);
    set_->held.erase(identity_);
  }
  set_.reset();
}

PlanWorktreeClaims::PlanWorktreeClaims() : set_(std::make_shared<Claim::Set>()) {}

std::optional<PlanWorktreeClaims::Claim> PlanWorktreeClaims::try_claim(std::string identity) {
  const std::lock_guard<std::mutex> lock(set_->mutex);
  if (!set_->held.insert(identity).second) return std::nullopt;
  // The temporary dies with the lock still held; moved from by then, it has no set, so its
  // release() returns before locking the same mutex again.
  return Claim(set_, std::move(identity));
}

bool PlanWorktreeClaims::claimed(std::string_view identity) const {
  const std::lock_guard<std::mutex> lock(set_->mutex);
  return set_->held.contains(identity);
}

RootSecretStoreFactory platform_root_secret_stores() {
  return [] { return std::make_unique<storage::platform_root_secret::PlatformRootSecretStore>(); };
}

std::shared_ptr<custodian::EncryptedStateCustodian> next_installation_custodian(const BrokerRuntimeState& state) {
  // Calling an empty std::function would throw, so a state without a factory is turned away first.
  if (!state.root_secret_stores) return nullptr;
  auto installation_id = base::ids::random_hex(16);
  if (!installation_id) return nullptr;
  auto next = std::make_shared<custodian::EncryptedStateCustodian>(*installation_id, state.state_dir,
                                                                   state.root_secret_stores());
  // Runs only at the first opening, so it captures copies rather than a reference to the state.
  next->run_before_opening([state_dir = state.state_dir, make_store = state.root_secret_stores,
                            installation_id = *installation_id, mark = state.agent_mark] {
    custodian::EncryptedStateCustodian bootstrap(std::string(custodian::kBootstrapOwner), state_dir, make_store());
    return custodian::store_installation(bootstrap, installation_id, mark);
  });
  return next;
}

base::Expected<std::shared_ptr<BrokerStateMutex>, custodian::CustodyError> build_shared_runtime_state(
    std::filesystem::path state_dir, std::optional<std::filesystem::path> sidecar_host,
    const RootSecretStoreFactory& make_store) {
  // The shipped sidecar host is pinned by the file seen now; no local agent
  // ships with this build.
  auto registry = registry::ExecutableRegistry::seeded_with_bundled_executables(
      sidecar_host ? std::optional<std::string>(sidecar_host->string()) : std::nullopt, std::nullopt);

  auto bootstrap = std::make_unique<custodian::EncryptedStateCustodian>(std::string(custodian::kBootstrapOwner),
                                                                        state_dir, make_store());
  auto identity = custodian::ensure_installation_identity_or_start_fresh(*bootstrap);
  if (!identity) return base::unexpected(identity.error());
  auto agent_mark = custodian::ensure_agent_process_mark(*bootstrap);
  if (!agent_mark) return base::unexpected(agent_mark.error());

  BrokerRuntimeState state;
  // Copies state_dir, which is moved into the state only further down.
  state.custodian =
      std::make_shared<custodian::EncryptedStateCustodian>(identity->installation_id, state_dir, make_store());
  state.registry = std::move(registry);
  state.authority =
      authority::shared_authority(grants::GrantBroker(base::now_epoch_millis, std::string(grants::kBrokerIdentifier)));
  // The supervisor and the session registry start empty; (then the empty
  // browser registry and retained admissions.)
  state.state_dir = std::move(state_dir);
  state.installation_started_fresh = identity->started_fresh;
  state.agent_mark = std::move(*agent_mark);
  state.root_secret_stores = make_store;
  // The bootstrap custodian ends here; the identifier lives on as the broker
  // custodian's namespace owner.
  bootstrap.reset();
  return std::make_shared<BrokerStateMutex>(std::move(state));
}

}  // namespace broker::commands
