// The conversation store's reads over records stored in a real custodian:
// keys, identifiers, the stored conversation record and the acceptance
// binding with their validation.

#include "broker/conversations/conversation_store.hpp"
#include "broker/conversations/conversation_store_bindings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/encoding.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/file_root_secret_store.hpp"
#include "harness/harness_client.hpp"

namespace {

namespace cs = broker::conversation_store;
namespace custodian = broker::custodian;
using nlohmann::ordered_json;

// Has the form of a fingerprint, "sha256:" and 64 lower-case hex digits, but belongs to no
// document in these tests, so it also serves as a state hash that does not match.
const std::string kConversationStoreFp = "sha256:" + std::string(64, 'a');

TEST(ConversationStoreKeys, IdentifiersAndFraming) {
  // The limit is 128 bytes, not characters: 64 two-byte letters just fit, and one "a" more makes
  // 129. Blanks are allowed inside but not at the ends, and control characters are refused
  // anywhere. The row with 43 lone \xC3 bytes is only 85 bytes long, so its encoding is what
  // fails.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(42, 'a') + std::string(43, '\xC3'), false},  // not UTF-8
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},  // 128 bytes
      {[] {
         std::string s = "a";
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false},  // 129 bytes
      {"", false},
      {" lead", false},
      {"trail\t", false},
      {"in side", true},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"a\x7F"
       "b",
       false},
      {"\xE3\x80\x80"
       "x",
       false},  // U+3000 leading
      {"conv:1.x_y-z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(cs::validate_identifier(c.text)), c.valid) << c.text;
  }
  // The documented framing of "a", "bc", "d".
  const std::string framed = std::string(
                                 "\0\0\0\0\0\0\0\x01"
                                 "a",
                                 9) +
                             std::string(
                                 "\0\0\0\0\0\0\0\x02"
                                 "bc",
                                 10) +
                             std::string(
                                 "\0\0\0\0\0\0\0\x01"
                                 "d",
                                 9);
  // substr(7) removes "sha256:", since the scoped identity is the bare 64 digits.
  EXPECT_EQ(cs::scoped_identity("a", "bc", "d"), cs::fingerprint(framed).substr(7));
  // The order of the three texts matters, and so do their borders: the next pair joins to "abcd"
  // on both sides and differs only in the lengths.
  EXPECT_NE(cs::scoped_identity("bc", "a", "d"), cs::scoped_identity("a", "bc", "d"));
  EXPECT_NE(cs::scoped_identity("ab", "c", "d"), cs::scoped_identity("a", "bc", "d"));
  // A prefix of 29 characters and the 64 hex digits of the scoped identity.
  EXPECT_EQ(cs::binding_key("a", "b", "c").size(), 29u + 64u);
  EXPECT_EQ(cs::binding_archive_key("a", "b", "c", "rev:1"),
            "product-conversation-binding-archive:" + cs::scoped_identity("a", "b", "c") + ":rev:1");
  EXPECT_EQ(cs::state_key("a", "b", "c"), "product-conversation:" + cs::scoped_identity("a", "b", "c"));
  // Seven characters for "sha256:" and 64 for the digits.
  EXPECT_EQ(cs::fingerprint("x").size(), 71u);
}

// Puts its records into the custodian directly instead of through the store's writers, so that a
// test can store payloads which the writers would refuse and see what the reads make of them.
class ConversationStoreReads : public ::testing::Test {
 protected:
  ConversationStoreReads()
      : store("test-owner", tmp.path() / "state",
              std::make_unique<zorva_test::FileRootSecretStore>(tmp.path() / "secrets")) {}

