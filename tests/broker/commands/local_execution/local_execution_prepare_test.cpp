// zorva_local_execution_prepare end to end through zorva-harness: a real
// sign-in against the control-plane double (which also admits the plans), a
// real git checkout picked through the folder dialog, acceptance records
// stored through the custodian seam, the fake agent runtime's daemon for
// knowledge sources and the scripted stand-in sidecar host for captured ones.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/control_plane_double.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"
#include "harness/held_git.hpp"
#include "harness/keyring_session.hpp"
#include "harness/sign_in_steps.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "platform/http.hpp"
#include "support/repo_builder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
namespace pw = broker::plan_worktree;
namespace le = broker::local_execution;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kLocalExecutionPrepareCompany = "co_1";
constexpr const char* kWorkspace = "pw_1";
// The three fingerprints use different letters, so a field filled from the wrong one would not
// compare equal.
const std::string kLocalExecutionPrepareDraftFp = "sha256:" + std::string(64, 'd');
const std::string kLocalExecutionPrepareEvidenceFp = "sha256:" + std::string(64, 'e');
const std::string kLocalExecutionPrepareAcceptanceFp = "sha256:" + std::string(64, 'f');
const std::string kRelease = "tazlet.local-driver.v1";
const std::string kAcceptedSnapshot = "repo_sha256_" + std::string(64, 'a');
// A captured source is the snapshot its plan was accepted on.
const std::string kCapturedSnapshot = kAcceptedSnapshot;
// The bare digest, because the host's reply writes it in two forms: "sha256_" in the snapshot and
// "sha256:" in the captured inputs.
const std::string kDelta = std::string(64, 'c');

using zorva_test::parsed;
using zorva_test::refused;

// Evidence that names the commit to work from by itself, so a plan accepted on it needs no plan
// source host.
ordered_json knowledge_evidence(const std::string& commit) {
  return {{"schemaVersion", 3},
          {"basis", "knowledge"},
          {"index", {{"commitSha", commit}}},
          {"world", {{"repositorySnapshotId", kAcceptedSnapshot}, {"repositoryWorldModelId", "wm_1"}}}};
}

// Evidence without a commit. The baseline has to come from the plan source host's snapshot, so
// plans accepted on it run that host first.
ordered_json snapshot_evidence() {
  return {{"schemaVersion", 2},
          {"basis", "snapshot"},
          {"world", {{"repositorySnapshotId", kAcceptedSnapshot}, {"repositoryWorldModelId", "wm_1"}}}};
}

// The reply of a plan-source host (`flag` picks the contract) with a ready
// snapshot at `commit` and captured inputs.
std::string ready_source_line(bool materialize, const std::string& commit) {
  // The snapshot id equals the one in the acceptance evidence, and the baseline is the caller's
  // commit, so the reply describes the source that the plan was accepted on.
  const ordered_json snapshot = {{"schemaVersion", 1},
                                 {"repositorySnapshotId", kCapturedSnapshot},
                                 {"repositoryIdentityHash", "sha256_" + std::string(64, '1')},
                                 {"baselineCommitHash", commit},
                                 {"baselineTreeHash", std::string(40, '2')},
                                 {"worktreeDeltaHash", "sha256_" + kDelta},
                                 {"submoduleStateHash", nullptr},
                                 {"captureReleaseId", "worldrel_sha256_" + std::string(64, '3')}};
  // The request id is a placeholder in double braces, because the id is not known yet when the
  // reply is scripted.
  return ordered_json{{"contractVersion",
                       materialize ? "zorva-local-plan-source-materialize-host.v1" : "zorva-local-plan-source-host.v1"},
                      {"requestId", "{{requestId}}"},
                      {"status", "ready"},
                      {"snapshot", snapshot},
                      {"capturedInputs", {{"digest", "sha256:" + kDelta}, {"fileCount", 2}, {"byteCount", 10}}},
                      {"reason", nullptr}}
      .dump();
}

// An unavailable reply still has the snapshot and captured input fields, set to null, and carries
// its cause in the reason field.
std::string unavailable_materialize_line(const std::string& reason) {
  return ordered_json{{"contractVersion", "zorva-local-plan-source-materialize-host.v1"},
                      {"requestId", "{{requestId}}"},
                      {"status", "unavailable"},
                      {"snapshot", nullptr},
                      {"capturedInputs", nullptr},
                      {"reason", reason}}
      .dump();
}

// Gives git's output as it came, with the final newline, which is why the callers compare against
// text ending in "\n".
std::string git_out(const fs::path& folder, const std::vector<std::string>& args) {
  return larkel_test::RepoBuilder::existing(folder).git(args);
}

// Drives one installation through a harness process. State, keyring and checkout live outside that
// process, so a test can kill or restart it and look at what the next one finds.
class LocalExecutionPrepare : public ::testing::Test {
 protected:
  // The order matters: the opener, checkout, runtime manifest and environment must be there before
  // the process starts, the sign-in yields the device id, and the binds and the repository pick
  // need that id.
  void SetUp() override {
    double_.configure_issuer(
        {{"companies",
          json::array({{{"companyId", kLocalExecutionPrepareCompany}, {"name", "Company"}, {"role", "owner"}}})}});
    // Stands in for the browser launcher: the script writes its first argument, the address to
    // open, to a file from which the sign-in steps pick it up.
    const fs::path opener = home_.root.path() / "opener";
    { std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened_.string() << "\"\n"; }
    fs::permissions(opener, fs::perms::owner_all);
    // Resolves links in the temporary folder first, so paths compared as text later agree. The
    // last part is appended afterwards because canonical needs a path that exists.
    checkout_ = fs::canonical(home_.root.path()) / "checkout";
    larkel_test::RepoBuilder repo(checkout_);
    base_ = repo.commit("a.txt", "one\n", "first");

    fs::create_directories(home_.home() / ".tamsel" / "tools");
    // Points the application's bundled runtime at the fake one, so ensuring a daemon launches the
    // fake.
    zorva_test::FakeRuntime::write_manifest(home_.home() / ".tamsel" / "tools" / "bundled-runtime.json",
                                            zorva_test::FakeRuntime::node().string(),
                                            zorva_test::FakeRuntime::cli().string());
    auto env = home_.environment();
    env["TAMSEL_ZORVA_AUTH_ISSUER"] = double_.issuer();
    env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = double_.origin();
    env["ZORVA_HARNESS_CA_FILE"] = double_.ca_file();
    env["ZORVA_HARNESS_OPENER"] = opener.string();
    env["ZORVA_FAKE_RUNTIME_DIR"] = runtime_.script_dir().string();
    env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::FakeSidecarHost::program();
    env[host_.variable().first] = host_.variable().second;
    // Held hosts are let go by the test, however loaded the machine.
    env["ZORVA_HARNESS_HOST_DEADLINE_MS"] = "60000";
    // One Secret Service for every process of the installation: a process
    // killed in the middle leaves the vaults readable for the next.
    ASSERT_FALSE(keyring_.bus_address().empty()) << "no Secret Service";
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring_.bus_address();
    // Kept as the base for restart, which lays a test's extra variables over a copy of it.
    env_ = env;
    // The harness is told to start no keyring of its own, because the environment already names
    // the shared one.
    h_.emplace(env, std::vector<std::string>{}, zorva_test::Keyring::none);
    ASSERT_TRUE(h_->started());
    sign_in();
    ASSERT_FALSE(device_.empty());
    ASSERT_EQ(call("zorva_local_repository_setup_bind",
                   {{"request", {{"accountRef", kLocalExecutionPrepareCompany}, {"deviceRef", device_}}}})["ok"],
              true);
    // The dialog's answer is queued before the pick, which opens the dialog and would otherwise
    // find no answer.
    ASSERT_TRUE(h_->send({{"dialog", {{"path", checkout_.string()}}}}));
    const json picked = call("zorva_local_repository_pick", json::object());
    handle_ = picked["value"].value("repositoryHandleId", "");
    ASSERT_FALSE(handle_.empty()) << picked;
    bind_session();
  }

