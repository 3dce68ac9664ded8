// Provider settings in process: the field rules, the connections document
// over a real custodian (import of the key slot, unreadable documents,
// revisions), the strict checks of a catalog reply, and one host run against
// the scripted stand-in host.

#include "broker/harnesses/provider_settings.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "broker/core/runtime_state.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_support.hpp"

namespace {

namespace ps = broker::provider_settings;
using nlohmann::json;
using Error = ps::ProviderSettingsError;

std::string provider_settings_reason_of(Error e) { return std::string(e.reason()); }

using zorva_test::repeat;

TEST(ProviderFieldRules, TextRules) {
  struct Case {
    const char* rule;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"label", std::string(80, 'a'), true},
      {"label", std::string(81, 'a'), false},
      {"label", repeat("\xE2\x82\xAC", 27), false},  // 81 bytes
      {"label", repeat("\xE2\x82\xAC", 26), true},
      {"label", " Work", false},
      {"label", "Work\u00A0", false},  // no-break space is white space
      {"label", "Wo\trk", false},
      {"label", "Wo\xC2\x85rk", false},  // U+0085
      {"label", "My \xF0\x9F\x9A\x80 key", true},
      {"label", "", false},
      {"endpoint", "https://api.example.com:8443/v1/", true},
      {"endpoint", "http://localhost:11434/v1", true},
      {"endpoint", "http://127.0.0.1/v1", true},
      {"endpoint", "http://127.1:9000", true},  // the IPv4 shorthand of loopback
      {"endpoint", "http://[::1]:8080", true},
      {"endpoint", "http://[0:0::1]", true},
      {"endpoint", "http://example.com/v1", false},
      {"endpoint", "http://127.0.0.2/v1", false},
      {"endpoint", "ftp://example.com/", false},
      {"endpoint", "https://user@example.com/", false},
      {"endpoint", "https://:pw@example.com/", false},
      {"endpoint", "https://example.com/v1?", false},
      {"endpoint", "https://example.com/v1#", false},
      {"endpoint", " https://example.com", false},
      {"endpoint", "https://exa mple.com", false},
      // Special schemes skip missing or extra slashes before the host.
      {"endpoint", "https:h.example/v1", true},
      {"endpoint", "https:/h.example/v1", true},
      {"endpoint", "https:///path", true},  // the host "path"
      {"endpoint", "https:", false},
      {"endpoint", "https:/?x", false},
      {"endpoint", "https://" + std::string(505, 'a'), false},  // 513 bytes
      {"endpoint", "not a url", false},
      {"key", std::string(15, 'k'), false},
      {"key", std::string(16, 'k'), true},
      {"key", std::string(512, 'k'), true},
      {"key", std::string(513, 'k'), false},
      {"key", "sk-or-v1 0123456789abcdef", false},
      {"key", "sk-or-v1-\xC3\xA9-0123456789", false},
      {"route", "a/b", true},
      {"route", "/ab", false},
      {"route", "ab/", false},
      {"route", "ab", false},
      {"route", "Open/x", false},
      {"route", "open/X:y/z.1", true},
      {"route", "tamsel-inference/x", false},
      {"route", "tamsel-inferencex/x", true},
      {"route", "-a/x", false},
      {"route", std::string(96, 'p') + "/m", true},
      {"route", std::string(97, 'p') + "/m", false},
      {"route", "p/" + std::string(288, 'm'), true},
      {"route", "p/" + std::string(289, 'm'), false},
      {"route", std::string(96, 'p') + "/" + std::string(287, 'm'), true},   // 384 bytes
      {"route", std::string(96, 'p') + "/" + std::string(288, 'm'), false},  // 385 bytes
  };
  for (const auto& c : cases) {
    // Starts false, so a rule name used in the table needs its own line below before a valid case
    // can pass.
    bool got = false;
    const std::string rule = c.rule;
    if (rule == "label") got = ps::valid_connection_label(c.text);
    if (rule == "endpoint") got = ps::valid_native_endpoint(c.text);
    if (rule == "key") got = ps::valid_api_key(c.text);
    if (rule == "route") got = ps::valid_default_route(c.text);
    EXPECT_EQ(got, c.valid) << c.rule << " \"" << c.text << "\"";
  }
}