  void put(const std::string& key, const std::string& payload) {
    // The record's base64 and hash are computed from the payload, so the custodian's part of it is
    // consistent and a refused read comes from what the payload says.
    const custodian::EncryptedStoreRecord record{std::string(custodian::kStoreContract),
                                                 "account",
                                                 key,
                                                 custodian::encode_standard_base64(payload),
                                                 custodian::content_hash_for(payload),
                                                 "2026-01-01T00:00:00Z",
                                                 1};
    // Every record is stored at revision 1, so the one before it is removed first. This also works
    // for a key that holds nothing yet.
    ASSERT_TRUE(store.remove("account", key));
    ASSERT_TRUE(store.put(record));
  }
  // A valid stored request, in which each test changes one member. The document is base64 text
  // inside this JSON, and put encodes the JSON once more, so there are two layers.
  static ordered_json state_record(const std::string& document) {
    return {{"contractVersion", "zorva-product-conversation.v1"},
            {"conversationRef", "conv_1"},
            {"repositoryHandleId", "repo_1"},
            {"sourceCursor", 7},
            {"revision", 3},
            {"stateCiphertextBase64", base::base64_encode(document)},
            {"stateContentHash", cs::fingerprint(document)},
            {"draftFingerprint", kConversationStoreFp},
            {"planningEvidenceFingerprint", kConversationStoreFp},
            {"updatedAt", "2026-01-01T00:00:00Z"}};
  }
  // A valid binding with a local placement. The repository is named twice, at the top and inside
  // the placement, and a read refuses the binding if they differ.
  static ordered_json binding() {
    return {{"contractVersion", "zorva-product-conversation-binding.v1"},
            {"conversationRef", "conv_1"},
            {"sourceCursor", 7},
            {"conversationStateContentHash", kConversationStoreFp},
            {"draftFingerprint", kConversationStoreFp},
            {"planningEvidenceFingerprint", kConversationStoreFp},
            {"acceptanceEvidenceFingerprint", kConversationStoreFp},
            {"acceptedRevisionId", "rev:1"},
            {"planWorkspaceId", "pw_1"},
            {"directConversationId", "dc_1"},
            {"repositoryHandleId", "repo_1"},
            {"placement",
             {{"kind", "local"},
              {"deviceId", "dev_1"},
              {"repositoryHandleId", "repo_1"},
              {"localRuntimeReleaseId", "tazlet.local-driver.v1"}}},
            {"acceptedAt", "2026-01-02T00:00:00Z"}};
  }

  // Declared before store because the store's constructor arguments read its path; members are
  // built in declaration order.
  zorva_test::TempDir tmp;
  custodian::EncryptedStateCustodian store;
};

TEST_F(ConversationStoreReads, LoadTheStoredConversationRecord) {
  const std::string document = R"({"contractVersion":"zorva-product-conversation.v1"})";
  EXPECT_EQ(cs::load(store, "acct", "dev", "conv_1").error().text(), "custody_record_not_found");
  // The record stays in place for the first row of the table below.
  put(cs::state_key("acct", "dev", "conv_1"), state_record(document).dump());
  auto loaded = cs::load(store, "acct", "dev", "conv_1");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->revision, 3u);
  EXPECT_EQ(loaded->state_ciphertext_base64, base::base64_encode(document));
  // Another device's key holds nothing.
  EXPECT_EQ(cs::load(store, "acct", "dev2", "conv_1").error().text(), "custody_record_not_found");

  struct Case {
    const char* name;
    // Builds the text to store, or is null in the row that stores nothing and uses an invalid
    // reference instead.
    std::function<std::string()> payload;
    const char* reason;
  };
  // Each row starts from a valid record and breaks one rule. A valid record of another
  // conversation counts as changed; the other rows are invalid.
  const Case cases[] = {
      {"invalid reference", nullptr, "product_conversation_invalid"},
      {"extra key",
       [&] {
         auto r = state_record(document);
         r["extra"] = 1;
         return r.dump();
       },
       "product_conversation_invalid"},
      {"document hash differs",
       [&] {
         auto r = state_record(document);
         // A well-formed fingerprint, so it passes the check of its form and fails against the
         // hash of the document's bytes.
         r["stateContentHash"] = kConversationStoreFp;
         return r.dump();
       },
       "product_conversation_invalid"},
      {"padding missing",
       [&] {
         // The two bytes "ab" encode to "YWI=", which has a padding sign to lose; the row stores
         // "YWI" with the hash still right.
         auto r = state_record("ab");
         std::string b64 = r["stateCiphertextBase64"];
         r["stateCiphertextBase64"] = b64.substr(0, b64.find('='));
         return r.dump();
       },
       "product_conversation_invalid"},
      {"upper-case fingerprint",
       [&] {
         auto r = state_record(document);
         r["draftFingerprint"] = "sha256:" + std::string(64, 'A');
         return r.dump();
       },
       "product_conversation_invalid"},
      {"revision 0",
       [&] {
         auto r = state_record(document);
         r["revision"] = 0;
         return r.dump();
       },
       "product_conversation_invalid"},
      {"another conversation under the key",
       [&] {
         auto r = state_record(document);
         r["conversationRef"] = "conv_2";
         return r.dump();
       },
       "product_conversation_changed"},
  };
  for (const auto& c : cases) {
    if (c.payload) put(cs::state_key("acct", "dev", "conv_1"), c.payload());
    // The leading blank makes the reference invalid. A valid record lies under "conv_1" at that
    // point, and the reason is not "not found", so the reference itself is what is refused.
    const auto* ref = c.payload ? "conv_1" : " conv_1";
    auto got = cs::load(store, "acct", "dev", ref);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.reason) << c.name;
  }
}