  // Binds the shell session to the workspace used in the acceptances and bindings below. The
  // binding lives only in the process, so restart has to repeat it.
  void bind_session() {
    const json bound = call(
        "zorva_local_shell_session_bind",
        {{"request",
          {{"accountRef", kLocalExecutionPrepareCompany}, {"deviceRef", device_}, {"planWorkspaceRef", kWorkspace}}}});
    ASSERT_EQ(bound["ok"], true) << bound;
  }

  // A fresh process of the same installation, with `extra` in its
  // environment; the contexts a process keeps only in memory are bound again
  // (the sign-in and the picked repository are stored).
  void restart(const platform::process::Environment& extra = {}) {
    // Ends the old process before a new one opens the same state folder.
    h_.reset();
    auto env = env_;
    // Extra values win over the base for this one process; env_ itself is unchanged, so a later
    // plain restart runs without them.
    for (const auto& [name, value] : extra) env[name] = value;
    h_.emplace(env, std::vector<std::string>{}, zorva_test::Keyring::none);
    ASSERT_TRUE(h_->started());
    ASSERT_EQ(call("zorva_local_repository_setup_bind",
                   {{"request", {{"accountRef", kLocalExecutionPrepareCompany}, {"deviceRef", device_}}}})["ok"],
              true);
    bind_session();
  }