TEST(ProviderFieldRules, ModelIdsOriginsAndPrefixes) {
  std::vector<std::string> ids;
  // The numbers keep the ids distinct, so that the count is what decides: 200 ids pass, and the
  // 201st tips the list over the limit.
  for (int i = 0; i < 200; ++i) ids.push_back("model-" + std::to_string(i));
  EXPECT_TRUE(ps::valid_explicit_model_ids(ids));
  ids.push_back("model-200");
  EXPECT_FALSE(ps::valid_explicit_model_ids(ids));
  // No ids at all is a valid list, not a missing value.
  EXPECT_TRUE(ps::valid_explicit_model_ids({}));
  // Ids are compared with regard to case, so GPT-4o and gpt-4o are two entries and not a
  // duplicate.
  EXPECT_TRUE(ps::valid_explicit_model_ids({"GPT-4o", "gpt-4o", "org/m:1_2.3"}));
  EXPECT_FALSE(ps::valid_explicit_model_ids({"a", "a"}));
  EXPECT_FALSE(ps::valid_explicit_model_ids({"a b"}));
  EXPECT_FALSE(ps::valid_explicit_model_ids({"a+b"}));
  EXPECT_FALSE(ps::valid_explicit_model_ids({""}));
  EXPECT_FALSE(ps::valid_explicit_model_ids({std::string(257, 'a')}));

  // The origin is a normalised form: the host in lower case, the port always written out and the
  // path dropped. Two endpoints can therefore be compared as strings.
  EXPECT_EQ(ps::endpoint_origin("https://Example.com/v1"), "https://example.com:443");
  EXPECT_EQ(ps::endpoint_origin("https://example.com:443/other"), ps::endpoint_origin("https://example.com/v1"));
  EXPECT_NE(ps::endpoint_origin("http://localhost:1234"), ps::endpoint_origin("http://localhost:1235"));
  EXPECT_EQ(ps::endpoint_origin("http://127.1:80/x"), "http://127.0.0.1:80");
  EXPECT_EQ(ps::endpoint_origin("http://[::1]/"), "http://[::1]:80");
  // A scheme without a known default port gets 0, which keeps the form scheme, host and port.
  EXPECT_EQ(ps::endpoint_origin("foo://host/x"), "foo://host:0");
  EXPECT_EQ(ps::endpoint_origin("nonsense"), std::nullopt);
  EXPECT_EQ(ps::endpoint_origin("https:h.example/v1"), "https://h.example:443");
  EXPECT_EQ(ps::endpoint_origin("https:/h.example/v1"), "https://h.example:443");

  // The prefix is the alias in upper case with each hyphen turned into an underscore, so that it
  // can begin an environment variable name such as OPENROUTER_API_KEY.
  EXPECT_EQ(ps::env_prefix_for_alias("openrouter"), "OPENROUTER");
  EXPECT_EQ(ps::env_prefix_for_alias("native-connection-0123456789abcdef01234567"),
            "NATIVE_CONNECTION_0123456789ABCDEF01234567");
}

// A model that passes validation, used as the base for the table below. Its value is the provider
// id, a slash and the model id; the model id may hold a slash itself, so only the first slash in
// the value separates the two.
ps::ProviderCatalogModel good_model() {
  ps::ProviderCatalogModel m;
  m.value = "openrouter/anthropic/claude";
  m.providerId = "openrouter";
  m.modelId = "anthropic/claude";
  m.name = "Claude";
  m.source = "opencode-catalog";
  m.credentialEnvNames = {"OPENROUTER_API_KEY"};
  return m;
}

