// zorva_local_repository_view_load end to end through zorva-harness, with a
// repository handle seeded before start and the scripted stand-in host in
// place of the sidecar host.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "broker/git/repository_view.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace rv = broker::repository_view;
using json = nlohmann::json;

// "repo_" followed by 32 lower-case hex digits. The seed and the requests share this constant, so
// a request finds the seeded record.
const std::string kRepositoryViewCommandsHandle = "repo_0123456789abcdef0123456789abcdef";

using zorva_test::parsed;
using zorva_test::refused;

class RepositoryViewCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    checkout = fs::canonical(home.root.path()) / "checkout";
    fs::create_directories(checkout / ".git");
    // The record belongs to the pair acct and dev, so the tests must bind that same pair for the
    // handle to resolve.
    const json seed = {{"records", json::array()},
                       {"repositories",
                        {{{"accountRef", "acct"},
                          {"deviceRef", "dev"},
                          {"repositoryHandleId", kRepositoryViewCommandsHandle},
                          {"path", checkout.string()}}}}};
    const fs::path seed_file = host_dir.path() / "seed.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the seeding program reads it.
    std::ofstream(seed_file) << seed.dump();
    auto env = home.environment();
    env["ZORVA_HARNESS_SIDECAR_HOST"] = zorva_test::FakeSidecarHost::program();
    env[host.variable().first] = host.variable().second;
    // Hosts that answer must never miss it, even slow to start on a loaded
    // machine; the deadline itself is tested on the exchange alone.
    env["ZORVA_HARNESS_HOST_DEADLINE_MS"] = "60000";
    // Planted so that a test can show the host gets the requested handle in this variable and not
    // the value inherited from the harness.
    env["TAMSEL_ZORVA_CONNECTED_REPOSITORY_ID"] = "inherited";
    // Built here and not with the other members, because the environment and the seed file have to
    // be ready first.
    h.emplace(env, std::vector<std::string>{std::string(zorva_test::fixture_bin_dir()) + "/conversation_store_seed",
                                            seed_file.string()});
    ASSERT_TRUE(h->started());
  }
  void setup_context(const json& pair) {
    ASSERT_TRUE(h->send({{"repositorySetup", pair}}));
    // Waits for the acknowledgement, so the next command is sure to run under the new pair.
    ASSERT_EQ(h->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  }
  json load(const json& request) {
    return parsed(h->settled("zorva_local_repository_view_load", {{"request", request}}));
  }
  // The extra members are merged at the top level, beside `operation`, and replace those of the
  // same name. That is how a test swaps the repository handle for one of 129 characters.
  static json request(const json& operation, const json& extra = json::object()) {
    json r = {{"repositoryHandleId", kRepositoryViewCommandsHandle}, {"operation", operation}};
    r.update(extra);
    return r;
  }
  // The doubled braces are literal text, a placeholder filled with the id of the request being
  // answered; a fixed id would be refused. The projection is dumped by itself first because
  // projectionJson is a string holding JSON, not a nested object.
  static std::string reply(const json& projection) {
    return json{{"contractVersion", "zorva-local-repository-view-host.v1"},
                {"requestId", "{{requestId}}"},
                {"status", "ready"},
                {"projectionJson", projection.dump()}}
        .dump();
  }
  static std::string unavailable(const std::string& reason) {
    return json{{"contractVersion", "zorva-local-repository-view-host.v1"},
                {"requestId", "{{requestId}}"},
                {"status", "unavailable"},
                {"reason", reason}}
        .dump();
  }

  // The order of these members matters: host is built from host_dir, and h, declared last, is
  // destroyed first, while the directories it uses still exist.
  zorva_test::HarnessHome home;
  zorva_test::TempDir host_dir;
  zorva_test::FakeSidecarHost host{host_dir.path(), {"TAMSEL_ZORVA_CONNECTED_REPOSITORY_ID"}};
  fs::path checkout;
  std::optional<zorva_test::SteppedHarness> h;
};

