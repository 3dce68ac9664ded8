// The agent's defect tools on a resolve lane, relayed to the control plane,
// and the user's approval of a corrected red test. A result report is first
// checked against the defect's tests in the fix worktree; the hashes of a
// test shown failing are kept in the resolution record once the control
// plane has recorded the report.

#include <set>
#include <utility>
#include <variant>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/text.hpp"
#include "broker/commands/lanes/resolve.hpp"
#include "broker/core/runner.hpp"
#include "broker/lanes/kavri_lane.hpp"

namespace kavri_lanes::resolve {

namespace {

namespace dr = broker::defect_resolution;
using broker::commands::BrokerCommandFailure;
using broker::commands::BrokerStateMutex;

constexpr std::string_view kWorktreeUnavailable = broker::kavri_lane::kWorktreeUnavailable;
using broker::kavri_lane::kRequestInvalid;

Refusal refusal_of(const dr::AgentRefusal& r) { return refusal(r.code, r.message); }

// A refusal can carry a recorded result, because the control plane may have taken a report whose
// answer cannot be shown to the agent.
DefectOpReply refused_reply(Refusal r, std::optional<RecordedResult> recorded = std::nullopt) {
  return DefectOpReply{std::nullopt, std::move(r), std::move(recorded)};
}

// The bytes parsed as JSON (none when they are not), then wiped.
std::optional<nlohmann::json> parse_and_wipe(base::SecretBytes& bytes) {
  // The parsed value holds its own copies, so wiping the bytes does not touch it. The wipe comes
  // before the validity check so that it also happens for bytes that are not JSON.
  auto parsed = nlohmann::json::parse(bytes.view(), nullptr, false);
  bytes.clear();
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Stores the record under the broker state mutex, taken directly. With
// `expected`, only while the stored record of the set-up context is still
// that one: read and write under the one lock, so nothing stored between
// them is overwritten ("defect_resolution_changed" otherwise).
boost::asio::awaitable<base::Expected<void, std::string>> store(
    platform::shell::Shell& app, dr::DefectResolutionRecordV1 record,
    std::optional<dr::DefectResolutionRecordV1> expected = std::nullopt) {
  using Out = base::Expected<void, std::string>;
  auto work = [record = std::move(record),
               expected = std::move(expected)](BrokerStateMutex& mutex) -> base::Expected<void, BrokerCommandFailure> {
    auto state = mutex.lock();
    if (state.poisoned()) return base::unexpected(BrokerCommandFailure::of(broker::commands::kBrokerStatePoisoned));
    if (expected) {
      if (!state->repository_setup_context) return base::unexpected(dr::failure(dr::kContextUnavailable));
      const auto context = *state->repository_setup_context;
      auto current =
          dr::owned_record(*state->custodian, expected->resolution_id, context.account_ref, context.device_ref);
      if (!current) return base::unexpected(dr::failure(current.error()));
      if (!(*current == *expected)) return base::unexpected(dr::failure(dr::kChanged));
    }
    if (!dr::store_record(*state->custodian, record)) return base::unexpected(dr::failure(dr::kUnavailable));
    return {};
  };
  auto stored = co_await broker::commands::run_blocking_broker_command(app, std::move(work));
  if (!stored) co_return Out(rejection(stored.error().reason));
  co_return Out();
}

using DefectAnswer = base::Expected<auth::control_plane::DefectRouteReply, auth::control_plane::DefectRequestFailure>;

// The cast takes the operation's number as the route's number, so DefectOperation and DefectRoute
// must keep matching values. Reordering or inserting in one enum alone would send requests to the
// wrong route.
boost::asio::awaitable<DefectAnswer> ask(auth::runtime::NativeAuthRuntime& auth,
                                         const auth::runtime::ControlPlaneCredential& credential,
                                         dr::DefectOperation op, const nlohmann::json& body) {
  co_return co_await auth.defect_request(credential, static_cast<auth::control_plane::DefectRoute>(op), body);
}

// Given before the report is sent, so the agent can repeat the report without having it counted
// twice.
const Refusal kTestsUnreadable =
    refusal("defect_tests_unreadable",
            "Tamsel couldn't read this defect's tests to check your report against them. Report it again in a "
            "moment.");
// Given after the control plane has answered, so unlike the refusal above it may go out together
// with a recorded result.
const Refusal kAnswerTooLarge =
    refusal("defect_answer_too_large",
            "This defect's details are too large to read here. Use list_defects and its guidance instead.");

}  // namespace

void json_write(base::json::Writer& w, const RecordedResult& recorded) {
  w.begin_object();
  w.member("defectId", recorded.defect_id);
  w.member("status", recorded.status);
  if (recorded.fix) w.member("fix", *recorded.fix);
  w.end_object();
}

void json_write(base::json::Writer& w, const DefectOpReply& reply) {
  w.begin_object();
  // Either answer or refusal is written, decided by answer alone; reply.refusal is ignored when an
  // answer is present. An answer that is itself JSON null still counts as one. The recorded key is
  // written in both cases, as null when there is nothing to tell.
  if (reply.answer) {
    w.key("answer");
    w.value(*reply.answer);
  } else {
    w.key("refusal");
    w.begin_object();
    w.member("code", reply.refusal.code);
    w.member("message", reply.refusal.message);
    w.end_object();
  }
  w.key("recorded");
  if (reply.recorded) {
    w.write(*reply.recorded);
  } else {
    w.null();
  }
  w.end_object();
}

void json_write(base::json::Writer& w, const CorrectedTestApproved&) {
  w.begin_object();
  w.end_object();
}

// Turns the agent's tool call into a control plane request in stages: read the worktree, build the
// request, check a result report against its tests, send it, then compare the record again before
// using the answer. A rejection means the command failed, while a refusal is a successful reply
// the agent can act on.
boost::asio::awaitable<base::Expected<DefectOpReply, std::string>> zorva_kavri_resolve_defect_op(
    App app_ref, platform::shell::CallingWindow window, DefectOpRequest request) {
  using Out = base::Expected<DefectOpReply, std::string>;
  platform::shell::Shell& app = app_ref.get();
  if (window.label != "main") co_return Out(rejection(kNotAllowed));
  // The id is kept as a copy because it is looked up again after the request is sent.
  const std::string resolution_id = request.resolution_id;
  auto first = co_await owned(app, resolution_id);
  if (!first) co_return Out(rejection(first.error()));
  // This refers into first, which must not be moved from or changed: it is the snapshot the later
  // comparison and the store both rely on.
  const dr::DefectResolutionRecordV1& record = first->record;

  // The fix worktree, verified, and its HEAD as the broker reads it: a
  // result report names this commit, never one the agent wrote. Both are
  // git runs, so they go to the blocking pool, never an asynchronous worker.
  struct Worktree {
    std::filesystem::path path;
    std::string head;
  };
  auto read_worktree = [record]() -> base::Expected<Worktree, std::string_view> {
    auto path = dr::verified_worktree(record);
    if (!path) return base::unexpected(kWorktreeUnavailable);
    auto out = broker::untrusted_git::plumbing_capture(*path, {"rev-parse", "HEAD"});
    if (!out) return base::unexpected(kWorktreeUnavailable);
    // git ends its output with a newline, which has to be trimmed before the text can serve as a
    // commit id.
    return Worktree{std::move(*path), std::string(base::trim(*out))};
  };
  auto fix = co_await app.runtime().try_spawn_blocking(std::move(read_worktree));
  if (!fix) co_return Out(rejection(dr::kUnavailable));
  if (!*fix) co_return Out(rejection(fix->error()));
  const std::filesystem::path& worktree_path = (*fix)->path;
  const std::string& head = (*fix)->head;

  const nlohmann::json& content = request.operation;
  bool checkout_has_changes = false;
  // The extra git run on the user's checkout is made only for an operation that claims a fix
  // there; for others the flag stays false.
  if (dr::claims_checkout_fix(content)) {
    auto read_status = [root = record.repository_root] { return broker::untrusted_git::tracked_changes_present(root); };
    auto changed = co_await app.runtime().try_spawn_blocking(std::move(read_status));
    checkout_has_changes = changed && *changed;
  }

  // The outcome is invalid, refused or a request. Both earlier cases must be handled before
  // outcome.request is dereferenced.
  auto outcome = dr::control_request(record, content, head, checkout_has_changes);
  if (outcome.invalid()) co_return Out(rejection(kRequestInvalid));
  if (outcome.refusal) co_return Out(refused_reply(refusal_of(*outcome.refusal)));
  const dr::ControlRequest control = std::move(*outcome.request);

  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) co_return Out(rejection(dr::kUnavailable));
  auto credential = co_await auth->control_plane_credential();
  if (!credential) co_return Out(rejection(dr::kUnavailable));
  // The one credential serves each request below, so its device is compared with the record's
  // before the first is sent.
  if (credential->device_id != first->device_ref) co_return Out(rejection(dr::kContextUnavailable));

