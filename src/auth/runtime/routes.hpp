#pragma once
// The stored callback routes: where another instance forwards a callback
// that reaches it for a sign-in this instance started.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/runtime/callback_relay.hpp"
#include "base/json.hpp"

namespace auth::runtime {

// Vault entry of the stored callback routes, their lifetime and number.
inline constexpr std::string_view kCallbackRoutesKey = "oauth-callback-routes-v1";
inline constexpr std::int64_t kCallbackRouteLifetimeSeconds = 900;
inline constexpr std::size_t kMaxCallbackRoutes = 32;

// Where another instance forwards a callback carrying `state`.
struct StoredCallbackRoute {
  std::string state;
  std::int64_t expires_at = 0;
  callback_relay::RelayRegistration registration;
};
constexpr auto json_record(base::json::Tag<StoredCallbackRoute>) {
  return base::json::record<StoredCallbackRoute>("StoredCallbackRoute")
      .field("state", &StoredCallbackRoute::state)
      .field("expires_at", &StoredCallbackRoute::expires_at)
      .field("registration", &StoredCallbackRoute::registration)
      .no_array_form();
}
struct StoredCallbackRoutes {
  std::vector<StoredCallbackRoute> routes;
};
constexpr auto json_record(base::json::Tag<StoredCallbackRoutes>) {
  return base::json::record<StoredCallbackRoutes>("StoredCallbackRoutes")
      .field("routes", &StoredCallbackRoutes::routes)
      .no_array_form();
}

}  // namespace auth::runtime
