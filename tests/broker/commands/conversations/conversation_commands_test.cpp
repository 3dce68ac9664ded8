// The conversation state and catalog commands end to end through
// zorva-harness: a real git checkout picked for the account and device
// before start, the shell session bound, the set-up context set by the seam.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

const std::string kConversationCommandsHandle = "repo_0123456789abcdef0123456789abcdef";
const std::string kFp = "sha256:" + std::string(64, 'd');

using zorva_test::parsed;
using zorva_test::refused;
// Replies are compared whole, so a successful persist must carry an explicit null value and not
// leave the member out.
const json kDone = {{"ok", true}, {"value", nullptr}};

// Builds a self-consistent request: the base64 text and the content hash are both taken from the
// same dumped document. That document includes the revision but not the cursor, so revisions 2 and
// 5 hash differently while a change of cursor alone keeps the hash.
ordered_json conversation_commands_request(const std::string& ref, std::uint64_t revision, std::uint64_t cursor,
                                           const std::string& handle = kConversationCommandsHandle) {
  const std::string doc = ordered_json{
      {"contractVersion", "zorva-product-conversation.v1"},
      {"conversationRef", ref},
      {"repositoryHandleId", handle},
      {"revision", revision},
      {"settledTurns",
       json::array()}}.dump();
  return {{"contractVersion", "zorva-product-conversation.v1"},
          {"conversationRef", ref},
          {"repositoryHandleId", handle},
          {"sourceCursor", cursor},
          {"revision", revision},
          {"stateCiphertextBase64", base::base64_encode(doc)},
          {"stateContentHash", cs::fingerprint(doc)},
          {"draftFingerprint", kFp},
          {"planningEvidenceFingerprint", kFp},
          {"updatedAt", "2026-01-01T00:00:00Z"}};
}

// SetUp starts the harness with neither the shell session bound nor the set-up context set, so
// each test can first observe the refusals and then call bind_session() or setup_context() itself.
class ConversationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved before the name is appended, since canonical() needs an existing path
    // and the checkout is only created on the next line.
    checkout = fs::canonical(home.root.path()) / "checkout";
    fs::create_directories(checkout);
    // The single quotes keep a path with spaces together as one shell argument.
    ASSERT_EQ(std::system(("git init -q '" + checkout.string() + "'").c_str()), 0);
    // A conversation stored before start, as the page would have stored it.
    const json seed = {{"records",
                        {{{"accountRef", "acct"},
                          {"deviceRef", "dev"},
                          {"conversationRef", "conv_seeded"},
                          {"kind", "state"},
                          {"revision", 4},
                          {"payload", conversation_commands_request("conv_seeded", 4, 2).dump()}}}},
                       {"repositories",
                        {{{"accountRef", "acct"},
                          {"deviceRef", "dev"},
                          {"repositoryHandleId", kConversationCommandsHandle},
                          {"path", checkout.string()}}}}};
    const fs::path seed_file = seed_dir.path() / "seed.json";
    // The stream is a temporary, so the file is flushed and closed before the seeding program is
    // given its path.
    std::ofstream(seed_file) << seed.dump();
    h.emplace(home.environment(),
              std::vector<std::string>{std::string(zorva_test::fixture_bin_dir()) + "/conversation_store_seed",
                                       seed_file.string()});
    ASSERT_TRUE(h->started());
  }
  // May be called again to switch to another pair. The assertions are fatal only inside this
  // helper: after a failure it returns and the calling test goes on.
  void setup_context(const json& pair) {
    ASSERT_TRUE(h->send({{"repositorySetup", pair}}));
    // stored() waits for the same prefix, so each send needs its own wait before the next one.
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  void bind_session(const std::string& plan_workspace) {
    ASSERT_EQ(
        parsed(h->settled(
            "zorva_local_shell_session_bind",
            {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", plan_workspace}}}}))["ok"],
        true);
  }
  // Reads the record straight from custody under the acct and dev key, whatever set-up context is
  // current. It uses EXPECT because a fatal assertion cannot be used in a function that returns a
  // value.
  json stored(const std::string& ref) {
    EXPECT_TRUE(h->send({{"custodianGet", {{"namespace", "account"}, {"key", cs::state_key("acct", "dev", ref)}}}}));
    return parsed(h->wait_for(R"({"seam")"));
  }
  json persist(const json& r) { return parsed(h->settled("zorva_product_conversation_persist", {{"request", r}})); }
  json load(const std::string& ref) {
    return parsed(h->settled("zorva_product_conversation_load", {{"conversation_ref", ref}}));
  }
  json catalog(const char* command, const std::string& plan_workspace,
               const std::string& handle = kConversationCommandsHandle) {
    return parsed(
        h->settled(command, {{"request", {{"planWorkspaceRef", plan_workspace}, {"repositoryHandleId", handle}}}}));
  }

  zorva_test::HarnessHome home;
  zorva_test::TempDir seed_dir;
  fs::path checkout;
  // Optional because the harness can only be built once the seed file exists; declared last so
  // that it is destroyed before the folders it uses.
  std::optional<zorva_test::SteppedHarness> h;
};

TEST_F(ConversationCommands, PersistAndLoadUnderTheSetUpContext) {
  EXPECT_EQ(persist(conversation_commands_request("conv_1", 2, 3)), refused("repository_setup_context_unestablished"));
  // The seeded conversation does exist, so this refusal is about the missing context and not a
  // failed lookup.
  EXPECT_EQ(load("conv_seeded"), refused("repository_setup_context_unestablished"));
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});

  // The seeded record is byte for byte what persist writes: replaying its
  // request writes nothing.
  const json seeded = stored("conv_seeded");
  EXPECT_EQ(persist(conversation_commands_request("conv_seeded", 4, 2)), kDone);
  // Comparing the whole record catches a rewrite that would leave the conversation itself looking
  // the same.
  EXPECT_EQ(stored("conv_seeded"), seeded);
  EXPECT_EQ(seeded["record"]["revision"], 4);

  // Revision 9 is above every other row's, so the refusal cannot be blamed on revision order.
  ordered_json upper = conversation_commands_request("conv_1", 9, 3);
  std::string hash = upper["stateContentHash"];
  // Starts at 7, the length of "sha256:", so the prefix stays in lower case and only the digest
  // changes.
  for (std::size_t i = 7; i < hash.size(); ++i)
    hash[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hash[i])));
  upper["stateContentHash"] = hash;
  // The rows run in order against one stored conversation, so they cannot be reordered freely.
  // Revision 2 is stored and replayed, 5 is accepted despite the gap, and 4 then falls below 5.
  // Revision 6 is high enough but its cursor 2 is below the stored 3.
  const struct {
    const char* name;
    ordered_json request;
    json reply;
  } rows[] = {
      {"first", conversation_commands_request("conv_1", 2, 3), kDone},
      {"identical replay", conversation_commands_request("conv_1", 2, 3), kDone},
      {"revision 5 after 2", conversation_commands_request("conv_1", 5, 3), kDone},
      {"then 4", conversation_commands_request("conv_1", 4, 3), refused("product_conversation_changed")},
      {"lower cursor", conversation_commands_request("conv_1", 6, 2), refused("product_conversation_changed")},
      {"upper-case hash", upper, refused("product_conversation_invalid")},
      {"handle never picked", conversation_commands_request("conv_1", 7, 3, "repo_ffffffffffffffffffffffffffffffff"),
       refused("repository_custody_unavailable")},
  };
  for (const auto& row : rows) EXPECT_EQ(persist(row.request), row.reply) << row.name;

  const json loaded = load("conv_1");
  // Still revision 5 at cursor 3: none of the refused rows changed what was stored.
  EXPECT_EQ(loaded, (json{{"ok", true}, {"value", conversation_commands_request("conv_1", 5, 3)}}));
  EXPECT_EQ(stored("conv_1")["record"]["revision"], 5);
  EXPECT_EQ(load("conv_never"), refused("custody_record_not_found"));
  // The leading space makes the reference malformed, which is reported as invalid and not as a
  // record that was not found.
  EXPECT_EQ(load(" conv_1"), refused("product_conversation_invalid"));

  // Another device's records are out of reach.
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev2"}});
  // conv_1 was loaded a moment ago under dev, so only the change of device makes it unfindable.
  EXPECT_EQ(load("conv_1"), refused("custody_record_not_found"));

  // Unknown members are refused before the body runs.
  ordered_json extra = conversation_commands_request("conv_1", 8, 3);
  extra["extra"] = 1;
  EXPECT_TRUE(persist(extra)["error"].is_string());
}