  // Waits for the command's answer and parses it. Tests that need the command still running use
  // start on the harness instead.
  json call(const std::string& cmd, const json& args) { return parsed(h_->settled(cmd, args)); }

  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(zorva_test::sign_in_through_opener(*h_, opened_, double_.ca_file()));
    // The company has to be chosen before the session is read, because the device id taken from it
    // belongs to that company in every binding below.
    ASSERT_EQ(call("zorva_native_company_select", {{"companyId", kLocalExecutionPrepareCompany}})["ok"], true);
    device_ = call("zorva_native_auth_session", json::object())["value"].value("deviceId", "");
  }

  // Writes a store record through the harness's test seam. The content hash covers the raw
  // payload, not its base64 text.
  void put(const std::string& space, const std::string& key, const std::string& payload) {
    const json record = {{"contractVersion", "zorva-local.store.v1"},
                         {"namespace", space},
                         {"key", key},
                         {"ciphertextBase64", base::base64_encode(payload)},
                         {"contentHash", cs::fingerprint(payload)},
                         {"updatedAt", "2026-01-01T00:00:00Z"},
                         {"revision", 1}};
    ASSERT_TRUE(h_->send({{"custodianPut", record}}));
    // Waits for the seam's answer, so the next command cannot run before the record is stored.
    ASSERT_EQ(h_->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  // Gives nothing for a failed send, a missing record and undecodable content alike; callers can
  // tell only whether readable text was there.
  std::optional<std::string> get(const std::string& space, const std::string& key) {
    if (!h_->send({{"custodianGet", {{"namespace", space}, {"key", key}}}})) return std::nullopt;
    const json answer = parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return std::nullopt;
    auto bytes = base::base64_decode(answer["record"]["ciphertextBase64"].get<std::string>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // The conversation `ref` with the acceptance of `revision` under
  // `evidence`, stored as the conversation store keeps it.
  void accept(const std::string& ref, const std::string& revision, const ordered_json& evidence) {
    // Goes into both the acceptance and the binding record, so the two agree on device, repository
    // and release.
    const ordered_json placement = {
        {"kind", "local"}, {"deviceId", device_}, {"repositoryHandleId", handle_}, {"localRuntimeReleaseId", kRelease}};
    // Names the same revision, workspace and conversation as the binding record further down; the
    // prepare command matches an admitted plan to them.
    const ordered_json acceptance = {
        {"acceptedRevisionId", revision}, {"planWorkspaceId", kWorkspace},
        {"directConversationId", "dc_1"}, {"continuity", {{"deviceConversationRef", ref}, {"sourceCursor", 7}}},
        {"planningEvidence", evidence},   {"acceptanceEvidenceFingerprint", kLocalExecutionPrepareAcceptanceFp},
        {"placement", placement},         {"acceptedAt", 9}};
    const ordered_json document = {
        {"contractVersion", "zorva-product-conversation.v1"},
        {"conversationRef", ref},
        {"repositoryHandleId", handle_},
        {"cursor", 7},
        {"revision", 3},
        {"settledTurns", json::array()},
        {"draftAttachments", json::array({{{"attachmentId", "att_1"},
                                           {"sourceCursor", 7},
                                           {"draft", {{"title", "Plan"}}},
                                           {"draftFingerprint", kLocalExecutionPrepareDraftFp},
                                           {"planningEvidence", evidence},
                                           {"createdAt", 2}}})},
        {"acceptanceBinding", acceptance},
        {"updatedAt", 10}};
    // Serialised once, because the state record embeds exactly this text and both records carry
    // its fingerprint. Serialising a changed document again would break the match.
    const std::string text = document.dump();
    const ordered_json state = {{"contractVersion", "zorva-product-conversation.v1"},
                                {"conversationRef", ref},
                                {"repositoryHandleId", handle_},
                                {"sourceCursor", 7},
                                {"revision", 3},
                                {"stateCiphertextBase64", base::base64_encode(text)},
                                {"stateContentHash", cs::fingerprint(text)},
                                {"draftFingerprint", kLocalExecutionPrepareDraftFp},
                                {"planningEvidenceFingerprint", kLocalExecutionPrepareEvidenceFp},
                                {"updatedAt", "2026-01-01T00:00:00Z"}};
    // Points at one exact state of the conversation through its content hash, next to the
    // fingerprints of the draft and the evidence.
    const ordered_json binding = {{"contractVersion", "zorva-product-conversation-binding.v1"},
                                  {"conversationRef", ref},
                                  {"sourceCursor", 7},
                                  {"conversationStateContentHash", cs::fingerprint(text)},
                                  {"draftFingerprint", kLocalExecutionPrepareDraftFp},
                                  {"planningEvidenceFingerprint", kLocalExecutionPrepareEvidenceFp},
                                  {"acceptanceEvidenceFingerprint", kLocalExecutionPrepareAcceptanceFp},
                                  {"acceptedRevisionId", revision},
                                  {"planWorkspaceId", kWorkspace},
                                  {"directConversationId", "dc_1"},
                                  {"repositoryHandleId", handle_},
                                  {"placement", placement},
                                  {"acceptedAt", "2026-01-01T00:00:00Z"}};
    // State and binding go under separate keys built from company, device and conversation, so
    // accepting another conversation leaves earlier ones in place.
    put("account", cs::state_key(kLocalExecutionPrepareCompany, device_, ref), state.dump());
    put("account", cs::binding_key(kLocalExecutionPrepareCompany, device_, ref), binding.dump());
  }

  // What the control plane admits has to agree with what accept stored: workspace, conversation,
  // handle, release and draft fingerprint come from the same constants and members.
  le::ZorvaLocalExecutionBindingV1 binding_of(const std::string& plan, const std::string& revision) const {
    le::ZorvaLocalExecutionBindingV1 b;
    b.accountId = kLocalExecutionPrepareCompany;
    b.deviceId = device_;
    b.planId = plan;
    b.acceptedRevisionId = revision;
    b.planWorkspaceId = kWorkspace;
    b.repositoryConnectionId = "conn-1";
    b.repositoryHandleId = handle_;
    b.directConversationId = "dc_1";
    b.localRuntimeReleaseId = kRelease;
    b.draftFingerprint = kLocalExecutionPrepareDraftFp;
    return b;
  }
  // The control plane admits the next request with this binding.
  void admit(const std::string& plan, const std::string& revision) {
    // Scripts one answer, so each prepare that is to reach the worktree work needs an admit of its
    // own just before it.
    double_.script(
        {{"route", le::kAdmissionRoute},
         {"body",
          json{{"status", "ready"}, {"binding", json::parse(le::write_binding(binding_of(plan, revision)))}}.dump()}});
  }
  json prepare(const std::string& plan) { return call("zorva_local_execution_prepare", {{"planId", plan}}); }
  // The success reply repeats the admitted binding, so it is built from the same helper as the
  // control plane's answer.
  json admitted(const std::string& plan, const std::string& revision) {
    return {{"ok", true},
            {"value", {{"status", "ready"}, {"binding", json::parse(le::write_binding(binding_of(plan, revision)))}}}};
  }

  // Company, device, repository and plan together select a plan's documents; the record, intent
  // and predecessor keys are all derived from this scope.
  pw::PlanWorktreeScope scope(const std::string& plan) const {
    return {kLocalExecutionPrepareCompany, device_, handle_, plan};
  }
  // Reads the stored document through the seam rather than asking a command, so it shows what
  // really persisted. A missing and an unreadable record both come back empty.
  std::optional<pw::PlanWorktreeRecordV1> record(const std::string& plan) {
    auto text = get("workspace", pw::record_key(scope(plan)));
    if (!text) return std::nullopt;
    auto read = pw::read_record_document(*text);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  std::optional<pw::PlanWorktreeIntentV1> intent(const std::string& plan, pw::PlanWorktreeIntentKind kind) {
    auto text = get("workspace", pw::intent_key(scope(plan), kind));
    if (!text) return std::nullopt;
    auto read = pw::read_intent_document(*text);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  // Every intent of the plan is settled.
  void expect_nothing_pending(const std::string& plan) {
    // Goes through every kind of intent. One that was never written counts as settled, as do
    // applied and failed ones; only a pending one is an error.
    for (const auto kind : pw::kIntentKinds) {
      const auto found = intent(plan, kind);
      if (found) {
        EXPECT_NE(found->state, pw::PlanWorktreeIntentState::pending) << pw::intent_kind_name(kind);
      }
    }
  }
  // The catalog row of the record's worktree.
  std::optional<broker::worktree_catalog::WorktreeCatalog::WorkspaceRow> row(const pw::PlanWorktreeRecordV1& r) const {
    // Opens the catalog anew for each lookup, so it sees rows written by the application's
    // process.
    const broker::worktree_catalog::WorktreeCatalog catalog(state_dir());
    auto found = catalog.workspace_row(r.physical.catalogWorkspaceId.value_or(""));
    // Covers two cases: the lookup itself failed, or it worked and found no row.
    if (!found || !*found) return std::nullopt;
    return **found;
  }
  fs::path state_dir() const { return home_.data_home() / "com.tamselzorva.app" / "state"; }

  // Returns an empty string on success and the whole reply otherwise, so a failed comparison
  // prints the reason.
  std::string ensure_daemon() {
    const json reply = call("zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", handle_}}}});
    return reply["ok"] == true ? "" : reply.dump();
  }
  // Worktrees of knowledge sources are expected below the daemon's home; those of captured sources
  // go below the application's state folder.
  fs::path daemon_worktrees() const { return runtime_.script_dir() / "runtime" / "home" / "plan-worktrees"; }
  // The repository's refs and worktrees: what a git write would change.
  std::string git_state() const {
    // The listing also names the commit each worktree is on, so a moved HEAD shows up as well as a
    // new branch.
    return git_out(checkout_, {"for-each-ref"}) + git_out(checkout_, {"worktree", "list", "--porcelain"});
  }

  // What the plans' worktrees left in the repository and the catalog: the
  // "tamsel/" branches, the linked worktrees and the catalog's rows.
  struct Made {
    std::size_t branches = 0;
    std::size_t worktrees = 0;
    std::size_t rows = 0;
    // Lets a test compare all three counts at once.
    bool operator==(const Made&) const = default;
  };
  Made made() const {
    Made m;
    // Counts the lines that begin with the prefix. A last line without a newline is counted too,
    // and empty text gives 0.
    const auto lines = [](const std::string& text, const std::string& prefix) {
      std::size_t n = 0;
      std::size_t at = 0;
      while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        if (end == std::string::npos) break;
        at = end + 1;
      }
      return n;
    };
    m.branches = lines(git_out(checkout_, {"for-each-ref", "--format=%(refname)", "refs/heads/tamsel/"}), "refs/");
    // Git lists the main checkout along with the linked worktrees, so one is taken off: eleven
    // "worktree " lines mean ten linked ones.
    m.worktrees = lines(git_out(checkout_, {"worktree", "list", "--porcelain"}), "worktree ") - 1;
    // The catalog's own store, read as it is on disk.
    const fs::path store =
        broker::worktree_catalog::WorktreeCatalog(state_dir()).store_folder() / "larkel-workspaces.db";
    sqlite3* db = nullptr;
    // Opened read-only, so a missing database is not created by looking at it. If the open or the
    // query fails, the row count stays 0.
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM workspaces", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        m.rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    // Also runs after a failed open, because SQLite can hand back a connection even then; closing
    // a null one does nothing.
    sqlite3_close(db);
    return m;
  }

  // The order of the members matters: the keyring, the host and the path of the opened address are
  // each built from a member declared above them.
  test_doubles::ControlPlaneDouble double_;
  zorva_test::HarnessHome home_;
  zorva_test::KeyringSession keyring_{home_.environment()};
  platform::process::Environment env_;
  zorva_test::FakeRuntime runtime_;
  zorva_test::TempDir host_dir_;
  zorva_test::FakeSidecarHost host_{host_dir_.path()};
  fs::path opened_ = home_.root.path() / "opened-url";
  fs::path checkout_;
  std::string base_;
  std::string device_;
  std::string handle_;
  // Declared last and so destroyed first: the process ends before the servers, keyring and folders
  // it uses go away.
  std::optional<zorva_test::SteppedHarness> h_;
};

