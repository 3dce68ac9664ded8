/*
 * Gives a group of defects of one checkout its own git worktree to be fixed in, and ties the two
 * together with a stored record. A prepare checks the device and the project binding, then lets
 * prepare_seed either refresh a record that still verifies or describe a new one. A new one gets
 * its worktree from the catalog first and reaches the store through store_prepared last. The
 * shared state is the broker state behind its mutex, which is let go while git runs, so a prepare
 * reads again and compares before it writes. The other commands look records up under the lock and
 * do their git work afterwards.
 */
#include "broker/commands/defects/defect_resolution_commands.hpp"

#include <set>
#include <utility>
#include <variant>

#include "auth/runtime/runtime.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "broker/commands/support.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/defects/defect_resolution_removal.hpp"
#include "broker/git/repository.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "platform/paths.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using commands::BrokerCommandFailure;
using commands::BrokerStateMutex;
template <class T>
using R = CommandResult<T>;

// The error it returns converts to an R of whichever type the caller returns, so one helper serves
// commands with different replies.
base::Unexpected<BrokerCommandFailure> command_fail(std::string_view reason) {
  return base::unexpected(failure(reason));
}

// Checks the form of the arguments alone, without stored state or git, so a malformed request is
// turned down before the sign-in is looked up or a request is sent.
bool valid_prepare_request(const std::string& project, const std::string& handle, const std::string& group,
                           const std::vector<std::string>& defects, const std::string& full_name,
                           const std::optional<std::string>& review) {
  if (!identifier_text(project, 128) || !identifier_text(handle, 256) || !prefixed_hex(group, kGroupPrefix)) {
    return false;
  }
  if (defects.empty() || defects.size() > kMaxDefects) return false;
  // The views point into `defects`, which outlives the set. A repeated id makes insert report
  // false: for the ids a, b, a the third insert fails and the request is refused.
  std::set<std::string_view> seen;
  for (const auto& id : defects) {
    if (!identifier_text(id, kMaxDefectIdChars) || !seen.insert(id).second) return false;
  }
  if (!valid_repository_full_name(full_name)) return false;
  // A missing review is valid; one that is given must have the right prefix and form.
  return !review || prefixed_hex(*review, kReviewPrefix);
}

// What the first blocking step of a prepare hands back: the refreshed
// existing record, or a new record with what creating its worktree needs.
struct NewResolution {
  // Complete except for worktree_path and catalog_workspace_id, which are known once the catalog
  // has made or repaired the worktree.
  DefectResolutionRecordV1 record;
  fs::path checkout;
  std::string project_name;
  fs::path catalog_directory;
  std::string slug;
  // What the record is replacing (none, or one that no longer verifies) and
  // the device erasures counted, as read under the lock last: the record is
  // stored only when both still hold once the worktree is made.
  std::optional<DefectResolutionRecordV1> replaced;
  std::uint64_t device_erasures = 0;
};
using PrepareSeed = std::variant<DefectResolutionRecordV1, NewResolution>;

// Owns its strings, because the job that reads them runs on a blocking thread while the command is
// suspended.
struct PrepareInputs {
  std::string handle;
  std::string device_id;
  std::string project;
  std::string group;
  std::vector<std::string> defects;
  std::string full_name;
  std::optional<std::string> review;
};

// What a prepare relies on of stored state, read under the lock.
struct SeedRead {
  // The id is computed from the account, device, handle, project and group, so the same request
  // under the same account and device leads to the same record. `stored` is empty when there is no
  // such record.
  Checkout found;
  std::string resolution_id;
  std::optional<DefectResolutionRecordV1> stored;
  fs::path catalog_directory;
};

// The record is compared by value, and an empty optional differs from a filled one. A record that
// was written, rewritten or deleted between two reads therefore makes this false, as does a
// checkout that moved to another path or account.
bool same_read(const SeedRead& a, const SeedRead& b) {
  return a.found.account_ref == b.found.account_ref && a.found.device_ref == b.found.device_ref &&
         a.found.path == b.found.path && a.resolution_id == b.resolution_id && a.stored == b.stored &&
         a.catalog_directory == b.catalog_directory;
}

