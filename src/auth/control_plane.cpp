/*
 * Sends requests to the control plane and sorts the answers into bodies, refusals with a text, or
 * plain failures. get_json and post_defect_route build a request with the bearer token and trace
 * header; refusal_failure turns an error status and its body into a failure. proxy_request instead
 * checks a caller-supplied route, filters the headers, and hands a complete reply back whatever
 * its status. The shared state is the table of interned refusal messages, guarded by a mutex.
 */
#include "auth/control_plane.hpp"

#include "auth/runtime/session.hpp"

#include <algorithm>
#include <array>
#include <deque>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/poison_mutex.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace auth::control_plane {
namespace {

using platform::http::BodyLimit;
using platform::http::BodyOutcome;
using platform::http::Request;

// intern_message hands out views of these strings, so the container must not move its elements: a
// deque leaves existing ones in place when it grows at the end, where a vector could relocate
// them.
base::PoisonMutex<std::deque<std::string>>& interned() {
  static base::PoisonMutex<std::deque<std::string>> messages;
  return messages;
}

// Decodes UTF-8 (already validated by the JSON reader) one scalar at a time.
template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the mask below keeps its payload bits: C3 A9 has length
    // 2, C3 & 1F is 3, and 3 shifted left by 6 with 29 added gives E9. The clamp on the length
    // keeps a cut-off sequence from reading past the end.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(c);
    i += len;
  }
}

bool is_2xx(long status) noexcept { return status >= 200 && status <= 299; }

std::string_view view_of(const base::SecretBytes& b) { return b.view(); }

}  // namespace

bool valid_refusal_code(std::string_view code) noexcept {
  return !code.empty() && code.size() <= 64 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c == '_' || (c >= 'a' && c <= 'z'); });
}

bool valid_company_id(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<Refusal> parse_http_refusal(std::string_view body) {
  auto refusal = base::json::read_text<Refusal>(body);
  if (!refusal || refusal->ok || !valid_refusal_code(refusal->code)) return std::nullopt;
  return std::move(refusal).value();
}

std::optional<std::string_view> usable_message(std::string_view message) {
  const std::string_view t = base::trim_white_space(message);
  if (t.empty()) return std::nullopt;
  std::size_t units = 0;
  bool control = false;
  for_each_scalar(t, [&](char32_t c) {
    // Counts UTF-16 code units, so a scalar from 0x10000 up costs two against kMaxMessageUnits.
    units += c >= 0x10000 ? 2 : 1;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
  });
  if (control || units > kMaxMessageUnits) return std::nullopt;
  return t;
}

// Known texts are looked up before the limit is tested, so a full table still serves them. A new
// text on a full table, or a poisoned lock, gives none, and refusal_failure then uses a fixed text
// or a kind without one.
std::optional<std::string_view> intern_message(std::string_view message) {
  auto guard = interned().lock();
  if (guard.poisoned()) return std::nullopt;
  for (const auto& kept : *guard) {
    if (kept == message) return std::string_view(kept);
  }
  if (guard->size() >= kMaxInternedMessages) return std::nullopt;
  guard->emplace_back(message);
  return std::string_view(guard->back());
}

// Views handed out earlier end here, so no failure holding one may be used afterwards.
void clear_interned_messages_for_testing() { interned().lock()->clear(); }

// The body refines what the status says. On 401 only the code github_relogin yields a refusal. On
// 403 a missing refusal or "forbidden" is unauthorized, the two access codes fall back to
// kAccessMessage, and another code needs a usable message. For other statuses, such as 500, a
// valid refusal with a usable message is refused with that text, and anything else is unavailable.
ControlPlaneFailure refusal_failure(long status, const std::optional<base::SecretBytes>& body) {
  std::optional<Refusal> refusal;
  if (body) refusal = parse_http_refusal(view_of(*body));
  std::optional<std::string_view> message;
  if (refusal && refusal->message) {
    if (auto usable = usable_message(*refusal->message)) message = intern_message(*usable);
  }
  const auto refused_or = [&](std::string_view fallback) {
    return ControlPlaneFailure::refused(message ? *message : fallback);
  };
  if (status == 401) {
    if (refusal && refusal->code == "github_relogin") return refused_or(kReloginMessage);
    return ControlPlaneFailure::unauthorized();
  }
  if (status == 403) {
    if (!refusal || refusal->code == "forbidden") return ControlPlaneFailure::unauthorized();
    if (refusal->code == "installation_access_denied" || refusal->code == "repository_access_denied") {
      return refused_or(kAccessMessage);
    }
    return message ? ControlPlaneFailure::refused(*message) : ControlPlaneFailure::unauthorized();
  }
  if (refusal && message) return ControlPlaneFailure::refused(*message);
  return ControlPlaneFailure::unavailable();
}

// Tracing is optional: if random bytes fail or the request is already invalid, it goes on
// unchanged. All-zero identifiers are skipped because the Trace Context standard makes them
// invalid. The value holds 32 and then 16 hex digits between the "00" version and the "01" flags.
Request with_traceparent(Request request) {
  std::array<std::uint8_t, 16> trace{};
  std::array<std::uint8_t, 8> parent{};
  if (!base::random::fill(trace) || !base::random::fill(parent)) return request;
  const auto all_zero = [](const auto& a) {
    return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
  };
  if (all_zero(trace) || all_zero(parent) || request.invalid()) return request;
  request.header("traceparent", "00-" + base::hex_encode(trace) + "-" + base::hex_encode(parent) + "-01");
  return request;
}

// The size limit depends on the status: `bound` for success, kRefusalBodyBound otherwise. An
// incomplete success body is a failure, but an incomplete refusal body is merely dropped, and the
// status alone then decides.
boost::asio::awaitable<base::Expected<base::SecretBytes, ControlPlaneFailure>> send_bounded(
    platform::http::Client& client, Request request, std::size_t bound) {
  platform::http::BodyPolicy policy = [bound](long status) {
    return is_2xx(status) ? BodyLimit{bound, true} : BodyLimit{kRefusalBodyBound, true};
  };
  auto sent = co_await client.send(std::move(request), std::move(policy));
  if (!sent) co_return base::unexpected(ControlPlaneFailure::unavailable());
  auto& response = *sent;
  if (is_2xx(response.status)) {
    if (response.outcome != BodyOutcome::Complete) {
      co_return base::unexpected(ControlPlaneFailure::unavailable());
    }
    co_return std::move(response.body);
  }
  std::optional<base::SecretBytes> refusal_body;
  if (response.outcome == BodyOutcome::Complete) refusal_body = std::move(response.body);
  co_return base::unexpected(refusal_failure(response.status, refusal_body));
}

// The route must bring its own leading slash: "base//" and "/defects/get" give "base/defects/get".
std::string join_url(std::string_view base, std::string_view route) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(route);
  return url;
}

