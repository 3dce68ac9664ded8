// One outbox pass of 16 pending receipts against the control-plane double,
// against its floor: the same 16 requests through the bounded sender plus
// the same 16 outbox rewrites as bare custodian puts. Both are measured in
// one run, interleaved, so that drift of the machine hits both alike: target
// pass_ms / floor_ms at most 1.25.
//
// Beside them, the plain floor of the same durable result: the 16 request
// bodies, kept ready in a plain outbox file, read back and posted one after
// the other through one libcurl handle that keeps its connection, each
// answer checked for the acceptance of its receipt, and each acceptance made
// durable before the next request (the receipt's id appended to a file and
// flushed), as the pass leaves no accepted receipt to be sent again after a
// crash. The access token is at hand (reading it is the session read,
// measured by auth_session_bench). It has no target: plain_ratio = pass_ms /
// plain_ms shows how far the pass is from what the delivery needs.
//
// Needs node (the double is tests/fixtures/control_plane_double.js, with a
// certificate authority made for the run).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/runtime.hpp"
#include "broker/commands/local_execution/local_execution_commands.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "plain_floor.hpp"
#include "plain_https.hpp"
#include "platform/headless_shell.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_jwt.hpp"
#include "test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace le = broker::local_execution;
namespace rt = auth::runtime;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const std::string kInstallation = "0123456789abcdef0123456789abcdef";
const std::string kDevice = "device_" + kInstallation;
const std::string kCompany = "co_1";
constexpr int kReceipts = 16;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The double, answering every report with an echoing acceptance.
class Double {
 public:
  explicit Double(const fs::path& folder) {
    pki_ = test_pki::make(folder);
    platform::process::Command cmd;
    cmd.program = "node";
    cmd.args = {ZORVA_BENCH_DOUBLE_JS, pki_.leaf_cert.string(), pki_.leaf_key.string()};
    cmd.environment = platform::process::current_environment();
    cmd.stdin_mode = platform::process::Input::pipe();
    cmd.stdout_sink = platform::process::OutputSink::capture(0);
    cmd.stderr_sink = platform::process::OutputSink::inherit();
    auto child = platform::process::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start node");
    child_.emplace(std::move(child).value());
    auto line = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(10), 1 << 16);
    if (!line) throw std::runtime_error("the double did not start");
    origin_ = "https://127.0.0.1:" + std::to_string(Json::parse(*line)["port"].get<int>());
    // Every request logs a line; a reader thread keeps the pipe drained.
    (void)child_->write_stdin(
        Json{{"route", le::kReportRoute}, {"echoReceipt", true}, {"times", 1 << 30}}.dump() + "\n",
        std::chrono::seconds(10));
    (void)child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(10), 1 << 16);
    drain_ = std::thread([this] {
      while (child_->read_line(platform::process::Child::Stream::out, std::chrono::hours(1), 1 << 20)) {
      }
    });
  }
  ~Double() {
    // The double ends with its input; the drain ends with its output.
    child_->close_stdin();
    if (drain_.joinable()) drain_.join();
    (void)child_->terminate(std::chrono::milliseconds(2000));
  }
  const std::string& origin() const { return origin_; }
  std::string ca_file() const { return pki_.ca_cert.string(); }

 private:
  test_pki::Files pki_;
  std::optional<platform::process::Child> child_;
  std::string origin_;
  std::thread drain_;
};

le::ZorvaLocalExecutionReceiptV1 receipt() {
  le::ZorvaLocalExecutionBindingV1 b;
  b.accountId = kCompany;
  b.deviceId = kDevice;
  b.planId = "plan-1";
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = "ws-1";
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = "repo_1";
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = "sha256:" + std::string(64, 'f');
  return *le::build_started_receipt(b, *le::mint_hex_id(le::kLanePrefix), *le::mint_hex_id(le::kReceiptPrefix), 1,
                                    std::string(le::kEmptyEvidenceDigest));
}

// The plain outbox: each request body behind its length.
std::string plain_outbox(const std::vector<le::ZorvaLocalExecutionReceiptV1>& queued) {
  std::string file;
  for (const auto& r : queued) {
    Json body = Json::object();
    body["receipt"] = le::receipt_object(r);
    const std::string text = body.dump();
    const auto length = static_cast<std::uint32_t>(text.size());
    file.append(reinterpret_cast<const char*>(&length), sizeof length);
    file += text;
  }
  return file;
}

// Reads the plain outbox and delivers it: the number of receipts accepted
// and recorded.
int plain_pass(const fs::path& outbox, plain_https::Client& client, const std::string& url,
               const plain_floor::DurableLog& delivered) {
  std::string file;
  {
    const int fd = ::open(outbox.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) file.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  int accepted = 0;
  std::string answer;
  for (std::size_t at = 0; at + sizeof(std::uint32_t) <= file.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, file.data() + at, sizeof length);
    at += sizeof length;
    if (file.size() - at < length) break;
    const std::string body = file.substr(at, length);
    at += length;
    if (client.post(url, body, answer) != 200) break;
    const Json outcome = Json::parse(answer, nullptr, false);
    if (outcome.is_discarded() || outcome.value("status", "") != "accepted" ||
        !delivered.append(outcome.value("receiptId", "") + "\n")) {
      break;
    }
    ++accepted;
  }
  return accepted;
}

