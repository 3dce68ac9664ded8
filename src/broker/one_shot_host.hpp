#pragma once
// The single reader of a one-shot sidecar host's reply: one line on the
// host's standard output within a deadline and under the caller's byte limit.
// The host is killed (its whole group) and reaped before the reader returns,
// on every path, so no one-shot host outlives its request.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.hpp"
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
base::Expected<std::string, OneShotReadError> read_one_shot_line(
    platform::process::Child host, int stdout_fd, std::size_t limit,
    std::chrono::milliseconds deadline = kReplyDeadline);

}  // namespace broker::one_shot_host
