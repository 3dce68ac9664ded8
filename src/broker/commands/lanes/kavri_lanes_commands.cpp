/*
 * Serves the page's lane commands as coroutines, which do slow work such as git, daemon reads and
 * stat outside the broker state lock and then run one short job under it. A lane starts when a
 * pending resolution is created and put in the lane table. Recording takes that resolution out by
 * its id, opens a watch on the agent's timeline and stores the lane. Settling and clearing look
 * the lane up, ask the daemon about the agent, and let the broker decide under the lock. Because
 * state can change between those steps, whatever was learned outside the lock is passed into the
 * job as a value or checked again there.
 */
#include "broker/commands/lanes/kavri_lanes_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "broker/commands/lanes/resolve.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/runner.hpp"
#include "kavri_lanes/lanes.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace kavri_lanes {

void json_write(base::json::Writer& w, const OpenLanes& reply) {
  w.begin_object();
  w.member("lanes", reply.lanes);
  w.end_object();
}

void json_write(base::json::Writer& w, const RefusedReceipts& reply) {
  w.begin_object();
  w.member("receipts", reply.receipts);
  w.end_object();
}

}  // namespace kavri_lanes

namespace kavri_lanes::commands {

namespace {

using broker::commands::BrokerRuntimeState;
using broker::commands::BrokerStateMutex;
using LaneRecord = broker::kavri_lane_store::KavriLaneRecordV1;

// The label must match exactly; each command below makes this check before it touches the broker
// state or the lane table.
bool main_window(const platform::shell::CallingWindow& window) { return window.label == "main"; }

BrokerCommandFailure not_allowed() { return BrokerCommandFailure::of(broker::kavri_lane::kNotAllowed); }

// Runs `f` on the blocking pool under the broker state lock, taken directly:
// these queries never set the custodian's in-use mark.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, BrokerRuntimeState&>> under_lock(platform::shell::Shell& app, F f) {
  using R = std::invoke_result_t<F&, BrokerRuntimeState&>;
  // The closure owns `f`, since it runs on another thread while the coroutine is suspended. `R`
  // has to be an expected type that accepts a BrokerCommandFailure, because a poisoned lock is
  // reported through it without calling `f`.
  auto work = [f = std::move(f)](BrokerStateMutex& mutex) mutable -> R {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(broker::commands::kBrokerStatePoisoned));
    return f(*guard);
  };
  co_return co_await broker::commands::run_blocking_broker_command(app, std::move(work));
}

// The commands of the main window that only run one query of the lane store
// under the lock, on one identifier of the request: refused for any other
// window; the query's failure, or `Reply` made of what it gave (empty when it
// gives nothing).
template <class Reply, class Query>
boost::asio::awaitable<Result<Reply>> main_window_query(App app, platform::shell::CallingWindow window, Query query,
                                                        std::string identifier) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // The job holds its own copy of the query and the identifier, so it refers to nothing in the
  // suspended coroutine's frame.
  auto job = [query, identifier = std::move(identifier)](BrokerRuntimeState& state) {
    return query(state, identifier);
  };
  auto done = co_await under_lock(app.get(), std::move(job));
  if (!done) co_return base::unexpected(std::move(done).error());
  // A query whose success type is void has no value to move into the reply. This is what lets
  // clear_refused_receipt share the template with the two queries that return lists.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    co_return Reply{};
  } else {
    co_return Reply{std::move(*done)};
  }
}

// Looks up one lane by session under the lock. A failure means the lookup itself went wrong, while
// an empty optional means there is no such lane; callers must tell the two apart.
boost::asio::awaitable<Result<std::optional<LaneRecord>>> lane_of(platform::shell::Shell& app, std::string session_id) {
  auto job = [session_id = std::move(session_id)](BrokerRuntimeState& state) {
    return broker::kavri_lane::lane(state, session_id);
  };
  co_return co_await under_lock(app, std::move(job));
}

// The shared pointer keeps the table alive while a command is suspended. It can be null, so
// callers check it before use and refuse with `unavailable()`.
std::shared_ptr<KavriLanes> lane_table(platform::shell::Shell& app) { return app.managed().get<KavriLanes>(); }

