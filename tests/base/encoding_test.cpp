/*
 * Pins down the hex, base64 and base64url codecs: what the encoders write, and which texts the
 * decoders turn into bytes or refuse with an empty optional. Known vectors and round trips cover
 * accepted input, while tables of malformed texts cover refusals, each entry with one kind of
 * defect in view. One base64 decoder differs from the strict one in tolerating non-zero leftover
 * bits in the last character. Long inputs and a randomized comparison with libsodium reach cases
 * the tables do not list.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include "test_support.hpp"

namespace {

using zorva_test::bytes_of;

TEST(BaseEncodingHex, EncodesLowercaseAndRoundTrips) {
  const std::vector<std::uint8_t> all = [] {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  }();
  const std::string hex = base::hex_encode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 8), "fcfdfeff");
  EXPECT_EQ(base::hex_decode(hex), all);
  EXPECT_EQ(base::hex_encode(std::string_view("\x01\xab", 2)), "01ab");
  // Decoding takes both letter cases, although encoding writes lowercase.
  EXPECT_EQ(base::hex_decode("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  // Empty text is a success holding no bytes, which differs from the empty optional of a refusal.
  EXPECT_EQ(base::hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(BaseEncodingHex, DecodeRefusesAnythingButPairsOfHexDigits) {
  // The even-length entries, such as "0g", "0x00" and "0\n", must fail on a character, since their
  // length alone would pass.
  for (std::string_view bad : {"a", "abc", "0g", "g0", "0x00", " 00", "00 ", "0\n", "-1", "zz"}) {
    EXPECT_FALSE(base::hex_decode(bad).has_value()) << "accepted: " << bad;
  }
}

TEST(BaseEncodingBase64, KnownVectorsRoundTrip) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base::base64_encode(plain), encoded);
    EXPECT_EQ(base::base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // These 24 bits split into the six-bit values 62, 63, 62, 63, so the result consists of the two
  // characters in which the alphabets differ.
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base::base64_encode(high), "+/+/");
  EXPECT_EQ(base::base64_decode("+/+/"), high);
}

TEST(BaseEncodingBase64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base::base64_decode(base::base64_encode(data)), data) << n;
    EXPECT_EQ(base::base64url_decode(base::base64url_encode(data)), data) << n;
    // Growing by one byte a round takes the input through lengths 0 to 69, and so through the
    // three tail shapes: whole group, one byte over, two bytes over.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
}

TEST(BaseEncodingBase64, StrictDecodingRefusals) {
  // On the trailing-bits entries: "QQ==" is the canonical form of "A". R is 17 (010001), so "QR=="
  // yields the same byte but leaves 0001 over. Likewise J (001001) leaves 01 over where I (001000)
  // leaves 00. Accepting them would give one value several spellings.
  const std::pair<std::string_view, const char*> refused[] = {
      {"QQ", "padding missing"},
      {"QQ=", "padding short"},
      {"QUI", "padding missing (two bytes)"},
      {"QQ===", "padding extra"},
      {"Q===", "three padding characters"},
      {"====", "padding only"},
      {"=", "lone padding"},
      {"QQ=Q", "inner padding"},
      {"QQ==QQ==", "data after padding"},
      {"QQ==\n", "trailing line feed"},
      {" QQ==", "leading space"},
      {"QQ ==", "inner space"},
      {"QU\nI=", "inner line feed"},
      {"QQ-_", "URL-safe characters"},
      {"-_-_", "URL-safe characters"},
      {"QR==", "non-canonical trailing bits (one byte)"},
      {"QUJ=", "non-canonical trailing bits (two bytes)"},
      {"Q", "impossible length"},
      {"QUJDR", "impossible length"},
      {std::string_view("QQ==\0", 5), "embedded NUL"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(base::base64_decode(text).has_value()) << why << ": \"" << text << "\"";
  }
}

// Long texts are decoded in blocks; every length around a block's end
// round-trips, and one character outside the alphabet anywhere in a long
// text, in a block or after the last one, refuses it in every variant.
TEST(BaseEncodingBase64, LongTextsDecodeInBlocksAndRefuseAnyBadCharacter) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 800; ++n) data.push_back(static_cast<std::uint8_t>(n * 91 + 7));
  // 192 bytes encode to 256 characters and 384 bytes to 512; the neighbouring sizes fall just
  // short of or past those lengths and bring in one-byte and two-byte tails.
  for (std::size_t n : {189u, 190u, 191u, 192u, 193u, 383u, 384u, 385u, 799u, 800u}) {
    const std::vector<std::uint8_t> part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base::base64_decode(base::base64_encode(part)), part) << n;
    EXPECT_EQ(base::base64_decode_any_tail_bits(base::base64_encode(part)), part) << n;
    EXPECT_EQ(base::base64url_decode(base::base64url_encode(part)), part) << n;
  }
  const std::string text = base::base64_encode(data);
  // 800 bytes leave a two-byte tail, so this text has 1067 characters and the padded one 1068. Up
  // to the padding, an index means the same position in both.
  const std::string url = base::base64url_encode(data);
  // (The last characters, where "=" is padding, are the short tables' cases.)
  for (std::size_t at = 0; at + 2 < url.size(); ++at) {
    // The last two are bytes above ASCII, negative where char is signed, which a lookup table must
    // not be indexed with directly.
    for (char bad : {'=', '*', '\0', '\x80', '\xff'}) {
      // A fresh copy each time keeps the text down to a single bad character, so a refusal can be
      // put down to that position.
      std::string t = text;
      t[at] = bad;
      EXPECT_FALSE(base::base64_decode(t).has_value()) << at;
      EXPECT_FALSE(base::base64_decode_any_tail_bits(t).has_value()) << at;
      std::string u = url;
      u[at] = bad;
      EXPECT_FALSE(base::base64url_decode(u).has_value()) << at;
    }
  }
}

TEST(BaseEncodingBase64, AnyTailBitsAcceptsWhatStrictDecodingRefusesOnlyForItsTail) {
  // R contributes 01 to the byte 01000001 and its remaining 0001 is dropped, so the result is "A".
  EXPECT_EQ(base::base64_decode_any_tail_bits("QR=="), bytes_of("A"));
  EXPECT_EQ(base::base64_decode_any_tail_bits("QUJ="), bytes_of("AB"));
  EXPECT_EQ(base::base64_decode_any_tail_bits("QUJD"), bytes_of("ABC"));
  // Padding, alphabet and length are still enforced here; the tolerance covers the leftover bits
  // alone.
  for (std::string_view text : {"QQ", "QQ=", "Q===", "QQ=Q", "QQ==\n", "QQ-_", "QUJDR"}) {
    EXPECT_FALSE(base::base64_decode_any_tail_bits(text).has_value()) << text;
  }
}

TEST(BaseEncodingBase64, StrictDecodingAcceptsCanonicalForms) {
  EXPECT_EQ(base::base64_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base::base64_decode("QQ=="), bytes_of("A"));
  EXPECT_EQ(base::base64_decode("QUI="), bytes_of("AB"));
  EXPECT_EQ(base::base64_decode("QUJD"), bytes_of("ABC"));
}

TEST(BaseEncodingBase64Url, UsesUrlAlphabetWithoutPadding) {
  const std::vector<std::uint8_t> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base::base64url_encode(high), "-_-_");
  EXPECT_EQ(base::base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base::base64url_encode(std::string_view("fo")), "Zm8");
  // 32 bytes are 256 bits, which need 43 six-bit characters; padding would have made it 44.
  EXPECT_EQ(base::base64url_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 43u);
  EXPECT_EQ(base::base64url_decode("-_-_"), high);
  EXPECT_EQ(base::base64url_decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base::base64url_decode("QQ"), bytes_of("A"));
  EXPECT_EQ(base::base64url_decode("QUI"), bytes_of("AB"));
}

TEST(BaseEncodingBase64Url, StrictDecodingRefusals) {
  // Padding is refused even where it would be correct in standard base64, as in "QQ==".
  const std::pair<std::string_view, const char*> refused[] = {
      {"QQ==", "padding"},
      {"QQ=", "padding"},
      {"QUI=", "padding"},
      {"+/+/", "standard-alphabet characters"},
      {"Q", "impossible length"},
      {"QR", "non-canonical trailing bits"},
      {"QUJ", "non-canonical trailing bits"},
      {" QQ", "leading space"},
      {"QQ\n", "trailing line feed"},
      {"Q Q", "inner space"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(base::base64url_decode(text).has_value()) << why << ": \"" << text << "\"";
  }
}

// The decoder gives libsodium's strict verdict (and bytes) on every input of
// ASCII characters: short texts of every kind of character, padding and
// length, drawn at random with a fixed seed, in both alphabets. A byte above
// ASCII is refused (libsodium takes some for alphabet characters).
TEST(BaseEncodingBase64, DecodesAsLibsodiumDoes) {
  // sodium_init returns 1 when the library is already initialized, so just a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const auto reference = [](const std::string& text, int variant) -> std::optional<std::vector<std::uint8_t>> {
    // Rounds up to a whole group: 12 characters get 12 bytes of room and need at most 9, and a
    // short text still gets 3.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character.
    // "QUJD " would pass as "ABC" with end at 4, so the whole text counts as decoded just when end
    // reaches its last position.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
      return std::nullopt;
    }
    out.resize(length);
    return out;
  };
  // A, Q, g and w have the values 0, 16, 32 and 48, whose low four bits are zero, so random texts
  // can also end canonically. The NUL is appended separately because construction from a literal
  // stops at the first one.
  const std::string pool = std::string("AQgwz09+/-_= \n") + std::string(1, '\0');
  std::mt19937 random(20261218);
  for (int n = 0; n < 200000; ++n) {
    // Lengths run from 0 to 12, up to three full groups.
    std::string text(random() % 13, ' ');
    for (char& c : text) c = pool[random() % pool.size()];
    // Comparing optionals checks the verdict and the decoded bytes together. A mismatch prints
    // character codes, since NUL and line feed would not show as text.
    ASSERT_EQ(base::base64_decode(text), reference(text, sodium_base64_VARIANT_ORIGINAL))
        << ::testing::PrintToString(std::vector<int>(text.begin(), text.end()));
    ASSERT_EQ(base::base64url_decode(text), reference(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING))
        << ::testing::PrintToString(std::vector<int>(text.begin(), text.end()));
  }
  // Each text is four characters long, a valid length in both alphabets, so length does not
  // explain the refusal.
  for (const char* text : {"_9\xff_", "QQ\xff=", "\x80QUJ", "QUJ\xbf"}) {
    EXPECT_FALSE(base::base64_decode(text).has_value()) << text;
    EXPECT_FALSE(base::base64url_decode(text).has_value()) << text;
  }
}

}  // namespace
