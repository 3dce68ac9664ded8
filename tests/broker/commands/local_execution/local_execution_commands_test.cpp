// Outbox passes, the shell session bind's lane steps and device rotation, in
// process: the real runner on a headless shell, a sign-in runtime whose
// vault keys live in memory, and the control-plane double.

#include "broker/commands/local_execution/local_execution_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/commands/session/session.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "fixtures/control_plane_double.hpp"
#include "fixtures/test_jwt.hpp"
#include "harness/harness_client.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

namespace le = broker::local_execution;
namespace rt = auth::runtime;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using storage::memory_root_secret::Operation;
using Json = nlohmann::json;

const std::string kLocalExecutionCommandsInstallation = "0123456789abcdef0123456789abcdef";
// The device id before any rotation is the prefix followed by the installation id given to the
// auth runtime; the rotation test compares against it.
const std::string kDevice = "device_" + kLocalExecutionCommandsInstallation;
const std::string kCompany = "co_1";

// A session as a sign-in stores it, with an ID token the runtime accepts:
// signed by a key of this run for the runtime's issuer, due for no refresh.
rt::StoredNativeSession session_of(const rt::NativeAuthRuntime& auth, std::optional<std::string> company) {
  // Generating an RSA key is slow, so one key is made on first use and signs the tokens of every
  // session in this run.
  static const test_jwt::RsaKey key = test_jwt::RsaKey::generate(2048);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The claims repeat the subject, session id and times of the stored fields below, so the token
  // and the session around it tell the same story.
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
  // The public half of the signing key, under the key id that the token's header names.
  s.verification_key = {key.e, "kid-1", key.n};
  s.active_company_id = std::move(company);
  return s;
}

// Builds a "started" receipt with sequence 1. Lane and receipt ids are minted on each call, so
// receipts from two calls can be told apart although their bindings are equal.
le::ZorvaLocalExecutionReceiptV1 receipt_for(std::string_view workspace = "ws-1") {
  le::ZorvaLocalExecutionBindingV1 b;
  b.accountId = kCompany;
  b.deviceId = kDevice;
  b.planId = "plan-1";
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = std::string(workspace);
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = "repo_1";
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = "sha256:" + std::string(64, 'f');
  return *le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix), 1,
                                    std::string(le::kEmptyEvidenceDigest));
}

// Broker state and sign-in runtime share a state folder and a shell but have separate keyrings,
// which lets a test count the loads of the sign-in keys alone.
class LocalExecutionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt, [k = broker_keys_] { return std::make_unique<MemoryRootSecretStore>(k); });
    ASSERT_TRUE(built);
    state_ = *built;
    shell_.managed().manage(state_);
    rt::RuntimeOptions options;
    options.http.ca_file_for_testing = double_.ca_file();
    // Limits how long a pass can hang on an answer that does not arrive.
    options.http.overall_timeout = std::chrono::seconds(5);
    auto auth = rt::build_native_auth_runtime(
        std::nullopt, double_.origin(), dir_.path() / "state", kLocalExecutionCommandsInstallation,
        std::make_unique<MemoryRootSecretStore>(auth_keys_), shell_.runtime(), options);
    ASSERT_TRUE(auth);
    auth_ = *auth;
    shell_.managed().manage(auth_);
  }

  // The lock ends with the return statement while the reference lives on, so use it only when no
  // command is running.
  le::Custodian& custodian() { return *state_->lock()->custodian; }
  // Sets the context directly. The service's bind would also close a leftover lane, which the
  // outbox tests do not want.
  void bind_context() {
    state_->lock()->shell_context = broker::commands::ShellSessionContext{kCompany, kDevice, "ws-1"};
  }
  void sign_in() { ASSERT_TRUE(auth_->save_session(session_of(*auth_, kCompany))); }
  // Returns the receipts in the order they were stored, which is the order a pass is expected to
  // send them in.
  std::vector<le::ZorvaLocalExecutionReceiptV1> queue(int n) {
    std::vector<le::ZorvaLocalExecutionReceiptV1> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(receipt_for());
      EXPECT_TRUE(le::persist_pending(custodian(), kCompany, kDevice, out.back()));
    }
    return out;
  }
  std::vector<le::ZorvaLocalExecutionReceiptV1> pending() { return *le::load_pending(custodian(), kCompany, kDevice); }
  // Gives the number of receipts accepted in this pass, or the reason why the pass could not run.
  base::Expected<std::uint64_t, std::string> pass() {
    return shell_.runtime().block_on(broker::commands::retry_local_execution_outbox(shell_, *auth_));
  }
  void answer_report(Json script) {
    script["route"] = le::kReportRoute;
    double_.script(script);
  }
  // The answer names both the receipt and its lane, so each scripted reply fits just one queued
  // receipt.
  static Json accepted(const le::ZorvaLocalExecutionReceiptV1& r) {
    return {{"body", Json{{"status", "accepted"}, {"receiptId", r.receiptId}, {"laneId", r.laneId}}.dump()}};
  }

  // Declared first and so destroyed last: the server and the folder outlast the shell and the
  // runtimes that use them.
  test_doubles::ControlPlaneDouble double_;
  zorva_test::TempDir dir_;
  std::shared_ptr<MemoryKeyring> broker_keys_ = std::make_shared<MemoryKeyring>();
  std::shared_ptr<MemoryKeyring> auth_keys_ = std::make_shared<MemoryKeyring>();
  platform::shell::HeadlessShell shell_{platform::shell::ShellParts{}, [] {
                                          platform::shell::HeadlessShell::Options o;
                                          o.platform_paths = false;
                                          return o;
                                        }()};
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::shared_ptr<rt::NativeAuthRuntime> auth_;
};

