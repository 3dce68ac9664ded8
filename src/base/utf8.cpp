#include "base/utf8.hpp"

namespace base {

std::string lossy_utf8(std::string_view s) {
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) {
      need = 1;
    } else if (b0 == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      need = 2;
    } else if (b0 == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b0 == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3;
      hi = 0x8F;
    }
    // The well-formed prefix of the sequence; a cut or broken sequence is
    // replaced as a whole by one U+FFFD.
    std::size_t k = 1;
    while (k <= need && i + k < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) break;
      ++k;
    }
    if (need > 0 && k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

}  // namespace base