// Follows one plan through a failure, the creation, a repeat, a new revision on the same line of
// history and one on another line. Each stage is compared with the record of the stage before.
TEST_F(LocalExecutionPrepare, KnowledgeSourceFromDaemonToRefresh) {
  accept("conv_1", "rev_1", knowledge_evidence(base_));

  // Without the project's daemon there is no worktree root: the step fails
  // and is recorded.
  admit("plan-1", "rev_1");
  // The plan was admitted and its source is known; only the place for the worktree is missing, so
  // the refusal comes after the record was written.
  EXPECT_EQ(prepare("plan-1"), refused("plan_worktree_daemon_unavailable"));
  auto failed = record("plan-1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->lifecycle, pw::PlanWorktreeLifecycle::failed);
  expect_nothing_pending("plan-1");

  ASSERT_EQ(ensure_daemon(), "");
  admit("plan-1", "rev_1");
  EXPECT_EQ(prepare("plan-1"), admitted("plan-1", "rev_1"));
  auto ready = record("plan-1");
  ASSERT_TRUE(ready);
  // The second try takes over the failed record instead of starting a new one.
  EXPECT_EQ(ready->planWorktreeId, failed->planWorktreeId);
  EXPECT_EQ(ready->lifecycle, pw::PlanWorktreeLifecycle::ready);
  ASSERT_TRUE(ready->sourcePublication);
  EXPECT_EQ(ready->sourcePublication->repositorySnapshotId, kAcceptedSnapshot);
  EXPECT_EQ(ready->sourcePublication->repositoryWorldModelId, "wm_1");
  EXPECT_EQ(ready->label, "Plan plan-1");
  const std::string branch = ready->physical.branch.value_or("");
  EXPECT_TRUE(std::regex_match(branch, std::regex("tamsel/plan-[0-9a-f]{32}"))) << branch;
  // Cutting the first four characters of the worktree id leaves the 32 hex digits that the pattern
  // above asks for.
  EXPECT_EQ(branch, "tamsel/plan-" + ready->planWorktreeId.substr(4));
  const fs::path folder = ready->physical.worktreePath.value_or("");
  // The slash at the end keeps a sibling folder whose name merely starts the same from passing.
  EXPECT_TRUE(folder.string().starts_with(fs::canonical(daemon_worktrees()).string() + "/")) << folder;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(git_out(folder, {"rev-parse", "HEAD"}), base_ + "\n");
  // Git's symbolic-ref fails on a detached HEAD, so this also shows that the branch is really
  // checked out in the folder.
  EXPECT_EQ(git_out(folder, {"symbolic-ref", "--short", "HEAD"}), branch + "\n");
  const auto active = row(*ready);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->status, "active");
  EXPECT_EQ(active->worktree_path, folder.string());
  expect_nothing_pending("plan-1");

  // Admitted again: nothing to do, no git write.
  const std::string before = git_state();
  admit("plan-1", "rev_1");
  EXPECT_EQ(prepare("plan-1"), admitted("plan-1", "rev_1"));
  EXPECT_EQ(git_state(), before);
  // The whole record is compared, so a repeat that rewrote any field would fail here.
  EXPECT_EQ(record("plan-1"), ready);

  // The worktree moved on; a revision made from there reuses the folder.
  const std::string moved = larkel_test::RepoBuilder::existing(folder).commit("b.txt", "two\n", "agent work");
  // The new baseline is the commit just made inside the worktree. It descends from the old
  // baseline and is the folder's own HEAD, so nothing has to be checked out again.
  accept("conv_2", "rev_2", knowledge_evidence(moved));
  admit("plan-1", "rev_2");
  EXPECT_EQ(prepare("plan-1"), admitted("plan-1", "rev_2"));
  auto refreshed = record("plan-1");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->lifecycle, pw::PlanWorktreeLifecycle::ready);
  EXPECT_EQ(refreshed->planWorktreeId, ready->planWorktreeId);
  EXPECT_EQ(refreshed->physical, ready->physical);
  // Only the accepted source moves on: it names the new commit and the revision before it, and the
  // old source goes into the retained list.
  EXPECT_EQ(refreshed->acceptedSource.baselineCommit, moved);
  EXPECT_EQ(refreshed->acceptedSource.predecessorAcceptedRevisionId, "rev_1");
  ASSERT_EQ(refreshed->retainedAcceptedSources.size(), 1u);
  EXPECT_EQ(refreshed->retainedAcceptedSources[0], ready->acceptedSource);

  // A revision on another line of history keeps the old record as a
  // predecessor and gets a worktree and branch of its own.
  git_out(checkout_, {"branch", "side", base_});
  // The side branch starts at the first commit, so its new commit and the one made in the worktree
  // share only that ancestor. Neither contains the other, and the existing folder cannot be
  // carried over.
  git_out(checkout_, {"checkout", "-q", "side"});
  const std::string side = larkel_test::RepoBuilder::existing(checkout_).commit("c.txt", "three\n", "side");
  // Puts the user's checkout back on its own branch, so the test leaves it as the earlier stages
  // had it.
  git_out(checkout_, {"checkout", "-q", "main"});
  accept("conv_3", "rev_3", knowledge_evidence(side));
  admit("plan-1", "rev_3");
  EXPECT_EQ(prepare("plan-1"), admitted("plan-1", "rev_3"));
  auto successor = record("plan-1");
  ASSERT_TRUE(successor);
  EXPECT_EQ(successor->lifecycle, pw::PlanWorktreeLifecycle::ready);
  EXPECT_NE(successor->planWorktreeId, refreshed->planWorktreeId);
  EXPECT_EQ(successor->physical.branch, "tamsel/plan-" + successor->planWorktreeId.substr(4));
  EXPECT_NE(successor->physical.worktreePath, refreshed->physical.worktreePath);
  EXPECT_EQ(git_out(successor->physical.worktreePath.value_or(""), {"rev-parse", "HEAD"}), side + "\n");
  // The successor takes over the history: with the first two revisions behind it, two sources are
  // retained.
  EXPECT_EQ(successor->retainedAcceptedSources.size(), 2u);
  // The plan's main key now holds the successor, so the old record is kept under a key that also
  // includes its worktree id.
  const auto predecessor = get("workspace", pw::predecessor_key(scope("plan-1"), refreshed->planWorktreeId));
  ASSERT_TRUE(predecessor);
  EXPECT_EQ(pw::read_record_document(*predecessor).value(), *refreshed);
  // The agent's work in the old folder must survive the change of history.
  EXPECT_TRUE(fs::is_directory(*refreshed->physical.worktreePath));
  expect_nothing_pending("plan-1");
}

TEST_F(LocalExecutionPrepare, EightPlansAreRetainedAtMost) {
  // Each admission is retained before its worktree work, which fails here
  // for want of an accepted plan; the ninth plan is refused at the retain.
  for (int i = 1; i <= 8; ++i) {
    const std::string plan = "plan-" + std::to_string(i);
    admit(plan, "rev_none");
    // No acceptance was stored for this revision, so the admission is kept in memory and the
    // command then fails for want of a source.
    EXPECT_EQ(prepare(plan), refused("plan_worktree_accepted_source_unavailable")) << plan;
  }
  admit("plan-9", "rev_none");
  EXPECT_EQ(prepare("plan-9"), refused("local_execution_custody_unavailable"));
  // Refused before any worktree work, so not even a failed record exists.
  EXPECT_FALSE(record("plan-9"));
  // One of the eight again replaces its own binding.
  admit("plan-3", "rev_none");
  // Getting as far as the missing source again shows that a known plan takes no ninth place.
  EXPECT_EQ(prepare("plan-3"), refused("plan_worktree_accepted_source_unavailable"));
}

