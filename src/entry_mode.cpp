/*
 * Reads a command line from front to back and reduces it to the two flags an EntryMode is built
 * from. Both parse overloads share one template, which stops early with the first flag set when a
 * limit is passed or the first argument is mcp, and otherwise reports whether some argument is a
 * native callback address. That test requires strict UTF-8 before the text is parsed as a URL and
 * its parts are compared.
 */
#include "entry_mode.hpp"

#include <vector>

namespace entry_mode {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the loop below, so a sequence cut off by the end of the text is refused
    // instead of read past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // The bytes E2 82 AC, for instance, build 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

template <class Range>
EntryMode parse_range(const Range& args, auto make) {
  std::size_t index = 0;
  std::size_t total = 0;
  bool callback_only = false;
  for (const auto& arg_like : args) {
    const std::string_view arg(arg_like);
    // The limits are tested before the argument is looked at any further.
    if (arg.size() > kMaxArgumentBytes - total || index >= kMaxArguments) return make(true, false);
    // `total` stays at or below kMaxArgumentBytes, so the subtraction in the limit test can't wrap
    // around.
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
  if (!valid_utf8(text)) return false;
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
