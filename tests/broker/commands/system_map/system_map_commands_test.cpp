// zorva_local_system_map_load end to end through zorva-harness: stored
// conversations seeded before start, the scripted stand-in host (or the
// shipped one) in place of the sidecar host.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/git/system_map.hpp"
#include "broker/plan_worktrees/plan_worktree_legacy.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// One handle runs through the placement, the state record, the binding, the seeded repository and
// the selection. They must agree for a load to be admitted.
const std::string kSystemMapCommandsHandle = "repo_0123456789abcdef0123456789abcdef";
const std::string kSystemMapCommandsDraftFp = "sha256:" + std::string(64, 'd');
const std::string kSystemMapCommandsEvidenceFp = "sha256:" + std::string(64, 'e');
const std::string kSystemMapCommandsAcceptanceFp = "sha256:" + std::string(64, 'f');
const std::string kSystemMapCommandsRelease = "tazlet.local-driver.v1";

using zorva_test::parsed;
using zorva_test::refused;

// The defaults give the placement that is admitted for the bound device. Callers change one
// argument to store an acceptance that differs in just that field.
ordered_json local_placement(const std::string& device = "dev",
                             const std::string& release = kSystemMapCommandsRelease) {
  return {{"kind", "local"},
          {"deviceId", device},
          {"repositoryHandleId", kSystemMapCommandsHandle},
          {"localRuntimeReleaseId", release}};
}

// The world model id wm_1 here is the one selection() repeats. A projection naming wm_2 is
// refused.
ordered_json planning_evidence() {
  return {
      {"schemaVersion", 2},
      {"basis", "snapshot"},
      {"world", {{"repositorySnapshotId", "repo_sha256_" + std::string(64, 'a')}, {"repositoryWorldModelId", "wm_1"}}}};
}

// A conversation's state record and binding that prove one acceptance.
json seeded_conversation(const std::string& ref, const std::string& plan_workspace, const ordered_json& placement) {
  // The acceptance is stored twice: nested in the state document here, and flattened in the
  // binding below. The shared values, such as rev_1, dc_1 and cursor 7, have to be kept equal in
  // both places.
  const ordered_json acceptance = {{"acceptedRevisionId", "rev_1"},
                                   {"planWorkspaceId", plan_workspace},
                                   {"directConversationId", "dc_1"},
                                   {"continuity", {{"deviceConversationRef", ref}, {"sourceCursor", 7}}},
                                   {"planningEvidence", planning_evidence()},
                                   {"acceptanceEvidenceFingerprint", kSystemMapCommandsAcceptanceFp},
                                   {"placement", placement},
                                   {"acceptedAt", 9}};
  const ordered_json document = {{"contractVersion", "zorva-product-conversation.v1"},
                                 {"conversationRef", ref},
                                 {"repositoryHandleId", kSystemMapCommandsHandle},
                                 {"cursor", 7},
                                 {"revision", 3},
                                 {"settledTurns", json::array()},
                                 {"draftAttachments", json::array({{{"attachmentId", "att_1"},
                                                                    {"sourceCursor", 7},
                                                                    {"draft", {{"title", "Plan"}}},
                                                                    {"draftFingerprint", kSystemMapCommandsDraftFp},
                                                                    {"planningEvidence", planning_evidence()},
                                                                    {"createdAt", 2}}})},
                                 {"acceptanceBinding", acceptance},
                                 {"updatedAt", 10}};
  // Serialized once, because the record's payload, its stateContentHash and the binding's
  // conversationStateContentHash must all come from the same bytes.
  const std::string text = document.dump();
  // The state field holds plain base64 of the document text; this function encrypts nothing. The
  // hash is taken over the text before encoding.
  const ordered_json record = {{"contractVersion", "zorva-product-conversation.v1"},
                               {"conversationRef", ref},
                               {"repositoryHandleId", kSystemMapCommandsHandle},
                               {"sourceCursor", 7},
                               {"revision", 3},
                               {"stateCiphertextBase64", base::base64_encode(text)},
                               {"stateContentHash", cs::fingerprint(text)},
                               {"draftFingerprint", kSystemMapCommandsDraftFp},
                               {"planningEvidenceFingerprint", kSystemMapCommandsEvidenceFp},
                               {"updatedAt", "2026-01-01T00:00:00Z"}};
  // acceptedAt is a timestamp string here but the number 9 in the nested acceptance. The string is
  // the one that goes into the expected request id.
  const ordered_json binding = {{"contractVersion", "zorva-product-conversation-binding.v1"},
                                {"conversationRef", ref},
                                {"sourceCursor", 7},
                                {"conversationStateContentHash", cs::fingerprint(text)},
                                {"draftFingerprint", kSystemMapCommandsDraftFp},
                                {"planningEvidenceFingerprint", kSystemMapCommandsEvidenceFp},
                                {"acceptanceEvidenceFingerprint", kSystemMapCommandsAcceptanceFp},
                                {"acceptedRevisionId", "rev_1"},
                                {"planWorkspaceId", plan_workspace},
                                {"directConversationId", "dc_1"},
                                {"repositoryHandleId", kSystemMapCommandsHandle},
                                {"placement", placement},
                                {"acceptedAt", "2026-01-01T00:00:00Z"}};
  // Both entries are filed under device dev even when the placement names dev2. So
  // conv_other_device is found in the store and refused for its placement, not reported as
  // missing.
  const json base = {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"conversationRef", ref}};
  json state_entry = base, binding_entry = base;
  state_entry["kind"] = "state";
  // The payload is the record's JSON as a string, not a nested object.
  state_entry["payload"] = record.dump();
  binding_entry["kind"] = "binding";
  binding_entry["payload"] = binding.dump();
  return json::array({state_entry, binding_entry});
}