// The caller holds the lock.
R<SeedRead> read_seed(commands::BrokerRuntimeState& state, const PrepareInputs& in) {
  auto found = checkout(state, in.handle);
  if (!found) return command_fail(found.error());
  // The signed-in device has to be the one the stored checkout belongs to, or a record would be
  // made under another device's reference.
  if (found->device_ref != in.device_id) return command_fail(kContextUnavailable);
  SeedRead read;
  read.resolution_id = resolution_id_for(found->account_ref, found->device_ref, in.handle, in.project, in.group);
  // A store that fails to answer is an error, while a record that does not exist is an empty
  // optional and leads to a new resolution.
  auto loaded = load_record(*state.custodian, read.resolution_id);
  if (!loaded) return command_fail(kUnavailable);
  read.stored = std::move(*loaded);
  // `found` is moved from here, so the id above has to be computed first.
  read.found = std::move(*found);
  read.catalog_directory = catalog_directory(state);
  return read;
}

// The new resolution of a group whose record is missing or no longer
// verifies, from the checkout's HEAD. Runs git: never under the lock.
R<NewResolution> new_resolution(const SeedRead& read, const PrepareInputs& in) {
  const Checkout& found = read.found;
  // This commit becomes the base of the fix branch. In a repository without commits HEAD resolves
  // to nothing and git reports an error, which ends the prepare here.
  auto head = untrusted_git::plumbing_capture(found.path, {"rev-parse", "HEAD"});
  if (!head) return command_fail(kCheckoutUnavailable);
  // The name falls back to this word when the checkout has no recognised origin. With owner acme
  // and name shop it becomes acme/shop.
  std::string project_name = "repository";
  if (auto origin = repository::resolve_managed_repository_identity(found.path)) {
    project_name = origin->owner + "/" + origin->name;
  }
  // Read once, so that created_at and updated_at of a new record start out equal.
  const std::string time = rfc3339::now_text();
  const std::string& id = read.resolution_id;
  const std::string digits = id.substr(kResolutionPrefix.size());
  const std::string root = platform::paths::plain_path(found.path).string();
  // The root is kept as text in the record, but a file system may allow names that are not valid
  // UTF-8. Such a checkout is refused before a worktree exists.
  if (!base::valid_utf8(root)) return command_fail(kCheckoutUnavailable);

  NewResolution fresh;
  DefectResolutionRecordV1& r = fresh.record;
  r.contract_version = std::string(kContract);
  r.resolution_id = id;
  r.account_ref = found.account_ref;
  r.device_ref = found.device_ref;
  r.repository_handle_id = in.handle;
  r.project_ref = in.project;
  r.group_id = in.group;
  r.repository_full_name = in.full_name;
  r.review_id = in.review;
  r.defect_ids = in.defects;
  // The branch takes the first 12 digits of the id and the slug takes all of them. Digits that
  // begin 0123456789abcdef give a branch ending in 0123456789ab. Both follow from the id alone, so
  // a later prepare of the same group arrives at the same names.
  r.branch = std::string(kFixBranchPrefix) + digits.substr(0, 12);
  // Git ends its output with a newline, which must not become part of the commit id.
  r.base_commit = std::string(base::trim(*head));
  r.repository_root = root;
  r.created_at = time;
  r.updated_at = time;
  fresh.checkout = found.path;
  fresh.project_name = std::move(project_name);
  fresh.catalog_directory = read.catalog_directory;
  fresh.slug = "fix-" + digits;
  return fresh;
}

// How many times a prepare reads stored state again because it changed
// while git ran, before it gives up with "defect_resolution_changed": a
// store that keeps changing under it is not waited out forever.
constexpr int kPrepareSeedRounds = 3;

