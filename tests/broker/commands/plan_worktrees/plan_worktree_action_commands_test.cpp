// The plan worktree actions (status, preflight, integration, archive,
// removal, reveal) through the real command dispatcher, in process, on real
// git repositories with a worktree made by the worktree catalog.

#include "broker/commands/plan_worktrees/plan_worktree_action_commands.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "broker/command_table/dispatch.hpp"
#include "broker/commands/call_capture.hpp"
#include "broker/commands/session/session.hpp"
#include "broker/commands/support.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "harness/harness_client.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "support/async.hpp"
#include "support/repo_builder.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pw = broker::plan_worktree;
namespace le = broker::local_execution;
namespace wc = broker::worktree_catalog;
namespace service = broker::commands::service;
using nlohmann::json;
using Kind = pw::PlanWorktreeIntentKind;
using State = pw::PlanWorktreeIntentState;

// The record, the scope, the receipts and the session are all built from these values. They have
// to agree, because a record is looked up by account, device, repository handle and plan together.
const std::string kAccount = "acct-1";
const std::string kPlanWorktreeActionCommandsDevice = "device_1";
const std::string kPlanWorktreeActionCommandsWorkspace = "ws-1";
const std::string kPlan = "plan-1";
const std::string kPlanWorktreeActionCommandsHandle = "repo_" + std::string(32, '0');
const std::string kPwt = "pwt_" + std::string(32, 'a');
const std::string kBranch = "tamsel/plan-" + std::string(32, 'a');
const std::string kNow = "2026-12-14T22:00:00.000Z";

using zorva_test::write_whole_file;

