/*
 * Hashes a fixed domain text, the owner and the purpose into a vault's name.
 */
#include "storage/namespace.hpp"

#include <cstdint>

#include "base/hash.hpp"

namespace storage::namespace_ {

namespace {
constexpr std::string_view kDomain = "tamsel-zorva-native-state:v1";
}

std::string derive_namespace_key(std::string_view owner, std::string_view purpose) {
  base::Sha256 digest;
  digest.update(kDomain);
  const std::uint8_t separator = 0;
  digest.update(std::span<const std::uint8_t>(&separator, 1));
  // Framing by length keeps ("ab", "c") and ("a", "bc") from hashing alike.
  digest.update_framed(owner);
  digest.update_framed(purpose);
  return "v1_" + digest.finish_hex();
}

}  // namespace storage::namespace_
