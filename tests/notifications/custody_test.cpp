// The notification document: its rules, its JSON form, its keys, and the
// store and service functions over a real custodian (in-memory keyring).

#include "notifications/custody.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "broker/commands/notifications/notification_commands.hpp"
#include "broker/core/runtime_state.hpp"
#include "harness/harness_client.hpp"
#include "notifications/macos.hpp"
#include "platform/notification_bridge.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace custody = notifications::custody;
using custody::Category;
using custody::Delivery;
using custody::Metadata;
using custody::Record;
using custody::Source;

// These two values must match the context that SetUp installs and the literal arrays the key test
// hashes. If they differ, plant writes under a key that load does not read.
constexpr std::string_view kNotificationsCustodyAccount = "acct";
constexpr std::string_view kNotificationsCustodyDevice = "dev";

// Gives 7 bytes of prefix and 64 equal digits, 71 in all, the one length an id may have. With 'A'
// the length is still right, so such an id fails on letter case alone.
std::string hex_id(char digit) { return "sha256:" + std::string(64, digit); }
// Hashing the number gives a well-formed id that differs for each n, so thousands of entries can
// be made without tripping the rule against repeats.
std::string numbered_id(std::size_t n) { return "sha256:" + base::sha256_hex(std::to_string(n)); }

// The baseline that passes validation: every category flag has to hold a value, and no records or
// seen entries are added. Tests change one thing in it, so a refusal points to that change.
Metadata notifications_custody_document(std::uint64_t revision = 1) {
  Metadata m;
  m.contractVersion = std::string(custody::kContractVersion);
  m.revision = revision;
  m.preferences.desktop = true;
  for (auto& flag : m.preferences.categories.flags) flag = true;
  return m;
}

// The id is derived last because it hashes the scope, category and source set above it. A test
// that edits those fields afterwards keeps the old id unless it derives a new one.
Record turn_record(std::string turn, std::optional<std::string> message = std::nullopt) {
  Record r;
  r.scope = {"repo-1", "session-1", "inc-1"};
  r.category = Category::reply_stopped;
  r.source = Source{custody::TurnSource{std::move(turn), std::move(message)}};
  r.id = custody::derived_record_id(kNotificationsCustodyAccount, kNotificationsCustodyDevice, r);
  return r;
}

// The receipt counterpart of turn_record. The receipt's revision is fixed at rev-1 and enters the
// id, so records made here differ only by the receipt text.
Record receipt_record(std::string receipt) {
  Record r;
  r.scope = {"repo-1", "session-1", "inc-1"};
  r.category = Category::review_ready;
  r.source = Source{custody::ReceiptSource{std::move(receipt), "rev-1"}};
  r.id = custody::derived_record_id(kNotificationsCustodyAccount, kNotificationsCustodyDevice, r);
  return r;
}

// Turns success and failure into one string, so a table can compare both with a single expectation
// and a mismatch prints the error code.
std::string notifications_custody_outcome(const base::Expected<void, broker::custodian::CustodyError>& r) {
  return r ? "ok" : std::string(r.error().code());
}

