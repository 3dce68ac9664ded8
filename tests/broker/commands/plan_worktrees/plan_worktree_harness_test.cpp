// The plan worktree actions through zorva-harness child processes: a real
// git checkout with a worktree made by the worktree catalog in the
// harness's state folder, the plan worktree record and the plan's settled
// lane seeded through the custodian seam as preparation and a finished lane
// leave them. Every run of the installation shares one Secret Service, so a
// run killed in the middle leaves the store readable for the next.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/core/runtime_state.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/git_run_bound.hpp"
#include "harness/harness_client.hpp"
#include "harness/held_git.hpp"
#include "harness/keyring_session.hpp"
#include "harness/stepped_harness.hpp"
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
using json = nlohmann::json;

const std::string kPlanWorktreeHarnessAccount = "acct-1";
const std::string kPlanWorktreeHarnessDevice = "device_1";
const std::string kPlanWorktreeHarnessWorkspace = "ws-1";
const std::string kPlanWorktreeHarnessPlan = "plan-1";
const std::string kPlanWorktreeHarnessHandle = "repo_" + std::string(32, '0');
const std::string kPlanWorktreeHarnessPwt = "pwt_" + std::string(32, 'a');
const std::string kPlanWorktreeHarnessBranch = "tamsel/plan-" + std::string(32, 'a');
const std::string kPlanWorktreeHarnessNow = "2026-12-14T22:00:00.000Z";

using zorva_test::parsed;

using zorva_test::write_whole_file;

using zorva_test::HeldGitRun;

class PlanWorktreeViaHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(keyring_.bus_address().empty()) << "no Secret Service";
    env_ = home_.environment();
    env_["DBUS_SESSION_BUS_ADDRESS"] = keyring_.bus_address();
    // The integration's merge commit needs an identity.
    for (const char* who : {"AUTHOR", "COMMITTER"}) {
      env_[std::string("GIT_") + who + "_NAME"] = "Zorva Test";
      env_[std::string("GIT_") + who + "_EMAIL"] = "test@example.invalid";
    }
    restart();

    repo_.emplace(home_.root.path() / "repo");
    repo_->commit("a.txt", "a\n", "first");
    repo_->commit("c.txt", "one\ntwo\nthree\n", "second");
    baseline_ = repo_->head();
    const wc::WorktreeCatalog catalog(state_dir());
    wc::PlanWorktreeCreateSpec spec{repo_->dir().string(),      "proj",   "main", "Plan", "plan-a",
                                    kPlanWorktreeHarnessBranch, baseline_};
    auto created = larkel_test::run_async(catalog.create(spec));
    ASSERT_TRUE(created) << created.error().text();
    physical_ = *created;

    // Records are made by the real writers in a scratch store, then handed
    // to the harness as stored records.
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    auto built = broker::commands::build_shared_runtime_state(scratch_.path() / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    ASSERT_TRUE(built);
    seed_ = *built;
    auto guard = seed_->lock();
    ASSERT_TRUE(pw::store_record(*guard->custodian, ready_record()));
  }

  // A fresh run of the installation with `extra` in its environment; the
  // shell session, kept in memory only, is bound again.
  void restart(const platform::process::Environment& extra = {}) {
    h_.reset();
    auto env = env_;
    for (const auto& [name, value] : extra) env[name] = value;
    h_.emplace(env, std::vector<std::string>{}, zorva_test::Keyring::none);
    ASSERT_TRUE(h_->started());
    const json bound =
        call("zorva_local_shell_session_bind", {{"request",
                                                 {{"accountRef", kPlanWorktreeHarnessAccount},
                                                  {"deviceRef", kPlanWorktreeHarnessDevice},
                                                  {"planWorkspaceRef", kPlanWorktreeHarnessWorkspace}}}});
    ASSERT_EQ(bound["ok"], true) << bound;
  }

  fs::path state_dir() const { return home_.data_home() / "com.tamselzorva.app" / "state"; }
  fs::path worktree() const { return physical_.worktree_path; }
  larkel_test::RepoBuilder plan_branch() const { return larkel_test::RepoBuilder::existing(worktree()); }
  pw::PlanWorktreeScope scope() const {
    return {kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice, kPlanWorktreeHarnessHandle,
            kPlanWorktreeHarnessPlan};
  }

  pw::PlanWorktreeRecordV1 ready_record() const {
    pw::PlanWorktreeRecordV1 r;
    r.planWorktreeId = kPlanWorktreeHarnessPwt;
    r.accountRef = kPlanWorktreeHarnessAccount;
    r.deviceRef = kPlanWorktreeHarnessDevice;
    r.repositoryHandleId = kPlanWorktreeHarnessHandle;
    r.planId = kPlanWorktreeHarnessPlan;
    r.label = "Plan";
    r.lifecycle = pw::PlanWorktreeLifecycle::ready;
    r.acceptedSource.acceptedRevisionId = "rev-1";
    r.acceptedSource.planWorkspaceId = kPlanWorktreeHarnessWorkspace;
    r.acceptedSource.snapshotReference = "snap-1";
    r.acceptedSource.baselineCommit = baseline_;
    r.acceptedSource.baselineTree = std::string(40, 'b');
    r.acceptedSource.acceptedAt = kPlanWorktreeHarnessNow;
    r.physical = pw::physical_from(physical_);
    r.sourcePublication =
        pw::SourcePublicationV1{std::string(pw::kPublicationContract), "snap-1", "world-1", kPlanWorktreeHarnessNow};
    r.createdAt = r.updatedAt = kPlanWorktreeHarnessNow;
    return r;
  }

  // The scratch store's record under the key, put into the harness's store.
  void forward(const std::string& space, const std::string& key) {
    auto stored = seed_->lock()->custodian->get(space, key);
    ASSERT_TRUE(stored) << key;
    const json record = {{"contractVersion", stored->contract_version},
                         {"namespace", stored->namespace_},
                         {"key", stored->key},
                         {"ciphertextBase64", stored->ciphertext_base64},
                         {"contentHash", stored->content_hash},
                         {"updatedAt", stored->updated_at},
                         {"revision", stored->revision}};
    ASSERT_TRUE(h_->send({{"custodianPut", record}}));
    ASSERT_EQ(h_->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  void forward_record() { forward("workspace", pw::record_key(scope())); }

  // The plan's last lane, ended with its clean-up done.
  void settle_lane() {
    le::ZorvaLocalExecutionBindingV1 b;
    b.accountId = kPlanWorktreeHarnessAccount;
    b.deviceId = kPlanWorktreeHarnessDevice;
    b.planId = kPlanWorktreeHarnessPlan;
    b.acceptedRevisionId = "rev-1";
    b.planWorkspaceId = kPlanWorktreeHarnessWorkspace;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = kPlanWorktreeHarnessHandle;
    b.directConversationId = "conv-1";
    b.localRuntimeReleaseId = "rel-1";
    b.draftFingerprint = "sha256:" + std::string(64, 'a');
    auto started = le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix),
                                             1000, std::string(le::kEmptyEvidenceDigest));
    ASSERT_TRUE(started);
    auto ended = *started;
    ended.receiptId = *le::mint_hex_id(le::kReceiptPrefix);
    ended.kind = le::LocalExecutionKind::completed;
    ended.sequence = 1;
    ended.predecessorReceiptId = started->receiptId;
    ended.cleanupComplete = true;
    {
      auto guard = seed_->lock();
      ASSERT_TRUE(le::retain_workspace_lifecycle_receipt(*guard->custodian, kPlanWorktreeHarnessAccount,
                                                         kPlanWorktreeHarnessDevice, b, *started,
                                                         kPlanWorktreeHarnessNow));
      ASSERT_TRUE(le::retain_workspace_lifecycle_receipt(*guard->custodian, kPlanWorktreeHarnessAccount,
                                                         kPlanWorktreeHarnessDevice, b, ended,
                                                         kPlanWorktreeHarnessNow));
    }
    forward("account", le::workspace_lifecycle_store_key(kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                                         kPlanWorktreeHarnessHandle, kPlanWorktreeHarnessWorkspace)
                           .value());
  }

  // Another plan of the workspace, with a worktree of its own made from the
  // checkout's head, recorded ready and handed to the harness.
  struct Plan {
    std::string id;
    std::string worktree_id;
    wc::PlanWorktreePhysical physical;
  };
  std::optional<Plan> add_plan(int n) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", n);
    Plan plan{"plan-k" + std::to_string(n), "pwt_" + std::string(hex), {}};
    const wc::WorktreeCatalog catalog(state_dir());
    wc::PlanWorktreeCreateSpec spec{
        repo_->dir().string(), "proj", "main", "Plan", "plan-" + std::string(hex), "tamsel/plan-" + std::string(hex),
        repo_->head()};
    auto created = larkel_test::run_async(catalog.create(spec));
    if (!created) {
      ADD_FAILURE() << created.error().text();
      return std::nullopt;
    }
    plan.physical = *created;
    auto r = ready_record();
    r.planId = plan.id;
    r.planWorktreeId = plan.worktree_id;
    r.acceptedSource.baselineCommit = spec.base_commit;
    r.physical = pw::physical_from(plan.physical);
    if (!pw::store_record(*seed_->lock()->custodian, r)) {
      ADD_FAILURE() << "cannot store the record of " << plan.id;
      return std::nullopt;
    }
    forward("workspace", pw::record_key({kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                         kPlanWorktreeHarnessHandle, plan.id}));
    return plan;
  }

  // The harness's stored document under the key, if any.
  std::optional<std::string> stored(const std::string& space, const std::string& key) {
    if (!h_->send({{"custodianGet", {{"namespace", space}, {"key", key}}}})) return std::nullopt;
    const json answer = parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return std::nullopt;
    auto bytes = broker::custodian::decode_base64(answer["record"]["ciphertextBase64"].get<std::string>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::optional<pw::PlanWorktreeRecordV1> record_of(const std::string& plan) {
    auto text = stored("workspace", pw::record_key({kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                                    kPlanWorktreeHarnessHandle, plan}));
    if (!text) return std::nullopt;
    auto read = pw::read_record_document(*text);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // Writes the harness's record of `plan` again, its JSON changed by
  // `change`, as another writer would have: true once stored.
  template <class F>
  bool rewrite_record(const std::string& plan, F change) {
    const std::string key =
        pw::record_key({kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice, kPlanWorktreeHarnessHandle, plan});
    if (!h_->send({{"custodianGet", {{"namespace", "workspace"}, {"key", key}}}})) return false;
    const json answer = parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return false;
    auto bytes = broker::custodian::decode_base64(answer["record"]["ciphertextBase64"].get<std::string>());
    if (!bytes) return false;
    json record = json::parse(std::string(bytes->begin(), bytes->end()));
    change(record);
    const auto replaced = broker::custodian::EncryptedStoreRecord::for_payload(
        "workspace", key, record.dump(), answer["record"]["revision"].get<std::uint64_t>() + 1);
    if (!h_->send({{"custodianPut", json::parse(replaced.to_json())}})) return false;
    return h_->wait_for(R"({"seam")") == R"({"seam":"ok"})";
  }
  void expect_nothing_pending(const std::string& plan) {
    for (const auto kind : pw::kIntentKinds) {
      const auto text = stored("workspace", pw::intent_key({kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                                            kPlanWorktreeHarnessHandle, plan},
                                                           kind));
      if (!text) continue;
      const auto intent = pw::read_intent_document(*text);
      ASSERT_TRUE(intent) << pw::intent_kind_name(kind);
      EXPECT_NE(intent->state, pw::PlanWorktreeIntentState::pending) << pw::intent_kind_name(kind);
    }
  }

  json call(const std::string& cmd, const json& args) { return parsed(h_->settled(cmd, args)); }

  // The reply of an action on a plan worktree that another action holds.
  static json busy(const std::string& status) {
    return {{"ok", true},
            {"value",
             {{"schemaVersion", 1},
              {"status", status},
              {"reason", "plan_worktree_intent_pending"},
              {"worktree", nullptr}}}};
  }
  // The settlement of a call begun with start(), once it comes.
  json settlement_of(int id) {
    const std::string line = h_->wait_for("{\"id\":" + std::to_string(id) + ",");
    const auto comma = line.find(',');
    return parsed(comma == std::string::npos ? line : "{" + line.substr(comma + 1));
  }
  json preflight(const json& args) { return call("zorva_local_plan_worktree_preflight", args); }
  json integrate_preflight(std::optional<std::string> target = "main") {
    json args = {
        {"planId", kPlanWorktreeHarnessPlan}, {"planWorktreeId", kPlanWorktreeHarnessPwt}, {"action", "integrate"}};
    if (target) args["targetBranch"] = *target;
    const json settled = preflight(args);
    EXPECT_EQ(settled["ok"], true) << settled;
    return settled["value"];
  }

  zorva_test::HarnessHome home_;
  zorva_test::KeyringSession keyring_{home_.environment()};
  platform::process::Environment env_;
  zorva_test::TempDir scratch_;
  std::optional<zorva_test::SteppedHarness> h_;
  std::optional<larkel_test::RepoBuilder> repo_;
  std::string baseline_;
  wc::PlanWorktreePhysical physical_;
  std::shared_ptr<broker::commands::BrokerStateMutex> seed_;
};

TEST_F(PlanWorktreeViaHarness, IntegratePreflightReasonsInOrderAndItsDigest) {
  forward_record();
  // Unsettled first: nothing else is looked at.
  EXPECT_EQ(integrate_preflight()["reason"], "plan_worktree_settlement_unknown");
  settle_lane();
  // An empty target names no branch.
  EXPECT_EQ(integrate_preflight("")["reason"], "plan_worktree_not_ready");

  plan_branch().commit("c.txt", "one\nplan\nthree\n", "plan edit");
  json p = integrate_preflight(std::nullopt);  // the catalog's recorded default branch
  ASSERT_EQ(p["available"], true) << p;
  EXPECT_EQ(p.size(), 14u);
  EXPECT_EQ(p["targetBranch"], "main");
  EXPECT_EQ(p["ahead"], 1);
  EXPECT_EQ(p["behind"], 0);
  EXPECT_EQ(p["targetHead"], repo_->head());
  EXPECT_EQ(p["sourceCommit"], plan_branch().head());
  const std::string digest = p["preflightDigest"];
  EXPECT_EQ(integrate_preflight()["preflightDigest"], digest) << "nothing changed: the same digest";

  // Uncommitted files in the plan worktree change the counts and the digest.
  write_whole_file(worktree() / "scratch.txt", "x\n");
  EXPECT_NE(integrate_preflight()["preflightDigest"], digest);
  fs::remove(worktree() / "scratch.txt");

  // A new commit on the target: head, behind and digest move.
  repo_->commit("d.txt", "d\n", "target moves");
  p = integrate_preflight();
  EXPECT_EQ(p["behind"], 1);
  ASSERT_TRUE(p["preflightDigest"].is_string()) << p;
  EXPECT_NE(p["preflightDigest"], digest);

  // Each reason in order: a conflict comes before a dirty root, which comes
  // before another checked-out branch, and a missing folder comes first.
  repo_->commit("c.txt", "one\nmain\nthree\n", "conflicting");
  write_whole_file(repo_->dir() / "c.txt", "dirty\n");
  p = integrate_preflight();
  EXPECT_EQ(p["reason"], "plan_worktree_integration_conflict");
  EXPECT_EQ(p["preflightDigest"], nullptr);
  EXPECT_TRUE(p["sourceCommit"].is_string() && p["targetHead"].is_string() && p["changeCounts"].is_object()) << p;
  repo_->git({"checkout", "-q", "c.txt"});
  repo_->git({"reset", "-q", "--hard", "HEAD~1"});
  write_whole_file(repo_->dir() / "c.txt", "dirty\n");
  repo_->git({"checkout", "-q", "-b", "side"});  // the change comes along
  EXPECT_EQ(integrate_preflight()["reason"], "plan_worktree_target_dirty");
  repo_->git({"checkout", "-q", "c.txt"});
  EXPECT_EQ(integrate_preflight()["reason"], "plan_worktree_target_not_checked_out");
  repo_->git({"checkout", "-q", "main"});
  const fs::path moved = home_.root.path() / "moved";
  fs::rename(worktree(), moved);
  EXPECT_EQ(integrate_preflight()["reason"], "plan_worktree_not_ready");
  fs::rename(moved, worktree());
  EXPECT_EQ(integrate_preflight()["available"], true);

  // Rejections: another plan worktree, an upper-case identifier.
  EXPECT_EQ(preflight({{"planId", kPlanWorktreeHarnessPlan},
                       {"planWorktreeId", "pwt_" + std::string(32, 'b')},
                       {"action", "remove"}}),
            json({{"ok", false}, {"error", {{"reason", "plan_worktree_conflict"}}}}));
  EXPECT_EQ(preflight({{"planId", kPlanWorktreeHarnessPlan},
                       {"planWorktreeId", "pwt_" + std::string(32, 'A')},
                       {"action", "remove"}}),
            json({{"ok", false}, {"error", {{"reason", "plan_worktree_invalid"}}}}));
}

// While an integration's merge runs (held open), every other command goes
// on: unrelated ones settle at once, an action on another plan worktree is
// carried out, and one on the same plan worktree is answered busy without
// taking the merge's pending intent for one a crash cut off. Once the merge
// ends, the integration finishes as usual.
TEST_F(PlanWorktreeViaHarness, AHeldMergeStallsOnlyItsOwnPlanWorktree) {
  settle_lane();
  forward_record();
  const auto other = add_plan(1);
  ASSERT_TRUE(other);
  plan_branch().commit("work.txt", "work\n", "plan work");
  const json p = integrate_preflight();
  ASSERT_EQ(p["available"], true) << p;
  const json args = {{"planId", kPlanWorktreeHarnessPlan},
                     {"planWorktreeId", kPlanWorktreeHarnessPwt},
                     {"targetBranch", "main"},
                     {"preflightDigest", p["preflightDigest"]},
                     {"confirm", true}};

  const HeldGitRun merge(scratch_.path());
  restart(merge.environment("merge"));
  const int integrating = h_->start("zorva_local_plan_worktree_integrate", args);
  ASSERT_TRUE(merge.held(*h_)) << "the merge never started";

  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, integrating));
  const json status = call("zorva_local_plan_worktree_status", {{"planId", kPlanWorktreeHarnessPlan}});
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["state"], "integrating") << "the merge at work is not an interrupted one";
  EXPECT_EQ(call("zorva_local_plan_worktree_integrate", args), busy("unavailable"));
  const json archived =
      call("zorva_local_plan_worktree_archive", {{"planId", other->id}, {"planWorktreeId", other->worktree_id}});
  EXPECT_EQ(archived["value"]["status"], "applied") << archived;

  merge.let_go();
  const json done = settlement_of(integrating);
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["value"]["status"], "applied") << done;
  EXPECT_EQ(done["value"]["reason"], nullptr) << done;
  expect_nothing_pending(kPlanWorktreeHarnessPlan);
  const auto record = record_of(kPlanWorktreeHarnessPlan);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycle::ready);
  const auto intent = stored("workspace", pw::intent_key(scope(), pw::PlanWorktreeIntentKind::integrate));
  ASSERT_TRUE(intent);
  EXPECT_EQ(pw::read_intent_document(*intent)->state, pw::PlanWorktreeIntentState::applied);
  EXPECT_TRUE(fs::exists(repo_->dir() / "work.txt"));
}

