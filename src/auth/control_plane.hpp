#pragma once
// Requests to the control plane: the bounded sender and its refusal mapping,
// the trace header, the JSON GET, the defect-route POST and the page's own
// requests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/core.hpp"
#include "base/encoding.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "platform/http.hpp"

namespace auth::runtime {
struct ControlPlaneCredential;
}  // namespace auth::runtime

namespace auth::control_plane {

inline constexpr std::size_t kRefusalBodyBound = 8192;
inline constexpr std::size_t kDefectBodyBound = 983040;
inline constexpr std::size_t kProxyRouteBound = 2048;
inline constexpr std::size_t kProxyBodyBound = 16777216;
inline constexpr std::size_t kMaxInternedMessages = 64;
inline constexpr std::size_t kMaxMessageUnits = 4096;

inline constexpr std::string_view kReloginMessage =
    "Your GitHub sign-in has expired. Reconnect GitHub in Tamsel Zorva, then try again.";
inline constexpr std::string_view kAccessMessage =
    "Your GitHub account can\u2019t access this repository. Ask for access or connect another "
    "repository.";

struct ControlPlaneFailure {
  enum class Kind : std::uint8_t { Unauthorized, Refused, Unavailable };
  Kind kind = Kind::Unavailable;
  // For Refused: a text valid for the rest of the process.
  std::string_view message;

  static ControlPlaneFailure unauthorized() { return {Kind::Unauthorized, {}}; }
  static ControlPlaneFailure refused(std::string_view m) { return {Kind::Refused, m}; }
  static ControlPlaneFailure unavailable() { return {Kind::Unavailable, {}}; }
  bool operator==(const ControlPlaneFailure&) const = default;
};

// The body of a refused request.
struct Refusal {
  bool ok = true;
  std::string code;
  std::optional<std::string> message;
};
constexpr auto json_record(base::json::Tag<Refusal>) {
  return base::json::record<Refusal>("Refusal")
      .field("ok", &Refusal::ok)
      .field("code", &Refusal::code)
      .field("message", &Refusal::message)
      .no_array_form()
      .ignore_unknown_fields();
}

// A refusal whose `ok` is false and whose code passes valid_refusal_code.
std::optional<Refusal> parse_http_refusal(std::string_view body);
// 1 to 64 characters, each "_" or a-z.
bool valid_refusal_code(std::string_view code) noexcept;
// The trimmed message when it is non-empty, at most 4,096 UTF-16 units and
// free of control characters.
std::optional<std::string_view> usable_message(std::string_view message);
// The process-wide copy of a usable message: found, or added while fewer
// than 64 are kept; none otherwise.
std::optional<std::string_view> intern_message(std::string_view message);
// Tests only: forgets the interned messages.
void clear_interned_messages_for_testing();

ControlPlaneFailure refusal_failure(long status, const std::optional<base::SecretBytes>& body);

// 1 to 64 characters, each an ASCII letter, digit, "_" or "-".
bool valid_company_id(std::string_view text) noexcept;

// Adds a fresh W3C "traceparent" header; the request is returned unchanged
// when randomness fails or it is not buildable.
platform::http::Request with_traceparent(platform::http::Request request);

// The body of a 2xx answer read up to `bound` bytes, else the failure.
boost::asio::awaitable<base::Expected<base::SecretBytes, ControlPlaneFailure>> send_bounded(
    platform::http::Client& client, platform::http::Request request, std::size_t bound);

// The base address without trailing "/" followed by the route.
std::string join_url(std::string_view base, std::string_view route);

boost::asio::awaitable<base::Expected<base::SecretBytes, ControlPlaneFailure>> get_json(
    platform::http::Client& client, std::string_view base, std::string_view route, std::string_view access_token,
    std::optional<std::string_view> company_id, std::size_t bound);

enum class DefectRoute : std::uint8_t { List, Get, Result, Dismiss };
std::string_view path_of(DefectRoute route) noexcept;

struct DefectRouteReply {
  struct Refusal {
    std::string code;
    std::string message;
  };
  std::variant<base::SecretBytes, Refusal> value;
};

enum class DefectRequestFailure : std::uint8_t { InvalidRequest, Unauthorized, Unavailable };

struct DefectRefusal {
  bool ok = true;
  std::string code;
  std::string message;
};
constexpr auto json_record(base::json::Tag<DefectRefusal>) {
  return base::json::record<DefectRefusal>("DefectRefusal")
      .field("ok", &DefectRefusal::ok)
      .field("code", &DefectRefusal::code)
      .field("message", &DefectRefusal::message)
      .no_array_form()
      .ignore_unknown_fields();
}

boost::asio::awaitable<base::Expected<DefectRouteReply, DefectRequestFailure>> post_defect_route(
    platform::http::Client& client, const runtime::ControlPlaneCredential& credential, DefectRoute route,
    const nlohmann::json& body);

}  // namespace auth::control_plane

namespace auth::control_plane {

inline constexpr std::chrono::seconds kProxyOverallTimeout{120};

// The answer to a request the page composed: status and body text.
struct ControlPlaneProxyReply {
  long status = 0;
  std::string body;
};
constexpr auto json_record(base::json::Tag<ControlPlaneProxyReply>) {
  return base::json::record<ControlPlaneProxyReply>("ControlPlaneProxyReply")
      .field("status", &ControlPlaneProxyReply::status)
      .field("body", &ControlPlaneProxyReply::body);
}

// Headers the page may send; any other is dropped.
bool proxy_header_allowed(std::string_view lowercase_name) noexcept;

// Sends a request the page composed to the control plane at `base`.
// ConfigurationInvalid: bad route or method, body over 16 MiB.
// ControlPlaneUnavailable: a route with a space or control byte, a header
// that cannot be sent as given (never sent), a transport failure, a response
// over 16 MiB or one that is not UTF-8.
boost::asio::awaitable<base::Expected<ControlPlaneProxyReply, core::NativeAuthError>> proxy_request(
    platform::http::Client& client, std::string_view base, std::string method, std::string route,
    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body);

using base::valid_utf8;

}  // namespace auth::control_plane
