#pragma once
// The invocation check made before anything else exists: refuse a bad command
// line, and tell whether this launch only carries a sign-in callback.

#include <span>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace entry_mode {

inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 16384;

// The one line a refused invocation prints, for every reason of refusal.
inline constexpr std::string_view kRefusalLine =
    "Tamsel Zorva: invalid invocation. The app has no MCP server; Tamsel's tools are `tamsel mcp`.\n";
inline constexpr int kRefusedExitStatus = 2;

class EntryMode {
 public:
  // Scans the arguments after the program path (raw bytes, not necessarily
  // UTF-8), stopping at the first one that breaks a limit.
  static EntryMode parse(std::span<const std::string_view> args);
  static EntryMode parse(std::span<const std::string> args);

  bool refused() const { return refused_; }
  bool callback_only() const { return callback_only_; }

 private:
  EntryMode(bool refused, bool callback_only) : refused_(refused), callback_only_(callback_only) {}
  bool refused_;
  bool callback_only_;
};

// True when the parsed URL is the sign-in callback: scheme "tamsel-zorva",
// no user name, password or port, host "oauth", path "/callback".
bool native_callback(const base::url::Url& url);

// The same test on text: valid UTF-8 that parses as an absolute URL.
bool is_native_callback_text(std::string_view text);

}  // namespace entry_mode
