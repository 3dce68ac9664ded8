/*
 * Serves window commands about lanes: listing the open ones, listing and clearing refused
 * receipts, finding a session's repository and telling whether its worktree folder is gone. Each
 * command first turns away any window but the main one, then moves its request string into a job
 * that under_lock runs on the blocking pool while holding the broker state lock. A failure from
 * the job goes back to the caller unchanged; a success is wrapped in a reply type, which a
 * json_write overload writes as an object.
 */
#include "kavri_lanes/commands.hpp"

#include <sys/stat.h>

#include <utility>

#include "broker/commands/runner.hpp"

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

// Compares the window's label exactly, so "main2" or "Main" is refused.
bool main_window(const platform::shell::CallingWindow& window) { return window.label == "main"; }

BrokerCommandFailure not_allowed() { return BrokerCommandFailure::of(broker::kavri_lane::kNotAllowed); }

// Runs `f` on the blocking pool under the broker state lock, taken directly:
// these queries never set the custodian's in-use mark.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, BrokerRuntimeState&>> under_lock(platform::shell::Shell& app, F f) {
  using R = std::invoke_result_t<F&, BrokerRuntimeState&>;
  // The closure is mutable because f is called as a non-const object. R must be an Expected type
  // that can hold a BrokerCommandFailure, or the poisoned branch would not compile.
  auto work = [f = std::move(f)](BrokerStateMutex& mutex) mutable -> R {
    auto guard = mutex.lock();
    // A poisoned lock ends the job before f runs, so no query reads the state then.
    if (guard.poisoned()) return base::unexpected(BrokerCommandFailure::of(broker::commands::kBrokerStatePoisoned));
    // The guard is released only after f's result has been built, so a result must own its data
    // and not point into the state.
    return f(*guard);
  };
  co_return co_await broker::commands::run_blocking_broker_command(app, std::move(work));
}

// Shared by the two commands that start from a session id. An empty optional inside a successful
// result means no lane was found, which callers must keep apart from a failed lookup.
boost::asio::awaitable<Result<std::optional<LaneRecord>>> lane_of(platform::shell::Shell& app, std::string session_id) {
  auto job = [session_id = std::move(session_id)](BrokerRuntimeState& state) {
    return broker::kavri_lane::lane(state, session_id);
  };
  co_return co_await under_lock(app, std::move(job));
}

}  // namespace

// Success carries no data, so the reply is the empty object {}.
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
  // Checked before the job is made, so a refused window never reaches the pool or the lock.
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto job = [handle = std::move(request.repository_handle_id)](BrokerRuntimeState& state) {
    return broker::kavri_lane::open_lanes(state, handle);
  };
  auto lanes = co_await under_lock(app.get(), std::move(job));
  if (!lanes) co_return base::unexpected(std::move(lanes).error());
  co_return OpenLanes{std::move(*lanes)};
}

boost::asio::awaitable<Result<RefusedReceipts>> zorva_kavri_receipts_refused(App app,
                                                                             platform::shell::CallingWindow window,
                                                                             RepositoryRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto job = [handle = std::move(request.repository_handle_id)](BrokerRuntimeState& state) {
    return broker::kavri_lane::refused_receipts(state, handle);
  };
  auto receipts = co_await under_lock(app.get(), std::move(job));
  if (!receipts) co_return base::unexpected(std::move(receipts).error());
  co_return RefusedReceipts{std::move(*receipts)};
}

boost::asio::awaitable<Result<Cleared>> zorva_kavri_receipt_refused_clear(App app,
                                                                         platform::shell::CallingWindow window,
                                                                         ReceiptRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto job = [receipt = std::move(request.receipt_id)](BrokerRuntimeState& state) {
    return broker::kavri_lane::clear_refused_receipt(state, receipt);
  };
  auto cleared = co_await under_lock(app.get(), std::move(job));
  if (!cleared) co_return base::unexpected(std::move(cleared).error());
  co_return Cleared{};
}

boost::asio::awaitable<Result<SessionRepository>> zorva_kavri_session_repository(
    App app, platform::shell::CallingWindow window, SessionRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lane = co_await lane_of(app.get(), std::move(request.session_id));
  if (!lane) co_return base::unexpected(std::move(lane).error());
  // A session without a lane is a normal answer, not an error: the reply keeps its default value.
  if (!lane->has_value()) co_return SessionRepository{};
  co_return SessionRepository{std::move((*lane)->repository_handle_id)};
}

boost::asio::awaitable<Result<WorktreeGone>> zorva_kavri_worktree_gone(App app, platform::shell::CallingWindow window,
                                                                      SessionRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto lane = co_await lane_of(app.get(), std::move(request.session_id));
  if (!lane) co_return base::unexpected(std::move(lane).error());
  // The order matters: own_worktree may be read only once the lane is known to exist, and its text
  // only once it is known to be set. A lane with no worktree of its own gets the default reply,
  // and the disk is not touched.
  if (!lane->has_value() || !(*lane)->own_worktree || (*lane)->own_worktree->empty()) co_return WorktreeGone{};
  // Outside the lock: the folder may come or go between lookup and reply.
  const std::string& folder = *(*lane)->own_worktree;
  struct stat st {};
  // c_str() would end at an embedded NUL, so a folder of "/a", NUL, "b" would test "/a" instead;
  // such a name counts as gone without calling stat. stat follows symbolic links, so a link whose
  // target was removed counts as gone too.
  const bool gone = folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0;
  co_return WorktreeGone{gone};
}

}  // namespace kavri_lanes::commands