// Limits are tested in pairs, the last accepted value and the first refused one, so a bound moved
// by one in either direction fails a case.
TEST(NotificationDocument, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(Metadata&)> change;
    bool valid;
  };
  // One byte and 255 more make 256, the longest identifier accepted. The case that appends "z"
  // makes it 257.
  const std::string id256 = "x" + std::string(255, 'y');
  const std::vector<Case> cases = {
      {"256 records",
       [](Metadata& m) {
         // Each turn gets its own number, which gives each record its own id. Equal turns would be
         // refused as repeated ids and hide the count limit.
         for (int i = 0; i < 256; ++i) {
           m.records.push_back(turn_record("t" + std::to_string(i)));
         }
       },
       true},
      {"257 records",
       [](Metadata& m) {
         for (int i = 0; i < 257; ++i) {
           m.records.push_back(turn_record("t" + std::to_string(i)));
         }
       },
       false},
      {"4096 seen",
       [](Metadata& m) {
         for (std::size_t i = 0; i < 4096; ++i) m.seen.push_back(numbered_id(i));
       },
       true},
      {"4097 seen",
       [](Metadata& m) {
         for (std::size_t i = 0; i < 4097; ++i) m.seen.push_back(numbered_id(i));
       },
       false},
      {"largest revision", [](Metadata& m) { m.revision = 9007199254740991ULL; }, true},
      {"revision 2^53", [](Metadata& m) { m.revision = 9007199254740992ULL; }, false},
      {"largest overflow", [](Metadata& m) { m.overflow = 2147483647U; }, true},
      {"overflow 2^31", [](Metadata& m) { m.overflow = 2147483648U; }, false},
      {"six categories", [](Metadata& m) { m.preferences.categories.flags[6].reset(); }, false},
      {"other contract", [](Metadata& m) { m.contractVersion = "zorva-notification-metadata.v2"; }, false},
      {"id of 70 bytes",
       [](Metadata& m) {
         m.records.push_back(turn_record("t"));
         // Dropping the last digit leaves 70 of the 71 bytes, still with the right prefix and
         // valid digits.
         m.records[0].id.pop_back();
       },
       false},
      {"id of 72 bytes",
       [](Metadata& m) {
         m.records.push_back(turn_record("t"));
         m.records[0].id += "a";
       },
       false},
      {"upper-case id",
       [](Metadata& m) {
         m.records.push_back(turn_record("t"));
         m.records[0].id = hex_id('A');
       },
       false},
      {"turn as permission_needed",
       [](Metadata& m) {
         m.records.push_back(turn_record("t"));
         // The category alone changes, so the refusal comes from the pairing of source kind and
         // category: a turn does not go with permission_needed.
         m.records[0].category = Category::permission_needed;
       },
       false},
      {"request as reply_stopped",
       [](Metadata& m) {
         Record r = turn_record("t");
         // The category is still reply_stopped from turn_record, which a request source may not
         // carry.
         r.source = Source{custody::RequestSource{"q"}};
         m.records.push_back(r);
       },
       false},
      {"request as input_needed",
       [](Metadata& m) {
         Record r = turn_record("t");
         r.source = Source{custody::RequestSource{"q"}};
         // This is accepted although the id was derived from the turn that the request replaced.
         // Validation therefore checks an id's form and uniqueness, not whether it matches the
         // record's contents; it is not given the account and device needed for that.
         r.category = Category::input_needed;
         m.records.push_back(r);
       },
       true},
      {"receipt as input_needed",
       [](Metadata& m) {
         Record r = receipt_record("c");
         r.category = Category::input_needed;
         m.records.push_back(r);
       },
       false},
      {"identifier of 256 bytes", [&](Metadata& m) { m.records.push_back(turn_record(id256)); }, true},
      {"identifier of 257 bytes", [&](Metadata& m) { m.records.push_back(turn_record(id256 + "z")); }, false},
      {"empty identifier", [](Metadata& m) { m.records.push_back(turn_record("")); }, false},
      {"U+00A0 in an identifier", [](Metadata& m) { m.records.push_back(turn_record("a\u00a0b")); }, false},
      {"U+2028 in a message ref", [](Metadata& m) { m.records.push_back(turn_record("t", "a\u2028b")); }, false},
      {"quotation mark and reverse solidus", [](Metadata& m) { m.records.push_back(turn_record("a\"b\\c")); }, true},
      {"space in a scope text",
       [](Metadata& m) {
         Record r = turn_record("t");
         r.scope.sessionId = "a b";
         m.records.push_back(r);
       },
       false},
      {"repeated seen entry",
       [](Metadata& m) {
         // The two equal entries are kept apart by another one, so a check that compared only
         // neighbours would miss them.
         m.seen = {hex_id('a'), hex_id('b'), hex_id('a')};
       },
       false},
      {"malformed seen entry", [](Metadata& m) { m.seen = {hex_id('a').substr(0, 70)}; }, false},
      {"repeated record id",
       [](Metadata& m) {
         // Equal turns in the same scope derive the same id, which makes the second record a
         // repeat.
         m.records = {turn_record("t"), turn_record("t")};
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one change from leaking into the next. All refusals
    // share one code, so the case name is what tells them apart in the output.
    Metadata m = notifications_custody_document();
    c.change(m);
    EXPECT_EQ(notifications_custody_outcome(custody::validate(m)), c.valid ? "ok" : "custody_invalid_record") << c.name;
  }
}

TEST(NotificationDocument, JsonFormIsStrictAndWrittenInOrder) {
  // Categories in any order, messageRef absent or null: read alike, written
  // in category order with messageRef null.
  const std::string categories_shuffled =
      R"({"actionable_failure":true,"reply_stopped":false,"input_needed":true,"permission_needed":true,)"
      R"("goal_completed":false,"work_completed":true,"review_ready":true})";
  // Builds a readable document with its top-level keys and categories out of written order, and
  // splices in the given source object. The same template serves the accepted forms and several of
  // the refused ones.
  const auto text = [&](std::string_view source) {
    return std::string(R"({"seen":[],"revision":3,"contractVersion":"zorva-notification-metadata.v1",)") +
           R"("preferences":{"desktop":true,"previews":false,"sound":true,"alertFocusedSession":false,"categories":)" +
           categories_shuffled + R"(},"records":[{"id":")" + hex_id('a') +
           R"(","scope":{"repositoryHandleId":"r","sessionId":"s","sessionIncarnation":"i"},)" +
           R"("category":"reply_stopped","source":)" + std::string(source) +
           R"(,"read":false,"resolved":true,"delivery":"submitted"}],"dedupeExhausted":false,"overflow":0})";
  };
  // The exact bytes expected from the writer: fixed key order, no spaces, and messageRef spelled
  // out as null. Both accepted source spellings must arrive at this one text.
  const std::string written =
      R"({"contractVersion":"zorva-notification-metadata.v1","revision":3,"preferences":{"desktop":true,)"
      R"("previews":false,"sound":true,"alertFocusedSession":false,"categories":{"reply_stopped":false,)"
      R"("permission_needed":true,"input_needed":true,"review_ready":true,"work_completed":true,)"
      R"("goal_completed":false,"actionable_failure":true}},"records":[{"id":")" +
      hex_id('a') +
      R"(","scope":{"repositoryHandleId":"r","sessionId":"s","sessionIncarnation":"i"},"category":"reply_stopped",)"
      R"("source":{"kind":"turn","turnId":"t","messageRef":null},"read":false,"resolved":true,)"
      R"("delivery":"submitted"}],"seen":[],"dedupeExhausted":false,"overflow":0})";
  for (std::string_view source :
       {R"({"turnId":"t","kind":"turn"})", R"({"kind":"turn","turnId":"t","messageRef":null})"}) {
    auto read = custody::from_json(text(source));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(custody::to_json(*read), written);
    // Reading the written form back must give an equal document, so nothing is lost or altered on
    // the round trip.
    EXPECT_EQ(custody::from_json(written).value(), *read);
  }

  // Anything else does not read.
  const std::string plain = text(R"({"kind":"turn","turnId":"t"})");
  // Replaces the first occurrence of `from` in the plain document. The text must be present:
  // otherwise find returns npos and replace throws std::out_of_range, so a changed template cannot
  // quietly leave a case unedited.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = plain;
    return out.replace(out.find(from), from.size(), to);
  };
  // Each entry stays well-formed JSON, so what is refused is the content and not broken syntax.
  // The revision 3.0 equals 3 in value yet is refused for its spelling, and the missing read key
  // is cut together with its comma.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"extra top-level key", replaced(R"("seen":[])", R"("seen":[],"extra":1)")},
      {"extra scope key", replaced(R"("sessionIncarnation":"i")", R"("sessionIncarnation":"i","x":"y")")},
      {"extra source key", text(R"({"kind":"turn","turnId":"t","requestId":"q"})")},
      {"unknown kind", text(R"({"kind":"chat","turnId":"t"})")},
      {"receipt without revision", text(R"({"kind":"receipt","receiptId":"c"})")},
      {"unknown category key", replaced("goal_completed", "goal_complete")},
      {"repeated key", text(R"({"kind":"turn","turnId":"t","turnId":"u"})")},
      {"fractional revision", replaced(R"("revision":3)", R"("revision":3.0)")},
      {"negative overflow", replaced(R"("overflow":0)", R"("overflow":-1)")},
      {"unknown delivery", replaced("submitted", "delivered")},
      {"missing read", replaced(R"("read":false,)", "")},
  };
  for (const auto& [name, json] : unreadable) EXPECT_FALSE(custody::from_json(json)) << name;

  // Escaping: only the quotation mark, the reverse solidus and controls.
  Metadata m = notifications_custody_document();
  // The turn text holds a quotation mark, a reverse solidus, the bytes 0x01 and 0x7f, and a
  // two-byte UTF-8 letter. It is written without being validated first.
  m.records.push_back(turn_record("q\"b\\\x01\x7f\u00e9"));
  const std::string escaped = custody::to_json(m);
  EXPECT_NE(escaped.find(R"("turnId":"q\"b\\\u0001)"
                         "\x7f"
                         "\u00e9\""),
            std::string::npos)
      << escaped;
}

