// The three control-plane exchanges of local execution against the
// control-plane double.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/runtime/session.hpp"
#include "base/runtime.hpp"
#include "broker/local_execution/local_execution.hpp"
#include "fixtures/control_plane_double.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace broker_local_execution_exchange_test {
namespace {

using namespace broker::local_execution;
using test_doubles::ControlPlaneDouble;
using LocalExecutionExchangeE = LocalExecutionError;
using Json = nlohmann::json;

// The account co_1, device_1 and repo_1 are the ones the fixture's credential and resolve() use.
// The fingerprint is a digest in form only: the prefix and 64 hex digits.
ZorvaLocalExecutionBindingV1 sample_binding() {
  ZorvaLocalExecutionBindingV1 b;
  b.accountId = "co_1";
  b.deviceId = "device_1";
  b.planId = "plan-1";
  b.acceptedRevisionId = "rev-1";
  b.planWorkspaceId = "ws-1";
  b.repositoryConnectionId = "conn-1";
  b.repositoryHandleId = "repo_1";
  b.directConversationId = "conv-1";
  b.localRuntimeReleaseId = "rel-1";
  b.draftFingerprint = "sha256:" + std::string(64, 'c');
  return b;
}

// Mints new lane and receipt ids on each call, so a test keeps one copy and builds the expected
// answers from its ids.
ZorvaLocalExecutionReceiptV1 sample_receipt() {
  return *build_started_receipt(sample_binding(), *mint_hex_id(kLanePrefix), *mint_hex_id(kReceiptPrefix), 5,
                                std::string(kEmptyEvidenceDigest));
}

// Sends HTTP requests to the control-plane double it owns. A test scripts the answer for a route
// with answer(), then report() or resolve() blocks until the exchange ends; the double logs the
// requests for later checks.
class LocalExecutionExchange : public ::testing::Test {
 protected:
  LocalExecutionExchange()
      : client_(runtime_,
                platform::http::ClientOptions{std::chrono::seconds(5), std::chrono::seconds(5), double_.ca_file()}) {}

  // The default suffix leaves three slashes after the origin, so an exchange that passes no suffix
  // of its own also covers the trimming of the base.
  auth::runtime::ControlPlaneCredential credential(std::string token = "tok-secret", std::string company = "co_1",
                                                   std::string suffix = "///") {
    return auth::runtime::ControlPlaneCredential(std::move(token), "device_1", std::move(company),
                                                 double_.origin() + suffix);
  }
  void answer(std::string_view route, Json script) {
    script["route"] = route;
    double_.script(script);
  }
  // A rejection by the control plane is still a value; the error side means that no usable verdict
  // came or that nothing was sent.
  Result<SubmitOutcome> report(const ZorvaLocalExecutionReceiptV1& r,
                               const auth::runtime::ControlPlaneCredential& cred) {
    return runtime_.block_on(submit_envelope_outcome_via_http(client_, cred, LaneReportV1{r}));
  }
  Result<VerifiedProjectRepositoryBinding> resolve(const Json& body) {
    answer(kCheckoutResolveRoute, {{"body", body.dump()}});
    return runtime_.block_on(
        fetch_project_repository_binding_via_http(client_, credential(), "proj-1", "device_1", "repo_1"));
  }

