/*
 * Defines the JSON records of the provider commands and declares the two layers that serve them. A
 * request record is taken by a coroutine in broker::commands, which passes its values to a
 * function in the service namespace; that one answers with a report or a BrokerCommandFailure. The
 * json_record functions tie member names in the JSON to struct members, so a struct and its
 * function have to change together. The service functions lock the broker state mutex themselves
 * and are handed it unlocked.
 */
#pragma once
// The provider commands: the account's provider connections, the OpenRouter
// key slot, the default model route and the model catalog that a one-shot
// run of the sidecar host reports. All act for the account of the bound
// repository set-up context; the catalog's host runs without the broker state
// mutex and its result counts only if nothing it relied on changed meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "broker/harnesses/provider_settings.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// Goes out in the reply to a load of the default route, and so also after a save or a clear, which
// answer with a load.
inline constexpr std::string_view kProviderDefaultContract = "zorva-local-provider-default.v1";
// The answer to a repository handle that is present but fails the identifier check; neither the
// mutex nor the host has been used by then.
inline constexpr std::string_view kProviderCatalogRequestInvalid = "local_provider_catalog_request_invalid";
// The answer when the connections revision, the repository path, the set-up context or the host
// path differs after the host run. A new request starts from the current state and can succeed.
inline constexpr std::string_view kProviderCatalogContextChanged = "local_provider_catalog_context_changed";

// provider_connection_save_command passes these members on by position, so a change of order or a
// new member has to be matched there.
struct ProviderConnectionSaveRequest {
  // Absent and empty are different values, and the command passes either on as received.
  std::optional<std::string> connectionId;
  std::string label;
  std::string presetKind;
  std::string endpoint;
  // An absent list is kept apart from an empty one up to save_provider_connection.
  std::optional<std::vector<std::string>> explicitModelIds;
  // Held as SecretText from the request on, and moved rather than copied into the input of the
  // save.
  std::optional<provider_settings::SecretText> apiKey;
};
// An unqualified call finds this overload through the record type inside Tag, so it has to stay in
// the record's namespace. The strings are the names in the JSON: renaming a C++ member leaves them
// as they are, while changing a string changes what clients must send.
constexpr auto json_record(base::json::Tag<ProviderConnectionSaveRequest>) {
  return base::json::record<ProviderConnectionSaveRequest>("ProviderConnectionSaveRequest")
      .field("connectionId", &ProviderConnectionSaveRequest::connectionId)
      .field("label", &ProviderConnectionSaveRequest::label)
      .field("presetKind", &ProviderConnectionSaveRequest::presetKind)
      .field("endpoint", &ProviderConnectionSaveRequest::endpoint)
      .field("explicitModelIds", &ProviderConnectionSaveRequest::explicitModelIds)
      .field("apiKey", &ProviderConnectionSaveRequest::apiKey);
}

// The size of the identifier is not limited by the record; the service function checks it.
struct ProviderConnectionRemoveRequest {
  std::string connectionId;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionRemoveRequest>) {
  return base::json::record<ProviderConnectionRemoveRequest>("ProviderConnectionRemoveRequest")
      .field("connectionId", &ProviderConnectionRemoveRequest::connectionId);
}

// The key is not optional here, unlike in a connection save: deleting the stored key is a command
// of its own, without a request.
struct ProviderOpenRouterSaveRequest {
  provider_settings::SecretText apiKey;
};
constexpr auto json_record(base::json::Tag<ProviderOpenRouterSaveRequest>) {
  return base::json::record<ProviderOpenRouterSaveRequest>("ProviderOpenRouterSaveRequest")
      .field("apiKey", &ProviderOpenRouterSaveRequest::apiKey);
}

// Any string fits the record; provider_default_save tests it with valid_default_route before it
// locks.
struct ProviderDefaultSaveRequest {
  std::string route;
};
constexpr auto json_record(base::json::Tag<ProviderDefaultSaveRequest>) {
  return base::json::record<ProviderDefaultSaveRequest>("ProviderDefaultSaveRequest")
      .field("route", &ProviderDefaultSaveRequest::route);
}

// Without a handle the host runs over the custodian's namespace directory; with one, over the
// repository that the handle resolves to.
struct ProviderCatalogRequest {
  std::optional<std::string> repositoryHandleId;
};
constexpr auto json_record(base::json::Tag<ProviderCatalogRequest>) {
  return base::json::record<ProviderCatalogRequest>("ProviderCatalogRequest")
      .field("repositoryHandleId", &ProviderCatalogRequest::repositoryHandleId);
}

