#pragma once
// The single reader of a one-shot sidecar host's reply: one line on the
// host's standard output within a deadline and under the caller's byte limit.
// The host is killed (its whole group) and reaped before the reader returns,
// on every path, so no one-shot host outlives its request.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace broker::one_shot_host {

enum class OneShotReadError {
  Unavailable,  // deadline passed, poll or read failed, output ended before a line feed
  TooLarge,     // more bytes read than the limit allows
};

inline constexpr std::chrono::milliseconds kReplyDeadline{30'000};
inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::size_t kDefaultReplyLimit = 2'097'152;
inline constexpr std::size_t kRepositoryViewReplyLimit = 4'194'304;

// The bytes before the first line feed of `stdout_fd` (the host's standard
// output, non-blocking). Every byte read counts toward `limit`, also bytes
// after the line feed that came in the same read. `deadline` is measured from
// the call on the monotonic clock.
base::Expected<std::string, OneShotReadError> read_one_shot_line(platform::process::Child host, int stdout_fd,
                                                                 std::size_t limit,
                                                                 std::chrono::milliseconds deadline = kReplyDeadline);

// One one-shot run: `host` started with the single argument `flag` in a
// process group of its own, with `environment` exactly, standard error
// discarded; `request` and a line feed written to its standard input, which
// is then closed; the reply line read as above. Unavailable when the host
// cannot be started or fed, or gives no line in time; TooLarge past `limit`.
base::Expected<std::string, OneShotReadError> exchange(const std::string& host, std::string_view flag,
                                                       platform::process::Environment environment,
                                                       std::string_view request, std::size_t limit,
                                                       std::chrono::milliseconds deadline = kReplyDeadline);

// Whether `text` occurs in any string or member name of `value`, at any
// depth: a path the page must not see is found even when the raw text wrote
// it with escapes ("\/", "\u002f").
bool mentions(const nlohmann::json& value, std::string_view text);

// The reply line of a host that answers with a projection: "ready" with the
// projection as JSON text, or "unavailable" with a reason. Unknown or
// repeated members and a missing required one make the line unreadable.
struct HostResponse {
  std::string contractVersion;
  std::string requestId;
  std::string status;
  std::optional<std::string> projectionJson;
  std::optional<std::string> reason;
};
constexpr auto json_record(base::json::Tag<HostResponse>) {
  return base::json::record<HostResponse>("HostResponse")
      .field("contractVersion", &HostResponse::contractVersion)
      .field("requestId", &HostResponse::requestId)
      .field("status", &HostResponse::status)
      .field("projectionJson", &HostResponse::projectionJson)
      .field("reason", &HostResponse::reason);
}

}  // namespace broker::one_shot_host
