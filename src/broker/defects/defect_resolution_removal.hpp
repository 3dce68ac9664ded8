#pragma once
// Removing a fix worktree and its record, for every command that removes one
// (the remove command and a resolve lane's removal).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "platform/shell.hpp"

namespace broker::defect_resolution {

// Removes the fix worktree of a resolution the current repository set-up
// context owns, then its record (unless a prepare replaced the record
// meanwhile with one naming another worktree). The stored state is read and
// written under the broker state lock, held only around those steps; the
// catalog's git work runs on the blocking pool without it. Removed (none) or
// the refusal's reason; a failure is the command's reason.
boost::asio::awaitable<base::Expected<std::optional<std::string>, std::string>> remove_resolution(
    platform::shell::Shell& app, std::string resolution_id, bool discard);

}  // namespace broker::defect_resolution