TEST_F(LocalExecutionPrepare, CapturedSourceMaterialisedByTheHost) {
  accept("conv_1", "rev_1", snapshot_evidence());
  // One file in a new folder and one that replaces a committed file, so both adding and changing
  // content are covered.
  const json files = json::array(
      {{{"path", "notes/draft.txt"}, {"content", "captured\n"}}, {{"path", "a.txt"}, {"content", "changed\n"}}});

  // Refusals of the materialising host: each is recorded, and each leaves
  // the created worktree with what the host wrote.
  const struct {
    // Two replies that decline for a given reason and one that cannot be parsed. The last also
    // writes the files, which leaves a worktree with changes for the next try to deal with.
    json materialize;
    const char* reason;
  } refusals[] = {
      {{{"kind", "reply"}, {"line", unavailable_materialize_line("local_plan_source_unavailable")}},
       "plan_worktree_publication_unavailable"},
      {{{"kind", "reply"}, {"line", unavailable_materialize_line("local_plan_source_requires_captured_inputs")}},
       "plan_worktree_requires_captured_inputs"},
      {{{"kind", "reply"}, {"line", "not json"}, {"files", files}}, "plan_worktree_publication_failed"},
  };
  std::optional<std::string> worktree_id;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.reason);
    // The plan source succeeds each time, so every failure comes from the materialising step. A
    // call with any other flag would exit with status 70.
    host_.act_by_flag({{"kind", "exit"}, {"status", 70}},
                      {{"--local-plan-source", {{"kind", "reply"}, {"line", ready_source_line(false, base_)}}},
                       {"--local-plan-source-materialize", refusal.materialize}});
    admit("plan-1", "rev_1");
    EXPECT_EQ(prepare("plan-1"), refused(refusal.reason));
    auto failed = record("plan-1");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->lifecycle, pw::PlanWorktreeLifecycle::failed);
    // The first round has nothing to compare with; from the second on, the id must stay the same.
    if (worktree_id) {
      EXPECT_EQ(failed->planWorktreeId, *worktree_id);  // the same worktree each time
    }
    worktree_id = failed->planWorktreeId;
    const auto materialise = intent("plan-1", pw::PlanWorktreeIntentKind::materialize_accepted_source);
    ASSERT_TRUE(materialise);
    // The failure is written to the intent as well as returned, with the same reason, so nothing
    // is left pending.
    EXPECT_EQ(materialise->state, pw::PlanWorktreeIntentState::failed);
    EXPECT_EQ(materialise->reason, refusal.reason);
  }

  // The host's half-written worktree is taken up again, and the host runs
  // over it once more.
  host_.forget_runs();
  // Scripted after the earlier runs were forgotten, so the run count below covers this prepare
  // alone.
  host_.act_by_flag({{"kind", "exit"}, {"status", 70}},
                    {{"--local-plan-source", {{"kind", "reply"}, {"line", ready_source_line(false, base_)}}},
                     {"--local-plan-source-materialize",
                      {{"kind", "reply"}, {"line", ready_source_line(true, base_)}, {"files", files}}}});
  admit("plan-1", "rev_1");
  EXPECT_EQ(prepare("plan-1"), admitted("plan-1", "rev_1"));
  auto ready = record("plan-1");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->planWorktreeId, *worktree_id);
  EXPECT_EQ(ready->lifecycle, pw::PlanWorktreeLifecycle::ready);
  EXPECT_EQ(ready->acceptedSource.capturedInputDigest, "sha256:" + kDelta);
  // Both figures are what the host reported, not a count of the files written: the two contents
  // here come to 9 and 8 bytes, not 10.
  EXPECT_EQ(ready->acceptedSource.capturedInputFileCount, 2u);
  EXPECT_EQ(ready->acceptedSource.capturedInputByteCount, 10u);
  ASSERT_TRUE(ready->sourcePublication);
  EXPECT_EQ(ready->sourcePublication->repositorySnapshotId, kCapturedSnapshot);
  const fs::path folder = ready->physical.worktreePath.value_or("");
  // No daemon was started in this test; a captured source gets its worktree below the
  // application's own state folder.
  EXPECT_TRUE(folder.string().starts_with(fs::canonical(state_dir()).string() + "/")) << folder;
  std::ifstream draft(folder / "notes" / "draft.txt");
  // A missing file reads as empty text and fails the comparison, so no separate check for its
  // existence is needed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(draft), std::istreambuf_iterator<char>()), "captured\n");
  const auto runs = host_.runs();
  // The first run asked for the plan source, the second filled the worktree.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["flag"], "--local-plan-source-materialize");
  // The host is told to write into the plan's worktree, not into the user's checkout.
  EXPECT_EQ(parsed(runs[1]["request"].get<std::string>())["destinationRepositoryPath"], folder.string());
  expect_nothing_pending("plan-1");
}

TEST_F(LocalExecutionPrepare, CapturedPlanWithNoPlanSourceIsTheAcceptedSourceUnavailable) {
  // The shipped host's answer: it has no plan source to offer.
  accept("conv_1", "rev_1", snapshot_evidence());
  const std::string no_source = ordered_json{{"contractVersion", "zorva-local-plan-source-host.v1"},
                                             {"requestId", "{{requestId}}"},
                                             {"status", "unavailable"},
                                             {"snapshot", nullptr},
                                             {"capturedInputs", nullptr},
                                             {"reason", "local_plan_source_unavailable"}}
                                    .dump();
  // No action is scripted for the materialising flag, since the command must stop before it gets
  // there.
  host_.act_by_flag({{"kind", "exit"}, {"status", 70}},
                    {{"--local-plan-source", {{"kind", "reply"}, {"line", no_source}}}});
  admit("plan-1", "rev_1");
  EXPECT_EQ(prepare("plan-1"), refused("plan_worktree_accepted_source_unavailable"));
  const auto runs = host_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["flag"], "--local-plan-source");
  // The source is looked up before the record is created, so unlike a failure while materialising
  // this one leaves no record behind.
  EXPECT_FALSE(record("plan-1"));
}

