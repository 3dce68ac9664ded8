// A lane's birth and end in process: creation with the project binding
// check against the control-plane double, recording over the in-process
// daemon double, settle and clear; the lane table's clock is injected.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/runtime/runtime.hpp"
#include "broker/commands/lanes/kavri_lanes_commands.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "broker/git/repository.hpp"
#include "broker/lanes/kavri_lane.hpp"
#include "broker/lanes/kavri_lane_store.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"
#include "fixtures/control_plane_double.hpp"
#include "fixtures/test_jwt.hpp"
#include "fixtures/ws_daemon_double.hpp"
#include "harness/harness_client.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_lanes/lanes.hpp"
#include "platform/headless_shell.hpp"
#include "storage/memory_root_secret.hpp"
#include "support/repo_builder.hpp"
#include "test_support.hpp"
#include "zorva_lane_receipts/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace le = broker::local_execution;
namespace kl = broker::kavri_lane;
namespace rt = auth::runtime;
namespace store = broker::kavri_lane_store;
namespace observe = zorva_lane_receipts::observe;
using broker::session_types::HostSessionPurpose;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// These identifiers have to agree across the auth runtime, the set-up context, the repository
// mapping and the bindings, because custody records are looked up by company, device and handle.
// The device id is built from the installation id the auth runtime is given. Definitions in one
// file are initialised in order, so the installation id must stay above the device id.
const std::string kLaneLifeInstallation = "0123456789abcdef0123456789abcdef";
const std::string kLaneLifeDevice = "device_" + kLaneLifeInstallation;
const std::string kLaneLifeCompany = "co_1";
const std::string kLaneLifeHandle = "repo_" + std::string(32, 'a');
// The daemon's answer to a client's first message. The helpers send it before they answer any
// request on that connection.
constexpr const char* kAccepted = R"({"type":"session","message":{"payload":{"status":"server_info"}}})";

// Builds a session that is consistent in itself: the token is signed with the key stored as
// verification_key under the same kid, its issuer is the one the runtime reports, and the times
// all come from one reading of the clock. The exp claim and id_token_expires_at are therefore both
// now + 600.
rt::StoredNativeSession lane_life_session_of(const rt::NativeAuthRuntime& auth) {
  // Static, so the costly 2048-bit key generation happens once per process.
  static const test_jwt::RsaKey key = test_jwt::RsaKey::generate(2048);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json claims = {{"iss", auth.issuer()}, {"aud", "tamsel-zorva-native"}, {"sub", "user-1"},
                       {"sid", "sid-1"},       {"auth_time", now - 100},       {"iat", now - 10},
                       {"exp", now + 600}};
  rt::StoredNativeSession s;
  s.access_token = "at-1";
  s.access_token_expires_at = now + 600;
  s.auth_time = now - 100;
  s.id_token = key.token(Json{{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}}.dump(), claims.dump());
  s.id_token_expires_at = now + 600;
  s.offline_lease_expires_at = now + 86400;
  s.refresh_token = "rt-1";
  s.session_id = "sid-1";
  s.subject = "user-1";
  s.verification_key = {key.e, "kid-1", key.n};
  s.active_company_id = kLaneLifeCompany;
  return s;
}

// Account, device, handle and workspace match the fixtures' contexts, so a lane made from this
// binding is found again under them. The plan is a parameter so that a test can queue receipts
// belonging to a different plan.
le::ZorvaLocalExecutionBindingV1 binding_of(std::string plan = "plan-1") {
  le::ZorvaLocalExecutionBindingV1 b;
  b.accountId = kLaneLifeCompany;
  b.deviceId = kLaneLifeDevice;
  b.planId = std::move(plan);
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = "ws-1";
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = kLaneLifeHandle;
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = "sha256:" + std::string(64, 'f');
  return b;
}

// The request id goes inside the payload of a reply, whereas a request carries it directly under
// message. It is written after extra is copied, so it wins over a requestId in extra.
std::string reply(std::string_view type, std::string_view request_id, const Json& extra) {
  Json payload = extra;
  payload["requestId"] = request_id;
  return Json{{"type", "session"}, {"message", {{"type", type}, {"payload", payload}}}}.dump();
}

// The event is pasted in as raw text and must itself be valid JSON. The three closing braces end
// the payload, the message and the envelope. Agent s-1 and epoch e1 are fixed, so a frame is
// always about the one session these tests record.
std::string stream(std::string_view event) {
  return std::string(
             R"({"type":"session","message":{"type":"agent_stream","payload":{"agentId":"s-1","epoch":"e1","event":)") +
         std::string(event) + "}}}";
}