TEST(NotificationDocument, KeysAndDerivedIdentifiersHashTheEscapedArrays) {
  EXPECT_EQ(custody::metadata_key("a", "b").value(), "notification-metadata:" + base::sha256_hex(R"(["a","b"])"));
  // The quotation mark is escaped before hashing. Without that, a text containing quotes and
  // commas could imitate the border between two array elements and share another pair's key.
  EXPECT_EQ(custody::metadata_key("a\"c", "b").value(), "notification-metadata:" + base::sha256_hex(R"(["a\"c","b"])"));
  // A space or an empty text in either reference gives an error instead of a key, so no record can
  // be stored for such an identity.
  EXPECT_FALSE(custody::metadata_key("acct", "my device"));
  EXPECT_FALSE(custody::metadata_key("", "dev"));

  // The message is given here, yet the hashed array ends in null. That place is fixed, so the same
  // turn keeps its id whether or not a message is known.
  Record turn = turn_record("t\"1", "message");
  EXPECT_EQ(turn.id,
            "sha256:" +
                base::sha256_hex(R"(["acct","dev","repo-1","session-1","inc-1","reply_stopped","turn","t\"1",null])"));
  EXPECT_EQ(turn_record("t\"1").id, turn.id) << "messageRef does not enter the identifier";
  // For a receipt the last element is its revision, so unlike a turn's message it is part of the
  // record's identity.
  EXPECT_EQ(receipt_record("c").id,
            "sha256:" + base::sha256_hex(
                            R"(["acct","dev","repo-1","session-1","inc-1","review_ready","receipt","c","rev-1"])"));
}