// Each test gets a fresh folder, broker state, repository and worktree from SetUp. Tests change
// git through repo_ or plan_branch(), change the broker's records through the helpers that take
// the lock, and then look at the answers of real commands. No helper keeps the lock after it
// returns, which matters because the commands need the same lock.
class PlanActions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on the state,
    // the repository and the worktree being there.
    ASSERT_TRUE(built);
    state_ = *built;
    shell_.managed().manage(state_);
    ASSERT_TRUE(service::shell_session_bind(
        *state_, {kAccount, kPlanWorktreeActionCommandsDevice, kPlanWorktreeActionCommandsWorkspace}));

    repo_ = std::make_unique<larkel_test::RepoBuilder>(dir_.path() / "repo");
    baseline_ = repo_->commit("a.txt", "a\n", "first");
    repo_->commit("c.txt", "one\ntwo\nthree\n", "second");
    // The baseline is the second commit, so the plan worktree starts with both a.txt and c.txt.
    // The tests that edit c.txt on both sides need it in the common history.
    baseline_ = repo_->head();
    const wc::WorktreeCatalog catalog(catalog_dir());
    wc::PlanWorktreeCreateSpec spec{repo_->dir().string(), "proj", "main", "Plan", "plan-a", kBranch, baseline_};
    auto created = larkel_test::run_async(catalog.create(spec));
    ASSERT_TRUE(created) << created.error().text();
    physical_ = *created;
    // This has to come last, since ready_record() reads baseline_ and physical_, which are filled
    // in just above.
    store(ready_record());
  }

  fs::path catalog_dir() const { return dir_.path() / "state"; }
  fs::path worktree() const { return physical_.worktree_path; }
  // Opens the worktree's folder as a repository. What is committed through it lands on the plan's
  // branch, while commits through repo_ land on the branch of the user's checkout.
  larkel_test::RepoBuilder plan_branch() const { return larkel_test::RepoBuilder::existing(worktree()); }

  // Builds the record anew on each call, so storing it again undoes whatever a test did to the
  // lifecycle or the branch. It does not touch intents or receipts, which are stored apart from
  // it.
  pw::PlanWorktreeRecordV1 ready_record() const {
    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = kPwt;
    r.accountRef = kAccount;
    r.deviceRef = kPlanWorktreeActionCommandsDevice;
    r.repositoryHandleId = kPlanWorktreeActionCommandsHandle;
    r.planId = kPlan;
    r.label = "Plan";
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-1";
    r.acceptedSource.planWorkspaceId = kPlanWorktreeActionCommandsWorkspace;
    r.acceptedSource.snapshotReference = "snap-1";
    r.acceptedSource.baselineCommit = baseline_;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kNow;
    r.physical = pw::physical_from(physical_);
    r.sourcePublication = pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1", kNow};
    r.createdAt = r.updatedAt = kNow;
    return r;
  }
  pw::PlanWorktreeScope scope() const {
    return {kAccount, kPlanWorktreeActionCommandsDevice, kPlanWorktreeActionCommandsHandle, kPlan};
  }

  void store(pw::PlanWorktreeRecordV1 r) {
    auto guard = state_->lock();
    auto existing = pw::load_record(*guard->custodian, scope());
    ASSERT_TRUE(existing);
    ASSERT_TRUE(pw::store_record(*guard->custodian, r));
  }
  // The first value() takes the result of the read and the second the record in it, so a failed
  // read or a missing record throws and fails the test at once.
  pw::PlanWorktreeRecordV1 stored() {
    auto guard = state_->lock();
    return pw::load_record(*guard->custodian, scope()).value().value();
  }
  // An empty optional means that no intent of this kind was ever begun, which is how the tests
  // show that a refused request wrote nothing. A failed read throws instead, so it cannot be
  // mistaken for that.
  std::optional<pw::PlanWorktreeIntentV1> intent(Kind kind) {
    auto guard = state_->lock();
    return pw::load_intent(*guard->custodian, scope(), kind).value();
  }
  // Begins an intent and does none of the work behind it. This is the state that a crash between
  // the two would leave, and the tests use it for exactly that.
  void begin(Kind kind) {
    auto guard = state_->lock();
    ASSERT_TRUE(pw::begin_intent(*guard->custodian, scope(), kPwt, kind, kNow));
  }

  // The plan's last lane, started and ended with its clean-up done (or not).
  void settle_lane(const std::string& revision = "rev-1", bool cleaned = true) {
    // Each call mints a new lane, and the latest one decides what the plan's settlement looks
    // like. After settle_lane("rev-0") a plan on rev-1 counts as unsettled, and a further
    // settle_lane("rev-1") puts that right.
    le::ZorvaLocalExecutionBindingV1 b;
    b.accountId = kAccount;
    b.deviceId = kPlanWorktreeActionCommandsDevice;
    b.planId = kPlan;
    b.acceptedRevisionId = revision;
    b.planWorkspaceId = kPlanWorktreeActionCommandsWorkspace;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = kPlanWorktreeActionCommandsHandle;
    b.directConversationId = "conv-1";
    b.localRuntimeReleaseId = "rel-1";
    b.draftFingerprint = "sha256:" + std::string(64, 'a');
    auto started = le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix),
                                             1000, std::string(le::kEmptyEvidenceDigest));
    ASSERT_TRUE(started);
    // The copy keeps the lane id and the binding. A new receipt id, sequence 1 and the start's id
    // as predecessor make it the second link of the same chain.
    auto ended = *started;
    ended.receiptId = *le::mint_hex_id(le::kReceiptPrefix);
    ended.kind = le::LocalExecutionKind::completed;
    ended.sequence = 1;
    ended.predecessorReceiptId = started->receiptId;
    ended.cleanupComplete = cleaned;
    auto guard = state_->lock();
    ASSERT_TRUE(le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kPlanWorktreeActionCommandsDevice,
                                                       b, *started, kNow));
    ASSERT_TRUE(le::retain_workspace_lifecycle_receipt(*guard->custodian, kAccount, kPlanWorktreeActionCommandsDevice,
                                                       b, ended, kNow));
  }

  // The caller must not hold the state's lock here, because the command takes it and the wait
  // would not end. On a failure an empty Settled is returned, so the checks that follow fail as
  // well rather than crash.
  zorva_test::Settled call(const std::string& command, json args) {
    zorva_test::CallCapture capture;
    auto inv = capture.invocation(command, std::move(args));
    EXPECT_TRUE(broker::command_table::command_dispatcher(shell_, inv));
    auto settled = capture.wait();
    EXPECT_TRUE(settled) << command << " never settled";
    return settled.value_or(zorva_test::Settled{});
  }
  json status() { return call("zorva_local_plan_worktree_status", {{"planId", kPlan}}).value; }
  // An unavailable action is still a successful call: the refusal is in the value, under available
  // and reason, so ok is expected in every case. Without a target the key is left out of the
  // arguments rather than sent as null.
  json preflight(const std::string& action, std::optional<std::string> target = std::nullopt) {
    json args = {{"planId", kPlan}, {"planWorktreeId", kPwt}, {"action", action}};
    if (target) args["targetBranch"] = *target;
    auto settled = call("zorva_local_plan_worktree_preflight", args);
    EXPECT_TRUE(settled.ok) << settled.value.dump();
    return settled.value;
  }
  // Returns only the value, so the caller tells the outcomes apart by shape: an applied or refused
  // request has a status, while a rejected call has nothing but a reason.
  json integrate(const json& digest, const std::string& target = "main") {
    return call("zorva_local_plan_worktree_integrate", {{"planId", kPlan},
                                                        {"planWorktreeId", kPwt},
                                                        {"targetBranch", target},
                                                        {"preflightDigest", digest},
                                                        {"confirm", true}})
        .value;
  }
  json remove(const json& digest, bool confirm = true) {
    return call("zorva_local_plan_worktree_remove",
                {{"planId", kPlan}, {"planWorktreeId", kPwt}, {"preflightDigest", digest}, {"confirm", confirm}})
        .value;
  }
  // Available integration preflight against main; its digest.
  std::string integrate_digest() {
    // A missing digest becomes an empty string, so a preflight that was not available fails on the
    // line above and does not throw on the conversion.
    auto p = preflight("integrate", "main");
    EXPECT_EQ(p["available"], true) << p.dump();
    return p["preflightDigest"].is_string() ? p["preflightDigest"].get<std::string>() : "";
  }

  zorva_test::TempDir dir_;
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::unique_ptr<larkel_test::RepoBuilder> repo_;
  std::string baseline_;
  wc::PlanWorktreePhysical physical_;
};

