#pragma once
// What the resolve-lane commands share: the ownership lookup of a defect
// resolution, the refusal object addressed to the agent, the daemon home of a
// resolution's project, and the two exchange commands that move files
// between the page and the agent side through the lane's exchange folder.
// These commands reject with the bare reason text as a JSON string.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "platform/shell.hpp"

namespace kavri_lanes::resolve {

inline constexpr std::string_view kNotAllowed = "local_session_kavri_not_allowed";

struct Refusal {
  std::string code;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
constexpr auto json_record(base::json::Tag<Refusal>) {
  return base::json::record<Refusal>("Refusal").field("code", &Refusal::code).field("message", &Refusal::message);
}
// {"code": reason, "message": message}, inside a successful reply.
Refusal refusal(std::string_view reason, std::string_view message);
// The command's failure with the bare reason text.
base::Unexpected<std::string> rejection(std::string_view reason);

struct Owned {
  broker::defect_resolution::DefectResolutionRecordV1 record;
  std::string device_ref;  // of the repository set-up context
};
// The record of the caller's account and device. The broker state mutex is
// taken directly, without the custodian's in-use mark.
boost::asio::awaitable<base::Expected<Owned, std::string>> owned(platform::shell::Shell& app,
                                                                 std::string resolution_id);

// The home folder of the daemon running for the record's checkout.
boost::asio::awaitable<base::Expected<std::filesystem::path, std::string>> daemon_home(
    platform::shell::Shell& app, const broker::defect_resolution::DefectResolutionRecordV1& record);

struct ExchangeReadRequest {
  std::string resolution_id;
};
constexpr auto json_record(base::json::Tag<ExchangeReadRequest>) {
  return base::json::record<ExchangeReadRequest>("ExchangeReadRequest")
      .field("resolutionId", &ExchangeReadRequest::resolution_id);
}

struct ExchangeWriteRequest {
  std::string resolution_id;
  std::string content;
  std::optional<std::string> file;
};
constexpr auto json_record(base::json::Tag<ExchangeWriteRequest>) {
  return base::json::record<ExchangeWriteRequest>("ExchangeWriteRequest")
      .field("resolutionId", &ExchangeWriteRequest::resolution_id)
      .field("content", &ExchangeWriteRequest::content)
      .field("file", &ExchangeWriteRequest::file);
}

// {"ops": text}
struct ExchangeOps {
  std::string ops;
};
void json_write(base::json::Writer& w, const ExchangeOps& reply);
// {}
struct ExchangeWritten {};
void json_write(base::json::Writer& w, const ExchangeWritten& reply);

using App = std::reference_wrapper<platform::shell::Shell>;

boost::asio::awaitable<base::Expected<ExchangeOps, std::string>> zorva_kavri_resolve_exchange_read(
    App app, platform::shell::CallingWindow window, ExchangeReadRequest request);
boost::asio::awaitable<base::Expected<ExchangeWritten, std::string>> zorva_kavri_resolve_exchange_write(
    App app, platform::shell::CallingWindow window, ExchangeWriteRequest request);

// ---------------------------------------------------------------------------
// The agent's defect tools and the user's approval of a corrected test.

struct DefectOpRequest {
  std::string resolution_id;
  nlohmann::json operation;  // the agent's tool call, passed unchanged
};
constexpr auto json_record(base::json::Tag<DefectOpRequest>) {
  return base::json::record<DefectOpRequest>("DefectOpRequest")
      .field("resolutionId", &DefectOpRequest::resolution_id)
      .field("operation", &DefectOpRequest::operation);
}

struct RecordedResult {
  std::string defect_id;
  std::string status;
  std::optional<broker::defect_resolution::FixLocation> fix;
};
void json_write(base::json::Writer& w, const RecordedResult& recorded);

// {"answer": value, "recorded": ...} or {"refusal": {...}, "recorded": ...}.
struct DefectOpReply {
  std::optional<nlohmann::json> answer;  // none: refused
  Refusal refusal;
  std::optional<RecordedResult> recorded;
};
void json_write(base::json::Writer& w, const DefectOpReply& reply);

struct ApproveCorrectedTestRequest {
  std::string resolution_id;
  std::string defect_id;
};
constexpr auto json_record(base::json::Tag<ApproveCorrectedTestRequest>) {
  return base::json::record<ApproveCorrectedTestRequest>("ApproveCorrectedTestRequest")
      .field("resolutionId", &ApproveCorrectedTestRequest::resolution_id)
      .field("defectId", &ApproveCorrectedTestRequest::defect_id);
}
// {}
struct CorrectedTestApproved {};
void json_write(base::json::Writer& w, const CorrectedTestApproved& reply);

// ---------------------------------------------------------------------------
// The agent's report of how its fix stands in the user's checkout.

struct AppliedRequest {
  std::string resolution_id;
  std::string outcome;  // checked in the body: "applied", "already_present" or "blocked"
  std::string detail;
  std::optional<std::string> commit;  // absent and null both mean none
};
constexpr auto json_record(base::json::Tag<AppliedRequest>) {
  return base::json::record<AppliedRequest>("AppliedRequest")
      .field("resolutionId", &AppliedRequest::resolution_id)
      .field("outcome", &AppliedRequest::outcome)
      .field("detail", &AppliedRequest::detail)
      .field("commit", &AppliedRequest::commit)
      .no_array_form();
}

// {"refusal": {...}} when the reported commit is not taken as the fix;
// otherwise the report as done, with the removal's end, the control plane's
// recorded results and the kinds of change kept out of the fix.
struct AppliedReply {
  std::optional<Refusal> refusal;
  std::string group_id;
  broker::defect_resolution::AppliedOutcome outcome = broker::defect_resolution::AppliedOutcome::blocked;
  std::optional<broker::defect_resolution::VerifiedCommit> verified;
  std::string detail;
  bool worktree_removed = false;
  std::optional<std::string> remove_refusal;
  std::vector<RecordedResult> results;
  std::vector<broker::defect_resolution::LeftOut> left_out;
};
void json_write(base::json::Writer& w, const AppliedReply& reply);

// Sends each body to "/defects/result" in turn, when the signed-in device is
// `device_ref`; the results the control plane says it recorded. A failed
// exchange or an answer that is not JSON or not recorded skips its defect.
boost::asio::awaitable<std::vector<RecordedResult>> record_fix_location(platform::shell::Shell& app,
                                                                        std::vector<nlohmann::json> bodies,
                                                                        std::string device_ref);

boost::asio::awaitable<base::Expected<AppliedReply, std::string>> zorva_kavri_resolve_applied(
    App app, platform::shell::CallingWindow window, AppliedRequest request);

boost::asio::awaitable<base::Expected<DefectOpReply, std::string>> zorva_kavri_resolve_defect_op(
    App app, platform::shell::CallingWindow window, DefectOpRequest request);
boost::asio::awaitable<base::Expected<CorrectedTestApproved, std::string>> zorva_kavri_resolve_approve_corrected_test(
    App app, platform::shell::CallingWindow window, ApproveCorrectedTestRequest request);

}  // namespace kavri_lanes::resolve
