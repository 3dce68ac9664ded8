/*
 * Loads and extends conversation catalogs, and stores and reads back single conversation states.
 * Each command packs its arguments into a closure and awaits it on the blocking runner, which
 * passes the broker state mutex to the matching service function. The two catalog services share
 * one authority check across shell session, set-up context and request, while persist and load
 * rely on the set-up context alone. Every service holds the mutex from its first check until its
 * store call has returned.
 */
#include "broker/commands/conversations/conversation_commands.hpp"

#include <utility>

#include "base/time.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/git/repository.hpp"
#include "broker/grants/grants.hpp"

namespace broker::commands {

namespace cs = conversation_store;

boost::asio::awaitable<base::Expected<cs::ProductConversationCatalog, BrokerCommandFailure>>
product_conversation_catalog_load_command(std::reference_wrapper<platform::shell::Shell> app,
                                          cs::ProductConversationCatalogRequest request) {
  // The request moves into the closure, which keeps it alive while the service works on it by
  // reference.
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::product_conversation_catalog_load(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<cs::ProductConversationCatalog, BrokerCommandFailure>>
product_conversation_catalog_create_command(std::reference_wrapper<platform::shell::Shell> app,
                                            cs::ProductConversationCatalogRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::product_conversation_catalog_create(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<void, BrokerCommandFailure>> product_conversation_persist_command(
    std::reference_wrapper<platform::shell::Shell> app, cs::ProductConversationPersistRequest request) {
  auto work = [request = std::move(request)](BrokerStateMutex& state) {
    return service::product_conversation_persist(state, request);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

boost::asio::awaitable<base::Expected<cs::ProductConversationPersistRequest, BrokerCommandFailure>>
product_conversation_load_command(std::reference_wrapper<platform::shell::Shell> app, std::string conversation_ref) {
  auto work = [ref = std::move(conversation_ref)](BrokerStateMutex& state) {
    return service::product_conversation_load(state, ref);
  };
  co_return co_await run_blocking_broker_command(app.get(), std::move(work));
}

}  // namespace broker::commands

namespace broker::commands::service {
namespace {

namespace cs = conversation_store;
using Failure = BrokerCommandFailure;
using repository::RepositorySetupError;

// Taking the failure by value lets callers pass a repository or store error directly, which
// converts on the call. The result fits an Expected of whatever value type the caller returns.
base::Unexpected<Failure> refuse(Failure failure) { return base::unexpected(std::move(failure)); }

// Shared by several refusals. Each one copies it into the by-value parameter of refuse, so the
// constant itself is never moved from.
const Failure kSetupUnestablished(RepositorySetupError(RepositorySetupError::SetupContextUnestablished));

// Runs `op(custodian, setup)` under the lock once the session and the set-up
// context agree with each other and with the request, and the request's
// repository handle resolves under the set-up context.
template <class Op>
auto with_catalog_authority(BrokerStateMutex& mutex, const cs::ProductConversationCatalogRequest& request, Op&& op)
    -> base::Expected<cs::ProductConversationCatalog, Failure> {
  auto guard = lock(mutex);
  if (!guard) return refuse(guard.error());
  BrokerRuntimeState& state = **guard;
  // The session is required before the set-up context is looked at, so when both are missing the
  // session's failure is the one reported.
  auto session = require_context(state);
  if (!session) return refuse(session.error());
  if (!state.repository_setup_context) return refuse(kSetupUnestablished);
  const repository::RepositorySetupContext setup = *state.repository_setup_context;
  // All three comparisons must agree. With a session for plan "p1" on device "d1", a request for
  // "p1" is still refused when the set-up context names device "d2".
  if (session->plan_workspace_ref != request.planWorkspaceRef || setup.account_ref != session->account_ref ||
      setup.device_ref != session->device_ref) {
    return refuse(Failure::of(kCatalogAuthorityMismatch));
  }
  // The root serves only as a gate and is not passed on to the operation. It is resolved after the
  // comparison, so a mismatched request never gets its handle looked up.
  auto root = repository::resolve_repository_selection(*state.custodian, setup, setup, request.repositoryHandleId);
  if (!root) return refuse(root.error());
  // The guard is still held here, so the operation works on the custodian it is given instead of
  // locking the state itself.
  auto catalog = std::forward<Op>(op)(*state.custodian, setup);
  if (!catalog) return refuse(catalog.error());
  return std::move(*catalog);
}

}  // namespace

base::Expected<cs::ProductConversationCatalog, BrokerCommandFailure> product_conversation_catalog_load(
    BrokerStateMutex& mutex, const cs::ProductConversationCatalogRequest& request) {
  // Capturing by reference is enough, because the operation is called before
  // with_catalog_authority returns.
  return with_catalog_authority(mutex, request, [&](auto& custodian, const repository::RepositorySetupContext& setup) {
    return cs::load_catalog(custodian, setup.account_ref, setup.device_ref, request);
  });
}

base::Expected<cs::ProductConversationCatalog, BrokerCommandFailure> product_conversation_catalog_create(
    BrokerStateMutex& mutex, const cs::ProductConversationCatalogRequest& request) {
  return with_catalog_authority(mutex, request, [&](auto& custodian, const repository::RepositorySetupContext& setup) {
    // The clock is read only once the checks have passed and the lock is held, so time spent
    // waiting for either does not make the timestamp older.
    return cs::create_catalog_conversation(custodian, setup.account_ref, setup.device_ref, request,
                                           base::now_epoch_millis());
  });
}

base::Expected<void, BrokerCommandFailure> product_conversation_persist(
    BrokerStateMutex& mutex, const cs::ProductConversationPersistRequest& request) {
  auto guard = lock(mutex);
  if (!guard) return refuse(guard.error());
  BrokerRuntimeState& state = **guard;
  // No shell session is asked for here, so a conversation can be stored before any plan workspace
  // is bound.
  if (!state.repository_setup_context) return refuse(kSetupUnestablished);
  const repository::RepositorySetupContext setup = *state.repository_setup_context;
  auto root = repository::resolve_repository_selection(*state.custodian, setup, setup, request.repository_handle_id);
  if (!root) return refuse(root.error());
  // Reached only with a handle that resolves, so a request with an unmapped handle writes nothing.
  if (auto stored = cs::persist(*state.custodian, setup.account_ref, setup.device_ref, request); !stored) {
    return refuse(stored.error());
  }
  return {};
}

base::Expected<cs::ProductConversationPersistRequest, BrokerCommandFailure> product_conversation_load(
    BrokerStateMutex& mutex, const std::string& conversation_ref) {
  auto guard = lock(mutex);
  if (!guard) return refuse(guard.error());
  BrokerRuntimeState& state = **guard;
  if (!state.repository_setup_context) return refuse(kSetupUnestablished);
  const repository::RepositorySetupContext setup = *state.repository_setup_context;
  // The record has to be read before the handle check, because the caller gives only a
  // conversation reference and the handle is part of the stored state.
  auto request = cs::load(*state.custodian, setup.account_ref, setup.device_ref, conversation_ref);
  if (!request) return refuse(request.error());
  // A handle that no longer resolves withholds the state, even though it was read successfully.
  auto root = repository::resolve_repository_selection(*state.custodian, setup, setup, request->repository_handle_id);
  if (!root) return refuse(root.error());
  // The explicit move is needed because the value sits inside the Expected and would otherwise be
  // copied.
  return std::move(*request);
}

}  // namespace broker::commands::service