// A null pointer stands for no reason and becomes a JSON null, as the commands report it. Both
// arms are wrapped in json so that the conditional has a single type.
json action(bool available, const char* reason) {
  return {{"available", available}, {"reason", reason ? json(reason) : json(nullptr)}};
}

// ---------------------------------------------------------------------------
// Status.

TEST_F(PlanActions, StatusTable) {
  // What a ready, settled and idle plan offers. Integration and removal are never simply available
  // in a status: the first asks for a preflight, the second for an explicit intent.
  const auto ready_settled = [] {
    return json{{"openFolder", action(true, nullptr)},
                {"integrate", action(false, "plan_worktree_preflight_required")},
                {"archive", action(true, nullptr)},
                {"remove", action(false, "plan_worktree_removal_requires_explicit_intent")}};
  };
  settle_lane();
  json s = status();
  // The dumps are compared, not the values, which is stricter: json treats 1 and 1.0 as equal, but
  // their text differs. The order of the keys does not matter, since this json type keeps them
  // sorted.
  EXPECT_EQ(s.dump(), json({{"schemaVersion", 1},
                            {"planId", kPlan},
                            {"planWorktreeId", kPwt},
                            {"label", "Plan"},
                            {"branch", kBranch},
                            {"baseRef", physical_.base_ref},
                            {"state", "ready"},
                            {"changeCounts", {{"modified", 0}, {"added", 0}, {"deleted", 0}, {"untracked", 0}}},
                            {"actions", ready_settled()},
                            {"safeMessage", nullptr}})
                          .dump());

  // A live lane of this plan blocks every action but the folder.
  state_->lock()->active_lane = le::ActiveLane{};
  // The guard returned by lock() is a temporary and is released at the end of each statement. Held
  // in a variable it would still be locked when status() runs its command.
  state_->lock()->active_lane->binding.planId = kPlan;
  s = status();
  for (const char* a : {"integrate", "archive", "remove"}) {
    EXPECT_EQ(s["actions"][a], action(false, "plan_worktree_live_settlement_required")) << a;
  }
  EXPECT_EQ(s["actions"]["openFolder"], action(true, nullptr));
  state_->lock()->active_lane.reset();

  // An older revision's lifecycle says nothing about this one.
  settle_lane("rev-0");
  s = status();
  EXPECT_EQ(s["actions"]["archive"], action(false, "plan_worktree_settlement_unknown"));
  EXPECT_EQ(s["actions"]["remove"], action(false, "plan_worktree_settlement_unknown"));
  settle_lane("rev-1");

  // Failed and archived records, settled and idle, can still be archived.
  for (auto lifecycle : {pw::PlanWorktreeLifecycle::failed, pw::PlanWorktreeLifecycle::archived}) {
    auto r = ready_record();
    r.lifecycle = lifecycle;
    store(r);
    s = status();
    EXPECT_EQ(s["state"], pw::lifecycle_name(lifecycle));
    // The folder and the integration need a ready record, but the archive does not. The lane
    // settled for rev-1 just above is what keeps the archive available here.
    EXPECT_EQ(s["actions"]["openFolder"], action(false, "plan_worktree_not_ready"));
    EXPECT_EQ(s["actions"]["integrate"], action(false, "plan_worktree_not_ready"));
    EXPECT_EQ(s["actions"]["archive"], action(true, nullptr));
  }
  store(ready_record());

  // A pending create intent holds the archive, not the removal's reason.
  begin(Kind::create_physical);
  s = status();
  EXPECT_EQ(s["actions"]["archive"], action(false, "plan_worktree_intent_pending"));
  EXPECT_EQ(s["actions"]["integrate"], action(false, "plan_worktree_intent_pending"));
  EXPECT_EQ(s["actions"]["remove"], action(false, "plan_worktree_removal_requires_explicit_intent"));
  {
    // The block ends the guard's life before the next command. The intent has to be settled, or it
    // would go on holding the archive and the integration in the cases below.
    auto guard = state_->lock();
    ASSERT_TRUE(
        pw::settle_intent(*guard->custodian, scope(), Kind::create_physical, State::applied, std::nullopt, kNow));
  }

  // No recorded branch: a detached worktree shows none, counts are read.
  auto unbranched = ready_record();
  unbranched.physical.branch.reset();
  store(unbranched);
  // With the recorded branch cleared and HEAD detached there is no source left for a name, so null
  // is expected. Checking the branch out again gives the status a live name while the record still
  // has none.
  plan_branch().git({"checkout", "-q", "--detach"});
  write_whole_file(worktree() / "new.txt", "x\n");
  s = status();
  EXPECT_EQ(s["branch"], nullptr);
  EXPECT_EQ(s["changeCounts"], json({{"modified", 0}, {"added", 0}, {"deleted", 0}, {"untracked", 1}}));
  plan_branch().git({"checkout", "-q", kBranch});
  s = status();
  EXPECT_EQ(s["branch"], kBranch);  // the live branch fills a missing one
  fs::remove(worktree() / "new.txt");
  store(ready_record());

  // A deleted folder: no counts, the recorded branch.
  const fs::path moved = dir_.path() / "moved";
  // The folder is renamed rather than deleted so that it can be put back. The open action stays
  // available although the folder is gone, because the status judges that action by the record;
  // only the counts need the folder.
  fs::rename(worktree(), moved);
  s = status();
  EXPECT_EQ(s["changeCounts"], nullptr);
  EXPECT_EQ(s["branch"], kBranch);
  EXPECT_EQ(s["actions"]["openFolder"], action(true, nullptr));
  fs::rename(moved, worktree());

  // 256 bytes are a plan id; 257 fail before the lock is taken.
  state_->lock()->custodian->in_use_mark().store(true);
  // With the store marked as in use, a request that reaches it fails closed. The id of 257 bytes
  // gets the invalid answer all the same, so its length is checked earlier, while the one of 256
  // bytes passes that check and meets the busy store. Once the mark is cleared, the same id is
  // merely unknown.
  auto long_id = call("zorva_local_plan_worktree_status", {{"planId", std::string(257, 'p')}});
  EXPECT_EQ(long_id.value, json({{"reason", "plan_worktree_invalid"}}));
  auto held = call("zorva_local_plan_worktree_status", {{"planId", std::string(256, 'p')}});
  EXPECT_EQ(held.value, json({{"reason", "fail_closed:encrypted_local_store_unavailable"}}));
  state_->lock()->custodian->in_use_mark().store(false);
  EXPECT_EQ(call("zorva_local_plan_worktree_status", {{"planId", std::string(256, 'p')}}).value,
            json({{"reason", "plan_worktree_not_bound"}}));
}

