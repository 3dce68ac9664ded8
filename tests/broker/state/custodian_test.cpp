/*
 * Exercises an encrypted record store through its public calls and, beside them, through its own
 * vault opened directly. A fixture gives its custodians one state folder and one in-memory
 * keyring, so a second custodian finds what a restarted program would. Records are put, read,
 * listed and deleted, and stored entries, files or keyring items are damaged to check both the
 * error and what stays on disk. A custodian caches its open session, so a change made behind its
 * back shows only after discard_session() or another discard. The crash tests drive a child
 * program over pipes instead, kill its writer, and compare the reopened vault with the puts it had
 * acknowledged.
 */
#include "broker/state/custodian.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/random.hpp"
#include "fixtures/file_root_secret_store.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/namespace.hpp"
#include "temp_folder.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using broker::custodian::CustodyError;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using storage::memory_root_secret::Operation;
using storage::vault_state::NativeStateManager;

// The default owner of custodian() and of the raw helpers alike: the owner is part of the derived
// vault name, so both sides must use the same one to meet in the same folder.
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

using zorva_test::read_whole_file;

// Replaces the whole file. Binary mode keeps snapshot bytes unchanged, which matters where one
// damaged byte is the point of a test.
void write_all(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Builds a record that passes validation as it stands; a test that needs a wrong field changes
// that field afterwards.
EncryptedStoreRecord record(std::string_view ns, std::string_view key, std::string_view payload,
                            std::uint64_t revision) {
  return EncryptedStoreRecord::for_payload(ns, key, payload, revision);
}

// Gives a marker text instead of failing when the payload does not decode, so a comparison in the
// caller reports the mismatch.
std::string payload_of(const EncryptedStoreRecord& r) {
  auto bytes = broker::custodian::decode_base64(r.ciphertext_base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

// State shared by one test's custodians: they differ only in owner and in the session they hold.
// What one of them saved can be read by the next through the same folder and keyring.
class CustodianTest : public ::testing::Test {
 protected:
  // The failure switch belongs to no fixture object, so it is cleared here too, even when a failed
  // assertion has ended a test before its own reset.
  void TearDown() override { base::random::set_failure_for_testing(false); }

  // Each call returns a custodian without an open session. Reading through a new one therefore
  // checks the disk, not what an earlier custodian still has in memory.
  std::unique_ptr<EncryptedStateCustodian> custodian(std::string owner = kOwner) {
    return std::make_unique<EncryptedStateCustodian>(std::move(owner), state_,
                                                     std::make_unique<MemoryRootSecretStore>(keyring_));
  }
  // The custodian's vault opened directly, to look at or damage what it stored.
  storage::vault_state::NativeStateSession raw_vault(std::string_view owner = kOwner) {
    // A second manager over the same folder and keyring. It knows nothing of a session that a
    // custodian has open, and that session does not notice what is saved here.
    NativeStateManager m(state_, std::make_unique<MemoryRootSecretStore>(keyring_));
    // The owner and this store name are the two inputs from which folder() derives the vault's
    // path; a change to either must be made in both places.
    auto s = m.open(owner, "local-store-v1");
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // A failed read and an absent entry both give nothing, so this tells what an entry holds but not
  // why there is none.
  std::optional<std::string> raw_entry(std::string_view name, std::string_view owner = kOwner) {
    auto s = raw_vault(owner);
    auto v = s.store_get(name);
    if (!v || !v->has_value()) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
  // Inserts and saves in a session of its own. Callers follow it with discard_session() when their
  // custodian already has the vault open. The assertions leave only this helper: after a failure
  // the calling test still goes on.
  void set_raw_entry(std::string_view name, std::string_view value, std::string_view owner = kOwner) {
    auto s = raw_vault(owner);
    // The insert alone changes only this session; the save below is what brings the entry to disk
    // for others to read.
    ASSERT_TRUE(s.store_insert(std::string(name), std::vector<std::uint8_t>(value.begin(), value.end())));
    ASSERT_TRUE(s.save_snapshot());
  }
  fs::path folder(std::string_view owner = kOwner) const {
    return state_ / storage::namespace_::derive_namespace_key(owner, "local-store-v1");
  }
  fs::path snapshot(std::string_view owner = kOwner) const { return folder(owner) / "state.vault"; }

  // Must stay declared before state_, whose initializer calls dir_.path(): members are initialized
  // in the order of their declaration.
  zorva_test::TempDir dir_;
  // Only a path: the folder is not created here, and the test of unknown namespaces relies on its
  // absence to show that no vault was opened.
  fs::path state_ = dir_.path() / "state";
  // Shared with each store made from it, so the root secrets outlive a single custodian, and a
  // test can drop, replace or block an item while a custodian is in use.
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
};

// Spells the texts out in full, because other tests mostly compare the error values and would not
// notice a changed text.
TEST(CustodyErrorText, CodesAreStable) {
  const std::pair<CustodyError, const char*> cases[] = {
      {CustodyError::Unavailable, "fail_closed:encrypted_local_store_unavailable"},
      {CustodyError::KeyUnavailable, "custody_key_unavailable"},
      {CustodyError::SnapshotCorrupt, "custody_snapshot_corrupt"},
      {CustodyError::RecordNotFound, "custody_record_not_found"},
      {CustodyError::RecordCorrupt, "custody_record_corrupt"},
      {CustodyError::InvalidRecord, "custody_invalid_record"},
      {CustodyError::RevisionConflict, "custody_revision_conflict"},
      {CustodyError::NamespaceUnknown, "custody_namespace_unknown"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.reason(), text);
}

TEST(CustodianBase64, StrictDecodingTable) {
  // No value means the text must be refused. Two worked rows: R is 17, or 010001, so QR== gives
  // 010000 01, which is A, and drops 0001; the digits of +/+/ are 62, 63, 62, 63, which regroup
  // into the bytes fb ff bf. Missing padding, the URL alphabet, line breaks and anything after the
  // padding are refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ=Q", std::nullopt},
      {"QQ-_", std::nullopt},
      {"QQ==\n", std::nullopt},
      {" QQ=", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QUJD\r\nQUJD", std::nullopt},
      {"QQ==", std::string("A")},
      {"QR==", std::string("A")},  // leftover low bits are ignored
      {"QUI=", std::string("AB")},
      {"QUJ=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"QUJDRA==", std::string("ABCD")},
      {"+/+/", std::string("\xfb\xff\xbf")},
  };
  for (const auto& [text, want] : cases) {
    auto got = broker::custodian::decode_base64(text);
    if (!want) {
      EXPECT_FALSE(got) << "accepted " << text;
    } else {
      // Must stop the test on a refusal, since the next line reads the decoded bytes.
      ASSERT_TRUE(got) << "refused " << text;
      EXPECT_EQ(std::string(got->begin(), got->end()), *want) << text;
    }
  }
  // Encoding and decoding do not mirror each other for empty input: no bytes encode to the empty
  // text, which the decoder refuses.
  EXPECT_EQ(broker::custodian::encode_standard_base64(std::string_view("")), "");
  EXPECT_EQ(broker::custodian::encode_standard_base64(std::string_view("A")), "QQ==");
  EXPECT_EQ(broker::custodian::encode_standard_base64(std::string_view("AB")), "QUI=");
  EXPECT_EQ(broker::custodian::encode_standard_base64(std::string_view("ABC")), "QUJD");
  // The published SHA-256 test value for abc, so the hash is checked against something the code
  // under test did not compute. The prefix and the lowercase digits are part of the stored form.
  EXPECT_EQ(broker::custodian::content_hash_for(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each row changes one valid record. The rows with two wrong fields fix the order of the checks,
// because the error of the earlier check must be the one returned.
TEST_F(CustodianTest, PutValidationRulesInOrder) {
  const auto good = record("workspace", "k", R"({"a":1})", 1);
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing, so they convert to it, and each
    // one works only on the copy it is handed.
    void (*change)(EncryptedStoreRecord&);
    std::optional<CustodyError> error;
  };
  const Case cases[] = {
      {"valid", [](EncryptedStoreRecord&) {}, std::nullopt},
      {"other contract", [](EncryptedStoreRecord& r) { r.contract_version = "zorva-local.store.v2"; },
       CustodyError::InvalidRecord},
      {"contract before namespace",
       [](EncryptedStoreRecord& r) {
         // The contract is checked first: with the namespace first, this record would give
         // NamespaceUnknown.
         r.contract_version = "";
         r.namespace_ = "nope";
       },
       CustodyError::InvalidRecord},
      {"namespace in other case", [](EncryptedStoreRecord& r) { r.namespace_ = "Workspace"; },
       CustodyError::NamespaceUnknown},
      {"namespace before key",
       [](EncryptedStoreRecord& r) {
         // The empty key alone would give InvalidRecord, so NamespaceUnknown shows that the
         // namespace was checked before it.
         r.namespace_ = "Device";
         r.key = "";
       },
       CustodyError::NamespaceUnknown},
      {"empty key", [](EncryptedStoreRecord& r) { r.key = ""; }, CustodyError::InvalidRecord},
      {"key of 257 bytes", [](EncryptedStoreRecord& r) { r.key = std::string(257, 'k'); }, CustodyError::InvalidRecord},
      {"key of 256 bytes", [](EncryptedStoreRecord& r) { r.key = std::string(256, 'k'); }, std::nullopt},
      {"key with colons", [](EncryptedStoreRecord& r) { r.key = "a:b:c"; }, std::nullopt},
      {"key not UTF-8", [](EncryptedStoreRecord& r) { r.key = "bad\xff"; }, CustodyError::InvalidRecord},
      {"payload not strict base64", [](EncryptedStoreRecord& r) { r.ciphertext_base64 = "eyJhIjoxfQ"; },
       CustodyError::InvalidRecord},
      {"empty payload text", [](EncryptedStoreRecord& r) { r.ciphertext_base64 = ""; }, CustodyError::InvalidRecord},
      {"hash in uppercase",
       [](EncryptedStoreRecord& r) {
         for (auto& c : r.content_hash) c = static_cast<char>(std::toupper(c));
         // The loop above also raised the letters of the prefix. Putting the seven characters of
         // sha256: back leaves only the digits in uppercase, so the refusal is about them.
         r.content_hash.replace(0, 7, "sha256:");
       },
       CustodyError::RecordCorrupt},
      {"hash of other bytes",
       [](EncryptedStoreRecord& r) { r.content_hash = broker::custodian::content_hash_for(std::string_view("x")); },
       CustodyError::RecordCorrupt},
      {"hash before time",
       [](EncryptedStoreRecord& r) {
         // Both fields are wrong: the time alone would give InvalidRecord, so RecordCorrupt shows
         // that the hash is compared first.
         r.content_hash = "sha256:00";
         r.updated_at = "yesterday";
       },
       CustodyError::RecordCorrupt},
      {"time without fraction", [](EncryptedStoreRecord& r) { r.updated_at = "2024-05-01T10:00:00Z"; }, std::nullopt},
      {"time with a space", [](EncryptedStoreRecord& r) { r.updated_at = "2024-05-01 10:00:00.000Z"; },
       CustodyError::InvalidRecord},
  };
  auto c = custodian();
  std::uint64_t revision = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = good;
    tc.change(r);
    // Most rows write to the same key, and a put must exceed the stored revision. Counting up from
    // 2 on every row, refused ones included, keeps a revision conflict from hiding the result
    // under test.
    r.revision = ++revision;
    auto put = c->put(r);
    if (!tc.error) {
      // The message is evaluated only when the check fails, so error() is not called on a put that
      // succeeded.
      EXPECT_TRUE(put) << put.error().reason();
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error(), *tc.error) << put.error().reason();
    }
  }
}

TEST_F(CustodianTest, PayloadLimitIsOneMebibyte) {
  auto c = custodian();
  // The limit counts payload bytes, not the longer base64 text: this size is accepted and one byte
  // more is refused.
  const std::string at_limit(broker::custodian::kMaxPayloadBytes, 'p');
  EXPECT_TRUE(c->put(record("grants", "big", at_limit, 1)));
  auto over = c->put(record("grants", "bigger", at_limit + "p", 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CustodyError::InvalidRecord);
  // Read through a new custodian, so the largest payload is shown to survive the way to disk and
  // back.
  auto got = custodian()->get("grants", "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(payload_of(*got), at_limit);
}

// Puts to one key in sequence, reading the record back after every step, so a refused put is also
// shown to have left the stored record alone.
TEST_F(CustodianTest, RevisionsMustGrow) {
  auto c = custodian();
  struct Step {
    std::uint64_t revision;
    bool accepted;
  };
  // The first put may use 0 because no record exists yet. After that a revision must be greater,
  // not merely different, and gaps are allowed: 1 to 7 passes, 7 to 6 does not. Once the largest
  // 64-bit value is stored, no further put can succeed, not even the same one again.
  const Step steps[] = {{0, true},
                        {0, false},
                        {1, true},
                        {1, false},
                        {0, false},
                        {7, true},
                        {6, false},
                        {8, true},
                        {std::numeric_limits<std::uint64_t>::max(), true},
                        {std::numeric_limits<std::uint64_t>::max(), false}};
  std::uint64_t stored = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.revision);
    // The payload names its revision, so a record that mixed the revision of one put with the
    // payload of another would be noticed below.
    auto put = c->put(record("sessions", "roster", "rev " + std::to_string(step.revision), step.revision));
    if (step.accepted) {
      ASSERT_TRUE(put) << put.error().reason();
      stored = step.revision;
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error(), CustodyError::RevisionConflict);
      EXPECT_EQ(put.error().reason(), "custody_revision_conflict");
    }
    // After a refused step this read comes from a reopened vault, since a revision conflict
    // discards the session.
    auto got = c->get("sessions", "roster");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->revision, stored);
    EXPECT_EQ(payload_of(*got), "rev " + std::to_string(stored));
  }
  // What is on disk is what get() returned: a fresh custodian agrees.
  auto fresh = custodian()->get("sessions", "roster");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->revision, stored);
}

TEST_F(CustodianTest, StoredRecordIsTheCompactRecordInKeyOrder) {
  auto c = custodian();
  auto r = record("account", "provider:settings", R"({"x":"y"})", 3);
  // Set by hand, because the expected text below contains the time literally.
  r.updated_at = "2024-05-01T10:00:00.123Z";
  ASSERT_TRUE(c->put(r));
  // Pins the stored form: field order, no spaces, and a revision written as a bare number. The
  // entry name is the prefix, the namespace and the key joined by colons, and the colon inside the
  // key is kept as it is.
  EXPECT_EQ(raw_entry("record:account:provider:settings"),
            std::string(R"({"contractVersion":"zorva-local.store.v1","namespace":"account",)"
                        R"("key":"provider:settings","ciphertextBase64":"eyJ4IjoieSJ9",)"
                        R"("contentHash":")") +
                broker::custodian::content_hash_for(std::string_view(R"({"x":"y"})")) +
                R"(","updatedAt":"2024-05-01T10:00:00.123Z","revision":3})");
  auto got = c->get("account", "provider:settings");
  ASSERT_TRUE(got);
  // Compares whole records, so fields that are not checked one by one elsewhere must survive as
  // well.
  EXPECT_EQ(*got, r);
}

TEST_F(CustodianTest, DamagedRecordsAreCorruptAndCanBeReplaced) {
  auto c = custodian();
  ASSERT_TRUE(c->put(record("workspace", "w", "payload", 4)));
  const std::string stored = *raw_entry("record:workspace:w");

  // Changes the first match only. If the text to replace is not found, std::string::replace throws
  // on the npos position, so a damage cannot silently leave the record intact.
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string hash = broker::custodian::content_hash_for(std::string_view("payload"));
  // The first entry is used again further down: it breaks only the hash and leaves the JSON and
  // revision 4 readable.
  const std::pair<const char*, std::string> damages[] = {
      {"altered hash", replace_all(stored, hash, broker::custodian::content_hash_for(std::string_view("other")))},
      {"extra key", replace_all(stored, R"("revision":4})", R"("revision":4,"x":1})")},
      {"repeated key", replace_all(stored, R"("revision":4})", R"("revision":4,"revision":4})")},
      {"missing key", replace_all(stored, R"(,"revision":4)", "")},
      {"payload not base64", replace_all(stored, "cGF5bG9hZA==", "cGF5bG9hZA")},
      {"not JSON", "record"},
  };
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    set_raw_entry("record:workspace:w", damaged);
    // Without this the custodian would go on answering from the session it opened before the
    // damage.
    c->discard_session();
    auto got = c->get("workspace", "w");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CustodyError::RecordCorrupt);
    // get() leaves the session (and the damage) in place.
    auto again = c->get("workspace", "w");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CustodyError::RecordCorrupt);
  }

  // A record whose revision can still be read is replaced by a newer one.
  set_raw_entry("record:workspace:w", damages[0].second);
  c->discard_session();
  // The damaged record still counts with its revision: 4 against a stored 4 is a conflict, while 5
  // below replaces it.
  auto stale = c->put(record("workspace", "w", "fixed", 4));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), CustodyError::RevisionConflict);
  ASSERT_TRUE(c->put(record("workspace", "w", "fixed", 5)));
  EXPECT_EQ(payload_of(*c->get("workspace", "w")), "fixed");

  // One that cannot be parsed at all needs a delete first.
  set_raw_entry("record:workspace:w", "garbage");
  c->discard_session();
  // Here no stored revision can be read to compare with, so even a much higher one is refused, and
  // the error is the corruption, not a conflict.
  auto blocked = c->put(record("workspace", "w", "again", 9));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), CustodyError::RecordCorrupt);
  ASSERT_TRUE(c->remove("workspace", "w"));
  // Revision 0 is accepted after the delete, which shows that nothing of the old record is
  // compared any more.
  ASSERT_TRUE(c->put(record("workspace", "w", "again", 0)));
}