TEST_F(ConversationStoreReads, LoadTheAcceptanceBinding) {
  const std::string key = cs::binding_key("acct", "dev", "conv_1");
  EXPECT_EQ(cs::load_acceptance(store, "acct", "dev", "conv_1").error().text(), "custody_record_not_found");
  put(key, binding().dump());
  auto got = cs::load_acceptance(store, "acct", "dev", "conv_1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->accepted_revision_id, "rev:1");
  EXPECT_EQ(got->accepted_at, "2026-01-02T00:00:00Z");
  using Placement = cs::ProductConversationAcceptancePlacement;
  // The kind is not a separate member here: a local placement is the Local alternative with its
  // device, repository and release.
  EXPECT_EQ(got->placement, (Placement{Placement::Local{"dev_1", "repo_1", "tazlet.local-driver.v1"}}));

  // The array forms read like the objects.
  ordered_json as_array = ordered_json::array();
  // Needs a name of its own: items() refers to the JSON it is called on, and a temporary in the
  // loop's header would be gone before the first turn.
  const ordered_json object_form = binding();
  // An array has no keys, so the values count by position. ordered_json keeps them in the order
  // binding() lists them, where plain json would sort them by key.
  for (const auto& [k, v] : object_form.items()) as_array.push_back(v);
  // Counted from 0, the placement is member 11, after repositoryHandleId and before acceptedAt.
  // Its array form starts with the kind.
  as_array[11] = ordered_json::array({"local", "dev_1", "repo_1", "tazlet.local-driver.v1"});
  put(key, as_array.dump());
  auto from_array = cs::load_acceptance(store, "acct", "dev", "conv_1");
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, *got);

  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    const char* reason;
  };
  // Each change is made to a fresh valid binding. The rows cover the binding's own members, the
  // placement's members and the agreement between the two; the release name is compared with its
  // case.
  const Case cases[] = {
      {"extra key", [](auto& b) { b["extra"] = true; }, "product_conversation_invalid"},
      {"other contract", [](auto& b) { b["contractVersion"] = "zorva-product-conversation-binding.v2"; },
       "product_conversation_invalid"},
      {"cursor 0", [](auto& b) { b["sourceCursor"] = 0; }, "product_conversation_invalid"},
      {"63-digit fingerprint", [](auto& b) { b["draftFingerprint"] = "sha256:" + std::string(63, 'a'); },
       "product_conversation_invalid"},
      {"placement names another repository", [](auto& b) { b["placement"]["repositoryHandleId"] = "repo_2"; },
       "product_conversation_invalid"},
      {"release in another case", [](auto& b) { b["placement"]["localRuntimeReleaseId"] = "Tazlet.local-driver.v1"; },
       "product_conversation_invalid"},
      {"placement with a foreign member", [](auto& b) { b["placement"]["managedWorkspaceBindingId"] = "x"; },
       "product_conversation_invalid"},
      {"another conversation under the key", [](auto& b) { b["conversationRef"] = "conv_2"; },
       "product_conversation_changed"},
  };
  for (const auto& c : cases) {
    auto b = binding();
    c.change(b);
    put(key, b.dump());
    auto refused = cs::load_acceptance(store, "acct", "dev", "conv_1");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.reason) << c.name;
  }
  // A cloud placement carries no repository to compare.
  auto cloud = binding();
  // Replaces the whole placement, because members of the local kind left in a cloud placement
  // would be foreign to it.
  cloud["placement"] = {
      {"kind", "managed_cloud"}, {"managedWorkspaceBindingId", "mw"}, {"resourceProfileReleaseId", "rp"}};
  put(key, cloud.dump());
  EXPECT_TRUE(cs::load_acceptance(store, "acct", "dev", "conv_1"));
}

