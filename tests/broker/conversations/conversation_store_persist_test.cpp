// The conversation store's writers over a real custodian: the record every
// writer builds, persist with its forward-only rules, the catalog, and the
// settled-reply index that each persist and load refreshes.

#include "broker/conversations/conversation_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/file_root_secret_store.hpp"
#include "harness/harness_client.hpp"

namespace {

namespace cs = broker::conversation_store;
namespace custodian = broker::custodian;
using nlohmann::ordered_json;

// A well-formed fingerprint is "sha256:" and 64 lower-case hex digits. This one belongs to no
// document here, so it fills the draft and planning fields and also serves as a hash that does not
// match.
const std::string kConversationStorePersistFp = "sha256:" + std::string(64, 'a');

// One settled turn for a test document. When host is set it becomes the turn's hostTurnId, and the
// index then files the reply under that reference instead of id.
struct Turn {
  std::string id;
  std::string role = "assistant";
  std::string body;
  std::optional<std::string> host = std::nullopt;
};

// The contentHash is computed from the body, so a turn built here is consistent by default; tests
// that want a wrong hash overwrite it afterwards. It is written as bare hex digits, without the
// "sha256:" that request fingerprints carry.
ordered_json turn_json(const Turn& t) {
  ordered_json j = {{"turnId", t.id}, {"role", t.role}, {"body", t.body}, {"contentHash", base::sha256_hex(t.body)}};
  // Without a host reference the key is left out altogether, not written as null.
  if (t.host) j["hostTurnId"] = *t.host;
  return j;
}

// The array content (between its brackets) of the given turns.
std::string turns_text(const std::vector<Turn>& turns) {
  std::string out;
  for (const auto& t : turns) {
    // The comma goes before every turn but the first, so no turns give an empty string and the
    // document gets "settledTurns":[].
    if (!out.empty()) out.push_back(',');
    out += turn_json(t).dump();
  }
  return out;
}

// Pastes turns_content in as raw text, so a caller can also build broken arrays: "[1]" gives
// "settledTurns":[[1]]. The revision here is the one in the document's header; the request carries
// its own, and the two can differ.
std::string conversation_store_persist_document(std::uint64_t revision, const std::string& turns_content) {
  return R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"conv_1",)"
         R"("repositoryHandleId":"repo_1","revision":)" +
         std::to_string(revision) + R"(,"draft":{"title":"x"},"settledTurns":[)" + turns_content + "]}";
}

// The base64 text and the state hash both come from doc, so the request is consistent whatever doc
// holds, even malformed JSON. The cursor defaults to 1 because persist refuses 0.
cs::ProductConversationPersistRequest request_for(const std::string& doc, std::uint64_t revision,
                                                  std::uint64_t cursor = 1) {
  // The fields are filled by position, and cursor comes before revision, the reverse of the
  // parameters. Both are 64-bit integers, so swapping them would still compile.
  return {"zorva-product-conversation.v1",
          "conv_1",
          "repo_1",
          cursor,
          revision,
          base::base64_encode(doc),
          cs::fingerprint(doc),
          kConversationStorePersistFp,
          kConversationStorePersistFp,
          "2026-01-01T00:00:00Z"};
}

// The range is half open: replies(0, 40) gives t0 to t39. The body "reply 39" belongs to t39,
// which lets a test check an excerpt by number.
std::vector<Turn> replies(int from, int to) {
  std::vector<Turn> out;
  for (int i = from; i < to; ++i) out.push_back({"t" + std::to_string(i), "assistant", "reply " + std::to_string(i)});
  return out;
}

// Gives each test an empty custodian in its own temporary directory. State and secrets lie in two
// subdirectories, and a test that reopens the store must name the same owner and the same two
// paths.
class ConversationStoreWrites : public ::testing::Test {
 protected:
  ConversationStoreWrites()
      : store("test-owner", tmp.path() / "state",
              std::make_unique<zorva_test::FileRootSecretStore>(tmp.path() / "secrets")) {}

  // Returns a copy of the index entry, made while the locked handle is still in scope, so a test
  // can keep it across later writes and removals. Empty means that the index holds nothing for the
  // conversation.
  std::optional<cs::ResponseEntry> entry(const std::string& conversation = "conv_1") {
    auto index = store.response_index().lock();
    const auto* found = index->find({"acct", "dev", conversation});
    if (!found) return std::nullopt;
    return *found;
  }
  // Turns the result into text, "ok" or the error's reason, so that table rows can state success
  // and refusal in one column.
  std::string persisted(const cs::ProductConversationPersistRequest& request) {
    auto r = cs::persist(store, "acct", "dev", request);
    return r ? "ok" : std::string(r.error().text());
  }
  // Copies the index's deque into a vector, the type that names() returns, so the two can be
  // compared directly.
  static std::vector<std::string> refs(const std::deque<std::string>& q) { return {q.begin(), q.end()}; }
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("t" + std::to_string(i));
    return out;
  }

  // Must stay declared before store: members are built in declaration order, and the store's
  // constructor arguments read tmp.path(). Destruction runs the other way, so the store goes
  // before its directory.
  zorva_test::TempDir tmp;
  custodian::EncryptedStateCustodian store;
};