TEST_F(CustodianTest, UnknownNamespacesNeverTouchTheVault) {
  auto c = custodian();
  // Names are matched exactly: another case, a plural, a missing letter and a trailing space are
  // all unknown.
  for (const char* ns : {"Device", "DEVICE", "", "devices", "grant", "account "}) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(c->get(ns, "k").error(), CustodyError::NamespaceUnknown);
    EXPECT_EQ(c->list_keys(ns, 10).error(), CustodyError::NamespaceUnknown);
    EXPECT_EQ(c->remove(ns, "k").error(), CustodyError::NamespaceUnknown);
  }
  // No root secret was loaded and no folder was made, so the name was checked before any attempt
  // to open the vault.
  EXPECT_EQ(keyring_->calls(Operation::Load), 0u);
  EXPECT_FALSE(fs::exists(state_));
  // The counterpart: every namespace in the custodian's own list takes a record, so the refusals
  // above are not just a custodian that refuses everything.
  for (auto ns : broker::custodian::kNamespaces) {
    EXPECT_TRUE(c->put(record(ns, "k", "v", 1))) << ns;
  }
}

TEST_F(CustodianTest, ManifestKeepsWriteOrderAndListingSortsAndTruncates) {
  auto c = custodian();
  // Neither sorted nor reversed, so the stored order can only be the order of writing, and the
  // sorted listing must come from list_keys().
  for (const char* key : {"b", "a", "c"}) ASSERT_TRUE(c->put(record("grants", key, key, 1)));
  ASSERT_TRUE(c->put(record("grants", "a", "a2", 2)));  // a rewrite keeps its place
  EXPECT_EQ(raw_entry("manifest:grants"), R"({"keys":["b","a","c"]})");

  struct Case {
    std::size_t limit;
    std::vector<std::string> keys;
    bool truncated;
  };
  // Truncated means that keys were left out, not that the limit was reached: with three keys, a
  // limit of 2 gives a and b and is truncated, while a limit of 3 gives all of them and is not.
  const Case cases[] = {
      {0, {}, true},
      {1, {"a"}, true},
      {2, {"a", "b"}, true},
      {3, {"a", "b", "c"}, false},
      {std::numeric_limits<std::size_t>::max(), {"a", "b", "c"}, false},
  };
  for (const auto& tc : cases) {
    auto listing = c->list_keys("grants", tc.limit);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->namespace_, "grants");
    EXPECT_EQ(listing->keys, tc.keys) << tc.limit;
    EXPECT_EQ(listing->truncated, tc.truncated) << tc.limit;
  }
  // With nothing stored, even a limit of 0 leaves nothing out, unlike the first row above.
  auto empty = c->list_keys("device", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_FALSE(empty->truncated);

  // Byte order, not locale order.
  ASSERT_TRUE(c->put(record("grants", "B", "x", 1)));
  ASSERT_TRUE(c->put(record("grants", "\xc3\xa9", "x", 1)));
  // Compared as bytes: B is 0x42, a is 0x61 and the last key starts with 0xc3, so the uppercase
  // letter comes first and the non-ASCII key last.
  EXPECT_EQ(c->list_keys("grants", 10)->keys, (std::vector<std::string>{"B", "a", "b", "c", "\xc3\xa9"}));

  // A damaged manifest is corrupt for everything that reads it.
  set_raw_entry("manifest:grants", R"({"keys":["a"],"extra":1})");
  c->discard_session();
  EXPECT_EQ(c->list_keys("grants", 10).error(), CustodyError::RecordCorrupt);
  // A new key has to be added to the manifest, so the put depends on reading it even though the
  // record itself is valid.
  EXPECT_EQ(c->put(record("grants", "d", "x", 1)).error(), CustodyError::RecordCorrupt);
}

