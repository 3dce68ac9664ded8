/*
 * Checks random identifiers built from a prefix and lowercase hex digits, together with the
 * validators that accept them. Generated ids are fed back into the validator, a forced failure of
 * the random source must yield no id, and hand-written strings mark the border between accepted
 * and refused forms.
 */
#include "base/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/random.hpp"

namespace {

// Keeps the random source failing for one scope. The destructor resets the switch however the test
// ends, so later tests in the same process get random ids again.
struct IdsRandomFailure {
  IdsRandomFailure() { base::random::set_failure_for_testing(true); }
  ~IdsRandomFailure() { base::random::set_failure_for_testing(false); }
};

TEST(BaseIds, RandomIdsHaveThePrefixAnd32HexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = base::ids::random_id("grant_");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(base::ids::is_valid_id("grant_", *id)) << *id;
    EXPECT_EQ(id->size(), 6u + 32u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);

  // The argument counts bytes and each byte gives two digits, so 5 yields 10.
  auto hex = base::ids::random_hex(5);
  ASSERT_TRUE(hex.has_value());
  EXPECT_TRUE(base::ids::is_lower_hex(*hex, 10));
}

TEST(BaseIds, RandomnessFailureGivesNone) {
  IdsRandomFailure failing;
  EXPECT_FALSE(base::ids::random_id("grant_").has_value());
  EXPECT_FALSE(base::ids::random_hex(16).has_value());
}

TEST(BaseIds, Validation) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(base::ids::is_valid_id("sess_", "sess_" + hex32));
  EXPECT_TRUE(base::ids::is_valid_id("", hex32));

  const std::pair<std::string, const char*> refused[] = {
      {"sess_0123456789ABCDEF0123456789abcdef", "uppercase"},
      {"sess_" + hex32.substr(1), "31 digits"},
      {"sess_" + hex32 + "0", "33 digits"},
      {"grant_" + hex32, "wrong prefix"},
      {"Sess_" + hex32, "prefix case"},
      {hex32, "prefix missing"},
      {"sess_0123456789abcdef0123456789abcdeg", "non-hex"},
      {"sess_0123456789abcdef0123456789abcde ", "space"},
      {"sess_", "nothing after prefix"},
      {"", "empty"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(base::ids::is_valid_id("sess_", text)) << why << ": " << text;
  }

  // The length must match exactly: four digits pass for 4 and fail for 3, and empty text passes
  // for 0.
  EXPECT_TRUE(base::ids::is_lower_hex("", 0));
  EXPECT_TRUE(base::ids::is_lower_hex("09af", 4));
  EXPECT_FALSE(base::ids::is_lower_hex("09af", 3));
  EXPECT_FALSE(base::ids::is_lower_hex("09aF", 4));
  EXPECT_FALSE(base::ids::is_lower_hex("09ag", 4));
}

}  // namespace