TEST_F(ConversationStoreReads, EnumerateBindingsOfOneAccountAndDevice) {
  // Sets the device inside the placement as well, so that it matches the device whose key the
  // binding is stored under.
  const auto bound = [](const std::string& conversation, const std::string& device) {
    auto b = binding();
    b["conversationRef"] = conversation;
    b["placement"]["deviceId"] = device;
    return b;
  };
  const auto refs = [](const auto& bindings) {
    std::vector<std::string> out;
    for (const auto& b : bindings) out.push_back(b.conversation_ref);
    return out;
  };
  // No bindings at all is a successful empty list, unlike loading a single binding, which reports
  // that the record is missing.
  auto empty = cs::enumerate_acceptance_bindings(store, "acct", "dev", 4096);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  put(cs::binding_key("acct", "dev", "conv_a"), bound("conv_a", "dev").dump());
  put(cs::binding_key("acct", "dev", "conv_b"), bound("conv_b", "dev").dump());
  put(cs::binding_key("acct", "dev2", "conv_c"), bound("conv_c", "dev2").dump());
  // An archive record is not a current binding.
  put(cs::binding_archive_key("acct", "dev", "conv_a", "rev:0"), bound("conv_a", "dev").dump());

  auto mine = cs::enumerate_acceptance_bindings(store, "acct", "dev", 4096);
  ASSERT_TRUE(mine) << mine.error().text();
  // The bindings come back in the order of their keys. Keys end in a hash, so which conversation
  // comes first cannot be read off the names and is worked out from the keys.
  auto expected = std::vector<std::string>{"conv_a", "conv_b"};
  if (cs::binding_key("acct", "dev", "conv_b") < cs::binding_key("acct", "dev", "conv_a")) {
    std::swap(expected[0], expected[1]);
  }
  EXPECT_EQ(refs(*mine), expected);
  auto theirs = cs::enumerate_acceptance_bindings(store, "acct", "dev2", 4096);
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(refs(*theirs), std::vector<std::string>{"conv_c"});

  // Three binding keys in the namespace, whoever they belong to, exceed 2.
  EXPECT_EQ(cs::enumerate_acceptance_bindings(store, "acct", "dev", 2).error().text(), "product_conversation_invalid");
  // dev2 has a single binding, yet a limit of 2 refuses its listing too, because the limit applies
  // to the three keys before they are sorted by owner.
  EXPECT_EQ(cs::enumerate_acceptance_bindings(store, "acct", "dev2", 2).error().text(), "product_conversation_invalid");
  EXPECT_EQ(cs::enumerate_acceptance_bindings(store, "acct", " dev", 4096).error().text(),
            "product_conversation_invalid");

  // A corrupt binding of either device fails both listings.
  for (const auto& [key, conversation, device] :
       {std::tuple{cs::binding_key("acct", "dev", "conv_b"), "conv_b", "dev"},
        std::tuple{cs::binding_key("acct", "dev2", "conv_c"), "conv_c", "dev2"}}) {
    auto corrupt = bound(conversation, device);
    // A cursor of 0 breaks the binding's rules while its JSON and its record stay well formed.
    corrupt["sourceCursor"] = 0;
    put(key, corrupt.dump());
    for (const char* who : {"dev", "dev2"}) {
      auto listed = cs::enumerate_acceptance_bindings(store, "acct", who, 4096);
      ASSERT_FALSE(listed) << key << " " << who;
      EXPECT_EQ(listed.error().text(), "product_conversation_invalid");
    }
    // Puts the valid binding back, so that the second round has exactly one corrupt binding again,
    // this time the other device's.
    put(key, bound(conversation, device).dump());
  }
}

TEST(ConversationStoreWriting, EvidenceIsWrittenAsThePageFingerprintsIt) {
  // Numbers with a fraction or exponent are written the way JavaScript prints them: 1e20 in full
  // digits, from 1e21 with a signed exponent, 0.000001 plain and 1e-7 not. An integer within 64
  // bits keeps its digits, while the 24-digit one is rounded to a double. Keys are sorted ("Z",
  // "z", "é"), arrays keep their order, and "é" is written unescaped while the control character
  // stays escaped.
  const struct {
    const char* given;
    const char* written;
  } cases[] = {
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1.5e300", "1.5e+300"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.25e-5", "0.0000125"},
      {"-0.0", "0"},
      {"0.1", "0.1"},
      {"-2.50", "-2.5"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"18446744073709551615", "18446744073709551615"},  // an integer stays as written
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({ "b" : [true, null, "\u0001\u00e9"], "a" : {"z": 1, "\u00e9": 2, "Z": 3} })",
       R"({"a":{"Z":3,"z":1,"é":2},"b":[true,null,"\u0001é"]})"},
  };
  for (const auto& c : cases) {
    auto parsed = base::json::parse(c.given);
    ASSERT_TRUE(parsed) << c.given;
    // The result is optional, so comparing it with a filled optional also fails when nothing was
    // written.
    EXPECT_EQ(cs::canonical_json(*parsed), std::optional<std::string>(c.written)) << c.given;
  }
}