TEST_F(CustodianTest, ANamespaceHoldsAtMost1024Keys) {
  // A stored manifest of 1,023 keys (records key-0 .. key-1022, of which only
  // key-3 and key-7 are written for real); the put of key-1023 fills the
  // namespace.
  auto c = custodian();
  // These two need real records, because one is rewritten and the other deleted later. The
  // manifest below lists them among its 1,023 names.
  ASSERT_TRUE(c->put(record("workspace", "key-3", "v", 1)));
  ASSERT_TRUE(c->put(record("workspace", "key-7", "v", 1)));
  std::string manifest = R"({"keys":[)";
  // The comma goes before each name but the first, which keeps the text valid JSON. The names run
  // from key-0 to key-1022.
  for (int i = 0; i < 1023; ++i) manifest += (i ? ",\"key-" : "\"key-") + std::to_string(i) + "\"";
  manifest += "]}";
  set_raw_entry("manifest:workspace", manifest);
  c->discard_session();
  ASSERT_TRUE(c->put(record("workspace", "key-1023", "v", 1)));

  auto full = c->put(record("workspace", "key-1024", "v", 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CustodyError::InvalidRecord);
  // The refused put left no record behind, not just no name in the manifest.
  EXPECT_EQ(c->get("workspace", "key-1024").error(), CustodyError::RecordNotFound);

  // Rewriting a key that is already listed adds none, so it works in a full namespace; the next
  // line shows that the limit counts each namespace by itself.
  EXPECT_TRUE(c->put(record("workspace", "key-7", "rewritten", 2)));
  EXPECT_TRUE(c->put(record("device", "other-namespace", "v", 1)));
  // Makes room for one: 1,024 names less key-3 are 1,023, and key-1024 brings them back to 1,024,
  // the count the listing gives below.
  ASSERT_TRUE(c->remove("workspace", "key-3"));
  EXPECT_TRUE(c->put(record("workspace", "key-1024", "v", 1)));

  auto listing = c->list_keys("workspace", 5000);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->keys.size(), 1024u);
  EXPECT_FALSE(listing->truncated);

  // A manifest that somehow holds more is listed up to 1024 keys.
  std::string crafted = R"({"keys":[)";
  for (int i = 0; i < 1100; ++i) crafted += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  crafted += "]}";
  set_raw_entry("manifest:workspace", crafted);
  c->discard_session();
  // Even without a limit from the caller the listing stops at 1,024 of the 1,100 names, and it
  // says so through the truncated flag.
  auto capped = c->list_keys("workspace", std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->keys.size(), 1024u);
  EXPECT_TRUE(capped->truncated);
}