TEST_F(LocalExecutionPrepare, ProvisioningOneAtATime) {
  // The first plan's host holds its materialisation (outside the broker
  // lock); the second plan, a knowledge source, waits for it to end.
  ASSERT_EQ(ensure_daemon(), "");
  accept("conv_1", "rev_1", snapshot_evidence());
  accept("conv_2", "rev_2", knowledge_evidence(base_));
  // The second host run stays open until the release file appears, which keeps the first plan in
  // the middle of its worktree work.
  host_.act_by_flag({{"kind", "exit"}, {"status", 70}},
                    {{"--local-plan-source", {{"kind", "reply"}, {"line", ready_source_line(false, base_)}}},
                     {"--local-plan-source-materialize",
                      {{"kind", "hold"},
                       {"line", ready_source_line(true, base_)},
                       {"release", host_.release_file().string()},
                       {"seconds", 30}}}});
  admit("plan-1", "rev_1");
  // Returns the command's id at once, so the test can go on while the command hangs.
  const int first = h_->start("zorva_local_execution_prepare", {{"planId", "plan-1"}});
  // Waits for both runs, the plan source and the materialisation, for at least two minutes (12000
  // waits of 10 ms) before giving up.
  for (int i = 0; i < 12000 && host_.runs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_.runs().size(), 2u) << "the materialising host never started";
  // The first admission was exchanged before its host started: whatever the
  // double logged so far is the first plan's.
  (void)double_.requests(10ms);
  // Scripted only now, after the first plan's request has been taken out of the log, so the next
  // admission seen must belong to the second plan.
  admit("plan-2", "rev_2");
  const int second = h_->start("zorva_local_execution_prepare", {{"planId", "plan-2"}});
  // The second admission is exchanged and retained meanwhile ...
  std::size_t seen = 0;  // requests() hands each logged request out once
  // Adds to a running total, because a request seen in one call is not returned by the next.
  const auto admissions = [&] {
    for (const auto& r : double_.requests(10ms)) seen += r.value("path", "") == le::kAdmissionRoute ? 1 : 0;
    return seen;
  };
  for (int i = 0; i < 1000 && admissions() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen, 1u);
  // Leaves the second command time to begin its worktree work too early; a record found after this
  // wait would show that it did not queue.
  std::this_thread::sleep_for(300ms);
  // ... but its worktree work has not begun.
  EXPECT_FALSE(record("plan-2"));
  host_.release();
  // Accepts an answer with any id, so the next line checks that the first plan really settled
  // first.
  const std::string line = h_->wait_for("{\"id\":");
  EXPECT_TRUE(line.starts_with("{\"id\":" + std::to_string(first) + ",")) << line;
  EXPECT_EQ(parsed(line)["ok"], true) << line;
  // The second plan settles only after the first one is done, and needs no further push from the
  // test.
  const json later = parsed(h_->wait_for("{\"id\":" + std::to_string(second) + ","));
  EXPECT_EQ(later["ok"], true) << later;
  const auto second_record = record("plan-2");
  ASSERT_TRUE(second_record);
  EXPECT_EQ(second_record->lifecycle, pw::PlanWorktreeLifecycle::ready);
}

TEST_F(LocalExecutionPrepare, KilledAtEachStepTheNextPrepareFinishes) {
  // A captured source, so that every step runs: the record and its create
  // intent, the catalog's create, the physical record, the host's
  // materialisation and the publication.
  accept("conv_1", "rev_1", snapshot_evidence());
  const json files = json::array(
      {{{"path", "notes/draft.txt"}, {"content", "captured\n"}}, {{"path", "a.txt"}, {"content", "changed\n"}}});
  // With a number given, the host kills the process that called it at that point of its run;
  // without one it writes the files and replies as usual.
  const auto script_host = [&](std::optional<int> kill_caller_after) {
    json materialize = {{"kind", "reply"}, {"line", ready_source_line(true, base_)}, {"files", files}};
    if (kill_caller_after) materialize["killCallerAfter"] = *kill_caller_after;
    host_.act_by_flag({{"kind", "exit"}, {"status", 70}},
                      {{"--local-plan-source", {{"kind", "reply"}, {"line", ready_source_line(false, base_)}}},
                       {"--local-plan-source-materialize", materialize}});
  };
  // One way to die: a label for failure messages, extra environment for the process, and
  // optionally the point at which the host does the killing.
  struct Kill {
    std::string at;
    platform::process::Environment env;
    std::optional<int> host_kills_after;
  };
  std::vector<Kill> kills;
  // A fresh preparation writes seven plan-worktree documents: the record and
  // its create intent; the physical record, create applied, materialise
  // begun; the ready record and materialise applied.
  for (int write = 1; write <= 7; ++write) {
    // The number selects which write ends the process, so the seven entries cover the gaps between
    // all the documents of one preparation.
    kills.push_back({"store write " + std::to_string(write),
                     {{"ZORVA_HARNESS_CRASH_POINT", "plan_worktree_store_write:" + std::to_string(write)}},
                     std::nullopt});
  }
  // Falls between the catalog's create and the write of the physical record, when the worktree
  // exists but the plan's record does not name it yet.
  kills.push_back(
      {"catalog create returned", {{"ZORVA_HARNESS_CRASH_POINT", "catalog_create_returned:1"}}, std::nullopt});
  // The fake git comes first on the path. It runs the real git and then kills its parent at
  // "worktree add", so the change in the repository is done but its caller learns nothing.
  kills.push_back({"git worktree add",
                   {{"PATH", std::string(zorva_test::fake_git_dir()) + ":/usr/bin:/bin"},
                    {"LARKEL_FAKE_GIT_DO", "run:/usr/bin/git;killparent:worktree add"}},
                   std::nullopt});
  // The tenth case: here the host, not the environment, brings the process down.
  kills.push_back({"mid-materialise", {}, 1});

  // Each kill in a process of its own, on a plan of its own.
  const auto plan_of = [](std::size_t i) { return "plan-" + std::to_string(i + 1); };
  for (std::size_t i = 0; i < kills.size(); ++i) {
    SCOPED_TRACE(kills[i].at);
    script_host(kills[i].host_kills_after);
    // Each case gets a process whose environment names its own crash point; the contexts are bound
    // again before the plan is admitted.
    restart(kills[i].env);
    admit(plan_of(i), "rev_1");
    // Calls the harness directly, because a process that dies has no reply for the fixture's call
    // to parse.
    EXPECT_EQ(h_->call("zorva_local_execution_prepare", {{"planId", plan_of(i)}}), "");  // no answer: it died
    const auto ended = h_->ended();
    ASSERT_TRUE(ended);
    // The signal shows that the process was killed at the chosen point rather than ending for some
    // reason of its own.
    EXPECT_EQ(ended->kind, platform::process::ExitStatus::Kind::signaled);
    EXPECT_EQ(ended->signal_number, SIGKILL);
  }

  // The next prepare of each plan, in a fresh process, ends "ready" with one
  // folder, one branch and one catalog row for the plan, nothing pending.
  // (A process retains at most eight admissions: a fresh one per eight.)
  script_host(std::nullopt);
  std::set<std::string> folders;
  for (std::size_t i = 0; i < kills.size(); ++i) {
    SCOPED_TRACE(kills[i].at);
    // With ten cases this starts a process at i = 0 for plans 1 to 8 and at i = 8 for plans 9 and
    // 10. The first one also drops the last crash settings.
    if (i % 8 == 0) restart();
    const std::string plan = plan_of(i);
    admit(plan, "rev_1");
    // The same command is the recovery: no separate repair step is run before it.
    ASSERT_EQ(prepare(plan), admitted(plan, "rev_1"));
    const auto ready = record(plan);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->lifecycle, pw::PlanWorktreeLifecycle::ready);
    expect_nothing_pending(plan);
    const std::string branch = ready->physical.branch.value_or("");
    EXPECT_EQ(branch, "tamsel/plan-" + ready->planWorktreeId.substr(4));
    const fs::path folder = ready->physical.worktreePath.value_or("");
    // Checks the folder itself and not just the record, since an interrupted create could leave
    // the two apart.
    EXPECT_EQ(git_out(folder, {"symbolic-ref", "--short", "HEAD"}), branch + "\n");
    std::ifstream draft(folder / "notes" / "draft.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(draft), std::istreambuf_iterator<char>()), "captured\n");
    const auto active = row(*ready);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->status, "active");
    EXPECT_EQ(active->worktree_path, folder.string());
    // All plan folders should lie side by side in one parent, so the set ends up with a single
    // entry.
    folders.insert(folder.parent_path().string());
  }
  // Nothing more than one of each per plan: no second branch, worktree,
  // catalog row or folder left by an interrupted try.
  EXPECT_EQ(made(), (Made{kills.size(), kills.size(), kills.size()}));
  ASSERT_EQ(folders.size(), 1u);
  std::size_t siblings = 0;
  // Counts the folders on disk as well, because a leftover folder need not be known to git or the
  // catalog.
  for (const auto& entry : fs::directory_iterator(*folders.begin())) siblings += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(siblings, kills.size());
}