// The expected key hashes 37 bytes: four 8-byte big-endian lengths (32) and the five letters of
// "a", "bc", "d" and "e". The count is given because the text contains zero bytes, and the
// literals are split so that "\x01" does not swallow a following hex letter such as "a".
TEST_F(ConversationStoreWrites, WritersBuildTheDocumentedRecords) {
  // Catalog keys frame each of the four texts by its length.
  EXPECT_EQ(cs::catalog_key("a", "bc", "d", "e"),
            "product-conversation-catalog:" + base::sha256_hex(std::string("\0\0\0\0\0\0\0\x01"
                                                                           "a\0\0\0\0\0\0\0\x02"
                                                                           "bc"
                                                                           "\0\0\0\0\0\0\0\x01"
                                                                           "d\0\0\0\0\0\0\0\x01"
                                                                           "e",
                                                                           37)));
  // Both sides join to "abcde"; the length before each text is what keeps the two keys apart.
  EXPECT_NE(cs::catalog_key("ab", "c", "d", "e"), cs::catalog_key("a", "bc", "d", "e"));

  // The stored state record is the request's compact JSON in the documented
  // key order, byte for byte what the seed fixture stores for that text.
  const std::string doc = conversation_store_persist_document(1, turns_text(replies(0, 1)));
  // Revision 3 and cursor 7 differ from each other and from the document's own revision 1, so a
  // mixed-up field would show in the expected JSON.
  const auto request = request_for(doc, 3, 7);
  ASSERT_EQ(persisted(request), "ok");
  const std::string expected_json =
      R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"conv_1","repositoryHandleId":"repo_1",)"
      R"("sourceCursor":7,"revision":3,"stateCiphertextBase64":")" +
      base::base64_encode(doc) + R"(","stateContentHash":")" + cs::fingerprint(doc) + R"(","draftFingerprint":")" +
      kConversationStorePersistFp + R"(","planningEvidenceFingerprint":")" + kConversationStorePersistFp +
      R"(","updatedAt":"2026-01-01T00:00:00Z"})";
  const auto key = cs::state_key("acct", "dev", "conv_1");
  const auto stored = store.get("account", key);
  ASSERT_TRUE(stored);
  // Compares the whole record, including revision 3 and the request's updatedAt, which the record
  // repeats outside its JSON.
  EXPECT_EQ(*stored, cs::record_for_json(key, 3, "2026-01-01T00:00:00Z", expected_json));
  // record_for_json belongs to the code under test, so the record's main fields are also checked
  // without it. What get returns here is the plain base64 of the JSON, and the hash covers the
  // JSON bytes before encoding.
  EXPECT_EQ(stored->ciphertext_base64, base::base64_encode(expected_json));
  EXPECT_EQ(stored->content_hash, cs::fingerprint(expected_json));
  EXPECT_EQ(stored->contract_version, "zorva-local.store.v1");

  // The catalog the same way.
  const cs::ProductConversationCatalogRequest where{"pw_1", "repo_1"};
  // The time is in milliseconds: 1767225600123 is 2026-01-01T00:00:00.123Z. The entry keeps the
  // number, while the record's timestamp is the text form with its milliseconds.
  auto catalog = cs::create_catalog_conversation(store, "acct", "dev", where, 1767225600123);
  ASSERT_TRUE(catalog) << catalog.error().text();
  const std::string catalog_json =
      R"({"contractVersion":"zorva-product-conversation-catalog.v1","planWorkspaceRef":"pw_1",)"
      R"("repositoryHandleId":"repo_1","revision":1,"conversations":[{"conversationRef":")" +
      catalog->conversations[0].conversationRef + R"(","title":"Chat 2","createdAt":1767225600123}]})";
  // The first conversation created is titled "Chat 2" and brings the catalog to revision 1. Its
  // reference is generated, so the expected JSON above takes it from the result.
  const auto catalog_key = cs::catalog_key("acct", "dev", "pw_1", "repo_1");
  EXPECT_EQ(*store.get("account", catalog_key),
            cs::record_for_json(catalog_key, 1, "2026-01-01T00:00:00.123Z", catalog_json));
}