TEST_F(CustodianTest, DeleteRemovesRecordAndManifestKey) {
  auto c = custodian();
  ASSERT_TRUE(c->put(record("account", "a", "1", 1)));
  ASSERT_TRUE(c->put(record("account", "b", "2", 1)));
  // The raw file bytes, compared after a delete that finds nothing: it must succeed without
  // writing the snapshot.
  const std::string before = read_whole_file(snapshot());

  ASSERT_TRUE(c->remove("account", "never-written"));
  EXPECT_EQ(read_whole_file(snapshot()), before) << "nothing saved for an absent record";

  ASSERT_TRUE(c->remove("account", "a"));
  EXPECT_EQ(c->get("account", "a").error(), CustodyError::RecordNotFound);
  EXPECT_EQ(raw_entry("manifest:account"), R"({"keys":["b"]})");
  EXPECT_FALSE(raw_entry("record:account:a"));
  // The deleted record had revision 1, so accepting 0 shows that a delete leaves no revision
  // behind to compare with.
  ASSERT_TRUE(c->put(record("account", "a", "again", 0))) << "any revision after a delete";
}

TEST_F(CustodianTest, FailedWritesDiscardTheSessionAndLeaveTheDiskAsItWas) {
  auto c = custodian();
  ASSERT_TRUE(c->put(record("grants", "kept", "v", 1)));
  // Puts something into the index, so that its being empty after the failed write means it was
  // emptied.
  c->response_index().lock()->commit({"acct", "dev", "conv"}, {});

  // A new key whose snapshot save fails: the manifest change made in memory
  // must not survive in the session, and the disk keeps the old snapshot.
  const std::string before = read_whole_file(snapshot());
  const fs::path moved = dir_.path() / "moved-away";
  // Makes the save fail while the session stays open: the vault's folder is moved away and a plain
  // file takes its name, so nothing can be written below that path.
  fs::rename(folder(), moved);
  write_all(folder(), "not a folder");
  auto failed = c->put(record("grants", "lost", "v", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CustodyError::Unavailable);
  EXPECT_TRUE(c->response_index().lock()->empty()) << "a discard empties the index";
  // The plain file has to go first, since a folder cannot be renamed onto a file.
  fs::remove(folder());
  fs::rename(moved, folder());
  EXPECT_EQ(read_whole_file(snapshot()), before);
  // The key of the failed put is absent here, so the manifest was read from disk again and not
  // from the session that had already been changed.
  EXPECT_EQ(c->list_keys("grants", 10)->keys, std::vector<std::string>{"kept"});
  EXPECT_EQ(c->get("grants", "lost").error(), CustodyError::RecordNotFound);

  // A revision conflict also discards: a record written behind the
  // custodian's back becomes visible only after the reopen.
  set_raw_entry("record:grants:side", record("grants", "side", "v", 1).to_json());
  EXPECT_EQ(c->get("grants", "side").error(), CustodyError::RecordNotFound) << "cached session";
  // Revision 1 is already stored for this key, so the put conflicts; it serves only to make the
  // custodian drop its session.
  EXPECT_EQ(c->put(record("grants", "kept", "v", 1)).error(), CustodyError::RevisionConflict);
  // The record was never added to the manifest, yet get() finds it: reading one record goes by its
  // entry name, not by the listing.
  EXPECT_TRUE(c->get("grants", "side")) << "reopened from disk";

  // And a validation failure does too.
  set_raw_entry("record:grants:side2", record("grants", "side2", "v", 1).to_json());
  // An unknown namespace needs no open vault to be refused, but a refused put still discards the
  // session.
  EXPECT_EQ(c->put(record("Grants", "x", "v", 1)).error(), CustodyError::NamespaceUnknown);
  EXPECT_TRUE(c->get("grants", "side2"));
}

// A summary is an answer from memory: it is there only for records that the current session has
// written or read, and it goes when the session goes.
TEST_F(CustodianTest, SummariesTellWhatTheOpenSessionHolds) {
  auto c = custodian();
  EXPECT_FALSE(c->known_summary("account", "a")) << "nothing written or read yet";
  const auto written = record("account", "a", "payload", 3);
  ASSERT_TRUE(c->put(written));
  auto known = c->known_summary("account", "a");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->content_hash, written.content_hash);
  EXPECT_EQ(known->updated_at, written.updated_at);
  EXPECT_EQ(known->revision, 3u);
  EXPECT_TRUE(known->canonical_base64);
  EXPECT_FALSE(c->known_summary("grants", "a")) << "per namespace";

  // A custodian opened later knows a record once it read it.
  auto later = custodian();
  EXPECT_FALSE(later->known_summary("account", "a"));
  ASSERT_TRUE(later->get("account", "a"));
  EXPECT_EQ(later->known_summary("account", "a")->content_hash, written.content_hash);

  // Texts of one payload that differ in the bits their last digit does not
  // use are stored, but are not the canonical text.
  const struct {
    const char* payload;
    const char* text;
    // Whether the text is exactly what encoding the payload would give.
    bool canonical;
  } texts[] = {
      {"payload", "cGF5bG9hZA==", true},   {"payload", "cGF5bG9hZB==", false},  {"payload", "cGF5bG9hZP==", false},
      {"payload!", "cGF5bG9hZCE=", true},  {"payload!", "cGF5bG9hZCF=", false}, {"payloads", "cGF5bG9hZHM=", true},
      {"payload!!", "cGF5bG9hZCEh", true},
  };
  std::uint64_t revision = 0;
  // Seven bytes leave one in the last group, whose second digit has four unused bits: A, B and P
  // (0, 1 and 15) all decode to the same byte, and only A is canonical. Eight bytes leave two
  // unused bits, so E and F (4 and 5) agree as well. Nine bytes leave none.
  for (const auto& t : texts) {
    auto r = record("account", "b", t.payload, ++revision);
    // Only the text is changed. The hash still belongs to the payload, so the put is accepted only
    // because the text decodes to the same bytes.
    r.ciphertext_base64 = t.text;
    ASSERT_TRUE(c->put(r)) << t.text;
    EXPECT_EQ(c->known_summary("account", "b")->canonical_base64, t.canonical) << t.text;
  }

  // Deletes, failed writes and discarded sessions forget.
  ASSERT_TRUE(c->remove("account", "a"));
  EXPECT_FALSE(c->known_summary("account", "a"));
  // The rows above stored revisions 1 to 7 under this key, so revision 1 is a conflict.
  EXPECT_EQ(c->put(record("account", "b", "x", 1)).error(), CustodyError::RevisionConflict);
  EXPECT_FALSE(c->known_summary("account", "b")) << "the failed write discarded the session";
  ASSERT_TRUE(c->get("account", "b"));
  // Reading the record again is enough to bring its summary back; no new put is needed.
  ASSERT_TRUE(c->known_summary("account", "b"));
  c->discard_session();
  EXPECT_FALSE(c->known_summary("account", "b"));
}