// ---------------------------------------------------------------------------
// Store and service functions over a real custodian.

class NotificationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures its own shared pointer to the keyring, so each store it makes works on
    // the same in-memory keys, which the fixture also keeps alive.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt,
        [keyring = keyring_] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    // Installs the identity the service functions need. Without it they answer
    // broker_context_unestablished, as the last test shows by resetting it.
    state_->lock()->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  }

  // Three kinds of answer: "true" when the document was stored, "false" when the revisions did not
  // allow it, and otherwise the error's reason. `expected` is the revision believed to be stored,
  // with 0 for no document.
  std::string save(const Metadata& m, std::uint64_t expected) {
    auto r = broker::commands::service::notifications_save(*state_, {m, expected});
    return r ? (*r ? "true" : "false") : r.error().reason;
  }
  // An empty store gives "null", which is an answer and not an error. A stored document comes back
  // in its written JSON form, so comparing strings compares whole documents.
  std::string load() {
    auto r = broker::commands::service::notifications_load(*state_);
    if (!r) return r.error().reason;
    return *r ? custody::to_json(**r) : "null";
  }
  // Writes a record straight through the custodian, as damage or an older
  // writer would have left it.
  void plant(const std::string& payload, std::uint64_t revision) {
    // The lock is held until the function ends, so removing the old record and putting the new one
    // happen as one step for other users of the state.
    auto state = state_->lock();
    const std::string key = custody::metadata_key(kNotificationsCustodyAccount, kNotificationsCustodyDevice).value();
    // Clearing the key first lets a test plant a lower revision after a higher one, such as 1
    // after 5. It must also succeed on an empty store, where the first plant runs. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(state->custodian->remove("account", key));
    // The payload is not parsed or validated, and the record's revision is passed separately. That
    // is how a test can make the two disagree.
    auto record = broker::custodian::EncryptedStoreRecord::for_payload("account", key, payload, revision);
    ASSERT_TRUE(state->custodian->put(record));
  }

  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // Declared last and so destroyed first: the fixture lets go of the state before the keyring and
  // the temporary folder.
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
};