// Stored state is read under the lock, the fix worktree and the checkout
// with git after it, and a reused record is stored under the lock again only
// when nothing read before changed meanwhile; otherwise the prepare starts
// over from what is stored now, as if it had come after that change.
R<PrepareSeed> prepare_seed(BrokerStateMutex& mutex, const PrepareInputs& in) {
  // A round is repeated only through the `continue` below. With three rounds, a change seen in
  // rounds 0, 1 and 2 leaves the loop and is reported as changed; an error returns at once without
  // another round.
  for (int round = 0; round < kPrepareSeedRounds; ++round) {
    SeedRead read;
    {
      // The inner block ends the guard's scope, so the lock is free before the git work that
      // follows.
      auto guard = commands::service::lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      auto first = read_seed(**guard, in);
      if (!first) return base::unexpected(std::move(first).error());
      read = std::move(*first);
    }

    // A record whose worktree no longer verifies is replaced by the new one
    // once its worktree exists.
    const bool reuse = read.stored && verified_worktree(*read.stored);
    // Stays empty when the record is reused. The later uses of `fresh` are guarded by the same
    // `reuse` flag, so it is filled whenever it is dereferenced.
    std::optional<NewResolution> fresh;
    if (!reuse) {
      auto made = new_resolution(read, in);
      if (!made) return base::unexpected(std::move(made).error());
      fresh = std::move(*made);
    }

    auto guard = commands::service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    // The comparison and the write or snapshot after it happen under this one hold of the lock, so
    // no other holder can slip a change in between them.
    auto again = read_seed(**guard, in);
    if (!again) return base::unexpected(std::move(again).error());
    // Leaving the round also ends the guard's scope, which lets the next round take the lock
    // again. A resolution built in this round is dropped; it has no worktree yet, so there is
    // nothing to undo.
    if (!same_read(read, *again)) continue;
    if (!reuse) {
      // Equal to the record of the first read, as same_read has just shown. It is kept with the
      // erasure count from the same moment, and store_prepared later compares both with what is
      // stored then.
      fresh->replaced = std::move(again->stored);
      fresh->device_erasures = (*guard)->device_erasures;
      return PrepareSeed(std::move(*fresh));
    }
    // A reused record keeps its id, branch, base commit, worktree and creation time. The defects,
    // repository name and review follow the new request, so the list of defects is replaced and
    // not merged.
    DefectResolutionRecordV1 record = std::move(*read.stored);
    record.defect_ids = in.defects;
    record.repository_full_name = in.full_name;
    record.review_id = in.review;
    record.updated_at = rfc3339::now_text();
    if (!store_record(*(*guard)->custodian, record)) return command_fail(kUnavailable);
    return PrepareSeed(std::move(record));
  }
  return command_fail(kChanged);
}

// Stores the new record once its worktree is made, as a prepare that came
// before whatever happened meanwhile would have: unless the device's state
// was erased since (its records stay erased, and the store is not opened
// again), or another command wrote or deleted the record it replaces.
R<void> store_prepared(BrokerStateMutex& mutex, const NewResolution& fresh, const DefectResolutionRecordV1& record) {
  auto guard = commands::service::lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  // Checked before the custodian is touched. The count is compared for equality: a snapshot of 2
  // and a count of 3 now means an erasure came in while the worktree was being made.
  if ((*guard)->device_erasures != fresh.device_erasures) return command_fail(kContextUnavailable);
  auto& custodian = *(*guard)->custodian;
  auto current = load_record(custodian, record.resolution_id);
  if (!current) return command_fail(kUnavailable);
  // Both sides are optionals. If nothing was stored at the snapshot and a record exists now, they
  // differ and the newer record is left as it is.
  if (*current != fresh.replaced) return command_fail(kChanged);
  if (!store_record(custodian, record)) return command_fail(kUnavailable);
  return {};
}

// Puts the catalog's reason under this command family's prefix: a reason "x" is reported as
// "defect_resolution_x".
std::string catalog_failure(const worktree_catalog::WorktreeCatalogError& error) {
  return "defect_resolution_" + error.reason();
}

// The signed-in device, or "defect_resolution_sign_in_required".
boost::asio::awaitable<base::Expected<auth::runtime::ControlPlaneCredential, std::string>> credential_of(
    platform::shell::Shell& app) {
  using C = base::Expected<auth::runtime::ControlPlaneCredential, std::string>;
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return C(base::unexpected(std::string(kSignInRequired)));
  auto credential = co_await auth->control_plane_credential();
  if (!credential) co_return C(base::unexpected(std::string(kSignInRequired)));
  co_return C(std::move(*credential));
}

}  // namespace

// The pointer is a function-local static, so the first call makes the mutex, and C++ makes sure
// that concurrent first calls still make just one.
base::AsyncMutex& preparing() {
  // The one process-wide prepare lock. Never destroyed: a preparation still
  // waiting for it at quit holds a handler of the runtime, which is gone by
  // the time statics are destroyed.
  static base::AsyncMutex* const PREPARING = new base::AsyncMutex();  // NOLINT
  return *PREPARING;
}