BrokerCommandFailure unavailable() { return refuse(broker::commands::kBrokerCommandUnavailable); }

// Whether the daemon of the handle reports the agent, and its facts; any
// trouble reaching it counts as no agent.
boost::asio::awaitable<std::optional<reader::AgentFacts>> agent_of(platform::shell::Shell& app,
                                                                   std::string repository_handle_id,
                                                                   std::string session_id) {
  // The endpoint is worked out anew from the repository handle on each call, so this does not
  // depend on the connection that a watch holds.
  auto endpoint = co_await endpoint_for(app, std::move(repository_handle_id));
  if (!endpoint) co_return std::nullopt;
  auto facts = co_await reader::read_agent(*endpoint, std::move(session_id));
  // Two levels are checked: the outer one is empty when the read failed, the inner one when the
  // read worked but gave no agent.
  if (!facts || !*facts) co_return std::nullopt;
  co_return std::move(**facts);
}

// Before a fix may be applied to the user's checkout, its branch is screened
// (links leading out, paths the checkout ignores and has on disk) and the
// kinds kept out are added to the resolution's record.
boost::asio::awaitable<Result<void>> screen_before_applying(platform::shell::Shell& app, std::string resolution_id) {
  namespace dr = broker::defect_resolution;
  auto owned = co_await resolve::owned(app, std::move(resolution_id));
  if (!owned) co_return base::unexpected(BrokerCommandFailure::of(owned.error()));
  // The record is copied into the job because `owned->record` is still needed for the comparison
  // after the screening.
  auto work = [record = owned->record] { return dr::screen_fix_for_checkout(record); };
  // The outer optional is empty when the blocking job gave no result; the inner result is the
  // screening's own success or failure. They are refused with different codes.
  std::optional<broker::worktree_catalog::Result<std::set<dr::LeftOut>>> screened =
      co_await app.runtime().try_spawn_blocking(std::move(work));
  if (!screened) co_return base::unexpected(BrokerCommandFailure::of(dr::kUnavailable));
  if (!*screened) co_return base::unexpected(refuse(broker::kavri_lane::kWorktreeUnavailable));
  const auto& record = owned->record;
  // Skips the store when the record already holds every kind found. With {A} recorded, a screening
  // that finds {A} or nothing returns here, while {A, B} goes on to the store. std::includes needs
  // both ranges sorted, which the sets provide.
  if (std::includes(record.left_out.begin(), record.left_out.end(), (*screened)->begin(), (*screened)->end())) {
    co_return Result<void>{};
  }
  // Other commands may have stored the record while git ran (red-test
  // hashes, say): it is read again under the lock and only the kinds kept
  // out are added to it, so nothing they stored is lost. A record gone, or
  // a set-up context ended meanwhile, is not written back.
  auto store = [id = record.resolution_id, left_out = std::move(**screened)](BrokerStateMutex& mutex) -> Result<void> {
    auto guard = mutex.lock();
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(broker::commands::kBrokerStatePoisoned));
    if (!guard->repository_setup_context) return base::unexpected(dr::failure(dr::kContextUnavailable));
    const auto context = *guard->repository_setup_context;
    // Ownership is checked again with the account and device of the current context, not those in
    // force when the screening began.
    auto current = dr::owned_record(*guard->custodian, id, context.account_ref, context.device_ref);
    if (!current) return base::unexpected(dr::failure(current.error()));
    // The same test as before, now against the fresh record: another command may have added these
    // kinds in the meantime, and then no write is needed.
    if (std::includes(current->left_out.begin(), current->left_out.end(), left_out.begin(), left_out.end())) return {};
    // A union, so kinds already on the record stay. {A, C} on the fresh record and {A, B} from the
    // screening give {A, B, C}.
    current->left_out.insert(left_out.begin(), left_out.end());
    if (!dr::store_record(*guard->custodian, *current))
      return base::unexpected(BrokerCommandFailure::of(dr::kUnavailable));
    return {};
  };
  co_return co_await broker::commands::run_blocking_broker_command(app, std::move(store));
}

}  // namespace

