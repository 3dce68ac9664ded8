// zorva_local_execution_prepare of a knowledge-source plan on a repository
// of 5,000 tracked files (admission, retain, preparation, the worktree made
// by the catalog in the daemon's home, physical record, publication, final
// read, outbox pass), against its bare parts in the same run, interleaved:
// the admission request to the control-plane double, "git worktree add -b"
// at the same commit, and seven custodian puts of a plan worktree record's
// size. Target: prepare_ms / floor_ms at most 1.5.
//
// Beside them, the plain floor of the same durable result: the admission
// request through one libcurl handle that keeps its connection, a durable
// note of the worktree about to be made (its folder and branch appended to
// a file and flushed, so that a crash cannot leave a worktree nothing knows
// of), every git run the preparation itself makes (recorded once, from a
// preparation before the measured ones) run again bare with posix_spawn in
// the folders they ran in, and the ready plan worktree record appended and
// flushed. It has no target: plain_ratio = prepare_ms / plain_ms shows how
// far the preparation is from what its result needs, and git_runs how many
// git runs that is. 10 iterations of three parts keep the run about as long
// as the 15 of two it had.
//
// Each iteration prepares the plan afresh: its records are removed and its
// worktree and branch deleted outside the timed regions, and so are the
// worktree and branch of each bare part. Needs node (the double is
// tests/fixtures/control_plane_double.js). The folder is $ZORVA_BENCH_DIR
// when set, else /tmp.
//
// BM_PrepareOnLargeRepositoryVersusBareAdd: the same preparation on a
// repository of 50,000 tracked files (large_repository.hpp), against a bare
// "git worktree add -b" of the same commit, taking turns at going first.
// Target: ratio at most 1.3. git_steps_ratio (no target) puts it against
// the preparation's own git runs, run again bare.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/runtime.hpp"
#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/repository.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree.hpp"
#include "broker/state/custodian.hpp"
#include "broker_fixture.hpp"
#include "kavri_daemon/daemon.hpp"
#include "large_repository.hpp"
#include "plain_floor.hpp"
#include "plain_https.hpp"
#include "plan_worktree_fixture.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "taking_turns.hpp"
#include "test_jwt.hpp"
#include "test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = large_repository;
namespace le = broker::local_execution;
namespace pw = broker::plan_worktree;
namespace cs = broker::conversation_store;
namespace rt = auth::runtime;
namespace process = platform::process;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr int kFiles = 5000;
const std::string kInstallation = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "device_" + kInstallation;
const std::string kCompany = "co_1";
const std::string kWorkspace = "pw_1";
const std::string kPlan = "plan-1";
const std::string kRevision = "rev_1";
const std::string kRelease = "tazlet.local-driver.v1";
const std::string kHandle = "repo_" + std::string(32, '0');
const std::string kDraftFp = "sha256:" + std::string(64, 'd');
const std::string kEvidenceFp = "sha256:" + std::string(64, 'e');
const std::string kAcceptanceFp = "sha256:" + std::string(64, 'f');
const std::string kSnapshot = "repo_sha256_" + std::string(64, 'a');

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The control-plane double, admitting every request for the plan.
class Double {
 public:
  Double(const fs::path& folder, const std::string& admission_body) {
    pki_ = test_pki::make(folder);
    process::Command cmd;
    cmd.program = "node";
    cmd.args = {ZORVA_BENCH_DOUBLE_JS, pki_.leaf_cert.string(), pki_.leaf_key.string()};
    cmd.environment = process::current_environment();
    cmd.stdin_mode = process::Input::pipe();
    cmd.stdout_sink = process::OutputSink::capture(0);
    cmd.stderr_sink = process::OutputSink::inherit();
    auto child = process::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start node");
    child_.emplace(std::move(child).value());
    auto line = child_->read_line(process::Child::Stream::out, std::chrono::seconds(10), 1 << 16);
    if (!line) throw std::runtime_error("the double did not start");
    origin_ = "https://127.0.0.1:" + std::to_string(Json::parse(*line)["port"].get<int>());
    (void)child_->write_stdin(
        Json{{"route", le::kAdmissionRoute}, {"body", admission_body}, {"times", 1 << 30}}.dump() + "\n",
        std::chrono::seconds(10));
    (void)child_->read_line(process::Child::Stream::out, std::chrono::seconds(10), 1 << 16);
    drain_ = std::thread([this] {
      while (child_->read_line(process::Child::Stream::out, std::chrono::hours(1), 1 << 20)) {
      }
    });
  }
  ~Double() {
    child_->close_stdin();
    if (drain_.joinable()) drain_.join();
    (void)child_->terminate(std::chrono::milliseconds(2000));
  }
  const std::string& origin() const { return origin_; }
  std::string ca_file() const { return pki_.ca_cert.string(); }