// The same for a removal held in `git worktree remove`: a second removal,
// an archive and an integration of that plan worktree are answered busy;
// the held one ends with the folder gone and the record archived.
TEST_F(PlanWorktreeViaHarness, AHeldRemovalStallsOnlyItsOwnPlanWorktree) {
  settle_lane();
  forward_record();
  plan_branch().commit("work.txt", "work\n", "plan work");  // something to integrate
  const json ids = {{"planId", kPlanWorktreeHarnessPlan}, {"planWorktreeId", kPlanWorktreeHarnessPwt}};
  json ask = ids;
  ask["action"] = "remove";
  const json p = preflight(ask);
  ASSERT_EQ(p["value"]["available"], true) << p;
  json args = ids;
  args["preflightDigest"] = p["value"]["preflightDigest"];
  args["confirm"] = true;
  const json p_integrate = integrate_preflight();
  ASSERT_EQ(p_integrate["available"], true) << p_integrate;

  const HeldGitRun removal(scratch_.path());
  restart(removal.environment("worktree remove"));
  const int removing = h_->start("zorva_local_plan_worktree_remove", args);
  ASSERT_TRUE(removal.held(*h_)) << "the removal never reached git";

  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, removing));
  EXPECT_EQ(call("zorva_local_plan_worktree_remove", args), busy("refused"));
  EXPECT_EQ(call("zorva_local_plan_worktree_archive", ids), busy("refused"));
  json integrate = ids;
  integrate["targetBranch"] = "main";
  integrate["preflightDigest"] = p_integrate["preflightDigest"];
  integrate["confirm"] = true;
  EXPECT_EQ(call("zorva_local_plan_worktree_integrate", integrate), busy("unavailable"));
  EXPECT_TRUE(fs::exists(worktree())) << "nothing else touched the held worktree";

  removal.let_go();
  const json done = settlement_of(removing);
  EXPECT_EQ(
      done,
      json({{"ok", true},
            {"value", {{"schemaVersion", 1}, {"status", "applied"}, {"reason", nullptr}, {"worktree", nullptr}}}}));
  EXPECT_FALSE(fs::exists(worktree()));
  expect_nothing_pending(kPlanWorktreeHarnessPlan);
  const auto record = record_of(kPlanWorktreeHarnessPlan);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycle::archived);
}