TEST_F(ConversationStoreWrites, PersistMovesOnlyForward) {
  // One document serves all rows. Its header stays at revision 1 while the requests' revisions
  // move, because persist judges the request's numbers and does not refuse over the header.
  const std::string doc = conversation_store_persist_document(1, "");
  EXPECT_EQ(cs::load(store, "acct", "dev", "conv_1").error().text(), "custody_record_not_found");
  ASSERT_EQ(persisted(request_for(doc, 2, 3)), "ok");

  // Revision 2 and cursor 3 equal the stored ones; just the time differs, which is enough to make
  // it other content and not a replay.
  auto changed_content = request_for(doc, 2, 3);
  changed_content.updated_at = "2026-01-02T00:00:00Z";
  auto other_repository = request_for(doc, 9, 3);
  other_repository.repository_handle_id = "repo_2";
  auto upper = request_for(doc, 9, 3);
  // This also turns the prefix into "SHA256:", so the next line restores its seven characters and
  // leaves the case of the hex digits as the one fault.
  for (auto& c : upper.state_content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.state_content_hash.replace(0, 7, "sha256:");
  auto wrong_hash = request_for(doc, 9, 3);
  wrong_hash.state_content_hash = kConversationStorePersistFp;
  // The document has 161 bytes, two more than a multiple of three, so its base64 ends in one "="
  // that can be removed. If its length became a multiple of three, the request would stay valid
  // and the row would test nothing.
  auto no_padding = request_for(doc, 9, 3);
  while (no_padding.state_ciphertext_base64.back() == '=') no_padding.state_ciphertext_base64.pop_back();
  auto bad_time = request_for(doc, 9, 3);
  bad_time.updated_at = "yesterday";
  // The request itself is valid; the fault is the device name "dev\n" that it is sent with after
  // the table.
  auto bad_account = request_for(doc, 9, 3);

  // The rows run in order against one conversation, stored at revision 2 and cursor 3. Most
  // invalid rows use revision 9, so a refusal there cannot come from a revision that is too low.
  // The accepted revision 5 sets up the last row, where 4 is refused although its cursor 9 is
  // ahead.
  const struct {
    const char* name;
    cs::ProductConversationPersistRequest request;
    const char* outcome;
  } rows[] = {
      {"identical replay", request_for(doc, 2, 3), "ok"},
      {"same revision, other content", changed_content, "product_conversation_changed"},
      {"lower revision", request_for(doc, 1, 3), "product_conversation_changed"},
      {"lower cursor", request_for(doc, 3, 2), "product_conversation_changed"},
      {"other repository", other_repository, "product_conversation_changed"},
      {"upper-case hash", upper, "product_conversation_invalid"},
      {"hash of other bytes", wrong_hash, "product_conversation_invalid"},
      {"padding missing", no_padding, "product_conversation_invalid"},
      {"revision 0", request_for(doc, 0, 3), "product_conversation_invalid"},
      {"cursor 0", request_for(doc, 9, 0), "product_conversation_invalid"},
      {"updatedAt not RFC 3339", bad_time, "custody_invalid_record"},
      {"revision 5 after 2, equal cursor", request_for(doc, 5, 3), "ok"},
      {"then revision 4", request_for(doc, 4, 9), "product_conversation_changed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(persisted(row.request), row.outcome) << row.name;
  }
  auto loaded = cs::load(store, "acct", "dev", "conv_1");
  ASSERT_TRUE(loaded);
  // The refused rows must have left no trace: neither the revision 9 requests nor the later
  // revision 4 with cursor 9 may show up in what is loaded.
  EXPECT_EQ(*loaded, request_for(doc, 5, 3)) << "the last accepted request, unchanged";
  EXPECT_EQ(cs::persist(store, "acct", "dev\n", bad_account).error().text(), "product_conversation_invalid");
  EXPECT_EQ(cs::load(store, "acct", "dev2", "conv_1").error().text(), "custody_record_not_found");
}

TEST_F(ConversationStoreWrites, RecordsPutBehindTheStoreAreCheckedAsStored) {
  // After a persist the store knows what it wrote; a record that anyone else
  // then puts under the same key must be judged by what it holds. Each row
  // persists revision 2 (cursor 3) of its own conversation, puts the row's
  // record, then persists revision 4 (cursor 3).
  const std::string doc = conversation_store_persist_document(1, "");
  const auto stray_bits = [](std::string text) {
    // The payloads below need two "=": the last digit then has four bits
    // that carry nothing, and setting one keeps the same payload.
    EXPECT_TRUE(text.ends_with("==")) << text;
    // The third character from the end is the last digit before "==". For example "QQ==" becomes
    // "QR==": both decode to the byte "A", but just the first is what an encoder writes.
    char& last = text[text.size() - 3];
    last = static_cast<char>(last + 1);  // A, Q, g, w (no bits set) become B, R, h, x
    return text;
  };
  const struct {
    const char* name;
    // The revision of the record around the JSON, not the one inside it, which stays 2. The row
    // "revision ahead" shows that the outer one counts: 5 refuses the next revision 4 although the
    // JSON still says 2.
    std::uint64_t revision;
    // Edits a copy of the first request before it is stored behind the store's back. The lambdas
    // capture nothing, which lets them convert to this plain function pointer.
    void (*change)(cs::ProductConversationPersistRequest&);
    bool stray;           // the same payload in a non-canonical base64 text
    const char* payload;  // other JSON instead of the request
    const char* outcome;
  } rows[] = {
      {"the same payload again", 3, [](auto&) {}, false, nullptr, "ok"},
      {"other repository", 3, [](auto& r) { r.repository_handle_id = "repo_2"; }, false, nullptr,
       "product_conversation_changed"},
      {"other conversation", 3, [](auto& r) { r.conversation_ref = "conv_other"; }, false, nullptr,
       "product_conversation_changed"},
      {"cursor ahead", 3, [](auto& r) { r.source_cursor = 9; }, false, nullptr, "product_conversation_changed"},
      {"revision ahead", 5, [](auto&) {}, false, nullptr, "product_conversation_changed"},
      {"same payload, stray base64 bits", 3, [](auto&) {}, true, nullptr, "product_conversation_invalid"},
      {"not a stored request", 3, [](auto&) {}, false, R"({"contractVersion":"x"})", "product_conversation_invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A conversation name that makes the request's JSON need two "=".
    auto first = request_for(doc, 2, 3);
    // Each row gets a conversation of its own, so an earlier row's record cannot decide a later
    // row's outcome.
    first.conversation_ref = std::string("conv_") + row.name;
    // A length one above a multiple of three encodes with "==". Each "x" adds one byte, so at most
    // two are needed: a remainder of 2 goes to 0 and then to 1.
    for (std::replace(first.conversation_ref.begin(), first.conversation_ref.end(), ' ', '_');
         base::json::to_json(first).size() % 3 != 1;)
      first.conversation_ref += "x";
    ASSERT_EQ(persisted(first), "ok");

    auto stored = first;
    row.change(stored);
    const std::string json = row.payload ? std::string(row.payload) : base::json::to_json(stored);
    // The key comes from the first request, not from the changed one, so the row that renames the
    // conversation still lands under the key that the next persist reads.
    const auto key = cs::state_key("acct", "dev", first.conversation_ref);
    auto record = cs::record_for_json(key, row.revision, "2026-01-02T00:00:00Z", json);
    // The content hash is left alone and still fits the decoded bytes, so the unusual base64
    // spelling is the one thing wrong with the record.
    if (row.stray) record.ciphertext_base64 = stray_bits(record.ciphertext_base64);
    // The custodian accepts each of these records, so the refusals that follow come from persist.
    ASSERT_TRUE(store.put(record));

    auto next = first;
    // Revision 4 with an unchanged cursor would be accepted after the first request; whatever
    // refuses it must come from the record put in between.
    next.revision = 4;
    EXPECT_EQ(persisted(next), row.outcome);
    if (std::string_view(row.outcome) != "ok") {
      EXPECT_EQ(*store.get("account", key), record) << "left as it was";
    }
  }

  // A store reopened over the same files (a restart) knows nothing yet and
  // reads what is on disk.
  ASSERT_EQ(persisted(request_for(doc, 2, 3)), "ok");
  // Same owner, state directory and secrets directory as the fixture's store, which is what lets
  // it read the records already written.
  custodian::EncryptedStateCustodian reopened(
      "test-owner", tmp.path() / "state", std::make_unique<zorva_test::FileRootSecretStore>(tmp.path() / "secrets"));
  auto on_reopened = [&](const cs::ProductConversationPersistRequest& r) {
    auto done = cs::persist(reopened, "acct", "dev", r);
    return done ? "ok" : std::string(done.error().text());
  };
  // The revision moves forward, but cursor 2 is below the stored 3, which a store without memory
  // of the write must find out from the record.
  EXPECT_EQ(on_reopened(request_for(doc, 3, 2)), "product_conversation_changed");
  EXPECT_EQ(on_reopened(request_for(doc, 2, 3)), "ok") << "identical replay";
  EXPECT_EQ(on_reopened(request_for(doc, 3, 3)), "ok");
  // After revision 3 was accepted with cursor 3, a cursor of 2 is refused again, this time by a
  // store that made the last write itself.
  EXPECT_EQ(on_reopened(request_for(doc, 4, 2)), "product_conversation_changed");

  // Each row on a store that has just been opened, so that nothing is known
  // of the stored revision 3 but what a read finds: a request that does not
  // move the revision forward is refused and stores nothing.
  auto same_revision = request_for(doc, 3, 3);
  same_revision.updated_at = "2026-01-03T00:00:00Z";
  const auto key = cs::state_key("acct", "dev", "conv_1");
  // Kept whole, so that the comparison below would also notice a changed timestamp or hash in the
  // record.
  const auto before = reopened.get("account", key);
  ASSERT_TRUE(before);
  for (const auto& [name, request] : {std::pair{"same revision, other content", same_revision},
                                      std::pair{"older revision", request_for(doc, 2, 3)}}) {
    // Built inside the loop: with one store for both rows, the second could be answered from what
    // the first had read.
    custodian::EncryptedStateCustodian fresh("test-owner", tmp.path() / "state",
                                             std::make_unique<zorva_test::FileRootSecretStore>(tmp.path() / "secrets"));
    auto done = cs::persist(fresh, "acct", "dev", request);
    EXPECT_EQ(done ? "ok" : std::string(done.error().text()), "product_conversation_changed") << name;
    EXPECT_EQ(*fresh.get("account", key), *before) << name;
  }
}

TEST_F(ConversationStoreWrites, CatalogGrowsToChatNineThenRefuses) {
  const cs::ProductConversationCatalogRequest where{"pw_1", "repo_1"};
  auto fresh = cs::load_catalog(store, "acct", "dev", where);
  ASSERT_TRUE(fresh);
  // A catalog that was never written loads as an empty one at revision 0, not as an error. Loading
  // does not create the record either, as the next check shows.
  EXPECT_EQ(*fresh, (cs::ProductConversationCatalog{"zorva-product-conversation-catalog.v1", "pw_1", "repo_1", 0, {}}));
  EXPECT_EQ(store.get("account", cs::catalog_key("acct", "dev", "pw_1", "repo_1")).error(),
            custodian::CustodyError::RecordNotFound);
  // Titles start at 2 and the revision at 1: i = 0 gives revision 1 and "Chat 2", i = 7 gives
  // revision 8 and "Chat 9".
  for (int i = 0; i < 8; ++i) {
    auto created = cs::create_catalog_conversation(store, "acct", "dev", where, 1000 + i);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->revision, static_cast<std::uint64_t>(i + 1));
    const auto& last = created->conversations.back();
    EXPECT_EQ(last.title, "Chat " + std::to_string(i + 2));
    EXPECT_EQ(last.createdAt, 1000 + i);
    // The 42 characters are the ten of "plan-chat-" and 32 generated ones.
    EXPECT_EQ(last.conversationRef.size(), 42u);
    EXPECT_TRUE(last.conversationRef.starts_with("plan-chat-"));
  }
  const auto before = *cs::load_catalog(store, "acct", "dev", where);
  // A ninth conversation would be "Chat 10". It is refused and the catalog stays at its eight
  // entries and revision 8.
  EXPECT_EQ(cs::create_catalog_conversation(store, "acct", "dev", where, 2000).error().text(),
            "product_conversation_invalid");
  EXPECT_EQ(*cs::load_catalog(store, "acct", "dev", where), before);
  EXPECT_EQ(cs::load_catalog(store, "acct", "dev", {"pw_1", "repo_2"})->revision, 0u) << "per repository";

  // Stored catalogs that break the rules are refused.
  auto put = [&](const cs::ProductConversationCatalog& c) {
    // The key is fixed to pw_x and repo_x whatever the catalog says inside, which is how a catalog
    // naming pw_y comes to lie under another workspace's key.
    const auto key = cs::catalog_key("acct", "dev", "pw_x", "repo_x");
    // Each row is stored at record revision 1, so the previous row's record is removed first.
    // Removing a key that does not exist also succeeds, as the first row needs.
    ASSERT_TRUE(store.remove("account", key));
    ASSERT_TRUE(store.put(*cs::record_for_payload(key, 1, "2026-01-01T00:00:00Z", c)));
  };
  const cs::ProductConversationCatalogEntry a{"plan-chat-a", "Chat 2", 5};
  // Valid as the second entry, after a. Alone it breaks the sequence, since the first title must
  // be "Chat 2".
  const cs::ProductConversationCatalogEntry b{"plan-chat-b", "Chat 3", 6};
  // In each row the catalog's revision equals its number of entries, so the fault in the row's
  // name is what gets it refused. A wrong workspace inside counts as changed, the other faults as
  // invalid.
  const struct {
    const char* name;
    cs::ProductConversationCatalog catalog;
    const char* reason;
  } rows[] = {
      {"titles out of sequence",
       {"zorva-product-conversation-catalog.v1", "pw_x", "repo_x", 1, {b}},
       "product_conversation_invalid"},
      {"createdAt 0",
       {"zorva-product-conversation-catalog.v1", "pw_x", "repo_x", 1, {{"plan-chat-a", "Chat 2", 0}}},
       "product_conversation_invalid"},
      {"repeated reference",
       {"zorva-product-conversation-catalog.v1", "pw_x", "repo_x", 2, {a, {"plan-chat-a", "Chat 3", 6}}},
       "product_conversation_invalid"},
      {"other contract",
       {"zorva-product-conversation-catalog.v2", "pw_x", "repo_x", 1, {a}},
       "product_conversation_invalid"},
      {"other plan workspace inside",
       {"zorva-product-conversation-catalog.v1", "pw_y", "repo_x", 2, {a, b}},
       "product_conversation_changed"},
  };
  for (const auto& row : rows) {
    put(row.catalog);
    auto loaded = cs::load_catalog(store, "acct", "dev", {"pw_x", "repo_x"});
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error().text(), row.reason) << row.name;
  }
}

TEST(ConversationResponseLayout, DigestsCoverTheTopLevelArrayOnly) {
  // The array starts across a chunk boundary and spans several chunks.
  const std::string padding(4090, 'p');
  // A bracket inside a string, a nested array and escaped quotes would each mislead a scan that
  // merely counts brackets. With the 9,000 blanks the content has 9,031 bytes.
  const std::string content = R"({"a":"]"},[1,2],"x\"y")" + std::string(9000, ' ') + R"(,{"b":[]})";
  const std::string doc = R"({"pad":")" + padding + R"(","nested":{"settledTurns":[9]},"settledTurns":[)" + content +
                          R"(],"tail":"settledTurns"})";
  // The lengths cover an empty prefix, one inside the first object, one among the blanks, the
  // whole content and one past its end.
  for (const std::size_t p : {std::size_t{0}, std::size_t{5}, std::size_t{4200}, content.size(), content.size() + 10}) {
    const auto layout = cs::response_layout(doc, p);
    ASSERT_TRUE(layout.found);
    // start and end mark the bytes between the brackets, and the nested "settledTurns":[9] earlier
    // in the document must not be taken for the array.
    EXPECT_EQ(doc.substr(layout.start, layout.end - layout.start), content);
    EXPECT_EQ(layout.document_hash, cs::fingerprint(doc));
    EXPECT_EQ(layout.array_digest, base::sha256(content));
    // A prefix length beyond the content is cut to it: 9,041 gives the digest of all 9,031 bytes.
    EXPECT_EQ(layout.prefix_digest, base::sha256(content.substr(0, std::min(p, content.size())))) << p;
  }
  const struct {
    const char* name;
    std::string doc;
  } not_found[] = {
      {"twice", R"({"settledTurns":[],"settledTurns":[]})"},
      {"escaped key twice", R"({"settledTurns":[],"settled\u0054urns":[]})"},
      {"nested only", R"({"x":{"settledTurns":[]}})"},
      {"absent", R"({"turns":[]})"},
      {"value, not key", R"({"k":"settledTurns","v":[]})"},
      {"unterminated", R"({"settledTurns":[])"},
      {"open string", R"({"settledTurns":[]," )"},
  };
  for (const auto& row : not_found) EXPECT_FALSE(cs::response_layout(row.doc, 0).found) << row.name;
}

