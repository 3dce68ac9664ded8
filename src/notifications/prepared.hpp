#pragma once
// What the notification commands hand to the desktop notification bridge.

#include <cstdint>
#include <string>

namespace notifications {

inline constexpr std::size_t kMaxTitleBytes = 96;
inline constexpr std::size_t kMaxBodyBytes = 262144;

// One notification to post, as a preparation step answers it.
struct PreparedNotification {
  std::string identifier;        // "sha256:" + 64 lowercase hexadecimal digits
  std::string title;             // at most 96 bytes
  std::string body;              // the preview's source, at most 262,144 bytes
  bool sound = false;            // play the desktop's default sound
  std::uint64_t generation = 0;  // the generation the submission is judged against
};

}  // namespace notifications
