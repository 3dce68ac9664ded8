// The stored callback routes: where another instance forwards a callback
// that reaches it for a sign-in this instance started.

#include "auth/runtime/routes.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/namespace.hpp"

namespace auth::runtime {

// Keeps the callback routes as one JSON record in the vault. Registering and removing both load
// the record, drop the expired routes, edit the list in memory and write the whole list back, so
// two changes must not overlap or the later write loses the earlier one. Loading filters without
// saving, which leaves expired routes in the vault until the next save. A missing record reads as
// an empty list.
core::Result<std::vector<StoredCallbackRoute>> NativeAuthRuntime::load_callback_routes() {
  const auto unavailable = base::unexpected(core::NativeAuthError::CustodyUnavailable);
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  auto bytes = vault->store_get(kCallbackRoutesKey);
  if (!bytes) return unavailable;
  std::vector<StoredCallbackRoute> routes;
  if (*bytes) {
    std::vector<std::uint8_t>& raw = **bytes;
    auto stored = base::json::read_text<StoredCallbackRoutes>(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // The bytes contain the relay secrets, so they are wiped before the check below can return
    // early.
    base::wipe(raw);
    // A record with 32 routes is accepted; one with 33 is refused as a whole, like text that does
    // not parse.
    if (!stored || stored->routes.size() > kMaxCallbackRoutes) return unavailable;
    routes = std::move(stored->routes);
  }
  auto now = clock_();
  if (!now) return base::unexpected(now.error());
  // The bound is inclusive: a route with expires_at 1000 is still there at 999 and gone at 1000.
  std::erase_if(routes, [&](const StoredCallbackRoute& route) { return route.expires_at <= *now; });
  return routes;
}

core::Result<void> NativeAuthRuntime::save_callback_routes(const std::vector<StoredCallbackRoute>& routes) {
  auto vault = open_vault();
  if (!vault) return base::unexpected(vault.error());
  base::json::Writer w;
  w.begin_object();
  w.key("routes");
  w.begin_array();
  for (const auto& route : routes) {
    // The member names have to match the records that load_callback_routes reads, or the next load
    // refuses the record.
    w.begin_object();
    w.member("state", route.state);
    w.member("expires_at", route.expires_at);
    w.key("registration");
    w.begin_object();
    w.member("port", route.registration.port);
    w.member("secret", route.registration.secret);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string json = std::move(w).take();
  std::vector<std::uint8_t> copy(json.begin(), json.end());
  // The text carries the secrets too. The remaining copy is moved into the vault.
  base::wipe(json);
  auto inserted = vault->store_insert(std::string(kCallbackRoutesKey), std::move(copy));
  if (!inserted || !vault->save_snapshot()) {
    return base::unexpected(core::NativeAuthError::CustodyUnavailable);
  }
  return {};
}

core::Result<void> NativeAuthRuntime::register_callback_route(std::string_view state,
                                                              const callback_relay::RelayRegistration& registration) {
  auto routes = load_callback_routes();
  if (!routes) return base::unexpected(routes.error());
  // Loading has dropped the expired routes, so both tests see live ones: a 33rd route or a state
  // that is already waiting is refused, and nothing is saved.
  if (routes->size() >= kMaxCallbackRoutes ||
      std::any_of(routes->begin(), routes->end(), [&](const StoredCallbackRoute& r) { return r.state == state; })) {
    return base::unexpected(core::NativeAuthError::InProgress);
  }
  auto now = clock_();
  if (!now) return base::unexpected(now.error());
  StoredCallbackRoute route;
  route.state = std::string(state);
  route.registration = registration;
  // Comparing against the maximum minus the lifetime avoids an overflowing sum. At 1000 the route
  // expires at 1900; within the last 900 seconds of the range it gets the maximum itself.
  route.expires_at = *now > std::numeric_limits<std::int64_t>::max() - kCallbackRouteLifetimeSeconds
                         ? std::numeric_limits<std::int64_t>::max()
                         : *now + kCallbackRouteLifetimeSeconds;
  routes->push_back(std::move(route));
  return save_callback_routes(*routes);
}

core::Result<void> NativeAuthRuntime::remove_callback_route(std::string_view state) {
  auto routes = load_callback_routes();
  if (!routes) return base::unexpected(routes.error());
  // An unknown state is no error. The list is saved even then, which also clears expired routes
  // from the vault.
  std::erase_if(*routes, [&](const StoredCallbackRoute& r) { return r.state == state; });
  return save_callback_routes(*routes);
}
}  // namespace auth::runtime
