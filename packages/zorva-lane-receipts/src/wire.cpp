/*
 * Builds the JSON texts sent over the connection and reads the frames that come back. Outgoing
 * messages are written in canonical form, and requests are wrapped in a session envelope carrying
 * a request id. Incoming text goes through parse_frame first; hello_answer then classifies the
 * handshake, while reply finds the payload matching a request's type and id. That payload is what
 * subscribed and agent_facts examine. Readers treat absent or wrongly typed members as ordinary
 * results, and the pointers they hand out lead into the caller's json value.
 */
#include "zorva_lane_receipts/wire.hpp"

#include "zorva_lane_receipts/canonical.hpp"

namespace zorva_lane_receipts::wire {
namespace {

using nlohmann::json;

// Returns null both for a non-object and for an absent key, so lookups can be chained without type
// checks. The pointer refers into `value` and must not outlive it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const json::object_t&>();
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

// Accepts null so that the result of member can be passed straight in; a missing member equals no
// text, not even an empty one.
bool text_equals(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string compact(const json& value) {
  std::string out;
  canonical::write(value, out);
  return out;
}

// Counts nesting outside strings; the JSON reader itself checks the rest.
bool within_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so in "a\"[" the escaped quote
      // does not end the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Exactly kMaxFrameDepth open levels pass; one more fails at once.
        if (++depth > kMaxFrameDepth) return false;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth to a huge value; the parser rejects such
        // text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string request_id_text(const std::array<unsigned char, kRequestIdBytes>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "rx_";
  for (const unsigned char byte : bytes) {
    // High nibble first, always two digits: 0x0A becomes "0a".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string client_id(std::string_view request_id) { return "tamsel-desktop-receipts-" + std::string(request_id); }

std::string hello_password(std::string_view client, std::string_view password) {
  // The pieces spell the keys in sorted order, as the canonical writer would, so a new key belongs
  // at its sorted place.
  static constexpr std::string_view kHead = R"({"auth":{"kind":"password","password":)";
  static constexpr std::string_view kMiddle = R"(},"clientId":)";
  static constexpr std::string_view kTail = R"(,"clientType":"cli","protocolVersion":1,"type":"hello"})";
  std::string out;
  // string_length counts the quotes and escapes too, so the reserved size covers the whole text.
  out.reserve(kHead.size() + canonical::string_length(password) + kMiddle.size() + canonical::string_length(client) +
              kTail.size());
  out.append(kHead);
  canonical::write_string(password, out);
  out.append(kMiddle);
  canonical::write_string(client, out);
  out.append(kTail);
  return out;
}

std::string hello_with_auth(std::string_view client, const json& auth) {
  return compact(
      json{{"auth", auth}, {"clientId", client}, {"clientType", "cli"}, {"protocolVersion", 1}, {"type", "hello"}});
}

std::string session(const json& message) {
  std::string out = R"({"message":)";
  canonical::write(message, out);
  out.append(R"(,"type":"session"})");
  return out;
}

std::string fetch_agent(std::string_view agent_id, std::string_view request_id) {
  return session(json{{"agentId", agent_id}, {"requestId", request_id}, {"type", "fetch_agent_request"}});
}

std::string subscribe_timeline(std::string_view agent_id, std::string_view request_id) {
  return session(json{{"agentIds", json::array({agent_id})},
                      {"requestId", request_id},
                      {"type", "agent.timeline.set_subscription.request"}});
}

std::optional<json> parse_frame(std::string_view text) {
  // Depth is checked before parsing, so no value nested beyond the limit is ever built.
  if (!within_depth(text)) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed text is discarded, whereas the valid text `null` still yields a JSON null value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

HelloAnswer hello_answer(const json& value) {
  const json* type = member(value, "type");
  if (type == nullptr || !type->is_string()) return HelloAnswer::other;
  if (text_equals(type, "hello.rejected")) return HelloAnswer::rejected;
  if (text_equals(type, "session")) {
    const json* message = member(value, "message");
    const json* payload = message ? member(*message, "payload") : nullptr;
    // A session frame alone does not accept the hello; its payload status must be server_info.
    if (payload && text_equals(member(*payload, "status"), "server_info")) {
      return HelloAnswer::accepted;
    }
  }
  return HelloAnswer::other;
}

const json* reply(const json& value, std::string_view expected_type, std::string_view request_id) {
  const json* message = member(value, "message");
  if (message == nullptr) return nullptr;
  if (!text_equals(member(value, "type"), "session")) return nullptr;
  if (!text_equals(member(*message, "type"), expected_type)) return nullptr;
  const json* payload = member(*message, "payload");
  if (payload == nullptr) return nullptr;
  // Several requests may share a reply type, so the request id ties the payload to its own
  // request.
  if (!text_equals(member(*payload, "requestId"), request_id)) return nullptr;
  return payload;
}

bool subscribed(const json& payload, std::string_view agent_id) {
  const json* ids = member(payload, "agentIds");
  if (ids == nullptr || !ids->is_array()) return false;
  for (const auto& id : *ids) {
    if (text_equals(&id, agent_id)) return true;
  }
  return false;
}

AgentRead agent_facts(const json& payload) {
  const json* error = member(payload, "error");
  // An explicit null error counts as no error. This check comes before the agent lookup, so a
  // refusal is not reported as NoAgent.
  if (error != nullptr && !error->is_null()) return AgentReadFailure{std::string(kAgentReadRefused)};
  const json* agent = member(payload, "agent");
  if (agent == nullptr || agent->is_null()) return NoAgent{};

  AgentFacts facts;
  const json* archived_at = member(*agent, "archivedAt");
  if (archived_at != nullptr && !archived_at->is_null()) {
    if (!archived_at->is_string()) return AgentReadFailure{std::string(kArchivedAtMalformed)};
    // An empty archivedAt string means not archived, the same as null or absent.
    facts.archived = !archived_at->get_ref<const std::string&>().empty();
  }
  const json* cwd = member(*agent, "cwd");
  // An agent that is not an object ends here, since member finds no cwd in it.
  if (cwd == nullptr || !cwd->is_string()) return AgentReadFailure{std::string(kNoCwd)};
  const json* provider = member(*agent, "provider");
  if (provider == nullptr || !provider->is_string()) {
    return AgentReadFailure{std::string(kNoProvider)};
  }
  facts.cwd = cwd->get<std::string>();
  facts.provider = provider->get<std::string>();
  facts.closed = text_equals(member(*agent, "status"), "closed");
  return facts;
}

}  // namespace zorva_lane_receipts::wire
