// Preparation of a plan's worktree: the blocking first step of an admission's
// provisioning, and the check of a recorded worktree against the catalog.

#include <chrono>
#include <system_error>
#include <utility>

#include "base/time.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/conversations/conversation_store_bindings.hpp"
#include "broker/core/plan_worktree_flow.hpp"
#include "broker/core/service.hpp"
#include "broker/git/repository.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/plan_worktrees/plan_worktree_knowledge.hpp"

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

base::Unexpected<Failure> refuse_prepare(Failure failure) { return base::unexpected(std::move(failure)); }
base::Unexpected<Failure> refuse_prepare(std::string_view reason) { return base::unexpected(Failure::of(reason)); }
// Keeps just the error's code, so a plan worktree error reaches the caller as a reason like the
// constants above.
base::Unexpected<Failure> refuse_prepare(pw::PlanWorktreeError error) {
  return base::unexpected(Failure::of(error.code()));
}

// Both ids must agree: the same revision accepted in another plan workspace counts as a different
// source.
bool same_revision(const pw::AcceptedSourceRefV1& source, const Binding& binding) {
  return source.acceptedRevisionId == binding.acceptedRevisionId && source.planWorkspaceId == binding.planWorkspaceId;
}

// An owner "acme" and a name "tools" give "acme/tools". A checkout whose identity can't be
// resolved is no failure here; it gets the plain name "repository".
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
base::Expected<bool, Failure> materialisation_resumable(pw::Custodian& custodian,
                                                        const pw::PlanWorktreeRecordV1& record,
                                                        const Binding& binding) {
  // A record in another state, such as ready, gives false, so changes found in its worktree are
  // refused as needing repair and not written over by a new host run.
  if (record.lifecycle != Lifecycle::creating && record.lifecycle != Lifecycle::failed) return false;
  if (!same_revision(record.acceptedSource, binding)) return false;
  auto intent = pw::load_intent(custodian, pw::PlanWorktreeScope::of(record), Kind::materialize_accepted_source);
  if (!intent) return refuse_prepare(intent.error());
  // No intent, an intent for another worktree id and an applied intent all give false.
  return *intent && (*intent)->planWorktreeId == record.planWorktreeId &&
         (*intent)->state != pw::PlanWorktreeIntentState::applied;
}

}  // namespace

base::Expected<wc::PlanWorktreePhysical, BrokerCommandFailure> existing_plan_worktree_physical(
    const pw::PlanWorktreeRecordV1& record, const fs::path& catalog_directory) {
  const auto& physical = record.physical;
  // A record whose create has not been written back may lack these fields. All five are tested
  // here because the code below dereferences them without another look.
  if (!physical.worktreePath || !physical.repositoryRoot || !physical.branch || !physical.baseRef ||
      !physical.catalogWorkspaceId) {
    return refuse_prepare(kCatalogMismatch);
  }
  const wc::WorktreeCatalog catalog(catalog_directory);
  auto workspace = catalog.workspace_row(*physical.catalogWorkspaceId);
  // Two different outcomes: a catalog that can't be read passes on its own error, while a readable
  // catalog without the row is a mismatch.
  if (!workspace) return refuse_prepare(workspace.error());
  if (!*workspace) return refuse_prepare(kCatalogMismatch);
  std::error_code ec;
  // Path, branch and status must agree with the row, and the folder must exist. The overload with
  // an error code doesn't throw, and gives false when the folder can't be examined, which ends as
  // a mismatch too.
  if ((*workspace)->worktree_path != *physical.worktreePath || (*workspace)->branch != *physical.branch ||
      (*workspace)->status != "active" || !fs::is_directory(*physical.worktreePath, ec)) {
    return refuse_prepare(kCatalogMismatch);
  }
  // Ancestry is asked for, not equality, so commits made on top of the accepted baseline don't
  // disqualify the worktree.
  if (!wc::baseline_is_ancestor(*physical.worktreePath, record.acceptedSource.baselineCommit)) {
    return refuse_prepare(kBaselineMismatch);
  }
  return wc::PlanWorktreePhysical{*physical.worktreePath, *physical.branch, *physical.baseRef,
                                  *physical.catalogWorkspaceId, *physical.repositoryRoot};
}

