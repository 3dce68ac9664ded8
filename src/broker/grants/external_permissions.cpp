/*
 * Drops permission data for one session or for all: revoke() removes the bound context itself and
 * leaves the registered entries to erase_registered(), and an unknown session key changes nothing.
 */
#include "broker/grants/external_permissions.hpp"

#include <algorithm>

namespace broker::external_permissions {

void ExternalPermissionStore::revoke(const std::string& session_key) {
  bound_contexts.erase(session_key);
  erase_registered(session_key);
}

void ExternalPermissionStore::erase_registered(const std::string& session_key) {
  std::erase_if(registered, [&](const RegisteredExternalPermission& p) { return p.sessionKey == session_key; });
}

void ExternalPermissionStore::clear() {
  identifiers.clear();
  bound_contexts.clear();
  registered.clear();
}

}  // namespace broker::external_permissions
