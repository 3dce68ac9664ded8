/*
 * Scans the raw arguments once, giving either a refusal or a verdict on whether one of them is the
 * sign-in callback. The set-up step applies the same native_callback test to the launch URLs it
 * has parsed.
 */
#include "app/entry_mode.hpp"

#include "base/encoding.hpp"

#include <vector>

namespace entry_mode {
namespace {

// `make` comes from the parse members because EntryMode's constructor is private to them.
template <class Range>
EntryMode parse_range(const Range& args, auto make) {
  std::size_t index = 0;
  std::size_t total = 0;
  bool callback_only = false;
  for (const auto& arg_like : args) {
    const std::string_view arg(arg_like);
    // The limits are tested before the argument is looked at any further.
    if (arg.size() > kMaxArgumentBytes - total || index >= kMaxArguments) return make(true, false);
    // Keeps total within kMaxArgumentBytes, so the subtraction above cannot wrap: at 16380, 4 more
    // bytes fit and 5 are refused.
    total += arg.size();
    if (index == 0 && arg == "mcp") return make(true, false);
    if (!callback_only && is_native_callback_text(arg)) callback_only = true;
    ++index;
  }
  return make(false, callback_only);
}

}  // namespace

bool native_callback(const base::url::Url& url) {
  return url.scheme == "tamsel-zorva" && url.username.empty() && url.password.empty() && !url.port &&
         url.host == "oauth" && url.path == "/callback";
}

bool is_native_callback_text(std::string_view text) {
  if (!base::valid_utf8(text)) return false;
  const auto url = base::url::parse(text);
  return url && native_callback(*url);
}

EntryMode EntryMode::parse(std::span<const std::string_view> args) {
  return parse_range(args, [](bool r, bool c) { return EntryMode(r, c); });
}

EntryMode EntryMode::parse(std::span<const std::string> args) {
  return parse_range(args, [](bool r, bool c) { return EntryMode(r, c); });
}

}  // namespace entry_mode
