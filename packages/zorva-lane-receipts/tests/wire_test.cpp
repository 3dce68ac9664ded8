/*
 * Pins down the wire format spoken around a session: the exact bytes of outgoing frames, and how
 * incoming frames are parsed and classified. The writers are compared with literal strings, so a
 * change in key order, spacing or escaping fails here. The readers get well-formed frames beside
 * near misses in shape, type or letter case, and a near miss must end in a plain negative result,
 * not an exception. Most cases sit in tables whose loops print the offending input on failure.
 */
#include "zorva_lane_receipts/wire.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace zorva_lane_receipts::wire {
namespace {

using nlohmann::json;

TEST(LaneWire, HelloBytesEscapeThePassword) {
  // An all-zero id still prints every digit. The length is 24 for the prefix, 3 for "rx_" and 24
  // hex digits for 12 bytes, 51 in total.
  const std::string id = client_id(request_id_text({}));
  EXPECT_EQ(id, "tamsel-desktop-receipts-rx_000000000000000000000000");
  EXPECT_EQ(id.size(), 51u);

  struct Case {
    std::string password;
    std::string written;  // as it appears between the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\"\\\"", "\\\"\\\\\\\""},
      {"tab\there\x01", "tab\\there\\u0001"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string hello = hello_password(id, c.password);
    EXPECT_EQ(hello, R"({"auth":{"kind":"password","password":")" + c.written + R"("},"clientId":")" + id +
                         R"(","clientType":"cli","protocolVersion":1,"type":"hello"})");
    // Equal capacity and size show that the exact length, escapes included, was worked out before
    // writing; growth by appending would normally leave spare room.
    EXPECT_EQ(hello.capacity(), hello.size()) << "sized once, never regrown";
    const auto back = parse_frame(hello);
    ASSERT_TRUE(back.has_value()) << hello;
    EXPECT_EQ(back->at("auth").at("password"), c.password);
    // Building the same frame from a JSON auth object must give identical bytes, so the keys are
    // in alphabetical order, as nlohmann::json sorts them.
    EXPECT_EQ(hello_with_auth(id, json{{"kind", "password"}, {"password", c.password}}), hello);
  }
}

TEST(LaneWire, RequestsAreCompactSessionEnvelopes) {
  std::array<unsigned char, kRequestIdBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xF0 + i);
  // A first byte below 0x10 checks that its leading zero is kept: 0x0a must print as "0a", or the
  // id would lose a digit. The other bytes, 0xF1 to 0xFB, check lower-case hex.
  bytes[0] = 0x0a;
  const std::string rx = request_id_text(bytes);
  EXPECT_EQ(rx, "rx_0af1f2f3f4f5f6f7f8f9fafb");

  // The quote in the agent id must come out escaped, so ids go through JSON writing rather than
  // being pasted in.
  EXPECT_EQ(fetch_agent("ag\"1", rx), R"({"message":{"agentId":"ag\"1","requestId":")" + rx +
                                          R"(","type":"fetch_agent_request"},"type":"session"})");
  EXPECT_EQ(subscribe_timeline("ag1", rx),
            R"({"message":{"agentIds":["ag1"],"requestId":")" + rx +
                R"(","type":"agent.timeline.set_subscription.request"},"type":"session"})");
  // Keys given as z, a and c, b come out sorted at both levels, null is written out, and 2.0 keeps
  // its fraction instead of shrinking to 2.
  EXPECT_EQ(session(json{{"z", 1}, {"a", {{"c", 2.0}, {"b", nullptr}}}}),
            R"({"message":{"a":{"b":null,"c":2.0},"z":1},"type":"session"})");
}