TEST_F(LocalExecutionCommands, PassesWithoutWork) {
  // The context is checked before anything else, even with nobody signed in and nothing queued.
  EXPECT_EQ(pass().error(), "broker_context_unestablished");
  bind_context();
  sign_in();
  // An empty outbox asks for no credential: the sign-in vault is not opened.
  const auto loads = auth_keys_->calls(Operation::Load);
  EXPECT_EQ(*pass(), 0u);
  EXPECT_EQ(auth_keys_->calls(Operation::Load), loads);

  // Signed out, or signed in to another company: 0, nothing sent.
  const auto queued = queue(2);
  ASSERT_TRUE(auth_->clear_session());
  EXPECT_EQ(*pass(), 0u);
  ASSERT_TRUE(auth_->save_session(session_of(*auth_, "co_2")));
  EXPECT_EQ(*pass(), 0u);
  // The credential comes from the session as resolved, not as stored: one
  // whose offline lease has ended is dropped.
  auto lapsed = session_of(*auth_, kCompany);
  // Moves the sign-in back two days and ends the lease one day after it, so the lease ran out a
  // day ago although the access token still has ten minutes left.
  lapsed.auth_time -= 2 * 86400;
  lapsed.offline_lease_expires_at = lapsed.auth_time + 86400;
  ASSERT_TRUE(auth_->save_session(lapsed));
  EXPECT_EQ(*pass(), 0u);
  // The outer value says that the load worked, the inner one that no session is stored any more:
  // the pass itself removed it.
  EXPECT_FALSE(*auth_->load_session());
  EXPECT_TRUE(double_.requests().empty());
  EXPECT_EQ(pending(), queued);
}

TEST_F(LocalExecutionCommands, PassStopsAtTheFirstFailureAndResendsLater) {
  bind_context();
  sign_in();
  const auto queued = queue(3);
  answer_report(accepted(queued[0]));
  // Accepted by the control plane, but the answer is lost on the way.
  Json dropped = accepted(queued[1]);
  dropped["closeAfter"] = 5;
  answer_report(dropped);
  // Of three receipts the first is accepted, the second loses its answer and the third is not
  // tried, so the pass counts 1.
  EXPECT_EQ(*pass(), 1u);
  // Without an answer the sender cannot know that the second receipt arrived, so it stays queued
  // and goes out again under the same receipt id.
  EXPECT_EQ(pending(), (std::vector<le::ZorvaLocalExecutionReceiptV1>{queued[1], queued[2]}));
  EXPECT_EQ(double_.requests().size(), 2u) << "nothing after the failure was sent";

  answer_report({{"echoReceipt", true}, {"times", 2}});
  EXPECT_EQ(*pass(), 2u);
  EXPECT_TRUE(pending().empty());
  // The earlier requests were already taken out of the log above, so these two belong to the
  // second pass.
  const auto sent = double_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(test_doubles::ControlPlaneDouble::body_of(sent[0]).find(queued[1].receiptId), std::string::npos);

  // A stored outbox holding an invalid receipt fails every pass at the load.
  auto key = *le::pending_store_key(kCompany, kDevice);
  auto bad = receipt_for();
  // Changed after the receipt was built, and stored below straight through the custodian rather
  // than through persist_pending.
  bad.sequence = 7;
  const std::string doc = "[{\"receipt\":" + le::write_receipt(bad) + "}]";
  ASSERT_TRUE(custodian().put(broker::custodian::EncryptedStoreRecord::for_payload("account", key, doc, 99)));
  EXPECT_EQ(pass().error(), "local_execution_receipt_invalid");
  EXPECT_TRUE(double_.requests().empty());
}