  // Red-test checks before a result report.
  std::optional<std::pair<std::string, dr::TestHashes>> pending;
  if (control.op == dr::DefectOperation::ReportResult) {
    // These dereferences rely on control_request letting through only result reports that carry
    // both fields as strings.
    const std::string defect_id = *dr::str_field(content, "defectId");
    const std::string result = *dr::str_field(content, "result");
    const nlohmann::json read_body = {{"defectId", defect_id}};
    auto read = co_await ask(*auth, *credential, dr::DefectOperation::GetDefect, read_body);
    std::optional<nlohmann::json> defect;
    if (read) {
      if (auto* bytes = std::get_if<base::SecretBytes>(&read->value)) defect = parse_and_wipe(*bytes);
    }
    // A failed request, a refusal and an answer that is not JSON all end here, and the report
    // itself has not been sent yet.
    if (!defect) co_return Out(refused_reply(kTestsUnreadable));
    const dr::TestFileMap files = dr::defect_test_files(*defect);
    // A defect that names no test files has nothing to compare, so its report goes out without
    // this check.
    if (!files.empty()) {
      dr::TestHashes expected = record.red_tests;
      std::set<std::string> test_paths;
      for (const auto& [path, hash] : files) {
        test_paths.insert(path);
        // A hash already in the record wins over the one the defect lists. With a.cpp recorded as
        // H1 and the defect listing a.cpp as H2 and b.cpp as H3, expected holds a.cpp H1 and b.cpp
        // H3. A file listed without a hash joins test_paths only.
        if (hash) expected.try_emplace(path, *hash);
      }
      // The record keeps red tests for the whole resolution, so these paths can include files that
      // belong to its other defects.
      std::set<std::string> recorded_paths;
      for (const auto& [path, hash] : record.red_tests) recorded_paths.insert(path);
      const bool red = result == "red_fails_on_base";
      auto hash_now = [path = worktree_path, base = record.base_commit, test_paths, recorded_paths, red] {
        return dr::current_test_hashes(path, base, test_paths, recorded_paths, red);
      };
      auto current = co_await app.runtime().try_spawn_blocking(std::move(hash_now));
      if (!current) co_return Out(rejection(dr::kUnavailable));
      const bool approved = record.corrected_tests_approved.contains(defect_id);
      auto check = dr::check_red_tests(result, expected, current->hashes, approved, current->only_tests);
      if (check.kind == dr::RedTestCheck::Kind::Refused) {
        co_return Out(refused_reply(refusal(check.code, check.message)));
      }
      // Only the Record kind leaves hashes to store. A check that neither refuses nor records lets
      // the report go out and the record stay as it is.
      if (check.kind == dr::RedTestCheck::Kind::Record) pending.emplace(defect_id, std::move(check.record));
    }
  }