TEST(ProviderFieldRules, CatalogModels) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(ps::ProviderCatalogModel&);
    bool valid;
  };
  const Case cases[] = {
      {"as is", [](auto&) {}, true},
      {"all optionals",
       [](auto& m) {
         // This is 2^53 - 1, the largest value accepted; a later case with 2^53 is refused. Up to
         // here a double, the number type of many JSON readers, holds every whole number exactly.
         m.contextWindowTokens = 9'007'199'254'740'991ULL;
         m.reasoningEfforts = std::vector<std::string>{"low", "high"};
         m.defaultReasoningEffort = "high";
       },
       true},
      {"unknown source", [](auto& m) { m.source = "other"; }, false},
      {"value without provider prefix", [](auto& m) { m.value = "anthropic/claude"; }, false},
      {"value is the provider alone", [](auto& m) { m.value = "openrouter"; }, false},
      {"value with a space", [](auto& m) { m.value = "openrouter/a b"; }, false},
      {"refused provider",
       [](auto& m) {
         // The value is changed together with the provider id. Otherwise the model would already
         // fail the prefix rule, and the case would say nothing about the refused name.
         m.providerId = "tamsel-inference";
         m.value = "tamsel-inference/x";
       },
       false},
      {"provider of 97 bytes",
       [](auto& m) {
         // As above, the value follows the provider id, so the 97 bytes are the reason for the
         // refusal.
         m.providerId = std::string(97, 'p');
         m.value = m.providerId + "/x";
       },
       false},
      {"empty name", [](auto& m) { m.name.clear(); }, false},
      {"9 credential names", [](auto& m) { m.credentialEnvNames.assign(9, "KEY"); }, false},
      {"lower-case credential name", [](auto& m) { m.credentialEnvNames = {"key"}; }, false},
      {"one-byte credential name", [](auto& m) { m.credentialEnvNames = {"K"}; }, false},
      {"zero context window", [](auto& m) { m.contextWindowTokens = 0; }, false},
      {"context window 2^53", [](auto& m) { m.contextWindowTokens = 9'007'199'254'740'992ULL; }, false},
      {"default effort without efforts", [](auto& m) { m.defaultReasoningEffort = "high"; }, false},
      {"default effort with empty efforts",
       [](auto& m) {
         // An empty list counts like a missing one: the default has to be among the listed
         // efforts, and nothing is listed.
         m.reasoningEfforts = std::vector<std::string>{};
         m.defaultReasoningEffort = "high";
       },
       false},
      {"default effort not listed",
       [](auto& m) {
         m.reasoningEfforts = std::vector<std::string>{"low"};
         m.defaultReasoningEffort = "high";
       },
       false},
      {"unknown effort", [](auto& m) { m.reasoningEfforts = std::vector<std::string>{"extreme"}; }, false},
      {"9 efforts", [](auto& m) { m.reasoningEfforts = std::vector<std::string>(9, "low"); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh model, so changes do not add up from one case to the next.
    auto m = good_model();
    c.change(m);
    EXPECT_EQ(ps::valid_model(m), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------

class ProviderDocument : public ::testing::Test {
 protected:
  // Builds a real runtime state in a temporary directory, with the root secret held in memory
  // instead of a platform store. A fatal failure here makes GoogleTest skip the test body, so the
  // tests may use custodian_ without checking it.
  void SetUp() override {
    // The lambda captures its own shared pointer to the keyring, so each store it makes works on
    // the same keyring and the lambda does not depend on the fixture's member.
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [k = keyring_] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(k);
    });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
    // The fixture keeps its own shared pointer, so the tests reach the custodian without going
    // through state_ again.
    custodian_ = state_->lock()->custodian;
  }
  broker::custodian::EncryptedStateCustodian& custodian() { return *custodian_; }
  // Lists the account records whose key starts with "provider-" and ignores others the runtime may
  // have stored. At most 1,024 keys are asked for, far more than these tests create.
  std::vector<std::string> provider_keys() {
    auto listing = custodian().list_keys("account", 1024);
    std::vector<std::string> keys;
    for (const auto& key : listing.value().keys) {
      if (key.starts_with("provider-")) keys.push_back(key);
    }
    return keys;
  }
  // Stores a raw payload directly through the custodian, past the checks of the settings code,
  // which is how the tests get broken records in place. The record carries the stored revision
  // plus one, or 1 when there is none yet.
  void plant(const std::string& key, const std::string& payload) {
    const auto stored = custodian().get("account", key);
    const std::uint64_t revision = stored ? stored->revision + 1 : 1;
    ASSERT_TRUE(
        custodian().put(broker::custodian::EncryptedStoreRecord::for_payload("account", key, payload, revision)));
  }

  // Declared first and so destroyed last: the state and the custodian are gone before their
  // directory is removed.
  zorva_test::TempDir dir_;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring_ =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  std::shared_ptr<broker::custodian::EncryptedStateCustodian> custodian_;
  const std::string key_ = "sk-or-v1-0123456789abcdef";
};

TEST_F(ProviderDocument, KeysAreScopedToTheAccountAlone) {
  // The account enters the key only as its SHA-256 in hex, so the key does not show the account's
  // name and the hashed part has a fixed length.
  EXPECT_EQ(ps::account_scoped_key("provider-connections:v1:", "acct"),
            "provider-connections:v1:" + base::sha256_hex(std::string_view("acct")));
  EXPECT_NE(ps::account_scoped_key("p:", "acct-a"), ps::account_scoped_key("p:", "acct-b"));
}

TEST_F(ProviderDocument, FreshAccountStoresNothing) {
  auto document = ps::ensure_connections_migrated(custodian(), "acct");
  ASSERT_TRUE(document) << provider_settings_reason_of(document.error());
  // Revision 0 marks a document that exists only in memory; the first one stored has revision 1,
  // as the next test shows.
  EXPECT_EQ(document->revision, 0u);
  EXPECT_TRUE(document->connections.empty());
  // With no key to import, the import counts as done, yet nothing is written for it.
  EXPECT_TRUE(document->openrouterImported);
  EXPECT_TRUE(provider_keys().empty());
}

TEST_F(ProviderDocument, KeySlotIsImportedOnceAndRemoved) {
  // The key must be saved before the first migration: once a document exists, a key in the slot is
  // no longer imported, as the second half of this test shows.
  ASSERT_TRUE(ps::save_openrouter_key(custodian(), "acct", key_));
  const std::string slot = ps::account_scoped_key(ps::kOpenRouterSlotPrefix, "acct");
  const std::string doc_key = ps::account_scoped_key(ps::kConnectionsPrefix, "acct");
  EXPECT_EQ(custodian().get("account", slot)->revision, 1u);

  // The import turns the slot into one connection with a fixed id and alias, puts the key among
  // the document's secrets, stores the document and removes the slot.
  auto document = ps::ensure_connections_migrated(custodian(), "acct");
  ASSERT_TRUE(document) << provider_settings_reason_of(document.error());
  EXPECT_EQ(document->revision, 1u);
  ASSERT_EQ(document->connections.size(), 1u);
  const auto& imported = document->connections[0];
  EXPECT_EQ(imported.id, "openrouter-imported-v1");
  EXPECT_EQ(imported.alias, "openrouter");
  EXPECT_EQ(imported.label, "OpenRouter");
  EXPECT_EQ(imported.presetKind, "openrouter");
  EXPECT_EQ(imported.endpoint, "https://openrouter.ai/api/v1");
  // Both times are equal on a new connection, so an entry that was never edited can be told by
  // comparing them.
  EXPECT_EQ(imported.createdAt, imported.updatedAt);
  EXPECT_EQ(document->secrets.at("openrouter-imported-v1").view(), key_);
  // The exact error matters: it tells a removed slot from one that merely cannot be read.
  EXPECT_EQ(custodian().get("account", slot).error(), broker::custodian::CustodyError::RecordNotFound);
  EXPECT_EQ(custodian().get("account", doc_key)->revision, 1u);

  // A key saved once the document exists stays in its slot.
  ASSERT_TRUE(ps::save_openrouter_key(custodian(), "acct", "sk-or-v1-another-key-000"));
  auto again = ps::ensure_connections_migrated(custodian(), "acct");
  ASSERT_TRUE(again);
  // The second call returns the stored document without writing it again, so the revision stays at
  // 1.
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(ps::load_openrouter_key(custodian(), "acct").value()->view(), "sk-or-v1-another-key-000");

  // The stored document is compact JSON in the declared order.
  const auto record = custodian().get("account", doc_key).value();
  // As get returns it, the record's ciphertext_base64 decodes directly to the document's JSON
  // text.
  const auto payload = broker::custodian::decode_base64(record.ciphertext_base64).value();
  const std::string text(payload.begin(), payload.end());
  // The text is checked in two pieces because the timestamps between them differ from run to run.
  // Both pieces fix the order of the keys, so reordering the document's fields fails here.
  EXPECT_TRUE(text.starts_with(
      R"({"contractVersion":"zorva-local-provider-connections.v1","revision":1,"connections":[{"id":"openrouter-imported-v1","alias":"openrouter","label":"OpenRouter","presetKind":"openrouter","endpoint":"https://openrouter.ai/api/v1","explicitModelIds":[],"createdAt":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(}],"secrets":{"openrouter-imported-v1":")" + key_ +
                             R"("},"tombstonedAliases":[],"openrouterImported":true})"))
      << text;
}

TEST_F(ProviderDocument, UnreadableRecordsFailAndStayAsTheyAre) {
  const std::string slot = ps::account_scoped_key(ps::kOpenRouterSlotPrefix, "acct");
  const std::string doc_key = ps::account_scoped_key(ps::kConnectionsPrefix, "acct");
  // 15 bytes is one below the shortest valid key, so the slot can be read but its content is
  // refused.
  plant(slot, std::string(15, 'k'));
  EXPECT_EQ(ps::ensure_connections_migrated(custodian(), "acct").error(), Error::SettingsUnavailable);
  // A failed import must leave the slot alone, since it holds the only copy of the key, and must
  // not leave a half-made document either.
  EXPECT_EQ(custodian().get("account", slot)->revision, 1u);
  EXPECT_FALSE(custodian().get("account", doc_key));
  // Removes the bad slot, so the failures below can come only from the document.
  ASSERT_TRUE(ps::delete_openrouter_key(custodian(), "acct"));

  const std::string good =
      R"({"contractVersion":"zorva-local-provider-connections.v1","revision":3,"connections":[],"secrets":{},"tombstonedAliases":[],"openrouterImported":false})";
  // In order: a different contract version, an unknown field, a missing field, the right values as
  // an array instead of an object, and text that is not JSON.
  const std::vector<std::string> bad = {
      R"({"contractVersion":"zorva-local-provider-connections.v2","revision":3,"connections":[],"secrets":{},"tombstonedAliases":[],"openrouterImported":true})",
      R"({"contractVersion":"zorva-local-provider-connections.v1","revision":3,"connections":[],"secrets":{},"tombstonedAliases":[],"openrouterImported":true,"extra":1})",
      R"({"contractVersion":"zorva-local-provider-connections.v1","revision":3,"connections":[],"secrets":{},"openrouterImported":true})",
      R"(["zorva-local-provider-connections.v1",3,[],{},[],true])",
      "not json",
  };
  for (const auto& payload : bad) {
    plant(doc_key, payload);
    EXPECT_EQ(ps::ensure_connections_migrated(custodian(), "acct").error(), Error::SettingsUnavailable) << payload;
    // Each field of this input is acceptable in itself, so the error has to come from the stored
    // document.
    ps::SaveConnectionInput input{std::nullopt, "L", "custom", "https://x.example", std::nullopt, ps::SecretText(key_)};
    const auto revision = custodian().get("account", doc_key)->revision;
    EXPECT_EQ(ps::save_provider_connection(custodian(), "acct", input).error(), Error::SettingsUnavailable);
    // An unchanged revision shows that the save did not replace the unreadable document, which
    // would have lost whatever connections it held.
    EXPECT_EQ(custodian().get("account", doc_key)->revision, revision);
  }
  // As stored: revision and import flag are not examined.
  plant(doc_key, good);
  // The key slot was deleted above, so there is nothing to import even though the document's flag
  // is false.
  auto document = ps::ensure_connections_migrated(custodian(), "acct");
  ASSERT_TRUE(document);
  // The document's own revision is separate from the record's: five bad payloads and this one
  // bring the record to 6, while the document still says 3.
  EXPECT_EQ(document->revision, 3u);
  EXPECT_FALSE(document->openrouterImported);
}

TEST_F(ProviderDocument, RecordRevisionsAndIdentifiers) {
  // The same route is saved three times and the record's revision still rises each time, so saving
  // an unchanged value is a write like another.
  for (std::uint64_t expected : {1u, 2u, 3u}) {
    ASSERT_TRUE(ps::save_default_route(custodian(), "acct", "a/b"));
    EXPECT_EQ(custodian().get("account", ps::account_scoped_key(ps::kDefaultRoutePrefix, "acct"))->revision, expected);
  }
  // Another device of the account sees the same route; another account none.
  EXPECT_EQ(ps::load_default_route(custodian(), "acct").value(), "a/b");
  // An account without a route is a successful load with an empty optional, not an error.
  EXPECT_EQ(ps::load_default_route(custodian(), "other").value(), std::nullopt);

  ps::ProviderConnectionsDocument document;
  for (int i = 0; i < 20; ++i) {
    auto id = ps::new_connection_id(custodian(), document);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 24u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The alias is the prefix and the id: 18 bytes and 24 hex digits make 42.
    EXPECT_EQ((std::string(ps::kNativeAliasPrefix) + *id).size(), 42u);
  }
}

// ---------------------------------------------------------------------------

TEST(ProviderCatalogReply, StrictChecks) {
  // The reply has to repeat the id of the request, so this id is both built into the lines and
  // passed to the check.
  const std::string id = "provider-catalog-0123";
  const std::string model =
      R"({"value":"openrouter/m","providerId":"openrouter","modelId":"m","name":"M","source":"opencode-catalog","credentialEnvNames":[]})";
  // Inserts the text just before the closing brace, so a non-empty argument must begin with a
  // comma.
  const auto ready = [&](const std::string& rest) {
    return R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id + R"(","status":"ready")" +
           rest + "}";
  };
  std::string thousand = "[";
  // Makes 1,001 models, one more than a reply may hold. The values p/m0 to p/m1000 are distinct,
  // so the count and not a duplicate causes the refusal. They share one model id, which is
  // allowed: of the two, only the value must be unique.
  for (int i = 0; i < 1001; ++i) {
    if (i) thousand += ",";
    thousand += R"({"value":"p/m)" + std::to_string(i) +
                R"(","providerId":"p","modelId":"m","name":"M","source":"opencode-config","credentialEnvNames":[]})";
  }
  thousand += "]";
  struct Case {
    std::string line;
    const char* expected;  // "ok" or a reason
  };
  // Strictness differs by level: an unknown key is ignored at the top but refused inside a model.
  // A null codexProvenance or reason reads as absent, while null models are refused. An
  // "unavailable" reply needs the one known reason and no models, and a "ready" reply must not
  // give a reason. A repeated key is refused even when both values agree.
  const std::vector<Case> cases = {
      {ready(",\"models\":[" + model + "]"), "ok"},
      {ready(""), "ok"},
      {ready(",\"future\":{\"a\":1},\"codexProvenance\":null,\"reason\":null"), "ok"},
      {ready(",\"codexProvenance\":\"cache\""), "ok"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"unavailable","models":[],"reason":"local_provider_catalog_unavailable"})",
       "local_provider_catalog_unavailable"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"unavailable","reason":"local_provider_catalog_unavailable"})",
       "local_provider_catalog_unavailable"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"unavailable","models":[)" + model + R"(],"reason":"local_provider_catalog_unavailable"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"unavailable","reason":"other"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"unavailable"})",
       "local_provider_catalog_protocol_invalid"},
      {ready(",\"reason\":\"x\""), "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v2","requestId":")" + id + R"(","status":"ready"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-9","status":"ready"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id + R"(","status":"busy"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
           R"(","status":"ready","status":"ready"})",
       "local_provider_catalog_protocol_invalid"},
      {R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id + R"("})",
       "local_provider_catalog_protocol_invalid"},
      {ready(",\"models\":[" + model.substr(0, model.size() - 1) + ",\"extra\":1}]"),
       "local_provider_catalog_protocol_invalid"},
      {ready(",\"models\":[" + model + "," + model + "]"), "local_provider_catalog_protocol_invalid"},
      {ready(",\"models\":" + thousand), "local_provider_catalog_protocol_invalid"},
      {ready(",\"models\":null"), "local_provider_catalog_protocol_invalid"},
      {ready(",\"codexProvenance\":\"stale\""), "local_provider_catalog_protocol_invalid"},
      {ready(",\"models\":[{\"value\":\"x/"
             "m\",\"providerId\":\"y\",\"modelId\":\"m\",\"name\":\"M\",\"source\":\"codex-account\","
             "\"credentialEnvNames\":[]}]"),
       "local_provider_catalog_protocol_invalid"},
      {"[]", "local_provider_catalog_protocol_invalid"},
      {"", "local_provider_catalog_protocol_invalid"},
  };
  for (const auto& c : cases) {
    auto checked = ps::check_catalog_reply(c.line, id);
    // On failure only the first 300 bytes of the line are printed, because the line with 1,001
    // models is very long.
    EXPECT_EQ(checked ? std::string("ok") : provider_settings_reason_of(checked.error()), c.expected)
        << c.line.substr(0, 300);
  }
  // 1,000 models pass.
  thousand = thousand.substr(0, thousand.rfind(",{")) + "]";
  // The cut at the last ",{" removed just the final model, since that pair of characters occurs
  // only between models; m0 to m999 remain, which is exactly the limit.
  auto full = ps::check_catalog_reply(ready(",\"models\":" + thousand), id);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->models.size(), 1000u);
}