// A preparation's slow outside work held open: the plan source host's run,
// then (for a new revision) the checkout's git checking the recorded
// worktree's ancestry. Meanwhile every other command settles at once; once
// the work goes on, the preparation finishes as usual.
TEST_F(LocalExecutionPrepare, HeldOutsideWorkStallsOnlyThePreparation) {
  // (The materialising host writes no file: a worktree with changes would
  // not be carried on to a new revision.)
  const auto script_host = [&](const json& plan_source) {
    // Only the plan source's behaviour varies between the two halves of the test; the
    // materialising step replies at once in both.
    host_.act_by_flag(
        {{"kind", "exit"}, {"status", 70}},
        {{"--local-plan-source", plan_source},
         {"--local-plan-source-materialize", {{"kind", "reply"}, {"line", ready_source_line(true, base_)}}}});
  };
  // The held work, not the host's deadline, decides how long it takes.
  const platform::process::Environment patient = {{"ZORVA_HARNESS_HOST_DEADLINE_MS", "60000"},
                                                  {"ZORVA_HARNESS_BROWSER_CANDIDATES", ""}};
  // Waits for the answer with this id and cuts the id off, so {"id":5,"ok":true} becomes
  // {"ok":true} and compares with the usual expectation. If no line comes, the null value fails
  // the comparison.
  const auto settlement = [&](int id) {
    const std::string line = h_->wait_for("{\"id\":" + std::to_string(id) + ",");
    return line.empty() ? json() : parsed("{" + line.substr(line.find(',') + 1));
  };

  // The plan source host.
  accept("conv_1", "rev_1", snapshot_evidence());
  std::error_code gone;
  // Removes a release file that may be left over, since the host would otherwise not hold. The
  // error code keeps a missing file from throwing.
  fs::remove(host_.release_file(), gone);
  script_host({{"kind", "hold"},
               {"line", ready_source_line(false, base_)},
               {"release", host_.release_file().string()},
               {"seconds", 60}});
  restart(patient);
  admit("plan-1", "rev_1");
  int preparing = h_->start("zorva_local_execution_prepare", {{"planId", "plan-1"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the host's first run, which shows that the preparation has reached the step to be
  // held.
  while (host_.runs().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(host_.runs().empty()) << "the plan source host never started";
  // Runs while the preparation still hangs; a command that had to wait for it would fail this
  // check.
  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, preparing));
  host_.release();
  // The rest runs on this preparation's record.
  ASSERT_EQ(settlement(preparing), admitted("plan-1", "rev_1"));

  // The checkout's git, for a new revision of the same plan.
  accept("conv_2", "rev_2", snapshot_evidence());
  // The source now answers at once, so the only thing that can hold up the second half is git.
  script_host({{"kind", "reply"}, {"line", ready_source_line(false, base_)}});
  const zorva_test::TempDir folder;
  const zorva_test::HeldGitRun ancestry(folder.path());
  // Holds only git's merge-base, the ancestry check that a plan with a recorded worktree goes
  // through for a new revision.
  auto held_env = ancestry.environment("merge-base");
  // Adds the patient settings without replacing anything that the held git already set.
  held_env.insert(patient.begin(), patient.end());
  restart(held_env);
  admit("plan-1", "rev_2");
  preparing = h_->start("zorva_local_execution_prepare", {{"planId", "plan-1"}});
  ASSERT_TRUE(ancestry.held(*h_)) << "the preparation never reached git";
  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, preparing));
  ancestry.let_go();
  EXPECT_EQ(settlement(preparing), admitted("plan-1", "rev_2"));
  const auto ready = record("plan-1");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->lifecycle, pw::PlanWorktreeLifecycle::ready);
  // The plan has moved to the new revision, so the held check ended in a refresh and not in a
  // repeat of the old result.
  EXPECT_EQ(ready->acceptedSource.acceptedRevisionId, "rev_2");
  expect_nothing_pending("plan-1");
}

// The worktree library's own git runs (here: adding the plan's worktree)
// end with the application, as its hardened runs do: a crash leaves no git
// working on the user's checkout.
TEST_F(LocalExecutionPrepare, ALibraryGitEndsWithTheApplication) {
  accept("conv_1", "rev_1", snapshot_evidence());
  host_.act_by_flag(
      {{"kind", "exit"}, {"status", 70}},
      {{"--local-plan-source", {{"kind", "reply"}, {"line", ready_source_line(false, base_)}}},
       {"--local-plan-source-materialize", {{"kind", "reply"}, {"line", ready_source_line(true, base_)}}}});
  const zorva_test::TempDir folder;
  // The folder is declared before the held run that works in it, so it is removed after it.
  const zorva_test::HeldGitRun adding(folder.path());
  auto env = adding.environment("worktree add");
  // Held so that it stays when the application goes: only the application
  // may end it.
  env["LARKEL_FAKE_GIT_DO"] = "holdfor:worktree add:" + (folder.path() / "release").string() + ";run:/usr/bin/git";
  env["ZORVA_HARNESS_HOST_DEADLINE_MS"] = "60000";
  restart(env);
  admit("plan-1", "rev_1");
  // Started without waiting for an answer, since the application will be killed before it can give
  // one.
  ASSERT_GT(h_->start("zorva_local_execution_prepare", {{"planId", "plan-1"}}), 0);
  ASSERT_TRUE(adding.held(*h_)) << "the preparation never reached git";

  pid_t git = -1;
  {
    std::ifstream log(folder.path() / "git.log");
    // The fake git logs "blocked " and its process id when it starts to wait. The prefix is eight
    // characters long, and the last such line wins.
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("blocked ")) git = static_cast<pid_t>(std::stol(line.substr(8)));
    }
  }
  // Has to stop the test here: a kill sent to -1 would signal every process the user may signal.
  ASSERT_GT(git, 0);
  // "<pid> (<name>) <state> <parent> ...": the name may hold spaces.
  const auto stat_of = [](pid_t pid) {
    const std::string text = zorva_test::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // Searches from the end, because the name may hold a closing bracket as well. From "42 (git) S
    // 17 ..." this leaves "S 17 ...".
    const auto close = text.rfind(')');
    return close == std::string::npos ? std::string() : text.substr(close + 2);
  };
  const std::string stat = stat_of(git);
  ASSERT_FALSE(stat.empty());
  // Skips the state letter and the space after it; stol then reads the parent's id and stops at
  // the next space.
  const pid_t application = static_cast<pid_t>(std::stol(stat.substr(2)));
  // Makes sure that the parent really is the harness before it is killed, so no other process is
  // hit by mistake.
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(application) + "/exe").filename(),
            fs::path(zorva_test::harness_binary()).filename());
  ASSERT_EQ(::kill(application, SIGKILL), 0);

  // Gone, or a zombie waiting for whoever inherited it.
  const auto gone = [&] {
    // An empty text means that the process is gone; the state letter is the first character left
    // by the helper above.
    const std::string now = stat_of(git);
    return now.empty() || now[0] == 'Z';
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone()) << "git " << git << " outlived the application";
  // Cleans up after a failed check, so a git that stayed does not outlive the test.
  if (!gone()) ::kill(git, SIGKILL);
  adding.let_go();
}