TEST_F(RepositoryViewCommand, RequestsRefusedBeforeAnyHostRuns) {
  const json overview = {{"kind", "overview"}};
  // Even a well-formed request is refused while no pair is bound.
  EXPECT_EQ(load(request(overview)), refused("repository_setup_context_unestablished"));
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});
  // A valid diff request. diff_with changes one member of a copy, so each refusal can be put down
  // to that member alone.
  const json diff = {{"kind", "diff"}, {"filePathHandle", "f_1"}, {"cursor", 0}, {"limit", 10}};
  const auto diff_with = [&](const char* name, const json& value) {
    json d = diff;
    d[name] = value;
    return request(d);
  };
  // The limits are tested just outside their range: 0 and 101 are refused, while the next test has
  // 20 and 21 accepted.
  const struct {
    const char* name;
    json request;
  } invalid[] = {
      {"limit 0", request({{"kind", "file_tree"}, {"limit", 0}})},
      {"limit 101", request({{"kind", "file_tree"}, {"limit", 101}})},
      {"root handle with a slash", request({{"kind", "file_tree"}, {"rootHandle", "a/b"}, {"limit", 5}})},
      {"cursor 10,000,001", diff_with("cursor", 10'000'001)},
      {"empty file handle", diff_with("filePathHandle", "")},
      {"file handle with a slash", diff_with("filePathHandle", "src/main.rs")},
      {"129-character repository handle", request(overview, {{"repositoryHandleId", std::string(129, 'r')}})},
      {"300-byte plan id", request(overview, {{"planId", std::string(300, 'p')}})},
  };
  for (const auto& c : invalid) EXPECT_EQ(load(c.request), refused("local_repository_view_request_invalid")) << c.name;
  // Shapes the reader refuses never reach the command.
  for (const json& bad : {request({{"kind", "diff"}, {"filePathHandle", "f"}, {"cursor", 0}, {"limit", 1}, {"x", 1}}),
                          request(overview, {{"extra", true}}), request({{"kind", "tree"}})}) {
    // The three shapes are an unknown member inside the operation, an unknown member beside it,
    // and an unknown kind. Their error is a plain string, and its wording is not pinned here.
    const json got = load(bad);
    EXPECT_EQ(got["ok"], false);
    EXPECT_TRUE(got["error"].is_string()) << got;
  }
  // Has to come before the last request of this test, which does launch the host.
  EXPECT_TRUE(host.runs().empty());
  // A plan has no plan worktree record to show.
  EXPECT_EQ(load(request(overview, {{"planId", "plan_1"}})), refused("plan_worktree_not_bound"));
  // A null planId counts as no plan at all: the request passes the plan check that stopped
  // "plan_1" and goes on to the host.
  EXPECT_EQ(load(request(overview, {{"planId", nullptr}}))["ok"], false);  // runs the host, which exits at once
}