TEST(ProviderCatalogReport, FlagsAndOmittedKeys) {
  // Makes a model with just the required fields. Only the provider and the source vary, because
  // the report's flags depend on those two.
  const auto model = [](std::string provider, std::string source) {
    ps::ProviderCatalogModel m;
    m.providerId = provider;
    m.value = provider + "/m";
    m.modelId = "m";
    m.name = "M";
    m.source = source;
    return m;
  };
  struct Case {
    std::vector<ps::ProviderCatalogModel> models;
    bool codex, opencode, openrouter;
  };
  // A codex-account source sets the first flag. The provider "openrouter", or one that begins with
  // "native-connection-", sets the third; "native-connectio" is two characters short of that
  // prefix and does not. Such a provider leaves the second flag unset when its source is
  // opencode-catalog, but sets it as well when the source is native-connection.
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{model("openai", "codex-account")}, true, false, false},
      {{model("anthropic", "opencode-config")}, false, true, false},
      {{model("openrouter", "opencode-catalog")}, false, false, true},
      {{model("native-connection-abc", "opencode-catalog")}, false, false, true},
      {{model("native-connection-", "native-connection")}, false, true, true},
      {{model("native-connectio", "opencode-catalog")}, false, true, false},
  };
  for (const auto& c : cases) {
    const auto report = ps::build_catalog_report_with_connections(c.models, false, {}, std::nullopt);
    EXPECT_EQ(report.codexConnected, c.codex);
    EXPECT_EQ(report.openCodeConnected, c.opencode);
    EXPECT_EQ(report.openRouterConnected, c.openrouter);
  }
  auto m = model("openrouter", "opencode-catalog");
  m.contextWindowTokens = 8;
  // The second argument becomes openRouterKeyStored in the report; it is passed in and not derived
  // from the models.
  const auto report = ps::build_catalog_report_with_connections({m}, true, {}, std::nullopt);
  // Optional fields that are not set are left out of the text instead of written as null, and one
  // that is set, here contextWindowTokens, comes first in its model. The comparison is exact, so
  // the order of the keys is part of what is tested.
  EXPECT_EQ(
      base::json::to_json(report),
      R"({"contractVersion":"zorva-local-provider-settings.v1","codexConnected":false,"openCodeConnected":false,"openRouterConnected":true,"openRouterKeyStored":true,"models":[{"contextWindowTokens":8,"value":"openrouter/m","providerId":"openrouter","modelId":"m","name":"M","source":"opencode-catalog","credentialEnvNames":[]}]})");
}

