#include "storage/vault_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storage::vault_snapshot::Contents;
using storage::vault_snapshot::Entry;
using storage::vault_snapshot::SealBuffer;

base::SecretBytes bytes(std::string_view s) { return base::SecretBytes::from_string(s); }

void put(Contents& c, const std::string& partition, const std::string& name, std::string_view value) {
  c.partitions[partition].insert_or_assign(name, Entry(bytes(value)));
}

std::vector<std::uint8_t> sealed(Contents& c, const base::GuardedKey32& key) {
  SealBuffer out;
  EXPECT_TRUE(storage::vault_snapshot::seal(c, key, out));
  return {out.bytes().begin(), out.bytes().end()};
}

std::string value_of(const Contents& c, const std::string& partition, const std::string& name) {
  return std::string(c.partitions.at(partition).at(name).value.view());
}

class VaultSnapshotTest : public ::testing::Test {
 protected:
  base::GuardedKey32 key_ = *base::GuardedKey32::random();
};

TEST_F(VaultSnapshotTest, RoundTripsPartitionsAndBinaryValues) {
  Contents c;
  put(c, "tamsel-zorva-native-state-v1", "schema-envelope", "{}");
  put(c, "tamsel-zorva-native-state-v1", "empty", "");
  put(c, "tamsel-zorva-native-state-v1", std::string("bin\0ary", 7), std::string("\0\xff\x01", 3));
  put(c, "other", "x", std::string(100000, 'z'));
  c.partitions["empty-partition"];
  const auto file = sealed(c, key_);
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.find("schema-envelope"), std::string::npos) << "names are encrypted too";
  EXPECT_EQ(text.find("zzzzzzzz"), std::string::npos);

  auto back = storage::vault_snapshot::unseal(file, key_);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->partitions.size(), 3u);
  EXPECT_EQ(value_of(*back, "tamsel-zorva-native-state-v1", "schema-envelope"), "{}");
  EXPECT_EQ(value_of(*back, "tamsel-zorva-native-state-v1", "empty"), "");
  EXPECT_EQ(value_of(*back, "tamsel-zorva-native-state-v1", std::string("bin\0ary", 7)),
            std::string("\0\xff\x01", 3));
  EXPECT_EQ(value_of(*back, "other", "x"), std::string(100000, 'z'));
  EXPECT_TRUE(back->partitions.at("empty-partition").empty());

  // Sealing what was read gives a file that reads back the same.
  auto again = storage::vault_snapshot::unseal(sealed(*back, key_), key_);
  ASSERT_TRUE(again);
  EXPECT_EQ(value_of(*again, "other", "x"), std::string(100000, 'z'));
}

TEST_F(VaultSnapshotTest, AnyOtherKeyAnyChangedByteAndAnyOtherLengthIsRefused) {
  Contents c;
  put(c, "p", "k1", "value one");
  put(c, "p", "k2", "");
  const auto file = sealed(c, key_);
  ASSERT_TRUE(storage::vault_snapshot::unseal(file, key_));

  EXPECT_FALSE(storage::vault_snapshot::unseal(file, *base::GuardedKey32::random()));
  for (std::size_t i = 0; i < file.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      auto damaged = file;
      damaged[i] ^= flip;
      EXPECT_FALSE(storage::vault_snapshot::unseal(damaged, key_)) << "byte " << i;
    }
  }
  for (std::size_t n = 0; n < file.size(); ++n) {
    EXPECT_FALSE(storage::vault_snapshot::unseal({file.begin(), file.begin() + n}, key_)) << n;
  }
  auto longer = file;
  longer.push_back(0);
  EXPECT_FALSE(storage::vault_snapshot::unseal(longer, key_));
}

TEST_F(VaultSnapshotTest, OnlyChangedValuesAreSealedAgain) {
  Contents c;
  put(c, "p", "same", "unchanged value");
  put(c, "p", "changed", "first");
  sealed(c, key_);
  const auto same_nonce = c.partitions["p"].at("same").sealed->nonce;
  const auto changed_nonce = c.partitions["p"].at("changed").sealed->nonce;

  put(c, "p", "changed", "second");
  EXPECT_FALSE(c.partitions["p"].at("changed").sealed);
  const auto file = sealed(c, key_);
  EXPECT_EQ(c.partitions["p"].at("same").sealed->nonce, same_nonce);
  EXPECT_NE(c.partitions["p"].at("changed").sealed->nonce, changed_nonce);

  auto back = storage::vault_snapshot::unseal(file, key_);
  ASSERT_TRUE(back);
  EXPECT_EQ(value_of(*back, "p", "changed"), "second");
  EXPECT_EQ(value_of(*back, "p", "same"), "unchanged value");
  // What was read keeps its sealed form for the next save.
  EXPECT_EQ(back->partitions["p"].at("same").sealed->nonce, same_nonce);
}

// Values are sealed one by one; none may be moved to another name or carried
// over from another snapshot, even with the same length.
TEST_F(VaultSnapshotTest, ValuesCannotBeSplicedBetweenNamesOrSnapshots) {
  Contents c;
  put(c, "p", "a", "AAAA");
  put(c, "p", "b", "BBBB");
  const auto first = sealed(c, key_);
  put(c, "p", "b", "CCCC");
  const auto second = sealed(c, key_);
  ASSERT_EQ(first.size(), second.size());
  const std::size_t b_at = second.size() - 4;  // values last, in name order
  const std::size_t a_at = b_at - 4;

  auto old_value = second;  // b's value from the first snapshot
  std::copy(first.begin() + b_at, first.end(), old_value.begin() + b_at);
  EXPECT_FALSE(storage::vault_snapshot::unseal(old_value, key_));

  auto swapped = second;  // a's and b's values exchanged
  std::copy(second.begin() + b_at, second.end(), swapped.begin() + a_at);
  std::copy(second.begin() + a_at, second.begin() + b_at, swapped.begin() + b_at);
  EXPECT_FALSE(storage::vault_snapshot::unseal(swapped, key_));

  auto old_index = second;  // header and index of the first snapshot
  std::copy(first.begin(), first.begin() + a_at, old_index.begin());
  auto mixed = storage::vault_snapshot::unseal(old_index, key_);
  EXPECT_FALSE(mixed);

  EXPECT_TRUE(storage::vault_snapshot::unseal(first, key_));
  EXPECT_TRUE(storage::vault_snapshot::unseal(second, key_));
}

}  // namespace