// A step a crash interrupted never sticks: the first locked step settles it.
TEST_F(PlanActions, InterruptedStepsAreSettledByTheNextLookAtTheRecord) {
  settle_lane();
  begin(Kind::integrate);
  auto integrating = ready_record();
  integrating.lifecycle = pw::PlanWorktreeLifecycle::integrating;
  // A crash in the middle of an integration leaves both halves behind: a pending intent and a
  // record that says integrating. Asking for the status must repair the two together, so this read
  // also writes.
  store(integrating);
  EXPECT_EQ(status()["state"], "ready") << status().dump();
  EXPECT_EQ(intent(Kind::integrate)->state, State::failed);
  EXPECT_EQ(intent(Kind::integrate)->reason, "plan_worktree_integration_interrupted");
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::ready);

  // An interrupted archive is settled the other way round from an integration: it is carried
  // through, so the intent becomes applied and the record archived, where the integration was
  // marked failed and the record went back to ready. Here a preflight triggers it, not a status.
  begin(Kind::archive);
  auto p = preflight("remove");
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::archived);
  EXPECT_EQ(intent(Kind::archive)->state, State::applied);
  // An archived worktree is removed from the record, showing its counts.
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["sourceCommit"], baseline_);
  EXPECT_EQ(p["changeCounts"], json({{"modified", 0}, {"added", 0}, {"deleted", 0}, {"untracked", 0}}));
}

// ---------------------------------------------------------------------------
// Preflight.

const std::string a(40, 'a'), b(40, 'b');

