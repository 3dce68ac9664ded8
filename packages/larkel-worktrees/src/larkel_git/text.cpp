/*
 * Handles text as UTF-8 that may be broken: decoding, checking, trimming, counting and quoting. A
 * strict decoder steps through the bytes one code point at a time and reports how far to advance
 * even on failure, so the loops built on it always move forward. Those callers differ in what they
 * do with bad bytes: replace them, report them, or treat them as ordinary non-space content.
 */
#include "larkel_git/text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace larkel_git::text {
namespace {

// The code points with the Unicode White_Space property. The zero-width space U+200B is not among
// them, so trimming keeps it.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`. On success returns the code point and sets
// `len`; on failure returns nullopt and sets `len` to the length of the
// maximal invalid subpart (at least 1) to skip.
std::optional<char32_t> decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // Narrowing the second byte rules out what the bit pattern alone would let through: overlong
  // forms (E0 80 80), surrogates (ED A0 80 would be U+D800) and values above U+10FFFF (F4 90 80
  // 80).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lands here for a stray continuation byte, for C0 and C1, which could only begin overlong
    // forms, and for F5 and above.
    len = 1;
    return std::nullopt;
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + j]);
    const unsigned char l = j == 1 ? lo : 0x80;
    const unsigned char h = j == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (j <= need) {
    // j counts the bytes accepted so far. For E2 82 41 it is 2, so the 'A' is not swallowed and is
    // decoded next.
    len = j;
    return std::nullopt;
  }
  len = need + 1;
  return cp;
}

// Expects a valid code point and does not check it. U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  for (char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    if (auto cp = decode_one(bytes, i, len)) {
      out.append(bytes.substr(i, len));
    } else {
      append_utf8(out, kReplacement);
    }
    i += len;
  }
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    if (!decode_one(bytes, i, len)) {
      // A broken sequence that runs to the very end was cut short rather than malformed: for 61 E2
      // 82, i is 1 and len is 2, which reaches the size of 3.
      if (i + len >= bytes.size() && len > 1 && static_cast<unsigned char>(bytes[i]) >= 0xC2) {
        return "incomplete UTF-8 sequence at byte " + std::to_string(i);
      }
      return "invalid UTF-8 sequence of " + std::to_string(len) + " byte" + (len == 1 ? "" : "s") + " at byte " +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// Returns a view into s, so s must outlive the result. Invalid bytes count as content and stop the
// trimming.
std::string_view trim_white_space(std::string_view s) noexcept {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    auto cp = decode_one(s, start, len);
    if (!cp || !is_white_space(*cp)) break;
    start += len;
  }
  // Trailing: walk forward and remember where the last non-space ended.
  std::size_t end = start;
  std::size_t i = start;
  while (i < s.size()) {
    std::size_t len = 1;
    auto cp = decode_one(s, i, len);
    i += len;
    // For " a b " start is 1, end becomes 2 after 'a', stays there over the inner space and
    // becomes 4 after 'b', which leaves "a b". If all is white space, end stays at start and the
    // result is empty.
    if (!cp || !is_white_space(*cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool contains_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto cp = decode_one(s, i, len);
    if (cp && is_white_space(*cp)) return true;
    i += len;
  }
  return false;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only
// for valid UTF-8: C3 A9 counts as 1.
std::size_t code_point_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Puts text in double quotes for messages and escapes control characters, so a name holding a line
// feed stays on one line. Invalid bytes show as U+FFFD, so the original cannot be recovered from
// the result.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto cp = decode_one(s, i, len);
    const char32_t c = cp ? *cp : kReplacement;
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (cp) {
          out.append(s.substr(i, len));
        } else {
          append_utf8(out, kReplacement);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace larkel_git::text
