// Preparation of a plan's worktree: the blocking first step of an admission's
// provisioning, and the check of a recorded worktree against the catalog.

#include <system_error>
#include <utility>

#include "broker/commands/plan_worktree_commands.hpp"
#include "broker/commands/service.hpp"
#include "broker/conversation_store.hpp"
#include "broker/conversation_store_bindings.hpp"
#include "broker/grants.hpp"
#include "broker/plan_worktree_knowledge.hpp"
#include "broker/repository.hpp"
#include "broker/rfc3339.hpp"
#include "broker/worktree_catalog.hpp"

namespace broker::commands::service {

namespace {

namespace pw = broker::plan_worktree;
namespace pwk = broker::plan_worktree_knowledge;
namespace cs = broker::conversation_store;
namespace sm = broker::system_map;
namespace wc = broker::worktree_catalog;
namespace fs = std::filesystem;
using Binding = local_execution::ZorvaLocalExecutionBindingV1;
using Failure = BrokerCommandFailure;
using Kind = pw::PlanWorktreeIntentKind;
using Lifecycle = pw::PlanWorktreeLifecycle;

// These codes name refusals decided in this file; errors from other modules go through the
// refuse_prepare overloads with their own code.
constexpr std::string_view kAuthorityMismatch = "plan_worktree_authority_mismatch";
constexpr std::string_view kCatalogMismatch = "plan_worktree_catalog_mismatch";
constexpr std::string_view kBaselineMismatch = "plan_worktree_baseline_mismatch";
constexpr std::string_view kPartialRequiresRepair = "plan_worktree_partial_requires_repair";
constexpr std::string_view kRequiresCapturedInputs = "plan_worktree_requires_captured_inputs";
constexpr std::string_view kGitFailed = "plan_worktree_git_failed";
// The most acceptance bindings one account and device may have.
constexpr std::size_t kMaxAcceptanceBindings = 4096;
// The workspace label is "Plan " and the plan id, cut to this many characters.
constexpr std::size_t kLabelCharacters = 120;

// The three overloads let a check return in one statement whether it holds a finished failure, a
// plain reason or a worktree error, of which the code is kept.
base::Unexpected<Failure> refuse_prepare(Failure failure) { return base::unexpected(std::move(failure)); }
base::Unexpected<Failure> refuse_prepare(std::string_view reason) { return base::unexpected(Failure::of(reason)); }
base::Unexpected<Failure> refuse_prepare(pw::PlanWorktreeError error) { return base::unexpected(Failure::of(error.code())); }

std::string prepare_now_text() { return rfc3339::format_rfc3339_from_epoch_millis(grants::now_epoch_millis()); }

// Two ids decide this, not the snapshot or baseline. Sources of one revision can therefore still
// differ, which is why later steps compare whole sources with ==.
bool same_revision(const pw::AcceptedSourceRefV1& source, const Binding& binding) {
  return source.acceptedRevisionId == binding.acceptedRevisionId &&
         source.planWorkspaceId == binding.planWorkspaceId;
}

// A checkout whose identity can't be resolved doesn't stop the preparation: the name falls back to
// "repository". Otherwise owner "octo" and name "app" give "octo/app".
std::string project_name_of(const fs::path& checkout) {
  auto identity = repository::resolve_managed_repository_identity(checkout);
  if (!identity) return "repository";
  return identity->owner + "/" + identity->name;
}

// A recorded worktree that a materialisation cut off by a crash or a failed
// host left with changes: the record is still on this revision, and its
// materialise intent names this worktree and never completed. Such a
// worktree is judged by the catalog and the baseline alone, and the host
// runs over it again.
base::Expected<bool, Failure> materialisation_resumable(pw::Custodian& custodian, const pw::PlanWorktreeRecordV1& record,
                                                        const Binding& binding) {
  // Changes found in any other lifecycle state are not taken for a cut-off materialisation, so the
  // caller refuses them as needing repair.
  if (record.lifecycle != Lifecycle::creating && record.lifecycle != Lifecycle::failed) return false;
  if (!same_revision(record.acceptedSource, binding)) return false;
  auto intent = pw::load_intent(custodian, pw::PlanWorktreeScope::of(record), Kind::materialize_accepted_source);
  // A failed read is passed on as a failure. An absent intent is a plain "false", settled by the
  // short-circuit in the return below.
  if (!intent) return refuse_prepare(intent.error());
  return *intent && (*intent)->planWorktreeId == record.planWorktreeId &&
         (*intent)->state != pw::PlanWorktreeIntentState::applied;
}

}  // namespace

// Turns a record into the physical values the flow needs, after matching it against the catalog,
// the disk and the baseline. It serves both the early return for a ready worktree and the reuse of
// an existing one; it writes nothing.
base::Expected<wc::PlanWorktreePhysical, BrokerCommandFailure> existing_plan_worktree_physical(
    const pw::PlanWorktreeRecordV1& record, const fs::path& catalog_directory) {
  const auto& physical = record.physical;
  // These fields are optional in the record and are dereferenced below, so a record with any of
  // them unset is refused here.
  if (!physical.worktreePath || !physical.repositoryRoot || !physical.branch || !physical.baseRef ||
      !physical.catalogWorkspaceId) {
    return refuse_prepare(kCatalogMismatch);
  }
  const wc::WorktreeCatalog catalog(catalog_directory);
  auto workspace = catalog.workspace_row(*physical.catalogWorkspaceId);
  // A catalog that can't be read keeps its own error; a readable catalog without the row is a
  // mismatch.
  if (!workspace) return refuse_prepare(workspace.error());
  if (!*workspace) return refuse_prepare(kCatalogMismatch);
  std::error_code ec;
  // The error_code overload makes is_directory return false instead of throwing when the path
  // can't be examined, so that case also ends as a mismatch.
  if ((*workspace)->worktree_path != *physical.worktreePath || (*workspace)->branch != *physical.branch ||
      (*workspace)->status != "active" || !fs::is_directory(*physical.worktreePath, ec)) {
    return refuse_prepare(kCatalogMismatch);
  }
  // The baseline is the one in the record, not one from a newer acceptance. The caller compares
  // old and new baselines itself.
  if (!wc::baseline_is_ancestor(*physical.worktreePath, record.acceptedSource.baselineCommit)) {
    return refuse_prepare(kBaselineMismatch);
  }
  return wc::PlanWorktreePhysical{*physical.worktreePath, *physical.branch, *physical.baseRef,
                                  *physical.catalogWorkspaceId, *physical.repositoryRoot};
}

// Decides what a worktree flow has to do for this binding. It checks authority, settles or refuses
// earlier work, proves the accepted source, chooses between a new and an existing worktree, and
// stores the record and intent. The result is a failure, an empty optional when the worktree is
// already ready, or the inputs for the flow. The broker lock is held until return, so the record
// read at the start can be relied on by the writes at the end.
base::Expected<std::optional<PlanWorktreeFlowInputs>, BrokerCommandFailure> plan_worktree_flow_prepare(
    BrokerStateMutex& mutex, base::Runtime& runtime, const Binding& binding) {
  // Authority.
  auto guard = lock(mutex);
  if (!guard) return refuse_prepare(guard.error());
  BrokerRuntimeState& state = **guard;
  auto context = require_context(state);
  if (!context) return refuse_prepare(context.error());
  if (!state.repository_setup_context) {
    return refuse_prepare(repository::RepositorySetupError(repository::RepositorySetupError::SetupContextUnestablished));
  }
  const repository::RepositorySetupContext setup = *state.repository_setup_context;
  // The setup context and the binding must both name the account and device of the current
  // context. Later reads and writes use the context's values, so a mismatch must stop before the
  // custodian is touched.
  if (setup.account_ref != context->account_ref || setup.device_ref != context->device_ref ||
      binding.accountId != context->account_ref || binding.deviceId != context->device_ref) {
    return refuse_prepare(kAuthorityMismatch);
  }
  pw::Custodian& custodian = *state.custodian;
  // The scope leaves out the accepted revision. A plan accepted again therefore finds the record
  // of its earlier revision, which the code below refreshes or replaces.
  const pw::PlanWorktreeScope scope{context->account_ref, context->device_ref, binding.repositoryHandleId,
                                    binding.planId};

  // Existing record.
  auto loaded = pw::load_record(custodian, scope);
  if (!loaded) return refuse_prepare(loaded.error());
  std::optional<pw::PlanWorktreeRecordV1> stored = std::move(*loaded);
  // An integration or archive seen pending under the lock was cut off by a
  // crash or a failed write: it is settled before anything else looks at the
  // intents. A pending create or materialise stays, for the resume below.
  if (stored) {
    if (auto settled = pw::settle_interrupted_steps(custodian, *stored, prepare_now_text()); !settled) {
      return refuse_prepare(settled.error());
    }
  }
  // Becomes true when the create intent for this same worktree and revision was not marked
  // applied. It is read before that intent may be settled further down, so the flow still learns
  // of the interrupted creation.
  bool recover = false;
  std::optional<pw::PlanWorktreeIntentV1> pending;
  if (stored) {
    const bool same = same_revision(stored->acceptedSource, binding);
    if (same) {
      auto create = pw::load_intent(custodian, scope, Kind::create_physical);
      if (!create) return refuse_prepare(create.error());
      // An intent left by a predecessor worktree carries another id and doesn't count as an
      // interrupted creation of this one.
      recover = *create && (*create)->planWorktreeId == stored->planWorktreeId &&
                (*create)->state != pw::PlanWorktreeIntentState::applied;
    }
    auto found = pw::pending_intent(custodian, *stored);
    if (!found) return refuse_prepare(found.error());
    pending = std::move(*found);
    // A pending step can be resumed if it belongs to this worktree, this revision, and is a create
    // or materialise. For example, a materialise pending for revision r1 refuses a binding for r2.
    if (pending && (pending->planWorktreeId != stored->planWorktreeId || !same ||
                    (pending->kind != Kind::create_physical && pending->kind != Kind::materialize_accepted_source))) {
      return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::IntentPending));
    }
    if (stored->lifecycle == Lifecycle::integrating || stored->lifecycle == Lifecycle::archived) {
      return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::NotReady));
    }
    // Ready alone is not enough: the published snapshot must be the accepted one and the revision
    // must match. Otherwise the run continues and prepares the worktree again.
    if (stored->lifecycle == Lifecycle::ready && stored->sourcePublication &&
        stored->sourcePublication->repositorySnapshotId == stored->acceptedSource.snapshotReference && same) {
      auto existing = existing_plan_worktree_physical(*stored, state.state_dir);
      if (!existing) return refuse_prepare(existing.error());
      // The record already says ready while its materialise intent is still open, so the remaining
      // work is to mark that intent applied. A pending create contradicts a ready record and is a
      // conflict.
      if (pending) {
        if (pending->kind != Kind::materialize_accepted_source) {
          return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
        }
        auto settled = pw::settle_intent(custodian, scope, Kind::materialize_accepted_source,
                                         pw::PlanWorktreeIntentState::applied, std::nullopt, prepare_now_text());
        if (!settled) return refuse_prepare(settled.error());
      }
      // An empty optional is a success: the worktree passed its checks and there is nothing to
      // run. It is distinct from a refusal.
      return std::optional<PlanWorktreeFlowInputs>();
    }
  }

  // Accepted plan.
  auto bindings = cs::enumerate_acceptance_bindings(custodian, context->account_ref, context->device_ref,
                                                    kMaxAcceptanceBindings);
  if (!bindings) return refuse_prepare(bindings.error());
  const cs::ProductConversationAcceptanceBinding* accepted = nullptr;
  // The search runs to the end rather than stopping at the first match, so that a second match is
  // seen and refused as ambiguous. The pointer refers into the enumerated list, which has to stay
  // alive while it is used.
  for (const auto& candidate : *bindings) {
    if (candidate.accepted_revision_id != binding.acceptedRevisionId ||
        candidate.plan_workspace_id != binding.planWorkspaceId ||
        candidate.repository_handle_id != binding.repositoryHandleId) {
      continue;
    }
    if (accepted) return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
    accepted = &candidate;
  }
  if (!accepted) return refuse_prepare(pw::kAcceptedSourceUnavailable);
  // The prefix takes 5 of the 120 characters, so a plan id of 130 characters keeps its first 115.
  const std::string label = local_execution::first_characters("Plan " + binding.planId, kLabelCharacters);
  auto conversation = cs::load(custodian, context->account_ref, context->device_ref, accepted->conversation_ref);
  if (!conversation) return refuse_prepare(conversation.error());
  auto current = cs::load_acceptance(custodian, context->account_ref, context->device_ref, accepted->conversation_ref);
  if (!current) return refuse_prepare(current.error());
  auto evidence = sm::accepted_plan_evidence(*conversation, *current);
  if (!evidence) return refuse_prepare(evidence.error());
  auto checkout = repository::resolve_repository_selection(custodian, setup, setup, binding.repositoryHandleId);
  if (!checkout) return refuse_prepare(checkout.error());
  sm::LocalSystemMapAuthority authority{context->account_ref, binding.repositoryHandleId, binding.planWorkspaceId,
                                        binding.acceptedRevisionId, current->accepted_at};

  // Accepted source.
  auto knowledge = pwk::knowledge_source(evidence->planning_evidence);
  // An error refuses, while an empty result selects the sidecar host branch. Both branches fill
  // the same facts, so the code after them doesn't depend on where the source came from.
  if (!knowledge) return refuse_prepare(knowledge.error());
  pwk::AcceptedSourceFacts facts;
  std::optional<fs::path> sidecar_host;
  if (*knowledge) {
    auto verified = (*knowledge)->verify_in(*checkout);
    if (!verified) return refuse_prepare(verified.error());
    facts = std::move(*verified);
  } else {
    const fs::path vault =
        custodian.vault_manager().namespace_directory(custodian.owner_label(), custodian::kNamespacePurpose);
    // The planning store is bound before the host is resolved or started; if that fails, no host
    // process is run.
    if (auto bound = sm::bind_planning_world_store(vault, *checkout, *evidence); !bound) return refuse_prepare(bound.error());
    auto host = state.registry.resolve_bundled_sidecar_host();
    if (!host) return refuse_prepare(host.error());
    auto source = sm::run_local_plan_source_host(*host, *checkout, authority, *evidence, state.one_shot_host_deadline);
    if (!source) return refuse_prepare(source.error());
    // The host run can succeed without yielding a source. That is refused here, before the
    // dereference below.
    if (!*source) return refuse_prepare(sm::LocalSystemMapError(sm::LocalSystemMapError::Kind::unavailable));
    const sm::VerifiedPlanSourceV1& verified = **source;
    // Submodule state is refused even with captured inputs. A worktree delta is refused only
    // without them: a delta hash plus captured inputs passes, the same hash alone does not.
    if (verified.snapshot.submoduleStateHash || (verified.snapshot.worktreeDeltaHash && !verified.captured_inputs)) {
      return refuse_prepare(kRequiresCapturedInputs);
    }
    const auto& planning = evidence->planning_evidence;
    const nlohmann::json* world_model = nullptr;
    if (planning.is_object() && planning.contains("world") && planning["world"].is_object() &&
        planning["world"].contains("repositoryWorldModelId")) {
      world_model = &planning["world"]["repositoryWorldModelId"];
    }
    // The order of the tests matters: get_ref throws on a JSON value that is not a string, so the
    // type is checked before the text.
    if (!world_model || !world_model->is_string() || world_model->get_ref<const std::string&>().empty()) {
      return refuse_prepare(pw::kAcceptedSourceUnavailable);
    }
    facts.repository_snapshot_id = verified.snapshot.repositorySnapshotId;
    facts.repository_world_model_id = world_model->get<std::string>();
    facts.baseline_commit = verified.snapshot.baselineCommitHash;
    facts.baseline_tree = verified.snapshot.baselineTreeHash;
    if (verified.captured_inputs) {
      facts.captured_inputs = pwk::CapturedInputFacts{verified.captured_inputs->digest,
                                                      verified.captured_inputs->byteCount,
                                                      verified.captured_inputs->fileCount};
    }
    // Set in this branch alone. With a knowledge source the flow receives no host path.
    sidecar_host = fs::path(*host);
  }

  // One timestamp serves the record and the intents written below, so a first record has equal
  // creation and update times.
  const std::string now = prepare_now_text();
  pw::AcceptedSourceRefV1 source;
  source.acceptedRevisionId = binding.acceptedRevisionId;
  source.planWorkspaceId = binding.planWorkspaceId;
  source.snapshotReference = facts.repository_snapshot_id;
  source.baselineCommit = facts.baseline_commit;
  source.baselineTree = facts.baseline_tree;
  if (facts.captured_inputs) {
    source.capturedInputDigest = facts.captured_inputs->digest;
    source.capturedInputByteCount = facts.captured_inputs->byte_count;
    source.capturedInputFileCount = facts.captured_inputs->file_count;
  }
  // Repeating a revision keeps its recorded predecessor; otherwise it would become its own. With
  // r2 stored after r1, preparing r2 again keeps r1, while preparing r3 names r2.
  if (stored) {
    source.predecessorAcceptedRevisionId = same_revision(stored->acceptedSource, binding)
                                               ? stored->acceptedSource.predecessorAcceptedRevisionId
                                               : std::optional<std::string>(stored->acceptedSource.acceptedRevisionId);
  }
  source.acceptedAt = current->accepted_at;
  // A pending intent exists only with a stored record, so the dereference is valid. Resuming
  // requires the rebuilt source to equal the recorded one in full, since the interrupted step was
  // begun for those exact facts.
  if (pending && !(stored->acceptedSource == source)) return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));

  // Physical worktree.
  std::string plan_worktree_id;
  std::optional<wc::PlanWorktreePhysical> physical;
  if (!stored) {
    auto minted = pw::mint_plan_worktree_id();
    if (!minted) return refuse_prepare(minted.error());
    plan_worktree_id = std::move(*minted);
  } else {
    const wc::WorktreeCatalog catalog(state.state_dir);
    auto classified = catalog.classify_existing_physical(stored->physical.worktreePath,
                                                         stored->physical.catalogWorkspaceId,
                                                         stored->acceptedSource.baselineCommit);
    if (!classified) return refuse_prepare(classified.error());
    // A diverged worktree goes on only if an unfinished materialisation explains it. It then takes
    // the same path as an intact one, including the catalog and baseline checks.
    if (*classified == wc::PhysicalClassification::Diverged) {
      auto resumable = materialisation_resumable(custodian, *stored, binding);
      if (!resumable) return refuse_prepare(resumable.error());
      if (!*resumable) return refuse_prepare(kPartialRequiresRepair);
    }
    // The recorded id is reused with no physical values, so the worktree is created again under
    // the same slug and branch.
    if (*classified == wc::PhysicalClassification::Missing) {
      plan_worktree_id = stored->planWorktreeId;
    } else {
      auto existing = existing_plan_worktree_physical(*stored, state.state_dir);
      if (!existing) return refuse_prepare(existing.error());
      // The descendant check runs on the runtime's workers; this thread keeps
      // the broker lock and waits for it.
      auto check = wc::library_is_ancestor(existing->worktree_path, stored->acceptedSource.baselineCommit,
                                           source.baselineCommit);
      const auto descends = runtime.block_on(std::move(check));
      // The outer result tells whether the check could be made, the inner one its answer. A failed
      // check must not be read as "does not descend", which would start a new worktree.
      if (!descends) return refuse_prepare(kGitFailed);
      // If the new baseline builds on the old one, the existing worktree is kept and moves to the
      // new source.
      if (*descends) {
        plan_worktree_id = stored->planWorktreeId;
        physical = std::move(*existing);
      } else {
        // The old record is kept aside before a new id is minted, because store_record below
        // writes the replacement for the same plan. If this fails, the current record is
        // untouched.
        if (auto kept = pw::store_predecessor_record(custodian, *stored); !kept) return refuse_prepare(kept.error());
        auto minted = pw::mint_plan_worktree_id();
        if (!minted) return refuse_prepare(minted.error());
        plan_worktree_id = std::move(*minted);
      }
    }
  }

  // Record and intent.
  const std::string slug = "plan-" + plan_worktree_id.substr(pw::kPlanWorktreeIdPrefix.size());
  const std::string branch = "tamsel/" + slug;
  pw::PlanWorktreeRecordV1 record;
  // With a reusable worktree the stored record is refreshed, which starts from its existing
  // fields. Without one a new record is built in the creating state, with no physical values
  // carried over.
  if (physical) {
    record = *stored;
    if (auto refreshed = pw::apply_refresh_accepted_source(record, source, now); !refreshed) {
      return refuse_prepare(refreshed.error());
    }
  } else {
    record.planWorktreeId = plan_worktree_id;
    record.accountRef = context->account_ref;
    record.deviceRef = context->device_ref;
    record.repositoryHandleId = binding.repositoryHandleId;
    record.planId = binding.planId;
    record.label = label;
    record.lifecycle = Lifecycle::creating;
    record.acceptedSource = source;
    if (stored) {
      record.retainedAcceptedSources = stored->retainedAcceptedSources;
      // A source that hasn't changed is not retained again, so repeated runs don't grow the list.
      // With [A] retained and B stored, accepting C gives [A, B].
      if (!(stored->acceptedSource == source)) record.retainedAcceptedSources.push_back(stored->acceptedSource);
    }
    record.createdAt = stored ? stored->createdAt : now;
    record.updatedAt = now;
  }
  const Kind kind = physical ? Kind::materialize_accepted_source : Kind::create_physical;
  // A pending create beside a usable worktree means the creation got through, so it is settled and
  // materialisation follows. The reverse, a pending materialise with the worktree gone, is refused
  // for repair.
  if (pending && pending->kind != kind) {
    if (pending->kind == Kind::create_physical) {
      auto settled = pw::settle_intent(custodian, scope, Kind::create_physical, pw::PlanWorktreeIntentState::applied,
                                       std::nullopt, now);
      if (!settled) return refuse_prepare(settled.error());
    } else {
      return refuse_prepare(kPartialRequiresRepair);
    }
  }
  // The record is stored before the intent, so an intent begun here names an id the stored record
  // already holds. The checks at the start of a later run compare those two ids.
  if (auto written = pw::store_record(custodian, record); !written) return refuse_prepare(written.error());
  // A pending intent of the same kind is continued, not begun twice. After the settlement above,
  // pending still holds the old create, so the kinds differ and the materialise intent is begun.
  if (!pending || pending->kind != kind) {
    auto begun = pw::begin_intent(custodian, scope, plan_worktree_id, kind, now);
    if (!begun) return refuse_prepare(begun.error());
  }

  PlanWorktreeFlowInputs inputs;
  inputs.plan_worktree_id = std::move(plan_worktree_id);
  inputs.repository_root = *checkout;
  inputs.checkout_path = *checkout;
  inputs.catalog_directory = state.state_dir;
  inputs.authority = std::move(authority);
  // The evidence is moved out here; the world model id was copied into the facts earlier and
  // doesn't depend on it.
  inputs.evidence = std::move(*evidence);
  inputs.repository_snapshot_id = facts.repository_snapshot_id;
  inputs.repository_world_model_id = facts.repository_world_model_id;
  inputs.project_name = project_name_of(*checkout);
  inputs.workspace_label = label;
  inputs.slug = slug;
  inputs.branch = branch;
  inputs.base_commit = source.baselineCommit;
  inputs.sidecar_host = std::move(sidecar_host);
  // Left empty when the worktree has to be created, which matches the kind of intent recorded
  // above.
  inputs.physical = std::move(physical);
  inputs.recover = recover;
  inputs.host_deadline = state.one_shot_host_deadline;
  return std::optional<PlanWorktreeFlowInputs>(std::move(inputs));
}

}  // namespace broker::commands::service