// The view parameters must stay valid until the awaitable is started, since an Asio coroutine runs
// nothing before it is awaited.
boost::asio::awaitable<base::Expected<base::SecretBytes, ControlPlaneFailure>> get_json(
    platform::http::Client& client, std::string_view base, std::string_view route, std::string_view access_token,
    std::optional<std::string_view> company_id, std::size_t bound) {
  Request request(platform::http::Method::Get, join_url(base, route));
  request.bearer(access_token);
  if (company_id) request.header("x-tamsel-company-id", *company_id);
  Request traced = with_traceparent(std::move(request));
  co_return co_await send_bounded(client, std::move(traced), bound);
}

std::string_view path_of(DefectRoute route) noexcept {
  switch (route) {
    case DefectRoute::List:
      return "/defects/list";
    case DefectRoute::Get:
      return "/defects/get";
    case DefectRoute::Result:
      return "/defects/result";
    case DefectRoute::Dismiss:
      return "/defects/dismiss";
  }
  return "/defects/list";
}

boost::asio::awaitable<base::Expected<DefectRouteReply, DefectRequestFailure>> post_defect_route(
    platform::http::Client& client, const runtime::ControlPlaneCredential& credential, DefectRoute route,
    const nlohmann::json& body) {
  using F = DefectRequestFailure;
  if (!body.is_object()) co_return base::unexpected(F::InvalidRequest);
  if (base::is_blank(credential.access_token) || !valid_company_id(credential.company_id)) {
    co_return base::unexpected(F::Unauthorized);
  }
  Request request(platform::http::Method::Post, join_url(credential.control_plane_url, path_of(route)));
  request.bearer(credential.access_token);
  request.header("x-tamsel-company-id", credential.company_id);
  base::json::Writer writer;
  writer.value(body);
  request.header("content-type", "application/json");
  request.body(base::SecretBytes::from_string(writer.text()));
  Request traced = with_traceparent(std::move(request));
  platform::http::BodyPolicy policy = [](long status) {
    return status == 401 ? BodyLimit{kRefusalBodyBound, true} : BodyLimit{kDefectBodyBound, true};
  };
  auto sent = co_await client.send(std::move(traced), std::move(policy));
  if (!sent) co_return base::unexpected(F::Unavailable);
  auto& response = *sent;
  if (response.status == 401) {
    std::optional<base::SecretBytes> refusal_body;
    if (response.outcome == BodyOutcome::Complete) refusal_body = std::move(response.body);
    const auto mapped = refusal_failure(401, refusal_body);
    // For 401, refusal_failure returns a refusal for the github_relogin code alone, which is why
    // that code can be written here as a constant. The text is copied out of the interned view.
    if (mapped.kind == ControlPlaneFailure::Kind::Refused) {
      co_return DefectRouteReply{DefectRouteReply::Refusal{"github_relogin", std::string(mapped.message)}};
    }
    co_return base::unexpected(F::Unauthorized);
  }
  // Tested after the 401 branch, because a 401 keeps its meaning even when its body is incomplete.
  if (response.outcome != BodyOutcome::Complete) co_return base::unexpected(F::Unavailable);
  if (is_2xx(response.status)) co_return DefectRouteReply{std::move(response.body)};
  auto refusal = base::json::read_text<DefectRefusal>(view_of(response.body));
  if (!refusal || refusal->ok || !valid_refusal_code(refusal->code) || base::is_blank(refusal->message)) {
    co_return base::unexpected(F::Unavailable);
  }
  // Counts scalars, not UTF-16 units as usable_message does, so a scalar above 0xFFFF counts once
  // here against the same limit.
  std::size_t scalars = 0;
  for_each_scalar(refusal->message, [&](char32_t) { ++scalars; });
  if (scalars > kMaxMessageUnits) co_return base::unexpected(F::Unavailable);
  co_return DefectRouteReply{DefectRouteReply::Refusal{refusal->code, refusal->message}};
}

}  // namespace auth::control_plane

