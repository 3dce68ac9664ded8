/*
 * Takes a local session's lane from request to end. resolve_create checks a request and picks the
 * working folder, giving a PendingResolution; record_lane later holds the created agent against it
 * and stores the lane record. Plan execution also needs a receipt lane, which record_lane starts
 * and which fills the single state.active_lane slot. settle_lane and clear_lane finish that slot
 * when it belongs to the session and then delete the record. The functions share the runtime state
 * and its custodian, so the slot checks hold only while the caller keeps others from changing that
 * state.
 */
#include "broker/lanes/kavri_lane.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/service.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "broker/git/repository.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"
#include "platform/paths.hpp"

namespace broker::kavri_lane {

namespace {

BrokerCommandFailure failure(std::string_view reason) { return BrokerCommandFailure::of(reason); }

// Gives the purpose as the page reads it. A value outside the enum falls through to the planning
// text instead of leaving the function without a result.
std::string_view purpose_text(session_types::HostSessionPurpose purpose) {
  switch (purpose) {
    case session_types::HostSessionPurpose::workspace_execution:
      return "workspace_execution";
    case session_types::HostSessionPurpose::defect_resolution:
      return "defect_resolution";
    case session_types::HostSessionPurpose::product_planning:
      break;
  }
  return "product_planning";
}

namespace le = local_execution;
using session_types::HostSessionPurpose;

// Covers the C0 controls, DEL and the C1 range. It takes a decoded code point, not a byte, because
// bytes 0x80 to 0x9F also occur inside ordinary multi-byte UTF-8 characters.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// 1 to `max` bytes of UTF-8 without a control character.
bool control_text(std::string_view text, std::size_t max) {
  // The limit counts bytes, not characters. Validity is settled before the loop, which decodes the
  // text and relies on next_code_point to move i forward.
  if (text.empty() || text.size() > max || !base::valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(base::next_code_point(text, i))) return false;
  }
  return true;
}

// Accepts 1 to 64 bytes of lower-case ASCII letters, digits, "-", "." and "_". Upper case is
// refused, not folded, so two spellings cannot stand for one harness.
bool harness_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// The reference is exactly 37 bytes: the 5 of "dres_" and 32 lower-case hex digits. The length is
// compared first, so the prefix and the digits can be taken without further bounds checks.
bool dres_reference(std::string_view text) {
  constexpr std::string_view prefix = "dres_";
  if (text.size() != prefix.size() + 32 || text.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(text.begin() + prefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Signed overflow is undefined in C++, so the subtraction is checked and clamped. 5000 and 2000
// give 3000; the largest now with a negative then gives the maximum, which counts as older than
// any limit below it. A then that lies in the future gives a negative age.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    return now < then ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

// The one retained admission binding of the handle: none, or
// "local_execution_admission_mismatch" when the identifiers are malformed or
// two bindings match. The binding stays retained.
le::Result<std::optional<le::ZorvaLocalExecutionBindingV1>> retained_binding(commands::BrokerRuntimeState& state,
                                                                             std::string_view account_ref,
                                                                             std::string_view device_ref,
                                                                             std::string_view repository_handle_id) {
  return state.retained_admissions.consume_for_repository_handle(account_ref, device_ref, repository_handle_id);
}

// Whether an older plan's checkout was classified as the user's own
// selected checkout for the binding's plan workspace and revision; a failed
// read, no classification or any other kind is no.
bool legacy_selected_checkout(commands::BrokerRuntimeState& state, const LaneIdentity& identity,
                              std::string_view repository_handle_id, const le::ZorvaLocalExecutionBindingV1& binding) {
  // The accepted revision is part of the lookup, while the plan workspace is compared once more on
  // the loaded classification below.
  auto loaded = plan_worktree::load_legacy_classification(*state.custodian, identity.account_ref, identity.device_ref,
                                                          repository_handle_id, binding.planWorkspaceId,
                                                          binding.acceptedRevisionId);
  // The result has two layers: a failed read and a successful read that found nothing. Both mean
  // no, so a storage error cannot open the user's own checkout to a plan.
  if (!loaded || !*loaded) return false;
  const auto& classification = **loaded;
  return classification.kind == plan_worktree::LegacyPlanWorktreeKind::legacy_selected_checkout &&
         classification.planWorkspaceId == binding.planWorkspaceId;
}

custodian::CustodyError::Value not_found_code() { return custodian::CustodyError::RecordNotFound; }

// Deletes the lane record; one already gone counts as deleted.
Result<void> delete_record(custodian::EncryptedStateCustodian& c, const kavri_lane_store::KavriLaneRecordV1& record,
                           std::string_view session_id) {
  auto removed = c.remove(kavri_lane_store::kNamespace,
                          kavri_lane_store::lane_key(record.account_ref, record.device_ref, session_id));
  // With a missing record taken as success, a repeated settle or clear is not stopped by a delete
  // that already happened. Other custody errors are passed on with their code.
  if (!removed && removed.error() != not_found_code()) return base::unexpected(failure(removed.error().code()));
  return {};
}

// The active-lane slot belongs to this session's recorded receipt lane.
bool slot_matches(const commands::BrokerRuntimeState& state, const kavri_lane_store::KavriLaneRecordV1& record,
                  std::string_view session_id) {
  // Both the session and the lane identifier must agree. A record without a receipt lane, as
  // planning and defect sessions have, never matches, so ending such a session cannot finish the
  // plan lane of another.
  return state.active_lane && state.active_lane->sessionId == session_id && record.receipt_lane_id &&
         *record.receipt_lane_id == state.active_lane->laneId;
}

}  // namespace

BrokerCommandFailure refuse(std::string_view reason) { return failure(reason); }

// The length limit counts bytes and the character set is plain ASCII. Because "/" and white space
// are outside it, a path such as "a/b" is no identifier.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Fails when no repository set-up context is present; callers use the result to scope their store
// reads to one account and device.
Result<LaneIdentity> identity_of(const commands::BrokerRuntimeState& state) {
  if (!state.repository_setup_context) return base::unexpected(failure(kIdentityUnavailable));
  return LaneIdentity{state.repository_setup_context->account_ref, state.repository_setup_context->device_ref};
}

// Has three outcomes: a failure, a successful empty value when the session has no record, and the
// record. settle_lane and clear_lane turn the empty value into their LaneMissing failure.
Result<std::optional<kavri_lane_store::KavriLaneRecordV1>> lane(commands::BrokerRuntimeState& state,
                                                                std::string_view session_id) {
  if (!valid_identifier(session_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto loaded = kavri_lane_store::load(*state.custodian, identity->account_ref, identity->device_ref, session_id);
  if (!loaded) return base::unexpected(failure(loaded.error().code()));
  return std::move(*loaded);
}

void json_write(base::json::Writer& w, const OpenLane& lane) {
  w.begin_object();
  w.member("sessionId", lane.session_id);
  w.member("purpose", purpose_text(lane.purpose));
  w.member("recordedAt", lane.recorded_at);
  w.member("cleanupUnconfirmed", lane.cleanup_unconfirmed);
  w.end_object();
}

void json_write(base::json::Writer& w, const RefusedReceipt& r) {
  w.begin_object();
  w.member("receiptId", r.receipt_id);
  w.member("laneId", r.lane_id);
  w.member("planId", r.plan_id);
  w.member("kind", r.kind);
  w.member("reasonCode", r.reason_code);
  w.member("safeMessage", r.safe_message);
  w.member("refusedAt", r.refused_at);
  w.end_object();
}

Result<std::vector<OpenLane>> open_lanes(commands::BrokerRuntimeState& state, std::string_view repository_handle_id) {
  if (!valid_identifier(repository_handle_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  // The store is read for the whole account and device; the handle is applied in the loop, which
  // keeps the store's order.
  auto listed = kavri_lane_store::list(*state.custodian, identity->account_ref, identity->device_ref);
  if (!listed) return base::unexpected(failure(listed.error().code()));
  std::vector<OpenLane> lanes;
  for (auto& record : *listed) {
    // The comparison comes before the moves, so a record that is skipped is left whole.
    if (record.repository_handle_id != repository_handle_id) continue;
    lanes.push_back(OpenLane{std::move(record.session_id), record.purpose, std::move(record.recorded_at),
                             record.settle_incomplete});
  }
  return lanes;
}

Result<std::vector<RefusedReceipt>> refused_receipts(commands::BrokerRuntimeState& state,
                                                     std::string_view repository_handle_id) {
  if (!valid_identifier(repository_handle_id)) return base::unexpected(failure(kRequestInvalid));
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto stored = local_execution::load_refused(*state.custodian, identity->account_ref, identity->device_ref);
  if (!stored) return base::unexpected(failure(stored.error().code()));
  std::vector<RefusedReceipt> receipts;
  for (auto& refused : *stored) {
    // The fields are moved out of the loaded copy, so the stored receipts stay as they are. Only
    // the binding's handle decides whether a receipt belongs to the answer.
    auto& receipt = refused.envelope.receipt;
    if (receipt.binding.repositoryHandleId != repository_handle_id) continue;
    receipts.push_back(
        RefusedReceipt{std::move(receipt.receiptId), std::move(receipt.laneId), std::move(receipt.binding.planId),
                       std::string(local_execution::kind_text(receipt.kind)), std::move(refused.reasonCode),
                       std::move(refused.safeMessage), std::move(refused.refusedAt)});
  }
  return receipts;
}

// Needs an identity, but leaves the receipt identifier to the store without checking its form
// here.
Result<void> clear_refused_receipt(commands::BrokerRuntimeState& state, std::string_view receipt_id) {
  auto identity = identity_of(state);
  if (!identity) return base::unexpected(std::move(identity).error());
  auto cleared =
      local_execution::clear_refused(*state.custodian, identity->account_ref, identity->device_ref, receipt_id);
  if (!cleared) return base::unexpected(failure(cleared.error().code()));
  return {};
}

// ---------------------------------------------------------------------------
// Creation.

namespace {

// The form in which the request is parsed. Its controls are optional, so a request may leave them
// out, whereas CreateResolveRequest holds a plain list that is then left at its default.
struct CreateResolveFields {
  std::string repository_handle_id;
  HostSessionPurpose purpose = HostSessionPurpose::product_planning;
  std::optional<std::string> harness_id;
  std::optional<std::string> native_model_id;
  std::optional<std::vector<session_types::HostNativeCreateControl>> native_controls;
  std::optional<std::string> project_ref;
  std::optional<std::string> defect_resolution_ref;
  std::optional<DefectResolutionMode> defect_resolution_mode;
};
constexpr auto json_record(base::json::Tag<CreateResolveFields>) {
  using F = CreateResolveFields;
  // The record carries the public request's name, not that of this helper type.
  return base::json::record<F>("CreateResolveRequest")
      .field("repositoryHandleId", &F::repository_handle_id)
      .field("purpose", &F::purpose)
      .field("harnessId", &F::harness_id)
      .field("nativeModelId", &F::native_model_id)
      .field("nativeControls", &F::native_controls)
      .field("projectRef", &F::project_ref)
      .field("defectResolutionRef", &F::defect_resolution_ref)
      .field("defectResolutionMode", &F::defect_resolution_mode)
      .no_array_form();
}

}  // namespace

// Reads in two steps: the raw JSON is checked for a null control list, then the fields are parsed
// and moved into the public type. Rules on the values themselves, such as identifier form or
// length, wait for resolve_create.
base::Expected<CreateResolveRequest, std::string> json_read(base::json::Tag<CreateResolveRequest>,
                                                            const nlohmann::json& j) {
  // The controls may be left out but never given as null.
  if (j.is_object()) {
    // This must look at the raw JSON, because once parsed into an optional a null could no longer
    // be told from a missing key.
    if (auto it = j.find("nativeControls"); it != j.end() && it->is_null()) {
      return base::unexpected(base::json::invalid_type(*it, "a sequence"));
    }
  }
  auto fields = base::json::read<CreateResolveFields>(j);
  if (!fields) return base::unexpected(std::move(fields).error());
  CreateResolveRequest out;
  out.repository_handle_id = std::move(fields->repository_handle_id);
  out.purpose = fields->purpose;
  out.harness_id = std::move(fields->harness_id);
  out.native_model_id = std::move(fields->native_model_id);
  if (fields->native_controls) out.native_controls = std::move(*fields->native_controls);
  out.project_ref = std::move(fields->project_ref);
  out.defect_resolution_ref = std::move(fields->defect_resolution_ref);
  out.defect_resolution_mode = fields->defect_resolution_mode;
  return out;
}

// Copies only what the page needs to create the agent. The account, device, repository handle,
// binding, purpose and creation time stay behind in the pending resolution, where record_lane
// compares against them.
CreateResolution CreateResolution::of(const PendingResolution& p) {
  return CreateResolution{p.resolution_id,      p.cwd,           p.provider, p.model, p.mode_id,
                          p.thinking_option_id, p.feature_values};
}

void json_write(base::json::Writer& w, const CreateResolution& r) {
  w.begin_object();
  w.member("resolutionId", r.resolution_id);
  w.member("cwd", r.cwd);
  w.member("provider", r.provider);
  // An unset choice leaves its key out altogether, so the reader can tell "not chosen" from a
  // value.
  if (r.model) w.member("model", *r.model);
  if (r.mode_id) w.member("modeId", *r.mode_id);
  if (r.thinking_option_id) w.member("thinkingOptionId", *r.thinking_option_id);
  if (r.feature_values) {
    w.key("featureValues");
    w.begin_object();
    for (const auto& [id, value] : *r.feature_values) w.member(id, value);
    w.end_object();
  }
  w.end_object();
}

// Sorts the list into one mode, one effort and a map of features, and refuses the whole list on
// the first bad entry. Two modes are refused even when equal, as are two features with the same
// identifier, so the outcome never depends on which entry came last. An empty list is valid and
// gives empty controls.
Result<Controls> controls(const std::vector<session_types::HostNativeCreateControl>& list) {
  constexpr std::size_t kMaxControls = 16;
  constexpr std::size_t kMaxControlText = 512;
  const auto invalid = [] { return base::unexpected(failure(kControlsInvalid)); };
  if (list.size() > kMaxControls) return invalid();
  Controls out;
  std::map<std::string, nlohmann::json> features;
  for (const auto& entry : list) {
    if (const auto* mode = std::get_if<session_types::HostNativeCreateControl::Mode>(&entry.control)) {
      // The text is checked before the duplicate test, but both end in the same refusal, so the
      // caller cannot tell them apart.
      if (!control_text(mode->value, kMaxControlText) || out.mode) return invalid();
      out.mode = mode->value;
    } else if (const auto* effort = std::get_if<session_types::HostNativeCreateControl::Effort>(&entry.control)) {
      if (!control_text(effort->value, kMaxControlText) || out.effort) return invalid();
      out.effort = effort->value;
    } else {
      const auto& feature = std::get<session_types::HostNativeCreateControl::Feature>(entry.control);
      if (!control_text(feature.id, kMaxControlText) || features.contains(feature.id)) return invalid();
      nlohmann::json value;
      // A feature's value is a text choice or a switch. A choice follows the same text rule as the
      // modes; a switch is stored as a JSON boolean, not as the word "true" or "false".
      if (const auto* choice = std::get_if<std::string>(&feature.value.value)) {
        if (!control_text(*choice, kMaxControlText)) return invalid();
        value = *choice;
      } else {
        value = std::get<bool>(feature.value.value);
      }
      features.emplace(feature.id, std::move(value));
    }
  }
  // An empty map is not stored, so json_write leaves out featureValues when no feature was chosen.
  if (!features.empty()) out.features = std::move(features);
  return out;
}

// Turns a folder into text fit for a JSON reply. A path on POSIX may hold any bytes, so one that
// is not valid UTF-8 is refused here, as is one over 4096 bytes, instead of being altered and then
// naming another folder.
Result<std::string> path_text(const std::filesystem::path& path) {
  std::string text = platform::paths::plain_path(path).string();
  if (text.empty() || text.size() > 4096 || !base::valid_utf8(text)) {
    return base::unexpected(failure(kCwdUnavailable));
  }
  return text;
}

bool same_directory(std::string_view a, std::string_view b) {
  // Equal texts match without a look at the disk, even when the folder does not exist.
  if (a == b) return true;
  // System calls end a path at its first NUL, so a text holding one could be resolved as a
  // shorter, different path.
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos) return false;
  std::error_code ec_a;
  std::error_code ec_b;
  const auto ca = std::filesystem::canonical(std::filesystem::path(std::string(a)), ec_a);
  const auto cb = std::filesystem::canonical(std::filesystem::path(std::string(b)), ec_b);
  // canonical resolves links and dots and fails for a missing folder. "/work/repo/." and
  // "/work/repo" match when the folder exists; if either side cannot be resolved the answer is no.
  return !ec_a && !ec_b && ca == cb;
}

Result<PendingResolution> resolve_create(commands::BrokerRuntimeState& state, const CreateResolveRequest& request,
                                         std::string resolution_id, std::int64_t now_ms,
                                         const FixWorktreeCheck& check_fix) {
  // Checks run from cheap to costly: the request's own fields first, then the identity and the
  // repository, and last the rules of the purpose that choose the folder. The first failure ends
  // the call, so a malformed request never reaches the custodian.
  const auto refused = [](std::string_view reason) { return base::unexpected(failure(reason)); };
  if (!valid_identifier(request.repository_handle_id)) return refused(kRequestInvalid);
  if (request.project_ref && !valid_identifier(*request.project_ref)) return refused(kRequestInvalid);
  // The defect fields have a meaning for one purpose only. Elsewhere they are refused, not
  // ignored, so a caller who mixed up the purpose finds out.
  if (request.purpose != HostSessionPurpose::defect_resolution &&
      (request.defect_resolution_ref || request.defect_resolution_mode)) {
    return refused(kRequestInvalid);
  }
  // The harness may be absent in the parsed request but is required here. The sidecar host's own
  // name is refused even though it may have the right form.
  if (!request.harness_id || *request.harness_id == kSidecarHostExecutable || !harness_text(*request.harness_id)) {
    return refused(kProviderInvalid);
  }
  if (request.native_model_id) {
    const std::string& model = *request.native_model_id;
    // A model of spaces alone has no control character and would pass control_text, so blank text
    // is refused separately. No model at all is allowed and stays unset.
    if (model.size() > 512 || !base::valid_utf8(model) || base::is_blank(model) || !control_text(model, 512)) {
      return refused(kRequestInvalid);
    }
  }
  auto chosen = controls(request.native_controls);
  if (!chosen) return base::unexpected(std::move(chosen).error());

  const auto identity = session_types::HostBrokerIdentity::from_runtime(state, request.purpose);
  if (!identity) return refused(kIdentityUnavailable);
  const LaneIdentity lane_identity{identity->account_ref, identity->device_ref};
  // The context is dereferenced just below and again for defect resolution, so its absence has to
  // be settled here.
  if (!state.repository_setup_context) return refused(kRepositoryUnavailable);
  auto folder = repository::resolve_repository_selection(*state.custodian, *state.repository_setup_context,
                                                         *state.repository_setup_context, request.repository_handle_id);
  if (!folder) return refused(kRepositoryUnavailable);

  std::string cwd;
  std::optional<le::ZorvaLocalExecutionBindingV1> binding;
  switch (request.purpose) {
    case HostSessionPurpose::product_planning: {
      auto text = path_text(*folder);
      if (!text) return base::unexpected(std::move(text).error());
      cwd = std::move(*text);
      break;
    }
    case HostSessionPurpose::workspace_execution: {
      // There is one slot for receipt lanes. Refusing now spares the caller from creating an agent
      // that could not be recorded; record_lane tests the slot again, since time passes between
      // the two calls.
      if (state.active_lane) return refused(le::LocalExecutionError(le::LocalExecutionError::LaneExists).code());
      auto retained =
          retained_binding(state, identity->account_ref, identity->device_ref, request.repository_handle_id);
      // A failed lookup and an empty one are told apart: the first means the admissions do not fit
      // the request, the second that no plan was admitted for this handle.
      if (!retained) return refused(le::LocalExecutionError(le::LocalExecutionError::AdmissionMismatch).code());
      if (!*retained) return refused(le::LocalExecutionError(le::LocalExecutionError::AdmissionUnavailable).code());
      binding = std::move(**retained);
      auto record = plan_worktree::load_record(
          *state.custodian, plan_worktree::PlanWorktreeScope{identity->account_ref, identity->device_ref,
                                                             request.repository_handle_id, binding->planId});
      if (!record) return refused(kWorktreeUnavailable);
      if (*record) {
        const auto& source = (*record)->acceptedSource;
        // A worktree may be on record for the same plan but come from another accepted revision or
        // plan workspace. Running there would execute something other than what was admitted.
        if (source.acceptedRevisionId != binding->acceptedRevisionId ||
            source.planWorkspaceId != binding->planWorkspaceId) {
          return refused(kWorktreeUnavailable);
        }
        auto worktree = session_types::verified_worktree_path(**record);
        if (!worktree) return refused(kWorktreeUnavailable);
        cwd = worktree->string();
      } else {
        // Without a worktree record the user's own checkout is used only when an older plan was
        // classified that way. Otherwise a missing record would silently turn isolated work into
        // work on the checkout.
        if (!legacy_selected_checkout(state, lane_identity, request.repository_handle_id, *binding)) {
          return refused(kWorktreeUnavailable);
        }
        auto text = path_text(*folder);
        if (!text) return base::unexpected(std::move(text).error());
        cwd = std::move(*text);
      }
      break;
    }
    case HostSessionPurpose::defect_resolution: {
      if (!request.defect_resolution_ref || !dres_reference(*request.defect_resolution_ref)) {
        return refused(kRequestInvalid);
      }
      // A defect session needs its project, because the record is matched against it below.
      if (!request.project_ref) return refused(kNotNow);
      const auto& context = *state.repository_setup_context;
      auto record = defect_resolution::owned_record(*state.custodian, *request.defect_resolution_ref,
                                                    context.account_ref, context.device_ref);
      if (!record) return refused(record.error());
      // A record of another repository or project is reported as not found, which does not tell
      // the caller that it exists elsewhere.
      if (record->repository_handle_id != request.repository_handle_id || record->project_ref != *request.project_ref) {
        return refused(kDefectResolutionNotFound);
      }
      // A caller may supply its own worktree check; with none set, the standard one is used. Both
      // must yield a folder, or the request is refused.
      const auto worktree = check_fix ? check_fix(*record) : defect_resolution::verified_worktree(*record);
      if (!worktree) return refused(kWorktreeUnavailable);
      auto text = path_text(*worktree);
      if (!text) return base::unexpected(std::move(text).error());
      // An absent mode does not compare equal to apply, so these checks run only when apply was
      // asked for. They test the checkout, yet the folder handed back is still the fix worktree.
      if (request.defect_resolution_mode == DefectResolutionMode::apply) {
        // Applying works in the user's own checkout: the record must be of
        // this checkout, and the fix worktree must not be that checkout.
        // Only folders that both canonicalize count as the same.
        std::error_code ec;
        const auto checkout = std::filesystem::canonical(*folder, ec);
        if (ec) return refused(kWorktreeUnavailable);
        const auto recorded = std::filesystem::canonical(std::filesystem::path(record->repository_root), ec);
        if (ec || recorded != checkout) return refused(kWorktreeUnavailable);
        const auto fix = std::filesystem::canonical(std::filesystem::path(*text), ec);
        if (!ec && fix == checkout) return refused(kWorktreeUnavailable);
      }
      cwd = std::move(*text);
      break;
    }
  }

  PendingResolution out;
  // From here on nothing can fail. The account, device, handle, purpose and time are kept next to
  // the page's values so that record_lane can check that the created agent belongs to this
  // request.
  out.feature_values = std::move(chosen->features);
  out.resolution_id = std::move(resolution_id);
  out.cwd = std::move(cwd);
  out.provider = *request.harness_id;
  out.model = request.native_model_id;
  out.mode_id = std::move(chosen->mode);
  out.thinking_option_id = std::move(chosen->effort);
  out.account_ref = identity->account_ref;
  out.device_ref = identity->device_ref;
  out.repository_handle_id = request.repository_handle_id;
  // Set for workspace execution alone; record_lane takes its presence as the sign that a receipt
  // lane must be started.
  out.binding = std::move(binding);
  out.created_at_ms = now_ms;
  out.purpose = request.purpose;
  return out;
}

// ---------------------------------------------------------------------------
// Recording.

Result<local_execution::ActiveLane> start_receipt_lane(local_execution::Custodian& custodian,
                                                       std::string_view account_ref, std::string_view device_ref,
                                                       const local_execution::ZorvaLocalExecutionBindingV1& binding,
                                                       std::string_view session_id, std::int64_t now_ms) {
  // The steps run in a fixed order: clear up after a crashed lane, mint identifiers, queue the
  // started receipt, retain it for the workspace, store the active lane. The ActiveLane is only
  // returned; putting it into the runtime state is left to the caller.
  const auto fail = [](le::LocalExecutionError e) { return base::unexpected(failure(e.code())); };
  // This comes before the new lane is written, so that leftovers of a crashed lane are dealt with
  // first and not mixed with the new one.
  if (auto reconciled = le::reconcile_crashed_lane(custodian, account_ref, device_ref); !reconciled) {
    return fail(reconciled.error());
  }
  // Both identifiers are minted before the new receipt is queued, so a failure here needs no
  // undoing.
  auto lane_id = le::mint_hex_id(le::kLanePrefix);
  if (!lane_id) return fail(lane_id.error());
  auto receipt_id = le::mint_hex_id(le::kReceiptPrefix);
  if (!receipt_id) return fail(receipt_id.error());
  // A clock before the epoch is raised to 0: -5 becomes 0, while 1000 stays 1000. The receipt and
  // the text time below use the same value.
  const std::int64_t occurred_at = std::max<std::int64_t>(now_ms, 0);
  // The receipt is made when the lane starts, so it carries the digest constant for empty
  // evidence; evidence of a turn comes in when the lane is settled.
  auto started =
      le::build_started_receipt(binding, *lane_id, *receipt_id, occurred_at, std::string(le::kEmptyEvidenceDigest));
  if (!started) return fail(started.error());
  if (auto queued = le::persist_pending(custodian, account_ref, device_ref, *started); !queued) {
    return fail(queued.error());
  }
  // From here on a failure must not leave the started receipt queued: the
  // lane is never recorded, so the receipt would report a lane that never ran.
  const std::string now_text = rfc3339::format_rfc3339_from_epoch_millis(occurred_at);
  if (auto retained =
          le::retain_workspace_lifecycle_receipt(custodian, account_ref, device_ref, binding, *started, now_text);
      !retained) {
    (void)le::remove_pending(custodian, account_ref, device_ref, *receipt_id);
    return fail(retained.error());
  }
  // A failed store of the active lane wrote none; whatever active lane is
  // stored belongs to someone else and stays.
  if (auto active = le::persist_active_lane(custodian, account_ref, device_ref, *started); !active) {
    (void)le::remove_pending(custodian, account_ref, device_ref, *receipt_id);
    return fail(active.error());
  }
  // Built only after all stores have succeeded, since the identifiers and the receipt are moved
  // out here and the failure paths above still need the receipt identifier.
  le::ActiveLane lane;
  lane.laneId = std::move(*lane_id);
  lane.planId = binding.planId;
  lane.startedReceiptId = std::move(*receipt_id);
  lane.binding = binding;
  lane.startedReceipt = std::move(*started);
  lane.sessionId = std::string(session_id);
  return lane;
}

// Undoes a started lane whose record could not be saved. Both steps are tried whatever the first
// one gives, and their results are dropped because the caller already reports the failed save. It
// clears the active lane stored for the account and device, so it must run only for a lane that
// start_receipt_lane has just stored.
void rollback_receipt_lane(local_execution::Custodian& custodian, const local_execution::ActiveLane& lane) {
  (void)le::remove_pending(custodian, lane.binding.accountId, lane.binding.deviceId, lane.startedReceiptId);
  (void)le::clear_active_lane(custodian, lane.binding.accountId, lane.binding.deviceId);
}

// Ties a created session to its earlier resolution. All comparisons come before the first write,
// then the receipt lane is started if one is needed, then the record is saved, and the in-memory
// slot is filled last.
Result<void> record_lane(commands::BrokerRuntimeState& state, const PendingResolution& pending,
                         std::string_view session_id, std::string_view repository_handle_id, HostSessionPurpose purpose,
                         const RecordedAgent& agent, std::int64_t now_ms) {
  const auto refused = [](std::string_view reason) { return base::unexpected(failure(reason)); };
  if (repository_handle_id != pending.repository_handle_id || purpose != pending.purpose) {
    return refused(kResolutionMismatch);
  }
  // An age equal to the limit still passes; one millisecond more is refused. The clamped age keeps
  // extreme times from overflowing.
  if (saturating_age(now_ms, pending.created_at_ms) > kPendingLifetimeMs) return refused(kResolutionMismatch);
  const auto identity = session_types::HostBrokerIdentity::from_runtime(state, purpose);
  // The identity is taken afresh, because the user may have changed account or device since the
  // resolution was made.
  if (!identity || identity->account_ref != pending.account_ref || identity->device_ref != pending.device_ref) {
    return refused(kIdentityUnavailable);
  }
  if (agent.archived || agent.provider != pending.provider) return refused(kAgentMismatch);
  // The agent may report its folder in another spelling, for example through a link, so the
  // folders are compared after resolving and not as plain text.
  if (!same_directory(agent.cwd, pending.cwd)) return refused(kAgentMismatch);

  auto existing = kavri_lane_store::load(*state.custodian, identity->account_ref, identity->device_ref, session_id);
  if (!existing) return refused(existing.error().code());
  // Recording the same session again for the same handle and purpose succeeds without writing, so
  // a repeated call does not start a second receipt lane. A record with another handle or purpose
  // is a conflict and is kept.
  if (*existing) {
    if ((*existing)->repository_handle_id == repository_handle_id && (*existing)->purpose == purpose) return {};
    return refused(le::LocalExecutionError(le::LocalExecutionError::LaneExists).code());
  }

  std::optional<le::ActiveLane> started;
  if (pending.binding) {
    if (!state.shell_context) return refused(kIdentityUnavailable);
    const commands::ShellSessionContext context = *state.shell_context;
    // The slot was free when the request was resolved, but another session may have taken it
    // since.
    if (state.active_lane) return refused(le::LocalExecutionError(le::LocalExecutionError::LaneExists).code());
    auto retained = retained_binding(state, context.account_ref, context.device_ref, repository_handle_id);
    // The admission must still be the very one that was resolved. If it has gone, or a different
    // one is now retained for the handle, the agent was prepared for work that is no longer
    // admitted.
    if (!retained || !*retained || **retained != *pending.binding) {
      return refused(le::LocalExecutionError(le::LocalExecutionError::AdmissionMismatch).code());
    }
    auto lane = start_receipt_lane(*state.custodian, context.account_ref, context.device_ref, *pending.binding,
                                   session_id, now_ms);
    if (!lane) return base::unexpected(std::move(lane).error());
    started = std::move(*lane);
  }

  // The record keeps the receipt lane's identifier, which slot_matches later compares with the
  // active slot. Sessions without a binding store none.
  auto record = kavri_lane_store::new_record(identity->account_ref, identity->device_ref, std::string(session_id),
                                             std::string(repository_handle_id), purpose, pending.cwd, pending.provider,
                                             started ? std::optional<std::string>(started->laneId) : std::nullopt);
  if (auto saved = kavri_lane_store::save(*state.custodian, record); !saved) {
    // The receipt lane was stored before the record, so it is taken back here; otherwise a lane
    // would stay active on disk with no session record to settle it through.
    if (started) rollback_receipt_lane(*state.custodian, *started);
    return refused(saved.error().code());
  }
  // Filled only after the record is saved, so a failed save leaves the slot empty and a later
  // attempt is not refused because of it.
  if (started) state.active_lane = std::move(*started);
  return {};
}

// ---------------------------------------------------------------------------
// Settling and clearing.

void json_write(base::json::Writer& w, const SettleReply& reply) {
  w.begin_object();
  w.member("cleanupComplete", reply.cleanup_complete);
  w.member("receipt", reply.receipt);
  w.end_object();
}

void json_write(base::json::Writer& w, const ClearReply& reply) {
  w.begin_object();
  w.member("receipt", reply.receipt);
  w.end_object();
}

// Ends a lane in one of two ways. While cleanup is unconfirmed, the record is kept and marked, and
// the reply has cleanup_complete false. Once it is confirmed, the receipt lane is finalized if the
// session holds it and the record is deleted. The caller may settle again after the first outcome.
Result<SettleReply> settle_lane(commands::BrokerRuntimeState& state, std::string_view session_id,
                                const zorva_lane_receipts::observe::LaneVerdict& verdict,
                                const std::optional<std::string>& evidence_digest, bool archived) {
  auto loaded = lane(state, session_id);
  if (!loaded) return base::unexpected(std::move(loaded).error());
  if (!*loaded) return base::unexpected(failure(le::LocalExecutionError(le::LocalExecutionError::LaneMissing).code()));
  auto record = std::move(**loaded);

  // A record without a worktree of its own has nothing to wait for and counts as gone. Otherwise
  // the folder counts as gone when stat fails on it.
  bool gone = true;
  if (record.own_worktree) {
    struct stat st {};
    const std::string& folder = *record.own_worktree;
    gone = folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0;
  }
  // Both signs are needed: a folder that is gone with an agent not yet archived is still
  // incomplete, and so is the reverse.
  if (!(gone && archived)) {
    // The mark is already stored, so a repeated attempt skips the write and gives the same reply.
    if (record.settle_incomplete) return SettleReply{false, std::nullopt};
    record.settle_incomplete = true;
    if (auto saved = kavri_lane_store::save(*state.custodian, record); !saved) {
      return base::unexpected(failure(saved.error().code()));
    }
    return SettleReply{false, std::nullopt};
  }

  std::optional<std::string> receipt;
  // Sessions that do not hold the slot skip this and settle with no receipt outcome.
  if (slot_matches(state, record, session_id)) {
    if (!state.shell_context) return base::unexpected(failure(kIdentityUnavailable));
    const commands::ShellSessionContext context = *state.shell_context;
    std::optional<session::HostTerminalEvidence> evidence;
    // Evidence names a turn and its digest together. With either one missing there is no evidence,
    // and the outcome is reported as "cancelled" below.
    if (verdict.turn_id && evidence_digest) {
      evidence = session::HostTerminalEvidence{
          *verdict.turn_id, std::string(zorva_lane_receipts::observe::receipt_text(verdict.outcome)), *evidence_digest};
    }
    auto finalized = commands::service::finalize_local_execution_lane(state, context.account_ref, context.device_ref,
                                                                      evidence, true);
    // The record is still in place when finalizing fails, so the session can be settled again.
    if (!finalized) return base::unexpected(BrokerCommandFailure::of(finalized.error()));
    receipt = evidence ? evidence->outcome : std::string("cancelled");
  }
  if (auto deleted = delete_record(*state.custodian, record, session_id); !deleted) {
    return base::unexpected(std::move(deleted).error());
  }
  return SettleReply{true, std::move(receipt)};
}

// Drops a lane without waiting for its cleanup: neither the worktree nor the archive state is
// looked at, only whether the caller says the session is running.
Result<ClearReply> clear_lane(commands::BrokerRuntimeState& state, std::string_view session_id, bool running) {
  auto loaded = lane(state, session_id);
  if (!loaded) return base::unexpected(std::move(loaded).error());
  if (!*loaded) return base::unexpected(failure(le::LocalExecutionError(le::LocalExecutionError::LaneMissing).code()));
  const auto record = std::move(**loaded);
  // Tested after the load, so an unknown session is reported as missing even when running is true.
  // A running session keeps its record and its slot.
  if (running) return base::unexpected(failure(kLaneStillRunning));
  std::optional<std::string> receipt;
  if (slot_matches(state, record, session_id)) {
    if (!state.shell_context) return base::unexpected(failure(kIdentityUnavailable));
    const commands::ShellSessionContext context = *state.shell_context;
    // No evidence is passed, so the receipt reported for a cleared lane is "cancelled" whatever
    // its turns produced.
    auto finalized = commands::service::finalize_local_execution_lane(state, context.account_ref, context.device_ref,
                                                                      std::nullopt, false);
    if (!finalized) return base::unexpected(BrokerCommandFailure::of(finalized.error()));
    receipt = "cancelled";
  }
  // Deleted last, after the slot has been dealt with, because the record is what links the session
  // to its receipt lane.
  if (auto deleted = delete_record(*state.custodian, record, session_id); !deleted) {
    return base::unexpected(std::move(deleted).error());
  }
  return ClearReply{std::move(receipt)};
}

}  // namespace broker::kavri_lane
