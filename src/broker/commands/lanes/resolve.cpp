/*
 * Finds a defect resolution for the account and device in the broker's set-up context and moves
 * text in and out of its lane's exchange folder. Both exchange commands follow one path: the
 * window check, owned for the record, daemon_home for the running daemon's folder, then file work
 * on the blocking pool. The folder cannot be found without the record, and the first failure ends
 * the command with its reason text. Broker state is reached only inside work handed to
 * run_blocking_broker_command, so no lock taken here is held across a co_await.
 */
#include "broker/commands/lanes/resolve.hpp"

#include <utility>

#include "broker/core/repository_access.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_lanes/exchange.hpp"
#include "kavri_lanes/lanes.hpp"

namespace kavri_lanes::resolve {

namespace {

namespace dr = broker::defect_resolution;
using broker::commands::BrokerCommandFailure;
using broker::commands::BrokerStateMutex;

}  // namespace

// The view is copied into an owned string, so a caller may pass a reason held in an error object
// that ends before the reply is sent.
base::Unexpected<std::string> rejection(std::string_view reason) { return base::unexpected(std::string(reason)); }

Refusal refusal(std::string_view reason, std::string_view message) {
  return Refusal{std::string(reason), std::string(message)};
}

boost::asio::awaitable<base::Expected<Owned, std::string>> owned(platform::shell::Shell& app,
                                                                 std::string resolution_id) {
  using Out = base::Expected<Owned, std::string>;
  // A malformed id is answered with kNotFound before any blocking work is queued or the state is
  // locked.
  if (!dr::prefixed_hex(resolution_id, dr::kResolutionPrefix)) co_return Out(rejection(dr::kNotFound));
  auto work = [id = std::move(resolution_id)](BrokerStateMutex& mutex) -> base::Expected<Owned, BrokerCommandFailure> {
    auto state = mutex.lock();
    if (state.poisoned()) return base::unexpected(BrokerCommandFailure::of(broker::commands::kBrokerStatePoisoned));
    if (!state->repository_setup_context) return base::unexpected(dr::failure(dr::kContextUnavailable));
    // Account and device come from the broker's own context, not from the request, so a caller
    // chooses the id and nothing else about the lookup.
    const auto context = *state->repository_setup_context;
    auto record = dr::owned_record(*state->custodian, id, context.account_ref, context.device_ref);
    if (!record) return base::unexpected(dr::failure(record.error()));
    return Owned{std::move(*record), context.device_ref};
  };
  auto found = co_await broker::commands::run_blocking_broker_command(app, std::move(work));
  if (!found) co_return Out(rejection(found.error().reason));
  co_return Out(std::move(*found));
}

boost::asio::awaitable<base::Expected<std::filesystem::path, std::string>> daemon_home(
    platform::shell::Shell& app, const dr::DefectResolutionRecordV1& record) {
  using Out = base::Expected<std::filesystem::path, std::string>;
  // Only the handle is captured, by value, so the work holds no reference to the caller's record.
  auto work = [handle = record.repository_handle_id](BrokerStateMutex& mutex) {
    return broker::commands::service::repository_root_for_runtime(mutex, handle);
  };
  auto root = co_await broker::commands::run_blocking_broker_command(app, std::move(work));
  if (!root) co_return Out(rejection(kRepositoryUnavailable));
  // The project key is derived from the repository root, so the root must be known first. A
  // missing daemon registry and a project without a home in it give the same reason.
  auto daemons = app.managed().get<kavri_daemon::KavriDaemons>();
  if (!daemons) co_return Out(rejection(kDaemonNotRunning));
  auto home = daemons->home(kavri_daemon::project_key(*root));
  if (!home) co_return Out(rejection(kDaemonNotRunning));
  co_return Out(std::move(*home));
}

void json_write(base::json::Writer& w, const ExchangeOps& reply) {
  w.begin_object();
  w.member("ops", reply.ops);
  w.end_object();
}

void json_write(base::json::Writer& w, const ExchangeWritten&) {
  w.begin_object();
  w.end_object();
}

boost::asio::awaitable<base::Expected<ExchangeOps, std::string>> zorva_kavri_resolve_exchange_read(
    App app, platform::shell::CallingWindow window, ExchangeReadRequest request) {
  using Out = base::Expected<ExchangeOps, std::string>;
  if (window.label != "main") co_return Out(rejection(kNotAllowed));
  auto resolution = co_await owned(app.get(), std::move(request.resolution_id));
  if (!resolution) co_return Out(rejection(resolution.error()));
  auto home = co_await daemon_home(app.get(), resolution->record);
  if (!home) co_return Out(rejection(home.error()));
  // The lane name is taken from the stored record because request.resolution_id was moved from
  // above.
  auto read = [home = home->string(), lane = resolution->record.resolution_id] {
    return exchange::read_ops(home, lane);
  };
  // There are two layers of failure: an empty optional means the pool returned no result and
  // becomes kUnavailable, while an error inside it is the reason read_ops gave and is passed on.
  std::optional<base::Expected<std::string, std::string>> ops =
      co_await app.get().runtime().try_spawn_blocking(std::move(read));
  if (!ops) co_return Out(rejection(exchange::kUnavailable));
  if (!*ops) co_return Out(rejection(ops->error()));
  co_return Out(ExchangeOps{std::move(**ops)});
}

boost::asio::awaitable<base::Expected<ExchangeWritten, std::string>> zorva_kavri_resolve_exchange_write(
    App app, platform::shell::CallingWindow window, ExchangeWriteRequest request) {
  using Out = base::Expected<ExchangeWritten, std::string>;
  if (window.label != "main") co_return Out(rejection(kNotAllowed));
  auto resolution = co_await owned(app.get(), std::move(request.resolution_id));
  if (!resolution) co_return Out(rejection(resolution.error()));
  auto home = co_await daemon_home(app.get(), resolution->record);
  if (!home) co_return Out(rejection(home.error()));

  // The request's text never becomes a file name; it only picks between two constants, and name
  // and limit must change together. No file or "defects" keeps the first pair, "verdicts" switches
  // both, and other text is rejected before any folder is opened.
  std::string_view name = exchange::kDefectsFile;
  std::size_t limit = exchange::kDefectsLimit;
  if (request.file && *request.file == "verdicts") {
    name = exchange::kVerdictsFile;
    limit = exchange::kVerdictsLimit;
  } else if (request.file && *request.file != "defects") {
    co_return Out(rejection(exchange::kRequestInvalid));
  }

  auto write = [home = home->string(), lane = resolution->record.resolution_id, name, limit,
                content = std::move(request.content)]() -> base::Expected<void, std::string> {
    // The size is counted in bytes and content of exactly the limit is accepted. Checking first
    // means an oversized request never opens the folder.
    if (content.size() > limit) return rejection(exchange::kTooLarge);
    auto dir = exchange::ExchangeDir::open(home, lane, true);
    if (!dir) return rejection(dir.error());
    // Opening can succeed and still yield no folder, so the inner optional is checked before fd()
    // is called on it. The directory object lives until write_file returns, which keeps its
    // descriptor usable during the write.
    if (!dir->has_value()) return rejection(exchange::kUnavailable);
    return exchange::held::write_file((*dir)->fd(), name, content);
  };
  std::optional<base::Expected<void, std::string>> written =
      co_await app.get().runtime().try_spawn_blocking(std::move(write));
  if (!written) co_return Out(rejection(exchange::kUnavailable));
  if (!*written) co_return Out(rejection(written->error()));
  co_return Out(ExchangeWritten{});
}

}  // namespace kavri_lanes::resolve