 private:
  test_pki::Files pki_;
  std::optional<process::Child> child_;
  std::string origin_;
  std::thread drain_;
};

le::ZorvaLocalExecutionBindingV1 binding() {
  le::ZorvaLocalExecutionBindingV1 b;
  b.accountId = kCompany;
  b.deviceId = kDevice;
  b.planId = kPlan;
  b.acceptedRevisionId = kRevision;
  b.planWorkspaceId = kWorkspace;
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = kHandle;
  b.directConversationId = "dc_1";
  b.localRuntimeReleaseId = kRelease;
  b.draftFingerprint = kDraftFp;
  return b;
}

void put(le::Custodian& custodian, const std::string& key, const std::string& payload, std::uint64_t revision = 1) {
  auto stored = custodian.put(broker::custodian::EncryptedStoreRecord::for_payload("account", key, payload, revision));
  if (!stored) throw std::runtime_error("custodian put failed");
}

// The accepted plan as the conversation store keeps it: a knowledge source
// at `commit`.
void accept(le::Custodian& custodian, const std::string& commit) {
  const std::string ref = "conv_1";
  const OrderedJson evidence = {{"schemaVersion", 3},
                                {"basis", "knowledge"},
                                {"index", {{"commitSha", commit}}},
                                {"world", {{"repositorySnapshotId", kSnapshot}, {"repositoryWorldModelId", "wm_1"}}}};
  const OrderedJson placement = {
      {"kind", "local"}, {"deviceId", kDevice}, {"repositoryHandleId", kHandle}, {"localRuntimeReleaseId", kRelease}};
  const OrderedJson acceptance = {
      {"acceptedRevisionId", kRevision}, {"planWorkspaceId", kWorkspace},
      {"directConversationId", "dc_1"},  {"continuity", {{"deviceConversationRef", ref}, {"sourceCursor", 7}}},
      {"planningEvidence", evidence},    {"acceptanceEvidenceFingerprint", kAcceptanceFp},
      {"placement", placement},          {"acceptedAt", 9}};
  const OrderedJson document = {{"contractVersion", "zorva-product-conversation.v1"},
                                {"conversationRef", ref},
                                {"repositoryHandleId", kHandle},
                                {"cursor", 7},
                                {"revision", 3},
                                {"settledTurns", Json::array()},
                                {"draftAttachments", Json::array({{{"attachmentId", "att_1"},
                                                                   {"sourceCursor", 7},
                                                                   {"draft", {{"title", "Plan"}}},
                                                                   {"draftFingerprint", kDraftFp},
                                                                   {"planningEvidence", evidence},
                                                                   {"createdAt", 2}}})},
                                {"acceptanceBinding", acceptance},
                                {"updatedAt", 10}};
  const std::string text = document.dump();
  const OrderedJson state = {{"contractVersion", "zorva-product-conversation.v1"},
                             {"conversationRef", ref},
                             {"repositoryHandleId", kHandle},
                             {"sourceCursor", 7},
                             {"revision", 3},
                             {"stateCiphertextBase64", broker::custodian::encode_standard_base64(text)},
                             {"stateContentHash", cs::fingerprint(text)},
                             {"draftFingerprint", kDraftFp},
                             {"planningEvidenceFingerprint", kEvidenceFp},
                             {"updatedAt", "2026-01-01T00:00:00Z"}};
  const OrderedJson binding_record = {{"contractVersion", "zorva-product-conversation-binding.v1"},
                                      {"conversationRef", ref},
                                      {"sourceCursor", 7},
                                      {"conversationStateContentHash", cs::fingerprint(text)},
                                      {"draftFingerprint", kDraftFp},
                                      {"planningEvidenceFingerprint", kEvidenceFp},
                                      {"acceptanceEvidenceFingerprint", kAcceptanceFp},
                                      {"acceptedRevisionId", kRevision},
                                      {"planWorkspaceId", kWorkspace},
                                      {"directConversationId", "dc_1"},
                                      {"repositoryHandleId", kHandle},
                                      {"placement", placement},
                                      {"acceptedAt", "2026-01-01T00:00:00Z"}};
  put(custodian, cs::state_key(kCompany, kDevice, ref), state.dump());
  put(custodian, cs::binding_key(kCompany, kDevice, ref), binding_record.dump());
}

