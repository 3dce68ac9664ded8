#pragma once
// Kinds of change that a screened integration into the user's checkout
// leaves out.

#include <cstdint>

#include "base/json.hpp"

namespace broker::untrusted_git {

enum class LeftOut : std::uint8_t {
  link_out,         // an untracked link that points outside the worktree
  ignored_on_disk,  // a change to a file that git ignores in the user's checkout
};

constexpr auto json_enum(base::json::Tag<LeftOut>) {
  return base::json::enumeration<LeftOut>("LeftOut")
      .value(LeftOut::link_out, "link_out")
      .value(LeftOut::ignored_on_disk, "ignored_on_disk");
}

}  // namespace broker::untrusted_git
