// The custody over a real vault file (root secrets in a memory keyring):
// what each operation stores, persists or refuses.

#include "phone_pairing/custody.hpp"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace pp_custody = phone_pairing::custody;
namespace pp_wire = phone_pairing::wire;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;

// Each test calls the custody's own operations and then looks beneath them. entry() reads a raw
// stored entry through a session, and vault_bytes() reads the snapshot file, so equal bytes before
// and after a call show that it left the file alone. plant() goes the other way and saves raw
// entries that the next operation has to accept or refuse. The fixture keeps one folder and one
// keyring, so calling make() again opens the same vault as a restart would.
const std::string kDeviceA = "device_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kDeviceB = "device_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Zero-pads n to 32 lower-case hex digits, so phone(254) ends in "00fe". The buffer's 33rd byte
// holds the terminator.
std::string phone(unsigned n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return "phone_" + std::string(digits);
}
pp_wire::Key32 key(std::uint8_t fill) {
  pp_wire::Key32 k{};
  k.fill(fill);
  return k;
}
// Returns a copy, so the code outlives the temporary result whose error() the tests pass in.
std::string phone_pairing_custody_outcome(const phone_pairing::PhonePairingFailure& f) { return f.code; }

class PhoneCustody : public ::testing::Test {
 protected:
  // Folder, installation name and keyring are the same on every call; only the store object around
  // the keyring is new. That is what lets a second custody read what the first one wrote.
  std::shared_ptr<pp_custody::PhonePairingCustody> make() {
    return phone_pairing::build_shared_custody(dir_.path() / "state", "installation-1",
                                               std::make_unique<MemoryRootSecretStore>(keyring_));
  }

  // The vault file's bytes, to see whether an operation wrote anything.
  std::string vault_bytes() {
    const auto folder = custody_->manager().namespace_directory("installation-1", pp_custody::kVaultPurpose);
    // A snapshot that does not exist yet reads as an empty string, not as a failure.
    std::ifstream in(folder / std::string(storage::vault_state::kSnapshotFileName), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // An entry as stored, or none.
  std::optional<std::string> entry(std::string_view name) {
    auto got = custody_->with_session(
        [&](pp_custody::NativeStateSession& s) -> phone_pairing::Result<std::optional<std::string>> {
          auto bytes = s.store_get(name);
          // Two levels to tell apart: a read that failed becomes an error, while a read that found
          // no such entry is a success holding an empty optional.
          if (!bytes) return base::unexpected(phone_pairing::PhonePairingFailure::custody_unavailable());
          if (!*bytes) return std::optional<std::string>();
          return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
        });
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // Stores an entry as another writer, or damage, would have left it.
  void plant(std::string_view name, const std::string& value) {
    auto done = custody_->with_session([&](pp_custody::NativeStateSession& s) -> phone_pairing::Result<void> {
      // The insert comes first and the snapshot is saved only if it succeeded. Without the save,
      // the planted entry would not be in the file that the tests compare.
      if (!s.store_insert(std::string(name), std::vector<std::uint8_t>(value.begin(), value.end())) ||
          !s.save_snapshot()) {
        return base::unexpected(phone_pairing::PhonePairingFailure::custody_unavailable());
      }
      return {};
    });
    // A failure here leaves only plant(); the calling test carries on.
    ASSERT_TRUE(done);
  }
  std::string approvals() { return entry(pp_custody::kApprovalsEntry).value_or("<none>"); }

  zorva_test::TempDir dir_;
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  // make() uses dir_ and keyring_, so this member must stay declared after them. It is also
  // destroyed before them, while its folder still exists.
  std::shared_ptr<pp_custody::PhonePairingCustody> custody_ = make();
};

TEST_F(PhoneCustody, FirstIdentityPersistsOnceASecondWritesNothingAndARestartKeepsIt) {
  // The call succeeds but holds no identity: looking one up does not create it, and the next
  // checks find neither entry stored.
  auto none = custody_->existing_identity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(entry(pp_custody::kSeedEntry));
  EXPECT_FALSE(entry(pp_custody::kApprovalsEntry));

  auto first = custody_->identity();
  ASSERT_TRUE(first);
  // Creating the identity stores the 32-byte seed and an empty approvals document together.
  EXPECT_EQ(entry(pp_custody::kSeedEntry)->size(), 32u);
  EXPECT_EQ(approvals(), R"({"devices":{}})");
  const std::string after_first = vault_bytes();

  auto second = custody_->identity();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(vault_bytes(), after_first);

  // Another custody over the same folder and keyring: a restart.
  auto restarted = make()->existing_identity();
  // Both layers must be checked, the result and the optional inside it, before the double
  // dereference below.
  ASSERT_TRUE(restarted && *restarted);
  EXPECT_EQ((*restarted)->public_key(), first->public_key());
}

TEST_F(PhoneCustody, ASeedOfTheWrongLengthStaysAndEveryIdentityStepFails) {
  // One byte short of the 32 that a seed needs.
  plant(pp_custody::kSeedEntry, std::string(31, 's'));
  const std::string before = vault_bytes();
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->identity().error()), "custody_unavailable");
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->existing_identity().error()), "custody_unavailable");
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->approve(phone(1), key(1), kDeviceA).error()),
            "custody_unavailable");
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->seal_inputs(kDeviceA).error()), "custody_unavailable");
  // The damaged seed is neither replaced nor removed. A new seed in its place would silently give
  // a different identity.
  EXPECT_EQ(entry(pp_custody::kSeedEntry), std::string(31, 's'));
  EXPECT_EQ(vault_bytes(), before);
}