  // client_ is built from runtime_ and the double's CA file, so both must be declared ahead of it;
  // it is also destroyed before them.
  ControlPlaneDouble double_;
  base::Runtime runtime_{base::Runtime::Options{2, {}}};
  platform::http::Client client_;
};

TEST_F(LocalExecutionExchange, ReportRequestAndAnswers) {
  const auto r = sample_receipt();
  // An acceptance counts only if it names the receipt and lane that were reported; the first case
  // below changes the lane alone and gets ReceiptInvalid.
  const Json accepted = {{"status", "accepted"}, {"receiptId", r.receiptId}, {"laneId", r.laneId}};
  answer(kReportRoute, {{"body", accepted.dump()}});
  auto first = report(r, credential(" tok-secret ", "co_1", "///"));
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_TRUE(first->accepted);
  auto logged = double_.next_request();
  ASSERT_TRUE(logged);
  // Trailing "/"s of the base are dropped; the token is sent as stored (the
  // double's HTTP parser drops the trailing white space of a header, not the
  // leading); the receipt's members go out in byte order.
  EXPECT_EQ((*logged)["path"], kReportRoute);
  EXPECT_EQ(ControlPlaneDouble::header_values(*logged, "authorization"),
            std::vector<std::string>{"Bearer  tok-secret"});
  EXPECT_EQ(ControlPlaneDouble::header_values(*logged, "x-tamsel-company-id"), std::vector<std::string>{"co_1"});
  const std::string body = ControlPlaneDouble::body_of(*logged);
  // Byte order puts "acceptedRevisionId" before "accountId" because 'e' sorts below 'o' at the
  // fourth letter.
  EXPECT_TRUE(body.starts_with(R"({"receipt":{"binding":{"acceptedRevisionId":"rev-1","accountId")")) << body;
  EXPECT_TRUE(body.ends_with(R"("sequence":0}})")) << body;
  const auto trace1 = ControlPlaneDouble::header_values(*logged, "traceparent");

  struct Case {
    std::string name;
    Json script;
    std::optional<LocalExecutionExchangeE> error;  // none: a rejection
  };
  // A rejection may come as an array of status, reason code and safe message in that order, but an
  // object lacking safeMessage is not taken as one. A bare 401 means the context is not
  // established, while a 401 with the github_relogin code is reported as unavailable. The false
  // length claims 70000 bytes, above the 65,536 bound, for a much shorter body. Neither that
  // answer nor the one cut off midway may count as accepted.
  const std::vector<Case> cases = {
      {"another laneId",
       {{"body", Json{{"status", "accepted"}, {"receiptId", r.receiptId}, {"laneId", "lln_x"}}.dump()}},
       LocalExecutionExchangeE::ReceiptInvalid},
      {"rejection", {{"body", R"(["rejected","code_x","Try later"])"}}, std::nullopt},
      {"rejection without safeMessage",
       {{"body", R"({"status":"rejected","reasonCode":"x"})"}},
       LocalExecutionExchangeE::AdmissionUnavailable},
      {"status in capitals", {{"body", R"({"status":"ACCEPTED"})"}}, LocalExecutionExchangeE::AdmissionUnavailable},
      {"bare 401", {{"status", 401}, {"body", ""}}, LocalExecutionExchangeE::ContextUnestablished},
      {"github_relogin 401",
       {{"status", 401}, {"body", R"({"ok":false,"code":"github_relogin"})"}},
       LocalExecutionExchangeE::AdmissionUnavailable},
      {"redirect",
       {{"status", 302}, {"headers", {{"Location", "/client/execution/report"}}}},
       LocalExecutionExchangeE::AdmissionUnavailable},
      {"500", {{"status", 500}}, LocalExecutionExchangeE::AdmissionUnavailable},
      {"false length",
       {{"contentLength", 70000}, {"body", accepted.dump()}},
       LocalExecutionExchangeE::AdmissionUnavailable},
      {"closed mid-answer",
       {{"closeAfter", 3}, {"body", accepted.dump()}},
       LocalExecutionExchangeE::AdmissionUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kReportRoute, c.script);
    auto got = report(r, credential());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, SubmitOutcome::reject("code_x", "Try later"));
    }
  }
  // next_request() has already taken the first report out of the log, so one request per case
  // remains. A followed redirect, or a retry after the 500 or the cut connection, would raise the
  // count.
  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), cases.size());
  // Redirects are not followed; every request carries a fresh trace.
  for (const auto& req : requests) {
    EXPECT_EQ(req["path"], kReportRoute);
    EXPECT_NE(ControlPlaneDouble::header_values(req, "traceparent"), trace1);
  }
}

TEST_F(LocalExecutionExchange, NothingIsSentWithoutAUsableContext) {
  const auto r = sample_receipt();
  // A blank token counts as none, though white space around a real one was sent as stored above.
  EXPECT_EQ(report(r, credential(" \t ")).error(), LocalExecutionExchangeE::ContextUnestablished);
  EXPECT_EQ(report(r, credential("tok", std::string(65, 'c'))).error(), LocalExecutionExchangeE::ContextUnestablished);
  EXPECT_EQ(report(r, credential("tok", "co.1")).error(), LocalExecutionExchangeE::ContextUnestablished);
  auto invalid = r;
  // A started receipt is built with sequence 0, as the body check above shows; 1 breaks that, and
  // the receipt is checked before the request goes out.
  invalid.sequence = 1;
  EXPECT_EQ(report(invalid, credential()).error(), LocalExecutionExchangeE::ReceiptInvalid);
  EXPECT_EQ(runtime_.block_on(fetch_admission_via_http(client_, credential(), "plan/1")).error(),
            LocalExecutionExchangeE::BindingInvalid);
  EXPECT_EQ(
      runtime_.block_on(fetch_project_repository_binding_via_http(client_, credential(), "", "device_1", "repo_1"))
          .error(),
      LocalExecutionExchangeE::BindingInvalid);
  // The errors alone would not prove that the checks run ahead of the network; the empty log does.
  EXPECT_TRUE(double_.requests().empty());
}

