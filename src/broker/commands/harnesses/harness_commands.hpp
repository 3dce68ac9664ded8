#pragma once
// The harness commands: detection of installed agent tools, the catalog of
// registered ones with their probed versions, and adding a detected or a
// picked tool to the allow-list. Outside programs (the login shell, the
// version probes) and the file dialog run without the broker state mutex;
// the broker identity read before them must still hold afterwards.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/commands/replies.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/session_types.hpp"
#include "broker/harnesses/external_harness.hpp"
#include "broker/harnesses/harness_catalog.hpp"
#include "broker/harnesses/harness_detection.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

inline constexpr std::string_view kHarnessCandidateNotFound = "registry_harness_candidate_not_found";
inline constexpr std::string_view kHarnessAlreadyAdded = "registry_harness_already_added";
inline constexpr std::string_view kHarnessPickerUnavailable = "registry_harness_picker_unavailable";

boost::asio::awaitable<base::Expected<std::vector<harness_detection::DetectedHarnessV1>, BrokerCommandFailure>>
harness_detect_command(std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<std::vector<harness_catalog::HarnessDescriptorV1>, BrokerCommandFailure>>
harness_catalog_command(std::reference_wrapper<platform::shell::Shell> app);

boost::asio::awaitable<base::Expected<HarnessAddReport, BrokerCommandFailure>> harness_add_detected_command(
    std::reference_wrapper<platform::shell::Shell> app, std::string candidate_id);

// Null when the user cancels the dialog.
boost::asio::awaitable<base::Expected<std::optional<HarnessAddReport>, BrokerCommandFailure>> harness_pick_command(
    std::reference_wrapper<platform::shell::Shell> app, external_harness::ExternalHarnessKind kind);

}  // namespace broker::commands

namespace broker::commands::service {

// The rows of the tools found now, with whether each path is already a
// user-approved program.
base::Expected<std::vector<harness_detection::DetectedHarnessV1>, BrokerCommandFailure> harness_detect(
    BrokerStateMutex& mutex);

// The registry is copied under the mutex, twice: before the probes for the
// plan and after them for the catalog; verifying the entries (a hash of each
// program) and the probes run without it.
base::Expected<std::vector<harness_catalog::HarnessDescriptorV1>, BrokerCommandFailure>
harness_catalog_with_native_readiness(BrokerStateMutex& mutex);

// Registers `program` as a new user-approved entry of `kind` for the
// account and device of `expected`, which must still be the broker identity:
// on a copy of the registry that replaces the live one only once the entries
// are saved, so a failure changes nothing. The program is hashed with the
// mutex released; under it again the identity, the program not being added
// meanwhile and the file being the one hashed are checked before the commit.
base::Expected<HarnessAddReport, BrokerCommandFailure> add_harness_executable(
    BrokerStateMutex& mutex, const session_types::HostBrokerIdentity& expected, const std::string& program,
    external_harness::ExternalHarnessKind kind);

// Detects again and adds the candidate with this id.
base::Expected<HarnessAddReport, BrokerCommandFailure> harness_add_detected(BrokerStateMutex& mutex,
                                                                            const std::string& candidate_id);

// The broker identity the pick will add for.
base::Expected<session_types::HostBrokerIdentity, BrokerCommandFailure> harness_pick_begin(BrokerStateMutex& mutex);

}  // namespace broker::commands::service
