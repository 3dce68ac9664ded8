#pragma once
// What the web-view shell's command bridge reads from a page before anything
// runs: whether the page may call at all, and the call it posted, the JSON
// text {"cmd": <command name>, "args": <any JSON value, {} when absent>}
// (frontend/README.md). Each refusal is the error text the page's call is
// rejected with; nothing is delivered after a refusal.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace platform::page_call {

inline constexpr std::string_view kForeignPageRefusal = "Commands are only available to the application's own pages.";
inline constexpr std::string_view kMalformedCallRefusal = "A command call must be a JSON object with a command name.";

struct Call {
  std::string command;
  nlohmann::json args;
};

// The refusal for a page that may not call: the bridge is closed (the shell
// or the window is gone, or the view has no bridge) or the page the view has
// committed is not of the embedded origin. None when the page may call.
std::optional<std::string_view> page_refusal(bool bridge_open, std::string_view committed_uri);

// Reads one posted message: `message` is its text when the page posted a
// string, none for any other value.
base::Expected<Call, std::string_view> read(std::optional<std::string_view> message);

}  // namespace platform::page_call
