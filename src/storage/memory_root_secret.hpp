#pragma once
// An in-process root secret store for tests and benchmarks: the items live in
// a shared MemoryKeyring (several stores may share one, as several vault
// managers share the user's keyring), and faults can be injected per
// operation. The application itself always uses PlatformRootSecretStore.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.hpp"
#include "storage/vault_state.hpp"

namespace storage::memory_root_secret {

enum class Operation { Load, Save, Remove };

// The items and the injected faults. Thread-safe.
class MemoryKeyring {
 public:
  // Direct access, bypassing every fault: set any bytes (any length), read,
  // erase, list.
  void set_item(std::string_view account, std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> item(std::string_view account) const;
  void erase_item(std::string_view account);
  std::vector<std::string> accounts() const;

  // While set, the operation fails with PlatformSecretUnavailable and changes
  // nothing.
  void set_failing(Operation op, bool failing);
  // The next call of the operation throws while its store holds its lock, as
  // an operation that ends abnormally would.
  void throw_on_next(Operation op);
  // How many times each operation was called (faulty calls included).
  std::size_t calls(Operation op) const;

 private:
  friend class MemoryRootSecretStore;
  // Returns whether the call goes ahead; throws for an injected abnormal end.
  bool enter(Operation op);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items_;
  bool failing_[3] = {false, false, false};
  bool throw_next_[3] = {false, false, false};
  std::size_t calls_[3] = {0, 0, 0};
};

// Serialises its operations under one lock that an abnormal end leaves
// broken; from then on every operation fails with PlatformSecretUnavailable.
class MemoryRootSecretStore final : public vault_state::RootSecretStore {
 public:
  explicit MemoryRootSecretStore(std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>());

  base::Expected<std::optional<base::SecretBytes>, vault_state::NativeStateError> load(
      std::string_view namespace_key) override;
  base::Expected<void, vault_state::NativeStateError> save(std::string_view namespace_key,
                                                           std::span<const std::uint8_t> secret) override;
  base::Expected<void, vault_state::NativeStateError> remove(std::string_view namespace_key) override;

  const std::shared_ptr<MemoryKeyring>& keyring() const noexcept { return keyring_; }

 private:
  std::shared_ptr<MemoryKeyring> keyring_;
  base::PoisonMutex<int> lock_{0};
};

}  // namespace storage::memory_root_secret
