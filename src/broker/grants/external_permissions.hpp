#pragma once
// Permissions registered for agent sessions from outside the grant broker,
// and the context each session was bound to when they were registered. Kept
// inside the authority state and reached only under the authority lock.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace broker::external_permissions {

struct BoundExternalPermissionContext {
  std::string accountRef;
  std::string deviceRef;
  std::string planWorkspaceRef;
};

struct RegisteredExternalPermission {
  std::string sessionKey;
  std::string permissionId;
};

struct ExternalPermissionStore {
  std::set<std::string> identifiers;
  std::unordered_map<std::string, BoundExternalPermissionContext> bound_contexts;
  std::vector<RegisteredExternalPermission> registered;

  // Removes the session's bound context and every permission registered for
  // it; the identifier set is left alone.
  void revoke(const std::string& session_key);
  // Erases the session's registered permissions only.
  void erase_registered(const std::string& session_key);
  void clear();
};

}  // namespace broker::external_permissions