// Decides what a new lane will be and parks the answer in the lane table until
// zorva_kavri_lane_record asks for it by resolution id. Nothing is parked if the binding check,
// the choice under the lock or the screening fails, so a refused request leaves no pending
// resolution to record.
boost::asio::awaitable<Result<broker::kavri_lane::CreateResolution>> zorva_kavri_create_resolve(
    App app, platform::shell::CallingWindow window, broker::kavri_lane::CreateResolveRequest request) {
  using broker::kavri_lane::CreateResolution;
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lanes = lane_table(app.get());
  if (!lanes) co_return base::unexpected(unavailable());
  // The binding is checked only when the request names a project; without one this step is
  // skipped.
  if (request.project_ref) {
    const bool bound = co_await broker::commands::verify_project_repository_binding(
        app.get(), request.repository_handle_id, *request.project_ref, request.purpose);
    if (!bound) co_return base::unexpected(refuse(broker::kavri_lane::kProjectBindingRefused));
  }
  auto minted = mint_id("prs_");
  if (!minted) co_return base::unexpected(std::move(minted).error());
  // Set only for mode `apply` together with a resolution reference. It later decides whether the
  // branch is screened, so other modes skip that step.
  std::optional<std::string> to_apply;
  if (request.defect_resolution_mode == broker::kavri_lane::DefectResolutionMode::apply &&
      request.defect_resolution_ref) {
    to_apply = *request.defect_resolution_ref;
  }
  // The time and the minted id are fixed before the loop, so a repeated pass uses the same values
  // as the first.
  const std::int64_t now = lanes->now();
  // A defect resolution lane works in the fix worktree, which git confirms
  // before the broker state lock is taken; the choice under the lock uses
  // that answer only for the record it was given for, and starts over when
  // the record changed in between.
  namespace dr = broker::defect_resolution;
  struct CheckedFix {
    dr::DefectResolutionRecordV1 record;
    std::optional<std::filesystem::path> worktree;
  };
  // Starts as a failure only to have a value; each pass that reaches the lock overwrites it.
  Result<broker::kavri_lane::PendingResolution> pending = base::unexpected(unavailable());
  for (;;) {
    // Declared inside the loop so that every pass reads and verifies the record afresh and no
    // answer from an earlier pass is reused.
    std::optional<CheckedFix> checked;
    if (request.purpose == broker::session_types::HostSessionPurpose::defect_resolution &&
        request.defect_resolution_ref) {
      // A record that cannot be read leaves `checked` empty and is not refused here; the job under
      // the lock still runs and gives the outcome.
      if (auto owned = co_await resolve::owned(app.get(), *request.defect_resolution_ref)) {
        auto verify = [record = owned->record] { return dr::verified_worktree(record); };
        auto worktree = co_await app.get().runtime().try_spawn_blocking(std::move(verify));
        // An empty outer optional means that the verification gave no result, which ends the
        // command. An empty inner path is a real answer and is passed on through `checked`.
        if (!worktree) co_return base::unexpected(unavailable());
        checked = CheckedFix{std::move(owned->record), std::move(*worktree)};
      }
    }
    // Shared because the job is moved away to the blocking pool: a plain bool captured by value
    // would be set in the job's copy and never seen by the loop.
    auto stale = std::make_shared<bool>(false);
    // Mutable because `id` is moved out when the job runs. Each pass captures a new copy of
    // `*minted`, so a repeat still has the id.
    auto job = [request, id = *minted, now, checked, stale](BrokerRuntimeState& state) mutable {
      // Holds references to the job's own captures, so it is valid only while the job runs and
      // must not be kept by resolve_create.
      const broker::kavri_lane::FixWorktreeCheck check_fix =
          [&checked, &stale](const dr::DefectResolutionRecordV1& record) -> std::optional<std::filesystem::path> {
        // The worktree answer counts only for an equal record. If the record was verified as X and
        // the state now holds a changed X', the flag is set, no path is given, and the loop
        // discards this pass and verifies X' instead.
        if (!checked || !(checked->record == record)) {
          *stale = true;
          return std::nullopt;
        }
        return checked->worktree;
      };
      return broker::kavri_lane::resolve_create(state, request, std::move(id), now, check_fix);
    };
    pending = co_await under_lock(app.get(), std::move(job));
    // Also leaves the loop when the job failed without reaching the check, for example on a
    // poisoned lock; the failure is returned just below.
    if (!*stale) break;
  }
  if (!pending) co_return base::unexpected(std::move(pending).error());
  // The screening must come before insert_pending, so that a fix which could not be screened never
  // becomes a resolution that can be recorded.
  if (to_apply) {
    auto screened = co_await screen_before_applying(app.get(), std::move(*to_apply));
    if (!screened) co_return base::unexpected(std::move(screened).error());
  }
  // The reply is built first because the next line moves the pending resolution into the table.
  auto reply = CreateResolution::of(*pending);
  lanes->insert_pending(std::move(*pending));
  co_return reply;
}