// A removal whose record another writer changed while git removed the
// worktree answers what git did (applied), as an integration does, and
// leaves the record as that writer left it.
TEST_F(PlanWorktreeViaHarness, ARemovalAnswersWhatGitDidWhenAnotherWriterChangedTheRecord) {
  settle_lane();
  forward_record();
  const json ids = {{"planId", kPlanWorktreeHarnessPlan}, {"planWorktreeId", kPlanWorktreeHarnessPwt}};
  json ask = ids;
  ask["action"] = "remove";
  const json p = preflight(ask);
  ASSERT_EQ(p["value"]["available"], true) << p;
  json args = ids;
  args["preflightDigest"] = p["value"]["preflightDigest"];
  args["confirm"] = true;

  const HeldGitRun removal(scratch_.path());
  restart(removal.environment("worktree remove"));
  const int removing = h_->start("zorva_local_plan_worktree_remove", args);
  ASSERT_TRUE(removal.held(*h_)) << "the removal never reached git";
  ASSERT_TRUE(rewrite_record(kPlanWorktreeHarnessPlan, [](json& record) { record["label"] = "Plan, renamed"; }));
  const auto changed = record_of(kPlanWorktreeHarnessPlan);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->label, "Plan, renamed");

  removal.let_go();
  EXPECT_EQ(
      settlement_of(removing),
      json({{"ok", true},
            {"value", {{"schemaVersion", 1}, {"status", "applied"}, {"reason", nullptr}, {"worktree", nullptr}}}}));
  EXPECT_FALSE(fs::exists(worktree()));
  EXPECT_EQ(record_of(kPlanWorktreeHarnessPlan), changed) << "the other writer's record was written over";
}