TEST(PlanWorktreePreflightDigest, FramesEveryFactApart) {
  const std::string id = kPwt;
  const pw::PlanWorktreeChangeCountsV1 zero{};
  using A = pw::PlanWorktreePreflightAction;
  // Fixes the id, the action, the source commit and the conflict flag, so each comparison below
  // varies just one of the other facts. value() throws if the digest is refused, so two refusals
  // cannot pass as equal digests.
  const auto d = [&](std::uint32_t ahead, std::uint32_t behind, std::optional<pw::PlanWorktreeChangeCountsV1> counts,
                     std::optional<std::string_view> target,
                     std::optional<std::string_view> head = std::string_view(b)) {
    return pw::preflight_digest(id, A::integrate, a, target, head, counts, ahead, behind, false).value();
  };
  // The same two numbers in swapped places must hash differently, so a branch 2 ahead and 1 behind
  // is not taken for one 1 ahead and 2 behind.
  EXPECT_NE(d(2, 1, zero, "main"), d(1, 2, zero, "main"));
  // Counts of zero and no counts at all are different facts: a worktree known to be clean must not
  // share a digest with one whose changes were not read.
  EXPECT_NE(d(0, 0, zero, "main"), d(0, 0, std::nullopt, "main"));
  EXPECT_EQ(d(0, 0, zero, std::nullopt), d(0, 0, zero, ""));  // missing and empty target hash alike
  EXPECT_NE(d(0, 0, zero, "main"), d(0, 0, zero, "mai"));
  EXPECT_NE(pw::preflight_digest(id, A::integrate, a, {}, {}, {}, 0, 0, false),
            pw::preflight_digest(id, A::integrate, a, {}, {}, {}, 0, 0, true));
  EXPECT_NE(pw::preflight_digest(id, A::integrate, a, {}, {}, {}, 0, 0, false),
            pw::preflight_digest(id, A::remove, a, {}, {}, {}, 0, 0, false));

  // The exact bytes, built by hand.
  std::string input = "zorva-plan-worktree.preflight.v1";
  // Puts the length in front of the text as eight bytes, highest byte first. The id has 36
  // characters, so it is preceded by seven zero bytes and 0x24. The length keeps neighbouring
  // fields from running into each other: "ab" then "c" differs from "a" then "bc".
  const auto framed = [&](std::string_view s) {
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
    input.append(s);
  };
  framed(id);
  framed("remove");
  framed(a);
  // A missing target and a missing head are each framed as an empty text, which adds eight zero
  // bytes and nothing else.
  framed("");
  framed("");
  input.append(std::string(9, '\0'));  // ahead, behind, no conflict
  // Marks that counts follow. The length is passed along here and below because the data holds
  // zero bytes, and a plain C string would end at the first of them.
  input.append("\x01", 1);
  // The four counts 1, 0, 0 and 2 as four bytes each, highest byte first, which makes 16 bytes.
  input.append(std::string("\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x02", 16));
  EXPECT_EQ(pw::preflight_digest(id, A::remove, a, {}, {}, pw::PlanWorktreeChangeCountsV1{1, 0, 0, 2}, 0, 0, false),
            "sha256:" + base::sha256_hex(input));

  // Malformed facts hash nothing.
  EXPECT_FALSE(pw::preflight_digest(id, A::remove, std::string(40, 'A'), {}, {}, {}, 0, 0, false));
  // Commit ids must be full lowercase hex: the forty capitals above and the three characters here
  // are both turned down, as is the worktree id with capitals below.
  EXPECT_FALSE(pw::preflight_digest(id, A::remove, a, {}, std::string_view("abc"), {}, 0, 0, false));
  EXPECT_FALSE(pw::preflight_digest("pwt_" + std::string(32, 'A'), A::remove, a, {}, {}, {}, 0, 0, false));
}

// The other preflight reasons, in order, and its digest over a real
// repository run through zorva-harness (plan_worktree_harness_test.cpp); a
// live lane is only ever set in process.
TEST_F(PlanActions, IntegratePreflightWaitsForALiveLane) {
  settle_lane();
  plan_branch().commit("p.txt", "p\n", "plan");
  state_->lock()->active_lane = le::ActiveLane{};
  state_->lock()->active_lane->binding.planId = kPlan;
  auto p = preflight("integrate", "main");
  EXPECT_EQ(p["reason"], "plan_worktree_live_settlement_required");
  // Without a digest there is nothing to send to the integration, so an unavailable preflight
  // cannot be acted on by mistake.
  EXPECT_EQ(p["preflightDigest"], nullptr);
  state_->lock()->active_lane.reset();
  EXPECT_EQ(preflight("integrate", "main")["available"], true);
}

TEST_F(PlanActions, RemovePreflightJudgesTheLiveWorktree) {
  settle_lane();
  // One untracked file is enough to make the worktree dirty, because removing the folder would
  // lose it.
  write_whole_file(worktree() / "u.txt", "u\n");
  auto p = preflight("remove");
  EXPECT_EQ(p["reason"], "plan_worktree_dirty_removal_refused");
  EXPECT_EQ(p["changeCounts"], json({{"modified", 0}, {"added", 0}, {"deleted", 0}, {"untracked", 1}}));
  EXPECT_EQ(p["sourceCommit"], baseline_);
  fs::remove(worktree() / "u.txt");
  p = preflight("remove");
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["targetBranch"], nullptr);
  // Removal does not need a target, but one that is given is echoed and hashed, so the two digests
  // differ although the worktree is the same.
  auto with_target = preflight("remove", "main");
  EXPECT_EQ(with_target["targetBranch"], "main");
  EXPECT_NE(with_target["preflightDigest"], p["preflightDigest"]);
}

// ---------------------------------------------------------------------------
// Integration.

