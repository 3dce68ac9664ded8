/*
 * Checks and reshapes what a command passes in, then hands the work to the NativeAuthRuntime.
 * Headers are read from two-element JSON arrays into RequestHeader values, and control_request
 * passes them on as string pairs in the same order.
 */
#include "auth/commands.hpp"

#include <utility>

namespace auth::commands {

// The size is checked before j[0] and j[1] are read, and the first failure found is the one
// reported.
base::Expected<RequestHeader, std::string> json_read(base::json::Tag<RequestHeader>,
                                                     const nlohmann::json& j) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!j.is_array()) return base::unexpected(base::json::invalid_type(j, kExpected));
  if (j.size() != 2) return base::unexpected(base::json::invalid_length(j.size(), kExpected));
  auto name = base::json::read<std::string>(j[0]);
  if (!name) return base::unexpected(std::move(name).error());
  auto value = base::json::read<std::string>(j[1]);
  if (!value) return base::unexpected(std::move(value).error());
  return RequestHeader{std::move(*name), std::move(*value)};
}

bool custody_set_aside_take(std::shared_ptr<runtime::NativeAuthRuntime> state) {
  return state->take_custody_set_aside();
}

// Parameters are taken by value so that they, and the runtime behind the shared pointer, live in
// the coroutine frame until the reply arrives.
boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>>
control_request(std::shared_ptr<runtime::NativeAuthRuntime> state, std::string method,
                std::string route, std::vector<RequestHeader> headers,
                std::optional<std::string> body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(headers.size());
  for (auto& header : headers) pairs.emplace_back(std::move(header.name), std::move(header.value));
  co_return co_await state->proxy_control_plane(std::move(method), std::move(route),
                                                std::move(pairs), std::move(body));
}

}  // namespace auth::commands