namespace auth::control_plane {

bool proxy_header_allowed(std::string_view name) noexcept {
  static constexpr std::string_view kAllowed[] = {"accept",        "traceparent",     "content-type",
                                                  "authorization", "idempotency-key", "x-tamsel-company-id"};
  return std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed);
}

boost::asio::awaitable<base::Expected<ControlPlaneProxyReply, core::NativeAuthError>> proxy_request(
    platform::http::Client& client, std::string_view base, std::string method, std::string route,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
  using core::NativeAuthError;
  const bool route_ok = !route.empty() && route.front() == '/' &&
                        (route == "/" || (route.size() <= kProxyRouteBound && !route.starts_with("//")));
  if (!route_ok || (method != "GET" && method != "POST")) {
    co_return base::unexpected(NativeAuthError::ConfigurationInvalid);
  }
  if (body && body->size() > kProxyBodyBound) {
    co_return base::unexpected(NativeAuthError::ConfigurationInvalid);
  }
  // A request that cannot be sent as the page gave it is refused before
  // anything goes out: a space or control byte in the route would change the
  // request line, a control byte in a header value the headers.
  const bool route_clean = std::none_of(route.begin(), route.end(), [](char ch) {
    // Unsigned, so that bytes from 0x80 up are not negative where char is signed and do not fall
    // under the 0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7F;
  });
  if (!route_clean) co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);

  platform::http::Request request(method == "GET" ? platform::http::Method::Get : platform::http::Method::Post,
                                  join_url(base, route));
  for (auto& [name, value] : headers) {
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Names off the list are dropped silently, before their value is checked, so a bad value under
    // such a name does not fail the request.
    if (!proxy_header_allowed(name)) continue;
    if (!platform::http::valid_header_value(value)) {
      co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
    }
    request.header(name, value);
  }
  // Runs over the whole list, so values of dropped headers are wiped as well.
  for (auto& [name, value] : headers) base::wipe(value);
  if (body) {
    request.body(base::SecretBytes::from_string(*body));
    base::wipe(*body);
  }
  request.overall_timeout(kProxyOverallTimeout);
  platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{kProxyBodyBound, false}; };
  auto sent = co_await client.send(std::move(request), std::move(policy));
  // The status plays no part in this test: a 404 with a complete UTF-8 body is a reply, not an
  // error.
  if (!sent || sent->outcome != BodyOutcome::Complete || !valid_utf8(sent->body.view())) {
    co_return base::unexpected(NativeAuthError::ControlPlaneUnavailable);
  }
  co_return ControlPlaneProxyReply{sent->status, std::string(sent->body.view())};
}

}  // namespace auth::control_plane