namespace {

// What preparation relies on of stored state, read under the lock.
struct PrepareRead {
  ShellSessionContext context;
  repository::RepositorySetupContext setup;
  std::optional<pw::PlanWorktreeRecordV1> stored;
  // The create intent of the recorded worktree was not applied; passed on so that the catalog
  // repairs that create first.
  bool recover = false;
  // Once the reads succeed, this is empty or a create or materialise intent for the stored
  // worktree and the binding's revision.
  std::optional<pw::PlanWorktreeIntentV1> pending;
  // The stored record is ready and published for this revision: only its
  // worktree is looked at, and nothing below is read.
  bool ready = false;
  std::string label;
  std::string accepted_at;
  sm::AcceptedLocalSystemMapEvidence evidence;  // bound to its planning world store
  fs::path checkout;
  sm::LocalSystemMapAuthority authority;
  // Empty means a captured source, which needs the sidecar host and a bound world store; a
  // knowledge source needs neither.
  std::optional<pwk::KnowledgePlanSource> knowledge;
  // Whether a diverged recorded worktree may be materialised again; its
  // failure matters only when the worktree diverged.
  std::optional<bool> resumable;
  // Kept as text so that the two reads can be compared and the reason reported later, if the
  // worktree turns out to have diverged.
  std::optional<std::string> resumable_failure;
  fs::path catalog_directory;
};

bool same_evidence(const sm::AcceptedLocalSystemMapEvidence& a, const sm::AcceptedLocalSystemMapEvidence& b) {
  return a.draft_fingerprint == b.draft_fingerprint &&
         a.planning_evidence_fingerprint == b.planning_evidence_fingerprint &&
         a.world_storage_root == b.world_storage_root && a.draft == b.draft &&
         a.planning_evidence == b.planning_evidence;
}

// Compares every field of PrepareRead. A field added there must be added here as well, or a change
// to it during the unlocked work would go unnoticed and the writes would rest on old state.
bool same_read(const PrepareRead& a, const PrepareRead& b) {
  return a.context == b.context && a.setup == b.setup && a.stored == b.stored && a.recover == b.recover &&
         a.pending == b.pending && a.ready == b.ready && a.label == b.label && a.accepted_at == b.accepted_at &&
         same_evidence(a.evidence, b.evidence) && a.checkout == b.checkout && a.authority == b.authority &&
         a.knowledge == b.knowledge && a.resumable == b.resumable && a.resumable_failure == b.resumable_failure &&
         a.catalog_directory == b.catalog_directory;
}

// The reads of preparation, in order; the first failure ends it. `again`:
// the caller has claimed the plan worktree and reads a second time, to see
// that nothing it relied on changed (nothing is settled then).
base::Expected<PrepareRead, Failure> read_for_prepare(BrokerRuntimeState& state, const Binding& binding, bool again) {
  // Authority.
  auto context = require_context(state);
  if (!context) return refuse_prepare(context.error());
  if (!state.repository_setup_context) {
    return refuse_prepare(
        repository::RepositorySetupError(repository::RepositorySetupError::SetupContextUnestablished));
  }
  PrepareRead read;
  read.setup = *state.repository_setup_context;
  // Session context, set-up context and binding must name the same account and device. The scope
  // and the store reads below use the context's values, so a binding for another account stops
  // here, before a record is loaded.
  if (read.setup.account_ref != context->account_ref || read.setup.device_ref != context->device_ref ||
      binding.accountId != context->account_ref || binding.deviceId != context->device_ref) {
    return refuse_prepare(kAuthorityMismatch);
  }
  read.context = std::move(*context);
  read.catalog_directory = state.state_dir;
  pw::Custodian& custodian = *state.custodian;
  const pw::PlanWorktreeScope scope{read.context.account_ref, read.context.device_ref, binding.repositoryHandleId,
                                    binding.planId};

  // Existing record.
  auto loaded = pw::load_record(custodian, scope);
  if (!loaded) return refuse_prepare(loaded.error());
  read.stored = std::move(*loaded);
  // An action at work on this plan worktree has its intent pending.
  if (!again && plan_worktree_claimed(state, scope)) {
    return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::IntentPending));
  }
  // An integration or archive seen pending under the lock, with no action at
  // work on it, was cut off by a crash or a failed write: it is settled
  // before anything else looks at the intents. A pending create or
  // materialise stays, for the resume below.
  if (read.stored && !again) {
    if (auto settled = pw::settle_interrupted_steps(custodian, *read.stored, rfc3339::now_text()); !settled) {
      return refuse_prepare(settled.error());
    }
  }
  if (read.stored) {
    const auto& stored = *read.stored;
    const bool same = same_revision(stored.acceptedSource, binding);
    // A create intent matters for the same revision only. For a new revision recover stays false,
    // and an intent still pending is refused below.
    if (same) {
      auto create = pw::load_intent(custodian, scope, Kind::create_physical);
      if (!create) return refuse_prepare(create.error());
      // The id is compared because the intent is loaded by scope and kind, and a plan can change
      // its worktree id when a worktree is superseded.
      read.recover = *create && (*create)->planWorktreeId == stored.planWorktreeId &&
                     (*create)->state != pw::PlanWorktreeIntentState::applied;
    }
    auto found = pw::pending_intent(custodian, stored);
    if (!found) return refuse_prepare(found.error());
    read.pending = std::move(*found);
    const auto& pending = read.pending;
    // A pending intent is tolerated only if this admission can resume it. For example, with a
    // materialise pending for revision A, an admission of A goes on, while one of revision B is
    // refused until that intent is settled.
    if (pending && (pending->planWorktreeId != stored.planWorktreeId || !same ||
                    (pending->kind != Kind::create_physical && pending->kind != Kind::materialize_accepted_source))) {
      return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::IntentPending));
    }
    // These states refuse the admission even when no intent is pending, whichever revision is
    // asked for.
    if (stored.lifecycle == Lifecycle::integrating || stored.lifecycle == Lifecycle::archived) {
      return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::NotReady));
    }
    // Ready alone is not enough: the published snapshot must be the one the record accepted, and
    // the record must be on the binding's revision. A worktree that is ready for revision A takes
    // the long way when B is admitted.
    if (stored.lifecycle == Lifecycle::ready && stored.sourcePublication &&
        stored.sourcePublication->repositorySnapshotId == stored.acceptedSource.snapshotReference && same) {
      read.ready = true;
      // The remaining fields keep their defaults in both reads, so same_read still holds for a
      // ready record.
      return read;
    }
  }

  // Accepted plan.
  auto bindings = cs::enumerate_acceptance_bindings(custodian, read.context.account_ref, read.context.device_ref,
                                                    kMaxAcceptanceBindings);
  if (!bindings) return refuse_prepare(bindings.error());
  // Points into the bindings list, which therefore has to stay alive and unchanged until the
  // conversation and the acceptance are loaded.
  const cs::ProductConversationAcceptanceBinding* accepted = nullptr;
  for (const auto& candidate : *bindings) {
    if (candidate.accepted_revision_id != binding.acceptedRevisionId ||
        candidate.plan_workspace_id != binding.planWorkspaceId ||
        candidate.repository_handle_id != binding.repositoryHandleId) {
      continue;
    }
    // A second match is a conflict. Taking the first would let the order of the list decide which
    // conversation supplies the evidence.
    if (accepted) return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
    accepted = &candidate;
  }
  if (!accepted) return refuse_prepare(pw::kAcceptedSourceUnavailable);
  // "Plan " takes 5 of the 120 characters, which leaves 115 for the plan id; the plan id "p-42"
  // gives "Plan p-42".
  read.label = local_execution::first_characters("Plan " + binding.planId, kLabelCharacters);
  auto conversation =
      cs::load(custodian, read.context.account_ref, read.context.device_ref, accepted->conversation_ref);
  if (!conversation) return refuse_prepare(conversation.error());
  // Loaded apart from the conversation, because the evidence is worked out from the two together
  // and the acceptance time comes from here.
  auto current =
      cs::load_acceptance(custodian, read.context.account_ref, read.context.device_ref, accepted->conversation_ref);
  if (!current) return refuse_prepare(current.error());
  auto evidence = sm::accepted_plan_evidence(*conversation, *current);
  if (!evidence) return refuse_prepare(evidence.error());
  read.evidence = std::move(*evidence);
  read.accepted_at = current->accepted_at;
  auto checkout =
      repository::resolve_repository_selection(custodian, read.setup, read.setup, binding.repositoryHandleId);
  if (!checkout) return refuse_prepare(checkout.error());
  read.checkout = std::move(*checkout);
  read.authority = sm::LocalSystemMapAuthority{read.context.account_ref, binding.repositoryHandleId,
                                               binding.planWorkspaceId, binding.acceptedRevisionId, read.accepted_at};

  // Accepted source: which kind, and a captured source's world store.
  auto knowledge = pwk::knowledge_source(read.evidence.planning_evidence);
  if (!knowledge) return refuse_prepare(knowledge.error());
  read.knowledge = std::move(*knowledge);
  // Done in both reads, since same_evidence also compares the world storage root: an evidence
  // bound in one read only could differ from the other without any change in the store.
  if (!read.knowledge) {
    const fs::path vault =
        custodian.vault_manager().namespace_directory(custodian.owner_label(), custodian::kNamespacePurpose);
    if (auto bound = sm::bind_planning_world_store(vault, read.checkout, read.evidence); !bound) {
      return refuse_prepare(bound.error());
    }
  }
  if (read.stored) {
    // A failure is noted, not returned: a worktree that is missing or has not diverged never needs
    // this answer, and the admission should not fail over it.
    auto resumable = materialisation_resumable(custodian, *read.stored, binding);
    if (resumable) {
      read.resumable = *resumable;
    } else {
      read.resumable_failure = resumable.error().reason;
    }
  }
  return read;
}