TEST_F(CustodianTest, ConversationDeletesEmptyTheResponseIndexWhateverTheOutcome) {
  auto c = custodian();
  // The content is of no interest, only that the index is not empty before each delete.
  auto fill = [&] { c->response_index().lock()->commit({"acct", "dev", "conv"}, {}); };

  fill();
  ASSERT_TRUE(c->remove("account", "other-record"));
  EXPECT_FALSE(c->response_index().lock()->empty()) << "other deletes leave the index";
  // The key has the prefix of a conversation, but in another namespace, so the prefix alone does
  // not empty the index.
  ASSERT_TRUE(c->remove("workspace", "product-conversation:1"));
  EXPECT_FALSE(c->response_index().lock()->empty()) << "only the account namespace";

  ASSERT_TRUE(c->remove("account", "product-conversation:absent"));
  EXPECT_TRUE(c->response_index().lock()->empty()) << "absent record";

  keyring_->set_failing(Operation::Load, true);
  // Discarding empties the index too, so it has to come before fill(); otherwise the last check
  // could not tell what the failed delete did.
  c->discard_session();
  fill();
  auto failed = c->remove("account", "product-conversation:1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CustodyError::Unavailable);
  EXPECT_TRUE(c->response_index().lock()->empty()) << "failed delete";
}

TEST_F(CustodianTest, VaultFailuresMapToCustodyErrorsAndAreNotCached) {
  // A custodian of its own creates the vault, so the one used below starts without a session and
  // meets each failure while opening.
  ASSERT_TRUE(custodian()->put(record("device", "d", "v", 1)));
  const std::string vault_key = storage::namespace_::derive_namespace_key(kOwner, "local-store-v1");
  // Kept so that the right secret can be put back after the cases that remove or replace it.
  const auto secret = *keyring_->item(vault_key);
  const std::string good_snapshot = read_whole_file(snapshot());

  auto c = custodian();
  keyring_->set_failing(Operation::Load, true);
  EXPECT_EQ(c->get("device", "d").error(), CustodyError::Unavailable);
  keyring_->set_failing(Operation::Load, false);

  // The snapshot is still there while its secret is gone. The custodian must report that and not
  // make a new secret, which could not open the old file.
  keyring_->erase_item(vault_key);
  EXPECT_EQ(c->get("device", "d").error(), CustodyError::KeyUnavailable);
  // An item of the wrong length gives the same error as an absent one.
  keyring_->set_item(vault_key, std::vector<std::uint8_t>(31, 1));
  EXPECT_EQ(c->list_keys("device", 1).error(), CustodyError::KeyUnavailable);
  keyring_->set_item(vault_key, secret);

  std::string damaged = good_snapshot;
  damaged[60] ^= 0x20;  // inside the sealed index
  write_all(snapshot(), damaged);
  EXPECT_EQ(c->get("device", "d").error(), CustodyError::SnapshotCorrupt);
  EXPECT_EQ(c->put(record("device", "e", "v", 1)).error(), CustodyError::SnapshotCorrupt);
  EXPECT_EQ(read_whole_file(snapshot()), damaged) << "the custodian never sets aside by itself";

  write_all(snapshot(), good_snapshot);
  // The same custodian works again once the file is back, without being told to discard anything.
  EXPECT_TRUE(c->get("device", "d")) << "a failed open is not cached";

  // Saved through the regular vault calls, so the file itself opens; what is refused is the
  // envelope, and the error is Unavailable and not a corrupt snapshot.
  set_raw_entry("schema-envelope", R"({"schema_version":2,"committed_generation":0})");
  c->discard_session();
  EXPECT_EQ(c->get("device", "d").error(), CustodyError::Unavailable);
  EXPECT_FALSE(c->in_use_mark().load());
}

TEST_F(CustodianTest, InstallationIdentityFirstAndSecondStart) {
  auto bootstrap = custodian("device-bootstrap");
  auto first = broker::custodian::ensure_installation_identity_or_start_fresh(*bootstrap);
  ASSERT_TRUE(first) << first.error().reason();
  EXPECT_FALSE(first->started_fresh);
  EXPECT_TRUE(base::ids::is_lower_hex(first->installation_id, 32));

  // The identity is kept as an ordinary record at revision 0, listed in the manifest like any
  // other, so the normal reading calls find it.
  auto stored = bootstrap->get("device", "installation-identity");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 0u);
  EXPECT_EQ(payload_of(*stored), R"({"installationId":")" + first->installation_id + "\"}");
  EXPECT_EQ(bootstrap->list_keys("device", 10)->keys, std::vector<std::string>{"installation-identity"});
  EXPECT_EQ(raw_entry("manifest:device", "device-bootstrap"), R"({"keys":["installation-identity"]})");

  // A new custodian over the same folder stands for the second start: it must return the stored
  // identifier and not make another.
  auto second = broker::custodian::ensure_installation_identity_or_start_fresh(*custodian("device-bootstrap"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->started_fresh);
  EXPECT_EQ(second->installation_id, first->installation_id);
}

// Walks one vault through a chain of failures, so the count of files set aside carries over: 1
// after the lost secret, 2 after the damaged file, 3 after the malformed secret.
TEST_F(CustodianTest, InstallationIdentityStartsFreshOnlyForKeyOrSnapshotFailures) {
  const std::string vault_key = storage::namespace_::derive_namespace_key("device-bootstrap", "local-store-v1");
  // Every start uses a custodian of its own, as a new run of the program would, so no cached
  // session can hide a failure.
  auto start = [&] {
    return broker::custodian::ensure_installation_identity_or_start_fresh(*custodian("device-bootstrap"));
  };
  auto set_aside_count = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder("device-bootstrap"))) {
      // Adds 1 for each name with the prefix; the part after it differs from file to file and is
      // not compared.
      n += e.path().filename().string().starts_with("state.vault.unreadable-");
    }
    return n;
  };
  const std::string id = start()->installation_id;

  // Keyring item deleted by hand: a new vault, secret and identifier.
  const auto old_secret = keyring_->item(vault_key);
  keyring_->erase_item(vault_key);
  auto fresh = start();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->started_fresh);
  EXPECT_NE(fresh->installation_id, id);
  // The lost secret is replaced by a different one. In the next case the item is intact and only
  // the snapshot is damaged, so there it must stay the same.
  EXPECT_NE(keyring_->item(vault_key), old_secret);
  EXPECT_EQ(set_aside_count(), 1);

  // Damaged snapshot: the same, under the existing secret.
  const auto secret = keyring_->item(vault_key);
  std::string damaged = read_whole_file(snapshot("device-bootstrap"));
  // Flips a single bit, which is enough to make the snapshot unreadable.
  damaged[50] ^= 1;
  write_all(snapshot("device-bootstrap"), damaged);
  auto fresh2 = start();
  ASSERT_TRUE(fresh2);
  EXPECT_TRUE(fresh2->started_fresh);
  EXPECT_NE(fresh2->installation_id, fresh->installation_id);
  EXPECT_EQ(keyring_->item(vault_key), secret);
  EXPECT_EQ(set_aside_count(), 2);

  // Damaged identity documents are corrupt, never a fresh start.
  for (const char* document : {R"({"installationId":""})", R"({"installationId":"x","extra":1})", R"(["x"])",
                               R"({"installationId":"x","installationId":"y"})", "not json"}) {
    SCOPED_TRACE(document);
    // Wrapped in a record with a matching hash, so the record itself is sound and the error can
    // only come from the document inside it.
    auto r = record("device", "installation-identity", document, 5);
    set_raw_entry("record:device:installation-identity", r.to_json(), "device-bootstrap");
    auto corrupt = start();
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error(), CustodyError::RecordCorrupt);
    // Still 2: the vault opens, so a bad document is reported and nothing is moved, which keeps
    // the other records reachable.
    EXPECT_EQ(set_aside_count(), 2);
  }

  // A malformed secret is set aside, but the retry fails the same way.
  keyring_->set_item(vault_key, std::vector<std::uint8_t>(33, 3));
  auto malformed = start();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), CustodyError::KeyUnavailable);
  EXPECT_EQ(set_aside_count(), 3);

  // An unavailable keyring is returned at once; nothing is moved.
  keyring_->set_failing(Operation::Load, true);
  auto unavailable = start();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), CustodyError::Unavailable);
  EXPECT_EQ(set_aside_count(), 3);
}

