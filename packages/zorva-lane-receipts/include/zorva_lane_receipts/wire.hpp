#pragma once

// The broker's side of the agent-runtime daemon's WebSocket protocol, as pure
// functions: the messages it sends (compact JSON objects, keys in byte order)
// and the answers it recognizes. Sockets and waiting live with the reader.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zorva_lane_receipts::wire {

inline constexpr std::string_view kFetchAgentResponse = "fetch_agent_response";
inline constexpr std::string_view kSubscriptionResponse = "agent.timeline.set_subscription.response";

inline constexpr std::string_view kAgentReadRefused = "the daemon refused the agent read";
inline constexpr std::string_view kArchivedAtMalformed = "the agent's archivedAt is malformed";
inline constexpr std::string_view kNoCwd = "the agent has no cwd";
inline constexpr std::string_view kNoProvider = "the agent has no provider";
inline constexpr std::string_view kNotSubscribed = "the daemon didn't subscribe the broker to the agent";

// Frames nested deeper than this many arrays and objects are not read.
inline constexpr std::size_t kMaxFrameDepth = 128;

// Request identifiers are "rx_" plus the hex of 12 random bytes.
inline constexpr std::size_t kRequestIdBytes = 12;
std::string request_id_text(const std::array<unsigned char, kRequestIdBytes>& bytes);

// "tamsel-desktop-receipts-" plus a fresh request identifier.
std::string client_id(std::string_view request_id);

// The hello with password authentication. The text holds the password: the
// caller wipes it once sent. It is built in one exactly sized allocation, so
// no stale copy of the password is left behind in freed memory.
std::string hello_password(std::string_view client_id, std::string_view password);

// The hello around any authentication object.
std::string hello_with_auth(std::string_view client_id, const nlohmann::json& auth);

// The session envelope around one request.
std::string session(const nlohmann::json& message);

std::string fetch_agent(std::string_view agent_id, std::string_view request_id);
std::string subscribe_timeline(std::string_view agent_id, std::string_view request_id);

// Reads one received text frame. Nothing when it is not JSON (including text
// that is not UTF-8) or nests deeper than kMaxFrameDepth.
std::optional<nlohmann::json> parse_frame(std::string_view text);

enum class HelloAnswer { rejected, accepted, other };
HelloAnswer hello_answer(const nlohmann::json& value);

// The payload of a session reply of `expected_type` to `request_id`, pointing
// into `value`; null when the frame is anything else.
const nlohmann::json* reply(const nlohmann::json& value, std::string_view expected_type, std::string_view request_id);

// Whether a subscription reply's payload lists the agent in `agentIds`.
bool subscribed(const nlohmann::json& payload, std::string_view agent_id);

struct AgentFacts {
  std::string cwd;
  std::string provider;
  bool archived = false;
  bool closed = false;
};
struct NoAgent {};
struct AgentReadFailure {
  std::string text;
};
using AgentRead = std::variant<AgentFacts, NoAgent, AgentReadFailure>;

// What the broker takes from a fetch reply's payload.
AgentRead agent_facts(const nlohmann::json& payload);

}  // namespace zorva_lane_receipts::wire
