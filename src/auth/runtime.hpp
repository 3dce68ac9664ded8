#pragma once
// The sign-in runtime's stored records. So far: the device identifiers of
// this installation and the per-company replacements made by rotations.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "auth/core.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

namespace auth::runtime {

// What a credentialed control-plane request needs: the bearer token, the
// active company and the control plane's base address.
struct ControlPlaneCredential {
  std::string access_token;
  std::string company_id;
  std::string control_plane_url;
  ControlPlaneCredential() = default;
  ControlPlaneCredential(std::string token, std::string company, std::string url)
      : access_token(std::move(token)), company_id(std::move(company)),
        control_plane_url(std::move(url)) {}
  ControlPlaneCredential(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential& operator=(ControlPlaneCredential&&) noexcept = default;
  ControlPlaneCredential(const ControlPlaneCredential&) = default;
  ControlPlaneCredential& operator=(const ControlPlaneCredential&) = default;
  ~ControlPlaneCredential() { base::wipe(access_token); }
};

// Vault key of the rotation record.
inline constexpr std::string_view kDeviceRotationsKey = "device-rotations-v1";
inline constexpr std::size_t kMaxDeviceRotations = 256;

// "device_" + the installation identity when it is exactly 32 characters of
// 0-9 and a-f; none otherwise.
std::optional<std::string> device_id_for_installation(std::string_view installation_id);

// "device_" followed by exactly 32 characters of 0-9 and a-f.
bool valid_device_id(std::string_view text) noexcept;

// Device identifiers that replaced the default one, per company.
struct StoredDeviceRotations {
  std::map<std::string, std::string> companies;

  // At most 256 entries, valid company keys and device values.
  bool valid() const noexcept;

  // The company's identifier in force after the rotation: the current one,
  // unchanged, when `expected` is stale; `replacement` when it took effect.
  // Fails (CustodyUnavailable) when the replacement is the expected, the
  // default or another company's identifier, or when a 257th company would
  // be added. The caller saves the record.
  core::Result<std::string> rotate(std::string_view default_device_id, std::string_view company_id,
                                   std::string_view expected, std::string_view replacement);

  // The stored form: {"companies":{...}} in ascending key order.
  std::string to_json() const;
  // Reads the stored form; an extra member, a malformed value or a record
  // that is not valid() fails with CustodyUnavailable.
  static core::Result<StoredDeviceRotations> from_json(std::string_view text);
};
constexpr auto json_record(base::json::Tag<StoredDeviceRotations>) {
  return base::json::record<StoredDeviceRotations>("StoredDeviceRotations")
      .field("companies", &StoredDeviceRotations::companies)
      .no_array_form();
}

}  // namespace auth::runtime