// Git that an action set going is carried out whatever ends the session
// while it runs (a lifecycle sweep, a set-up bind for another pair), and the
// outcome is the one of the action coming first: a merge that landed
// answers applied and its record says so (ready, intent applied, nothing
// pending, nothing "interrupted" at the next look); a removal whose folder
// went answers applied and leaves the record archived. A device revocation
// erased the records: they stay erased, and the action opens no new store
// in the erased state folder.
TEST_F(PlanWorktreeViaHarness, GitThatRanThroughASweepIsRecordedAsDone) {
  settle_lane();
  const std::string lane_key =
      le::workspace_lifecycle_store_key(kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                        kPlanWorktreeHarnessHandle, kPlanWorktreeHarnessWorkspace)
          .value();
  const json applied = {
      {"ok", true},
      {"value", {{"schemaVersion", 1}, {"status", "applied"}, {"reason", nullptr}, {"worktree", nullptr}}}};
  // What ends the session while git is held.
  const json setup_bind = {{"request", {{"accountRef", "acct-2"}, {"deviceRef", "device_2"}}}};
  const struct {
    const char* ends;  // a lifecycle event, or "setup_bind"
    bool integrate;
  } rows[] = {{"workspace_closed", true}, {"workspace_closed", false}, {"signed_out", true},
              {"signed_out", false},      {"setup_bind", true},        {"setup_bind", false},
              {"device_revoked", true},   {"device_revoked", false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ends) + (row.integrate ? ", integrate" : ", remove"));
    const bool erases = std::string(row.ends) == "device_revoked";
    const auto plan = add_plan(++n);
    ASSERT_TRUE(plan);
    forward("account", lane_key);  // a revocation erased it with the rest
    const std::string work = "work-" + std::to_string(n) + ".txt";
    larkel_test::RepoBuilder::existing(plan->physical.worktree_path).commit(work, "w\n", "plan work");
    const json ids = {{"planId", plan->id}, {"planWorktreeId", plan->worktree_id}};
    json ask = ids;
    ask["action"] = row.integrate ? "integrate" : "remove";
    if (row.integrate) ask["targetBranch"] = "main";
    const json p = preflight(ask);
    ASSERT_EQ(p["value"]["available"], true) << p;
    json args = ids;
    args["preflightDigest"] = p["value"]["preflightDigest"];
    args["confirm"] = true;
    if (row.integrate) args["targetBranch"] = "main";

    const zorva_test::TempDir folder;
    const HeldGitRun git(folder.path());
    restart(git.environment(row.integrate ? "merge" : "worktree remove"));
    const int acting =
        h_->start(row.integrate ? "zorva_local_plan_worktree_integrate" : "zorva_local_plan_worktree_remove", args);
    ASSERT_TRUE(git.held(*h_)) << "the action never reached git";
    const json ended = std::string(row.ends) == "setup_bind"
                           ? call("zorva_local_repository_setup_bind", setup_bind)
                           : call("zorva_local_shell_lifecycle", {{"event", row.ends}});
    ASSERT_EQ(ended["ok"], true) << ended;
    git.let_go();
    const json done = settlement_of(acting);
    if (row.integrate) {
      ASSERT_EQ(done["ok"], true) << done;
      EXPECT_EQ(done["value"]["status"], "applied") << done;
      EXPECT_EQ(done["value"]["reason"], nullptr) << done;
      EXPECT_TRUE(fs::exists(repo_->dir() / work)) << "the merge landed";
    } else {
      EXPECT_EQ(done, applied);
      EXPECT_FALSE(fs::exists(plan->physical.worktree_path));
    }

    if (erases) {
      // Nothing the action did after git opened a store again where the
      // revocation erased it.
      std::vector<std::string> vaults;
      for (const auto& entry : fs::directory_iterator(state_dir())) {
        if (fs::exists(entry.path() / "state.vault")) {
          vaults.push_back(entry.path().filename().string());
        }
      }
      EXPECT_EQ(vaults, std::vector<std::string>{}) << "a store came back in the erased state folder";
    }

    restart();  // binds the shell session again
    const json status = call("zorva_local_plan_worktree_status", {{"planId", plan->id}});
    if (erases) {
      EXPECT_EQ(status, json({{"ok", false}, {"error", {{"reason", "plan_worktree_not_bound"}}}}))
          << "an erased record came back";
      EXPECT_FALSE(record_of(plan->id));
      continue;
    }
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["value"]["state"], row.integrate ? "ready" : "archived") << status;
    const pw::PlanWorktreeScope plan_scope{kPlanWorktreeHarnessAccount, kPlanWorktreeHarnessDevice,
                                           kPlanWorktreeHarnessHandle, plan->id};
    const auto kind =
        row.integrate ? pw::PlanWorktreeIntentKind::integrate : pw::PlanWorktreeIntentKind::remove_physical;
    const auto intent = stored("workspace", pw::intent_key(plan_scope, kind));
    ASSERT_TRUE(intent);
    const auto read = pw::read_intent_document(*intent);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, pw::PlanWorktreeIntentState::applied);
    EXPECT_EQ(read->reason, std::nullopt);
    expect_nothing_pending(plan->id);
    const auto record = record_of(plan->id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lifecycle,
              row.integrate ? pw::PlanWorktreeLifecycle::ready : pw::PlanWorktreeLifecycle::archived);
  }
}

