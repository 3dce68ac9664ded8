/*
 * Builds the failure values and the shared custody. Each named failure passes its code text and
 * the matching message constant to make, which copies both into strings the value owns. The
 * builder chains two constructions, vault manager first, then the custody around it.
 */
#include "phone_pairing/pairing.hpp"

#include <utility>

#include "phone_pairing/custody.hpp"

namespace phone_pairing {

PhonePairingFailure PhonePairingFailure::not_allowed() { return make("not_allowed", kNotAllowedMessage); }
PhonePairingFailure PhonePairingFailure::invalid() { return make("invalid", kInvalidMessage); }
PhonePairingFailure PhonePairingFailure::signed_out() { return make("signed_out", kSignedOutMessage); }
PhonePairingFailure PhonePairingFailure::custody_unavailable() {
  return make("custody_unavailable", kCustodyUnavailableMessage);
}
PhonePairingFailure PhonePairingFailure::too_many_phones() { return make("too_many_phones", kTooManyPhonesMessage); }
PhonePairingFailure PhonePairingFailure::clock_invalid() { return make("clock_invalid", kClockInvalidMessage); }

std::shared_ptr<custody::PhonePairingCustody> build_shared_custody(
    const std::filesystem::path& state_dir, std::string owner,
    std::unique_ptr<storage::vault_state::RootSecretStore> store) {
  // The store moves into the manager and the manager into the custody, so both live until the last
  // shared pointer to the custody is gone.
  auto manager = std::make_unique<storage::vault_state::NativeStateManager>(state_dir, std::move(store));
  return std::make_shared<custody::PhonePairingCustody>(std::move(owner), std::move(manager));
}

}  // namespace phone_pairing