// What to do with the plan worktree's folder.
enum class PhysicalPlan {
  mint,       // no record yet: a new id, a new worktree
  keep_id,    // the recorded worktree is gone: the same id, a new worktree
  reuse,      // the recorded worktree carries on
  supersede,  // the recorded worktree stays behind: its record is kept as a predecessor, a new id
};

// What the work outside the lock found.
struct PrepareWork {
  // One time stamp shared by the record and the intents written for it. It stays empty for a ready
  // record, whose write step takes the time itself.
  std::string now;
  pw::AcceptedSourceRefV1 source;
  pwk::AcceptedSourceFacts facts;
  std::optional<fs::path> sidecar_host;
  PhysicalPlan plan = PhysicalPlan::mint;
  // Set for reuse only. The write step goes by its presence: with it the stored record is
  // refreshed and materialising comes next, without it a new record is built and a create comes
  // first.
  std::optional<wc::PlanWorktreePhysical> physical;
  std::string project_name;
};

// The checkout's git, the catalog and the plan source host: everything of
// preparation whose length the outside decides, with the lock let go.
base::Expected<PrepareWork, Failure> work_for_prepare(const PrepareRead& read, const std::optional<std::string>& host,
                                                      std::chrono::milliseconds host_deadline, base::Runtime& runtime,
                                                      const Binding& binding) {
  // Works on the copied read alone and gets no broker state, because other commands may change
  // that state while the lock is let go.
  PrepareWork work;
  if (read.ready) {
    // For a ready record the check itself is the result. The work goes back with its defaults, and
    // the write step returns before it looks at them.
    auto existing = existing_plan_worktree_physical(*read.stored, read.catalog_directory);
    if (!existing) return refuse_prepare(existing.error());
    return work;
  }
  const auto& stored = read.stored;

  // Accepted source.
  if (read.knowledge) {
    auto verified = read.knowledge->verify_in(read.checkout);
    if (!verified) return refuse_prepare(verified.error());
    work.facts = std::move(*verified);
  } else {
    // The host must have been resolved by now: plan_worktree_flow_prepare does so under the lock
    // exactly when the record is not ready and the source is not a knowledge source.
    auto source = sm::run_local_plan_source_host(*host, read.checkout, read.authority, read.evidence, host_deadline);
    if (!source) return refuse_prepare(source.error());
    // No plan source is the accepted source being unavailable; the system
    // map's own reason is for its own calls.
    if (!*source) return refuse_prepare(pw::kAcceptedSourceUnavailable);
    const sm::VerifiedPlanSourceV1& verified = **source;
    // Submodule state is refused even with captured inputs. A worktree delta is refused only
    // without them: a delta hash together with captured inputs passes, a delta hash alone does
    // not.
    if (verified.snapshot.submoduleStateHash || (verified.snapshot.worktreeDeltaHash && !verified.captured_inputs)) {
      return refuse_prepare(kRequiresCapturedInputs);
    }
    const auto& planning = read.evidence.planning_evidence;
    const nlohmann::json* world_model = nullptr;
    // Each level is tested before it is indexed, since reading a missing key of a const JSON
    // object with the index operator is undefined.
    if (planning.is_object() && planning.contains("world") && planning["world"].is_object() &&
        planning["world"].contains("repositoryWorldModelId")) {
      world_model = &planning["world"]["repositoryWorldModelId"];
    }
    // A missing, non-string or empty model id counts as the accepted source being unavailable, so
    // no record is written without one.
    if (!world_model || !world_model->is_string() || world_model->get_ref<const std::string&>().empty()) {
      return refuse_prepare(pw::kAcceptedSourceUnavailable);
    }
    work.facts.repository_snapshot_id = verified.snapshot.repositorySnapshotId;
    work.facts.repository_world_model_id = world_model->get<std::string>();
    work.facts.baseline_commit = verified.snapshot.baselineCommitHash;
    work.facts.baseline_tree = verified.snapshot.baselineTreeHash;
    if (verified.captured_inputs) {
      work.facts.captured_inputs = pwk::CapturedInputFacts{
          verified.captured_inputs->digest, verified.captured_inputs->byteCount, verified.captured_inputs->fileCount};
    }
    work.sidecar_host = fs::path(*host);
  }

  work.now = rfc3339::now_text();
  pw::AcceptedSourceRefV1& source = work.source;
  source.acceptedRevisionId = binding.acceptedRevisionId;
  source.planWorkspaceId = binding.planWorkspaceId;
  source.snapshotReference = work.facts.repository_snapshot_id;
  source.baselineCommit = work.facts.baseline_commit;
  source.baselineTree = work.facts.baseline_tree;
  // A source without captured inputs leaves these three fields at their defaults, which also
  // counts when sources are compared below.
  if (work.facts.captured_inputs) {
    source.capturedInputDigest = work.facts.captured_inputs->digest;
    source.capturedInputByteCount = work.facts.captured_inputs->byte_count;
    source.capturedInputFileCount = work.facts.captured_inputs->file_count;
  }
  if (stored) {
    // If the record is on revision A and B is admitted, A becomes the predecessor. If B is then
    // admitted again, the stored predecessor A is carried over; otherwise B would be named as its
    // own predecessor.
    source.predecessorAcceptedRevisionId = same_revision(stored->acceptedSource, binding)
                                               ? stored->acceptedSource.predecessorAcceptedRevisionId
                                               : std::optional<std::string>(stored->acceptedSource.acceptedRevisionId);
  }
  source.acceptedAt = read.accepted_at;
  // A pending intent was begun for the stored source, so it may be resumed only if the source
  // worked out now is equal in every compared field, not just in its revision. An intent is read
  // only with a stored record, hence the plain dereference.
  if (read.pending && !(stored->acceptedSource == source)) {
    return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
  }

  // Physical worktree.
  if (!stored) {
    work.plan = PhysicalPlan::mint;
  } else {
    const wc::WorktreeCatalog catalog(read.catalog_directory);
    // Judged against the baseline of the stored record, not the new one: the question is what
    // became of the worktree as it was left.
    auto classified = catalog.classify_existing_physical(
        stored->physical.worktreePath, stored->physical.catalogWorkspaceId, stored->acceptedSource.baselineCommit);
    if (!classified) return refuse_prepare(classified.error());
    // Goes on only if an unfinished materialisation explains the changes. A failure noted while
    // reading comes first, as it says why that could not be decided.
    if (*classified == wc::PhysicalClassification::Diverged) {
      if (read.resumable_failure) return refuse_prepare(Failure::of(*read.resumable_failure));
      if (!read.resumable.value_or(false)) return refuse_prepare(kPartialRequiresRepair);
    }
    if (*classified == wc::PhysicalClassification::Missing) {
      work.plan = PhysicalPlan::keep_id;
    } else {
      // Also run for a diverged worktree that may be resumed: its changes are accepted, but the
      // catalog row, the folder and the baseline must still be right.
      auto existing = existing_plan_worktree_physical(*stored, read.catalog_directory);
      if (!existing) return refuse_prepare(existing.error());
      // The descendant check runs on the runtime's workers; this thread
      // waits for it.
      auto check = wc::library_is_ancestor(existing->worktree_path, stored->acceptedSource.baselineCommit,
                                           source.baselineCommit);
      const auto descends = runtime.block_on(std::move(check));
      // No answer means that git failed, which ends the preparation; the answer "no" is a valid
      // result and leads to a superseded worktree.
      if (!descends) return refuse_prepare(kGitFailed);
      // With a stored baseline C1 and a new baseline C2 built on it, the worktree is reused. If
      // C2's history lacks C1, the old worktree stays behind and a new one is made.
      if (*descends) {
        work.plan = PhysicalPlan::reuse;
        work.physical = std::move(*existing);
      } else {
        work.plan = PhysicalPlan::supersede;
      }
    }
  }
  work.project_name = project_name_of(read.checkout);
  return work;
}

