/*
 * Screens a page's call in two separate checks: page_refusal judges the page, read the posted
 * text. Neither runs a command.
 */
#include "platform/page_call.hpp"

#include "base/json.hpp"
#include "platform/page_origin.hpp"

namespace platform::page_call {

std::optional<std::string_view> page_refusal(bool bridge_open, std::string_view committed_uri) {
  if (!bridge_open || !page_origin::is_embedded_uri(committed_uri)) return kForeignPageRefusal;
  return std::nullopt;
}

base::Expected<Call, std::string_view> read(std::optional<std::string_view> message) {
  if (!message) return base::unexpected(kMalformedCallRefusal);
  auto parsed = base::json::parse(*message);
  // The object test must precede find(): valid JSON such as [1] or "x" is refused here.
  if (!parsed || !parsed->is_object()) return base::unexpected(kMalformedCallRefusal);
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return base::unexpected(kMalformedCallRefusal);
  Call call;
  call.command = cmd->get<std::string>();
  // Only a missing key gives {}; an explicit "args": null stays null, and no type is refused.
  if (auto args = parsed->find("args"); args != parsed->end()) {
    call.args = std::move(*args);
  } else {
    call.args = nlohmann::json::object();
  }
  return call;
}

}  // namespace platform::page_call
