#pragma once
// Bodies of the sign-in commands: the interactive sign-in, the custody
// set-aside report and the control-plane requests the web front end
// composes.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "broker/core/runtime_state.hpp"

namespace auth::commands {

// One header of a composed request: a JSON array of exactly two texts,
// name and value.
struct RequestHeader {
  std::string name;
  std::string value;  // may be a bearer value: wiped when released

  RequestHeader() = default;
  RequestHeader(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  RequestHeader(RequestHeader&&) noexcept = default;
  RequestHeader& operator=(RequestHeader&&) noexcept = default;
  RequestHeader(const RequestHeader&) = default;
  RequestHeader& operator=(const RequestHeader&) = default;
  ~RequestHeader() { base::wipe(value); }
};
base::Expected<RequestHeader, std::string> json_read(base::json::Tag<RequestHeader>, const nlohmann::json& j);

// Reports whether a sign-in vault was set aside since the last call and
// lowers the flag.
bool custody_set_aside_take(std::shared_ptr<runtime::NativeAuthRuntime> state);

boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>> control_request(
    std::shared_ptr<runtime::NativeAuthRuntime> state, std::string method, std::string route,
    std::vector<RequestHeader> headers, std::optional<std::string> body);

// Signs in through the browser; answers once the attempt has ended.
boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_begin(
    std::shared_ptr<runtime::NativeAuthRuntime> state);
// Abandons the pending sign-in (null also when nothing was pending).
boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_cancel(
    std::shared_ptr<runtime::NativeAuthRuntime> state);

// The session projection, refreshed when due (forced with refresh_session).
boost::asio::awaitable<base::Expected<runtime::NativeAuthSessionProjection, NativeAuthCommandFailure>>
native_auth_session(std::shared_ptr<runtime::NativeAuthRuntime> state);
boost::asio::awaitable<base::Expected<runtime::NativeAuthSessionProjection, NativeAuthCommandFailure>>
native_auth_refresh_session(std::shared_ptr<runtime::NativeAuthRuntime> state);
boost::asio::awaitable<base::Expected<std::optional<std::string>, NativeAuthCommandFailure>> native_auth_account_email(
    std::shared_ptr<runtime::NativeAuthRuntime> state);
// Clears the notifications, signs out at the issuer, removes the stored
// session and runs the broker's sign-out sweep.
boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_sign_out(
    std::shared_ptr<runtime::NativeAuthRuntime> auth_state,
    std::shared_ptr<broker::commands::BrokerStateMutex> broker_state);

boost::asio::awaitable<base::Expected<runtime::NativeCompaniesProjection, NativeAuthCommandFailure>>
native_companies_resolve(std::shared_ptr<runtime::NativeAuthRuntime> state);
boost::asio::awaitable<base::Expected<runtime::NativeCompaniesProjection, NativeAuthCommandFailure>>
native_company_select(std::shared_ptr<runtime::NativeAuthRuntime> state, std::string company_id);

}  // namespace auth::commands