// Runs in two blocking jobs with the catalog work between them: the first decides between reuse
// and a new record, the second stores the new one. Each failure returns at once, so a later step
// can rely on the earlier ones having succeeded.
boost::asio::awaitable<R<DefectResolutionPreparedV1>> zorva_defect_resolution_prepare(
    App app_ref, std::string project_id, std::string repository_handle_id, std::string group_id,
    std::vector<std::string> defect_ids, std::string repository_full_name, std::optional<std::string> review_id) {
  using Out = R<DefectResolutionPreparedV1>;
  platform::shell::Shell& app = app_ref.get();
  // Lives in the coroutine frame across each co_await below, so two prepares of the same group
  // cannot both find no record and make the same worktree.
  auto held = co_await preparing().lock();

  if (!valid_prepare_request(project_id, repository_handle_id, group_id, defect_ids, repository_full_name, review_id)) {
    co_return Out(command_fail(kInvalidRequest));
  }
  // Fetched here and not through credential_of, because the binding request below also needs this
  // runtime's HTTP client.
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return Out(command_fail(kSignInRequired));
  auto credential = co_await auth->control_plane_credential();
  if (!credential) co_return Out(command_fail(kSignInRequired));

  // Copies, since the call below takes its strings by move while the same values are needed again
  // for the inputs.
  std::string device_id = credential->device_id;
  std::string bound_project = project_id;
  std::string bound_handle = repository_handle_id;
  auto binding = co_await local_execution::fetch_project_repository_binding_via_http(
      auth->http(), *credential, std::move(bound_project), std::move(device_id), std::move(bound_handle));
  // Whether the lookup succeeded is what counts; the binding itself is not used further. This
  // comes before local state is read or a worktree is made.
  if (!binding) co_return Out(command_fail(kProjectUnbound));

  // Filled by position, in the order handle, device, project, group. These are all strings, so a
  // swapped pair would still compile and give a different resolution id.
  PrepareInputs inputs{repository_handle_id,  credential->device_id,           project_id,          group_id,
                       std::move(defect_ids), std::move(repository_full_name), std::move(review_id)};
  auto first = [inputs = std::move(inputs)](BrokerStateMutex& mutex) { return prepare_seed(mutex, inputs); };
  auto seed = co_await commands::run_blocking_broker_command(app, std::move(first));
  if (!seed) co_return Out(base::unexpected(std::move(seed).error()));
  // A reused record was already refreshed and stored by the first job, so the catalog is not
  // involved.
  if (auto* existing = std::get_if<DefectResolutionRecordV1>(&*seed)) co_return Out(prepared(*existing));

  NewResolution fresh = std::get<NewResolution>(std::move(*seed));
  // A copy, because the path is moved into the call while fresh.checkout is still needed for the
  // spec.
  fs::path checkout_path = fresh.checkout;
  const std::string default_branch = co_await commands::default_branch_for(std::move(checkout_path));
  const std::string digits = fresh.record.resolution_id.substr(kResolutionPrefix.size());
  const std::string group_digits = fresh.record.group_id.substr(kGroupPrefix.size());
  // Also filled by position. The title uses the first 8 digits of the group: digits that begin
  // 0123456789 give "Fix 01234567".
  worktree_catalog::PlanWorktreeCreateSpec spec{
      fresh.checkout.string(), fresh.project_name,      default_branch, "Fix " + group_digits.substr(0, 8), fresh.slug,
      fresh.record.branch,     fresh.record.base_commit};
  const worktree_catalog::WorktreeCatalog catalog(fresh.catalog_directory);

  // Has to run before a create. An earlier prepare may have stopped after making its worktree but
  // before storing its record, and since the slug and branch follow from the id, this spec uses
  // the same names again.
  auto recover = [catalog, spec] { return catalog.recover_interrupted_create(spec); };
  auto recovered = co_await app.runtime().spawn_blocking(std::move(recover));
  if (!recovered) co_return Out(command_fail(catalog_failure(recovered.error())));
  // Filled on both paths that go on: by a repaired worktree that is taken over, or by a new one.
  // What cannot be recovered ends the command instead of creating over it.
  std::optional<worktree_catalog::PlanWorktreePhysical> physical;
  if (auto* adopted = std::get_if<worktree_catalog::CreateRecovery::Repaired>(&recovered->v)) {
    physical = std::move(adopted->physical);
  } else if (std::holds_alternative<worktree_catalog::CreateRecovery::Unrecoverable>(recovered->v)) {
    co_return Out(command_fail(kRepairRequired));
  } else {
    auto created = co_await catalog.create(spec);
    if (!created) co_return Out(command_fail(catalog_failure(created.error())));
    physical = std::move(*created);
  }

  // The worktree path is stored as text like the repository root, so it has to pass the same check
  // before it goes into the record.
  if (!base::valid_utf8(physical->worktree_path)) co_return Out(command_fail(kWorktreeUnavailable));
  // Moves out the record alone; `replaced` and `device_erasures` stay in `fresh`, where
  // store_prepared reads them.
  DefectResolutionRecordV1 record = std::move(fresh.record);
  record.worktree_path = physical->worktree_path;
  record.catalog_workspace_id = physical->catalog_workspace_id;
  record.updated_at = rfc3339::now_text();

  // The record is copied into the job, because the reply is still built from it after the job is
  // done.
  auto second = [record, fresh = std::move(fresh)](BrokerStateMutex& mutex) {
    return store_prepared(mutex, fresh, record);
  };
  auto stored = co_await commands::run_blocking_broker_command(app, std::move(second));
  if (!stored) co_return Out(base::unexpected(std::move(stored).error()));
  co_return Out(prepared(record));
}