// The writes of preparation, under the lock, once a second read found
// everything the work relied on unchanged.
base::Expected<std::optional<PlanWorktreeFlowInputs>, Failure> write_for_prepare(BrokerRuntimeState& state,
                                                                                 const PrepareRead& read,
                                                                                 PrepareWork work,
                                                                                 const Binding& binding) {
  auto again = read_for_prepare(state, binding, true);
  if (!again) return refuse_prepare(again.error());
  // Passing this makes the first read current again, so the code below may go on using it and the
  // work derived from it. Any difference ends in a conflict before this function has written
  // anything.
  if (!same_read(*again, read)) return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
  pw::Custodian& custodian = *state.custodian;
  const pw::PlanWorktreeScope scope{read.context.account_ref, read.context.device_ref, binding.repositoryHandleId,
                                    binding.planId};
  const auto& stored = read.stored;
  const auto& pending = read.pending;

  if (read.ready) {
    // The record is already published, so a materialise intent still pending has nothing left to
    // do and is closed as applied. A pending create contradicts a ready record and is a conflict.
    if (pending) {
      if (pending->kind != Kind::materialize_accepted_source) {
        return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::Conflict));
      }
      auto settled = pw::settle_intent(custodian, scope, Kind::materialize_accepted_source,
                                       pw::PlanWorktreeIntentState::applied, std::nullopt, rfc3339::now_text());
      if (!settled) return refuse_prepare(settled.error());
    }
    // An empty optional is success: the caller has no worktree left to create, materialise or
    // publish.
    return std::optional<PlanWorktreeFlowInputs>();
  }

  std::string plan_worktree_id;
  switch (work.plan) {
    case PhysicalPlan::supersede:
      // The old record is kept first, because the new one is stored for the same account, device,
      // repository and plan. If keeping it fails, nothing has been replaced. The case then mints
      // an id just like a first worktree.
      if (auto kept = pw::store_predecessor_record(custodian, *stored); !kept) return refuse_prepare(kept.error());
      [[fallthrough]];
    case PhysicalPlan::mint: {
      auto minted = pw::mint_plan_worktree_id();
      if (!minted) return refuse_prepare(minted.error());
      plan_worktree_id = std::move(*minted);
      break;
    }
    case PhysicalPlan::keep_id:
    case PhysicalPlan::reuse:
      // Both plans are chosen only when a record is stored, so the dereference holds.
      plan_worktree_id = stored->planWorktreeId;
      break;
  }
  const std::string& now = work.now;
  const pw::AcceptedSourceRefV1& source = work.source;
  std::optional<wc::PlanWorktreePhysical>& physical = work.physical;

  // Record and intent.
  const std::string slug = "plan-" + plan_worktree_id.substr(pw::kPlanWorktreeIdPrefix.size());
  const std::string branch = "tamsel/" + slug;
  pw::PlanWorktreeRecordV1 record;
  // Reuse edits a copy of the stored record, so its id, creation time and recorded location come
  // along. The other plans build a record without a location, which is filled in once the catalog
  // has made the worktree.
  if (physical) {
    record = *stored;
    if (auto refreshed = pw::apply_refresh_accepted_source(record, source, now); !refreshed) {
      return refuse_prepare(refreshed.error());
    }
  } else {
    record.planWorktreeId = plan_worktree_id;
    record.accountRef = read.context.account_ref;
    record.deviceRef = read.context.device_ref;
    record.repositoryHandleId = binding.repositoryHandleId;
    record.planId = binding.planId;
    record.label = read.label;
    record.lifecycle = Lifecycle::creating;
    record.acceptedSource = source;
    if (stored) {
      record.retainedAcceptedSources = stored->retainedAcceptedSources;
      // Added only if the source really changed. With A stored and B admitted the list gains A; a
      // later attempt at B finds B stored and adds nothing, so retries leave no duplicates.
      if (!(stored->acceptedSource == source)) record.retainedAcceptedSources.push_back(stored->acceptedSource);
    }
    // A replacement worktree keeps the creation time of the plan's first record.
    record.createdAt = stored ? stored->createdAt : now;
    record.updatedAt = now;
  }
  const Kind kind = physical ? Kind::materialize_accepted_source : Kind::create_physical;
  // A leftover create is closed as applied when the worktree is reused, since the worktree exists
  // and passed the catalog check. The reverse, a pending materialise when a worktree must be
  // created first, can't be resumed and is refused.
  if (pending && pending->kind != kind) {
    if (pending->kind == Kind::create_physical) {
      auto settled = pw::settle_intent(custodian, scope, Kind::create_physical, pw::PlanWorktreeIntentState::applied,
                                       std::nullopt, now);
      if (!settled) return refuse_prepare(settled.error());
    } else {
      return refuse_prepare(kPartialRequiresRepair);
    }
  }
  if (auto written = pw::store_record(custodian, record); !written) return refuse_prepare(written.error());
  // A pending intent of the same kind is carried on and not begun again. The record is stored
  // before this, so an intent that was begun finds the record it belongs to.
  if (!pending || pending->kind != kind) {
    auto begun = pw::begin_intent(custodian, scope, plan_worktree_id, kind, now);
    if (!begun) return refuse_prepare(begun.error());
  }

  PlanWorktreeFlowInputs inputs;
  inputs.plan_worktree_id = std::move(plan_worktree_id);
  inputs.repository_root = read.checkout;
  inputs.checkout_path = read.checkout;
  inputs.catalog_directory = read.catalog_directory;
  inputs.authority = read.authority;
  inputs.evidence = read.evidence;
  inputs.repository_snapshot_id = work.facts.repository_snapshot_id;
  inputs.repository_world_model_id = work.facts.repository_world_model_id;
  inputs.project_name = std::move(work.project_name);
  inputs.workspace_label = read.label;
  inputs.slug = slug;
  inputs.branch = branch;
  inputs.base_commit = source.baselineCommit;
  inputs.sidecar_host = std::move(work.sidecar_host);
  // Moved out last, after the choice of record and intent kind, which both depend on it.
  inputs.physical = std::move(physical);
  inputs.recover = read.recover;
  // Read from the state under the second lock, for the host run still to come; the plan source
  // host used the value taken at the first lock.
  inputs.host_deadline = state.one_shot_host_deadline;
  return std::optional<PlanWorktreeFlowInputs>(std::move(inputs));
}

}  // namespace

