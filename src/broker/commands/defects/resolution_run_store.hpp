#pragma once
// The web front end's defect-resolution run document: one per account,
// device and project, kept encrypted in the custodian namespace "workspace".
// The run itself is the page's own JSON object, stored as text and never
// interpreted beyond its size and its being an object.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "broker/core/failure.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/state/custodian.hpp"
#include "platform/shell.hpp"

namespace broker::resolution_run_store {

inline constexpr std::string_view kContract = "zorva-local.defect-resolution-run.v1";
inline constexpr std::string_view kNamespace = "workspace";
inline constexpr std::string_view kKeyPrefix = "defect-resolution-run:v1:";
inline constexpr std::string_view kKeyDomain = "tamsel-zorva-defect-resolution-run.v1";
inline constexpr std::size_t kMaxRunBytes = 786'432;

// 1 to 786,432 bytes of JSON whose top-level value is an object.
bool valid_run(std::string_view run);

// "defect-resolution-run:v1:" and the hex SHA-256 of the domain, one zero
// byte, then the three texts each framed by its 8-byte big-endian length.
std::string run_key(std::string_view account_ref, std::string_view device_ref, std::string_view project_ref);

// The repository set-up context's account and device references, once the
// identifiers pass and the handle resolves for them. The caller holds the
// broker state lock.
base::Expected<std::pair<std::string, std::string>, std::string> owner(commands::BrokerRuntimeState& state,
                                                                       std::string_view project_ref,
                                                                       std::string_view repository_handle_id);

base::Expected<void, custodian::CustodyError> store_run(custodian::EncryptedStateCustodian& custodian,
                                                        std::string_view account_ref, std::string_view device_ref,
                                                        std::string_view repository_handle_id,
                                                        std::string_view project_ref, std::string_view run,
                                                        std::string_view updated_at);
// The stored run; none when nothing is stored or it was saved for another
// account, device, project or repository handle.
base::Expected<std::optional<std::string>, custodian::CustodyError> load_run(
    custodian::EncryptedStateCustodian& custodian, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_ref);

using App = std::reference_wrapper<platform::shell::Shell>;
template <class T>
using Result = base::Expected<T, commands::BrokerCommandFailure>;

boost::asio::awaitable<Result<void>> zorva_defect_resolution_run_save(App app, std::string project_id,
                                                                      std::string repository_handle_id,
                                                                      std::string run);
boost::asio::awaitable<Result<std::optional<std::string>>> zorva_defect_resolution_run_load(
    App app, std::string project_id, std::string repository_handle_id);
boost::asio::awaitable<Result<void>> zorva_defect_resolution_run_clear(App app, std::string project_id,
                                                                       std::string repository_handle_id);

}  // namespace broker::resolution_run_store