// ---------------------------------------------------------------------------

class ProviderHostRun : public ::testing::Test {
 protected:
  ProviderHostRun()
      : host(tmp.path(), {"OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "NATIVE_CONNECTION_AAAAAAAA_API_KEY",
                          "NATIVE_CONNECTION_AAAAAAAA_BASE_URL", "NATIVE_CONNECTION_BBBBBBBB_BASE_URL"}) {
    // The variables go into this test process's own environment, from which the host is started.
    // The destructor removes them again so that later tests do not see them.
    const auto [name, value] = host.variable();
    ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("NATIVE_CONNECTION_BBBBBBBB_BASE_URL", "inherited", 1);
  }
  ~ProviderHostRun() override {
    ::unsetenv(host.variable().first.c_str());
    ::unsetenv("NATIVE_CONNECTION_BBBBBBBB_BASE_URL");
  }
  // The default deadline only ends a test that hangs: a sanitizer-built host
  // on a loaded machine may take seconds to start and answer.
  ps::Result<ps::CatalogHostOutput> run(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    // Secrets are looked up by alias and not by connection id, so these names must match the
    // aliases of the descriptors below.
    std::map<std::string, ps::SecretText> secrets;
    secrets.emplace("openrouter", ps::SecretText("imported-key-0000000"));
    secrets.emplace("native-connection-aaaaaaaa", ps::SecretText("custom-key-00000000"));
    secrets.emplace("native-connection-bbbbbbbb", ps::SecretText("other-key-000000000"));
    const std::vector<ps::NativeConnectionDescriptor> descriptors = {
        {"openrouter-imported-v1", "openrouter", "https://openrouter.ai/api/v1", {}},
        {"aaaaaaaa", "native-connection-aaaaaaaa", "http://localhost:1234/v1", {"m-1", "m/2"}},
        // Stored before the rule tightened: no address is handed on.
        {"bbbbbbbb", "native-connection-bbbbbbbb", "http://example.com/v1", {}},
    };
    // The path holds a byte that is not valid UTF-8, to show how it is written into the JSON
    // request. A key is also passed for the slot, in competition with the imported connection's
    // own key.
    return ps::run_local_provider_catalog_host_with_connections(zorva_test::FakeSidecarHost::program(), "/repo/\xFF/x",
                                                                ps::SecretText("slot-key-000000000000"), descriptors,
                                                                secrets, deadline);
  }
  // Signal 0 only asks whether the process exists. A child that has ended but was not waited for
  // still exists in this sense, so ESRCH means that the run has reaped its host by the time it
  // returns.
  static bool gone(const json& pid) { return ::kill(pid.get<int>(), 0) != 0 && errno == ESRCH; }