TEST_F(PhoneCustody, ApprovalsSignStoreReplaceAndCountPerDevice) {
  auto identity = custody_->identity();
  ASSERT_TRUE(identity);
  auto signature = custody_->approve(phone(1), key(1), kDeviceA);
  ASSERT_TRUE(signature);
  // The signed message is rebuilt independently of the custody and checked with libsodium, which
  // returns 0 for a valid signature.
  const auto message = pp_wire::approval_message(phone(1), key(1), kDeviceA);
  EXPECT_EQ(
      crypto_sign_verify_detached(signature->data(), message.data(), message.size(), identity->public_key().data()), 0);
  // The same phone under a second device is an entry of its own, with its own key, and leaves the
  // first untouched.
  ASSERT_TRUE(custody_->approve(phone(1), key(2), kDeviceB));
  // Entries nest as device, then phone, then base64url key. The text is compared exactly, so
  // member order and the absence of spaces count too.
  EXPECT_EQ(approvals(), R"({"devices":{")" + kDeviceA + R"(":{")" + phone(1) + R"(":")" +
                             base::base64url_encode(key(1)) + R"("},")" + kDeviceB + R"(":{")" + phone(1) + R"(":")" +
                             base::base64url_encode(key(2)) + R"("}}})");

  // Lookup is per device and ignores the key; seal inputs give the keys.
  EXPECT_TRUE(*custody_->approval_lookup(kDeviceA, phone(1)));
  EXPECT_FALSE(*custody_->approval_lookup(kDeviceA, phone(2)));
  auto inputs = custody_->seal_inputs(kDeviceB);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->phones.at(phone(1)), key(2));
  EXPECT_EQ(inputs->identity.public_key(), identity->public_key());
  // A well-formed device without approvals is a success with no phones, not an error.
  EXPECT_TRUE(custody_->seal_inputs("device_00000000000000000000000000000000")->phones.empty());

  // A malformed device identifier gives no signature and stores nothing.
  const std::string before = vault_bytes();
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->approve(phone(3), key(3), "device_x").error()), "invalid");
  EXPECT_EQ(vault_bytes(), before);
}