TEST_F(PlanActions, IntegrationRefusesWhatChangedSinceThePreflight) {
  settle_lane();
  plan_branch().commit("p.txt", "p\n", "plan");
  std::string digest = integrate_digest();
  std::string upper = digest;
  // toupper needs a value in the range of unsigned char, hence the inner cast. The loop also turns
  // the prefix into capitals, so its seven characters are put back and only the hex part differs
  // from the real digest.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "sha256:");

  // A stale request is refused but still carries the worktree, so the caller can show the present
  // state without asking again.
  const auto stale = [&](const json& reply) {
    EXPECT_EQ(reply["status"], "refused") << reply.dump();
    EXPECT_EQ(reply["reason"], "plan_worktree_preflight_stale");
    EXPECT_TRUE(reply["worktree"].is_object());
  };
  stale(integrate(upper));
  // The new branch starts at the commit main is on, so the target's name is the only fact that
  // differs from the preflight.
  repo_->git({"branch", "develop"});
  stale(integrate(digest, "develop"));
  write_whole_file(worktree() / "new.txt", "n\n");
  stale(integrate(digest));
  // The file has to go before the next case, so that the commit on main is the only change since
  // the preflight.
  fs::remove(worktree() / "new.txt");
  repo_->commit("m.txt", "m\n", "target moves");
  stale(integrate(digest));
  EXPECT_FALSE(intent(Kind::integrate)) << "a refused request writes nothing";

  // confirm and identifiers come first.
  auto unconfirmed = call("zorva_local_plan_worktree_integrate", {{"planId", kPlan},
                                                                  {"planWorktreeId", kPwt},
                                                                  {"targetBranch", "main"},
                                                                  {"preflightDigest", digest},
                                                                  {"confirm", false}});
  EXPECT_EQ(unconfirmed.value, json({{"reason", "plan_worktree_confirmation_required"}}));
}

TEST_F(PlanActions, IntegrationLeavesOutLinksAndIgnoredFiles) {
  settle_lane();
  // A link leaving the worktree and a force-added ignored file are left out.
  write_whole_file(worktree() / ".gitignore", "*.log\n");
  fs::create_symlink("/etc/hostname", worktree() / "outside");
  write_whole_file(worktree() / "kept.log", "log\n");
  // The user's checkout ignores *.log by a rule of its own, so kept.log is ignored there before
  // the plan's .gitignore arrives with the merge.
  write_whole_file(repo_->dir() / ".git" / "info" / "exclude", "*.log\n");
  write_whole_file(repo_->dir() / "kept.log", "the user's own log\n");  // ignored there, on disk
  plan_branch().git({"add", ".gitignore", "outside"});
  // The -f is needed because the .gitignore written above covers the file; a plain add would
  // refuse it.
  plan_branch().git({"add", "-f", "kept.log"});
  plan_branch().git({"commit", "-q", "-m", "plan with a link and an ignored file"});

  auto reply = integrate(integrate_digest());
  EXPECT_EQ(reply["status"], "applied") << reply.dump();
  EXPECT_EQ(reply["reason"], "plan_worktree_integration_left_out_link_and_ignored");
  EXPECT_EQ(reply["worktree"]["state"], "ready");
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::ready);
  EXPECT_EQ(intent(Kind::integrate)->state, State::applied);
  // The reply names what was left out, but the stored intent has no reason, since leaving these
  // out still counts as a full success.
  EXPECT_EQ(intent(Kind::integrate)->reason, std::nullopt);
  std::error_code ec;
  // is_symlink looks at the link itself. A check with exists would follow it and say no for a link
  // whose target is missing, even though the link had been merged.
  EXPECT_FALSE(fs::is_symlink(repo_->dir() / "outside", ec)) << "the link stayed out of the checkout";
  std::ifstream log(repo_->dir() / "kept.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "the user's own log\n");
}

TEST_F(PlanActions, AnIntegratedBranchHasNothingLeftToMerge) {
  settle_lane();
  plan_branch().commit("p.txt", "p\n", "plan");
  auto reply = integrate(integrate_digest());
  EXPECT_EQ(reply["status"], "applied") << reply.dump();
  EXPECT_EQ(reply["reason"], nullptr);
  auto p = preflight("integrate", "main");
  // The preflight may give no digest once everything is merged, and the command is then sent an
  // empty string instead of null. The expected reason is the same with or without a digest.
  auto again = integrate(p["preflightDigest"].is_string() ? p["preflightDigest"] : json(""));
  EXPECT_EQ(again["reason"], "plan_worktree_nothing_to_merge") << again.dump() << p.dump();
}

