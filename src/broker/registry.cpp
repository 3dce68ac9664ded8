/*
 * Turns each registry failure into its stable reason text, with one switch case per enumerator.
 */
#include "broker/registry.hpp"

namespace broker::registry {

std::string_view RegistryError::code() const noexcept {
  switch (value_) {
    case EntryInvalid: return "registry_entry_invalid";
    case EntryUnreadable: return "registry_entry_unreadable";
    case SourceUnknown: return "registry_source_unknown";
    case EntryNotRegistered: return "registry_entry_not_registered";
    case HashPinMismatch: return "registry_hash_pin_mismatch";
    case SigningPinMismatch: return "registry_signing_pin_mismatch";
    case SettingsUnavailable: return "registry_settings_unavailable";
    case ArgumentNotAllowed: return "registry_argument_not_allowed";
  }
  // Reached only when value_ holds none of the enumerators, as after a cast; the answer then
  // matches a default-constructed error.
  return "registry_entry_invalid";
}

}  // namespace broker::registry