TEST_F(PhoneCustody, TheLimitCountsEveryEntryAndABrokenDocumentIsAStorageFault) {
  ASSERT_TRUE(custody_->identity());
  pp_custody::StoredApprovals full;
  // Phones 0 to 254 under one device make 255 entries, and the one below under the other device
  // makes 256, the most allowed. Counting distinct phones would give 255 and let the next approval
  // through.
  for (unsigned i = 0; i < 255; ++i) full.devices[kDeviceA][phone(i)] = base::base64url_encode(key(1));
  full.devices[kDeviceB][phone(0)] = base::base64url_encode(key(1));  // the same phone counts again
  plant(pp_custody::kApprovalsEntry, pp_custody::write_approvals(full));

  const std::string stored = vault_bytes();
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->approve(phone(999), key(1), kDeviceA).error()), "too_many_phones");
  EXPECT_EQ(vault_bytes(), stored);
  // A phone already stored under that device gets its new key.
  ASSERT_TRUE(custody_->approve(phone(7), key(9), kDeviceA));
  EXPECT_EQ(custody_->seal_inputs(kDeviceA)->phones.at(phone(7)), key(9));

  // Stored documents that are not valid, or not the document at all.
  pp_custody::StoredApprovals over = full;
  // One more entry than the limit: 256 + 1 = 257.
  over.devices[kDeviceB][phone(1)] = base::base64url_encode(key(1));
  pp_custody::StoredApprovals bad_key;
  bad_key.devices[kDeviceA][phone(1)] = "not-a-key";
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"257 entries", pp_custody::write_approvals(over)},
      {"undecodable key", pp_custody::write_approvals(bad_key)},
      {"extra member", R"({"devices":{},"other":1})"},
      {"not texts", R"({"devices":{")" + kDeviceA + R"(":{")" + phone(1) + R"(":5}}})"},
      {"not JSON", "{"},
  };
  for (const auto& [what, document] : broken) {
    plant(pp_custody::kApprovalsEntry, document);
    // Taken after planting, so that plant()'s own write does not count as a change.
    const std::string before = vault_bytes();
    EXPECT_EQ(phone_pairing_custody_outcome(custody_->approve(phone(2), key(2), kDeviceA).error()),
              "custody_unavailable")
        << what;
    EXPECT_EQ(phone_pairing_custody_outcome(custody_->approval_lookup(kDeviceA, phone(1)).error()),
              "custody_unavailable")
        << what;
    EXPECT_EQ(phone_pairing_custody_outcome(custody_->seal_inputs(kDeviceA).error()), "custody_unavailable") << what;
    EXPECT_EQ(vault_bytes(), before) << what;
  }
  // Forget reads without the validity check, so it still tidies a list
  // that is over the limit; a document it cannot read stops it.
  plant(pp_custody::kApprovalsEntry, pp_custody::write_approvals(over));
  // Phone 1 stands under both devices, so 257 entries become 255 and the list is valid again. The
  // lookup that follows would otherwise fail with custody_unavailable.
  EXPECT_TRUE(custody_->forget(phone(1)));
  EXPECT_TRUE(*custody_->approval_lookup(kDeviceA, phone(0)));
  plant(pp_custody::kApprovalsEntry, R"({"devices":{},"other":1})");
  EXPECT_EQ(phone_pairing_custody_outcome(custody_->forget(phone(1)).error()), "custody_unavailable");
}

TEST_F(PhoneCustody, ForgetRemovesThePhoneUnderEveryDeviceAndWritesOnlyOnChange) {
  ASSERT_TRUE(custody_->approve(phone(1), key(1), kDeviceA));
  ASSERT_TRUE(custody_->approve(phone(2), key(2), kDeviceA));
  ASSERT_TRUE(custody_->approve(phone(1), key(1), kDeviceB));

  const std::string before = vault_bytes();
  // Forgetting an unknown phone succeeds without touching the file.
  ASSERT_TRUE(custody_->forget(phone(3)));
  EXPECT_EQ(vault_bytes(), before);

  ASSERT_TRUE(custody_->forget(phone(1)));
  // The second device lost its only phone, so its member disappears instead of staying as an empty
  // object.
  EXPECT_EQ(approvals(), R"({"devices":{")" + kDeviceA + R"(":{")" + phone(2) + R"(":")" +
                             base::base64url_encode(key(2)) + R"("}}})");
  ASSERT_TRUE(custody_->forget(phone(2)));
  EXPECT_EQ(approvals(), R"({"devices":{}})");
}

TEST_F(PhoneCustody, AVaultWhoseRootSecretIsGoneStartsAgainWithANewIdentityAndNoApprovals) {
  auto first = custody_->identity();
  ASSERT_TRUE(first);
  ASSERT_TRUE(custody_->approve(phone(1), key(1), kDeviceA));
  // Erased only after a seed and an approval are stored, so there is something to lose. The
  // custody is not rebuilt, so the one already running has to cope with the loss.
  for (const auto& account : keyring_->accounts()) keyring_->erase_item(account);

  auto none = custody_->existing_identity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto fresh = custody_->identity();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key(), first->public_key());
  // The lookup succeeds and answers no: the old approvals do not carry over to the new identity.
  EXPECT_FALSE(*custody_->approval_lookup(kDeviceA, phone(1)));
}

}  // namespace