// Turns a pending resolution into a recorded lane with a running watch. Both the subscription and
// the agent read use one connection, which then passes to the watch; the watch enters the table
// only once the lane is stored.
boost::asio::awaitable<Result<Cleared>> zorva_kavri_lane_record(App app, platform::shell::CallingWindow window,
                                                                LaneRecordRequest request) {
  namespace kl = broker::kavri_lane;
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // Checked before take_pending, so a malformed session id is refused without touching the pending
  // resolution.
  if (!kl::valid_identifier(request.session_id)) co_return base::unexpected(refuse(kl::kRequestInvalid));
  auto lanes = lane_table(app.get());
  if (!lanes) co_return base::unexpected(unavailable());
  // From here on no path puts the resolution back into the table, whichever later step fails.
  auto taken = lanes->take_pending(request.resolution_id);
  if (!taken) co_return base::unexpected(refuse(kl::kResolutionMismatch));
  // Shared between the job and this coroutine, which still reads `binding` after the job has
  // finished.
  auto pending = std::make_shared<kl::PendingResolution>(std::move(*taken));

  // The daemon is chosen by the handle stored in the resolution, not by the one in the request;
  // the request's handle and purpose go to record_lane beside the resolution.
  auto endpoint = co_await endpoint_for(app.get(), pending->repository_handle_id);
  if (!endpoint) co_return base::unexpected(BrokerCommandFailure::of(endpoint.error()));
  auto connection = co_await reader::open(*endpoint);
  if (!connection) co_return base::unexpected(refuse(kl::kDaemonUnreadable));
  auto observer = std::make_shared<reader::SharedObserver>(request.session_id);

  const std::string subscribe_id = reader::request_id();
  auto subscription =
      co_await reader::ask(*connection, zorva_lane_receipts::wire::subscribe_timeline(request.session_id, subscribe_id),
                           zorva_lane_receipts::wire::kSubscriptionResponse, subscribe_id);
  // An answer alone is not enough: it must also confirm the subscription for this very session.
  if (!subscription || !zorva_lane_receipts::wire::subscribed(*subscription, request.session_id)) {
    co_return base::unexpected(refuse(kl::kDaemonUnreadable));
  }
  // A fresh id for the second question, so its answer is matched apart from the subscription's on
  // the same connection.
  const std::string fetch_id = reader::request_id();
  auto fetched = co_await reader::ask(*connection, zorva_lane_receipts::wire::fetch_agent(request.session_id, fetch_id),
                                      zorva_lane_receipts::wire::kFetchAgentResponse, fetch_id);
  if (!fetched) co_return base::unexpected(refuse(kl::kDaemonUnreadable));
  auto facts = zorva_lane_receipts::wire::agent_facts(*fetched);
  // The answer has three outcomes: a read failure is refused here as unreadable, agent facts let
  // the recording go on, and anything else is refused below as a mismatch.
  if (std::holds_alternative<zorva_lane_receipts::wire::AgentReadFailure>(facts)) {
    co_return base::unexpected(refuse(kl::kDaemonUnreadable));
  }

  // The watch runs from here on, also while the lane is being recorded; a
  // failure below drops it, which stops its task and closes its socket.
  reader::Watch watch{observer, reader::start_watch(std::move(*connection), observer)};
  const auto* agent = std::get_if<zorva_lane_receipts::wire::AgentFacts>(&facts);
  if (agent == nullptr) co_return base::unexpected(refuse(kl::kAgentMismatch));

  kl::RecordedAgent recorded{agent->cwd, agent->provider, agent->archived};
  const std::int64_t now = lanes->now();
  auto job = [pending, request, recorded = std::move(recorded), now](BrokerRuntimeState& state) -> Result<void> {
    return kl::record_lane(state, *pending, request.session_id, request.repository_handle_id, request.purpose, recorded,
                           now);
  };
  auto done = co_await under_lock(app.get(), std::move(job));
  if (!done) co_return base::unexpected(std::move(done).error());
  // Only a stored lane gets its watch into the table, so a refused recording leaves none behind.
  lanes->put_watch(request.session_id, std::move(watch));
  if (pending->binding) retry_outbox(app.get());
  co_return Cleared{};
}

