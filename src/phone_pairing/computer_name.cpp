/*
 * Finds a name for this computer and reduces it to short, single-line, well-formed text. The raw
 * name comes from the machine-info file or else from the host name; clean() decodes it into
 * characters, groups them into words and joins these up to the length limit. A missing raw name
 * and a name with nothing printable left both end as no name.
 */
#include "phone_pairing/computer_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <vector>

#include "base/utf8.hpp"

namespace phone_pairing::computer_name {

namespace {

// Counted in code points, not bytes, so the result may take up to 256 bytes of UTF-8.
constexpr std::size_t kMaxChars = 64;
constexpr std::size_t kMaxMachineInfoBytes = 64 * 1024;

bool bidi_control(char32_t c) noexcept { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }
bool control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// One character of well-formed text: its code point and its bytes.
struct Char {
  char32_t code;
  std::string_view bytes;
};

// Malformed input becomes U+FFFD, so later steps see only well-formed characters. The views point
// into `text`, which must outlive the result.
std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t code = lead;
    if (lead >= 0x80) {
      std::size_t bad = 0;
      len = base::utf8_sequence(text, i, bad);
      if (len == 0) {
        out.push_back({0xFFFD, "\xEF\xBF\xBD"});
        // Steps at least one byte, or the loop would never end.
        i += bad == 0 ? 1 : bad;
        continue;
      }
      // The mask keeps the payload bits of the lead byte, and each following byte adds six. For E2
      // 80 AE: 0x2, then 0x80, then 0x202E, which bidi_control() matches.
      code = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({code, text.substr(i, len)});
    i += len;
  }
  return out;
}

bool white_space(const Char& c) { return base::trim_white_space(c.bytes).empty(); }

// The value of a shell-style assignment: quotes removed, backslash escapes
// inside double quotes and outside quotes resolved.
std::string unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Tested first because a backslash is an ordinary character inside single quotes.
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < value.size()) {
      // The next character is taken literally, so \n gives n and \" does not close the quote. A
      // backslash at the very end is kept.
      out.push_back(value[++i]);
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> clean(std::string_view raw) {
  // Bidirectional controls go, other controls become spaces; then the
  // pieces between white space are joined by single spaces.
  std::vector<std::vector<Char>> words(1);
  for (const Char& c : characters(raw)) {
    // Dropped without splitting the word, whereas a tab between two letters does split it.
    if (bidi_control(c.code)) continue;
    if (control(c.code) || white_space(c)) {
      // Opens a new word only after a non-empty one, so a run of separators counts once.
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back().push_back(c);
  }
  std::string out;
  std::size_t count = 0;
  for (const auto& word : words) {
    if (word.empty()) continue;
    if (count > 0) {
      // The separating space counts towards the limit. After a 64-character word nothing follows;
      // after a 63-character one the space is the 64th character, no letter fits, and the trailing
      // space is removed below.
      if (count == kMaxChars) break;
      out.push_back(' ');
      ++count;
    }
    for (const Char& c : word) {
      if (count == kMaxChars) break;
      out.append(c.bytes);
      ++count;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> computer_name() {
  auto raw = platform::raw_computer_name();
  if (!raw) return std::nullopt;
  return clean(*raw);
}

namespace platform {

std::optional<std::string> raw_computer_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info);
  std::string line;
  std::size_t read = 0;
  std::optional<std::string> pretty;
  // A file that cannot be opened skips the loop and leaves the host name as the source. The size
  // limit is compared with the lines before the current one.
  while (in && std::getline(in, line) && read <= kMaxMachineInfoBytes) {
    read += line.size() + 1;
    const std::string_view text = base::trim_white_space(line);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    // A later assignment replaces an earlier one, even with an empty value, which then falls back
    // to the host name.
    if (text.substr(0, kKey.size()) == kKey) pretty = unquote(text.substr(kKey.size()));
  }
  if (pretty && !pretty->empty()) return pretty;
  // Zero-filled and one byte longer than the size passed on, so the name stays terminated even if
  // it is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

}  // namespace platform

}  // namespace phone_pairing::computer_name