// A mark that cannot be read only costs the last run's agents their sweep:
// it is replaced by a new one (one log line, without either mark) and the
// start goes on.
TEST_F(CustodianTest, AgentProcessMarkIsMadeOnceAndAnUnreadableOneIsReplaced) {
  auto bootstrap = custodian("device-bootstrap");
  auto first = broker::custodian::ensure_agent_process_mark(*bootstrap);
  ASSERT_TRUE(first) << first.error().reason();
  EXPECT_TRUE(base::ids::is_lower_hex(*first, 32));
  auto stored = bootstrap->get("device", "agent-process-mark");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 0u);
  EXPECT_EQ(payload_of(*stored), R"({"mark":")" + *first + "\"}");
  auto again = broker::custodian::ensure_agent_process_mark(*custodian("device-bootstrap"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A new mark has to exceed the revision it replaces: documents stored at 1 are followed by 2.
  // The last two rows end at 0, one because no greater revision exists, the other because its
  // entry holds none that could be read.
  const struct {
    const char* name;
    std::string entry;            // the stored entry
    std::uint64_t next_revision;  // of the new mark
  } unreadable[] = {
      {"not a mark", record("device", "agent-process-mark", R"({"mark":"not-a-mark"})", 1).to_json(), 2},
      {"empty", record("device", "agent-process-mark", R"({"mark":""})", 1).to_json(), 2},
      {"upper case",
       record("device", "agent-process-mark", R"({"mark":"0123456789abcdef0123456789ABCDEF"})", 1).to_json(), 2},
      {"31 digits",
       record("device", "agent-process-mark", R"({"mark":"0123456789abcdef0123456789abcde"})", 1).to_json(), 2},
      {"extra key", record("device", "agent-process-mark", R"({"mark":"x","extra":1})", 1).to_json(), 2},
      {"array", record("device", "agent-process-mark", R"(["0123456789abcdef0123456789abcdef"])", 1).to_json(), 2},
      {"not JSON", record("device", "agent-process-mark", "not json", 1).to_json(), 2},
      {"at the last revision",
       record("device", "agent-process-mark", "{}", std::numeric_limits<std::uint64_t>::max()).to_json(), 0},
      {"a damaged record", "garbage", 0},
  };
  // Follows the latest mark, so each replacement is shown to differ from the one before it.
  std::string previous = *first;
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.name);
    set_raw_entry("record:device:agent-process-mark", u.entry, "device-bootstrap");
    // Capturing starts just before the call and ends right after it, so the log holds only what
    // this start wrote to stderr.
    testing::internal::CaptureStderr();
    auto replaced = broker::custodian::ensure_agent_process_mark(*custodian("device-bootstrap"));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(replaced) << replaced.error().reason();
    EXPECT_TRUE(base::ids::is_lower_hex(*replaced, 32));
    EXPECT_NE(*replaced, previous);
    // Only the end of the line is compared, so whatever stands before the message may vary; the
    // next line makes sure that there is just one.
    EXPECT_TRUE(log.ends_with(" tamsel_zorva_agent_mark replaced reason=unreadable\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find(*replaced), std::string::npos);
    // Read through yet another custodian, so the revision is the one on disk.
    const auto kept = custodian("device-bootstrap")->get("device", "agent-process-mark");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->revision, u.next_revision);
    // Read back as it is from now on, with nothing logged.
    testing::internal::CaptureStderr();
    EXPECT_EQ(broker::custodian::ensure_agent_process_mark(*custodian("device-bootstrap")).value(), *replaced);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    previous = *replaced;
  }

  base::random::set_failure_for_testing(true);
  // The default owner's vault holds no mark in this test, so one has to be drawn; the vault used
  // above would simply return the mark it has.
  auto without_randomness = broker::custodian::ensure_agent_process_mark(*custodian());
  base::random::set_failure_for_testing(false);
  ASSERT_FALSE(without_randomness);
  EXPECT_EQ(without_randomness.error(), CustodyError::Unavailable);
}

TEST_F(CustodianTest, InstallationIdentityWithoutRandomnessIsUnavailable) {
  base::random::set_failure_for_testing(true);
  auto r = broker::custodian::ensure_installation_identity(*custodian("device-bootstrap"));
  base::random::set_failure_for_testing(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CustodyError::Unavailable);
}

// Two owners make two vault folders under one state folder, and a single call on either custodian
// must remove both, each with its keyring item.
TEST_F(CustodianTest, EraseDeviceRemovesEveryNamespaceFolderWithItsKeyringItem) {
  auto c = custodian();
  ASSERT_TRUE(c->put(record("device", "d", "v", 1)));
  auto other = custodian("device-bootstrap");
  ASSERT_TRUE(other->put(record("device", "d", "v", 1)));
  write_all(state_ / "plain-file", "kept");
  fs::create_directories(dir_.path() / "outside");
  // Two entries that are no vault folders: the plain file and this link must both stay, and so
  // must the folder the link points to.
  fs::create_directory_symlink(dir_.path() / "outside", state_ / "link-to-folder");
  c->response_index().lock()->commit({"acct", "dev", "conv"}, {});

  const std::string a = storage::namespace_::derive_namespace_key(kOwner, "local-store-v1");
  const std::string b = storage::namespace_::derive_namespace_key("device-bootstrap", "local-store-v1");
  auto erased = c->erase_device();
  ASSERT_TRUE(erased) << erased.error().reason();
  // The result is expected in sorted order; which of the two derived names comes first is not
  // known here, hence min and max.
  EXPECT_EQ(*erased, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(keyring_->accounts().empty());
  EXPECT_TRUE(fs::exists(state_ / "plain-file"));
  EXPECT_TRUE(fs::is_symlink(state_ / "link-to-folder"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside"));
  EXPECT_TRUE(c->response_index().lock()->empty());

  // The running custodian goes on with a new, empty vault.
  EXPECT_EQ(c->get("device", "d").error(), CustodyError::RecordNotFound);

  std::error_code ec;
  fs::remove_all(state_, ec);
  fs::create_directories(state_);
  // An empty state folder is a success with nothing erased, while below, a state folder that does
  // not exist is an error.
  EXPECT_EQ(*c->erase_device(), std::vector<std::string>{});
  fs::remove_all(state_, ec);
  EXPECT_EQ(c->erase_device().error(), CustodyError::Unavailable);
}

TEST_F(CustodianTest, EraseDeviceStopsWhenAKeyringItemCannotBeDeleted) {
  auto c = custodian();
  ASSERT_TRUE(c->put(record("device", "d", "v", 1)));
  // Only deleting an item fails; loading still works, so the put above and the opening of the
  // vault play no part in the error.
  keyring_->set_failing(Operation::Remove, true);
  auto erased = c->erase_device();
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error(), CustodyError::Unavailable);
  EXPECT_FALSE(fs::exists(folder())) << "the folder was removed before the keyring refused";
}

// A vault written by the previous file format (version 1): every record reads
// in place, and the first save rewrites the file in the current format with
// nothing lost.
TEST_F(CustodianTest, AVersionOneVaultIsReadAndRewrittenOnItsNextSave) {
  const fs::path fixture = fs::path(zorva_test::fixture_src_dir()) / "vault-v1";
  const std::string owner = "v1-fixture";
  // The fixture's snapshot opens only with the secret stored beside it, which must lie under the
  // name derived from this same owner.
  keyring_->set_item(storage::namespace_::derive_namespace_key(owner, "local-store-v1"),
                     base::SecretBytes::from_string(read_whole_file(fixture / "root-secret")).span());
  fs::create_directories(folder(owner));
  fs::copy_file(fixture / "state.vault", snapshot(owner));
  // Reads the format version straight from the twelfth byte of the file, without opening the
  // vault, so looking at it cannot cause a rewrite.
  auto version = [&] { return static_cast<int>(read_whole_file(snapshot(owner))[11]); };
  ASSERT_EQ(version(), 1);

  // Padding lengths by key number, from none to 64 KiB. For k2 the check expects revision 4 and a
  // pad of 100 times the letter c.
  const std::size_t sizes[] = {0, 1, 100, 4000, 65536};
  // The lambda below sees this list by reference, so the key appended after the put is expected in
  // the later listings.
  std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
  auto check_all = [&](EncryptedStateCustodian& c) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      auto got = c.get("workspace", "k" + std::to_string(i));
      ASSERT_TRUE(got) << got.error().reason();
      EXPECT_EQ(got->revision, static_cast<std::uint64_t>(2 + i));
      EXPECT_EQ(payload_of(*got), "{\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                                      std::string(sizes[i], static_cast<char>('a' + i)) + "\"}");
    }
    // Also shows that an identity from the old format is taken over: this identifier comes from
    // the fixture and is not newly drawn.
    auto identity = broker::custodian::ensure_installation_identity(c);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(c.get("account", "gone").error(), CustodyError::RecordNotFound);
    EXPECT_EQ(c.get("sessions", "agent-process-roster")->revision, 3u);
    EXPECT_EQ(c.list_keys("workspace", 10)->keys, keys);
    EXPECT_TRUE(c.list_keys("account", 10)->keys.empty());
  };

  auto c = custodian(owner);
  check_all(*c);
  EXPECT_EQ(version(), 1) << "reading changes nothing";
  ASSERT_TRUE(c->put(record("workspace", "k5", "{}", 1)));
  keys.push_back("k5");
  EXPECT_EQ(version(), 2);
  check_all(*c);

  // The custodian above may still answer from its session; this one has to read everything from
  // the rewritten file.
  auto reopened = custodian(owner);
  check_all(*reopened);
  EXPECT_EQ(reopened->get("workspace", "k5")->revision, 1u);
}