// Follows one document from the empty store through refused and accepted saves. The steps depend
// on each other, as each expected revision is the one left by the last successful save.
TEST_F(NotificationStore, CompareAndSwapAndTheChangeRules) {
  EXPECT_EQ(load(), "null");
  EXPECT_EQ(save(notifications_custody_document(1), 0), "true");
  // The stored revision is now 1, so an expected 0 no longer matches.
  EXPECT_EQ(save(notifications_custody_document(1), 0), "false");
  // The expected revision matches here, but the new one must be higher than the stored one, and 1
  // is not higher than 1.
  EXPECT_EQ(save(notifications_custody_document(1), 1), "false");
  // Revisions need only rise; going from 1 to 7 in one save is allowed.
  EXPECT_EQ(save(notifications_custody_document(7), 1), "true");
  EXPECT_EQ(load(), custody::to_json(notifications_custody_document(7)));

  // A first document with records is refused by the source rule, even when
  // it also breaks validation.
  {
    // Erasing brings back the state in which an expected revision of 0 is right, so the refusals
    // below come from the records and not from the comparison.
    ASSERT_TRUE(broker::commands::service::notifications_erase(*state_));
    Metadata first = notifications_custody_document(1);
    first.records.push_back(turn_record("t"));
    EXPECT_EQ(save(first, 0), "custody_notification_source_unavailable");
    first.records[0].id = hex_id('A');
    EXPECT_EQ(save(first, 0), "custody_notification_source_unavailable");
    EXPECT_EQ(load(), "null");
  }

  // A stored document with records (only a planted one can hold them).
  const Record kept = turn_record("t");
  // This record has its one-way fields already moved forward: submitted and resolved. The cases
  // below can then try to set them back.
  const Record sent = [] {
    Record r = receipt_record("c");
    r.delivery = Delivery::submitted;
    r.resolved = true;
    r.read = true;
    return r;
  }();
  Metadata stored = notifications_custody_document(10);
  stored.records = {kept, sent};
  stored.seen = {hex_id('a'), hex_id('b')};
  stored.dedupeExhausted = true;
  // The record's revision has to equal the document's 10, or load would report the record as
  // corrupt.
  plant(custody::to_json(stored), 10);
  ASSERT_EQ(load(), custody::to_json(stored));

  struct Case {
    std::string name;
    std::function<void(Metadata&)> change;
    std::string answer;
  };
  // Setting one-way state back is answered as an invalid record, while a record the stored
  // document does not hold in that form is answered as having no source. Adding a messageRef
  // leaves the id the same, so its refusal shows that contents are compared and not ids alone.
  const std::vector<Case> cases = {
      {"seen entry dropped", [](Metadata& m) { m.seen.pop_back(); }, "custody_invalid_record"},
      {"dedupeExhausted set back", [](Metadata& m) { m.dedupeExhausted = false; }, "custody_invalid_record"},
      {"resolved set back", [](Metadata& m) { m.records[1].resolved = false; }, "custody_invalid_record"},
      {"submitted to reserved", [](Metadata& m) { m.records[1].delivery = Delivery::reserved; },
       "custody_invalid_record"},
      {"scope changed",
       [](Metadata& m) {
         m.records[0].scope.sessionId = "other";
         // The id is derived again so that it agrees with the new scope. The refusal then cannot
         // be blamed on a stale id.
         m.records[0].id =
             custody::derived_record_id(kNotificationsCustodyAccount, kNotificationsCustodyDevice, m.records[0]);
       },
       "custody_notification_source_unavailable"},
      {"category changed",
       [](Metadata& m) {
         m.records[1].category = Category::work_completed;
         m.records[1].id =
             custody::derived_record_id(kNotificationsCustodyAccount, kNotificationsCustodyDevice, m.records[1]);
       },
       "custody_notification_source_unavailable"},
      {"messageRef added",
       [](Metadata& m) { std::get<custody::TurnSource>(m.records[0].source.value).messageRef = "m"; },
       "custody_notification_source_unavailable"},
      {"stale revision", [](Metadata& m) { m.revision = 10; }, "false"},
  };
  for (const auto& c : cases) {
    Metadata next = stored;
    // Set before the change runs, because the stale revision case puts it back to 10. There the
    // expected revision still matches, but 10 is not higher than 10.
    next.revision = 11;
    c.change(next);
    EXPECT_EQ(save(next, 10), c.answer) << c.name;
    // Since a refused save leaves revision 10 in place, the next case can start from the same
    // document and expect 10 again.
    EXPECT_EQ(load(), custody::to_json(stored)) << c.name << ": the stored document is unchanged";
  }

  // Allowed: submitted to denied, read back to false, seen reordered and
  // grown, a record dropped.
  Metadata next = stored;
  next.revision = 12;
  next.records[1].delivery = Delivery::denied;
  next.records[1].read = false;
  // Both stored entries are still present and one is new. The order is free; only losing an entry
  // is refused.
  next.seen = {hex_id('b'), hex_id('c'), hex_id('a')};
  EXPECT_EQ(save(next, 10), "true");
  // Removes the turn record. Dropping a stored record is allowed, unlike adding one.
  next.records.erase(next.records.begin());
  next.revision = 13;
  EXPECT_EQ(save(next, 12), "true");
  EXPECT_EQ(load(), custody::to_json(next));
}