// One harness run over a seeded state; the session is bound for acct/dev on
// plan workspace pw_1 and the set-up context for the same pair.
class SystemMapCommand : public ::testing::Test {
 protected:
  // Order matters: the seed file is written before the harness launches, the marker is stored
  // before the session is bound, and the set-up context is left unset so that a test can check its
  // absence.
  void start(const std::string& host_program) {
    // canonical() needs an existing path, so it is applied to the root before the checkout is
    // made. It also resolves symbolic links, which gives the path later expected in the host's
    // request.
    checkout = fs::canonical(home.root.path()) / "checkout";
    fs::create_directories(checkout / ".git");
    json records = json::array();
    // Each later conversation departs from conv_1 in one respect: workspace, device, the capital T
    // in the release id, or the kind of placement. The explicit ordered_json gives all tuples the
    // same type, which the braced list needs.
    for (const auto& [ref, pw, placement] :
         {std::tuple{"conv_1", "pw_1", ordered_json(local_placement())},
          std::tuple{"conv_other_pw", "pw_2", ordered_json(local_placement())},
          std::tuple{"conv_other_device", "pw_1", ordered_json(local_placement("dev2"))},
          std::tuple{"conv_release_case", "pw_1", ordered_json(local_placement("dev", "Tazlet.local-driver.v1"))},
          std::tuple{"conv_cloud", "pw_1",
                     ordered_json{{"kind", "managed_cloud"},
                                  {"managedWorkspaceBindingId", "mw"},
                                  {"resourceProfileReleaseId", "rp"}}}}) {
      for (auto& entry : seeded_conversation(ref, pw, placement)) records.push_back(entry);
    }
    const json seed = {{"records", records},
                       {"repositories",
                        {{{"accountRef", "acct"},
                          {"deviceRef", "dev"},
                          {"repositoryHandleId", kSystemMapCommandsHandle},
                          {"path", checkout.string()}}}}};
    const fs::path seed_file = host_dir.path() / "seed.json";
    // The temporary stream is flushed and closed at the end of this statement, so the seeding
    // program gets a complete file.
    std::ofstream(seed_file) << seed.dump();
    auto env = home.environment();
    env["ZORVA_HARNESS_SIDECAR_HOST"] = host_program;
    env[host.variable().first] = host.variable().second;
    // Hosts that answer must never miss it, even slow to start on a loaded
    // machine; the deadline itself is tested on the exchange alone.
    env["ZORVA_HARNESS_HOST_DEADLINE_MS"] = "60000";
    h.emplace(env, std::vector<std::string>{std::string(zorva_test::fixture_bin_dir()) + "/conversation_store_seed",
                                            seed_file.string()});
    ASSERT_TRUE(h->started());
    // The pair's older plans were classified before the damaged binding
    // above was stored, so the bind does not read the bindings again.
    const std::string marker = R"({"contractVersion":"zorva-plan-worktree-legacy-migration.v1","accountRef":"acct",)"
                               R"("deviceRef":"dev","classifiedCount":0,"completedAt":"2026-01-01T00:00:00.000Z"})";
    // The value is stored as base64 while the fingerprint covers the marker text itself. The key
    // is built from the same acct/dev pair that is bound below.
    const broker::custodian::EncryptedStoreRecord stored{"zorva-local.store.v1",
                                                         "workspace",
                                                         broker::plan_worktree::legacy_marker_key("acct", "dev"),
                                                         broker::custodian::encode_standard_base64(marker),
                                                         cs::fingerprint(marker),
                                                         "2026-01-01T00:00:00.000Z",
                                                         0};
    ASSERT_TRUE(h->send(json::parse(R"({"custodianPut":)" + stored.to_json() + "}")));
    // The acknowledgement is awaited so that the marker is in place before the bind is sent.
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
    ASSERT_EQ(parsed(h->settled(
                  "zorva_local_shell_session_bind",
                  {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "pw_1"}}}}))["ok"],
              true);
  }
  // Returns once the harness has acknowledged the new pair, so a load issued afterwards follows
  // the change.
  void setup_context(const json& pair) {
    ASSERT_TRUE(h->send({{"repositorySetup", pair}}));
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  json load(const std::string& ref) {
    return parsed(h->settled("zorva_local_system_map_load", {{"conversation_ref", ref}}));
  }

  // The selection that matches conv_1's acceptance, with companyId and execution null. Refusal
  // cases start from it and change one member.
  static json selection() {
    return {{"accountId", "acct"},          {"companyId", nullptr}, {"repositoryId", kSystemMapCommandsHandle},
            {"workspaceBindingId", "pw_1"}, {"execution", nullptr}, {"repositoryWorldModelId", "wm_1"}};
  }
  static std::string reply(const std::string& projection_text) {
    return json{{"contractVersion", "zorva-local-system-map-host.v1"},
                {"requestId", "{{requestId}}"},
                {"status", "ready"},
                {"projectionJson", projection_text}}
        .dump();
  }

  zorva_test::HarnessHome home;
  zorva_test::TempDir host_dir;
  // Members are built in declaration order, so host_dir has to stay above host, which takes its
  // path.
  zorva_test::FakeSidecarHost host{host_dir.path()};
  fs::path checkout;
  // Empty until start() runs. Being the last member it is destroyed first, while the directories
  // and the scripted host still exist.
  std::optional<zorva_test::SteppedHarness> h;
};