// Closes a lane by combining what the watch observed, what the daemon says about the agent and,
// where possible, a digest of the worktree diff. The broker weighs them in settle_lane, and its
// reply decides whether the watch is dropped.
boost::asio::awaitable<Result<broker::kavri_lane::SettleReply>> zorva_kavri_lane_settle(
    App app, platform::shell::CallingWindow window, SettleRequest request) {
  namespace kl = broker::kavri_lane;
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lanes = lane_table(app.get());
  if (!lanes) co_return base::unexpected(unavailable());
  auto found = co_await lane_of(app.get(), request.session_id);
  if (!found) co_return base::unexpected(std::move(found).error());
  if (!found->has_value()) co_return base::unexpected(refuse("local_execution_lane_missing"));
  const LaneRecord record = std::move(**found);

  // The verdict is fixed here: frames that arrive later change nothing.
  const auto verdict = lanes->verdict_of(request.session_id);
  auto facts = co_await agent_of(app.get(), record.repository_handle_id, request.session_id);
  // An agent that cannot be read counts as not archived, which also rules out evidence below.
  const bool archived = facts && facts->archived;

  std::optional<std::string> evidence;
  // Evidence needs a finished picture: a turn id, an archived agent, the observed rows, and a lane
  // that has a receipt lane id. If one is missing, settling goes on with empty evidence.
  if (verdict.turn_id && archived && verdict.rows && record.receipt_lane_id) {
    // The runner passes in the mutex, but the diff never locks it, so other commands can use the
    // broker state while the diff is read.
    auto diff_work = [folder = record.cwd](BrokerStateMutex&) -> Result<std::optional<std::string>> {
      return reader::worktree_diff(folder);
    };
    auto diff = co_await broker::commands::run_blocking_broker_command(app.get(), std::move(diff_work));
    // A failed diff and an absent one are treated alike: the evidence stays empty and the command
    // is not refused.
    if (diff && *diff) {
      evidence = zorva_lane_receipts::digest::evidence_digest(*verdict.turn_id, *verdict.rows, **diff);
    }
  }

  auto job = [session = request.session_id, verdict, evidence, archived](BrokerRuntimeState& state) {
    return kl::settle_lane(state, session, verdict, evidence, archived);
  };
  auto reply = co_await under_lock(app.get(), std::move(job));
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // While cleanup is incomplete the watch stays in the table, so a later settle can still read its
  // verdict.
  if (reply->cleanup_complete) lanes->drop_watch(request.session_id);
  if (reply->receipt) retry_outbox(app.get());
  co_return std::move(*reply);
}

