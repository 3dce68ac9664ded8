// The agent's report that its fix was applied in the user's checkout, was
// already there, or could not be applied: the reported commit is verified,
// the fix's settled location worked out while the fix worktree still exists,
// the fix worktree removed (unless blocked) and the location of every defect
// of the group reported to the control plane, one request after another.

#include <set>
#include <utility>
#include <variant>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "broker/commands/lanes/resolve.hpp"
#include "broker/defects/defect_resolution_removal.hpp"
#include "broker/lanes/kavri_lane.hpp"

namespace kavri_lanes::resolve {

namespace {

namespace dr = broker::defect_resolution;
using auth::control_plane::DefectRoute;

using broker::kavri_lane::kRequestInvalid;

// What the blocking work learns while the fix worktree still exists, carried past its removal.
// Without a location nothing is sent to the control plane. The set holds each kind once and in
// order, so the reply lists them without repeats.
struct Settled {
  std::optional<dr::FixLocation> location;
  std::set<dr::LeftOut> left_out;
};

}  // namespace

void json_write(base::json::Writer& w, const AppliedReply& reply) {
  w.begin_object();
  // A refusal stands alone in the object. The other fields still hold their defaults then, and
  // writing them would look like a real report with the outcome "blocked".
  if (reply.refusal) {
    w.member("refusal", *reply.refusal);
    w.end_object();
    return;
  }
  w.member("groupId", reply.group_id);
  w.member("outcome", dr::outcome_text(reply.outcome));
  // The three commit members appear together or not at all, so a reader can test for one of them.
  if (reply.verified) {
    w.member("commit", reply.verified->commit);
    w.member("shortCommit", reply.verified->short_commit);
    w.member("branch", reply.verified->branch);
  }
  w.member("detail", reply.detail);
  w.member("worktreeRemoved", reply.worktree_removed);
  if (reply.remove_refusal) w.member("removeRefusal", *reply.remove_refusal);
  w.member("results", reply.results);
  // leftOut is dropped when empty, whereas results is written even as an empty array.
  if (!reply.left_out.empty()) w.member("leftOut", reply.left_out);
  w.end_object();
}

// Failures handled here shorten the list instead of failing the caller. Three bodies with the
// second unanswered give two results, so match them by defect id and not by position.
boost::asio::awaitable<std::vector<RecordedResult>> record_fix_location(platform::shell::Shell& app,
                                                                        std::vector<nlohmann::json> bodies,
                                                                        std::string device_ref) {
  std::vector<RecordedResult> results;
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return results;
  auto credential = co_await auth->control_plane_credential();
  // The credential may belong to another device by the time it is fetched; nothing is sent unless
  // it is the device the record was looked up for.
  if (!credential || credential->device_id != device_ref) co_return results;
  for (const auto& body : bodies) {
    auto answered = co_await auth->defect_request(*credential, DefectRoute::Result, body);
    if (!answered) continue;
    auto* bytes = std::get_if<base::SecretBytes>(&answered->value);
    if (bytes == nullptr) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value. The parsed value owns
    // its text, so the secret bytes can be wiped before the answer is examined.
    const auto answer = nlohmann::json::parse(bytes->view(), nullptr, false);
    bytes->clear();
    if (answer.is_discarded()) continue;
    const auto recorded = dr::recorded_status(dr::DefectOperation::ReportResult, answer);
    if (!recorded) continue;
    results.push_back(RecordedResult{recorded->defect_id, recorded->status,
                                     dr::reported_fix(dr::DefectOperation::ReportResult, body, answer)});
  }
  co_return results;
}

boost::asio::awaitable<base::Expected<AppliedReply, std::string>> zorva_kavri_resolve_applied(
    App app, platform::shell::CallingWindow window, AppliedRequest request) {
  using Out = base::Expected<AppliedReply, std::string>;
  if (window.label != "main") co_return Out(rejection(kNotAllowed));
  // The request is rebuilt as one JSON object so that dr::applied_report decides what is valid.
  // The commit key is added only when a commit was given, and a bad report is rejected before any
  // record is looked up.
  nlohmann::json content = {{"operation", "report_applied"}, {"outcome", request.outcome}, {"detail", request.detail}};
  if (request.commit) content["commit"] = *request.commit;
  auto report = dr::applied_report(content);
  if (!report) co_return Out(rejection(kRequestInvalid));

  auto first = co_await owned(app.get(), request.resolution_id);
  if (!first) co_return Out(rejection(first.error()));

  std::optional<dr::VerifiedCommit> verified;
  // Without a commit in the report this check is skipped, and both verified and commit_sha stay
  // empty for the steps below.
  if (report->commit) {
    auto work = [record = first->record, commit = *report->commit] {
      return dr::verify_applied_commit(record, commit);
    };
    std::optional<dr::AppliedVerification> checked = co_await app.get().runtime().try_spawn_blocking(std::move(work));
    if (!checked) co_return Out(rejection(dr::kUnavailable));
    // A refused commit is a successful reply that carries the reason for the agent, not a command
    // failure. Returning here leaves the worktree in place and sends nothing to the control plane.
    if (const auto* refused = std::get_if<dr::DefectRefusal>(&*checked)) {
      AppliedReply reply;
      reply.refusal = refusal(refused->reason, refused->message);
      co_return Out(std::move(reply));
    }
    const auto* commit = std::get_if<dr::VerifiedCommit>(&*checked);
    if (commit == nullptr) co_return Out(rejection(dr::kUnavailable));
    verified = *commit;
  }

  // The record must not have been rewritten while the commit was checked.
  auto second = co_await owned(app.get(), request.resolution_id);
  if (!second) co_return Out(rejection(second.error()));
  if (!(second->record == first->record)) co_return Out(rejection(dr::kChanged));

  std::optional<std::string> commit_sha;
  if (verified) commit_sha = verified->commit;
  auto settle = [record = second->record, outcome = report->outcome, commit_sha] {
    Settled settled;
    settled.location = dr::settled_fix_location(record, outcome, commit_sha);
    // The record's own list is used only when the kinds cannot be worked out now. An empty set
    // that was worked out is kept as it is, meaning nothing was left out.
    auto kinds = dr::left_out(record);
    settled.left_out = kinds ? *kinds : record.left_out;
    return settled;
  };
  std::optional<Settled> settled = co_await app.get().runtime().try_spawn_blocking(std::move(settle));
  if (!settled) co_return Out(rejection(dr::kUnavailable));

  AppliedReply reply;
  reply.group_id = second->record.group_id;
  reply.outcome = report->outcome;
  reply.verified = verified;
  reply.detail = report->detail;
  // For a blocked report worktree_removed stays false and no removal refusal is set, which tells
  // the page that no removal was tried.
  if (report->outcome != dr::AppliedOutcome::blocked) {
    // Only a verified commit gives up the fix worktree whatever it holds;
    // "already_present" is the agent's word alone, so unkept work and a
    // branch not yet in the checkout's history keep the worktree.
    const bool discard = report->outcome == dr::AppliedOutcome::applied;
    auto removed = co_await dr::remove_resolution(app.get(), request.resolution_id, discard);
    // The removal has three ends: the call failed, it finished with a reason for keeping the
    // worktree, or it finished without one and the worktree is gone. The first two both become
    // remove_refusal, and none of them stops the location from being reported below.
    if (!removed) {
      reply.remove_refusal = std::move(removed.error());
    } else if (*removed) {
      reply.remove_refusal = std::move(**removed);
    } else {
      reply.worktree_removed = true;
    }
  }

  if (settled->location) {
    // The bodies are built from the record copy in second and the location settled earlier, so
    // this step needs neither the worktree nor another lookup after the removal.
    if (auto bodies = dr::fix_location_requests(second->record, *settled->location)) {
      reply.results = co_await record_fix_location(app.get(), std::move(*bodies), second->device_ref);
    }
  }
  reply.left_out.assign(settled->left_out.begin(), settled->left_out.end());
  co_return Out(std::move(reply));
}

}  // namespace kavri_lanes::resolve