// A named pipe where git reads exclude or attribute rules or the object
// folders it borrows from (an agent working in the plan worktree can make
// one) holds neither the plan worktree's status nor an integration: git is
// never started on it, each call settles, and no git is left behind.
TEST_F(PlanWorktreeViaHarness, PipesWhereGitReadsRulesOrObjectsHoldNoCall) {
  settle_lane();
  forward_record();
  plan_branch().commit("work.txt", "work\n", "plan work");
  const json ready = integrate_preflight();
  ASSERT_EQ(ready["available"], true) << ready;
  const json integrate = {{"planId", kPlanWorktreeHarnessPlan},
                          {"planWorktreeId", kPlanWorktreeHarnessPwt},
                          {"targetBranch", "main"},
                          {"preflightDigest", ready["preflightDigest"]},
                          {"confirm", true}};
  const json unarmed = call("zorva_local_plan_worktree_status", {{"planId", kPlanWorktreeHarnessPlan}});
  ASSERT_EQ(unarmed["ok"], true) << unarmed;
  ASSERT_TRUE(unarmed["value"]["changeCounts"].is_object()) << unarmed;

  const std::vector<std::pair<const char*, fs::path>> pipes = {
      {"the plan worktree's .gitignore", worktree() / ".gitignore"},
      {"the plan worktree's .gitattributes", worktree() / ".gitattributes"},
      {"the checkout's info/exclude", repo_->dir() / ".git" / "info" / "exclude"},
      {"the checkout's objects/info/alternates", repo_->dir() / ".git" / "objects" / "info" / "alternates"},
  };
  for (const auto& [name, pipe] : pipes) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(pipe, ec);
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;

    const json status = call("zorva_local_plan_worktree_status", {{"planId", kPlanWorktreeHarnessPlan}});
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["value"]["changeCounts"], nullptr) << "the counts are git's, which was not run";
    const json p = integrate_preflight();
    EXPECT_EQ(p["available"], false) << p;
    EXPECT_EQ(p["reason"], "plan_worktree_state_unreadable") << p;
    EXPECT_EQ(call("zorva_local_plan_worktree_integrate", integrate),
              json({{"ok", false}, {"error", {{"reason", "plan_worktree_git_untrusted"}}}}));
    EXPECT_EQ(zorva_test::git_processes_end_below(home_.root.path()), std::vector<pid_t>{});

    fs::remove(pipe);
  }
  // Without the pipes the same integration goes ahead.
  const json again = call("zorva_local_plan_worktree_integrate", integrate);
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["value"]["status"], "applied") << again;
}