// Rebuilds what a crash leaves behind: a started receipt in the outbox and the same lane stored as
// active. The bind has to drop the lane and queue a closing receipt.
TEST_F(LocalExecutionCommands, ShellSessionBindClosesTheLaneOfACrash) {
  const auto lane = receipt_for();
  ASSERT_TRUE(le::persist_pending(custodian(), kCompany, kDevice, lane));
  ASSERT_TRUE(le::persist_active_lane(custodian(), kCompany, kDevice, lane));
  state_->lock()->active_lane =
      le::ActiveLane{lane.laneId, lane.binding.planId, lane.receiptId, lane.binding, lane, {}, {}};
  auto bound = broker::commands::service::shell_session_bind(
      *state_, broker::commands::ShellSessionBindRequest{kCompany, kDevice, "ws-1"});
  ASSERT_TRUE(bound) << bound.error().reason;
  EXPECT_FALSE(state_->lock()->active_lane);
  EXPECT_FALSE(*le::load_active_lane(custodian(), kCompany, kDevice));
  const auto now = pending();
  // The started receipt is kept and the cancellation is queued after it, so the control plane
  // hears of both in order.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].kind, le::LocalExecutionKind::cancelled);

  // A reference that cannot name a store key fails the bind, context unchanged.
  auto refused = broker::commands::service::shell_session_bind(
      *state_, broker::commands::ShellSessionBindRequest{"acct/1", kDevice, "ws-2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "local_execution_binding_invalid");
  // The refused request asked for "ws-2", so still finding "ws-1" proves that the context was not
  // replaced before the check.
  EXPECT_EQ(state_->lock()->shell_context->plan_workspace_ref, "ws-1");
}

// ---------------------------------------------------------------------------
// Device rotation.

class LocalExecutionCommandsLockHolder {
 public:
  // Starts a helper program that takes the lock from another process, so the test covers waiting
  // across processes. The folder is made first because nothing may have used the lock yet.
  explicit LocalExecutionCommandsLockHolder(const std::filesystem::path& lock_file) {
    std::filesystem::create_directories(lock_file.parent_path());
    platform::process::Command cmd;
    cmd.program = std::string(zorva_test::fixture_bin_dir()) + "/hold_auth_lock";
    cmd.args = {lock_file.string()};
    // The pipe is the helper's signal: it keeps the lock until its input is closed.
    cmd.stdin_mode = platform::process::Input::pipe();
    cmd.stdout_sink = platform::process::OutputSink::capture(0);
    cmd.stderr_sink = platform::process::OutputSink::inherit();
    auto child = platform::process::spawn(cmd);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is thrown.
    if (!child) throw std::runtime_error("cannot start hold_auth_lock");
    child_.emplace(std::move(child).value());
  }
  // Ends the helper even when a failed assertion leaves the test early.
  ~LocalExecutionCommandsLockHolder() { release(); }
  // Waits up to ten seconds for the helper to report the lock; a timeout or other text counts as
  // not held. Call it before relying on the lock.
  bool held() {
    auto line = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(10), 64);
    return line && *line == "held";
  }
  // Closes the input, waits for the helper to end and empties the member, so the destructor's
  // second call does nothing.
  void release() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait(std::chrono::seconds(10));
    child_.reset();
  }

 private:
  std::optional<platform::process::Child> child_;
};

TEST_F(LocalExecutionCommands, DeviceRotation) {
  using broker::commands::local_execution_rotate_device_command;
  // Returns a future at once while the command runs on the shell's executor, so the test thread
  // can watch it wait.
  const auto rotate = [&] {
    return boost::asio::co_spawn(shell_.runtime().executor(), local_execution_rotate_device_command(auth_),
                                 boost::asio::use_future);
  };
  // Signed out: refused without touching the lock file.
  auto signed_out = rotate().get();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().reason, "local_execution_admission_unavailable");
  EXPECT_FALSE(std::filesystem::exists(auth_->operation_lock_path()));

  sign_in();
  {
    LocalExecutionCommandsLockHolder holder(auth_->operation_lock_path());
    ASSERT_TRUE(holder.held());
    auto waiting = rotate();
    // The rotation must still be waiting after 300 ms, because the other process has the lock; it
    // may finish only after the release below.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    holder.release();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto rotated = waiting.get();
    ASSERT_TRUE(rotated) << rotated.error().reason;
    EXPECT_EQ(base::json::to_json(*rotated), R"({"status":"rotated"})");
  }
  const auto rotations = auth_->load_device_rotations();
  ASSERT_TRUE(rotations);
  const std::string& now = rotations->companies.at(kCompany);
  EXPECT_TRUE(rt::valid_device_id(now));
  EXPECT_NE(now, kDevice);

  // A 257th company is refused.
  rt::StoredDeviceRotations full;
  // Fills the table with 256 valid ids. For i = 0 the tail is "1000" behind 28 zeros, for i = 255
  // it is "1255". None of the names "c0" to "c255" is the signed-in company, so rotating would
  // need one more entry.
  for (int i = 0; i < 256; ++i) {
    std::string hex = std::to_string(1000 + i);
    full.companies["c" + std::to_string(i)] = "device_" + std::string(32 - hex.size(), '0') + hex;
  }
  ASSERT_TRUE(auth_->save_device_rotations(full));
  auto refused = rotate().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "local_execution_admission_unavailable");
  // The refusal left the stored table at its full size, with no company pushed out to make room.
  EXPECT_EQ(auth_->load_device_rotations()->companies.size(), 256u);
}

}  // namespace
