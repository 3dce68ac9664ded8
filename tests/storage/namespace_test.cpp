#include "storage/namespace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hash.hpp"

namespace {

using storage::namespace_::derive_namespace_key;

std::string framed_message(std::string_view owner, std::string_view purpose) {
  std::string m = "tamsel-zorva-native-state:v1";
  m.push_back('\0');
  for (auto part : {owner, purpose}) {
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((part.size() >> (8 * i)) & 0xff));
    m.append(part);
  }
  return m;
}

TEST(NamespaceKey, DigestsTheDomainZeroByteAndLengthFramedParts) {
  // Owner "ab", purpose "c": 28 domain bytes, 00, len 2, "ab", len 1, "c".
  const std::string message = framed_message("ab", "c");
  ASSERT_EQ(message.size(), 48u);
  EXPECT_EQ(derive_namespace_key("ab", "c"), "v1_" + base::sha256_hex(message));

  // Both empty: the domain, 00 and sixteen zero bytes.
  std::string empty = "tamsel-zorva-native-state:v1";
  empty.append(17, '\0');
  EXPECT_EQ(derive_namespace_key("", ""), "v1_" + base::sha256_hex(empty));
}

TEST(NamespaceKey, FramingKeepsPartBoundaries) {
  const std::pair<std::pair<std::string_view, std::string_view>,
                  std::pair<std::string_view, std::string_view>>
      cases[] = {
          {{"ab", "c"}, {"a", "bc"}},
          {{"", "x"}, {"x", ""}},
          {{"device-bootstrap", "local-store-v1"}, {"device-bootstrap", "native-auth-session-v1"}},
      };
  for (const auto& [left, right] : cases) {
    EXPECT_NE(derive_namespace_key(left.first, left.second),
              derive_namespace_key(right.first, right.second))
        << left.first << "|" << left.second << " vs " << right.first << "|" << right.second;
  }
}

TEST(NamespaceKey, IsStableLowercaseAnd67Characters) {
  const std::string bootstrap = derive_namespace_key("device-bootstrap", "local-store-v1");
  EXPECT_EQ(bootstrap, derive_namespace_key("device-bootstrap", "local-store-v1"));
  EXPECT_EQ(bootstrap, "v1_" + base::sha256_hex(framed_message("device-bootstrap", "local-store-v1")));
  for (const auto& key : {bootstrap, derive_namespace_key("", ""),
                          derive_namespace_key(std::string(1000, 'O'), "P\xff\x00")}) {
    ASSERT_EQ(key.size(), 67u);
    EXPECT_TRUE(key.starts_with("v1_"));
    for (char c : key.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << key;
  }
}

}  // namespace
