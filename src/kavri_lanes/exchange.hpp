#pragma once
// A lane's exchange folder: "tamsel-lanes/<lane id>" in the daemon's home
// folder, where the agent side appends "ops.jsonl" and the application
// writes "verdicts.json" and "defects.json". Other programs of the user
// write there too, so every step works on open directory handles and never
// follows a symbolic link in what it opens itself. Blocking calls: run them
// on the blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "platform/fd.hpp"

namespace kavri_lanes::exchange {

inline constexpr std::string_view kUnavailable = "local_session_kavri_exchange_unavailable";
inline constexpr std::string_view kUnsafe = "local_session_kavri_exchange_unsafe";
inline constexpr std::string_view kTooLarge = "local_session_kavri_exchange_too_large";
inline constexpr std::string_view kUnreadable = "local_session_kavri_exchange_unreadable";
inline constexpr std::string_view kRequestInvalid = "local_session_kavri_request_invalid";

inline constexpr std::string_view kLanesFolder = "tamsel-lanes";
inline constexpr std::string_view kOpsFile = "ops.jsonl";
inline constexpr std::string_view kVerdictsFile = "verdicts.json";
inline constexpr std::string_view kDefectsFile = "defects.json";
inline constexpr std::size_t kOpsLimit = 262'144;
inline constexpr std::size_t kVerdictsLimit = 524'288;
inline constexpr std::size_t kDefectsLimit = 1'048'576;

// Success, nothing (absent), or a failure reason.
template <class T>
using Found = base::Expected<std::optional<T>, std::string>;

namespace held {

// The daemon home folder; its earlier path components resolve normally.
base::Expected<platform::Fd, std::string> open_home(const std::string& path);
// A folder below `parent`; nothing when it does not exist (and `create` is
// false). Created folders get mode 0700.
Found<platform::Fd> open_dir(const platform::Fd& parent, std::string_view name, bool create);
// A regular file's bytes, at most `limit`; nothing when it does not exist.
Found<std::string> read_file(const platform::Fd& folder, std::string_view name, std::size_t limit);
// Replaces the file atomically with `bytes` (mode 0600).
base::Expected<void, std::string> write_file(const platform::Fd& folder, std::string_view name, std::string_view bytes);

}  // namespace held

// 1 to 128 characters of A-Z, a-z, 0-9, "-" and "_".
bool valid_lane_id(std::string_view lane_id);

// The open folder of one lane.
class ExchangeDir {
 public:
  // Nothing when a folder on the way does not exist and `create` is false.
  static Found<ExchangeDir> open(const std::string& home, std::string_view lane_id, bool create);

  const platform::Fd& fd() const noexcept { return fd_; }

 private:
  explicit ExchangeDir(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
};

// The text of the lane's "ops.jsonl"; empty when the folder or the file does
// not exist. Never creates anything.
base::Expected<std::string, std::string> read_ops(const std::string& home, std::string_view lane_id);

}  // namespace kavri_lanes::exchange