struct ProviderConnectionsListReport {
  std::string contractVersion;
  // Lets a reader tell two listings apart. The zero is only the value before
  // provider_connections_list fills it in.
  std::uint64_t revision = 0;
  std::vector<provider_settings::ProviderConnectionSummary> connections;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionsListReport>) {
  return base::json::record<ProviderConnectionsListReport>("ProviderConnectionsListReport")
      .field("contractVersion", &ProviderConnectionsListReport::contractVersion)
      .field("revision", &ProviderConnectionsListReport::revision)
      .field("connections", &ProviderConnectionsListReport::connections);
}

// Carries the saved connection but not the revision of the list, which comes with
// provider_connections_list.
struct ProviderConnectionReport {
  std::string contractVersion;
  provider_settings::ProviderConnectionSummary connection;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionReport>) {
  return base::json::record<ProviderConnectionReport>("ProviderConnectionReport")
      .field("contractVersion", &ProviderConnectionReport::contractVersion)
      .field("connection", &ProviderConnectionReport::connection);
}

using ProviderCatalogReport = provider_settings::ProviderCatalogReport;

// The coroutines take their request by value, because a reference could dangle once the caller's
// expression has ended. The shell is held by reference only and has to outlive the coroutine.
boost::asio::awaitable<base::Expected<ProviderConnectionsListReport, BrokerCommandFailure>>
provider_connections_list_command(std::reference_wrapper<platform::shell::Shell> app);
boost::asio::awaitable<base::Expected<ProviderConnectionReport, BrokerCommandFailure>> provider_connection_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderConnectionSaveRequest request);
boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_connection_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderConnectionRemoveRequest request);
boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_openrouter_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderOpenRouterSaveRequest request);
boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_openrouter_delete_command(
    std::reference_wrapper<platform::shell::Shell> app);
boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_load_command(
    std::reference_wrapper<platform::shell::Shell> app);
// Answers with the stored route instead of a mutation report, as the clear does, so the page needs
// no load of its own afterwards.
boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderDefaultSaveRequest request);
boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_clear_command(
    std::reference_wrapper<platform::shell::Shell> app);
// Can take much longer than the other commands, since it waits for a run of the host.
boost::asio::awaitable<base::Expected<ProviderCatalogReport, BrokerCommandFailure>> provider_catalog_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderCatalogRequest request);

}  // namespace broker::commands

namespace broker::commands::service {

base::Expected<ProviderConnectionsListReport, BrokerCommandFailure> provider_connections_list(BrokerStateMutex& mutex);
base::Expected<ProviderConnectionReport, BrokerCommandFailure> provider_connection_save(
    BrokerStateMutex& mutex, const provider_settings::SaveConnectionInput& input);
// An empty identifier or one over 64 bytes is refused before the lock.
base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_connection_remove(
    BrokerStateMutex& mutex, const std::string& connection_id);
// The key is only borrowed for the call; the caller keeps it alive until the function returns.
base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_openrouter_save(
    BrokerStateMutex& mutex, const provider_settings::SecretText& key);
base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_openrouter_delete(BrokerStateMutex& mutex);

base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure> provider_default_load(BrokerStateMutex& mutex);
// Returns no value, so a caller that wants the stored route calls provider_default_load next. That
// call locks anew, and another command may change the route in between.
base::Expected<void, BrokerCommandFailure> provider_default_save(BrokerStateMutex& mutex, const std::string& route);
base::Expected<void, BrokerCommandFailure> provider_default_clear(BrokerStateMutex& mutex);

// Numbers the catalog loads of this process (the first is 1).
extern std::atomic<std::uint64_t> PROVIDER_CATALOG_DIAGNOSTIC_SEQUENCE;

// "tamsel_zorva_provider_catalog invocation=<n> stage=<stage> elapsed_ms=<ms>"
// on standard error (the log file once the set-up step ran).
void record_catalog_diagnostic(std::uint64_t invocation, std::string_view stage,
                               std::chrono::steady_clock::time_point start);

// The whole catalog load: context and host path under the mutex, the host
// run without it, the checks that nothing changed under it again.
// `reply_deadline` bounds the wait for the host's reply line.
base::Expected<ProviderCatalogReport, BrokerCommandFailure> provider_catalog_load(
    BrokerStateMutex& mutex, const std::optional<std::string>& repository_handle_id,
    std::chrono::milliseconds reply_deadline = one_shot_host::kReplyDeadline);

}  // namespace broker::commands::service