// The crash test's child (custodian_put_loop) over root/state, putting three
// keys in turn.
platform::process::Command put_loop_command(const fs::path& root) {
  constexpr int kKeys = 3;
  platform::process::Command command;
  command.program = std::string(zorva_test::fixture_bin_dir()) + "/custodian_put_loop";
  // The secrets lie in a folder and not in memory, because the child and the checking test are
  // separate processes and must open the same vault.
  command.args = {(root / "state").string(), (root / "secrets").string(), std::to_string(kKeys)};
  command.environment = platform::process::current_environment();
  // Writers are killed, so a leak check could never report; under the leak
  // checker each fork costs several times more.
  std::string& asan = command.environment["ASAN_OPTIONS"];
  // Options are separated by colons, so a list that is already set is kept and extended.
  asan = asan.empty() ? "detect_leaks=0" : asan + ":detect_leaks=0";
  // The pipe carries the commands to the child, such as start and reap; its answers come back line
  // by line on stdout.
  command.stdin_mode = platform::process::Input::pipe();
  command.stdout_sink = platform::process::OutputSink::capture(0);
  command.stderr_sink = platform::process::OutputSink::capture(0);
  return command;
}

// Records a put the writer acknowledged ("<key> <revision>"); returns why the
// line is wrong, or nothing.
std::string take_put_line(std::map<std::string, std::uint64_t>& acknowledged, const std::string& line) {
  std::istringstream in(line);
  std::string key;
  std::uint64_t revision = 0;
  if (!(in >> key >> revision)) return "bad line " + line;
  // A key not seen before counts as 0, so its first acknowledged revision must be at least 1. With
  // 5 recorded, a line with 5 or less is an error and 6 is taken.
  if (revision <= acknowledged[key]) return "acknowledged revisions went back: " + line;
  acknowledged[key] = revision;
  return {};
}

// One lane of the crash test: its own vault and child, `kills` times over.
// Returns the first failure, or nothing.
std::string run_crash_lane(const fs::path& root, int kills, unsigned seed, std::uint64_t& acknowledged_puts,
                           int& kills_during_puts, int& kills_during_compaction, int& kills_during_copy,
                           std::uintmax_t& largest_file) {
  // One lane keeps its vault and its secrets over all its kills, so every writer goes on from what
  // the killed one before it left behind.
  const fs::path state = root / "state";
  const fs::path secrets = root / "secrets";
  // One program start; it forks a fresh writer for every kill.
  auto child = platform::process::spawn(put_loop_command(root));
  if (!child) return "spawn: " + child.error().message;
  const auto timeout = std::chrono::seconds(30);
  // A timeout, an error and the end of the output all give nothing; the callers turn that into a
  // message with the number of the kill.
  auto next_line = [&]() -> std::optional<std::string> {
    auto line = child->read_line(platform::process::Child::Stream::out, timeout, 256);
    if (!line) return std::nullopt;
    return *line;
  };

  // The same seed draws the same kinds of stops and delays again, though the exact moment of a
  // kill still depends on scheduling.
  std::mt19937 rng(seed);
  std::map<std::string, std::uint64_t> acknowledged;
  for (int kill = 0; kill < kills; ++kill) {
    const std::string at = "kill " + std::to_string(kill) + ": ";
    // Kills come in five kinds, in turn: at a random moment from the
    // writer's start on (opening the vault included); at a random moment
    // after one to three puts were acknowledged (whatever the machine's
    // load); inside an append, with only half of the commit written; inside
    // a compaction, with the new file written but not renamed (the writer
    // kills itself at those two points); while a compaction's copy is held,
    // after one to three more puts were acknowledged meanwhile. The held
    // compaction is never the writer's first: that one may have to bring a
    // file grown by earlier writers back within bounds, and puts then wait
    // for its copy.
    const int kind = kill % 5;
    // Kinds 0 and 1 send the plain command and are killed from here. The others name the point to
    // stop at and a drawn number: 1 to 3 for an append, 1 or 2 for a compaction, 2 or 3 for a held
    // copy.
    std::string start = "start\n";
    if (kind == 2) start = "start append " + std::to_string(1 + rng() % 3) + "\n";
    if (kind == 3) start = "start compaction " + std::to_string(1 + rng() % 2) + "\n";
    if (kind == 4) start = "start hold " + std::to_string(2 + rng() % 2) + "\n";
    if (!child->write_stdin(start, timeout)) return at + "the writer was not started";

    auto take_line = [&](const std::string& line) -> std::string {
      if (auto bad = take_put_line(acknowledged, line); !bad.empty()) return bad;
      ++acknowledged_puts;
      return {};
    };
    pid_t writer = -1;
    // Kinds 1 and 4 wait for one to three acknowledged puts; for the others the loop below ends as
    // soon as the writer's process id is known.
    unsigned puts_to_see = kind == 1 || kind == 4 ? 1 + rng() % 3 : 0;
    bool held = kind != 4;  // puts are counted once the copy is held
    // Puts read while waiting for the copy to be held are recorded as acknowledged too; they just
    // do not count down puts_to_see.
    while (writer <= 0 || !held || puts_to_see > 0) {
      auto line = next_line();
      if (!line) return at + "the writer made no progress" + (held ? "" : " (copy not held)");
      if (line->starts_with("worker ")) {
        writer = static_cast<pid_t>(std::stol(line->substr(7)));
      } else if (*line == "ready") {
        continue;
      } else if (*line == "copy held") {
        held = true;
      } else if (auto bad = take_line(*line); !bad.empty()) {
        return at + bad;
      } else if (held && puts_to_see > 0) {
        --puts_to_see;
      }
    }
    // Kind 0 is left out because it may hit the writer before its first put. That makes 40 of a
    // lane's 50 kills, the number checked at the end.
    if (kind != 0) ++kills_during_puts;
    if (kind == 4) ++kills_during_copy;
    // For kinds 2 and 3 the writer kills itself at its stop point, so no signal is sent. The
    // others get a random delay of less than 15 ms.
    if (kind < 2 || kind == 4) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
      if (::kill(writer, SIGKILL) != 0) return at + "kill failed";
    }
    if (!child->write_stdin("reap\n", timeout)) return at + "the writer was not reaped";
    for (;;) {
      auto line = next_line();
      if (!line) return at + "no word of the writer's end";
      if (*line == "reaped killed") break;
      // Any other ending means that the writer stopped without being killed, which is a failure;
      // its stderr is collected for the message.
      if (line->starts_with("reaped")) {
        std::string err;
        while (auto chunk = child->read_chunk(platform::process::Child::Stream::err, std::chrono::milliseconds(200))) {
          err += *chunk;
        }
        return at + "the writer ended by itself: " + *line + ": " + err;
      }
      if (*line == "ready") continue;
      // Lines still in the pipe were acknowledged before the writer died, so they bind the vault
      // as much as those read before the kill.
      if (auto bad = take_line(*line); !bad.empty()) return at + bad;
    }

    // A compaction cut short leaves its temporary file, until the next open.
    std::error_code ec;
    // Uses the forms that report errors through ec, because a kill during the start may come
    // before the state folder exists; the walk is then skipped.
    for (auto it = fs::recursive_directory_iterator(state, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".state.vault.tmp-")) {
        // Counted once per kill. The look has to come before the reopen below, which removes the
        // file.
        ++kills_during_compaction;
        break;
      }
      if (name == "state.vault") largest_file = std::max(largest_file, fs::file_size(it->path()));
    }

    // Reopen as the next start would: plain open, never set aside.
    EncryptedStateCustodian custodian("crash-test", state, std::make_unique<zorva_test::FileRootSecretStore>(secrets));
    // A modifiable reference, because the revision found is written back at the end of the loop.
    for (auto& [key, revision] : acknowledged) {
      auto got = custodian.get("workspace", key);
      if (!got) return at + key + ": " + got.error().reason();
      // The put in flight when the kill came may have landed too.
      if (got->revision != revision && got->revision != revision + 1) {
        return at + key + " stored " + std::to_string(got->revision) + ", acknowledged " + std::to_string(revision);
      }
      // The writer puts the revision inside the payload as well, so a record made of parts of two
      // puts would show here.
      if (payload_of(*got).find("\"revision\":" + std::to_string(got->revision) + ",") == std::string::npos) {
        return at + key + " payload does not match its revision";
      }
      // What this open found is what the next writer goes on from, and must
      // keep: a put that landed unacknowledged counts from now on.
      revision = got->revision;
    }
    // Reads the manifest, and opens the vault even when no put has been acknowledged yet, so the
    // walk below always looks at a folder whose vault was opened.
    if (auto listed = custodian.list_keys("workspace", 1); !listed) {
      return at + "reopen: " + listed.error().reason();
    }
    for (auto it = fs::recursive_directory_iterator(state, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().find(".unreadable-") != std::string::npos) {
        return at + "set aside: " + it->path().string();
      }
      // The killed writer's temporary file is gone once the vault was opened.
      if (it->path().filename().string().starts_with(".state.vault.tmp-")) {
        return at + "left behind: " + it->path().string();
      }
    }
  }
  return {};
}