TEST(LaneWire, ParseFrameRefusesWhatIsNotJsonOrTooDeep) {
  // Gives `depth` arrays inside one another, so the next two checks sit exactly on the limit and
  // one past it.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_frame(nested(kMaxFrameDepth)).has_value());
  EXPECT_FALSE(parse_frame(nested(kMaxFrameDepth + 1)).has_value());
  EXPECT_FALSE(parse_frame(std::string(100000, '{')).has_value());
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string in_text = "[\"\\\"" + std::string(500, '[') + "\"]";
  // The escaped quote comes first so that a depth scan ignoring backslashes would think the string
  // had ended and count the 500 brackets after it.
  ASSERT_TRUE(parse_frame(in_text).has_value());
  EXPECT_EQ(parse_frame(in_text)->at(0), "\"" + std::string(500, '['));

  // In order: empty input, bare text, a cut-off object, two values in one frame, a byte that is
  // not valid UTF-8, a trailing comma and single quotes.
  for (const char* text : {"", "not json", "{\"type\":", "{} {}", "\"\xFF\"", "[1,]", "{'a':1}"}) {
    EXPECT_FALSE(parse_frame(text).has_value()) << text;
  }
  EXPECT_EQ(parse_frame(" {\"type\":\"x\"} ")->at("type"), "x");
}

TEST(LaneWire, HelloAnswers) {
  // Acceptance needs both the type "session" and the exact string "server_info" at
  // message.payload.status. A rejection is decided by the type alone, so it wins even when the
  // payload carries that status. A wrong type at any step on the way gives `other`.
  const std::pair<const char*, HelloAnswer> cases[] = {
      {R"({"type":"session","message":{"payload":{"status":"server_info"}}})", HelloAnswer::accepted},
      {R"({"type":"session","message":{"payload":{"status":"Server_info"}}})", HelloAnswer::other},
      {R"({"type":"session","message":{"payload":{"status":1}}})", HelloAnswer::other},
      {R"({"type":"session","message":{"payload":"server_info"}})", HelloAnswer::other},
      {R"({"type":"session","message":[]})", HelloAnswer::other},
      {R"({"type":"session"})", HelloAnswer::other},
      {R"({"type":"hello.rejected"})", HelloAnswer::rejected},
      {R"({"type":"hello.rejected","message":{"payload":{"status":"server_info"}}})", HelloAnswer::rejected},
      {R"({"type":["hello.rejected"]})", HelloAnswer::other},
      {R"({"message":{"payload":{"status":"server_info"}}})", HelloAnswer::other},
      {R"(["hello.rejected"])", HelloAnswer::other},
      {R"("session")", HelloAnswer::other},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(hello_answer(json::parse(text)), expected) << text;
  }
}

TEST(LaneWire, RepliesMatchTypeAndRequestId) {
  const std::string rx = "rx_111111111111111111111111";
  const auto frame = [&](const char* type, const json& payload) {
    return json{{"type", "session"}, {"message", {{"type", type}, {"payload", payload}}}};
  };
  const json ours = frame("fetch_agent_response", {{"requestId", rx}, {"agent", nullptr}});
  const json* payload = reply(ours, kFetchAgentResponse, rx);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(*payload, ours["message"]["payload"]);

  // These differ from `ours` in a foreign, numeric or absent request id, another message type, a
  // missing payload or message, another outer type, or a frame that is not an object. A match on
  // the id alone or on the type alone is not enough.
  const json others[] = {
      frame("fetch_agent_response", {{"requestId", "rx_222222222222222222222222"}}),
      frame("fetch_agent_response", {{"requestId", 1}}),
      frame("fetch_agent_response", json::object()),
      frame("agent.timeline.set_subscription.response", {{"requestId", rx}}),
      frame("agent_stream", {{"agentId", "a"}, {"event", {{"type", "timeline"}}}}),
      json{{"type", "session"}, {"message", {{"type", "fetch_agent_response"}}}},
      json{{"type", "notice"}, {"message", {{"type", "fetch_agent_response"}, {"payload", {{"requestId", rx}}}}}},
      json{{"type", "session"}},
      json::array({"session"}),
  };
  for (const auto& other : others) {
    EXPECT_EQ(reply(other, kFetchAgentResponse, rx), nullptr) << other.dump();
  }

  // The id may stand anywhere in the list, here second. A bare string equal to the id, or the id
  // nested one array deeper, does not count.
  EXPECT_TRUE(subscribed(json::parse(R"({"agentIds":["x","a1"]})"), "a1"));
  for (const char* text :
       {R"({"agentIds":["x"]})", R"({"agentIds":"a1"})", R"({})", R"({"agentIds":[["a1"]]})", R"([])"}) {
    EXPECT_FALSE(subscribed(json::parse(text), "a1")) << text;
  }
}