  // Members are built in the order of declaration, so the directory must stay above the host,
  // which is constructed from its path.
  zorva_test::TempDir tmp;
  zorva_test::FakeSidecarHost host;
};

TEST_F(ProviderHostRun, RequestLineAndVariables) {
  host.reply(
      R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"ready","codexProvenance":"live"})");
  auto output = run();
  ASSERT_TRUE(output) << provider_settings_reason_of(output.error());
  EXPECT_EQ(output->codexProvenance, "live");
  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["flag"], "--local-provider-catalog");
  // The id comes from the path's original bytes, with \xFF in place, and not from the text in the
  // request, where that byte has become U+FFFD. Only the first 32 hex digits of the hash are used.
  const std::string id = "provider-catalog-" + base::sha256_hex(std::string_view("/repo/\xFF/x")).substr(0, 32);
  // The expected line is assembled from raw literals, which cannot hold escapes, so the
  // replacement character stands between them as an ordinary literal. The endpoint of bbbbbbbb is
  // still listed in the request; it is held back only from the variables.
  EXPECT_EQ(
      runs[0]["request"],
      R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":")" + id +
          R"(","repositoryPath":"/repo/)"
          "\xEF\xBF\xBD"
          R"(/x","connections":[)"
          R"({"id":"openrouter-imported-v1","alias":"openrouter","endpoint":"https://openrouter.ai/api/v1","explicitModelIds":[]},)"
          R"({"id":"aaaaaaaa","alias":"native-connection-aaaaaaaa","endpoint":"http://localhost:1234/v1","explicitModelIds":["m-1","m/2"]},)"
          R"({"id":"bbbbbbbb","alias":"native-connection-bbbbbbbb","endpoint":"http://example.com/v1","explicitModelIds":[]}]})");
  // The endpoint of bbbbbbbb is plain http to a host that is not loopback, which the endpoint rule
  // refuses. Its variable is set to an empty text and not just left out, because otherwise
  // "inherited" from this process would reach the host.
  const json expected_env = {
      {"OPENROUTER_API_KEY", "imported-key-0000000"},  // the imported connection's key wins over the slot's
      {"OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
      {"NATIVE_CONNECTION_AAAAAAAA_API_KEY", "custom-key-00000000"},
      {"NATIVE_CONNECTION_AAAAAAAA_BASE_URL", "http://localhost:1234/v1"},
      {"NATIVE_CONNECTION_BBBBBBBB_BASE_URL", ""},  // hides the inherited value
  };
  EXPECT_EQ(runs[0]["environment"], expected_env);
  EXPECT_TRUE(gone(runs[0]["pid"]));
}