// Runs the lane commands inside the test process. SetUp places the broker state, the auth runtime,
// the daemon map and the lane table in a headless shell, and the commands find them there. A
// command that talks to the daemon blocks, so it runs on a second thread while the test thread
// plays the daemon's side in the exact order the client sends its requests.
class LaneLife : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the keyring pointer, so every store it makes works on the same keys_.
    // The auth runtime gets a separate keyring below.
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [k = keys_] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(k);
    });
    ASSERT_TRUE(built);
    state_ = *built;
    // The commands are handed nothing but the shell, so the state, and likewise the auth runtime,
    // daemons and lanes below, must be registered before the first command runs.
    shell_.managed().manage(state_);
    rt::RuntimeOptions options;
    // The control-plane double serves its own certificate, so the client must be given the
    // matching CA. The timeout bounds an exchange the double does not answer.
    options.http.ca_file_for_testing = cp_.ca_file();
    options.http.overall_timeout = std::chrono::seconds(5);
    auto auth = rt::build_native_auth_runtime(
        std::nullopt, cp_.origin(), dir_.path() / "state", kLaneLifeInstallation,
        std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(auth_keys_), shell_.runtime(), options);
    ASSERT_TRUE(auth);
    auth_ = *auth;
    shell_.managed().manage(auth_);
    shell_.managed().manage(daemons_);
    shell_.managed().manage(lanes_);

    fs::create_directories(dir_.path() / "repo" / ".git");
    // Canonical needs the folder to exist, hence the order. Tests compare the working folder with
    // root_ as a string, so a temporary directory reached through a link must be resolved first.
    root_ = fs::canonical(dir_.path() / "repo");
    // Held until SetUp returns. The mapping is therefore written through guard->custodian and not
    // through custodian(), which takes the lock itself. Derived fixtures can lock again once this
    // SetUp has returned.
    auto guard = state_->lock();
    guard->repository_setup_context = broker::repository::RepositorySetupContext{kLaneLifeCompany, kLaneLifeDevice};
    ASSERT_TRUE(broker::repository::store_repository_selection(
        *guard->custodian, {std::string(broker::repository::kMappingContract), kLaneLifeHandle, kLaneLifeCompany,
                            kLaneLifeDevice, root_.string()}));
  }

  // Locks just long enough to fetch the reference; the temporary guard is gone at the end of the
  // statement. Code that already holds a guard uses guard->custodian instead.
  le::Custodian& custodian() { return *state_->lock()->custodian; }

  // Makes the daemon double findable for the repository at root_. The map key comes from the same
  // canonical folder as the stored selection, and the address carries the port the double listens
  // on. The lease is moved into the entry and so lives as long as it. emplace keeps an existing
  // entry, so a second registration takes effect only after unregister_daemon.
  void register_daemon() {
    auto lease = kavri_daemon::Lease::hold(dir_.path() / "daemon" / "clients", shell_.runtime().executor());
    ASSERT_TRUE(lease);
    daemons_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
      map.emplace(kavri_daemon::project_key(root_),
                  kavri_daemon::Daemon{root_, "127.0.0.1:" + std::to_string(daemon_.port()),
                                       base::SecretBytes::from_string("pw"), dir_.path() / "daemon" / "clients",
                                       std::move(*lease)});
    });
  }
  // The double goes on listening; the commands just no longer find it. That is how tests present a
  // daemon that is down.
  void unregister_daemon() {
    daemons_->with_daemons([](kavri_daemon::KavriDaemons::DaemonMap& map) { map.clear(); });
  }

  // The request passes through the JSON reader and the result through the writer, so the wire
  // shape is exercised along with the command. A refusal is reduced to its reason, which lets
  // tests compare either outcome as one value.
  Json create(Json request, std::string window = "main") {
    auto parsed = base::json::read<kl::CreateResolveRequest>(request);
    EXPECT_TRUE(parsed) << parsed.error();
    auto r = shell_.runtime().block_on(
        kavri_lanes::commands::zorva_kavri_create_resolve(std::ref(shell_), {std::move(window)}, std::move(*parsed)));
    if (!r) return Json{{"reason", r.error().reason}};
    base::json::Writer w;
    w.write(*r);
    // Kept because parsing into Json sorts the keys, which would hide the order of the written
    // fields. A refused call leaves the previous text in place.
    last_text_ = w.text();
    return Json::parse(w.text());
  }
  // Without a project the request has no projectRef and the control plane is not consulted, so
  // callers that pass none need no saved session.
  Json planning(std::optional<std::string> project = std::nullopt) {
    Json request = {{"repositoryHandleId", kLaneLifeHandle}, {"purpose", "product_planning"}, {"harnessId", "claude"}};
    if (project) request["projectRef"] = *project;
    return create(request);
  }

  // The daemon's newest connection once it exists.
  bool await_connection(std::size_t before) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (daemon_.connections() == before) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Answers the request at `index` of the newest connection with `payload`.
  void answer(std::size_t index, std::string_view type, const Json& payload) {
    auto m = daemon_.message(index);
    ASSERT_TRUE(m.has_value());
    const std::string rid = Json::parse(m->data)["message"]["requestId"];
    daemon_.send_text(reply(type, rid, payload));
  }

  // Plays a whole recording: opening message, acceptance, timeline subscription, then the agent
  // fetch. The subscription comes before the fetch, so the answers must be given at index 1 and 2
  // in that order. The connection used here stays the one on which the watch later receives stream
  // frames.
  base::Expected<kavri_lanes::commands::Cleared, broker::commands::BrokerCommandFailure> record(
      const std::string& resolution, const std::optional<Json>& agent,
      HostSessionPurpose purpose = HostSessionPurpose::product_planning) {
    const std::size_t before = daemon_.connections();
    kavri_lanes::LaneRecordRequest request{"s-1", kLaneLifeHandle, purpose, resolution};
    // block_on would hold this thread until the daemon has answered, and the answers come from
    // this thread, hence the second one. The request is captured by value so it does not depend on
    // this frame.
    auto call = std::async(std::launch::async, [this, request] {
      return shell_.runtime().block_on(
          kavri_lanes::commands::zorva_kavri_lane_record(std::ref(shell_), {"main"}, request));
    });
    // No agent: the call is expected to end before it reaches the daemon.
    if (agent && await_connection(before)) {
      EXPECT_TRUE(daemon_.message(0).has_value());
      daemon_.send_text(kAccepted);
      answer(1, "agent.timeline.set_subscription.response", {{"agentIds", {"s-1"}}});
      answer(2, "fetch_agent_response", {{"agent", *agent}});
    }
    // Longer than the 10 seconds allowed for the connection. A timeout is reported here as a
    // failure, though get() below still waits for the call to end.
    EXPECT_EQ(call.wait_for(20s), std::future_status::ready);
    return call.get();
  }

  // Settle or clear, the daemon (when registered) reporting `agent`.
  template <class Call>
  auto with_agent_read(Call call, std::optional<Json> agent) {
    // Read before the call starts, for the same reason as in record.
    const std::size_t before = daemon_.connections();
    auto pending = std::async(std::launch::async, std::move(call));
    if (agent && await_connection(before)) {
      EXPECT_TRUE(daemon_.message(0).has_value());
      daemon_.send_text(kAccepted);
      answer(1, "fetch_agent_response", {{"agent", *agent}});
    }
    EXPECT_EQ(pending.wait_for(20s), std::future_status::ready);
    return pending.get();
  }
  // Flattens the outcome into one Json: a refusal has just a reason, and a missing receipt becomes
  // null, so one comparison covers all fields.
  Json settle(std::optional<Json> agent) {
    auto r = with_agent_read(
        [this] {
          return shell_.runtime().block_on(kavri_lanes::commands::zorva_kavri_lane_settle(
              std::ref(shell_), {"main"}, kavri_lanes::commands::SettleRequest{"s-1", false}));
        },
        agent);
    if (!r) return Json{{"reason", r.error().reason}};
    return Json{{"cleanupComplete", r->cleanup_complete}, {"receipt", r->receipt ? Json(*r->receipt) : Json()}};
  }
  // Same flattening as settle, except that clear reports no cleanupComplete.
  Json clear(std::optional<Json> agent) {
    auto r = with_agent_read(
        [this] {
          return shell_.runtime().block_on(kavri_lanes::commands::zorva_kavri_lane_clear(
              std::ref(shell_), {"main"}, kavri_lanes::commands::SessionRequest{"s-1"}));
        },
        agent);
    if (!r) return Json{{"reason", r.error().reason}};
    return Json{{"receipt", r->receipt ? Json(*r->receipt) : Json()}};
  }

  // The dereference takes the load itself for granted; a lane that is not stored is the empty
  // optional inside the result.
  std::optional<store::KavriLaneRecordV1> stored_lane() {
    return *store::load(custodian(), kLaneLifeCompany, kLaneLifeDevice, "s-1");
  }
  // archivedAt is left out entirely when there is no time, so a living agent is recognised by the
  // field's absence.
  Json agent(std::string_view cwd, std::string_view status = "idle", std::optional<std::string> archived = {}) {
    Json a = {{"cwd", cwd}, {"provider", "claude"}, {"status", status}};
    if (archived) a["archivedAt"] = *archived;
    return a;
  }

  // The doubles and the temporary folder come before shell_ so that they are destroyed after it,
  // since what runs in the shell may still use them.
  test_doubles::ControlPlaneDouble cp_;
  zorva_test::WsDaemonDouble daemon_;
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keys_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> auth_keys_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // Options has one field that differs from its defaults, so it is filled in by a lambda called on
  // the spot.
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::shared_ptr<rt::NativeAuthRuntime> auth_;
  std::shared_ptr<kavri_daemon::KavriDaemons> daemons_ = std::make_shared<kavri_daemon::KavriDaemons>();
  // The lane table's time in milliseconds, moved by the tests. It is atomic because commands read
  // it from other threads, and shared because the table's callback holds its own reference.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<kavri_lanes::KavriLanes> lanes_ =
      std::make_shared<kavri_lanes::KavriLanes>([c = clock_] { return c->load(); });
  fs::path root_;
  std::string last_text_;
};