void BM_OutboxPass(benchmark::State& st) {
  const fs::path dir = fs::temp_directory_path() / ("zorva-outbox-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    Double cp(dir);
    auto keys = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    platform::shell::HeadlessShell::Options options;
    options.platform_paths = false;
    platform::shell::HeadlessShell shell(platform::shell::ShellParts{}, options);
    auto state = *broker::commands::build_shared_runtime_state(dir / "state", std::nullopt, [keys] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keys);
    });
    shell.managed().manage(state);
    rt::RuntimeOptions auth_options;
    auth_options.http.ca_file_for_testing = cp.ca_file();
    auto auth = *rt::build_native_auth_runtime(
        std::nullopt, cp.origin(), dir / "state", kInstallation,
        std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keys), shell.runtime(), auth_options);
    // A session the runtime accepts as it resolves it: an ID token of this
    // run's key for the runtime's issuer, due for no refresh.
    const test_jwt::RsaKey signing_key = test_jwt::RsaKey::generate(2048);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Json claims = {{"iss", auth->issuer()}, {"aud", "tamsel-zorva-native"}, {"sub", "user-1"},
                         {"sid", "sid-1"},        {"auth_time", now - 100},       {"iat", now - 10},
                         {"exp", now + 600}};
    rt::StoredNativeSession session;
    session.access_token = "at-1";
    session.access_token_expires_at = now + 600;
    session.auth_time = now - 100;
    session.id_token =
        signing_key.token(Json{{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}}.dump(), claims.dump());
    session.id_token_expires_at = now + 600;
    session.offline_lease_expires_at = now + 86400;
    session.refresh_token = "rt-1";
    session.session_id = "sid-1";
    session.subject = "user-1";
    session.verification_key = {signing_key.e, "kid-1", signing_key.n};
    session.active_company_id = kCompany;
    (void)auth->save_session(session);
    state->lock()->shell_context = broker::commands::ShellSessionContext{kCompany, kDevice, "ws-1"};
    le::Custodian& custodian = *state->lock()->custodian;
    const rt::ControlPlaneCredential credential("at-1", kDevice, kCompany, cp.origin());

    const fs::path outbox = dir / "plain-outbox";
    const plain_floor::DurableLog delivered(dir / "plain-delivered");
    plain_https::Client plain_client(cp.ca_file(), credential.access_token, credential.company_id);
    const std::string report_url = auth::control_plane::join_url(cp.origin(), le::kReportRoute);

    double pass_total = 0;
    double floor_total = 0;
    double plain_total = 0;
    for (auto _ : st) {
      std::vector<le::ZorvaLocalExecutionReceiptV1> queued;
      for (int i = 0; i < kReceipts; ++i) {
        queued.push_back(receipt());
        (void)le::persist_pending(custodian, kCompany, kDevice, queued.back());
      }
      const auto t0 = Clock::now();
      auto accepted = shell.runtime().block_on(broker::commands::retry_local_execution_outbox(shell, *auth));
      const auto t1 = Clock::now();
      if (!accepted || *accepted != kReceipts) st.SkipWithError("the pass did not accept every receipt");

      // The floor: the same requests, and the same documents written back.
      const auto key = *le::pending_store_key(kCompany, kDevice);
      const auto t2 = Clock::now();
      for (int i = 0; i < kReceipts; ++i) {
        Json body = Json::object();
        body["receipt"] = le::receipt_object(queued[i]);
        platform::http::Request request(platform::http::Method::Post,
                                        auth::control_plane::join_url(cp.origin(), le::kReportRoute));
        request.bearer(credential.access_token);
        request.header("x-tamsel-company-id", credential.company_id);
        request.header("content-type", "application/json");
        base::json::Writer writer;
        writer.value(body);
        request.body(base::SecretBytes::from_string(writer.text()));
        auto answer = shell.runtime().block_on(
            auth::control_plane::send_bounded(auth->http(), std::move(request), le::kAnswerBound));
        benchmark::DoNotOptimize(answer);
        std::vector<le::ZorvaLocalExecutionReceiptV1> rest(queued.begin() + i + 1, queued.end());
        if (rest.empty()) {
          (void)custodian.remove("account", key);
        } else {
          auto record = le::record_for_pending(custodian, key, rest);
          if (record) (void)custodian.put(*record);
        }
      }
      const auto t3 = Clock::now();

      // The plain floor: the same receipts, from a plain outbox file.
      if (!plain_floor::DurableLog(outbox).append(plain_outbox(queued))) st.SkipWithError("no plain outbox");
      const auto t4 = Clock::now();
      if (plain_pass(outbox, plain_client, report_url, delivered) != kReceipts) {
        st.SkipWithError("the plain pass did not deliver every receipt");
      }
      const auto t5 = Clock::now();
      fs::remove(outbox);
      pass_total += ms(t1 - t0);
      floor_total += ms(t3 - t2);
      plain_total += ms(t5 - t4);
    }
    st.counters["pass_ms"] = pass_total / static_cast<double>(st.iterations());
    st.counters["floor_ms"] = floor_total / static_cast<double>(st.iterations());
    st.counters["ratio"] = floor_total > 0 ? pass_total / floor_total : 0;
    st.counters["plain_ms"] = plain_total / static_cast<double>(st.iterations());
    st.counters["plain_ratio"] = plain_total > 0 ? pass_total / plain_total : 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_OutboxPass)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
