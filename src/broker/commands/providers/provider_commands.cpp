/*
 * Serves the provider commands in two layers. The coroutines move a request into a lambda and hand
 * it to run_blocking_broker_command, which gives the lambda the broker state mutex; the service
 * functions below take that mutex themselves and call provider_settings. The short operations go
 * through for_account, which holds the mutex for one settings call and turns its error into a
 * command failure. The catalog load manages its own locking: it copies what the host needs under
 * the mutex, runs the host without it, then locks again and compares before it builds the report.
 */
#include "broker/commands/providers/provider_commands.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "broker/core/repository_access.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"

namespace broker::commands {

boost::asio::awaitable<base::Expected<ProviderConnectionsListReport, BrokerCommandFailure>>
provider_connections_list_command(std::reference_wrapper<platform::shell::Shell> app) {
  // The lambda gets the mutex and not a locked state, because the service function locks for
  // itself.
  auto work = [](BrokerStateMutex& state) { return service::provider_connections_list(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderConnectionReport, BrokerCommandFailure>> provider_connection_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderConnectionSaveRequest request) {
  // The input sits behind a shared pointer, so copying the callable copies a pointer and not the
  // key text. The values are given by position and must follow the member order of
  // SaveConnectionInput; label, presetKind and endpoint are all strings, so the compiler would not
  // notice two of them swapped.
  auto input = std::make_shared<provider_settings::SaveConnectionInput>(provider_settings::SaveConnectionInput{
      std::move(request.connectionId), std::move(request.label), std::move(request.presetKind),
      std::move(request.endpoint), std::move(request.explicitModelIds), std::move(request.apiKey)});
  auto work = [input](BrokerStateMutex& state) { return service::provider_connection_save(state, *input); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_connection_remove_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderConnectionRemoveRequest request) {
  // The identifier is moved into the closure, so the work owns what it reads and does not look
  // back into the coroutine's request.
  auto work = [id = std::move(request.connectionId)](BrokerStateMutex& state) {
    return service::provider_connection_remove(state, id);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_openrouter_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderOpenRouterSaveRequest request) {
  // Shared for the same reason as the input of a connection save: the closure can be copied
  // without a second copy of the key.
  auto key = std::make_shared<provider_settings::SecretText>(std::move(request.apiKey));
  auto work = [key](BrokerStateMutex& state) { return service::provider_openrouter_save(state, *key); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderMutationReport, BrokerCommandFailure>> provider_openrouter_delete_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::provider_openrouter_delete(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_load_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  auto work = [](BrokerStateMutex& state) { return service::provider_default_load(state); };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

// Save and clear, then a load of its own: the reply is what is stored once
// the change is made (another command may come in between).
boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_save_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderDefaultSaveRequest request) {
  using Result = base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>;
  // Save and load lock one after the other, not together. A failed save returns its own error and
  // skips the load; an error reply can also come from the load, after the save has already
  // succeeded.
  auto work = [route = std::move(request.route)](BrokerStateMutex& state) -> Result {
    if (auto saved = service::provider_default_save(state, route); !saved) return base::unexpected(saved.error());
    return service::provider_default_load(state);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>> provider_default_clear_command(
    std::reference_wrapper<platform::shell::Shell> app) {
  using Result = base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure>;
  // Follows the save: a failed clear skips the load, and a successful one is answered with the
  // route as loaded afterwards.
  auto work = [](BrokerStateMutex& state) -> Result {
    if (auto cleared = service::provider_default_clear(state); !cleared) return base::unexpected(cleared.error());
    return service::provider_default_load(state);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<ProviderCatalogReport, BrokerCommandFailure>> provider_catalog_command(
    std::reference_wrapper<platform::shell::Shell> app, ProviderCatalogRequest request) {
  // An absent handle is passed on as absent, which makes the load use the custodian's namespace
  // directory instead of a repository. No deadline is given here, so the default of
  // provider_catalog_load applies.
  auto work = [handle = std::move(request.repositoryHandleId)](BrokerStateMutex& state) {
    return service::provider_catalog_load(state, handle);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {

namespace {

namespace ps = provider_settings;
using repository::RepositorySetupError;

// Gives for_account and provider_catalog_load one and the same failure when no repository set-up
// context is bound.
base::Unexpected<BrokerCommandFailure> setup_unestablished() {
  return base::unexpected(BrokerCommandFailure(RepositorySetupError(RepositorySetupError::SetupContextUnestablished)));
}

// Wraps a settings error as a command failure; returning base::Unexpected lets functions with
// different reply types use it.
base::Unexpected<BrokerCommandFailure> failed(ps::ProviderSettingsError error) {
  return base::unexpected(BrokerCommandFailure(error));
}

// Runs op(custodian, accountRef) under the lock for the account of the bound
// repository set-up context.
template <class Op>
auto for_account(BrokerStateMutex& mutex, Op&& op) -> base::Expected<
    typename std::invoke_result_t<Op&, custodian::EncryptedStateCustodian&, const std::string&>::value_type,
    BrokerCommandFailure> {
  // The guard lives until the function returns, so op runs entirely under the mutex. The lambdas
  // passed in may therefore capture their caller's arguments by reference: they have finished
  // before for_account returns.
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  // Without a bound context there is no account to act for, so op is not called at all.
  if (!(*guard)->repository_setup_context) return setup_unestablished();
  const std::string account_ref = (*guard)->repository_setup_context->account_ref;
  auto result = op(*(*guard)->custodian, account_ref);
  if (!result) return failed(result.error());
  // An operation without a value has nothing to move out of its result, and the other branch would
  // not compile for it; success is then an empty Expected.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

base::Expected<ProviderConnectionsListReport, BrokerCommandFailure> provider_connections_list(BrokerStateMutex& mutex) {
  auto listing = for_account(mutex, [](auto& custodian, const std::string& account) {
    return ps::list_provider_connections(custodian, account);
  });
  if (!listing) return base::unexpected(std::move(listing).error());
  // The revision sent here comes from the same listing call whose revision provider_catalog_load
  // compares before and after its host run.
  return ProviderConnectionsListReport{std::string(ps::kConnectionsContract), listing->revision,
                                       std::move(listing->connections)};
}

base::Expected<ProviderConnectionReport, BrokerCommandFailure> provider_connection_save(
    BrokerStateMutex& mutex, const ps::SaveConnectionInput& input) {
  auto saved = for_account(mutex, [&input](auto& custodian, const std::string& account) {
    return ps::save_provider_connection(custodian, account, input);
  });
  if (!saved) return base::unexpected(std::move(saved).error());
  return ProviderConnectionReport{std::string(ps::kConnectionsContract), std::move(*saved)};
}

base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_connection_remove(
    BrokerStateMutex& mutex, const std::string& connection_id) {
  // Sizes 1 to 64 go on to the settings; 0 and 65 are answered ConnectionInvalid. As this comes
  // first, a bad identifier gets that answer even when no set-up context is bound.
  if (connection_id.empty() || connection_id.size() > 64) {
    return failed(ps::ProviderSettingsError::ConnectionInvalid);
  }
  auto removed = for_account(mutex, [&connection_id](auto& custodian, const std::string& account) {
    return ps::remove_provider_connection(custodian, account, connection_id);
  });
  if (!removed) return base::unexpected(std::move(removed).error());
  return ProviderMutationReport{false};
}

base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_openrouter_save(BrokerStateMutex& mutex,
                                                                                      const ps::SecretText& key) {
  auto saved = for_account(mutex, [&key](auto& custodian, const std::string& account) {
    return ps::save_openrouter_key(custodian, account, key.view());
  });
  if (!saved) return base::unexpected(std::move(saved).error());
  // Of the three operations with this reply, only the key save answers true; removing a connection
  // and deleting the key answer false.
  return ProviderMutationReport{true};
}

base::Expected<ProviderMutationReport, BrokerCommandFailure> provider_openrouter_delete(BrokerStateMutex& mutex) {
  auto deleted = for_account(
      mutex, [](auto& custodian, const std::string& account) { return ps::delete_openrouter_key(custodian, account); });
  if (!deleted) return base::unexpected(std::move(deleted).error());
  return ProviderMutationReport{false};
}

base::Expected<ProviderDefaultLoadReport, BrokerCommandFailure> provider_default_load(BrokerStateMutex& mutex) {
  auto route = for_account(
      mutex, [](auto& custodian, const std::string& account) { return ps::load_default_route(custodian, account); });
  if (!route) return base::unexpected(std::move(route).error());
  return ProviderDefaultLoadReport{std::string(kProviderDefaultContract), std::move(*route)};
}

base::Expected<void, BrokerCommandFailure> provider_default_save(BrokerStateMutex& mutex, const std::string& route) {
  // Checked before the lock, so a malformed route is answered ModelUnavailable whether or not a
  // set-up context is bound, and nothing is written.
  if (!ps::valid_default_route(route)) return failed(ps::ProviderSettingsError::ModelUnavailable);
  return for_account(mutex, [&route](auto& custodian, const std::string& account) {
    return ps::save_default_route(custodian, account, route);
  });
}

base::Expected<void, BrokerCommandFailure> provider_default_clear(BrokerStateMutex& mutex) {
  return for_account(
      mutex, [](auto& custodian, const std::string& account) { return ps::clear_default_route(custodian, account); });
}

// ---- the model catalog -------------------------------------------------------------

std::atomic<std::uint64_t> PROVIDER_CATALOG_DIAGNOSTIC_SEQUENCE{0};

// The time runs from the start of the load, not from the previous stage. With context_ready at 40
// and host_ready at 900, the host run took about 860 ms.
void record_catalog_diagnostic(std::uint64_t invocation, std::string_view stage,
                               std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast drops fractions: 1999 microseconds are logged as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::string line = "tamsel_zorva_provider_catalog invocation=" + std::to_string(invocation) +
                           " stage=" + std::string(stage) + " elapsed_ms=" + std::to_string(ms < 0 ? 0 : ms) + "\n";
  // The line is built whole and written in one call, so that loads running side by side do not
  // write theirs piece by piece. The flush puts it out before the next stage, which may be a long
  // wait for the host.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A load that finds a difference after the host run throws the models away and does not try again;
// that is left to the caller. The last stage logged shows how far it came: only "started" when a
// check or the first locked step fails, "host_failed" when the host does, and "host_ready" when
// the second locked step refuses the result.
base::Expected<ProviderCatalogReport, BrokerCommandFailure> provider_catalog_load(
    BrokerStateMutex& mutex, const std::optional<std::string>& repository_handle_id,
    std::chrono::milliseconds reply_deadline) {
  // fetch_add returns the value before the addition, hence the + 1. The counter is atomic because
  // it is advanced before the mutex is taken.
  const std::uint64_t invocation = PROVIDER_CATALOG_DIAGNOSTIC_SEQUENCE.fetch_add(1) + 1;
  const auto start = std::chrono::steady_clock::now();
  record_catalog_diagnostic(invocation, "started", start);
  // Only an absent handle skips this check; an empty string counts as present and is checked like
  // the rest.
  if (repository_handle_id && !valid_repository_setup_identifier(*repository_handle_id)) {
    return base::unexpected(BrokerCommandFailure::of(kProviderCatalogRequestInvalid));
  }
  // The checks after the host run share this one failure, so the reply does not tell which of the
  // values changed.
  const auto changed = [] { return base::unexpected(BrokerCommandFailure::of(kProviderCatalogContextChanged)); };

  // The custodian serves one caller at a time (the broker state mutex), so
  // every step that reads it holds the mutex; only the host run goes without.
  repository::RepositorySetupContext context;
  // These live outside the locked block because the host run and the later comparison use them
  // after the first guard is gone.
  std::string host_path;
  std::filesystem::path repository_path;
  std::optional<ps::SecretText> openrouter_key;
  ps::CatalogDescriptors descriptors;
  std::uint64_t revision_before = 0;
  // Used in both locked steps, so that the path is found the same way each time. It captures
  // context by reference and must not be called before context is filled.
  const auto resolve_path = [&](custodian::EncryptedStateCustodian& custodian)
      -> base::Expected<std::filesystem::path, BrokerCommandFailure> {
    if (!repository_handle_id) {
      return custodian.vault_manager().namespace_directory(custodian.owner_label(), custodian::kNamespacePurpose);
    }
    auto root = repository::resolve_repository_selection(custodian, context, context, *repository_handle_id);
    if (!root) return base::unexpected(BrokerCommandFailure(root.error()));
    return std::move(*root);
  };
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    if (!(*guard)->repository_setup_context) return setup_unestablished();
    // A copy, because the bound context may be replaced as soon as the mutex is released.
    context = *(*guard)->repository_setup_context;
    auto host = (*guard)->registry.resolve_bundled_sidecar_host();
    if (!host) return base::unexpected(BrokerCommandFailure(host.error()));
    host_path = std::move(*host);

    custodian::EncryptedStateCustodian& custodian = *(*guard)->custodian;
    auto path = resolve_path(custodian);
    if (!path) return base::unexpected(std::move(path).error());
    repository_path = std::move(*path);
    // Comes before the descriptors and the revision are read, so that both already show the
    // outcome of the migration. Run after them, its own writes could pass for a change made by
    // someone else.
    if (auto migrated = ps::ensure_connections_migrated(custodian, context.account_ref); !migrated) {
      return failed(migrated.error());
    }
    auto key = ps::load_openrouter_key(custodian, context.account_ref);
    if (!key) return failed(key.error());
    openrouter_key = std::move(*key);
    auto described = ps::native_descriptors_for_catalog(custodian, context.account_ref);
    if (!described) return failed(described.error());
    descriptors = std::move(*described);
    // Read under the same lock as the descriptors, so the revision belongs to the connections
    // handed to the host.
    auto before = ps::list_provider_connections(custodian, context.account_ref);
    if (!before) return failed(before.error());
    revision_before = before->revision;
  }
  record_catalog_diagnostic(invocation, "context_ready", start);

  // Works on local copies only, so other commands can take the mutex and change the stored state
  // during the wait. That is why the second locked step exists.
  auto output = ps::run_local_provider_catalog_host_with_connections(
      host_path, repository_path, openrouter_key, descriptors.descriptors, descriptors.secrets, reply_deadline);
  // With no models to protect, a host failure is returned at once, without a second look at the
  // state.
  if (!output) {
    record_catalog_diagnostic(invocation, "host_failed", start);
    return failed(output.error());
  }
  record_catalog_diagnostic(invocation, "host_ready", start);

  ps::ConnectionListing after;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    // Checked against the context the load began under, which a bind in
    // between may have replaced: the stored mapping decides the path.
    custodian::EncryptedStateCustodian& custodian = *(*guard)->custodian;
    // Stays false without a handle, since only a path resolved from a handle depends on a stored
    // mapping.
    bool path_changed = false;
    if (repository_handle_id) {
      auto again = resolve_path(custodian);
      // A handle that no longer resolves gives the resolver's own error, not the context-changed
      // one.
      if (!again) return base::unexpected(std::move(again).error());
      path_changed = *again != repository_path;
    }
    auto listed = ps::list_provider_connections(custodian, context.account_ref);
    if (!listed) return failed(listed.error());
    after = std::move(*listed);
    // With revision 7 before the run and 8 now, the models may describe connections that have
    // since been changed, so the result is dropped.
    if (after.revision != revision_before || path_changed) return changed();
    // The stored context is an optional: if it has been unbound meanwhile, it also differs from
    // the copy and counts as a change.
    if ((*guard)->repository_setup_context != context) return changed();
    auto host = (*guard)->registry.resolve_bundled_sidecar_host();
    if (!host) return base::unexpected(BrokerCommandFailure(host.error()));
    if (*host != host_path) return changed();
  }
  record_catalog_diagnostic(invocation, "completed", start);
  // True with at least one connection or an OpenRouter key, false with neither. It has to be
  // worked out before the call below: the connections are moved there, and the order in which
  // arguments are evaluated is not fixed.
  const bool key_stored = !after.connections.empty() || openrouter_key.has_value();
  return ps::build_catalog_report_with_connections(std::move(output->models), key_stored, std::move(after.connections),
                                                   std::move(output->codexProvenance));
}

}  // namespace broker::commands::service