// Ends a lane without a verdict or evidence; only whether its agent still runs is passed to
// clear_lane, which may refuse.
boost::asio::awaitable<Result<broker::kavri_lane::ClearReply>> zorva_kavri_lane_clear(
    App app, platform::shell::CallingWindow window, SessionRequest request) {
  namespace kl = broker::kavri_lane;
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lanes = lane_table(app.get());
  if (!lanes) co_return base::unexpected(unavailable());
  auto found = co_await lane_of(app.get(), request.session_id);
  if (!found) co_return base::unexpected(std::move(found).error());
  if (!found->has_value()) co_return base::unexpected(refuse("local_execution_lane_missing"));
  const std::string handle = (*found)->repository_handle_id;

  auto facts = co_await agent_of(app.get(), handle, request.session_id);
  // True only for an agent that was read and is neither archived nor closed. An unreachable daemon
  // gives false, the same as a closed agent.
  const bool running = facts && !facts->archived && !facts->closed;
  auto job = [session = request.session_id, running](BrokerRuntimeState& state) {
    return kl::clear_lane(state, session, running);
  };
  auto reply = co_await under_lock(app.get(), std::move(job));
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // Unlike settling, each successful clear drops the watch; a refused one returns earlier and
  // keeps it.
  lanes->drop_watch(request.session_id);
  if (reply->receipt) retry_outbox(app.get());
  co_return std::move(*reply);
}

void json_write(base::json::Writer& w, const Cleared&) {
  w.begin_object();
  w.end_object();
}

void json_write(base::json::Writer& w, const SessionRepository& reply) {
  w.begin_object();
  w.member("repositoryHandleId", reply.repository_handle_id);
  w.end_object();
}

void json_write(base::json::Writer& w, const WorktreeGone& reply) {
  w.begin_object();
  w.member("gone", reply.gone);
  w.end_object();
}

boost::asio::awaitable<Result<OpenLanes>> zorva_kavri_lanes_open(App app, platform::shell::CallingWindow window,
                                                                 RepositoryRequest request) {
  co_return co_await main_window_query<OpenLanes>(app, std::move(window), &broker::kavri_lane::open_lanes,
                                                  std::move(request.repository_handle_id));
}

boost::asio::awaitable<Result<RefusedReceipts>> zorva_kavri_receipts_refused(App app,
                                                                             platform::shell::CallingWindow window,
                                                                             RepositoryRequest request) {
  co_return co_await main_window_query<RefusedReceipts>(app, std::move(window), &broker::kavri_lane::refused_receipts,
                                                        std::move(request.repository_handle_id));
}

// The query yields no value, so the template answers with an empty Cleared.
boost::asio::awaitable<Result<Cleared>> zorva_kavri_receipt_refused_clear(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          ReceiptRequest request) {
  co_return co_await main_window_query<Cleared>(app, std::move(window), &broker::kavri_lane::clear_refused_receipt,
                                                std::move(request.receipt_id));
}

boost::asio::awaitable<Result<SessionRepository>> zorva_kavri_session_repository(App app,
                                                                                 platform::shell::CallingWindow window,
                                                                                 SessionRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lane = co_await lane_of(app.get(), std::move(request.session_id));
  if (!lane) co_return base::unexpected(std::move(lane).error());
  // An unknown session is a normal answer here, with a null handle, whereas settling and clearing
  // refuse it.
  if (!lane->has_value()) co_return SessionRepository{};
  co_return SessionRepository{std::move((*lane)->repository_handle_id)};
}

boost::asio::awaitable<Result<WorktreeGone>> zorva_kavri_worktree_gone(App app, platform::shell::CallingWindow window,
                                                                       SessionRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lane = co_await lane_of(app.get(), std::move(request.session_id));
  if (!lane) co_return base::unexpected(std::move(lane).error());
  // With no lane, no worktree of its own or an empty path there is nothing to look at, so `gone`
  // stays null rather than false.
  if (!lane->has_value() || !(*lane)->own_worktree || (*lane)->own_worktree->empty()) co_return WorktreeGone{};
  // Outside the lock: the folder may come or go between lookup and reply.
  const std::string& folder = *(*lane)->own_worktree;
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str(): "/a\0b" would test "/a". It is
  // therefore reported gone without calling stat. Otherwise any stat failure gives true, and since
  // stat follows links, a dangling link counts as gone too.
  const bool gone = folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0;
  co_return WorktreeGone{gone};
}

}  // namespace kavri_lanes::commands