TEST_F(RepositoryViewCommand, HostRunsAndTheirAnswers) {
  setup_context({{"accountRef", "acct"}, {"deviceRef", "dev"}});
  const json tree = {{"kind", "file_tree"}, {"limit", 20}};
  const json projection = {{"repositoryHandle", kRepositoryViewCommandsHandle}, {"entries", json::array()}};
  host.reply(reply(projection));
  // The caller gets the command's own contract version, not the host's, and neither the request id
  // nor the status. The projection is passed on as text.
  EXPECT_EQ(load(request(tree)),
            (json{{"ok", true},
                  {"value",
                   {{"contractVersion", "zorva-local-repository-view.v1"}, {"projectionJson", projection.dump()}}}}));
  // The host is launched again for an identical request: the three loads give three runs below, so
  // no earlier answer is reused.
  EXPECT_EQ(load(request(tree))["ok"], true);
  json other = tree;
  other["limit"] = 21;
  EXPECT_EQ(load(request(other))["ok"], true);
  const auto runs = host.runs();
  // An assertion and not an expectation, because the lines below index the runs 0 to 2.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["flag"], "--local-repository-view");
  EXPECT_EQ(runs[0]["environment"]["TAMSEL_ZORVA_CONNECTED_REPOSITORY_ID"], kRepositoryViewCommandsHandle);
  // The request line exactly, its identifier computed apart.
  const std::string op = R"({"kind":"file_tree","rootHandle":null,"limit":20})";
  base::Sha256 digest;
  // Account, handle and operation go in by this order, the first two framed and the last not; any
  // change gives another digest. The identifier keeps the first 32 of its 64 hex digits.
  digest.update_framed("acct").update_framed(kRepositoryViewCommandsHandle).update(op);
  const std::string id = "repository-view-" + digest.finish_hex().substr(0, 32);
  EXPECT_EQ(runs[0]["request"], R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":")" + id +
                                    R"(","repositoryPath":")" + checkout.string() +
                                    R"(","accountId":"acct",)"
                                    R"("repositoryHandleId":")" +
                                    kRepositoryViewCommandsHandle + R"(","operation":)" + op + "}");
  // The identifier depends on the content alone: run 1 repeats the request and has the same one,
  // run 2 differs only in its limit of 21 and has another.
  EXPECT_EQ(parsed(runs[1]["request"].get<std::string>())["requestId"], id);
  EXPECT_NE(parsed(runs[2]["request"].get<std::string>())["requestId"], id);

  const std::string path = checkout.string();
  std::string escaped = path;
  // Spells each slash as a six-character JSON escape and resumes the search after it: in "/a/b"
  // the slash at 0 is replaced, the search goes on from 6 and finds the next one at 7. The
  // checkout path then appears only once the projection is decoded, and the reply must still be
  // refused.
  for (std::size_t at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 6)) {
    escaped.replace(at, 1, "\\u002f");
  }
  // The selection that a system map reply has to carry for this request. map_with alters one
  // member of a copy, so a refusal comes from that member.
  const json map_selection = {{"accountId", "acct"},
                              {"companyId", nullptr},
                              {"repositoryId", kRepositoryViewCommandsHandle},
                              {"workspaceBindingId", kRepositoryViewCommandsHandle},
                              {"execution", nullptr},
                              {"view", "live"}};
  const auto map_with = [&](const char* name, const json& value) {
    json p = {{"selection", map_selection}};
    p["selection"][name] = value;
    return reply(p);
  };
  const json map_op = {{"kind", "system_map"}};
  const struct {
    const char* name;
    json operation;
    std::string line;
    const char* reason;  // null: admitted
  } cases[] = {
      {"declared unavailable", tree, unavailable("local_repository_view_unavailable"),
       "local_repository_view_unavailable"},
      {"a listed host reason", tree, unavailable("local_repository_view_capture_unsafe_path"),
       "local_repository_view_capture_unsafe_path"},
      {"an unlisted host reason", tree, unavailable("local_repository_view_capture_sideways"),
       "local_repository_view_protocol_invalid"},
      {"unavailable without a reason", tree,
       R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"{{requestId}}","status":"unavailable"})",
       "local_repository_view_protocol_invalid"},
      {"ready with a reason", tree,
       [&] {
         // Starts from a reply that would be accepted, so the added reason is its one defect.
         auto r = parsed(reply(projection));
         r["reason"] = "x";
         return r.dump();
       }(),
       "local_repository_view_protocol_invalid"},
      {"another request id", tree,
       [&] {
         auto r = parsed(reply(projection));
         // Overwrites the placeholder, so the reply carries an id that does not answer the
         // request.
         r["requestId"] = "repository-view-0";
         return r.dump();
       }(),
       "local_repository_view_protocol_invalid"},
      {"another repository", tree, reply({{"repositoryHandle", "repo_other"}}),
       "local_repository_view_authority_mismatch"},
      {"the path raw", tree, reply({{"repositoryHandle", kRepositoryViewCommandsHandle}, {"root", path}}),
       "local_repository_view_authority_mismatch"},
      {"the path escaped", tree,
       R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"{{requestId}}","status":"ready","projectionJson":)" +
           json(R"({"repositoryHandle":")" + kRepositoryViewCommandsHandle + R"(","root":")" + escaped + R"("})")
               .dump() +
           "}",
       "local_repository_view_authority_mismatch"},
      {"projection not JSON", tree,
       R"({"contractVersion":"zorva-local-repository-view-host.v1","requestId":"{{requestId}}","status":"ready","projectionJson":"{"})",
       "local_repository_view_protocol_invalid"},
      {"system map, live", map_op, reply({{"selection", map_selection}}), nullptr},
      {"system map, another view", map_op, map_with("view", "snapshot"), "local_repository_view_authority_mismatch"},
      {"system map, a company", map_op, map_with("companyId", "co"), "local_repository_view_authority_mismatch"},
      {"system map without selection", map_op, reply({{"repositoryHandle", kRepositoryViewCommandsHandle}}),
       "local_repository_view_protocol_invalid"},
  };
  // One harness serves all the cases in turn, so a refused reply must not disturb the request
  // after it.
  for (const auto& c : cases) {
    host.reply(c.line);
    const json got = load(request(c.operation));
    if (c.reason) {
      EXPECT_EQ(got, refused(c.reason)) << c.name;
    } else {
      EXPECT_EQ(got["ok"], true) << c.name << got;
    }
  }

  // One byte over the limit. Too long a reply counts as a broken protocol, whereas a host that
  // ends without any line is reported as unavailable.
  host.bytes(rv::kMaxReplyBytes + 1);
  EXPECT_EQ(load(request(tree)), refused("local_repository_view_protocol_invalid"));
  // Silent, then gone without a line.
  host.silent(3);
  EXPECT_EQ(load(request(tree)), refused("local_repository_view_host_unavailable"));
  // Clears the earlier runs, so that entry 0 below is the lingering host.
  host.forget_runs();
  host.linger(reply(projection), 30);
  EXPECT_EQ(load(request(tree))["ok"], true);
  ASSERT_EQ(host.runs().size(), 1u);
  // Signal 0 delivers nothing and only asks whether the process exists. A result other than 0
  // shows that the host, told to linger after its reply, was already gone when the command had
  // settled.
  EXPECT_NE(::kill(host.runs()[0]["pid"].get<int>(), 0), 0);
}

}  // namespace