TEST_F(PlanActions, IntegrationMergePreflightAndApplyRefusals) {
  settle_lane();
  // The plan changes the middle line of c.txt from two to plan. A later commit on main changes the
  // same line to main, which no merge can settle by itself.
  plan_branch().commit("c.txt", "one\nplan\nthree\n", "plan edit");

  // A rebase in progress in the checkout.
  std::string digest = integrate_digest();
  // Git keeps this folder for as long as a rebase is stopped, so an empty one is enough to look
  // like a rebase in progress. The digest is still good afterwards, because the refusal changes
  // nothing it covers, and it is used again in the next cases.
  const fs::path rebase = repo_->dir() / ".git" / "rebase-merge";
  fs::create_directories(rebase);
  EXPECT_EQ(integrate(digest)["reason"], "plan_worktree_operation_in_progress");
  fs::remove_all(rebase);

  // HEAD detached at the same commit after the preflight.
  repo_->git({"checkout", "-q", "--detach"});
  // The commit is the one the preflight saw, so comparing commits would find no difference. The
  // refusal comes from the checkout not being on the target branch.
  EXPECT_EQ(integrate(digest)["reason"], "plan_worktree_target_not_checked_out");
  repo_->git({"checkout", "-q", "main"});

  // A session holds the checkout: rejected, nothing written.
  const auto before = stored();
  platform::process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto child = platform::process::spawn(sleeper);
  ASSERT_TRUE(child);
  // The session gets a real running child, which is moved into it. The lock is released at the end
  // of the statement, before integrate() needs it.
  state_->lock()->local_sessions.live().emplace(broker::session::LocalHostSession{"held", {}, std::move(*child)});
  EXPECT_EQ(integrate(digest), json({{"reason", "plan_worktree_root_held"}}));
  state_->lock()->local_sessions.live().reset();
  // This reply has only a reason and no status, unlike the refusals around it. Comparing the whole
  // record, not just its lifecycle, shows that not even a timestamp was changed.
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(intent(Kind::integrate));

  // A conflict: the intent fails, the record stays ready.
  repo_->commit("c.txt", "one\nmain\nthree\n", "conflicting");
  // The digest of a preflight that cannot be available: made as the
  // preflight would have made it with the conflict flag clear, so only the
  // merge finds the conflict.
  auto p = preflight("integrate", "main");
  // Fatal, because the digest below is put together from this preflight's fields and they must
  // describe the conflict.
  ASSERT_EQ(p["reason"], "plan_worktree_integration_conflict");
  auto reply = integrate(pw::preflight_digest(kPwt, pw::PlanWorktreePreflightAction::integrate,
                                              p["sourceCommit"].get<std::string>(), std::string_view("main"),
                                              p["targetHead"].get<std::string>(), pw::PlanWorktreeChangeCountsV1{},
                                              p["ahead"], p["behind"], true)
                             .value());
  EXPECT_EQ(reply["status"], "refused") << reply.dump();
  EXPECT_EQ(reply["reason"], "plan_worktree_integration_conflict");
  // This refusal does leave a trace, unlike the earlier ones: it was found after the intent had
  // begun, so the intent is closed as failed with the same reason. The record goes back to ready
  // and the plan can be tried again.
  EXPECT_EQ(intent(Kind::integrate)->state, State::failed);
  EXPECT_EQ(intent(Kind::integrate)->reason, "plan_worktree_integration_conflict");
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::ready);
}

// ---------------------------------------------------------------------------
// Archive and removal.

TEST_F(PlanActions, RemovalOfACleanWorktreeAndItsRefusals) {
  // The plan id is unknown and the digest is empty, yet the answer is about the confirmation, so
  // that is judged before either of them. There is no record to show, hence the null worktree.
  EXPECT_EQ(call("zorva_local_plan_worktree_remove",
                 {{"planId", "nothing"}, {"planWorktreeId", kPwt}, {"preflightDigest", ""}, {"confirm", false}})
                .value,
            json({{"schemaVersion", 1},
                  {"status", "refused"},
                  {"reason", "plan_worktree_confirmation_required"},
                  {"worktree", nullptr}}));
  settle_lane();
  const std::string digest = preflight("remove")["preflightDigest"];
  write_whole_file(worktree() / "a.txt", "edited\n");
  // The edit changes the counts that the digest covers, so the answer is stale and not dirty,
  // which is the reason a new preflight would give.
  EXPECT_EQ(remove(digest)["reason"], "plan_worktree_preflight_stale");
  repo_->git({"-C", worktree().string(), "checkout", "-q", "a.txt"});

  auto reply = remove(digest);
  EXPECT_EQ(reply, json({{"schemaVersion", 1}, {"status", "applied"}, {"reason", nullptr}, {"worktree", nullptr}}));
  EXPECT_FALSE(fs::exists(worktree()));
  // git_status gives the exit code, and rev-parse --verify exits with 0 only when the branch still
  // resolves. The removal takes away the folder alone, so the plan's commits stay reachable.
  EXPECT_EQ(repo_->git_status({"rev-parse", "--verify", "-q", kBranch}), 0) << "the branch stays";
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::archived);
  EXPECT_EQ(intent(Kind::remove_physical)->state, State::applied);
}