TEST_F(ConversationStoreWrites, ProjectionKeepsTheNewestRepliesWithExcerpts) {
  const auto projected = [&](std::vector<Turn> turns) {
    // The revision goes into both the document's header and the request. They must agree, because
    // a differing header leaves the entry incomplete.
    static std::uint64_t revision = 0;
    ++revision;
    EXPECT_EQ(persisted(request_for(conversation_store_persist_document(revision, turns_text(turns)), revision)), "ok");
    // A fresh conversation each time: delete empties the index.
    auto e = entry();
    EXPECT_TRUE(store.remove("account", cs::state_key("acct", "dev", "conv_1")));
    // A missing entry becomes an empty default one, so a missing projection shows up in the
    // caller's checks.
    return e.value_or(cs::ResponseEntry{});
  };

  // The newest 32 of the 40, t8 to t39, are selected and have items with excerpts. The eight older
  // ones are kept as bare references.
  auto forty = projected(replies(0, 40));
  EXPECT_TRUE(forty.complete);
  EXPECT_EQ(refs(forty.selected), names(8, 40));
  EXPECT_EQ(refs(forty.historical), names(0, 8));
  EXPECT_EQ(forty.items.size(), 32u);
  EXPECT_EQ(*forty.items.at("t39").excerpt, "reply 39");
  EXPECT_EQ(forty.items.at("t39").turn_id, "t39");

  // Both lists hold 32 references, 64 together: t38 to t69 are selected, t6 to t37 are historical,
  // and t0 to t5 drop out.
  auto seventy = projected(replies(0, 70));
  EXPECT_EQ(refs(seventy.selected), names(38, 70));
  EXPECT_EQ(refs(seventy.historical), names(6, 38)) << "the 6 oldest forgotten";
  EXPECT_EQ(seventy.historical_index.size(), 32u);

  // Host references, repeats, other roles and blank bodies.
  auto mixed = projected({{"t1", "assistant", "one", "host_a"},
                          {"t2", "user", "not a reply"},
                          {"t3", "assistant", " \n\u3000 "},
                          {"t4", "assistant", "two"},
                          {"t5", "assistant", "one again", "host_a"}});
  // t1 and t5 share host_a, so they make one reply that takes the later place and text. The user's
  // turn is skipped, and so is t3, whose ideographic space U+3000 counts as blank.
  EXPECT_EQ(refs(mixed.selected), (std::vector<std::string>{"t4", "host_a"}));
  EXPECT_EQ(*mixed.items.at("host_a").excerpt, "one again");
  // The item is filed under the host reference, while turn_id still names the turn that supplied
  // the text.
  EXPECT_EQ(mixed.items.at("host_a").turn_id, "t5");

  // Excerpts: 8,192 bytes stay whole; longer bodies are cut at a character
  // boundary and marked.
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\u20AC";  // 9,000 bytes
  auto long_bodies = projected({{"t1", "assistant", std::string(8192, 'x')}, {"t2", "assistant", euros}});
  EXPECT_EQ(*long_bodies.items.at("t1").excerpt, std::string(8192, 'x'));
  // A euro sign takes 3 bytes, so 2,730 of them (8,190 bytes) fit into 8,192 and the next would be
  // split. The ellipsis is added after the cut and is not counted: the excerpt has 8,193 bytes.
  EXPECT_EQ(*long_bodies.items.at("t2").excerpt, euros.substr(0, 8190) + "\u2026");

  // A bad turn drops the recent replies, keeps older references, and leaves
  // the entry incomplete; the store itself succeeds.
  std::vector<Turn> bad = replies(0, 34);
  // The body is one byte longer than 262,144, and its hash is correct, so the length is what makes
  // this turn bad.
  bad.push_back({"t34", "assistant", std::string(262145, 'y')});
  auto rejected = projected(bad);
  EXPECT_FALSE(rejected.complete);
  EXPECT_TRUE(rejected.selected.empty());
  EXPECT_TRUE(rejected.items.empty());
  // When t34 arrives, t2 to t33 are the 32 recent replies and t0 and t1 have already become
  // historical. The recent ones are dropped and do not move to the older list.
  EXPECT_EQ(refs(rejected.historical), names(0, 2));
}

