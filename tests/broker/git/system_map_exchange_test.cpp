// The one-shot host exchange against the scripted stand-in host: what is
// sent, and how each way a host can behave ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "broker/git/system_map.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"

namespace {

namespace sm = broker::system_map;
using SystemMapExchangeKind = sm::LocalSystemMapError::Kind;
using std::chrono::milliseconds;

class HostExchange : public ::testing::Test {
 protected:
  HostExchange() : host(tmp.path(), {"ZORVA_EXCHANGE_PROBE"}) {
    const auto [name, value] = host.variable();
    ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("ZORVA_EXCHANGE_PROBE", "inherited", 1);
  }
  ~HostExchange() override {
    ::unsetenv(host.variable().first.c_str());
    ::unsetenv("ZORVA_EXCHANGE_PROBE");
  }
  // The default deadline only ends a test that hangs: a sanitizer-built host
  // on a loaded machine may take seconds to start and answer.
  sm::Result<std::string> exchange(milliseconds deadline = milliseconds(60'000)) {
    return sm::host_exchange(zorva_test::FakeSidecarHost::program(), "--local-system-map", request, deadline);
  }

  zorva_test::TempDir tmp;
  zorva_test::FakeSidecarHost host;
  const std::string request = R"({"contractVersion":"c","requestId":"local-map-\"q\""})";
};

TEST_F(HostExchange, SendsFlagAndLineAndEchoesTheRequestId) {
  host.reply(R"({"requestId":"{{requestId}}"})");
  auto line = exchange();
  ASSERT_TRUE(line) << line.error().reason();
  EXPECT_EQ(*line, R"({"requestId":"local-map-\"q\""})");
  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["flag"], "--local-system-map");
  EXPECT_EQ(runs[0]["request"], request);
  EXPECT_EQ(runs[0]["environment"]["ZORVA_EXCHANGE_PROBE"], "inherited");
}

TEST_F(HostExchange, HostBehaviours) {
  struct Case {
    const char* name;
    void (*script)(zorva_test::FakeSidecarHost&);
    SystemMapExchangeKind expected;
    // Short only where the deadline is what ends the exchange.
    milliseconds deadline = milliseconds(60'000);
  };
  const Case cases[] = {
      {"nothing, then sleeps past the deadline", [](auto& h) { h.silent(30); }, SystemMapExchangeKind::host_unavailable,
       milliseconds(1500)},
      {"exits at once", [](auto& h) { h.exit_at_once(0); }, SystemMapExchangeKind::host_unavailable},
      {"bytes without a line feed", [](auto& h) { h.bytes(100); }, SystemMapExchangeKind::host_unavailable},
      {"one byte over the reply bound", [](auto& h) { h.bytes(sm::kMaxReplyBytes + 1); },
       SystemMapExchangeKind::protocol_invalid},
  };
  for (const auto& c : cases) {
    c.script(host);
    const auto started = std::chrono::steady_clock::now();
    auto line = exchange(c.deadline);
    EXPECT_FALSE(line) << c.name;
    if (!line) {
      EXPECT_EQ(line.error().kind(), c.expected) << c.name;
    }
    // None waited for the silent host's half minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << c.name;
  }
}

// The request bound: a line of exactly the bound reaches the host; one byte
// more is refused before any host starts.
TEST_F(HostExchange, RequestBoundIsInclusive) {
  host.reply(R"({"requestId":"ok"})");
  const std::string at_bound(sm::kMaxRequestBytes, 'x');
  auto line =
      sm::host_exchange(zorva_test::FakeSidecarHost::program(), "--local-system-map", at_bound, milliseconds(60'000));
  ASSERT_TRUE(line) << line.error().reason();
  auto runs = host.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["request"].get<std::string>().size(), sm::kMaxRequestBytes);

  host.forget_runs();
  const std::string over(sm::kMaxRequestBytes + 1, 'x');
  line = sm::host_exchange(zorva_test::FakeSidecarHost::program(), "--local-system-map", over, milliseconds(60'000));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), SystemMapExchangeKind::protocol_invalid);
  EXPECT_TRUE(host.runs().empty());
}

TEST_F(HostExchange, ALingeringHostIsKilledAndItsLineUsed) {
  host.linger("ready line", 30);
  const auto started = std::chrono::steady_clock::now();
  auto line = exchange();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready line");
  // The line was used at once, not after the host's half minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Reaped: the id names no process any more.
  EXPECT_NE(::kill(runs[0]["pid"].get<int>(), 0), 0);
}

}  // namespace
