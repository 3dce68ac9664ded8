#include "platform/code_signing.hpp"

namespace platform::code_signing {

std::optional<DeveloperIdentity> developer_identity(std::string_view /*path*/) {
  // No code-signing service exists on Linux: no file carries an identity the
  // system could vouch for.
  return std::nullopt;
}

}  // namespace platform::code_signing