base::Expected<std::optional<PlanWorktreeFlowInputs>, BrokerCommandFailure> plan_worktree_flow_prepare(
    BrokerStateMutex& mutex, base::Runtime& runtime, const Binding& binding) {
  // Stored state, under the lock; the plan worktree stays claimed until the
  // outcome is written, so no other action on it interleaves.
  PrepareRead read;
  // Declared outside the block so that it outlives the first lock and covers the work done without
  // it.
  PlanWorktreeClaims::Claim claim;
  std::optional<std::string> host;
  std::chrono::milliseconds host_deadline{};
  {
    auto guard = lock(mutex);
    if (!guard) return refuse_prepare(guard.error());
    BrokerRuntimeState& state = **guard;
    auto first = read_for_prepare(state, binding, false);
    if (!first) return refuse_prepare(first.error());
    read = std::move(*first);
    // Resolved only for a captured source that still needs work, so a ready record or a knowledge
    // source doesn't fail over a sidecar host it never runs.
    if (!read.ready && !read.knowledge) {
      auto resolved = state.registry.resolve_bundled_sidecar_host();
      if (!resolved) return refuse_prepare(resolved.error());
      host = std::move(*resolved);
    }
    host_deadline = state.one_shot_host_deadline;
    const pw::PlanWorktreeScope scope{read.context.account_ref, read.context.device_ref, binding.repositoryHandleId,
                                      binding.planId};
    // Taken under the same lock as the read, so no other action can get in between the check for a
    // claim and the claim itself.
    auto claimed = claim_plan_worktree(state, scope);
    if (!claimed) return refuse_prepare(pw::PlanWorktreeError(pw::PlanWorktreeError::IntentPending));
    claim = std::move(*claimed);
  }

  auto work = work_for_prepare(read, host, host_deadline, runtime, binding);
  if (!work) return refuse_prepare(work.error());

  auto guard = lock(mutex);
  if (!guard) return refuse_prepare(guard.error());
  auto written = write_for_prepare(**guard, read, std::move(*work), binding);
  // Reached whether the write succeeded or not. The guard was declared after the claim and is
  // destroyed before it, so without this call the claim would outlast the lock, and another action
  // could be refused although this one is done.
  claim.release();  // with the outcome written, under the lock
  return written;
}

}  // namespace broker::commands::service