// A signed-in session the runtime accepts as it resolves it.
void sign_in(rt::NativeAuthRuntime& auth) {
  const test_jwt::RsaKey key = test_jwt::RsaKey::generate(2048);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json claims = {{"iss", auth.issuer()}, {"aud", "tamsel-zorva-native"}, {"sub", "user-1"},
                       {"sid", "sid-1"},       {"auth_time", now - 100},       {"iat", now - 10},
                       {"exp", now + 600}};
  rt::StoredNativeSession session;
  session.access_token = "at-1";
  session.access_token_expires_at = now + 600;
  session.auth_time = now - 100;
  session.id_token = key.token(Json{{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}}.dump(), claims.dump());
  session.id_token_expires_at = now + 600;
  session.offline_lease_expires_at = now + 86400;
  session.refresh_token = "rt-1";
  session.session_id = "sid-1";
  session.subject = "user-1";
  session.verification_key = {key.e, "kid-1", key.n};
  session.active_company_id = kCompany;
  if (!auth.save_session(session)) throw std::runtime_error("cannot save the session");
}

// `large`: on the repository of large_repository.hpp, against a bare
// "git worktree add -b" of the same commit, taking turns at going first.
void prepare_benchmark(benchmark::State& st, bool large) {
  large_repository::use_fixed_identity();
  // Removed last, whichever way the benchmark ends.
  const lr::TempFolder folder(large ? "plan-prepare-large-bench" : "plan-prepare-bench");
  const fs::path& dir = folder.path();
  {
    const fs::path repo = dir / "repo";
    const std::string commit = large ? lr::make(repo) : plan_worktree_fixture::make_repository(repo, kFiles, 50);

    const Json admission = {{"status", "ready"}, {"binding", Json::parse(le::write_binding(binding()))}};
    Double cp(dir, admission.dump());
    const bench_broker::BrokerShell broker(dir / "state");
    const auto& keys = broker.keys;
    platform::shell::HeadlessShell& shell = *broker.shell;
    const auto& state = broker.state;
    rt::RuntimeOptions auth_options;
    auth_options.http.ca_file_for_testing = cp.ca_file();
    auto auth = *rt::build_native_auth_runtime(
        std::nullopt, cp.origin(), dir / "state", kInstallation,
        std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keys), shell.runtime(), auth_options);
    sign_in(*auth);

    // The project's daemon, as the daemon table knows it: its home is where
    // plan worktrees go.
    auto daemons = std::make_shared<kavri_daemon::KavriDaemons>();
    shell.managed().manage(daemons);
    const fs::path clients = dir / "daemon" / "clients";
    auto lease = kavri_daemon::Lease::hold(clients, shell.runtime().executor(), std::chrono::hours(1));
    if (!lease) std::abort();
    daemons->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
      map.emplace(kavri_daemon::project_key(repo),
                  kavri_daemon::Daemon{repo, "127.0.0.1:9", base::SecretBytes{}, clients, std::move(*lease)});
    });

    le::Custodian* custodian = nullptr;
    {
      auto guard = state->lock();
      guard->shell_context = broker::commands::ShellSessionContext{kCompany, kDevice, kWorkspace};
      guard->repository_setup_context = broker::repository::RepositorySetupContext{kCompany, kDevice};
      custodian = guard->custodian.get();
    }
    const broker::repository::RepositorySelectionMapping mapping{std::string(broker::repository::kMappingContract),
                                                                 kHandle, kCompany, kDevice, repo.string()};
    if (!broker::repository::store_repository_selection(*custodian, mapping)) std::abort();
    accept(*custodian, commit);

    const pw::PlanWorktreeScope scope{kCompany, kDevice, kHandle, kPlan};
    const rt::ControlPlaneCredential credential("at-1", kDevice, kCompany, cp.origin());
    std::string record_payload;
    const auto prepare = [&]() -> std::optional<std::string> {
      auto prepared = shell.runtime().block_on(
          broker::commands::local_execution_prepare_command(std::ref<platform::shell::Shell>(shell), auth, kPlan));
      if (!prepared) return prepared.error().reason;
      return std::nullopt;
    };
    // The prepared worktree goes again, with its records and admission.
    const auto unprepare = [&] {
      auto stored = custodian->get("workspace", pw::record_key(scope));
      if (!stored) std::abort();
      auto payload = broker::custodian::decode_base64(stored->ciphertext_base64);
      record_payload.assign(payload->begin(), payload->end());
      auto record = pw::read_record_document(record_payload);
      if (!record || record->lifecycle != pw::PlanWorktreeLifecycle::ready) std::abort();
      lr::undo(repo, *record->physical.worktreePath, *record->physical.branch);
      (void)custodian->remove("workspace", pw::record_key(scope));
      for (const auto kind : pw::kIntentKinds) (void)custodian->remove("workspace", pw::intent_key(scope, kind));
      state->lock()->retained_admissions = le::RetainedAdmissions{};
    };

    // The git runs of one preparation, and the worktree they make.
    std::optional<std::string> recorded_failure;
    const auto runs = plain_floor::GitRecorder(dir / "recorder").record([&] { recorded_failure = prepare(); });
    if (recorded_failure) {
      static std::string why;
      why = "prepare failed: " + *recorded_failure;
      st.SkipWithError(why.c_str());
      return;
    }
    unprepare();
    std::string plain_branch;
    std::string plain_path;
    for (const auto& r : runs) {
      const auto& a = r.run.argv;
      const auto add = std::find(a.begin(), a.end(), "add");
      if (add == a.end() || add == a.begin() || *(add - 1) != "worktree") continue;
      const auto b = std::find(add, a.end(), "-b");
      const auto dashes = std::find(add, a.end(), "--");
      if (b + 1 < a.end()) plain_branch = *(b + 1);
      if (dashes + 1 < a.end()) plain_path = *(dashes + 1);
    }
    if (plain_branch.empty() || plain_path.empty()) {
      st.SkipWithError("the preparation made no worktree through git");
      return;
    }
    plain_https::Client plain_client(cp.ca_file(), credential.access_token, credential.company_id);
    const std::string admission_url = auth::control_plane::join_url(cp.origin(), le::kAdmissionRoute);
    const std::string admission_body = Json{{"planId", kPlan}}.dump();
    const plain_floor::DurableLog plain_log(dir / "plain.log");
    const auto plain_prepare = [&] {
      std::string answer;
      if (plain_client.post(admission_url, admission_body, answer) != 200) return false;
      const Json admitted = Json::parse(answer, nullptr, false);
      if (admitted.is_discarded() || admitted.value("status", "") != "ready") return false;
      return plain_log.append(plain_path + '\0' + plain_branch + '\n') && plain_floor::run_all(runs) &&
             plain_log.append(record_payload + '\n');
    };

    if (large) {
      // The preparation and the bare add take turns at going first; each
      // undoes itself outside the time. The git runs the preparation itself
      // makes, run again bare, are timed apart (git_steps_ratio, no goal).
      taking_turns::Pair turns;
      double git_steps_total = 0;
      for (auto _ : st) {
        const lr::Round round = lr::next_round(dir, "");
        std::optional<std::string> failure;
        bool added = false;
        turns.run([&] { failure = prepare(); }, [&] { added = lr::bare_add(repo, round, commit); });
        if (failure || !added) {
          static std::string why;
          why = failure ? "prepare failed: " + *failure : std::string("git worktree add failed");
          st.SkipWithError(why.c_str());
          break;
        }
        st.PauseTiming();
        unprepare();
        lr::undo(repo, round.bare_path, round.bare_branch);
        st.ResumeTiming();
        const auto t0 = Clock::now();
        const bool replayed = plain_floor::run_all(runs);
        git_steps_total += ms(Clock::now() - t0);
        st.PauseTiming();
        lr::undo(repo, plain_path, plain_branch);
        st.ResumeTiming();
        if (!replayed) {
          st.SkipWithError("a bare git run ended otherwise than the preparation's");
          break;
        }
      }
      turns.report_ms(st, "prepare_ms", "bare_ms");
      const double count = static_cast<double>(st.iterations());
      st.counters["git_steps_ms"] = git_steps_total / count;
      st.counters["git_steps_ratio"] = turns.a_mean<std::milli>(count) / (git_steps_total / count);
      st.counters["git_runs"] = static_cast<double>(runs.size());
      return;
    }
    double prepare_total = 0;
    double floor_total = 0;
    double plain_total = 0;
    int n = 0;
    for (auto _ : st) {
      const auto t0 = Clock::now();
      const auto failure = prepare();
      const auto t1 = Clock::now();
      if (failure) {
        static std::string why;
        why = "prepare failed: " + *failure;
        st.SkipWithError(why.c_str());
        break;
      }
      st.PauseTiming();
      unprepare();
      st.ResumeTiming();

      // The floor: the admission request, the bare worktree add, seven puts.
      const std::string branch = "bare-" + std::to_string(n);
      const fs::path path = dir / "bare" / branch;
      const auto t2 = Clock::now();
      auto admitted = shell.runtime().block_on(le::fetch_admission_via_http(auth->http(), credential, kPlan));
      if (!admitted) std::abort();
      plan_worktree_fixture::git(repo, {"worktree", "add", "-q", "-b", branch, "--", path.string(), commit}, 1 << 20);
      for (int i = 0; i < 7; ++i) {
        put(*custodian, "bench-record-" + std::to_string(n), record_payload, static_cast<std::uint64_t>(i) + 1);
      }
      const auto t3 = Clock::now();
      st.PauseTiming();
      lr::undo(repo, path, branch);
      (void)custodian->remove("account", "bench-record-" + std::to_string(n));
      ++n;
      st.ResumeTiming();

      // The plain floor, with the preparation's own git runs.
      const auto t4 = Clock::now();
      if (!plain_prepare()) {
        st.SkipWithError("the plain preparation failed");
        break;
      }
      const auto t5 = Clock::now();
      st.PauseTiming();
      lr::undo(repo, plain_path, plain_branch);
      st.ResumeTiming();
      prepare_total += ms(t1 - t0);
      floor_total += ms(t3 - t2);
      plain_total += ms(t5 - t4);
    }
    st.counters["prepare_ms"] = prepare_total / static_cast<double>(st.iterations());
    st.counters["floor_ms"] = floor_total / static_cast<double>(st.iterations());
    st.counters["ratio"] = floor_total > 0 ? prepare_total / floor_total : 0;
    st.counters["plain_ms"] = plain_total / static_cast<double>(st.iterations());
    st.counters["plain_ratio"] = plain_total > 0 ? prepare_total / plain_total : 0;
    st.counters["git_runs"] = static_cast<double>(runs.size());
  }
}
void BM_PrepareKnowledgeSource(benchmark::State& st) { prepare_benchmark(st, false); }
BENCHMARK(BM_PrepareKnowledgeSource)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PrepareOnLargeRepositoryVersusBareAdd(benchmark::State& st) { prepare_benchmark(st, true); }
BENCHMARK(BM_PrepareOnLargeRepositoryVersusBareAdd)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