TEST_F(NotificationStore, DamageAndSizeBounds) {
  // A record whose revision differs from its document's: corrupt for load
  // and save until erase.
  plant(custody::to_json(notifications_custody_document(4)), 5);
  EXPECT_EQ(load(), "custody_record_corrupt");
  // The expected 5 is the planted record's revision and 6 is higher, so the comparison alone would
  // let this through. The damage is what stops it.
  EXPECT_EQ(save(notifications_custody_document(6), 5), "custody_record_corrupt");
  plant("{not json", 1);
  EXPECT_EQ(load(), "custody_record_corrupt");
  Metadata invalid = notifications_custody_document(2);
  // The record's revision agrees with the document's this time, so the answer is the validation
  // code and not the one for corruption.
  invalid.preferences.categories.flags[0].reset();
  plant(custody::to_json(invalid), 2);
  EXPECT_EQ(load(), "custody_invalid_record");
  // Erase works on a document that load refuses, which makes it the way out of a damaged store.
  ASSERT_TRUE(broker::commands::service::notifications_erase(*state_));
  EXPECT_EQ(load(), "null");

  // The largest document the rules allow (every text 256 escaped
  // characters) stays under the 1 MiB bound and is kept whole; anything
  // bigger breaks a rule first and is refused.
  Metadata largest = notifications_custody_document(9007199254740990ULL);
  // Fills the document to its limits. A quotation mark or reverse solidus takes two bytes once
  // escaped, so a text of 256 takes 512 in the JSON.
  for (int i = 0; i < 256; ++i) {
    Record r;
    // The leading number keeps the 256 scopes, and so the derived ids, distinct. With at most
    // three digits and 250 marks the text stays within 256 bytes.
    r.scope = {std::string(256, '"'), std::string(256, '\\'), std::to_string(i) + std::string(250, '"')};
    // At 18 characters this is the longest of the seven category names, and it may go with a
    // receipt source.
    r.category = Category::actionable_failure;
    r.source = Source{custody::ReceiptSource{std::string(256, '"'), std::string(256, '"')}};
    r.delivery = Delivery::unavailable;
    r.id = custody::derived_record_id(kNotificationsCustodyAccount, kNotificationsCustodyDevice, r);
    largest.records.push_back(r);
  }
  // An entry takes 74 bytes in the JSON, made of 71 for the id, two quotation marks and a comma,
  // so 4096 of them add about 303,000.
  for (std::size_t i = 0; i < 4096; ++i) largest.seen.push_back(numbered_id(i));
  largest.overflow = 2147483647U;
  // Guards the test itself: if the document shrank, it would no longer probe the region just below
  // the bound.
  ASSERT_GT(custody::to_json(largest).size(), 1000000u);
  // Planted because a save into an empty store refuses any document with records.
  plant(custody::to_json(largest), largest.revision);
  EXPECT_EQ(load(), custody::to_json(largest));
  Metadata next = largest;
  // Reaches 9007199254740991, the largest revision allowed; the document started one below it to
  // leave room for this save.
  next.revision += 1;
  EXPECT_EQ(save(next, largest.revision), "true");

  Metadata oversize = next;
  oversize.revision += 1;
  // Adds 304 entries, about 22,500 bytes, which takes the document past the byte bound. It also
  // has 4400 entries where 4096 are allowed, so a rule refuses it with the ordinary validation
  // code.
  for (std::size_t i = 4096; i < 4400; ++i) oversize.seen.push_back(numbered_id(i));
  ASSERT_GT(custody::to_json(oversize).size(), custody::kMaxDocumentBytes);
  EXPECT_EQ(save(oversize, next.revision), "custody_invalid_record");
  EXPECT_EQ(load(), custody::to_json(next));
}