  // What is sent is the body control_request built, not the agent's own JSON.
  auto sent = co_await ask(*auth, *credential, control.op, control.body);
  if (!sent) co_return Out(rejection(dr::kUnavailable));

  // Another command may have rewritten the record meanwhile.
  auto again = co_await owned(app, resolution_id);
  if (!again) co_return Out(rejection(again.error()));
  // The request has already been sent, so a kChanged rejection here does not mean that the control
  // plane ignored it.
  if (!(again->record == record) || again->device_ref != first->device_ref) co_return Out(rejection(dr::kChanged));

  // std::get below throws if the reply does not hold bytes, so a refusal has to be returned first.
  if (auto* refused = std::get_if<auth::control_plane::DefectRouteReply::Refusal>(&sent->value)) {
    co_return Out(refused_reply(refusal(refused->code, refused->message)));
  }
  auto answer = parse_and_wipe(std::get<base::SecretBytes>(sent->value));

  // An "already recorded" answer counts as well. If the first report was recorded but its hashes
  // could not be stored, repeating it brings that answer and stores them then.
  if (pending && answer && (dr::recorded_status(control.op, *answer) || dr::already_recorded(control.op, *answer))) {
    dr::DefectResolutionRecordV1 updated = record;
    // A new hash replaces the old one for the same path, and other paths keep theirs: a.cpp H1 and
    // b.cpp H3 with a pending a.cpp H2 become a.cpp H2 and b.cpp H3.
    for (auto& [path, hash] : pending->second) updated.red_tests.insert_or_assign(path, hash);
    // An approval is used up once the hashes are stored, so a later correction of this defect's
    // tests needs a new one.
    updated.corrected_tests_approved.erase(pending->first);
    // The snapshot is passed as the expected record because the comparison above released the
    // lock; a change made since then is caught inside store.
    auto stored = co_await store(app, std::move(updated), record);
    if (!stored) co_return Out(rejection(stored.error()));
  }