TEST(ConversationStoreWriting, TheBindingWriterAndTheRequestReader) {
  using Placement = cs::ProductConversationAcceptancePlacement;
  // The members are deliberately out of the writer's order, with the placement first and its kind
  // second, so the text written below shows that the order comes from the writer and not from the
  // input.
  const std::string request_text =
      R"({"placement":{"repositoryHandleId":"repo_1","kind":"local","deviceId":"dev","localRuntimeReleaseId":"tazlet.local-driver.v1"},)"
      R"("contractVersion":"zorva-product-conversation-binding.v1","conversationRef":"conv_1","sourceCursor":7,)"
      R"("conversationStateContentHash":")" +
      kConversationStoreFp + R"(","draftFingerprint":")" + kConversationStoreFp +
      R"(","planningEvidenceFingerprint":")" + kConversationStoreFp + R"(","acceptanceEvidenceFingerprint":")" +
      kConversationStoreFp +
      R"(","acceptedRevisionId":"rev:1","planWorkspaceId":"pw_1","directConversationId":"dc_1",)"
      R"("repositoryHandleId":"repo_1","acceptedAt":"2026-01-02T00:00:00Z","expectedPreviousAcceptedRevisionId":null})";
  auto request = base::json::read_text<cs::ProductConversationAcceptanceBindRequest>(request_text);
  ASSERT_TRUE(request) << request.error();
  // An explicit null reads as no expected revision.
  EXPECT_FALSE(request->expected_previous_accepted_revision_id);
  EXPECT_TRUE(cs::validate_binding_request(*request));
  // The binding takes over the request's members except the expected previous revision, which the
  // written text below does not contain.
  const auto binding = cs::binding_from_request(*request);
  const std::string written = cs::write_binding(binding);
  EXPECT_EQ(
      written,
      R"({"contractVersion":"zorva-product-conversation-binding.v1","conversationRef":"conv_1","sourceCursor":7,)"
      R"("conversationStateContentHash":")" +
          kConversationStoreFp + R"(","draftFingerprint":")" + kConversationStoreFp +
          R"(","planningEvidenceFingerprint":")" + kConversationStoreFp + R"(","acceptanceEvidenceFingerprint":")" +
          kConversationStoreFp +
          R"(","acceptedRevisionId":"rev:1","planWorkspaceId":"pw_1","directConversationId":"dc_1",)"
          R"("repositoryHandleId":"repo_1","placement":{"kind":"local","deviceId":"dev","repositoryHandleId":"repo_1",)"
          R"("localRuntimeReleaseId":"tazlet.local-driver.v1"},"acceptedAt":"2026-01-02T00:00:00Z"})");
  // Reading the written text back must give an equal binding, so the reader and the writer agree
  // on every member.
  EXPECT_EQ(base::json::read_text<cs::ProductConversationAcceptanceBinding>(written).value(), binding);
  auto cloud = binding;
  cloud.placement = Placement{Placement::ManagedCloud{"mw", "rp"}};
  // Only the placement's part of the text is searched for, in its exact order, with the kind
  // first.
  EXPECT_NE(
      cs::write_binding(cloud).find(
          R"("placement":{"kind":"managed_cloud","managedWorkspaceBindingId":"mw","resourceProfileReleaseId":"rp"})"),
      std::string::npos);
  // Equality covers every member, the time of acceptance too.
  auto later = binding;
  later.accepted_at = "2026-01-03T00:00:00Z";
  EXPECT_NE(later, binding);

  // The request's own rules.
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    // Whether reading succeeds at all. Unknown keys and wrong types fail there; a wrong value in a
    // right type reads and is left to validate_binding_request.
    bool reads;
  } cases[] = {
      {"expected revision given as a number", [](auto& r) { r["expectedPreviousAcceptedRevisionId"] = 5; }, false},
      {"extra key", [](auto& r) { r["extra"] = 1; }, false},
      {"expected revision with a leading blank", [](auto& r) { r["expectedPreviousAcceptedRevisionId"] = " rev"; },
       true},
      {"other contract", [](auto& r) { r["contractVersion"] = "zorva-product-conversation-binding.v2"; }, true},
      {"upper-case prefix", [](auto& r) { r["draftFingerprint"] = "SHA256:" + std::string(64, 'a'); }, true},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each row, so that one row's change does not carry over to the next. Plain
    // json sorts the keys, which the reader does not mind.
    auto changed = nlohmann::json::parse(request_text);
    c.change(changed);
    auto read = base::json::read_text<cs::ProductConversationAcceptanceBindRequest>(changed.dump());
    ASSERT_EQ(static_cast<bool>(read), c.reads) << c.name;
    if (read) {
      // The request can be read, so this is where the blank, the contract and the prefix in the
      // wrong case have to be caught.
      EXPECT_EQ(cs::validate_binding_request(*read).error().text(), "product_conversation_invalid") << c.name;
    }
  }
}

}  // namespace