// One harness serves the whole sequence, from refusals before the host starts, through one
// admitted load, to bad replies and bad host behaviour. Later steps rely on the context set to
// acct/dev early on.
TEST_F(SystemMapCommand, AdmitsOnlyAProjectionBoundToTheAcceptance) {
  start(zorva_test::FakeSidecarHost::program());
  const json projection = {{"selection", selection()}, {"nodes", json::array({{{"name", "src"}}})}};
  host.reply(reply(projection.dump()));

  // The argument is "conversation_ref"; nothing runs without it.
  const json camel = parsed(h->settled("zorva_local_system_map_load", {{"conversationRef", "conv_1"}}));
  EXPECT_EQ(camel["ok"], false);
  EXPECT_TRUE(camel["error"].is_string()) << camel;
  // The bound session is not enough by itself; the set-up context has its own refusal reason.
  EXPECT_EQ(load("conv_1"), refused("repository_setup_context_unestablished"));
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev2"}});
  EXPECT_EQ(load("conv_1"), refused("local_system_map_authority_mismatch"));
  // All the refusals so far came before the host was started.
  EXPECT_TRUE(host.runs().empty());
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});

  // Admitted: the projection text comes back as the host wrote it.
  const json ok = load("conv_1");
  EXPECT_EQ(
      ok, (json{{"ok", true},
                {"value", {{"contractVersion", "zorva-local-system-map.v1"}, {"projectionJson", projection.dump()}}}}));
  // The second load starts a second host run instead of reusing the first answer, which lets the
  // two request ids be compared.
  EXPECT_EQ(load("conv_1")["ok"], true);
  auto runs = host.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["flag"], "--local-system-map");
  const json request = parsed(runs[0]["request"].get<std::string>());
  // The id is derived from the account, repository handle, workspace, revision and the binding's
  // acceptedAt. None of these change between loads, so both runs must carry the same id.
  const std::string id =
      broker::system_map::request_id({"acct", kSystemMapCommandsHandle, "pw_1", "rev_1", "2026-01-01T00:00:00Z"});
  EXPECT_EQ(request["requestId"], id);
  EXPECT_EQ(parsed(runs[1]["request"].get<std::string>())["requestId"], id);
  EXPECT_EQ(request["repositoryPath"], checkout.string());
  // Cleared so that the empty check after the next table counts just the loads made there.
  host.forget_runs();

  // The acceptance's own placement and workspace, before any host run.
  const struct {
    const char* ref;
    const char* reason;
  } stored[] = {
      {"conv_other_pw", "local_system_map_authority_mismatch"},
      {"conv_other_device", "local_system_map_authority_mismatch"},
      {"conv_cloud", "local_system_map_authority_mismatch"},
      // The stored binding's own rule refuses another release first.
      {"conv_release_case", "product_conversation_invalid"},
      {"conv_missing", "custody_record_not_found"},
      {" conv_1", "product_conversation_invalid"},
  };
  // Session and context match here, so each refusal comes from the stored conversation or from the
  // ref. The leading space in " conv_1" is not trimmed: the ref is refused as invalid, not looked
  // up as conv_1.
  for (const auto& c : stored) EXPECT_EQ(load(c.ref), refused(c.reason)) << c.ref;
  EXPECT_TRUE(host.runs().empty());

  // What the host answers.
  const std::string path = checkout.string();
  std::string escaped_slashes = path;
  // The slash moves to at + 1 once the backslash is inserted, so the search resumes at at + 2.
  // Starting any earlier would find the same slash again and never end. "/a/b" becomes "\/a\/b".
  for (std::size_t at = escaped_slashes.find('/'); at != std::string::npos; at = escaped_slashes.find('/', at + 2)) {
    escaped_slashes.replace(at, 1, "\\/");
  }
  std::string unicode_slashes = path;
  for (std::size_t at = unicode_slashes.find('/'); at != std::string::npos; at = unicode_slashes.find('/', at + 6)) {
    unicode_slashes.replace(at, 1, "\\u002f");
  }
  // Sets one member inside the selection, adding it if absent. The "note" case therefore puts the
  // path within the selection, while the two escaped cases put it beside the selection.
  const auto with = [&](const char* name, const json& value) {
    json p = {{"selection", selection()}};
    p["selection"][name] = value;
    return reply(p.dump());
  };
  const auto base_reply = [](const char* status) {
    return json{
        {"contractVersion", "zorva-local-system-map-host.v1"}, {"requestId", "{{requestId}}"}, {"status", status}};
  };
  // Two reasons are kept apart: a malformed reply or unparsable projection is protocol_invalid,
  // while a readable projection with the wrong selection or the checkout path in it is
  // authority_mismatch. The "company null" row leaves the selection unchanged and serves as the
  // control.
  const struct {
    const char* name;
    std::string line;
    const char* reason;  // null: admitted
  } replies[] = {
      {"declared unavailable",
       [&] {
         // This is the accepted form of an unavailable reply: the one known reason and no
         // projection. The next two rows break one of those conditions each.
         auto r = base_reply("unavailable");
         r["reason"] = "local_system_map_unavailable";
         return r.dump();
       }(),
       "local_system_map_unavailable"},
      {"unavailable with a projection",
       [&] {
         auto r = base_reply("unavailable");
         r["reason"] = "local_system_map_unavailable";
         r["projectionJson"] = "{}";
         return r.dump();
       }(),
       "local_system_map_protocol_invalid"},
      {"unavailable for another reason",
       [&] {
         auto r = base_reply("unavailable");
         // The host's own word is not passed on to the caller; an unknown reason counts as a
         // malformed reply.
         r["reason"] = "busy";
         return r.dump();
       }(),
       "local_system_map_protocol_invalid"},
      {"ready with a reason",
       [&] {
         auto r = parsed(reply(projection.dump()));
         r["reason"] = "x";
         return r.dump();
       }(),
       "local_system_map_protocol_invalid"},
      {"another request id",
       [&] {
         auto r = parsed(reply(projection.dump()));
         // Overwrites the placeholder with a fixed id, so the reply no longer answers the request
         // that was sent.
         r["requestId"] = "local-map-0";
         return r.dump();
       }(),
       "local_system_map_protocol_invalid"},
      {"an unknown member",
       [&] {
         auto r = parsed(reply(projection.dump()));
         r["extra"] = 1;
         return r.dump();
       }(),
       "local_system_map_protocol_invalid"},
      {"projection not JSON", reply("{\"selection\":"), "local_system_map_protocol_invalid"},
      {"company null", with("companyId", nullptr), nullptr},
      {"a company", with("companyId", "co_1"), "local_system_map_authority_mismatch"},
      {"an execution", with("execution", json::object()), "local_system_map_authority_mismatch"},
      {"another account", with("accountId", "acct2"), "local_system_map_authority_mismatch"},
      {"another workspace", with("workspaceBindingId", "pw_2"), "local_system_map_authority_mismatch"},
      {"another world", with("repositoryWorldModelId", "wm_2"), "local_system_map_authority_mismatch"},
      {"the path raw", with("note", path), "local_system_map_authority_mismatch"},
      {"the path with escaped slashes",
       reply(R"({"selection":)" + selection().dump() + R"(,"note":"at )" + escaped_slashes + R"("})"),
       "local_system_map_authority_mismatch"},
      {"the path in a member name, escaped",
       reply(R"({"selection":)" + selection().dump() + R"(,")" + unicode_slashes + R"(":1})"),
       "local_system_map_authority_mismatch"},
  };
  for (const auto& c : replies) {
    // Replaces the previous scripted reply, so each row is judged by a fresh load of the same
    // conversation.
    host.reply(c.line);
    const json got = load("conv_1");
    if (c.reason) {
      EXPECT_EQ(got, refused(c.reason)) << c.name;
    } else {
      EXPECT_EQ(got["ok"], true) << c.name << got;
    }
  }

  // How the host behaves.
  host.bytes(broker::system_map::kMaxReplyBytes + 1);
  // One byte over the limit is a protocol error, unlike a host that ends without a line, which is
  // unavailable.
  EXPECT_EQ(load("conv_1"), refused("local_system_map_protocol_invalid"));
  // Silent, then gone without a line.
  host.silent(3);
  EXPECT_EQ(load("conv_1"), refused("local_system_map_host_unavailable"));
  host.exit_at_once(0);
  // Exit status 0 does not stand in for an answer.
  EXPECT_EQ(load("conv_1"), refused("local_system_map_host_unavailable"));
  host.forget_runs();
  host.linger(reply(projection.dump()), 30);
  // The host has answered but stays alive; the load succeeds on the line it has received.
  EXPECT_EQ(load("conv_1")["ok"], true);
  runs = host.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Signal 0 delivers nothing and only tests whether the pid exists. A killed but unreaped child
  // would still be found, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(runs[0]["pid"].get<int>(), 0), 0);  // killed and reaped
}