  if (!answer) co_return Out(rejection(dr::kUnavailable));
  std::optional<RecordedResult> recorded;
  // This must be read before fit_answer, which takes the answer by move.
  if (auto status = dr::recorded_status(control.op, *answer)) {
    recorded = RecordedResult{std::move(status->defect_id), std::move(status->status),
                              dr::reported_fix(control.op, control.body, *answer)};
  }
  auto fitted = dr::fit_answer(record, control.op, std::move(*answer));
  // The recorded result still goes out when the answer does not fit, so the page learns that the
  // report was taken.
  if (!fitted) co_return Out(refused_reply(kAnswerTooLarge, std::move(recorded)));
  co_return Out(DefectOpReply{std::move(*fitted), {}, std::move(recorded)});
}

boost::asio::awaitable<base::Expected<CorrectedTestApproved, std::string>> zorva_kavri_resolve_approve_corrected_test(
    App app_ref, platform::shell::CallingWindow window, ApproveCorrectedTestRequest request) {
  using Out = base::Expected<CorrectedTestApproved, std::string>;
  platform::shell::Shell& app = app_ref.get();
  if (window.label != "main") co_return Out(rejection(kNotAllowed));
  auto found = co_await owned(app, std::move(request.resolution_id));
  if (!found) co_return Out(rejection(found.error()));
  // The record must name the defect, so an approval cannot be added for a defect outside this
  // resolution.
  if (!found->record.names(request.defect_id)) co_return Out(rejection(dr::kInvalidRequest));
  dr::DefectResolutionRecordV1 record = std::move(found->record);
  // This entry is what the red-test check in the defect command looks up, and it stays until that
  // command stores new hashes for the defect.
  record.corrected_tests_approved.insert(request.defect_id);
  auto stored = co_await store(app, std::move(record));
  if (!stored) co_return Out(rejection(stored.error()));
  co_return Out(CorrectedTestApproved{});
}

}  // namespace kavri_lanes::resolve
