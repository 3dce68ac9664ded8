/*
 * Declares the request records, the replies and the coroutines behind five commands of the page. A
 * call carries one identifier in its request, read through the field table that json_record gives,
 * and ends in a Result: either a reply struct, written out by its json_write overload, or a
 * BrokerCommandFailure. The json functions sit in the namespace of their type, so an unqualified
 * call finds them by argument-dependent lookup.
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
#include "broker/commands/failure.hpp"
#include "broker/kavri_lane.hpp"
#include "platform/shell.hpp"

namespace kavri_lanes {

struct OpenLanes {
  std::vector<broker::kavri_lane::OpenLane> lanes;
};
void json_write(base::json::Writer& w, const OpenLanes& reply);

struct RefusedReceipts {
  std::vector<broker::kavri_lane::RefusedReceipt> receipts;
};
void json_write(base::json::Writer& w, const RefusedReceipts& reply);

}  // namespace kavri_lanes

namespace kavri_lanes::commands {

using App = std::reference_wrapper<platform::shell::Shell>;
using broker::commands::BrokerCommandFailure;
template <class T>
using Result = base::Expected<T, BrokerCommandFailure>;

struct RepositoryRequest {
  std::string repository_handle_id;
};
// The quoted name is the key in the page's JSON and differs from the member's spelling; changing
// it changes the contract with the page, while the member can be renamed freely.
constexpr auto json_record(base::json::Tag<RepositoryRequest>) {
  return base::json::record<RepositoryRequest>("RepositoryRequest")
      .field("repositoryHandleId", &RepositoryRequest::repository_handle_id);
}
struct SessionRequest {
  std::string session_id;
};
constexpr auto json_record(base::json::Tag<SessionRequest>) {
  return base::json::record<SessionRequest>("SessionRequest").field("sessionId", &SessionRequest::session_id);
}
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
  // Null is a successful answer, apart from a failure, which travels in Result instead.
  std::optional<std::string> repository_handle_id;
};
void json_write(base::json::Writer& w, const SessionRepository& reply);
// {"gone": true, false or null}
struct WorktreeGone {
  // Test the value, not just the optional: with gone set to false, "if (reply.gone)" is still
  // true, because it asks only whether an answer exists.
  std::optional<bool> gone;
};
void json_write(base::json::Writer& w, const WorktreeGone& reply);

// The window and the request come by value so the coroutine frame owns them across suspensions;
// App only wraps a reference, so the shell must outlive the call.
boost::asio::awaitable<Result<OpenLanes>> zorva_kavri_lanes_open(App app, platform::shell::CallingWindow window,
                                                                 RepositoryRequest request);
boost::asio::awaitable<Result<RefusedReceipts>> zorva_kavri_receipts_refused(App app,
                                                                             platform::shell::CallingWindow window,
                                                                             RepositoryRequest request);
boost::asio::awaitable<Result<Cleared>> zorva_kavri_receipt_refused_clear(App app,
                                                                         platform::shell::CallingWindow window,
                                                                         ReceiptRequest request);
boost::asio::awaitable<Result<SessionRepository>> zorva_kavri_session_repository(
    App app, platform::shell::CallingWindow window, SessionRequest request);
boost::asio::awaitable<Result<WorktreeGone>> zorva_kavri_worktree_gone(App app, platform::shell::CallingWindow window,
                                                                      SessionRequest request);

}  // namespace kavri_lanes::commands
