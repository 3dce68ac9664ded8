/*
 * Carries the sign-in requests of the page to the shared NativeAuthRuntime and turns its results
 * into replies. Most bodies await one runtime method and map a core error to
 * NativeAuthCommandFailure through as_reply or as_value_reply, while control_request passes the
 * runtime's result on as it is. Sign-out also works with the broker state: it erases, signs out
 * and sweeps in that order, and judges the three results only at the end.
 */
#include "broker/commands/auth/auth_commands.hpp"

#include <utility>

#include "broker/core/lifecycle.hpp"
#include "broker/core/notification_document.hpp"
#include "broker/core/service.hpp"
#include "broker/core/shell_lifecycle.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"

namespace auth::commands {

// Tests the array, its length, the name and then the value, and answers with the first failure: an
// object fails as an invalid type, an array of one text as an invalid length of 1.
base::Expected<RequestHeader, std::string> json_read(base::json::Tag<RequestHeader>, const nlohmann::json& j) {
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

boost::asio::awaitable<base::Expected<control_plane::ControlPlaneProxyReply, NativeAuthCommandFailure>> control_request(
    std::shared_ptr<runtime::NativeAuthRuntime> state, std::string method, std::string route,
    std::vector<RequestHeader> headers, std::optional<std::string> body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(headers.size());
  // Headers keep the order they were sent in, and repeated names stay separate entries, since
  // nothing is sorted or merged here.
  for (auto& header : headers) pairs.emplace_back(std::move(header.name), std::move(header.value));
  co_return co_await state->proxy_control_plane(std::move(method), std::move(route), std::move(pairs), std::move(body));
}

namespace {

base::Expected<void, NativeAuthCommandFailure> as_reply(const core::Result<void>& result) {
  if (!result) return base::unexpected(NativeAuthCommandFailure::of(result.error()));
  return {};
}

}  // namespace

boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_begin(
    std::shared_ptr<runtime::NativeAuthRuntime> state) {
  auto result = co_await state->begin_attempt();
  co_return as_reply(result);
}

boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_cancel(
    std::shared_ptr<runtime::NativeAuthRuntime> state) {
  auto result = co_await state->cancel();
  co_return as_reply(result);
}

namespace {

// Takes the result by value so that its payload can be moved into the reply. The error is tested
// first, because a failed result holds no value to move.
template <class T>
base::Expected<T, NativeAuthCommandFailure> as_value_reply(core::Result<T> result) {
  if (!result) return base::unexpected(NativeAuthCommandFailure::of(result.error()));
  return std::move(*result);
}

}  // namespace

boost::asio::awaitable<base::Expected<runtime::NativeAuthSessionProjection, NativeAuthCommandFailure>>
native_auth_session(std::shared_ptr<runtime::NativeAuthRuntime> state) {
  co_return as_value_reply(co_await state->resolve_session(false));
}

boost::asio::awaitable<base::Expected<runtime::NativeAuthSessionProjection, NativeAuthCommandFailure>>
native_auth_refresh_session(std::shared_ptr<runtime::NativeAuthRuntime> state) {
  co_return as_value_reply(co_await state->resolve_session(true));
}

boost::asio::awaitable<base::Expected<std::optional<std::string>, NativeAuthCommandFailure>> native_auth_account_email(
    std::shared_ptr<runtime::NativeAuthRuntime> state) {
  // An empty optional is still a successful reply here; only a core error becomes a failure.
  co_return as_value_reply(co_await state->account_email());
}

boost::asio::awaitable<base::Expected<void, NativeAuthCommandFailure>> native_auth_sign_out(
    std::shared_ptr<runtime::NativeAuthRuntime> auth_state,
    std::shared_ptr<broker::commands::BrokerStateMutex> broker_state) {
  // Nothing of the signed-out account may still be shown or opened.
  (void)notifications::macos::take_activations();
  zorva_notifications_invalidate();
  // The erase and the sweep wait for the broker state mutex and end
  // processes: they run on the blocking pool, so that no asynchronous worker
  // (which a holder of the mutex may itself wait for) is held up by them.
  // The sign-in locks are never held while the broker state mutex is
  // awaited: the erase runs before sign-out, the sweep after.
  base::Runtime& runtime = auth_state->async_runtime();
  // Both jobs hold their own copy of the shared pointer, so the broker state mutex outlives them
  // on the pool.
  auto erase = [broker_state] { return broker::commands::service::notifications_erase(*broker_state); };
  auto erased = co_await runtime.spawn_blocking(std::move(erase));
  // Runs even when the erase failed, and the sweep below runs even when this fails: an early
  // return would leave the later steps undone.
  auto signed_out = co_await auth_state->sign_out();
  auto sweep = [broker_state] {
    return broker::commands::service::shell_lifecycle(*broker_state, broker::lifecycle::LifecycleEvent::sign_out);
  };
  auto swept = co_await runtime.spawn_blocking(std::move(sweep));
  // Stands for a failure of either broker step. It is returned ahead of the sign-out's own error,
  // so when both the sweep and the sign-out fail, the page gets SessionUnavailable.
  const auto unavailable = base::unexpected(NativeAuthCommandFailure::of(core::NativeAuthError::SessionUnavailable));
  if (!swept) co_return unavailable;
  // An erase refused because no broker context was established does not fail the sign-out; other
  // erase failures do. The sweep above has no such exception.
  if (!erased && erased.error().reason != broker::commands::kBrokerContextUnestablished) co_return unavailable;
  co_return as_reply(signed_out);
}

boost::asio::awaitable<base::Expected<runtime::NativeCompaniesProjection, NativeAuthCommandFailure>>
native_companies_resolve(std::shared_ptr<runtime::NativeAuthRuntime> state) {
  co_return as_value_reply(co_await state->resolve_companies());
}

boost::asio::awaitable<base::Expected<runtime::NativeCompaniesProjection, NativeAuthCommandFailure>>
native_company_select(std::shared_ptr<runtime::NativeAuthRuntime> state, std::string company_id) {
  co_return as_value_reply(co_await state->select_company(std::move(company_id)));
}

}  // namespace auth::commands
