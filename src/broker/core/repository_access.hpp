#pragma once
// The repository set-up context as the families and the agent runtime reach
// it: the check of its references and the checkout a handle names under it,
// read directly or through the lookup the daemon and phone commands hold.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "platform/shell.hpp"

namespace broker::commands::service {

// An account or device reference of the repository set-up context: 1 to 128
// bytes of UTF-8 without control characters or white space anywhere (such a
// reference could never name its notification document, nor be swept).
bool valid_repository_setup_identifier(std::string_view text);

// The canonical root of the checkout behind `handle` under the bound set-up
// context, for the agent runtime.
base::Expected<std::filesystem::path, BrokerCommandFailure> repository_root_for_runtime(BrokerStateMutex& mutex,
                                                                                        const std::string& handle);

}  // namespace broker::commands::service

namespace broker::commands {

// The project root of a repository handle under the current repository
// set-up context, or nothing (whatever the reason).
using RootLookup = std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(std::string handle)>;

// The lookup over the broker state of `app` (which outlives it):
// repository_root_for_runtime on the blocking pool, any failure none.
RootLookup repository_root_lookup(platform::shell::Shell& app);

}  // namespace broker::commands
