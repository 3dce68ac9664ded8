#pragma once
// The executable allow-list: the programs the broker may start, each pinned
// by the digest of its file (and, for a user-approved program with a
// validated signing identity, by that identity), checked again against the
// file before every use.

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/executable_signing.hpp"

namespace broker::registry {

// The failure of every registry operation; reason() is the stable text that
// reaches the page unchanged.
class RegistryError {
 public:
  enum Value : std::uint8_t {
    EntryInvalid,
    EntryUnreadable,
    SourceUnknown,
    EntryNotRegistered,
    HashPinMismatch,
    SigningPinMismatch,
    SettingsUnavailable,
    ArgumentNotAllowed,
  };

  constexpr RegistryError() noexcept : value_(EntryInvalid) {}
  constexpr RegistryError(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  // "registry_entry_invalid", "registry_entry_unreadable", ...
  std::string_view code() const noexcept;
  std::string reason() const { return std::string(code()); }

 private:
  Value value_;
};

}  // namespace broker::registry
