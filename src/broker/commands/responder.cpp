/*
 * Builds the JSON texts that failed commands are rejected with, and reads arguments out of a
 * call's payload. The failure functions turn a FailureShape into a finished JSON document, which
 * the header's run functions give to the resolver's reject. Argument errors take another path:
 * payload_member and ChannelParam::read return plain text, which ends up in reject_text. No state
 * is kept between calls.
 */
#include "broker/commands/responder.hpp"

namespace broker::commands {

namespace {

std::string reason_json(std::string_view reason) {
  base::json::Writer w;
  w.begin_object();
  w.member("reason", reason);
  w.end_object();
  return std::move(w).take();
}

std::string code_message_json(std::string_view code, std::string_view message) {
  base::json::Writer w;
  w.begin_object();
  w.member("code", code);
  w.member("message", message);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::string not_built_failure(FailureShape shape) {
  switch (shape) {
    case FailureShape::reason:
      return reason_json(kNotBuiltReason);
    case FailureShape::code_message:
      return code_message_json(kNotBuiltCode, kNotBuiltSentence);
    case FailureShape::sentence:
      return detail::json_string(kNotBuiltSentence);
    case FailureShape::bare_reason:
      return detail::json_string(kNotBuiltReason);
  }
  // Reached only if shape holds a value outside the enumerators, since each case returns.
  return reason_json(kNotBuiltReason);
}

// The broker flag matters only in the two reason shapes: zorva_native_company_select is no broker
// command, so with shape reason it yields command_failed_unexpectedly.
std::string fault_failure(FailureShape shape, bool broker_command) {
  switch (shape) {
    case FailureShape::reason:
      return reason_json(broker_command ? kFaultReasonBroker : kFaultReason);
    case FailureShape::code_message:
      return code_message_json(kFaultCode, kFaultSentence);
    case FailureShape::sentence:
      return detail::json_string(kFaultSentence);
    case FailureShape::bare_reason:
      return detail::json_string(broker_command ? kFaultReasonBroker : kFaultReason);
  }
  return reason_json(kFaultReason);
}

std::string managed_state_missing_text(std::string_view key, std::string_view command) {
  std::string text = "managed state `";
  text.append(key).append("` of command `").append(command).append("` was never registered");
  return text;
}

namespace detail {

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

}  // namespace detail

namespace arg {

// The returned pointer refers into the invocation's payload, so it must not outlive or survive a
// change to it.
base::Expected<const nlohmann::json*, std::string> payload_member(const CallContext& ctx, std::string_view key) {
  const std::string_view command = ctx.invocation.command;
  // Ruled out first because std::get below would throw on a byte payload.
  if (std::holds_alternative<std::vector<std::uint8_t>>(ctx.invocation.payload)) {
    return base::unexpected(base::json::invalid_args_text(key, command, base::json::bytes_payload_text(command, key)));
  }
  const auto& args = std::get<nlohmann::json>(ctx.invocation.payload);
  // An array or other non-object counts as a missing key, while a key holding null is found and
  // returned.
  if (args.is_object()) {
    const auto& object = args.get_ref<const nlohmann::json::object_t&>();
    if (auto it = object.find(key); it != object.end()) return &it->second;
  }
  return base::unexpected(base::json::invalid_args_text(key, command, base::json::missing_key_text(command, key)));
}

base::Expected<platform::shell::Channel, std::string> ChannelParam::read(const CallContext& ctx) const {
  auto member = payload_member(ctx, key);
  if (!member) return base::unexpected(std::move(member).error());
  auto channel = ctx.shell.channel_for(ctx.invocation.window, **member);
  if (!channel) {
    // Only channel_for's error is wrapped here; payload_member's already carries the key and
    // command.
    return base::unexpected(base::json::invalid_args_text(key, ctx.invocation.command, channel.error()));
  }
  return std::move(channel).value();
}

}  // namespace arg

}  // namespace broker::commands
