/*
 * Declares the coroutine commands that create, record, settle, clear and query lanes, with the
 * requests they read and the replies they write. Request types defined here describe their JSON
 * keys through json_record, and reply types are written by json_write. The commands build on each
 * other: creating parks a pending resolution, recording consumes it by id, and settling or
 * clearing needs the recorded lane. App is only a reference, so the Shell must outlive every
 * running command.
 */
#pragma once
// The lane queries of the page: open lanes and refused receipts of a
// repository, forgetting a refused receipt, and a recorded lane's repository
// and own worktree. All refuse every window but "main"; their blocking step
// takes the broker state lock itself, without the custodian's in-use mark.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/core/failure.hpp"
#include "broker/lanes/kavri_lane.hpp"
#include "platform/shell.hpp"

namespace kavri_lanes {

// Written as an object with the single key "lanes", so the list is never the top-level value.
struct OpenLanes {
  std::vector<broker::kavri_lane::OpenLane> lanes;
};
void json_write(base::json::Writer& w, const OpenLanes& reply);

// Has the same shape as OpenLanes, under the key "receipts".
struct RefusedReceipts {
  std::vector<broker::kavri_lane::RefusedReceipt> receipts;
};
void json_write(base::json::Writer& w, const RefusedReceipts& reply);

// The request of lane recording: the agent session the page created for a
// pending resolution.
struct LaneRecordRequest {
  // Must pass valid_identifier, or recording is refused before the resolution is taken.
  std::string session_id;
  // Passed to record_lane beside the pending resolution; the daemon itself is found through the
  // resolution's own handle.
  std::string repository_handle_id;
  // Holds product_planning until a value is set.
  broker::session_types::HostSessionPurpose purpose = broker::session_types::HostSessionPurpose::product_planning;
  // Names the pending resolution in the lane table; an id that finds none is refused as a
  // mismatch.
  std::string resolution_id;
};
constexpr auto json_record(base::json::Tag<LaneRecordRequest>) {
  return base::json::record<LaneRecordRequest>("LaneRecordRequest")
      .field("sessionId", &LaneRecordRequest::session_id)
      .field("repositoryHandleId", &LaneRecordRequest::repository_handle_id)
      .field("purpose", &LaneRecordRequest::purpose)
      .field("resolutionId", &LaneRecordRequest::resolution_id);
}

}  // namespace kavri_lanes

namespace kavri_lanes::commands {

using App = std::reference_wrapper<platform::shell::Shell>;
using broker::commands::BrokerCommandFailure;
// Commands report refusals as values of this type, so callers must test it before using the reply.
template <class T>
using Result = base::Expected<T, BrokerCommandFailure>;

struct RepositoryRequest {
  std::string repository_handle_id;
};
constexpr auto json_record(base::json::Tag<RepositoryRequest>) {
  return base::json::record<RepositoryRequest>("RepositoryRequest")
      .field("repositoryHandleId", &RepositoryRequest::repository_handle_id);
}
// Shared by clearing, the repository lookup and the worktree check, which all start from a lane's
// session.
struct SessionRequest {
  std::string session_id;
};
constexpr auto json_record(base::json::Tag<SessionRequest>) {
  return base::json::record<SessionRequest>("SessionRequest").field("sessionId", &SessionRequest::session_id);
}
// `cleanupComplete` is read and has no effect: the broker judges completeness.
struct SettleRequest {
  std::string session_id;
  std::optional<bool> cleanup_complete;
};
constexpr auto json_record(base::json::Tag<SettleRequest>) {
  return base::json::record<SettleRequest>("SettleRequest")
      .field("sessionId", &SettleRequest::session_id)
      .field("cleanupComplete", &SettleRequest::cleanup_complete);
}
// The id goes unchanged to the query that forgets the receipt.
struct ReceiptRequest {
  std::string receipt_id;
};
constexpr auto json_record(base::json::Tag<ReceiptRequest>) {
  return base::json::record<ReceiptRequest>("ReceiptRequest").field("receiptId", &ReceiptRequest::receipt_id);
}

// {}
struct Cleared {};
void json_write(base::json::Writer& w, const Cleared& reply);
// {"repositoryHandleId": text or null}
struct SessionRepository {
  // Null when the session has no recorded lane.
  std::optional<std::string> repository_handle_id;
};
void json_write(base::json::Writer& w, const SessionRepository& reply);
// {"gone": true, false or null}
struct WorktreeGone {
  // Null when the session has no lane or the lane has no worktree of its own; true and false come
  // from looking at the disk.
  std::optional<bool> gone;
};
void json_write(base::json::Writer& w, const WorktreeGone& reply);

// For a fix that is to be applied, the reply comes only after its branch has been screened.
boost::asio::awaitable<Result<broker::kavri_lane::CreateResolution>> zorva_kavri_create_resolve(
    App app, platform::shell::CallingWindow window, broker::kavri_lane::CreateResolveRequest request);
// Succeeds only if the daemon confirms the timeline subscription and reports the agent.
boost::asio::awaitable<Result<Cleared>> zorva_kavri_lane_record(App app, platform::shell::CallingWindow window,
                                                                LaneRecordRequest request);
// Can be called again while the reply says that cleanup is incomplete, since the watch is kept
// until then.
boost::asio::awaitable<Result<broker::kavri_lane::SettleReply>> zorva_kavri_lane_settle(
    App app, platform::shell::CallingWindow window, SettleRequest request);
// Refuses a session without a lane, and drops the watch once the broker has cleared it.
boost::asio::awaitable<Result<broker::kavri_lane::ClearReply>> zorva_kavri_lane_clear(
    App app, platform::shell::CallingWindow window, SessionRequest request);

boost::asio::awaitable<Result<OpenLanes>> zorva_kavri_lanes_open(App app, platform::shell::CallingWindow window,
                                                                 RepositoryRequest request);
boost::asio::awaitable<Result<RefusedReceipts>> zorva_kavri_receipts_refused(App app,
                                                                             platform::shell::CallingWindow window,
                                                                             RepositoryRequest request);
boost::asio::awaitable<Result<Cleared>> zorva_kavri_receipt_refused_clear(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          ReceiptRequest request);
boost::asio::awaitable<Result<SessionRepository>> zorva_kavri_session_repository(App app,
                                                                                 platform::shell::CallingWindow window,
                                                                                 SessionRequest request);
// The answer is a snapshot taken without the lock, so the folder may have changed by the time it
// is read.
boost::asio::awaitable<Result<WorktreeGone>> zorva_kavri_worktree_gone(App app, platform::shell::CallingWindow window,
                                                                       SessionRequest request);

}  // namespace kavri_lanes::commands