TEST_F(ConversationCommands, CatalogGrowsFromChatTwoToChatNine) {
  constexpr const char* kLoad = "zorva_product_conversation_catalog_load";
  constexpr const char* kCreate = "zorva_product_conversation_catalog_create";
  EXPECT_EQ(catalog(kLoad, "pw_1"), refused("broker_context_unestablished"));
  bind_session("pw_1");
  // Binding the session moves the refusal on to the next condition: the session is checked first,
  // then the set-up context.
  EXPECT_EQ(catalog(kLoad, "pw_1"), refused("repository_setup_context_unestablished"));
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev2"}});
  // The authority is checked before the handle (unknown to dev2) is read.
  EXPECT_EQ(catalog(kCreate, "pw_1"), refused("product_conversation_catalog_authority_mismatch"));
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});
  // The account and device now agree with the session, leaving the plan workspace as the only
  // mismatch.
  EXPECT_EQ(catalog(kCreate, "pw_2"), refused("product_conversation_catalog_authority_mismatch"));
  // Here the authority matches, so the unknown handle is finally what gets refused.
  EXPECT_EQ(catalog(kLoad, "pw_1", "repo_ffffffffffffffffffffffffffffffff"), refused("repository_custody_unavailable"));

  // Loading before any create succeeds with an empty catalog at revision 0.
  EXPECT_EQ(catalog(kLoad, "pw_1"), (json{{"ok", true},
                                          {"value",
                                           {{"contractVersion", "zorva-product-conversation-catalog.v1"},
                                            {"planWorkspaceRef", "pw_1"},
                                            {"repositoryHandleId", kConversationCommandsHandle},
                                            {"revision", 0},
                                            {"conversations", json::array()}}}}));
  // Kept outside the loop so that the last successful reply can be compared with a later load.
  json last;
  // Titles run one ahead of revisions: i = 0 gives revision 1 and "Chat 2", i = 7 gives revision 8
  // and "Chat 9".
  for (int i = 0; i < 8; ++i) {
    last = catalog(kCreate, "pw_1");
    ASSERT_EQ(last["ok"], true) << last;
    EXPECT_EQ(last["value"]["revision"], i + 1);
    EXPECT_EQ(last["value"]["conversations"].back()["title"], "Chat " + std::to_string(i + 2));
  }
  // The eight creates above fill the catalog, so a ninth is refused; the load that follows must
  // equal the eighth reply, showing that the refusal changed nothing.
  EXPECT_EQ(catalog(kCreate, "pw_1"), refused("product_conversation_invalid"));
  EXPECT_EQ(catalog(kLoad, "pw_1"), (json{{"ok", true}, {"value", last["value"]}}));
}

}  // namespace