// A pipe deeper in the plan worktree, where no cheap look finds it, holds
// git only until the run's bound: git's process group is killed, the status
// settles without the counts, and the next status counts again.
TEST_F(PlanWorktreeViaHarness, AGitHeldDeepInTheWorktreeIsEndedAtTheBound) {
  settle_lane();
  forward_record();
  restart({{"ZORVA_HARNESS_GIT_DEADLINE_MS", "3000"}});
  write_whole_file(worktree() / "deep" / "u.txt", "untracked\n");
  const fs::path pipe = worktree() / "deep" / ".gitignore";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;

  const auto started = std::chrono::steady_clock::now();
  const json held = call("zorva_local_plan_worktree_status", {{"planId", kPlanWorktreeHarnessPlan}});
  ASSERT_EQ(held["ok"], true) << held;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "git was not held";
  EXPECT_EQ(held["value"]["changeCounts"], nullptr) << held;
  EXPECT_EQ(zorva_test::git_processes_end_below(home_.root.path()), std::vector<pid_t>{});

  fs::remove(pipe);
  const json counted = call("zorva_local_plan_worktree_status", {{"planId", kPlanWorktreeHarnessPlan}});
  ASSERT_EQ(counted["ok"], true) << counted;
  EXPECT_EQ(counted["value"]["changeCounts"]["untracked"], 1) << counted;
}