// Runs project references past the length and character checks and then past the control plane's
// answer. Each refusal gives the same reason, so the count of requests is what tells a reference
// rejected locally from one rejected after asking.
TEST_F(LaneLife, ProjectBindingCheckTable) {
  ASSERT_TRUE(auth_->save_session(lane_life_session_of(*auth_)));
  const auto ready = [](std::string project, std::string device, std::string handle) {
    return Json{{"status", "ready"},
                {"projectId", project},
                {"deviceId", device},
                {"repositoryHandleId", handle},
                {"connectionId", "c-1"}};
  };
  // Exactly the longest reference that is accepted; the next case is one byte longer.
  const std::string long_ref(128, 'p');
  struct Case {
    std::string name;
    std::string project;
    std::optional<Json> answer;  // what the control plane says, when asked
    bool passes = false;
  };
  // Cases without an answer must be refused before any request goes out. In the 0x7F case the
  // escape stops at the letter o, which is no hex digit, so the byte is followed by "oj".
  const std::vector<Case> cases = {
      {"128 bytes", long_ref, ready(long_ref, kLaneLifeDevice, kLaneLifeHandle), true},
      {"129 bytes", std::string(129, 'p'), std::nullopt},
      {"leading space", " proj", std::nullopt},
      {"0x7F byte", "pr\x7Foj", std::nullopt},
      {"another project", "proj", ready("proj-2", kLaneLifeDevice, kLaneLifeHandle)},
      {"another handle", "proj", ready("proj", kLaneLifeDevice, "repo_" + std::string(32, 'b'))},
      {"unavailable", "proj", Json{{"status", "unavailable"}}},
  };
  // Counts the scripted answers. Four of the seven cases have one, so four requests are expected.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      // Scripted before the call, since the command asks the control plane while planning is
      // running.
      cp_.script({{"route", le::kCheckoutResolveRoute}, {"body", c.answer->dump()}});
      ++asked;
    }
    const Json reply = planning(c.project);
    if (c.passes) {
      EXPECT_TRUE(std::regex_match(reply.value("resolutionId", ""), std::regex("prs_[0-9a-f]{32}"))) << reply;
      EXPECT_EQ(reply.value("cwd", ""), root_.string());
    } else {
      // Compared as a whole, so a refusal that also carried a resolution id or a folder would
      // fail.
      EXPECT_EQ(reply, (Json{{"reason", "local_session_kavri_project_binding_refused"}}));
    }
  }
  // Malformed references never reach the control plane.
  const auto requests = cp_.requests();
  EXPECT_EQ(requests.size(), asked);
  for (const auto& r : requests) {
    const Json body = Json::parse(test_doubles::ControlPlaneDouble::body_of(r));
    EXPECT_EQ(body["deviceId"], kLaneLifeDevice);
    EXPECT_EQ(body["repositoryHandleId"], kLaneLifeHandle);
  }

  // Another device in the set-up context, then no credential at all: refused
  // without asking.
  state_->lock()->repository_setup_context->device_ref = "device_" + std::string(32, 'e');
  EXPECT_EQ(planning("proj"), (Json{{"reason", "local_session_kavri_project_binding_refused"}}));
  state_->lock()->repository_setup_context->device_ref = kLaneLifeDevice;
  ASSERT_TRUE(auth_->clear_session());
  EXPECT_EQ(planning("proj"), (Json{{"reason", "local_session_kavri_project_binding_refused"}}));
  EXPECT_TRUE(cp_.requests().empty());
  EXPECT_EQ(lanes_->pending_count(), 1u) << "only the passing check left a pending resolution";
}

// Covers the two limits on pending resolutions, a lifetime of 600,000 ms and a count of 16, with
// the injected clock. The limits take effect when another resolution is inserted.
TEST_F(LaneLife, PendingResolutionsAgeOutAndTheSeventeenthEvictsTheOldest) {
  // Creation replies; a window other than main is refused before anything.
  EXPECT_EQ(create({{"repositoryHandleId", kLaneLifeHandle}, {"purpose", "product_planning"}, {"harnessId", "claude"}},
                   "settings"),
            (Json{{"reason", "local_session_kavri_not_allowed"}}));
  // The features are given as b, then a, with the mode between them, and the model name has spaces
  // around it, so the reply shows what is reordered and what is kept.
  const Json shaped = create({{"repositoryHandleId", kLaneLifeHandle},
                              {"purpose", "product_planning"},
                              {"harnessId", "claude"},
                              {"nativeModelId", " m-1 "},
                              {"nativeControls",
                               {{{"kind", "feature"}, {"id", "b"}, {"value", {{"Bool", false}}}},
                                {{"kind", "mode"}, {"value", "plan"}},
                                {{"kind", "feature"}, {"id", "a"}, {"value", {{"Choice", "x"}}}}}}});
  // The raw text pins the field order. It also shows the controls split up: the mode becomes
  // modeId, the features are keyed in sorted order with their bare values, and the model keeps its
  // spaces.
  EXPECT_EQ(last_text_,
            R"({"resolutionId":")" + shaped.value("resolutionId", "") + R"(","cwd":")" + root_.string() +
                R"(","provider":"claude","model":" m-1 ","modeId":"plan","featureValues":{"a":"x","b":false}})");
  ASSERT_EQ(lanes_->pending_count(), 1u);

  // Exactly 600,000 ms old survives a later insert; 600,001 ms does not.
  const std::string first = shaped["resolutionId"];
  *clock_ += 600'000;
  // The clock went from 1,000,000 to 1,600,000, so the first resolution is exactly at the limit
  // when this insert sweeps the table. The later step of 1 ms puts it over.
  const std::string second = planning()["resolutionId"];
  EXPECT_TRUE(lanes_->has_pending(first));
  *clock_ += 1;
  (void)planning();
  EXPECT_FALSE(lanes_->has_pending(first));
  EXPECT_TRUE(lanes_->has_pending(second));

  // Sixteen more within the lifetime: the oldest (second) makes room.
  for (int i = 0; i < 15; ++i) {
    *clock_ += 1;
    (void)planning();
  }
  // The second, the third and these fifteen make 17 inserts against 16 places, so one had to go.
  // The second is just 16 ms old by then, so it was pushed out by the count and not by its age.
  EXPECT_EQ(lanes_->pending_count(), 16u);
  EXPECT_FALSE(lanes_->has_pending(second));
  // No daemon is registered in this test, yet the reason names the resolution: the pending entry
  // is checked before the daemon is needed.
  auto late = record(second, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, "local_session_kavri_resolution_mismatch");
}