// Having no record and having one whose worktree no longer verifies both give an empty success.
// Errors are left for bad arguments, a missing sign-in, and a checkout or store that cannot be
// used.
boost::asio::awaitable<R<std::optional<DefectResolutionPreparedV1>>> zorva_defect_resolution_find(
    App app, std::string project_id, std::string repository_handle_id, std::string group_id) {
  using Out = R<std::optional<DefectResolutionPreparedV1>>;
  if (!identifier_text(project_id, 128) || !identifier_text(repository_handle_id, 256) ||
      !prefixed_hex(group_id, kGroupPrefix)) {
    co_return Out(command_fail(kInvalidRequest));
  }
  auto credential = co_await credential_of(app.get());
  if (!credential) co_return Out(command_fail(credential.error()));
  auto work = [device = credential->device_id, project = std::move(project_id),
               handle = std::move(repository_handle_id), group = std::move(group_id)](BrokerStateMutex& mutex) -> Out {
    std::optional<DefectResolutionRecordV1> record;
    {
      auto guard = commands::service::lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      auto found = checkout(**guard, handle);
      if (!found) return command_fail(found.error());
      if (found->device_ref != device) return command_fail(kContextUnavailable);
      auto stored = find_record(*(*guard)->custodian, found->account_ref, found->device_ref, handle, project, group);
      if (!stored) return command_fail(stored.error());
      // Moved out of the locked block so that the git check below has its own copy to work on.
      record = std::move(*stored);
    }
    // The worktree is verified with git after the lock is let go.
    if (!record || !verified_worktree(*record)) return std::optional<DefectResolutionPreparedV1>();
    return std::optional<DefectResolutionPreparedV1>(prepared(*record));
  };
  co_return co_await commands::run_blocking_broker_command(app.get(), std::move(work));
}

// Works in two jobs: the first collects the records of the groups under the lock, the second asks
// git about each of them.
boost::asio::awaitable<R<DefectResolutionStatusV1>> zorva_defect_resolution_status(App app_ref, std::string project_id,
                                                                                   std::string repository_handle_id,
                                                                                   std::vector<std::string> group_ids) {
  using Out = R<DefectResolutionStatusV1>;
  platform::shell::Shell& app = app_ref.get();
  // Catches repeated groups by size: two equal ids give a set of 1 against a list of 2. The views
  // point into group_ids, so the set is not to be read once the list has been moved below. An
  // empty list passes.
  const std::set<std::string_view> distinct(group_ids.begin(), group_ids.end());
  bool valid = distinct.size() == group_ids.size() && group_ids.size() <= kMaxDefects &&
               identifier_text(project_id, 128) && identifier_text(repository_handle_id, 256);
  for (const auto& group : group_ids) valid = valid && prefixed_hex(group, kGroupPrefix);
  if (!valid) co_return Out(command_fail(kInvalidRequest));
  auto credential = co_await credential_of(app);
  if (!credential) co_return Out(command_fail(credential.error()));

  auto first = [device = credential->device_id, project = std::move(project_id),
                handle = std::move(repository_handle_id),
                groups = std::move(group_ids)](BrokerStateMutex& mutex) -> R<std::vector<DefectResolutionRecordV1>> {
    auto guard = commands::service::lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto found = checkout(**guard, handle);
    if (!found) return command_fail(found.error());
    if (found->device_ref != device) return command_fail(kContextUnavailable);
    auto records =
        recorded_resolutions(*(*guard)->custodian, found->account_ref, found->device_ref, handle, project, groups);
    if (!records) return command_fail(records.error());
    return std::move(*records);
  };
  auto records = co_await commands::run_blocking_broker_command(app, std::move(first));
  if (!records) co_return Out(base::unexpected(std::move(records).error()));

  // The git work runs without the broker state lock: a fix removed meanwhile
  // no longer verifies and is left out.
  auto second = [records = std::move(*records)]() -> Out {
    DefectResolutionStatusV1 status;
    for (const auto& record : records) {
      auto fix = local_fix(record);
      // An error fails the whole reply, while an empty result leaves out just that record. The
      // reply can therefore hold fewer fixes than groups were asked for.
      if (!fix) return Out(command_fail(kStatusUnavailable));
      if (fix->has_value()) status.fixes.push_back(std::move(**fix));
    }
    return Out(std::move(status));
  };
  // This job needs no broker state, so it goes to the runtime directly. An empty optional means
  // there is no result from the job.
  std::optional<Out> reply = co_await app.runtime().try_spawn_blocking(std::move(second));
  if (!reply) co_return Out(command_fail(kUnavailable));
  co_return std::move(*reply);
}