// The context is checked again after the host answers: a valid reply is still refused if the pair
// was rebound or cleared while the host was running.
TEST_F(SystemMapCommand, AContextChangedDuringTheRunDropsTheProjection) {
  start(zorva_test::FakeSidecarHost::program());
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});
  const json projection = {{"selection", selection()}};
  const struct {
    const char* name;
    json change;  // an input line sent while the host runs
    json restore;
  } cases[] = {
      {"set-up context rebound",
       {{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev2"}}}},
       {{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}},
      {"set-up context cleared",
       {{"repositorySetup", nullptr}},
       {{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old runs are dropped first, so a non-empty list below can only mean that this round's host
    // has started.
    host.forget_runs();
    host.held(reply(projection.dump()));
    // Started without waiting for the result, because the context has to change while the call is
    // still in flight.
    const int id = h->start("zorva_local_system_map_load", {{"conversation_ref", "conv_1"}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Changing the context before the host runs would give a refusal from the earlier check, with
    // the same reason for a rebound pair. Waiting for the recorded run puts the change after that
    // check; after 20 seconds the size assertion fails instead of hanging.
    while (host.runs().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(host.runs().size(), 1u);
    ASSERT_TRUE(h->send(c.change));
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
    // Released after the change is acknowledged, so the reply cannot arrive under the old context.
    host.release();
    // The trailing comma makes the id match in full: the prefix for 1 does not match a line for
    // 12.
    const std::string settled = h->wait_for("{\"id\":" + std::to_string(id) + ",");
    // The line is cut at its first comma and closed again, leaving an object with the id alone to
    // parse.
    EXPECT_EQ(parsed(settled.substr(0, settled.find(',')) + "}")["id"], id);
    EXPECT_NE(settled.find(R"("reason":"local_system_map_authority_mismatch")"), std::string::npos) << settled;
    // Puts the matching pair back, which both the next case and the admitted load at the end
    // depend on.
    ASSERT_TRUE(h->send(c.restore));
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  // Unchanged, the same run is admitted.
  host.held(reply(projection.dump()));
  // The release comes before the load because load() blocks until the call settles, leaving no
  // later point to let the host go.
  host.release();
  EXPECT_EQ(load("conv_1")["ok"], true);
}

TEST_F(SystemMapCommand, TheShippedHostDeclaresItselfUnavailable) {
  start(zorva_test::sidecar_host_binary());
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});
  // With the context established, the refusal comes from the host's own declaration and not from
  // the context check.
  EXPECT_EQ(load("conv_1"), refused("local_system_map_unavailable"));
}

}  // namespace