TEST_F(LocalExecutionPrepare, InterruptedIntegrationOrArchiveSettledFirst) {
  ASSERT_EQ(ensure_daemon(), "");
  accept("conv_1", "rev_1", knowledge_evidence(base_));
  // A crash in the middle of an integration or an archive left its intent
  // pending (and an integration its record "integrating").
  const struct {
    // Each row gives the leftover intent and what the next prepare should make of it. An
    // interrupted integration is given up and the plan is ready again; an interrupted archive is
    // carried through, so the plan is refused.
    const char* plan;
    pw::PlanWorktreeIntentKind kind;
    json answer;
    pw::PlanWorktreeLifecycle lifecycle;
    pw::PlanWorktreeIntentState settled;
    std::optional<std::string> reason;
  } rows[] = {
      {"plan-1", pw::PlanWorktreeIntentKind::integrate, admitted("plan-1", "rev_1"), pw::PlanWorktreeLifecycle::ready,
       pw::PlanWorktreeIntentState::failed, "plan_worktree_integration_interrupted"},
      {"plan-2", pw::PlanWorktreeIntentKind::archive, refused("plan_worktree_not_ready"),
       pw::PlanWorktreeLifecycle::archived, pw::PlanWorktreeIntentState::applied, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.plan);
    admit(r.plan, "rev_1");
    // Makes an ordinary ready worktree first, which is then edited into the state a crash would
    // leave.
    ASSERT_EQ(prepare(r.plan), admitted(r.plan, "rev_1"));
    auto left = record(r.plan);
    ASSERT_TRUE(left);
    // Only the integration changes the record; a plan in the middle of an archive keeps its record
    // as it was.
    if (r.kind == pw::PlanWorktreeIntentKind::integrate) {
      left->lifecycle = pw::PlanWorktreeLifecycle::integrating;
      put("workspace", pw::record_key(scope(r.plan)), pw::write_document(*left));
    }
    pw::PlanWorktreeIntentV1 pending;
    // The intent names the worktree it belongs to, so it is built from the record just read.
    pending.planWorktreeId = left->planWorktreeId;
    pending.kind = r.kind;
    pending.state = pw::PlanWorktreeIntentState::pending;
    pending.createdAt = "2026-01-01T00:00:00.000Z";
    pending.updatedAt = pending.createdAt;
    put("workspace", pw::intent_key(scope(r.plan), r.kind), pw::write_document(pending));

    admit(r.plan, "rev_1");
    EXPECT_EQ(prepare(r.plan), r.answer);
    const auto settled = intent(r.plan, r.kind);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->state, r.settled);
    // The interrupted integration keeps its cause on the intent, while the completed archive has
    // none.
    EXPECT_EQ(settled->reason, r.reason);
    const auto after = record(r.plan);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->lifecycle, r.lifecycle);
    expect_nothing_pending(r.plan);
  }
}

// Checks that a repository view asked for with a plan reads the plan's worktree, that an unknown
// plan does not reach the host, and that the git check behind the view holds up nothing else.
TEST_F(LocalExecutionPrepare, RepositoryViewOfAPlanShowsItsWorktree) {
  ASSERT_EQ(ensure_daemon(), "");
  accept("conv_1", "rev_1", knowledge_evidence(base_));
  admit("plan-1", "rev_1");
  ASSERT_EQ(prepare("plan-1"), admitted("plan-1", "rev_1"));
  const auto ready = record("plan-1");
  ASSERT_TRUE(ready);

  // Travels as a string inside the host's reply and must come out of the command as the same text.
  const json projection = {{"repositoryHandle", handle_}, {"entries", json::array()}};
  host_.reply(json{{"contractVersion", "zorva-local-repository-view-host.v1"},
                   {"requestId", "{{requestId}}"},
                   {"status", "ready"},
                   {"projectionJson", projection.dump()}}
                  .dump());
  // Clears the log, so the single run counted below is the view's.
  host_.forget_runs();
  const auto view = [&](const std::string& plan) {
    return call(
        "zorva_local_repository_view_load",
        {{"request",
          {{"repositoryHandleId", handle_}, {"planId", plan}, {"operation", {{"kind", "file_tree"}, {"limit", 20}}}}}});
  };
  const json shown = {{"contractVersion", "zorva-local-repository-view.v1"}, {"projectionJson", projection.dump()}};
  EXPECT_EQ(view("plan-1"), (json{{"ok", true}, {"value", shown}}));
  const auto runs = host_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The host was sent to the plan's worktree and not to the checkout that the handle stands for.
  EXPECT_EQ(parsed(runs[0]["request"].get<std::string>())["repositoryPath"], ready->physical.worktreePath.value_or(""));

  EXPECT_EQ(view("plan-unknown"), refused("plan_worktree_not_bound"));
  // Still one run: the unknown plan was refused before the host was started.
  EXPECT_EQ(host_.runs().size(), 1u);

  // The git that confirms the plan's worktree, held open: only the view
  // waits for it, and it shows the worktree once git goes on.
  const zorva_test::TempDir folder;
  const zorva_test::HeldGitRun ancestry(folder.path());
  // A running process keeps the path it was started with, so the held git takes effect only in a
  // new one. The plan's record and the host's scripted reply carry over.
  restart(ancestry.environment("merge-base"));
  const int viewing =
      h_->start("zorva_local_repository_view_load", {{"request",
                                                      {{"repositoryHandleId", handle_},
                                                       {"planId", "plan-1"},
                                                       {"operation", {{"kind", "file_tree"}, {"limit", 20}}}}}});
  ASSERT_TRUE(ancestry.held(*h_)) << "the view never reached git";
  // The view is still waiting on git here, so each of these commands has to settle without it.
  ASSERT_TRUE(zorva_test::unrelated_commands_settle(*h_, viewing));
  ancestry.let_go();
  const std::string line = h_->wait_for("{\"id\":" + std::to_string(viewing) + ",");
  ASSERT_FALSE(line.empty()) << "the view never settled";
  // Cuts the id off the line, so the answer compares with the one expected for the direct view.
  EXPECT_EQ(parsed("{" + line.substr(line.find(',') + 1)), (json{{"ok", true}, {"value", shown}}));
}

}  // namespace