TEST(LaneWire, AgentFactsFromFetchPayloads) {
  struct Case {
    const char* payload;
    // The alternatives must stay in the same order as in AgentRead, because the loop compares the
    // two variants by index.
    std::variant<AgentFacts, NoAgent, AgentReadFailure> expected;
  };
  // An absent or null agent means there is none, while a null error counts as no error. Any other
  // error value, even false, refuses the read before the agent is looked at. An empty or null
  // archivedAt means not archived, but a number there fails the read; a status of the wrong type
  // merely leaves `closed` false, and "Closed" does not match.
  const Case cases[] = {
      {R"({"agent":null})", NoAgent{}},
      {R"({})", NoAgent{}},
      {R"({"error":null,"agent":{"cwd":"/x","provider":"claude"}})", AgentFacts{"/x", "claude", false, false}},
      {R"({"agent":{"cwd":"/x","provider":"p","archivedAt":""}})", AgentFacts{"/x", "p", false, false}},
      {R"({"agent":{"cwd":"/x","provider":"p","archivedAt":null,"status":"closed"}})",
       AgentFacts{"/x", "p", false, true}},
      {R"({"agent":{"cwd":"/x","provider":"p","archivedAt":"2026-01-01","status":"Closed"}})",
       AgentFacts{"/x", "p", true, false}},
      {R"({"agent":{"cwd":"/x","provider":"p","status":["closed"]}})", AgentFacts{"/x", "p", false, false}},
      {R"({"agent":{"cwd":"/x","provider":"p","archivedAt":5}})", AgentReadFailure{std::string(kArchivedAtMalformed)}},
      {R"({"agent":{"provider":"p"}})", AgentReadFailure{std::string(kNoCwd)}},
      {R"({"agent":{"cwd":1,"provider":"p"}})", AgentReadFailure{std::string(kNoCwd)}},
      {R"({"agent":{"cwd":"/x","provider":null}})", AgentReadFailure{std::string(kNoProvider)}},
      {R"({"agent":7})", AgentReadFailure{std::string(kNoCwd)}},
      {R"({"error":"nope","agent":{"cwd":"/x","provider":"p"}})", AgentReadFailure{std::string(kAgentReadRefused)}},
      {R"({"error":false})", AgentReadFailure{std::string(kAgentReadRefused)}},
  };
  for (const auto& c : cases) {
    const AgentRead got = agent_facts(json::parse(c.payload));
    // Must be an ASSERT: once the indexes agree, the std::get calls on the expected value below
    // cannot throw. NoAgent carries nothing more to compare.
    ASSERT_EQ(got.index(), c.expected.index()) << c.payload;
    if (const auto* facts = std::get_if<AgentFacts>(&got)) {
      const auto& want = std::get<AgentFacts>(c.expected);
      EXPECT_EQ(facts->cwd, want.cwd) << c.payload;
      EXPECT_EQ(facts->provider, want.provider) << c.payload;
      EXPECT_EQ(facts->archived, want.archived) << c.payload;
      EXPECT_EQ(facts->closed, want.closed) << c.payload;
    } else if (const auto* failure = std::get_if<AgentReadFailure>(&got)) {
      EXPECT_EQ(failure->text, std::get<AgentReadFailure>(c.expected).text) << c.payload;
    }
  }
}

}  // namespace
}  // namespace zorva_lane_receipts::wire
