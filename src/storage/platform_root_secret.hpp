#pragma once
// Root secrets in the user's keyring, through libsecret (the Secret Service
// over D-Bus). One item per namespace: schema named after the bundle
// identifier, attributes "service" = the bundle identifier and "account" =
// the namespace key, the raw 32 bytes as the value (content type
// "application/octet-stream"), stored in the default collection.
//
// Only "no such item" is absent. No Secret Service, a collection that stays
// locked, a dismissed prompt or any D-Bus failure is
// PlatformSecretUnavailable: the caller must fail closed, never start over.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/poison_mutex.hpp"
#include "storage/vault_state.hpp"

namespace storage::platform_root_secret {

class PlatformRootSecretStore final : public vault_state::RootSecretStore {
 public:
  // Touches neither D-Bus nor the keyring.
  PlatformRootSecretStore() = default;

  // Reads the item, asking the Secret Service to unlock its collection when
  // needed. When several items match (copies in more than one collection),
  // the most recently modified one is returned; any matching item that stays
  // locked makes the result PlatformSecretUnavailable, never absent.
  base::Expected<std::optional<base::SecretBytes>, vault_state::NativeStateError> load(
      std::string_view namespace_key) override;
  // Creates the item in the default collection or replaces its value.
  base::Expected<void, vault_state::NativeStateError> save(
      std::string_view namespace_key, std::span<const std::uint8_t> secret) override;
  // Deletes every matching item; none matching is success.
  base::Expected<void, vault_state::NativeStateError> remove(std::string_view namespace_key) override;

 private:
  // Serialises the operations; an operation that ends abnormally leaves it
  // broken, and every later operation fails at once.
  base::PoisonMutex<int> lock_{0};
};

}  // namespace storage::platform_root_secret