// A child doing revisioned puts is killed with SIGKILL at random moments, 200
// times over (in four lanes of 50, each with its own vault, to keep the run
// short), so kills land while commits are appended, while a compaction copies
// the vault in the background with puts going on, and while the new file
// replaces the old. After every kill the vault must open, never set aside,
// and hold every put the child reported as successful, with its revision; and
// the file stays within a small bound however many puts were made.
TEST(CustodianCrash, KilledWritersNeverLoseOrTearAcknowledgedPuts) {
  zorva_test::TempDir dir(zorva_test::TempDir::Where::memory);
  constexpr int kLanes = 4;
  constexpr int kKillsPerLane = 50;
  // Drawn anew for every run and printed with a failure, so that a failing sequence of draws can
  // be repeated.
  const unsigned seed = std::random_device{}();
  // These vectors get their full size before the threads start. Each lane then writes only to its
  // own elements, which needs no lock as long as nothing resizes them.
  std::vector<std::string> failures(kLanes);
  std::vector<std::uint64_t> acknowledged(kLanes, 0);
  std::vector<int> during_puts(kLanes, 0);
  std::vector<int> during_compaction(kLanes, 0);
  std::vector<int> during_copy(kLanes, 0);
  // The bound checked below leaves room: three records of 4 KiB are 12 KiB, doubled 24, and with
  // 64 KiB of appends and a commit of about 4 KiB that makes some 92 of the 128 KiB allowed.
  std::vector<std::uintmax_t> largest(kLanes, 0);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    // The lane number is captured by value, since the loop variable changes before the thread is
    // done with it.
    lanes.emplace_back([&, lane] {
      failures[lane] = run_crash_lane(dir.path() / ("lane" + std::to_string(lane)), kKillsPerLane,
                                      seed + static_cast<unsigned>(lane), acknowledged[lane], during_puts[lane],
                                      during_compaction[lane], during_copy[lane], largest[lane]);
    });
  }
  // Nothing may be read before this: the results are complete, and free of concurrent writes, only
  // once every lane has ended.
  for (auto& t : lanes) t.join();
  int compactions_hit = 0;  // kills that left a compaction's new file behind
  for (int lane = 0; lane < kLanes; ++lane) {
    EXPECT_EQ(failures[lane], "") << "lane " << lane << ", seed " << seed;
    EXPECT_EQ(during_puts[lane], kKillsPerLane * 4 / 5) << "lane " << lane;
    EXPECT_EQ(during_copy[lane], kKillsPerLane / 5) << "lane " << lane;
    EXPECT_GE(acknowledged[lane], static_cast<std::uint64_t>(during_puts[lane]));
    // Three records of at most about 4 KiB: compaction keeps the file within
    // twice that, plus what puts may append while a compaction copies (64 KiB
    // for a vault this small) and one commit, whatever the number of puts.
    EXPECT_LE(largest[lane], 128u * 1024) << "lane " << lane;
    compactions_hit += during_compaction[lane];
  }
  // Kinds 3 and 4 are meant to leave such a file, 20 kills in a lane and 80 in all. The integer
  // division asks for 12 per lane, or 48, so a few may miss.
  EXPECT_GE(compactions_hit, kLanes * (kKillsPerLane / 4)) << "seed " << seed;
}

// A put that finds the vault due for compaction returns once its commit is
// appended: while the copy of the live values is held (for good), the writer
// goes on making puts, and killing it then loses none of them and leaves no
// file behind after the next open.
TEST(CustodianCrash, PutsGoOnWhileACompactionCopiesTheVault) {
  zorva_test::TempDir dir(zorva_test::TempDir::Where::memory);
  auto child = platform::process::spawn(put_loop_command(dir.path()));
  ASSERT_TRUE(child) << child.error().message;
  const auto timeout = std::chrono::seconds(30);
  // The first new file is the vault's creation; the second its first
  // compaction.
  ASSERT_TRUE(child->write_stdin("start hold 2\n", timeout));

  std::map<std::string, std::uint64_t> acknowledged;
  pid_t writer = -1;
  bool held = false;
  int puts_while_held = 0;
  // Three puts after the copy was held prove the point; those acknowledged earlier are recorded
  // but not counted, because held then adds 0.
  while (puts_while_held < 3) {
    auto line = child->read_line(platform::process::Child::Stream::out, timeout, 256);
    ASSERT_TRUE(line) << (held ? "no put while the copy is held" : "no compaction started");
    if (line->starts_with("worker ")) {
      writer = static_cast<pid_t>(std::stol(line->substr(7)));
    } else if (*line == "copy held") {
      held = true;
    } else if (*line != "ready") {
      ASSERT_EQ(take_put_line(acknowledged, *line), "");
      puts_while_held += held;
    }
  }
  ASSERT_GT(writer, 0);
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  ASSERT_TRUE(child->write_stdin("reap\n", timeout));
  // The writer may have acknowledged more puts before the kill reached it:
  // they count as much as those read before.
  for (;;) {
    auto line = child->read_line(platform::process::Child::Stream::out, timeout, 256);
    ASSERT_TRUE(line) << "no word of the writer's end";
    if (line->starts_with("reaped")) {
      EXPECT_EQ(*line, "reaped killed");
      break;
    }
    ASSERT_EQ(take_put_line(acknowledged, *line), "");
  }

  const fs::path state = dir.path() / "state";
  // Uses the iterator that throws, unlike the crash lanes: after several puts the folder must
  // exist.
  auto temp_files = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(state)) {
      n += e.path().filename().string().starts_with(".state.vault.tmp-");
    }
    return n;
  };
  // Counted before the first get() below, because the vault is opened only then and the open
  // removes the file.
  EXPECT_EQ(temp_files(), 1) << "the held copy's file";
  EncryptedStateCustodian custodian("crash-test", state,
                                    std::make_unique<zorva_test::FileRootSecretStore>(dir.path() / "secrets"));
  // At least three puts were acknowledged, so this loop runs and opens the vault before the files
  // are counted again.
  for (const auto& [key, revision] : acknowledged) {
    auto got = custodian.get("workspace", key);
    ASSERT_TRUE(got) << key << ": " << got.error().reason();
    // One more than acknowledged is accepted, because a put may have reached the disk before the
    // kill kept the writer from reporting it.
    EXPECT_TRUE(got->revision == revision || got->revision == revision + 1) << key;
  }
  EXPECT_EQ(temp_files(), 0) << "removed by the open";
}

}  // namespace
