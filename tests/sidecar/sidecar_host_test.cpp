// tamsel-zorva-sidecar-host as a real program: each one-shot mode's reply,
// its request limit, the requests it does not answer, session mode's exits
// and the usage refusal.

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "test_paths.hpp"

namespace {

// The status of -1 stands for a run without a normal exit, and equals none of the exit codes
// expected below.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run_host(std::vector<std::string> args, std::string input,
             platform::process::Environment environment = {{"PATH", "/usr/bin:/bin"}}) {
  platform::process::Command command;
  command.program = zorva_test::sidecar_host_binary();
  command.args = std::move(args);
  command.environment = std::move(environment);
  command.stdin_mode = platform::process::Input::bytes(std::move(input));
  command.stdout_sink = platform::process::OutputSink::capture(1 << 20);
  command.stderr_sink = platform::process::OutputSink::capture(1 << 20);
  auto out = platform::process::run(command, std::chrono::seconds(20));
  // A failed start, a timeout and death by a signal all give the default Ran, so a caller's status
  // check fails instead of comparing partial output.
  if (!out || out->timed_out || out->status.kind != platform::process::ExitStatus::Kind::exited) return {};
  return {out->status.exit_code, out->stdout_data, out->stderr_data};
}

// Takes the id as raw JSON, so a caller can pass a number as easily as a string. When padded_to
// exceeds the unpadded length, the result is exactly that many bytes; otherwise the pad stays
// empty.
std::string sidecar_host_request(std::string_view contract, std::string_view id_json, std::size_t padded_to = 0) {
  std::string text =
      "{\"contractVersion\":\"" + std::string(contract) + "\",\"requestId\":" + std::string(id_json) + ",\"pad\":\"";
  // Counts the quote and brace added at the end. With the system-map contract and the id "r", the
  // text so far is 75 bytes, so padding to 100 adds 23 and the closing two make up the rest.
  const std::size_t closing = 2;
  if (padded_to > text.size() + closing) text.append(padded_to - text.size() - closing, 'x');
  return text + "\"}";
}

TEST(SidecarHost, EachOneShotModeAnswersItsUnavailableReplyEchoingTheRequest) {
  const struct {
    std::string flag, contract, reply_tail;
    std::size_t limit;
  } modes[] = {
      {"--local-provider-catalog", "zorva-local-provider-catalog-host.v1",
       R"("status":"unavailable","models":[],"reason":"local_provider_catalog_unavailable"})", 524'288},
      {"--local-repository-view", "zorva-local-repository-view-host.v1",
       R"("status":"unavailable","reason":"local_repository_view_unavailable"})", 16'384},
      {"--local-system-map", "zorva-local-system-map-host.v1",
       R"("status":"unavailable","reason":"local_system_map_unavailable"})", 524'288},
      {"--local-plan-source", "zorva-local-plan-source-host.v1",
       R"("status":"unavailable","reason":"local_plan_source_unavailable"})", 524'288},
      {"--local-plan-source-materialize", "zorva-local-plan-source-materialize-host.v1",
       R"("status":"unavailable","reason":"local_plan_source_unavailable"})", 524'288},
  };
  for (const auto& m : modes) {
    // The id contains quotes, so the reply matches only if the host escapes them again when
    // echoing it.
    const std::string reply =
        "{\"contractVersion\":\"" + m.contract + "\",\"requestId\":\"r-\\\"1\\\"\"," + m.reply_tail + "\n";
    // The limit counts the request without its line feed: this one fills it exactly and is
    // answered although the line feed comes on top.
    const std::string at_limit = sidecar_host_request(m.contract, R"("r-\"1\"")", m.limit);
    ASSERT_EQ(at_limit.size(), m.limit);
    const Ran answered = run_host({m.flag}, at_limit + "\n");
    EXPECT_EQ(answered.status, 0) << m.flag;
    EXPECT_EQ(answered.out, reply) << m.flag;

    // Most of these are otherwise valid requests with a single defect, so each shows that its own
    // rule is enforced. The one without a line feed shows that the end of input does not complete
    // a request.
    const struct {
      std::string name, input;
    } unanswered[] = {
        {"one byte over the limit", sidecar_host_request(m.contract, R"("r")", m.limit + 1) + "\n"},
        {"another contract", sidecar_host_request("zorva-local-other-host.v1", R"("r")") + "\n"},
        {"a numeric requestId", sidecar_host_request(m.contract, "1") + "\n"},
        {"no requestId", "{\"contractVersion\":\"" + m.contract + "\"}\n"},
        {"no line feed", sidecar_host_request(m.contract, R"("r")")},
        {"no input", ""},
        {"not JSON", "{\n"},
    };
    for (const auto& u : unanswered) {
      const Ran ran = run_host({m.flag}, u.input);
      // Silence on standard output and exit status 1 together tell the caller that there is no
      // reply to parse.
      EXPECT_EQ(ran.out, "") << m.flag << ": " << u.name;
      EXPECT_EQ(ran.status, 1) << m.flag << ": " << u.name;
    }
  }
}

TEST(SidecarHost, SessionModeEndsOnCloseOrEndOfInputAndCannotOpen) {
  // Left open after the kind's key; each case supplies the kind, the session handle and the
  // closing braces.
  const std::string prefix = R"({"protocolVersion":"zorva-sidecar-host.v1","requestId":"q","command":{"kind":)";
  // A cancel alone changes nothing, so both close and the end of input finish with 0. An open ends
  // the host with 3, even though a close follows it.
  const struct {
    std::string name, input;
    int status;
  } cases[] = {
      {"close",
       prefix +
           R"("cancel","sessionHandle":"s"}})"
           "\n" +
           prefix +
           R"("close","sessionHandle":"s"}})"
           "\n",
       0},
      {"end of input",
       prefix + R"("cancel","sessionHandle":"s"}})"
                "\n",
       0},
      {"open",
       prefix +
           R"("open","sessionHandle":"s"}})"
           "\n" +
           prefix +
           R"("close","sessionHandle":"s"}})"
           "\n",
       3},
  };
  for (const auto& c : cases) {
    // An empty argument list selects session mode. The extra variable is a marker whose value must
    // not turn up in what the host writes to standard error.
    const Ran ran = run_host({}, c.input, {{"PATH", "/usr/bin:/bin"}, {"SECRET_TOKEN", "do-not-echo"}});
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.err.find("do-not-echo"), std::string::npos) << c.name;
  }
}

TEST(SidecarHost, AnyOtherArgumentListIsAUsageError) {
  // A mode flag is accepted only alone and in its exact spelling: repeating it, changing its case
  // or naming an unknown one is refused.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--local-system-map", "--local-system-map"}, {"--session"}, {"--LOCAL-SYSTEM-MAP"}}) {
    const Ran ran = run_host(args, "");
    EXPECT_EQ(ran.status, 2) << args.front();
    EXPECT_EQ(ran.out, "");
    // Only the start is compared, which leaves the rest of the usage text free to change.
    EXPECT_TRUE(ran.err.starts_with("usage: tamsel-zorva-sidecar-host")) << ran.err;
  }
}

}  // namespace