TEST_F(ProviderHostRun, OversizedRequestStartsNoHost) {
  // The host is given a reply so that it could run; the empty list of runs at the end then shows
  // that it was never started.
  host.reply("{}");
  ps::NativeConnectionDescriptor descriptor{"aaaaaaaa", "native-connection-aaaaaaaa", "https://x.example", {}};
  // The leading number keeps the ids distinct. Ten ids of 251 bytes and sixty of 252 make 17,630
  // bytes before quotes and commas. Both the count and the length of the ids are within their own
  // limits, so only the size of the request is at fault.
  for (int i = 0; i < 70; ++i) descriptor.explicitModelIds.push_back(std::to_string(i) + std::string(250, 'm'));
  // Checks the premise: if the request limit is raised beyond this size, the test fails here and
  // needs more ids.
  EXPECT_GT(ps::catalog_request_line("/r", {descriptor}).size(), ps::kMaxCatalogRequestBytes);
  auto output = ps::run_local_provider_catalog_host_with_connections(
      zorva_test::FakeSidecarHost::program(), "/r", std::nullopt, {descriptor}, {}, std::chrono::milliseconds(1500));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), Error::CatalogProtocolInvalid);
  EXPECT_TRUE(host.runs().empty());
}

TEST_F(ProviderHostRun, HostBehaviours) {
  const std::string ready =
      R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"ready"})";
  struct Case {
    const char* name;
    // A std::function, because the first script captures the ready line; that line is declared
    // above the table and outlives it.
    std::function<void(zorva_test::FakeSidecarHost&)> script;
    const char* expected;
    // Short only where the deadline is what ends the run.
    std::chrono::milliseconds deadline = std::chrono::seconds(60);
  };
  // The first case shows that a reply line ends the run without waiting for the host to exit.
  // 2,097,153 bytes is one more than 2 MiB, and so much output without a line feed is a protocol
  // error, whereas silence or an early exit counts as an unavailable host.
  const std::vector<Case> cases = {
      {"replies, then keeps running", [&](auto& h) { h.linger(ready, 30); }, "ok"},
      {"nothing within the deadline", [](auto& h) { h.silent(30); }, "local_provider_catalog_host_unavailable",
       std::chrono::milliseconds(1500)},
      {"exits at once", [](auto& h) { h.exit_at_once(0); }, "local_provider_catalog_host_unavailable"},
      {"2,097,153 bytes without a line feed", [](auto& h) { h.bytes(2'097'153); },
       "local_provider_catalog_protocol_invalid"},
      {"the shipped host's reply",
       [](auto& h) {
         h.reply(
             R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"unavailable","models":[],"reason":"local_provider_catalog_unavailable"})");
       },
       "local_provider_catalog_unavailable"},
  };
  for (const auto& c : cases) {
    // Clears the record of earlier cases, so the count below covers this case alone.
    host.forget_runs();
    c.script(host);
    const auto started = std::chrono::steady_clock::now();
    auto output = run(c.deadline);
    // A run that reached neither a reply nor its deadline would have waited
    // for the host's half-minute silence.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << c.name;
    // For an "unavailable" reply the host's own reason comes back as the error, distinct from the
    // errors for a host that fails or breaks the protocol.
    EXPECT_EQ(output ? std::string("ok") : provider_settings_reason_of(output.error()), c.expected) << c.name;
    const auto runs = host.runs();
    // Exactly one start per case, so a failed run is not tried again.
    ASSERT_EQ(runs.size(), 1u) << c.name;
    // Holds for the host that keeps running after its reply and for the silent one too: the run
    // ends its host before it returns, whatever the outcome.
    EXPECT_TRUE(gone(runs[0]["pid"])) << c.name;
  }
}

}  // namespace
