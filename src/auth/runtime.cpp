/*
 * Derives an installation's device identifier and keeps the replacements that companies have for
 * it. The derivation and the check accept one form, the prefix plus 32 lower-case hex digits. A
 * rotation compares and swaps in the in-memory map alone, so it lasts only once the caller has
 * stored the record; reading a record back applies the validity check.
 */
#include "auth/runtime.hpp"

#include <algorithm>

#include "auth/control_plane.hpp"
#include "base/json_writer.hpp"

namespace auth::runtime {
namespace {

constexpr std::string_view kDevicePrefix = "device_";

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_installation_id(std::string_view id) noexcept {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), is_lower_hex);
}

}  // namespace

std::optional<std::string> device_id_for_installation(std::string_view installation_id) {
  if (!valid_installation_id(installation_id)) return std::nullopt;
  return std::string(kDevicePrefix).append(installation_id);
}

bool valid_device_id(std::string_view text) noexcept {
  // The prefix test must come first: substr throws when its start lies past the end, and in a
  // noexcept function that would terminate the process.
  return text.starts_with(kDevicePrefix) &&
         valid_installation_id(text.substr(kDevicePrefix.size()));
}

bool StoredDeviceRotations::valid() const noexcept {
  if (companies.size() > kMaxDeviceRotations) return false;
  return std::all_of(companies.begin(), companies.end(), [](const auto& entry) {
    return control_plane::valid_company_id(entry.first) && valid_device_id(entry.second);
  });
}

core::Result<std::string> StoredDeviceRotations::rotate(std::string_view default_device_id,
                                                        std::string_view company_id,
                                                        std::string_view expected,
                                                        std::string_view replacement) {
  const auto refused = base::unexpected(core::NativeAuthError::CustodyUnavailable);
  const auto it = companies.find(std::string(company_id));
  const std::string current = it != companies.end() ? it->second : std::string(default_device_id);
  // A repeated call is harmless: with default A, rotating A to B stores B; the same call again
  // finds B in force, not A, and returns B without a write.
  if (current != expected) return current;
  if (replacement == expected || replacement == default_device_id) return refused;
  for (const auto& [company, device] : companies) {
    if (device == replacement) return refused;
  }
  // A company already listed may still rotate at the limit, since overwriting its entry does not
  // grow the map.
  if (it == companies.end() && companies.size() >= kMaxDeviceRotations) return refused;
  companies[std::string(company_id)] = std::string(replacement);
  return std::string(replacement);
}

std::string StoredDeviceRotations::to_json() const { return base::json::to_json(*this); }

core::Result<StoredDeviceRotations> StoredDeviceRotations::from_json(std::string_view text) {
  auto record = base::json::read_text<StoredDeviceRotations>(text);
  if (!record || !record->valid()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return std::move(record).value();
}

}  // namespace auth::runtime