// Follows one lane through its whole life over a single watch. The timeline frames must be sent
// before the first settle, because settling opens a new connection and the double then sends on
// that one.
TEST_F(LaneLife, PlanningLaneRecordedSettledAndItsWatchStopped) {
  register_daemon();
  const std::string id = planning()["resolutionId"];
  // The agent names the folder through a link: the same directory.
  fs::create_directory_symlink(root_, dir_.path() / "link");
  // The agent's path differs from the resolution's as text, so this passes only if the two are
  // compared as directories.
  ASSERT_TRUE(record(id, agent((dir_.path() / "link").string())));
  auto lane = stored_lane();
  ASSERT_TRUE(lane);
  // What is stored is the folder of the resolution, not the link the agent reported.
  EXPECT_EQ(lane->cwd, root_.string());
  EXPECT_FALSE(lane->receipt_lane_id);
  EXPECT_TRUE(lanes_->has_watch("s-1"));
  // The resolution was consumed.
  EXPECT_EQ(record(id, std::nullopt).error().reason, "local_session_kavri_resolution_mismatch");

  // The watch reads the timeline on the recording's connection.
  daemon_.send_text(stream(R"({"type":"turn_started","turnId":"t1"})"));
  daemon_.send_text(stream(R"({"type":"turn_completed","turnId":"t1"})"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The watch reads its frames on another thread, so the verdict is polled, with a limit of 10
  // seconds.
  while (lanes_->verdict_of("s-1").outcome != observe::VerdictOutcome::completed &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lanes_->verdict_of("s-1").turn_id, "t1");

  // Still active: only marked, twice without a second write.
  EXPECT_EQ(settle(agent(root_.string())), (Json{{"cleanupComplete", false}, {"receipt", nullptr}}));
  // The record's revision shows whether a write happened. If the second settle stored the mark
  // again, this number would change even though the content looked the same.
  const auto revision =
      custodian().get(store::kNamespace, store::lane_key(kLaneLifeCompany, kLaneLifeDevice, "s-1"))->revision;
  EXPECT_TRUE(stored_lane()->settle_incomplete);
  EXPECT_EQ(settle(agent(root_.string())), (Json{{"cleanupComplete", false}, {"receipt", nullptr}}));
  EXPECT_EQ(custodian().get(store::kNamespace, store::lane_key(kLaneLifeCompany, kLaneLifeDevice, "s-1"))->revision,
            revision);
  // An incomplete settle keeps the watch, since the lane can still be settled later and needs its
  // verdict then.
  EXPECT_TRUE(lanes_->has_watch("s-1"));

  // Archived: deleted, no receipt lane to close, the watch dropped.
  EXPECT_EQ(settle(agent(root_.string(), "closed", "2026-01-01T00:00:00Z")),
            (Json{{"cleanupComplete", true}, {"receipt", nullptr}}));
  EXPECT_FALSE(stored_lane());
  EXPECT_FALSE(lanes_->has_watch("s-1"));
  // The daemon is registered here, but no agent is given: a missing lane is refused before the
  // daemon is contacted.
  EXPECT_EQ(settle(std::nullopt), (Json{{"reason", "local_execution_lane_missing"}}));
}

// Contrasts the two ways to end a lane when the daemon is away: settle cannot confirm the agent's
// end and leaves the lane, while clear removes it. A daemon that does answer and reports a running
// agent blocks clear.
TEST_F(LaneLife, SettleWithTheDaemonDownOnlyMarksAndClearRefusesARunningAgent) {
  register_daemon();
  const std::string id = planning()["resolutionId"];
  ASSERT_TRUE(record(id, agent(root_.string())));
  unregister_daemon();
  // The second round meets a lane that is already marked and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(settle(std::nullopt), (Json{{"cleanupComplete", false}, {"receipt", nullptr}}));
    EXPECT_TRUE(stored_lane());
  }
  // The map was emptied above, so this adds a new entry with a new lease for the same double.
  register_daemon();
  EXPECT_EQ(clear(agent(root_.string(), "running")), (Json{{"reason", "local_session_kavri_lane_still_running"}}));
  EXPECT_TRUE(stored_lane());
  EXPECT_TRUE(lanes_->has_watch("s-1"));
  // With the daemon gone the same lane is cleared.
  unregister_daemon();
  EXPECT_EQ(clear(std::nullopt), (Json{{"receipt", nullptr}}));
  EXPECT_FALSE(stored_lane());
  EXPECT_FALSE(lanes_->has_watch("s-1"));
}

// The broker-side steps of an execution lane, under the state lock.
class ExecutionLane : public LaneLife {
 protected:
  // An execution lane needs two things a planning lane does not: the shell's session context and
  // an admitted binding. Both name workspace ws-1, which ties them together. The base SetUp must
  // run first, as it creates the state locked here.
  void SetUp() override {
    LaneLife::SetUp();
    auto guard = state_->lock();
    guard->shell_context = broker::commands::ShellSessionContext{kLaneLifeCompany, kLaneLifeDevice, "ws-1"};
    ASSERT_TRUE(guard->retained_admissions.retain(binding_of()));
  }
  // Stands for a resolution that creation would have left behind. With the default creation time
  // of 0, the time given to record_at is also the age of the resolution in milliseconds.
  kl::PendingResolution pending(std::int64_t created_at = 0) {
    kl::PendingResolution p;
    p.resolution_id = "prs_" + std::string(32, '1');
    p.cwd = root_.string();
    p.provider = "claude";
    p.account_ref = kLaneLifeCompany;
    p.device_ref = kLaneLifeDevice;
    p.repository_handle_id = kLaneLifeHandle;
    p.binding = binding_of();
    p.created_at_ms = created_at;
    p.purpose = HostSessionPurpose::workspace_execution;
    return p;
  }
  // Calls the broker's recording step directly, with an agent whose folder and provider match the
  // resolution. No daemon is involved, and the time is an argument, so clock_ plays no part.
  kl::Result<void> record_at(std::int64_t now, const kl::PendingResolution& p, std::string session = "s-1") {
    auto guard = state_->lock();
    return kl::record_lane(*guard, p, session, kLaneLifeHandle, p.purpose,
                           kl::RecordedAgent{root_.string(), "claude", false}, now);
  }
  // The receipts waiting to be sent, in the order they were queued; tests rely on that order when
  // they index into the list.
  std::vector<le::ZorvaLocalExecutionReceiptV1> outbox() {
    return *le::load_pending(custodian(), kLaneLifeCompany, kLaneLifeDevice);
  }
  // The active lane as persisted in custody. The in-memory copy is state_->lock()->active_lane,
  // and tests check both.
  std::optional<le::ZorvaLocalExecutionReceiptV1> stored_active() {
    return *le::load_active_lane(custodian(), kLaneLifeCompany, kLaneLifeDevice);
  }
  // A start leaves traces in four places: the receipt queue, the stored active lane, the slot in
  // memory and the lane record. A failed start must undo all of them.
  void expect_nothing_started() {
    EXPECT_TRUE(outbox().empty());
    EXPECT_FALSE(stored_active());
    EXPECT_FALSE(state_->lock()->active_lane);
    EXPECT_FALSE(stored_lane());
  }
};

// Makes a start fail at successive points and checks that nothing of it remains. Each obstacle is
// removed again before the next one is set, so a step cannot fail because of an earlier one.
TEST_F(ExecutionLane, AgesAndFailedStartsLeaveNoReceipt) {
  // 600,001 ms: too old; a clock set back is fine.
  EXPECT_EQ(record_at(600'001, pending()).error().reason, "local_session_kavri_resolution_mismatch");
  expect_nothing_started();

  // The lane record cannot be saved (a corrupt lane record spoils the
  // listing every new lane is counted by): the receipt lane is rolled back.
  const std::string corrupt_key = store::lane_key(kLaneLifeCompany, kLaneLifeDevice, "s-corrupt");
  // The payload is readable JSON but no lane record. It is stored for another session, so it harms
  // the listing and not the lookup of s-1.
  ASSERT_TRUE(
      custodian().put(broker::custodian::EncryptedStoreRecord::for_payload(store::kNamespace, corrupt_key, "{}", 1)));
  // An age of exactly 600,000 ms is still accepted, so the reason reported is the corrupt record
  // and not the resolution.
  EXPECT_EQ(record_at(600'000, pending()).error().reason, "custody_record_corrupt");
  expect_nothing_started();
  ASSERT_TRUE(custodian().remove(store::kNamespace, corrupt_key));

  // Retaining the lifecycle fails (an unreadable retained record): the
  // started receipt does not stay queued for a lane never recorded.
  const std::string lifecycle_key =
      *le::workspace_lifecycle_store_key(kLaneLifeCompany, kLaneLifeDevice, kLaneLifeHandle, "ws-1");
  // An array where a lifecycle record is expected, stored under the very key this lane's workspace
  // uses.
  ASSERT_TRUE(
      custodian().put(broker::custodian::EncryptedStoreRecord::for_payload("account", lifecycle_key, "[]", 1000)));
  EXPECT_FALSE(record_at(-5, pending()));
  expect_nothing_started();
  ASSERT_TRUE(custodian().remove("account", lifecycle_key));

  // Sixteen receipts already queued: nothing of this call is written.
  std::vector<le::ZorvaLocalExecutionReceiptV1> queued;
  // Fills the queue to its limit of 16. Every receipt gets freshly minted ids, so none replaces
  // another.
  for (int i = 0; i < 16; ++i) {
    queued.push_back(*le::build_started_receipt(binding_of("plan-q"), *le::mint_hex_id(le::kLanePrefix),
                                                *le::mint_hex_id(le::kReceiptPrefix), 1,
                                                std::string(le::kEmptyEvidenceDigest)));
    ASSERT_TRUE(le::persist_pending(custodian(), kLaneLifeCompany, kLaneLifeDevice, queued.back()));
  }
  EXPECT_EQ(record_at(10, pending()).error().reason, "local_execution_custody_unavailable");
  // Compares content and order, so the refused start has neither dropped nor rearranged what was
  // waiting.
  EXPECT_EQ(outbox(), queued);
  EXPECT_FALSE(stored_active());
  // The outer dereference takes the read for granted; the empty value inside means that no
  // lifecycle was retained either.
  EXPECT_FALSE(
      *le::read_retained_workspace_lifecycle(custodian(), kLaneLifeCompany, kLaneLifeDevice, kLaneLifeHandle, "ws-1"));
  EXPECT_FALSE(stored_lane());
}

// Shows that running in the user's selected checkout is an exception that a stored classification
// must grant. No classification, the wrong kind or a different accepted revision all end in the
// same refusal.
TEST_F(ExecutionLane, WithoutAPlanWorktreeOnlyAClassifiedOlderPlanRunsInTheSelectedCheckout) {
  namespace pw = broker::plan_worktree;
  // Locks inside the lambda, so it must not be called while a guard is alive in the test. The
  // fixed resolution id is harmless, because resolve_create is called directly and the result is
  // not put in the lane table.
  const auto create_execution = [this]() -> Json {
    kl::CreateResolveRequest request;
    request.repository_handle_id = kLaneLifeHandle;
    request.purpose = HostSessionPurpose::workspace_execution;
    request.harness_id = "claude";
    auto guard = state_->lock();
    auto made = kl::resolve_create(*guard, request, "prs_" + std::string(32, '2'), 5);
    if (!made) return Json{{"reason", made.error().reason}};
    return Json{{"cwd", made->cwd}};
  };
  // Storing again under the same identifiers replaces the earlier classification, which lets the
  // test move from superseded to legacy. The accepted revision is one of those identifiers.
  const auto classify = [this](pw::LegacyPlanWorktreeKind kind) {
    pw::LegacyPlanWorktreeClassificationV1 c;
    c.accountRef = kLaneLifeCompany;
    c.deviceRef = kLaneLifeDevice;
    c.repositoryHandleId = kLaneLifeHandle;
    c.planWorkspaceId = "ws-1";
    c.acceptedRevisionId = "rev-1";
    c.kind = kind;
    c.classifiedAt = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(pw::store_legacy_classification(custodian(), c));
  };
  const Json unavailable = {{"reason", "local_session_kavri_worktree_unavailable"}};
  EXPECT_EQ(create_execution(), unavailable) << "not classified";
  classify(pw::LegacyPlanWorktreeKind::superseded_by_plan_worktree);
  EXPECT_EQ(create_execution(), unavailable) << "superseded";
  classify(pw::LegacyPlanWorktreeKind::legacy_selected_checkout);
  EXPECT_EQ(create_execution(), (Json{{"cwd", root_.string()}}));
  // Another accepted revision of the same workspace was never classified.
  {
    auto guard = state_->lock();
    // The admission for rev-1 is dropped first, so rev-2 is the one the creation finds. The
    // surrounding block releases the lock before create_execution takes it.
    guard->retained_admissions.clear();
    auto other = binding_of();
    other.acceptedRevisionId = "rev-2";
    ASSERT_TRUE(guard->retained_admissions.retain(other));
  }
  EXPECT_EQ(create_execution(), unavailable) << "another revision";
}

// Takes two lanes in turn through the single active slot, the first to a completed receipt and the
// second to a cancelled one, and reads the receipts back by position: started, completed, started,
// cancelled.
TEST_F(ExecutionLane, CompletedTurnSettlesWithEvidenceAndClearCancels) {
  ASSERT_TRUE(record_at(10, pending()));
  // A copy, since the lock is released at the end of this statement and the slot is emptied later.
  const auto slot = state_->lock()->active_lane;
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->sessionId, "s-1");
  // The lane record and the active slot name the same receipt lane; this link is how a settle
  // finds the receipt to close.
  EXPECT_EQ(stored_lane()->receipt_lane_id, slot->laneId);
  ASSERT_EQ(outbox().size(), 1u);
  // Recorded again: nothing written, no second receipt lane.
  ASSERT_TRUE(record_at(11, pending()));
  EXPECT_EQ(outbox().size(), 1u);
  // Another execution lane while this one runs.
  EXPECT_EQ(record_at(12, pending(), "s-2").error().reason, "local_execution_lane_exists");

  // The observer saw turn t1 complete with one row.
  observe::LaneObserver observer("s-1");
  observer.observe_frame(stream(R"({"type":"turn_started","turnId":"t1"})"));
  observer.observe_frame(stream(R"({"type":"timeline","turnId":"t1","item":{"text":"hi"}})"));
  observer.observe_frame(stream(R"({"type":"turn_completed","turnId":"t1"})"));
  const auto verdict = observer.verdict();
  ASSERT_EQ(verdict.outcome, observe::VerdictOutcome::completed);
  const std::string digest =
      zorva_lane_receipts::digest::evidence_digest("t1", *verdict.rows, "sha256:" + std::string(64, '0'));
  {
    // Not archived: marked only, the lane stays active.
    auto guard = state_->lock();
    auto marked = kl::settle_lane(*guard, "s-1", verdict, digest, false);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(marked->cleanup_complete);
    EXPECT_TRUE(guard->active_lane);
    // The earlier mark does not stand in the way: the same lane settles fully once the last
    // argument says the agent is archived.
    auto settled = kl::settle_lane(*guard, "s-1", verdict, digest, true);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->cleanup_complete);
    EXPECT_EQ(settled->receipt, "completed");
    EXPECT_FALSE(guard->active_lane);
  }
  EXPECT_FALSE(stored_lane());
  EXPECT_FALSE(stored_active());
  const auto sent = outbox();
  // One started and one terminal receipt. The settle that only marked the lane queued nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, le::LocalExecutionKind::completed);
  EXPECT_EQ(sent[1].evidenceDigest, digest);
  EXPECT_TRUE(sent[1].cleanupComplete);

  // A second lane, cleared while the daemon is away: cancelled, no evidence.
  ASSERT_TRUE(record_at(20, pending(20), "s-3"));
  {
    auto guard = state_->lock();
    // The last argument says whether the agent is running. A refusal leaves the slot untouched, so
    // the next call can still clear the lane.
    EXPECT_EQ(kl::clear_lane(*guard, "s-3", true).error().reason, "local_session_kavri_lane_still_running");
    EXPECT_TRUE(guard->active_lane);
    auto cleared = kl::clear_lane(*guard, "s-3", false);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->receipt, "cancelled");
    EXPECT_FALSE(guard->active_lane);
  }
  const auto after = outbox();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].kind, le::LocalExecutionKind::cancelled);
  EXPECT_EQ(after[3].evidenceDigest, le::kEmptyEvidenceDigest);
  // No daemon confirmed the agent's end, so the receipt does not claim a completed cleanup.
  EXPECT_FALSE(after[3].cleanupComplete);
}

