#pragma once
// Root secrets in the user's keyring, through libsecret (the Secret Service
// over D-Bus). One item per namespace: schema named after the bundle
// identifier, attributes "service" = the bundle identifier and "account" =
// the namespace key, the raw 32 bytes as the value (content type
// "application/octet-stream"), stored in the default collection.
//
// Only "no such item" is absent. No Secret Service, a collection that stays
// locked, a dismissed prompt, any D-Bus failure or an operation that does
// not end within its bound is PlatformSecretUnavailable: the caller must fail
// closed, never start over.
//
// Every operation ends within its bound whatever the Secret Service does
// (stays silent, shows an unlock prompt nobody answers): its calls run
// asynchronously on one keyring thread of the process while the caller
// waits, and are cancelled once the bound has passed (which also dismisses
// an open prompt).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/poison_mutex.hpp"
#include "storage/vault_state.hpp"

namespace storage::platform_root_secret {

class PlatformRootSecretStore final : public vault_state::RootSecretStore {
 public:
  // How long one operation (connecting included) may take in all: long
  // enough for a person to answer the keyring's unlock prompt.
  static constexpr std::chrono::milliseconds kOperationBound{std::chrono::seconds(60)};

  // Touches neither D-Bus nor the keyring.
  PlatformRootSecretStore() = default;
  // The same with another bound for each operation.
  explicit PlatformRootSecretStore(std::chrono::milliseconds operation_bound) : bound_(operation_bound) {}

  // Reads the item, asking the Secret Service to unlock its collection when
  // needed. When several items match (copies in more than one collection),
  // the most recently modified one is returned; any matching item that stays
  // locked makes the result PlatformSecretUnavailable, never absent.
  base::Expected<std::optional<base::SecretBytes>, vault_state::NativeStateError> load(
      std::string_view namespace_key) override;
  // Creates the item in the default collection or replaces its value.
  base::Expected<void, vault_state::NativeStateError> save(std::string_view namespace_key,
                                                           std::span<const std::uint8_t> secret) override;
  // Deletes every matching item; none matching is success.
  base::Expected<void, vault_state::NativeStateError> remove(std::string_view namespace_key) override;

 private:
  std::chrono::milliseconds bound_ = kOperationBound;
  // Serialises the operations; an operation that ends abnormally leaves it
  // broken, and every later operation fails at once.
  base::PoisonMutex<int> lock_{0};
};

}  // namespace storage::platform_root_secret