// The presence of `refused` alone picks the form, and a reason is written just for a refusal.
void json_write(base::json::Writer& w, const DefectResolutionRemovalV1& removal) {
  w.begin_object();
  if (removal.refused) {
    w.member("status", "refused");
    w.member("reason", *removal.refused);
  } else {
    w.member("status", "removed");
  }
  w.end_object();
}

// A refusal is a successful reply that carries its reason; the error side is for a removal that
// could not be carried out or decided.
boost::asio::awaitable<R<DefectResolutionRemovalV1>> zorva_defect_resolution_remove(App app, std::string resolution_id,
                                                                                    bool discard) {
  using Out = R<DefectResolutionRemovalV1>;
  if (!prefixed_hex(resolution_id, kResolutionPrefix)) co_return Out(command_fail(kInvalidRequest));
  auto removed = co_await remove_resolution(app.get(), std::move(resolution_id), discard);
  if (!removed) co_return Out(command_fail(removed.error()));
  co_return Out(DefectResolutionRemovalV1{std::move(*removed)});
}

// Takes the account and device from the stored setup context and not from a credential, so it does
// not ask for a sign-in itself.
boost::asio::awaitable<base::Expected<BoundWorktree, std::string>> bound_worktree(platform::shell::Shell& app,
                                                                                  std::string resolution_id) {
  using Out = base::Expected<BoundWorktree, std::string>;
  if (!prefixed_hex(resolution_id, kResolutionPrefix)) co_return Out(base::unexpected(std::string(kInvalidRequest)));
  auto work = [id = std::move(resolution_id)](BrokerStateMutex& mutex) -> R<BoundWorktree> {
    BoundWorktree bound;
    {
      auto guard = commands::service::lock(mutex);
      if (!guard) return base::unexpected(std::move(guard).error());
      if (!(*guard)->repository_setup_context) return command_fail(kContextUnavailable);
      // Copied while the lock is held, and used to look the record up for this account and device.
      const auto context = *(*guard)->repository_setup_context;
      auto record = owned_record(*(*guard)->custodian, id, context.account_ref, context.device_ref);
      if (!record) return command_fail(record.error());
      bound.record = std::move(*record);
      bound.catalog_directory = catalog_directory(**guard);
    }
    // The worktree is verified with git after the lock is let go; the git
    // work of the caller runs without it too.
    auto worktree = verified_worktree(bound.record);
    // Unlike the find command, which answers with nothing here, this is an error, since the
    // callers have to work inside the worktree.
    if (!worktree) return command_fail(kWorktreeUnavailable);
    bound.worktree = std::move(*worktree);
    return bound;
  };
  auto bound = co_await commands::run_blocking_broker_command(app, std::move(work));
  // Reduced to the bare reason, which the callers wrap in a command failure of their own.
  if (!bound) co_return Out(base::unexpected(std::move(bound.error().reason)));
  co_return Out(std::move(*bound));
}

}  // namespace broker::defect_resolution
