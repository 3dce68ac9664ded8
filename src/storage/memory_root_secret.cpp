/*
 * Keeps secrets in a map and imitates a store that can refuse an operation or break off in the
 * middle of it. Each store call takes the store's own lock, then passes through the keyring's
 * enter, which counts it and applies injected faults, and only then touches the items. Stores that
 * share a keyring share its items, counts and faults, but each store has its own poisoned state.
 */
#include "storage/memory_root_secret.hpp"

#include <stdexcept>

namespace storage::memory_root_secret {

using vault_state::NativeStateError;

namespace {
// The enumerator values 0 to 2 index the three-element arrays, so a further operation needs larger
// arrays.
std::size_t index(Operation op) { return static_cast<std::size_t>(op); }
}  // namespace

void MemoryKeyring::set_item(std::string_view account, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(account), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::optional<std::vector<std::uint8_t>> MemoryKeyring::item(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyring::erase_item(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
}

std::vector<std::string> MemoryKeyring::accounts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [account, bytes] : items_) out.push_back(account);
  return out;
}

void MemoryKeyring::set_failing(Operation op, bool failing) {
  std::lock_guard lock(mutex_);
  failing_[index(op)] = failing;
}

void MemoryKeyring::throw_on_next(Operation op) {
  std::lock_guard lock(mutex_);
  throw_next_[index(op)] = true;
}

std::size_t MemoryKeyring::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  return calls_[index(op)];
}

bool MemoryKeyring::enter(Operation op) {
  std::lock_guard lock(mutex_);
  ++calls_[index(op)];
  // A pending throw takes precedence over set_failing and is cleared first, so it fires once; the
  // call is already counted.
  if (throw_next_[index(op)]) {
    throw_next_[index(op)] = false;
    throw std::runtime_error("injected abnormal end of a root secret operation");
  }
  return !failing_[index(op)];
}

MemoryRootSecretStore::MemoryRootSecretStore(std::shared_ptr<MemoryKeyring> keyring) : keyring_(std::move(keyring)) {}

base::Expected<std::optional<base::SecretBytes>, NativeStateError> MemoryRootSecretStore::load(
    std::string_view namespace_key) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!keyring_->enter(Operation::Load)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    // enter has released mutex_ by now. The mutex is not recursive, so calling item() under this
    // lock would deadlock.
    std::lock_guard items(keyring_->mutex_);
    auto it = keyring_->items_.find(namespace_key);
    // A missing item is a success with an empty optional, which callers can tell from a failure.
    if (it == keyring_->items_.end()) return std::optional<base::SecretBytes>();
    return std::optional<base::SecretBytes>(base::SecretBytes(it->second));
  } catch (...) {
    // Any exception, injected or from a failed allocation, breaks this store; later calls return
    // before enter and are not counted. A set_failing refusal returns earlier and leaves the store
    // usable.
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> MemoryRootSecretStore::save(std::string_view namespace_key,
                                                                   std::span<const std::uint8_t> secret) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!keyring_->enter(Operation::Save)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    // set_item locks mutex_ itself, so another store on the same keyring may act between enter and
    // this write.
    keyring_->set_item(namespace_key, secret);
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> MemoryRootSecretStore::remove(std::string_view namespace_key) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!keyring_->enter(Operation::Remove)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    // Removing an absent account also succeeds.
    keyring_->erase_item(namespace_key);
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

}  // namespace storage::memory_root_secret
