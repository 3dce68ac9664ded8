#pragma once
// The repository set-up context as the families and the agent runtime reach
// it: the check of its references and the checkout a handle names under it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"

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
