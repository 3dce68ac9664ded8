#include "auth/runtime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using auth::core::NativeAuthError;
using auth::runtime::StoredDeviceRotations;

std::string dev(char c) { return "device_" + std::string(32, c); }

TEST(AuthDeviceIds, FromInstallationIdentity) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(auth::runtime::device_id_for_installation(id), "device_" + id);
  for (const std::string bad : {std::string("0123456789ABCDEF0123456789abcdef"), id.substr(1),
                                id + "0", std::string(), std::string(32, 'g')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(auth::runtime::device_id_for_installation(bad), std::nullopt);
  }
}

TEST(AuthDeviceRotations, RotateTable) {
  const std::string def = dev('0');
  StoredDeviceRotations r;
  r.companies["co_b"] = dev('b');

  // Stale expectation: the current identifier comes back, nothing changes.
  auto stale = r.rotate(def, "co_a", dev('9'), dev('a'));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, def);
  auto stale_b = r.rotate(def, "co_b", def, dev('a'));
  ASSERT_TRUE(stale_b);
  EXPECT_EQ(*stale_b, dev('b'));
  EXPECT_EQ(r.companies.size(), 1u);

  struct Row {
    std::string company, expected, replacement;
  };
  const Row refused[] = {
      {"co_a", def, def},          // to the default
      {"co_b", dev('b'), dev('b')},  // to the current one
      {"co_a", def, dev('b')},     // already another company's
      {"co_b", dev('b'), def},     // back to the default
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.company + " " + row.replacement);
    auto out = r.rotate(def, row.company, row.expected, row.replacement);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::CustodyUnavailable);
  }
  EXPECT_EQ(r.companies.size(), 1u);

  auto a = r.rotate(def, "co_a", def, dev('a'));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dev('a'));
  auto b = r.rotate(def, "co_b", dev('b'), dev('c'));
  ASSERT_TRUE(b);
  EXPECT_EQ(r.companies.at("co_b"), dev('c'));
  EXPECT_TRUE(r.valid());
}

std::string hex32(std::size_t i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032zx", i + 1);
  return buf;
}

TEST(AuthDeviceRotations, AtMost256Companies) {
  const std::string def = dev('0');
  StoredDeviceRotations r;
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_TRUE(r.rotate(def, "c" + std::to_string(i), def, "device_" + hex32(i)));
  }
  auto extra = r.rotate(def, "c256", def, "device_" + hex32(1000));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), NativeAuthError::CustodyUnavailable);
  // Replacing an existing company's entry still works at the limit.
  auto again = r.rotate(def, "c7", "device_" + hex32(7), "device_" + hex32(1001));
  ASSERT_TRUE(again);
  EXPECT_TRUE(r.valid());
  auto back = StoredDeviceRotations::from_json(r.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->companies, r.companies);
}

TEST(AuthDeviceRotations, StoredForm) {
  StoredDeviceRotations r;
  r.companies["zeta"] = dev('1');
  r.companies["Alpha-1"] = dev('2');
  const std::string text = r.to_json();
  EXPECT_EQ(text, R"({"companies":{"Alpha-1":")" + dev('2') + R"(","zeta":")" + dev('1') + "\"}}");
  auto back = StoredDeviceRotations::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->companies, r.companies);

  std::string many = R"({"companies":{)";
  for (std::size_t i = 0; i < 257; ++i) {
    many += (i ? "," : "") + ("\"c" + std::to_string(i) + "\":\"device_" + hex32(i) + "\"");
  }
  many += "}}";
  const std::string unreadable[] = {
      R"({"companies":{},"extra":1})",
      R"({})",
      R"([{}])",
      R"({"companies":{"a":"device_0123"}})",
      R"({"companies":{"a":")" + std::string(32, 'a') + "\"}}",
      R"({"companies":{")" + std::string(65, 'a') + R"(":")" + dev('a') + "\"}}",
      R"({"companies":{"a.b":")" + dev('a') + "\"}}",
      R"({"companies":{"a":")" + dev('a') + R"(","a":")" + dev('b') + "\"}}",
      R"({"companies":{"a":1}})",
      many,
  };
  for (const auto& text_bad : unreadable) {
    SCOPED_TRACE(text_bad.substr(0, 80));
    auto out = StoredDeviceRotations::from_json(text_bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::CustodyUnavailable);
  }
  StoredDeviceRotations bad;
  bad.companies[std::string(65, 'a')] = dev('a');
  EXPECT_FALSE(bad.valid());
  bad.companies.clear();
  bad.companies["a"] = "dev_" + std::string(32, 'a');
  EXPECT_FALSE(bad.valid());
}

}  // namespace