TEST_F(NotificationStore, NoIdentityNoWork) {
  notifications::macos::ActivationQueue queue;  // the process queue is not touched either
  state_->lock()->repository_setup_context.reset();
  // Read before any call, so the later checks can tell an erase that invalidated from one that did
  // not.
  const auto generation = zorva_notifications_generation();
  EXPECT_EQ(load(), "broker_context_unestablished");
  EXPECT_EQ(save(notifications_custody_document(1), 0), "broker_context_unestablished");
  EXPECT_EQ(broker::commands::service::notifications_erase(*state_).error().reason, "broker_context_unestablished");
  EXPECT_EQ(zorva_notifications_generation(), generation) << "erase without identity invalidates nothing";
  EXPECT_EQ(broker::commands::service::notifications_identity(*state_).error().reason, "broker_context_unestablished");

  // A shell session context of another account hides the identity too.
  state_->lock()->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "dev"};
  // The two contexts now name different accounts, and the service gives no identity rather than
  // choosing one. Once both say acct and dev, loading works again.
  state_->lock()->shell_context = broker::commands::ShellSessionContext{"other", "dev", "plan"};
  EXPECT_EQ(load(), "broker_context_unestablished");
  state_->lock()->shell_context = broker::commands::ShellSessionContext{"acct", "dev", "plan"};
  // The answer "null" also shows that the save refused earlier stored nothing under this identity.
  EXPECT_EQ(load(), "null");

  // An identity whose reference holds a space has no key.
  state_->lock()->shell_context.reset();
  state_->lock()->repository_setup_context = broker::repository::RepositorySetupContext{"acct", "my dev"};
  // An identity exists here, so the answer is no longer the one for a missing context; it is the
  // refusal to build a key from a text with a space.
  EXPECT_EQ(load(), "custody_invalid_record");
  EXPECT_EQ(broker::commands::service::notifications_erase(*state_).error().reason, "custody_invalid_record");
  EXPECT_EQ(zorva_notifications_generation(), generation + 1) << "erase invalidates before the key is made";
  // After all these refusals, and loads that found nothing, the custodian must not carry its
  // in-use mark.
  EXPECT_FALSE(state_->lock()->custodian->in_use_mark());
}

}  // namespace
