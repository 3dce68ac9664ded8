/*
 * Pins the bytes behind a namespace key: "v1_" followed by the SHA-256 hex of a framed owner and
 * purpose. The first test rebuilds that message by hand, the second compares pairs that differ
 * only in where the parts split or in the purpose, and the last holds fixed keys. A change to the
 * framing or the domain string breaks the fixed keys even if framed_message is changed to match.
 */
#include "storage/namespace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.hpp"

namespace {

using storage::namespace_::derive_namespace_key;

std::string framed_message(std::string_view owner, std::string_view purpose) {
  std::string m = "tamsel-zorva-native-state:v1";
  // Pushed separately because building a string from the literal stops at its terminating zero.
  m.push_back('\0');
  for (auto part : {owner, purpose}) {
    // Eight bytes, most significant first: size 2 becomes seven 00 bytes, then 02.
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((part.size() >> (8 * i)) & 0xff));
    m.append(part);
  }
  return m;
}

TEST(NamespaceKey, DigestsTheDomainZeroByteAndLengthFramedParts) {
  // Owner "ab", purpose "c": 28 domain bytes, 00, len 2, "ab", len 1, "c".
  const std::string message = framed_message("ab", "c");
  // 28 + 1 + (8 + 2) + (8 + 1) = 48.
  ASSERT_EQ(message.size(), 48u);
  EXPECT_EQ(derive_namespace_key("ab", "c"), "v1_" + base::sha256_hex(message));

  // Both empty: the domain, 00 and sixteen zero bytes.
  std::string empty = "tamsel-zorva-native-state:v1";
  empty.append(17, '\0');
  EXPECT_EQ(derive_namespace_key("", ""), "v1_" + base::sha256_hex(empty));
}

TEST(NamespaceKey, FramingKeepsPartBoundaries) {
  // Without the lengths, the first two pairs would both join to the same text, "abc" and "x".
  const std::pair<std::pair<std::string_view, std::string_view>, std::pair<std::string_view, std::string_view>>
      cases[] = {
          {{"ab", "c"}, {"a", "bc"}},
          {{"", "x"}, {"x", ""}},
          {{"device-bootstrap", "local-store-v1"}, {"device-bootstrap", "native-auth-session-v1"}},
      };
  for (const auto& [left, right] : cases) {
    EXPECT_NE(derive_namespace_key(left.first, left.second), derive_namespace_key(right.first, right.second))
        << left.first << "|" << left.second << " vs " << right.first << "|" << right.second;
  }
}

TEST(NamespaceKey, IsStableLowercaseAnd67Characters) {
  // Folder names already on users' disks: the derivation must never change.
  using namespace std::string_view_literals;
  // The owner is a std::string because the 1000-byte one is a temporary that a view would outlive.
  // The sv suffix keeps the trailing zero, so that purpose is 3 bytes long.
  const struct {
    std::string owner;
    std::string_view purpose;
    std::string_view key;
  } cases[] = {
      {"device-bootstrap", "local-store-v1", "v1_d474b069f939b84d90ab9d4a7ef478bc68f9d2b37e687493d0cff7ad3fa9f52f"},
      {"", "", "v1_88853d5ff1e8eb8d48f74c9156ee2075e80a23efb96a0c136529bbfc1006b3d7"},
      {std::string(1000, 'O'), "P\xff\0"sv, "v1_52f967ee279cadf68f6b0f5c039af369914ba962364c6db86b73c0fb3e8b9144"},
  };
  for (const auto& c : cases) {
    const std::string key = derive_namespace_key(c.owner, c.purpose);
    EXPECT_EQ(key, c.key) << c.owner.size() << "-byte owner, purpose " << c.purpose.size();
    // 3 for the prefix plus 64 hex digits; stopping here also keeps substr(3) from throwing on a
    // shorter key.
    ASSERT_EQ(key.size(), 67u);
    EXPECT_TRUE(key.starts_with("v1_"));
    for (char ch : key.substr(3)) {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << key;
    }
  }
}

}  // namespace