TEST_F(ConversationStoreWrites, MalformedDocumentsStillStoreWithAnEmptyProjection) {
  const auto good = turn_json({"t1", "assistant", "hi"}).dump();
  // Ends in a comma so that each row can append its own keys. Its revision 1 matches the requests
  // below, so the header is not what spoils these rows.
  const std::string header = R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"conv_1",)"
                             R"("repositoryHandleId":"repo_1","revision":1,)";
  ordered_json bad_hash = turn_json({"t1", "assistant", "hi"});
  // Has the right form, 64 hex digits, but is not the hash of "hi".
  bad_hash["contentHash"] = std::string(64, '0');
  const struct {
    const char* name;
    std::string doc;
  } rows[] = {
      {"duplicate settledTurns", header + R"("settledTurns":[)" + good + R"(],"settledTurns":[]})"},
      {"no settledTurns", header + R"("turns":[)" + good + "]}"},
      {"nested settledTurns", header + R"("inner":{"settledTurns":[)" + good + "]}}"},
      {"other revision in the header", conversation_store_persist_document(2, good)},
      {"header key missing",
       R"({"conversationRef":"conv_1","repositoryHandleId":"repo_1","revision":1,"settledTurns":[)" + good + "]}"},
      {"reply hash differs", conversation_store_persist_document(1, bad_hash.dump())},
      {"stray bytes between turns", conversation_store_persist_document(1, good + " x " + good)},
      {"turn not an object", conversation_store_persist_document(1, "[1]")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the record and its index entry, so every row can use revision 1 and no entry is left
    // over from the row before.
    ASSERT_TRUE(store.remove("account", cs::state_key("acct", "dev", "conv_1")));
    // The request's hash fits the document's bytes, and persist asks no more of them; faults
    // inside the document show in the index entry alone.
    ASSERT_EQ(persisted(request_for(row.doc, 1)), "ok");
    auto e = entry();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->complete);
    EXPECT_TRUE(e->items.empty());
    // Loading succeeds as well: a document that cannot be projected is still handed back.
    EXPECT_TRUE(cs::load(store, "acct", "dev", "conv_1"));
  }
}