TEST_F(PlanActions, ArchiveThenRemoveWithTheFolderStillThere) {
  settle_lane();
  auto archived = call("zorva_local_plan_worktree_archive", {{"planId", kPlan}, {"planWorktreeId", kPwt}}).value;
  EXPECT_EQ(archived["status"], "applied") << archived.dump();
  EXPECT_EQ(archived["worktree"]["state"], "archived");
  // Archiving changes the record and leaves the folder where it is. Removal therefore remains a
  // separate step that needs its own preflight, which the rest of the test goes through.
  EXPECT_EQ(archived["worktree"]["actions"]["remove"], action(false, "plan_worktree_removal_requires_explicit_intent"));
  EXPECT_EQ(intent(Kind::archive)->state, State::applied);
  auto p = preflight("remove");
  ASSERT_EQ(p["available"], true);
  EXPECT_EQ(remove(p["preflightDigest"])["status"], "applied");
  EXPECT_FALSE(fs::exists(worktree()));
}

TEST_F(PlanActions, ACatalogRefusalThenACleanUpThenANewPreflightRemoves) {
  settle_lane();
  const std::string digest = preflight("remove")["preflightDigest"];
  repo_->git({"worktree", "lock", worktree().string()});  // git now refuses one --force
  // The lock is not among the facts the digest covers, so the request passes the comparison and
  // fails only when the catalog tries to remove the folder. By then the intent has begun, so it
  // ends as failed while the record stays ready.
  auto refused = remove(digest);
  EXPECT_EQ(refused["status"], "refused");
  EXPECT_EQ(refused["reason"], "plan_worktree_preserved_partial");
  EXPECT_EQ(intent(Kind::remove_physical)->state, State::failed);
  EXPECT_EQ(stored().lifecycle, pw::PlanWorktreeLifecycle::ready);

  repo_->git({"worktree", "unlock", worktree().string()});
  // A failed removal does not block the next one, but it needs a new preflight and the digest that
  // comes with it.
  auto p = preflight("remove");  // continuing: the baseline, with the counts
  ASSERT_EQ(p["available"], true);
  EXPECT_EQ(p["sourceCommit"], baseline_);
  EXPECT_EQ(remove(p["preflightDigest"])["status"], "applied");
  EXPECT_FALSE(fs::exists(worktree()));
}

// ---------------------------------------------------------------------------
// Reveal.

class PlanReveal : public PlanActions {
 protected:
  void SetUp() override {
    PlanActions::SetUp();
    // The old PATH has to be saved before it is changed, both to build the new one and to restore
    // it in TearDown.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    const std::string fake = std::string(zorva_test::fixture_src_dir()) + "/fake-xdg-open";
    ::setenv("PATH", (fake + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_XDG_OPEN_LOG", (dir_.path() / "opened").c_str(), 1);
  }
  // The environment belongs to the whole process, so what is left set here would reach the tests
  // that run after this one.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_XDG_OPEN_LOG");
    ::unsetenv("FAKE_XDG_OPEN_MODE");
  }
  json reveal() { return call("zorva_local_plan_worktree_reveal", {{"planId", kPlan}}).value; }
  // A log that does not exist reads as an empty string, so an opener that never ran shows up as a
  // plain mismatch.
  std::string opened() {
    std::ifstream in(dir_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string old_path_;
};

TEST_F(PlanReveal, OpensTheFolderOrSaysWhyNot) {
  ::setenv("FAKE_XDG_OPEN_MODE", "0", 1);
  auto r = reveal();
  EXPECT_EQ(r["status"], "applied");
  EXPECT_EQ(r["worktree"]["planId"], kPlan);
  // The exact text also shows that the opener ran once and was given the worktree's path and
  // nothing else.
  EXPECT_EQ(opened(), worktree().string() + "\n");

  ::setenv("FAKE_XDG_OPEN_MODE", "1", 1);
  EXPECT_EQ(reveal()["reason"], "plan_worktree_reveal_failed");

  // An opener that stays counts as revealed once the wait is over (this one
  // ends by itself half a minute later, and is reaped in the background):
  // the call returns long before the opener ends.
  const fs::path slow = dir_.path() / "slow-opener";
  write_whole_file(slow / "xdg-open", "#!/bin/sh\nsleep 30\n");
  // A freshly written script is not executable, and the lookup in PATH would pass over it to the
  // next xdg-open.
  fs::permissions(slow / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (slow.string() + ":" + old_path_).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  // An empty result means that there was no error. The wait is 200 milliseconds and the script
  // sleeps for 30 seconds, so the limit of 25 seconds below leaves room for a slow machine and
  // would still catch a call that waits for the script to end.
  EXPECT_FALSE(broker::commands::reveal_in_file_manager(worktree(), std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

  fs::rename(worktree(), dir_.path() / "gone");
  r = reveal();
  // A missing folder is answered as unavailable, not as a failed reveal. The slow opener is still
  // first in PATH and would have counted as a success, so the folder must have been checked before
  // the opener was started.
  EXPECT_EQ(r["status"], "unavailable");
  EXPECT_EQ(r["reason"], "plan_worktree_not_ready");
  fs::rename(dir_.path() / "gone", worktree());
}

}  // namespace