TEST_F(PlanWorktreeViaHarness, KilledAfterEachStepTheNextStatusAndActionFinish) {
  settle_lane();
  enum class Act { integrate, archive, remove };
  struct Kill {
    std::string at;
    Act act;
    platform::process::Environment env;
  };
  const auto store_write = [](int n) {
    return platform::process::Environment{
        {"ZORVA_HARNESS_CRASH_POINT", "plan_worktree_store_write:" + std::to_string(n)}};
  };
  const auto after_git = [](const std::string& words) {
    return platform::process::Environment{{"PATH", std::string(zorva_test::fake_git_dir()) + ":/usr/bin:/bin"},
                                          {"LARKEL_FAKE_GIT_DO", "run:/usr/bin/git;killparent:" + words}};
  };
  // Integration writes its intent, the record "integrating", the settled
  // intent and the record "ready" again; archive and removal write their
  // intent, the record and the settled intent.
  std::vector<Kill> kills;
  for (int n = 1; n <= 4; ++n)
    kills.push_back({"integrate, write " + std::to_string(n), Act::integrate, store_write(n)});
  kills.push_back({"git merge", Act::integrate, after_git("merge")});
  for (int n = 1; n <= 3; ++n) kills.push_back({"archive, write " + std::to_string(n), Act::archive, store_write(n)});
  for (int n = 1; n <= 3; ++n) kills.push_back({"remove, write " + std::to_string(n), Act::remove, store_write(n)});
  kills.push_back({"git worktree remove", Act::remove, after_git("worktree remove")});

  const auto action = [&](const Plan& plan, Act act) -> std::pair<std::string, json> {
    const json ids = {{"planId", plan.id}, {"planWorktreeId", plan.worktree_id}};
    if (act == Act::archive) return {"zorva_local_plan_worktree_archive", ids};
    json p = ids;
    p["action"] = act == Act::integrate ? "integrate" : "remove";
    if (act == Act::integrate) p["targetBranch"] = "main";
    const json answer = preflight(p);
    EXPECT_EQ(answer["value"]["available"], true) << answer;
    json args = ids;
    args["preflightDigest"] =
        answer["value"]["preflightDigest"].is_string() ? answer["value"]["preflightDigest"] : json("");
    args["confirm"] = true;
    if (act == Act::integrate) {
      args["targetBranch"] = "main";
      return {"zorva_local_plan_worktree_integrate", args};
    }
    return {"zorva_local_plan_worktree_remove", args};
  };

  int n = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.at);
    const auto plan = add_plan(++n);
    ASSERT_TRUE(plan);
    const std::string work = "work-" + std::to_string(n) + ".txt";
    if (kill.act == Act::integrate) {
      larkel_test::RepoBuilder::existing(plan->physical.worktree_path).commit(work, "work\n", "plan work");
    }
    const auto [command, args] = action(*plan, kill.act);
    restart(kill.env);
    EXPECT_EQ(h_->call(command, args), "") << "the run answered instead of dying";
    const auto ended = h_->ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, platform::process::ExitStatus::Kind::signaled);
    EXPECT_EQ(ended->signal_number, SIGKILL);

    restart();
    const json status = call("zorva_local_plan_worktree_status", {{"planId", plan->id}});
    EXPECT_EQ(status["ok"], true) << status;
    const auto [again, again_args] = action(*plan, kill.act);
    const json reply = call(again, again_args);
    ASSERT_EQ(reply["ok"], true) << reply;
    if (kill.act == Act::integrate && reply["value"]["status"] != "applied") {
      EXPECT_EQ(reply["value"]["reason"], "plan_worktree_nothing_to_merge") << reply;
    } else {
      EXPECT_EQ(reply["value"]["status"], "applied") << reply;
    }
    expect_nothing_pending(plan->id);
    const auto record = record_of(plan->id);
    ASSERT_TRUE(record);
    if (kill.act == Act::integrate) {
      EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycle::ready);
      EXPECT_TRUE(fs::exists(repo_->dir() / work)) << "the plan's work reached the checkout";
    } else {
      EXPECT_EQ(record->lifecycle, pw::PlanWorktreeLifecycle::archived);
    }
    if (kill.act == Act::remove) {
      EXPECT_FALSE(fs::exists(plan->physical.worktree_path));
    }
  }
}

}  // namespace