TEST_F(ConversationStoreWrites, AppendedTurnsAreReadAloneAndRewritesWaitForALoad) {
  // Two passes of 5,001 turns each: reading both in one pass would exceed
  // the 10,000-turn bound and drop the replies.
  auto questions = [](const char* prefix) {
    std::string out;
    for (int i = 0; i < 5000; ++i) {
      // Every turn begins with its own comma, so the text can follow another turn directly. The
      // empty contentHash does no harm in a user's turn: the entry still comes out complete.
      out += R"(,{"turnId":")" + std::string(prefix) + std::to_string(i) +
             R"(","role":"user","body":"","contentHash":""})";
    }
    return out;
  };
  const std::string first_text = turns_text({{"a0", "assistant", "first"}}) + questions("u");
  // substr(1) drops the leading comma, because the second document supplies the separator itself.
  const std::string second_text = questions("v").substr(1) + "," + turns_text({{"a1", "assistant", "second"}});
  ASSERT_EQ(persisted(request_for(conversation_store_persist_document(1, first_text), 1)), "ok");
  ASSERT_TRUE(entry()->complete);
  // The new array begins with exactly the bytes of the first, so the second persist needs to read
  // just what follows them. The newline and blank after the comma show that whitespace at the seam
  // is allowed.
  ASSERT_EQ(persisted(request_for(conversation_store_persist_document(2, first_text + ",\n " + second_text), 2)), "ok");
  auto extended = entry();
  ASSERT_TRUE(extended);
  EXPECT_TRUE(extended->complete);
  // a0 comes from the first pass and a1 from the second, out of 10,002 turns in all.
  EXPECT_EQ(refs(extended->selected), (std::vector<std::string>{"a0", "a1"}));
  EXPECT_EQ(extended->revision, 2u);
  // The flag tells whether a load has confirmed the entry; so far there were two persists and no
  // load.
  EXPECT_FALSE(extended->loaded);

  // A rewritten earlier turn: the persist commits an empty, incomplete entry;
  // the next load rebuilds it from the start.
  const auto rewritten = request_for(
      conversation_store_persist_document(3, turns_text({{"a0", "assistant", "edited"}, {"a1", "assistant", "new"}})),
      3);
  ASSERT_EQ(persisted(rewritten), "ok");
  EXPECT_FALSE(entry()->complete);
  EXPECT_TRUE(entry()->items.empty());
  ASSERT_TRUE(cs::load(store, "acct", "dev", "conv_1"));
  auto rebuilt = entry();
  EXPECT_TRUE(rebuilt->complete);
  EXPECT_TRUE(rebuilt->loaded);
  EXPECT_EQ(*rebuilt->items.at("a0").excerpt, "edited");
  // Persisting the same request again reuses the loaded entry unchanged.
  ASSERT_EQ(persisted(rewritten), "ok");
  EXPECT_TRUE(entry()->loaded);

  // A stored document whose bytes no longer match refuses the load.
  auto damaged = rewritten;
  // The base64 text is now that of another document while the hash is still the one of rewritten,
  // so the two disagree.
  damaged.state_ciphertext_base64 = base::base64_encode(conversation_store_persist_document(3, ""));
  const auto key = cs::state_key("acct", "dev", "conv_1");
  ASSERT_TRUE(store.remove("account", key));
  // Goes to the custodian directly, since persist would refuse a request whose hash does not fit.
  ASSERT_TRUE(store.put(*cs::record_for_payload(key, 3, "2026-01-01T00:00:00Z", damaged)));
  EXPECT_EQ(cs::load(store, "acct", "dev", "conv_1").error().text(), "product_conversation_invalid");
  // The removal had already emptied the index, so an entry here could only have come from the
  // failed load.
  EXPECT_FALSE(entry()) << "nothing committed";
}

}  // namespace