TEST_F(LocalExecutionExchange, AnswerBound) {
  // A padded admission answer of exactly 65,536 bytes is read; one more byte is not.
  const std::string ready =
      Json{{"status", "ready"}, {"binding", nlohmann::json::parse(write_binding(sample_binding()))}}.dump();
  for (const std::size_t size : {kAnswerBound, kAnswerBound + 1}) {
    SCOPED_TRACE(size);
    // Spaces after a JSON value are insignificant, so both answers hold the same document and only
    // the length differs.
    answer(kAdmissionRoute, {{"body", ready + std::string(size - ready.size(), ' ')}});
    auto got = runtime_.block_on(fetch_admission_via_http(client_, credential("tok", "co_1", ""), "plan-1"));
    if (size == kAnswerBound) {
      ASSERT_TRUE(got) << got.error().code();
      EXPECT_EQ(*got, sample_binding());
    } else {
      EXPECT_EQ(got.error(), LocalExecutionExchangeE::AdmissionUnavailable);
    }
  }
  auto logged = double_.requests();
  // The oversized answer was asked for too: the bound applies to what comes back.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(ControlPlaneDouble::body_of(logged[0]), R"({"planId":"plan-1"})");

  // One member too many makes an admission answer unreadable.
  Json extra = Json::parse(ready);
  extra["more"] = 1;
  answer(kAdmissionRoute, {{"body", extra.dump()}});
  EXPECT_EQ(runtime_.block_on(fetch_admission_via_http(client_, credential(), "plan-1")).error(),
            LocalExecutionExchangeE::AdmissionUnavailable);
}

TEST_F(LocalExecutionExchange, CheckoutResolveRepositoryIds) {
  // Builds a ready answer that echoes the ids resolve() sends. A discarded value marks the
  // repository id as left out, since null is a case of its own.
  const auto ready = [](Json id) {
    Json j = {{"status", "ready"},
              {"projectId", "proj-1"},
              {"deviceId", "device_1"},
              {"repositoryHandleId", "repo_1"},
              {"connectionId", "c-1"}};
    if (!id.is_discarded()) j["githubRepositoryId"] = id;
    return j;
  };
  struct Case {
    std::string name;
    Json body;
    std::optional<LocalExecutionExchangeE> error;
  };
  // The repository id may be absent or null; otherwise it must lie in 1 to 2^53-1. The integers 0
  // and 2^53 are readable but out of range and give AdmissionMismatch, while -1 and 1.5 make the
  // whole answer unavailable.
  const std::vector<Case> cases = {
      {"absent", ready(Json(Json::value_t::discarded)), std::nullopt},
      {"null", ready(nullptr), std::nullopt},
      {"0", ready(0), LocalExecutionExchangeE::AdmissionMismatch},
      {"2^53-1", ready(9007199254740991ULL), std::nullopt},
      {"2^53", ready(9007199254740992ULL), LocalExecutionExchangeE::AdmissionMismatch},
      {"-1", ready(-1), LocalExecutionExchangeE::AdmissionUnavailable},
      {"1.5", ready(1.5), LocalExecutionExchangeE::AdmissionUnavailable},
      {"project in capitals",
       [&] {
         // A null repository id is accepted, so the changed project id is the only cause of the
         // mismatch; ids are compared by exact case.
         Json j = ready(nullptr);
         j["projectId"] = "PROJ-1";
         return j;
       }(),
       LocalExecutionExchangeE::AdmissionMismatch},
      {"empty connection",
       [&] {
         // The request names no connection to compare with, so an empty id is refused on its own
         // account.
         Json j = ready(nullptr);
         j["connectionId"] = "";
         return j;
       }(),
       LocalExecutionExchangeE::AdmissionMismatch},
      {"unavailable", {{"status", "unavailable"}, {"anything", 1}}, LocalExecutionExchangeE::AdmissionUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve(c.body);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().code();
      EXPECT_EQ(got->connectionId, "c-1");
    }
  }
  auto got = resolve(ready(9007199254740991ULL));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->githubRepositoryId, 9007199254740991ULL);
  const auto logged = double_.requests();
  ASSERT_FALSE(logged.empty());
  // The first logged request stands for the rest: resolve() sends the same ids every time, with
  // the members in byte order.
  EXPECT_EQ(ControlPlaneDouble::body_of(logged[0]),
            R"({"deviceId":"device_1","projectId":"proj-1","repositoryHandleId":"repo_1"})");
}

}  // namespace
}  // namespace broker_local_execution_exchange_test