// A finished turn is not enough. Once the connection has ended the observer can no longer vouch
// for having seen everything, so the settle closes the lane as cancelled even though the turn was
// reported complete.
TEST_F(ExecutionLane, AnObserverThatIsNotIntactSettlesCancelledWithoutEvidence) {
  ASSERT_TRUE(record_at(10, pending()));
  observe::LaneObserver observer("s-1");
  observer.observe_frame(stream(R"({"type":"turn_started","turnId":"t1"})"));
  observer.observe_frame(stream(R"({"type":"turn_completed","turnId":"t1"})"));
  // Comes after the completed turn on purpose: the loss of the connection must outweigh an outcome
  // that was already observed.
  observer.connection_ended();
  const auto verdict = observer.verdict();
  ASSERT_NE(verdict.state, observe::State::Intact);
  {
    auto guard = state_->lock();
    auto settled = kl::settle_lane(*guard, "s-1", verdict, std::nullopt, true);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->receipt, "cancelled");
  }
  const auto sent = outbox();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, le::LocalExecutionKind::cancelled);
  EXPECT_EQ(sent[1].evidenceDigest, le::kEmptyEvidenceDigest);
}

// Runs the settle command, which hashes the working folder itself, once in a plain folder and once
// in a real checkout. Both rounds see the same timeline, so the folder alone decides between
// cancelled and completed.
TEST_F(ExecutionLane, SettleHashesTheWorkingFolderPastAnUntrackedFifoOrGivesNoEvidence) {
  register_daemon();
  larkel_test::RepoBuilder repo(dir_.path() / "exec");
  repo.commit("a.txt", "a\n", "first");
  const fs::path folder = fs::canonical(repo.dir());
  {
    // Changes a tracked file without committing it, so the diff against HEAD is not empty.
    std::ofstream out(folder / "a.txt", std::ios::trunc);
    out << "b\n";
  }
  // git lists no FIFO as untracked: it neither hangs the diff nor enters it.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // A working folder that is no checkout has no diff: no evidence.
  const fs::path plain = fs::canonical(dir_.path()) / "plain";
  fs::create_directories(plain);
  const struct {
    bool checkout;
    const char* receipt;
  } rounds[] = {{false, "cancelled"}, {true, "completed"}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.receipt);
    const fs::path cwd = round.checkout ? folder : plain;
    // Created at the table's current time, so the resolution is fresh in both rounds.
    auto p = pending(clock_->load());
    p.cwd = cwd.string();
    p.resolution_id = std::string("prs_") + (round.checkout ? '2' : '1') + std::string(31, '0');
    // Placed straight into the table so that the folder can be chosen per round; create would have
    // used the repository's own. The recording below consumes it like any other.
    lanes_->insert_pending(p);
    ASSERT_TRUE(record(p.resolution_id, agent(cwd.string()), HostSessionPurpose::workspace_execution));
    daemon_.send_text(stream(R"({"type":"turn_started","turnId":"t1"})"));
    daemon_.send_text(stream(R"({"type":"timeline","turnId":"t1","item":{"text":"hi"}})"));
    daemon_.send_text(stream(R"({"type":"turn_completed","turnId":"t1"})"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The settle must not start before the watch has seen the turn complete, or it would act on an
    // unfinished verdict and the checkout round would end cancelled.
    while (lanes_->verdict_of("s-1").outcome != observe::VerdictOutcome::completed &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(settle(agent(cwd.string(), "closed", "2026-01-01T00:00:00Z")),
              (Json{{"cleanupComplete", true}, {"receipt", round.receipt}}));
    const auto sent = outbox();
    ASSERT_FALSE(sent.empty());
    // The queue keeps growing over the rounds, and the receipt just written is the last one: the
    // second entry after the first round, the fourth after the second.
    const auto& terminal = sent.back();
    if (!round.checkout) {
      EXPECT_EQ(terminal.kind, le::LocalExecutionKind::cancelled);
      EXPECT_EQ(terminal.evidenceDigest, le::kEmptyEvidenceDigest);
    } else {
      // Recomputed apart: plain git's patch, no untracked entry.
      const auto patch =
          larkel_test::run_git(folder, {"diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
      ASSERT_EQ(patch.status, 0);
      const std::vector<nlohmann::json> rows = {Json{{"text", "hi"}}};
      // The empty second argument means no untracked files. If the FIFO had been listed, the
      // digest in the receipt would differ from this one.
      const std::string diff = zorva_lane_receipts::digest::worktree_diff_digest(patch.out, {});
      EXPECT_EQ(terminal.kind, le::LocalExecutionKind::completed);
      EXPECT_EQ(terminal.evidenceDigest, zorva_lane_receipts::digest::evidence_digest("t1", rows, diff));
    }
    // The slot must be free again, otherwise the next round's recording would be refused.
    EXPECT_FALSE(state_->lock()->active_lane);
  }
}

}  // namespace

namespace {

namespace dr = broker::defect_resolution;
// Differs from the base fixture's handle, so that both repositories are mapped side by side and a
// record of one can be asked for under the other.
const std::string kFixHandle = "repo_" + std::string(32, 'c');

using zorva_test::write_whole_file;

// A lane on a fix worktree: a real checkout under its own handle, the fix
// worktree a linked worktree of it on the fix branch, and the record.
class DefectLane : public LaneLife {
 protected:
  // The order matters: the base commit must exist before the record can name it, and the record
  // must name the branch and folder before git creates them. The resolution id is derived from
  // company, device, handle, project and group, so changing one of these means deriving it again.
  void SetUp() override {
    LaneLife::SetUp();
    checkout_ = std::make_unique<larkel_test::RepoBuilder>(dir_.path() / "checkout");
    checkout_->commit("a.txt", "one\n", "base");
    record_.contract_version = std::string(dr::kContract);
    record_.account_ref = kLaneLifeCompany;
    record_.device_ref = kLaneLifeDevice;
    record_.repository_handle_id = kFixHandle;
    record_.project_ref = "proj";
    record_.group_id = "grp_" + std::string(32, '0');
    record_.resolution_id =
        dr::resolution_id_for(kLaneLifeCompany, kLaneLifeDevice, kFixHandle, "proj", record_.group_id);
    record_.repository_full_name = "owner/name";
    record_.defect_ids = {"d-1"};
    // Skips the five characters of the prefix and takes twelve of the id. For example,
    // dres_0123456789abcdef and so on gives tamsel/fix-0123456789ab.
    record_.branch = "tamsel/fix-" + record_.resolution_id.substr(5, 12);
    record_.base_commit = checkout_->head();
    record_.worktree_path = (dir_.path() / "fix").string();
    record_.catalog_workspace_id = "ws-fix";
    record_.repository_root = checkout_->dir().string();
    record_.created_at = record_.updated_at = "2026-01-01T00:00:00.000Z";
    // Creates the branch at the base commit and checks it out in the new folder. Branches are
    // shared between a checkout and its linked worktrees, so tests can inspect this one from
    // either side.
    checkout_->git({"worktree", "add", "-q", "-b", record_.branch, record_.worktree_path, record_.base_commit});
    auto guard = state_->lock();
    ASSERT_TRUE(broker::repository::store_repository_selection(
        *guard->custodian, {std::string(broker::repository::kMappingContract), kFixHandle, kLaneLifeCompany,
                            kLaneLifeDevice, checkout_->dir().string()}));
    ASSERT_TRUE(dr::store_record(*guard->custodian, record_));
  }

  // Calls resolve_create without the command around it, so no session or control-plane answer is
  // needed for the project. The mode stays unset unless apply is asked for, which makes the two
  // kinds of request differ in that one field.
  Json direct(const std::string& reference, bool apply, std::string project = "proj", std::string handle = kFixHandle) {
    kl::CreateResolveRequest request;
    request.repository_handle_id = std::move(handle);
    request.purpose = HostSessionPurpose::defect_resolution;
    request.harness_id = "claude";
    request.project_ref = std::move(project);
    request.defect_resolution_ref = reference;
    if (apply) request.defect_resolution_mode = kl::DefectResolutionMode::apply;
    auto guard = state_->lock();
    auto made = kl::resolve_create(*guard, request, "prs_" + std::string(32, '3'), 5);
    if (!made) return Json{{"reason", made.error().reason}};
    return Json{{"cwd", made->cwd}};
  }
  // Goes through the full command, including the project check, so a session must have been saved.
  // The answer is scripted anew on each call, since each call asks once.
  Json apply_through_command() {
    cp_.script({{"route", le::kCheckoutResolveRoute},
                {"body", Json{{"status", "ready"},
                              {"projectId", "proj"},
                              {"deviceId", kLaneLifeDevice},
                              {"repositoryHandleId", kFixHandle},
                              {"connectionId", "c-1"}}
                             .dump()}});
    return create({{"repositoryHandleId", kFixHandle},
                   {"purpose", "defect_resolution"},
                   {"harnessId", "claude"},
                   {"projectRef", "proj"},
                   {"defectResolutionRef", record_.resolution_id},
                   {"defectResolutionMode", "apply"}});
  }
  // Both dereferences assume a readable record that is present, which holds as long as nothing
  // removes the one stored in SetUp.
  dr::DefectResolutionRecordV1 stored() { return **dr::load_record(custodian(), record_.resolution_id); }
  // Runs git in the linked worktree, as the agent would, and not in the main checkout.
  std::string in_fix(const std::vector<std::string>& args) {
    return larkel_test::RepoBuilder::existing(record_.worktree_path).git(args);
  }

  std::unique_ptr<larkel_test::RepoBuilder> checkout_;
  // The record as first stored. Tests copy it to make variants and use it to restore or compare
  // the stored one.
  dr::DefectResolutionRecordV1 record_;
};

// Varies one part of the lookup at a time. A mismatch in id, project, handle or account reads as
// not found, while a record that is found but whose folders do not fit gives worktree unavailable.
TEST_F(DefectLane, TheFixWorktreeIsTheWorkingFolderOnlyForItsOwnRecordAndCheckout) {
  const Json unavailable = {{"reason", "local_session_kavri_worktree_unavailable"}};
  const Json not_found = {{"reason", "defect_resolution_not_found"}};
  EXPECT_EQ(direct(record_.resolution_id, false), (Json{{"cwd", record_.worktree_path}}));
  EXPECT_EQ(direct(record_.resolution_id, true), (Json{{"cwd", record_.worktree_path}}));
  EXPECT_EQ(direct("dres_" + std::string(32, 'e'), false), not_found) << "never stored";
  EXPECT_EQ(direct(record_.resolution_id, false, "proj-2"), not_found) << "another project";
  EXPECT_EQ(direct(record_.resolution_id, false, "proj", kLaneLifeHandle), not_found) << "another handle";
  {
    // Another account's record reads as none.
    auto guard = state_->lock();
    // The handle is mapped for this account as well, so the request gets past the repository
    // lookup and the refusal comes from the record's account.
    guard->repository_setup_context->account_ref = "co_2";
    ASSERT_TRUE(broker::repository::store_repository_selection(
        *guard->custodian, {std::string(broker::repository::kMappingContract), kFixHandle, "co_2", kLaneLifeDevice,
                            checkout_->dir().string()}));
  }
  EXPECT_EQ(direct(record_.resolution_id, false), not_found) << "another account";
  {
    auto guard = state_->lock();
    guard->repository_setup_context->account_ref = kLaneLifeCompany;
    ASSERT_TRUE(broker::repository::store_repository_selection(
        *guard->custodian, {std::string(broker::repository::kMappingContract), kFixHandle, kLaneLifeCompany,
                            kLaneLifeDevice, checkout_->dir().string()}));
  }

  // Applying needs the record's checkout to be the handle's folder.
  auto elsewhere = record_;
  // root_ exists but is a different folder, so the comparison with the handle's folder fails
  // without any error in reading it. A request that does not apply ignores this field.
  elsewhere.repository_root = root_.string();
  ASSERT_TRUE(dr::store_record(custodian(), elsewhere));
  EXPECT_EQ(direct(record_.resolution_id, false), (Json{{"cwd", record_.worktree_path}}));
  EXPECT_EQ(direct(record_.resolution_id, true), unavailable);
  auto gone = elsewhere;
  gone.repository_root = (dir_.path() / "no-such-folder").string();
  ASSERT_TRUE(dr::store_record(custodian(), gone));
  EXPECT_EQ(direct(record_.resolution_id, true), unavailable) << "a folder that does not exist is never the same";
  // Restored so that the branch check below is the sole reason left for a refusal.
  ASSERT_TRUE(dr::store_record(custodian(), record_));

  // The worktree switched to another branch no longer verifies.
  in_fix({"checkout", "-q", "-b", "elsewhere"});
  EXPECT_EQ(direct(record_.resolution_id, false), unavailable);
}

// Applies twice through the command. The first time the branch holds a file the checkout ignores,
// which is removed from the branch and noted in the record. The second time the branch cannot be
// screened, and neither the record nor the pending resolutions may change.
TEST_F(DefectLane, ApplyingScreensTheBranchAndRecordsWhatWasLeftOut) {
  ASSERT_TRUE(auth_->save_session(lane_life_session_of(*auth_)));
  // Git reads this exclude file for linked worktrees too, so the agent's add below needs -f to
  // take local.env in.
  write_whole_file(checkout_->dir() / ".git" / "info" / "exclude", "local.env\n");
  write_whole_file(checkout_->dir() / "local.env", "the user's\n");
  write_whole_file(fs::path(record_.worktree_path) / "local.env", "the agent's\n");
  write_whole_file(fs::path(record_.worktree_path) / "a.txt", "fixed\n");
  // The agent forces the file in: the checkout ignores it.
  in_fix({"add", "-A", "-f"});
  in_fix({"commit", "-q", "-m", "fix"});

  const Json made = apply_through_command();
  ASSERT_TRUE(made.contains("resolutionId")) << made;
  EXPECT_EQ(made["cwd"], record_.worktree_path);
  EXPECT_EQ(stored().left_out, std::set<dr::LeftOut>{dr::LeftOut::ignored_on_disk});
  // Read from the main checkout, this shows that the branch itself was rewritten: local.env is
  // gone from its tree and not merely noted as left out.
  EXPECT_EQ(checkout_->git({"ls-tree", "-r", "--name-only", record_.branch}), "a.txt\n");
  // Built from the original record with one field changed, so the comparison covers the whole
  // record, its timestamps included.
  auto expected = record_;
  expected.left_out = {dr::LeftOut::ignored_on_disk};
  EXPECT_EQ(stored(), expected) << "nothing else of the record changes";

  // An unrelated history merged into the branch: the screening fails, no
  // resolution is pending and the record stays.
  in_fix({"checkout", "-q", "--orphan", "stray"});
  in_fix({"rm", "-rq", "--cached", "."});
  write_whole_file(fs::path(record_.worktree_path) / "stray.txt", "s\n");
  in_fix({"add", "stray.txt"});
  in_fix({"commit", "-q", "-m", "unrelated root"});
  // Forced because a.txt was removed from the index but not from the disk. It now lies there
  // untracked, and git would refuse to overwrite it.
  in_fix({"checkout", "-q", "-f", record_.branch});
  in_fix({"merge", "-q", "--no-edit", "--allow-unrelated-histories", "stray"});
  // Taken after the first, successful apply, whose resolution is still pending; the refused one
  // must not add to it.
  const std::size_t pending = lanes_->pending_count();
  EXPECT_EQ(apply_through_command(), (Json{{"reason", "local_session_kavri_worktree_unavailable"}}));
  EXPECT_EQ(lanes_->pending_count(), pending);
  // The earlier left_out entry has to survive the failed attempt as well.
  EXPECT_EQ(stored(), expected);
}

}  // namespace
