// The provider commands through zorva-harness: the edges of every field and
// route rule, the life of connections and the key slot, the default route,
// and the model catalog against the shipped host and the scripted stand-in
// host (reply refusals, a save while the host runs, diagnostics, no key
// left in the clear anywhere).

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "fixtures/fake_sidecar_host.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each key is a distinct string within the accepted 16 to 512 bytes, so a search of files or
// replies for one of them tells which key leaked and through which command it was stored.
constexpr const char* kKeyA = "sk-or-v1-aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kKeyB = "sk-or-v1-bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kKeyC = "custom-key-cccccccccccccccccccc";
constexpr const char* kKeyD = "custom-key-dddddddddddddddddddd";

using zorva_test::repeat;

// The settlement as JSON: {"ok":..., "value"/"error":...}; null when none came.
json outcome(zorva_test::SteppedHarness& h, const std::string& cmd, const json& args = json::object()) {
  // An empty line becomes JSON null. The parser is told not to throw, so malformed text becomes a
  // discarded value. Neither is an object, and result_of reports both as "no settlement" instead
  // of ending the test with an exception.
  const std::string line = h.settled(cmd, args);
  return line.empty() ? json(nullptr) : json::parse(line, nullptr, false);
}

// "ok" or the failure's reason (or the argument error's text).
std::string result_of(const json& settled) {
  // Covers the null and discarded values that outcome can return, so a missing reply shows up as a
  // readable mismatch in the calling expectation.
  if (!settled.is_object()) return "no settlement";
  if (settled["ok"] == true) return "ok";
  const auto& error = settled["error"];
  // Refusals by a command carry an object with a reason. Errors in the arguments arrive as a plain
  // string, and dump() keeps its JSON quotes, so an exact comparison with such a text has to
  // include them.
  if (error.is_object() && error.contains("reason")) return error["reason"];
  return error.dump();
}

// Builds the arguments of a save from a valid custom connection, overlaid with the caller's
// members. Passing {} sends the valid add unchanged. What the caller leaves out is still sent with
// its base value, which matters when an existing connection is changed.
json provider_commands_save_args(json request) {
  json base = {
      {"label", "Work"}, {"presetKind", "custom"}, {"endpoint", "https://llm.example.com/v1"}, {"apiKey", kKeyC}};
  for (auto& [k, v] : request.items()) {
    // A null means "leave this member out": {"apiKey", nullptr} sends a request with no apiKey at
    // all. For connectionId a null is passed through as a null instead of being dropped.
    if (v.is_null() && k != "connectionId") {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return {{"request", base}};
}

// Sets the account and device that later commands work under. It waits for the acknowledgement, so
// a command sent afterwards cannot run under the earlier context. Binding again on the same
// harness switches the context.
bool bind_context(zorva_test::SteppedHarness& h, const json& context) {
  return h.send({{"repositorySetup", context}}) && h.wait_for("{\"seam\"") == R"({"seam":"ok"})";
}

// Every file under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  // Files are read whole and in binary, so a key is also found inside a database or another file
  // that is not text. The paths are returned rather than a flag, so a failed comparison with an
  // empty list prints where the key was found.
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms of the constructor and of increment report a failure through ec instead
  // of throwing. The walk stops at the first such error and returns what it has found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// Gives each test its own home directory and scripted host. A test picks the sidecar by the path
// it hands to environment(), then starts a harness on the result.
class ProviderCommands : public ::testing::Test {
 protected:
  // The names are the environment variables whose values the scripted host reports back with each
  // run. These two belong to the OpenRouter connection; those of a custom connection contain its
  // identifier and are not known yet.
  ProviderCommands() : host(home.root.path(), {"OPENROUTER_API_KEY", "OPENROUTER_BASE_URL"}) {}

  platform::process::Environment environment(const std::string& sidecar) {
    auto env = home.environment();
    env["ZORVA_HARNESS_SIDECAR_HOST"] = sidecar;
    // The variable that leads the scripted host to its script is set even when the shipped host is
    // chosen, so both kinds of test share one environment builder.
    env[host.variable().first] = host.variable().second;
    return env;
  }

  // Must stay declared before host: members are constructed in declaration order, and host is
  // built from home.root.path().
  zorva_test::HarnessHome home;
  zorva_test::FakeSidecarHost host;
};

TEST_F(ProviderCommands, FieldAndRouteEdges) {
  zorva_test::SteppedHarness h(environment(zorva_test::sidecar_host_binary()));
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(bind_context(h, {{"accountRef", "acct"}, {"deviceRef", "dev"}}));

  // The identifiers run from m-0 to m-199, and the longer list adds m-200. All are distinct, so
  // the longer list can only be refused for its count, not for a repeated identifier.
  std::vector<std::string> ids200;
  for (int i = 0; i < 200; ++i) ids200.push_back("m-" + std::to_string(i));
  std::vector<std::string> ids201 = ids200;
  ids201.push_back("m-200");

  // One row changes the valid add in a single member, so a refusal can be traced to that member.
  // The expected value "argument" is a marker for the loop below, not a reason that the command
  // returns.
  struct Case {
    std::string name;
    json request;          // changes to a valid add
    std::string expected;  // "ok" or the reason
  };
  // Limits are tested on both sides. The label limit counts bytes, not characters: 27 euro signs
  // of 3 bytes each make 81 bytes and are refused like 81 letters. The order of the rows matters,
  // because the checks after the loop address the accepted connections by index.
  const std::vector<Case> saves = {
      {"label of 80 bytes", {{"label", std::string(80, 'l')}}, "ok"},
      {"label of 81 bytes", {{"label", std::string(81, 'l')}}, "local_provider_connection_invalid"},
      {"label of 27 euro signs", {{"label", repeat("\xE2\x82\xAC", 27)}}, "local_provider_connection_invalid"},
      {"label with a leading space", {{"label", " Work"}}, "local_provider_connection_invalid"},
      {"label with a tab", {{"label", "Wo\trk"}}, "local_provider_connection_invalid"},
      {"label with U+0085", {{"label", "Wo\xC2\x85rk"}}, "local_provider_connection_invalid"},
      {"label with an emoji", {{"label", "Home \xF0\x9F\x8F\xA0"}}, "ok"},
      {"unknown preset kind", {{"presetKind", "anthropic"}}, "local_provider_connection_invalid"},
      {"200 model ids", {{"explicitModelIds", ids200}}, "ok"},
      {"201 model ids", {{"explicitModelIds", ids201}}, "local_provider_connection_invalid"},
      {"repeated model id", {{"explicitModelIds", {"a", "a"}}}, "local_provider_connection_invalid"},
      {"model ids differing in case", {{"explicitModelIds", {"GPT", "gpt"}}}, "ok"},
      {"model id with a plus", {{"explicitModelIds", {"a+b"}}}, "local_provider_connection_invalid"},
      {"https with port and path", {{"endpoint", "https://llm.example.com:8443/a/b"}}, "ok"},
      {"http to localhost", {{"endpoint", "http://localhost:11434/v1"}}, "ok"},
      {"http to 127.1 (loopback)", {{"endpoint", "http://127.1:8080"}}, "ok"},
      {"https without slashes", {{"endpoint", "https:h.example/v1"}}, "ok"},
      {"https with one slash", {{"endpoint", "https:/h.example/v1/"}}, "ok"},
      {"http to [::1]", {{"endpoint", "http://[::1]/v1"}}, "ok"},
      {"http to another host", {{"endpoint", "http://llm.example.com/v1"}}, "local_provider_connection_invalid"},
      {"another scheme", {{"endpoint", "wss://llm.example.com/v1"}}, "local_provider_connection_invalid"},
      {"user name", {{"endpoint", "https://me@llm.example.com/v1"}}, "local_provider_connection_invalid"},
      {"bare query", {{"endpoint", "https://llm.example.com/v1?"}}, "local_provider_connection_invalid"},
      {"bare fragment", {{"endpoint", "https://llm.example.com/v1#"}}, "local_provider_connection_invalid"},
      {"custom without endpoint", {{"endpoint", ""}}, "local_provider_connection_invalid"},
      {"key of 15 bytes", {{"apiKey", std::string(15, 'k')}}, "local_provider_credential_invalid"},
      {"key of 16 bytes", {{"apiKey", std::string(16, 'k')}}, "ok"},
      {"key of 512 bytes", {{"apiKey", std::string(512, 'k')}}, "ok"},
      {"key of 513 bytes", {{"apiKey", std::string(513, 'k')}}, "local_provider_credential_invalid"},
      {"key with a space", {{"apiKey", "sk-or-v1 aaaaaaaaaaaaaaaa"}}, "local_provider_credential_invalid"},
      {"no key", {{"apiKey", nullptr}}, "local_provider_credential_invalid"},
      {"identifier of 7 bytes", {{"connectionId", "abcdef1"}}, "local_provider_connection_invalid"},
      {"identifier with upper case", {{"connectionId", "ABCDEF123"}}, "local_provider_connection_invalid"},
      {"identifier never stored",
       {{"connectionId", "0123456789abcdef01234567"}},
       "local_provider_connection_not_found"},
      {"unknown member", {{"extra", 1}}, "argument"},
  };
  // Counts what was really accepted, not what was expected, so the revision check below still
  // compares like with like when a single row fails.
  int added = 0;
  for (const auto& c : saves) {
    const std::string got =
        result_of(outcome(h, "zorva_local_provider_connection_save", provider_commands_save_args(c.request)));
    // An unknown member is refused while the arguments are decoded, so the error is a text instead
    // of a reason. Only the part naming the field is compared.
    if (c.expected == "argument") {
      EXPECT_NE(got.find("unknown field `extra`"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    if (got == "ok") ++added;
  }
  // Refused saves changed nothing: one revision per accepted add.
  const json list = outcome(h, "zorva_local_provider_connections_list");
  // Twelve rows are accepted, so both the revision and the number of connections should be 12.
  // That stays below the limit of 32 connections, which would otherwise refuse the later rows.
  EXPECT_EQ(list["value"]["revision"], added);
  EXPECT_EQ(list["value"]["connections"].size(), static_cast<std::size_t>(added));
  // The five accepted rows before this one take indexes 0 to 4: the 80-byte label, the emoji, the
  // 200 identifiers, the two differing in case, and the port with a path. Index 5 is therefore
  // localhost.
  EXPECT_EQ(list["value"]["connections"][5]["endpoint"], "http://localhost:11434/v1");
  // The short loopback form is accepted but stored as it was typed; it is not rewritten to
  // 127.0.0.1.
  EXPECT_EQ(list["value"]["connections"][6]["endpoint"], "http://127.1:8080");
  // Missing slashes after the scheme are filled in before storing. This row and the next, which
  // also has a trailing slash, end up with the same endpoint; equal endpoints do not stop a second
  // connection from being added.
  EXPECT_EQ(list["value"]["connections"][7]["endpoint"], "https://h.example/v1");
  EXPECT_EQ(list["value"]["connections"][8]["endpoint"], "https://h.example/v1");

  struct Route {
    std::string route;
    bool accepted;
  };
  // A route is a provider and a model joined by a slash. The provider part may have 96 bytes and
  // no upper case, the model part 288 bytes with upper case allowed. The name "tamsel-inference"
  // is refused only as a whole: one more letter makes it acceptable.
  const std::vector<Route> routes = {
      {"a/b", true},
      {"/ab", false},
      {"ab/", false},
      {"ab", false},
      {"Open/x", false},
      {"open/GPT-4o:free/x.y_z", true},
      {"tamsel-inference/x", false},
      {"tamsel-inferences/x", true},
      {std::string(96, 'p') + "/m", true},
      {std::string(97, 'p') + "/m", false},
      {"p/" + std::string(288, 'm'), true},
      {"p/" + std::string(289, 'm'), false},
  };
  // Holds the last accepted route. The first row is accepted, so this is set before the first
  // refusal is compared with it.
  std::string stored;
  for (const auto& r : routes) {
    const json settled = outcome(h, "zorva_local_provider_default_save", {{"request", {{"route", r.route}}}});
    if (r.accepted) {
      stored = r.route;
      EXPECT_EQ(settled["value"],
                (json{{"contractVersion", "zorva-local-provider-default.v1"}, {"defaultRoute", stored}}))
          << r.route;
    } else {
      EXPECT_EQ(result_of(settled), "local_provider_model_unavailable") << r.route;
      // Loading after each refusal proves that the earlier default survives. After "/ab" is
      // refused, for example, the load still returns "a/b".
      EXPECT_EQ(outcome(h, "zorva_local_provider_default_load")["value"]["defaultRoute"], stored) << r.route;
    }
  }
  // Here the whole text is compared. The quotes inside the raw string are those that dump() puts
  // around a string error.
  EXPECT_EQ(
      result_of(outcome(h, "zorva_local_provider_default_save", {{"request", {{"route", "a/b"}, {"x", 1}}}})),
      R"("invalid args `request` for command `zorva_local_provider_default_save`: unknown field `x`, expected `route`")");
  EXPECT_EQ(outcome(h, "zorva_local_provider_default_clear")["value"]["defaultRoute"], nullptr);
  // Clearing a default that is already gone succeeds with the same null result, so a caller need
  // not load it first.
  EXPECT_EQ(outcome(h, "zorva_local_provider_default_clear")["value"]["defaultRoute"], nullptr);
}

TEST_F(ProviderCommands, ConnectionsAndKeySlotOverTheirLife) {
  zorva_test::SteppedHarness h(environment(zorva_test::sidecar_host_binary()));
  ASSERT_TRUE(h.started());

  // Without a set-up context: every command refuses, except a removal whose
  // identifier is refused before anything is looked at.
  const std::vector<std::pair<std::string, json>> calls = {
      {"zorva_local_provider_connections_list", json::object()},
      {"zorva_local_provider_connection_save", provider_commands_save_args({})},
      {"zorva_local_provider_connection_remove", {{"request", {{"connectionId", "abcdefgh"}}}}},
      {"zorva_local_provider_openrouter_save", {{"request", {{"apiKey", kKeyA}}}}},
      {"zorva_local_provider_openrouter_delete", json::object()},
      {"zorva_local_provider_default_load", json::object()},
      {"zorva_local_provider_default_clear", json::object()},
      {"zorva_local_provider_catalog", {{"request", json::object()}}},
  };
  for (const auto& [cmd, args] : calls) {
    EXPECT_EQ(result_of(outcome(h, cmd, args)), "repository_setup_context_unestablished") << cmd;
  }
  // An empty identifier and one of 65 bytes get the identifier's own reason even though no context
  // is bound, which pins the order of the two checks for a removal.
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_connection_remove", {{"request", {{"connectionId", ""}}}})),
            "local_provider_connection_invalid");
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_connection_remove",
                              {{"request", {{"connectionId", std::string(65, 'a')}}}})),
            "local_provider_connection_invalid");

  ASSERT_TRUE(bind_context(h, {{"accountRef", "acct"}, {"deviceRef", "dev"}}));
  const std::string empty_list =
      R"({"ok":true,"value":{"contractVersion":"zorva-local-provider-connections.v1","revision":0,"connections":[]}})";
  EXPECT_EQ(h.settled("zorva_local_provider_connections_list", json::object()), empty_list);
  // The second identical reply shows that listing an empty store neither writes to it nor raises
  // its revision.
  EXPECT_EQ(h.settled("zorva_local_provider_connections_list", json::object()), empty_list);
  EXPECT_EQ(h.settled("zorva_local_provider_openrouter_delete", json::object()),
            R"({"ok":true,"value":{"connected":false}})");

  // The key slot is imported by the next list, once.
  EXPECT_EQ(h.settled("zorva_local_provider_openrouter_save", {{"request", {{"apiKey", kKeyA}}}}),
            R"({"ok":true,"value":{"connected":true}})");
  // The raw line is compared, so the order of the members is pinned along with their values. The
  // import counts as a change of the store: the revision goes from 0 to 1.
  EXPECT_EQ(
      h.settled("zorva_local_provider_connections_list", json::object()),
      R"({"ok":true,"value":{"contractVersion":"zorva-local-provider-connections.v1","revision":1,"connections":[)"
      R"({"id":"openrouter-imported-v1","alias":"openrouter","label":"OpenRouter","presetKind":"openrouter",)"
      R"("endpoint":"https://openrouter.ai/api/v1","explicitModelIds":[],"revision":1}]}})");
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_openrouter_save", {{"request", {{"apiKey", "short"}}}})),
            "local_provider_credential_invalid");
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_openrouter_save", {{"request", {{"apiKey", kKeyB}}}})), "ok");
  // Key B went into the slot after the import. The revision is still 1, so this list neither
  // imported a second time nor altered the imported connection.
  EXPECT_EQ(outcome(h, "zorva_local_provider_connections_list")["value"]["revision"], 1);
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_openrouter_delete")), "ok");
  // Deleting the slot's key leaves the imported connection in place; from the import on, the two
  // are separate.
  EXPECT_EQ(outcome(h, "zorva_local_provider_connections_list")["value"]["connections"].size(), 1u);

  // An OpenRouter connection without an endpoint gets the API's address;
  // trailing slashes are dropped.
  json added =
      outcome(h, "zorva_local_provider_connection_save",
              provider_commands_save_args({{"presetKind", "openrouter"}, {"endpoint", "  "}, {"label", "Mine"}}));
  // The endpoint sent was two spaces, so a blank value is treated like a missing one for this
  // preset. For a custom connection an empty endpoint is refused, as the field test shows.
  EXPECT_EQ(added["value"]["connection"]["endpoint"], "https://openrouter.ai/api/v1");
  EXPECT_EQ(added["value"]["connection"]["revision"], 2);
  added = outcome(h, "zorva_local_provider_connection_save",
                  provider_commands_save_args({{"endpoint", "https://llm.example.com/v1///"}}));
  ASSERT_EQ(result_of(added), "ok");
  const json connection = added["value"]["connection"];
  const std::string id = connection["id"];
  // The identifier is made by the program, not sent by the caller, so only its form can be
  // checked: 24 lower-case hex digits. The alias is derived from it.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(connection["alias"], "native-connection-" + id);
  EXPECT_EQ(connection["endpoint"], "https://llm.example.com/v1");
  EXPECT_EQ(connection["revision"], 3);
  // The reply to a save describes the connection but must not repeat the key that was just sent.
  EXPECT_EQ(added.dump().find(kKeyC), std::string::npos);

  // Changes: the label alone and the path alone keep the key; another
  // server needs one.
  const auto change = [&](json fields) {
    fields["connectionId"] = id;
    fields["apiKey"] = nullptr;
    return result_of(outcome(h, "zorva_local_provider_connection_save", provider_commands_save_args(fields)));
  };
  EXPECT_EQ(change({{"label", "Renamed"}}), "ok");
  // Port 443 is the default for https, so this names the same server as before and only the path
  // differs. The stored key may stay.
  EXPECT_EQ(change({{"endpoint", "https://llm.example.com:443/v2"}}), "ok");
  // A stored key must not follow a connection to another server. A different host is refused here,
  // and a different scheme, host and port in the next line, until a key comes with the change.
  EXPECT_EQ(change({{"endpoint", "https://other.example.com/v2"}}), "local_provider_credential_invalid");
  EXPECT_EQ(change({{"endpoint", "http://localhost:8080/v2"}}), "local_provider_credential_invalid");
  EXPECT_EQ(
      result_of(outcome(h, "zorva_local_provider_connection_save",
                        provider_commands_save_args(
                            {{"connectionId", id}, {"endpoint", "https://other.example.com/v2"}, {"apiKey", kKeyD}}))),
      "ok");
  json list = outcome(h, "zorva_local_provider_connections_list")["value"];
  // Three adds, counting the import, gave revision 3. The new label, the new path and the new
  // server with its key make 6; the two refused changes count for nothing.
  EXPECT_EQ(list["revision"], 6);
  // Index 2 follows the imported connection and "Mine". The label is "Work" rather than "Renamed"
  // because the later changes sent the base label with them.
  EXPECT_EQ(list["connections"][2]["label"], "Work");
  EXPECT_EQ(list["connections"][2]["endpoint"], "https://other.example.com/v2");

  // Removal tombstones the alias; the identifier is gone for good.
  EXPECT_EQ(h.settled("zorva_local_provider_connection_remove", {{"request", {{"connectionId", id}}}}),
            R"({"ok":true,"value":{"connected":false}})");
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_connection_remove", {{"request", {{"connectionId", id}}}})),
            "local_provider_connection_not_found");
  // A save with a removed identifier is treated as a change of something unknown. It does not
  // bring the connection back under its old identifier.
  EXPECT_EQ(change({{"label", "Back"}}), "local_provider_connection_not_found");

  // 32 connections at most; changing one of them still works.
  for (int i = 2; i < 32; ++i) {
    ASSERT_EQ(result_of(outcome(h, "zorva_local_provider_connection_save", provider_commands_save_args({}))), "ok")
        << i;
  }
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_connection_save", provider_commands_save_args({}))),
            "local_provider_connection_invalid");
  // At the limit, a save that names an existing connection adds nothing and passes. The empty
  // endpoint stands for the OpenRouter address already stored, so no key is needed either.
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_connection_save",
                              provider_commands_save_args({{"connectionId", "openrouter-imported-v1"},
                                                           {"label", "OR"},
                                                           {"presetKind", "openrouter"},
                                                           {"endpoint", ""},
                                                           {"apiKey", nullptr}}))),
            "ok");
  list = outcome(h, "zorva_local_provider_connections_list")["value"];
  EXPECT_EQ(list["connections"].size(), 32u);
  // None of the 30 later connections was given the alias of the removed one.
  for (const auto& c : list["connections"]) EXPECT_NE(c["alias"], "native-connection-" + id);

  // Another account sees none of it; another device of this one all of it.
  ASSERT_TRUE(bind_context(h, {{"accountRef", "other"}, {"deviceRef", "dev"}}));
  // Compared with the whole empty reply, so the other account also starts at revision 0 instead of
  // sharing a counter with the first.
  EXPECT_EQ(h.settled("zorva_local_provider_connections_list", json::object()), empty_list);
  ASSERT_TRUE(bind_context(h, {{"accountRef", "acct"}, {"deviceRef", "dev-2"}}));
  EXPECT_EQ(outcome(h, "zorva_local_provider_connections_list")["value"]["connections"].size(), 32u);
  h.finish();

  // Searched after finish(), over the whole home directory. The list includes keys that were
  // replaced or deleted on the way: A and B went through the slot, and D took the place of C.
  for (const char* key : {kKeyA, kKeyB, kKeyC, kKeyD}) {
    EXPECT_EQ(files_holding(home.root.path(), key), std::vector<std::string>{}) << key;
  }
}

// ---------------------------------------------------------------------------

std::string ready_reply(const std::string& models) {
  return R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"ready","models":)" +
         models + "}";
}

TEST_F(ProviderCommands, CatalogOfTheShippedHost) {
  zorva_test::SteppedHarness h(environment(zorva_test::sidecar_host_binary()));
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(bind_context(h, {{"accountRef", "acct"}, {"deviceRef", "dev"}}));
  // With no connection stored, the shipped host has no catalog to offer. This is the plain
  // refusal, as opposed to the request errors that follow.
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_catalog", {{"request", json::object()}})),
            "local_provider_catalog_unavailable");
  // An empty handle is a malformed request, while a well-formed but unknown one gets the
  // repository's own reason.
  EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_catalog", {{"request", {{"repositoryHandleId", ""}}}})),
            "local_provider_catalog_request_invalid");
  EXPECT_EQ(
      result_of(outcome(h, "zorva_local_provider_catalog", {{"request", {{"repositoryHandleId", "rh_unknown"}}}})),
      "repository_handle_invalid");
  // The member is refused for its name alone; a null value does not make it count as absent.
  EXPECT_NE(result_of(outcome(h, "zorva_local_provider_catalog", {{"request", {{"repository", nullptr}}}}))
                .find("unknown field `repository`"),
            std::string::npos);
}

TEST_F(ProviderCommands, CatalogAgainstTheScriptedHost) {
  // The harness gets its environment here, before any connection exists. The scripts and the runs
  // of the scripted host must therefore be reached through the same home directory later on.
  zorva_test::SteppedHarness h(environment(zorva_test::FakeSidecarHost::program()));
  ASSERT_TRUE(h.started());
  ASSERT_TRUE(bind_context(h, {{"accountRef", "acct"}, {"deviceRef", "dev"}}));
  const json no_handle = {{"request", {{"repositoryHandleId", nullptr}}}};

  // Imported connection (key A), then a key in the slot (B), then a custom
  // connection (C).
  ASSERT_EQ(result_of(outcome(h, "zorva_local_provider_openrouter_save", {{"request", {{"apiKey", kKeyA}}}})), "ok");
  // This list is what performs the import, so it has to come between the two slot saves. Otherwise
  // key B would replace A in the slot before A was imported, and the environment check below could
  // not tell the two apart.
  ASSERT_EQ(result_of(outcome(h, "zorva_local_provider_connections_list")), "ok");
  ASSERT_EQ(result_of(outcome(h, "zorva_local_provider_openrouter_save", {{"request", {{"apiKey", kKeyB}}}})), "ok");
  const json saved =
      outcome(h, "zorva_local_provider_connection_save",
              provider_commands_save_args({{"endpoint", "http://localhost:4000/v1"}, {"explicitModelIds", {"x/y"}}}));
  ASSERT_EQ(result_of(saved), "ok");
  const std::string id = saved["value"]["connection"]["id"];
  // The variable names come from the alias in upper case with underscores: an identifier starting
  // 0a1b gives NATIVE_CONNECTION_0A1B and so on, followed by _API_KEY or _BASE_URL.
  const std::string prefix = "NATIVE_CONNECTION_" + [&] {
    std::string upper = id;
    // The cast to unsigned char is required, since std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }();
  // A second handle on the same directory as the fixture's host, made only now because two of the
  // names to record contain the identifier that the save returned.
  zorva_test::FakeSidecarHost recording(
      home.root.path(), {"OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", prefix + "_API_KEY", prefix + "_BASE_URL"});

  // The same text serves as the host's reply and as the expected result, so the entries have to
  // come through byte for byte, with optional members and member order intact.
  const std::string models =
      R"([{"contextWindowTokens":200000,"reasoningEfforts":["low","high"],"defaultReasoningEffort":"high","value":"openrouter/anthropic/claude","providerId":"openrouter","modelId":"anthropic/claude","name":"Claude","source":"opencode-catalog","credentialEnvNames":["OPENROUTER_API_KEY"]},)"
      R"({"value":"openai/gpt-5","providerId":"openai","modelId":"gpt-5","name":"GPT-5","source":"codex-account","credentialEnvNames":[]}])";
  // The member "later" is unknown at the top level of a reply. It is tolerated and does not appear
  // in the result, whereas an unknown member inside a model is refused further down.
  recording.reply(
      R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"ready","models":)" +
      models + R"(,"codexProvenance":"live","later":true})");
  const std::string line = h.settled("zorva_local_provider_catalog", no_handle);
  const json report = json::parse(line, nullptr, false);
  ASSERT_EQ(result_of(report), "ok") << line;
  EXPECT_TRUE(line.starts_with(
      R"({"ok":true,"value":{"contractVersion":"zorva-local-provider-settings.v1","codexConnected":true,"openCodeConnected":false,"openRouterConnected":true,"openRouterKeyStored":true,"models":)" +
      models + R"(,"connections":[{"id":"openrouter-imported-v1",)"))
      << line;
  EXPECT_TRUE(line.ends_with(R"(],"codexProvenance":"live"}})")) << line;
  EXPECT_EQ(report["value"]["connections"].size(), 2u);

  auto runs = recording.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["flag"], "--local-provider-catalog");
  // The path depends on the temporary home, so it is taken from the recorded request, checked for
  // its form and then used to build the expected text.
  const json request = json::parse(runs[0]["request"].get<std::string>());
  const std::string path = request["repositoryPath"];
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/com\\.tamselzorva\\.app/state/v1_[0-9a-f]+"))) << path;
  // The request identifier is derived from the path: the first 32 hex digits of its SHA-256. The
  // connections are listed without their keys, which reach the host only through the environment
  // checked next.
  EXPECT_EQ(
      runs[0]["request"],
      R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-)" +
          base::sha256_hex(path).substr(0, 32) + R"(","repositoryPath":)" + json(path).dump() +
          R"(,"connections":[{"id":"openrouter-imported-v1","alias":"openrouter","endpoint":"https://openrouter.ai/api/v1","explicitModelIds":[]},)"
          R"({"id":")" +
          id + R"(","alias":"native-connection-)" + id +
          R"(","endpoint":"http://localhost:4000/v1","explicitModelIds":["x/y"]}]})");
  const json expected_env = {{"OPENROUTER_API_KEY", kKeyA},  // the imported key wins over the slot's
                             {"OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
                             {prefix + "_API_KEY", kKeyC},
                             {prefix + "_BASE_URL", "http://localhost:4000/v1"}};
  EXPECT_EQ(runs[0]["environment"], expected_env);

  // Every refusal of a reply; each host is gone when its call settles.
  std::string thousand_and_one = "[";
  // The bound is inclusive, so the loop writes 1,001 entries, p/m0 to p/m1000. Their values
  // differ, which keeps this case apart from the one with a repeated value.
  for (int i = 0; i <= 1000; ++i) {
    if (i) thousand_and_one += ",";
    thousand_and_one +=
        R"({"value":"p/m)" + std::to_string(i) +
        R"(","providerId":"p","modelId":"m","name":"M","source":"opencode-config","credentialEnvNames":[]})";
  }
  thousand_and_one += "]";
  // A valid entry, as the last case shows by being accepted. The unknown member case cuts off its
  // closing brace and appends one more member.
  const std::string model =
      R"({"value":"p/m","providerId":"p","modelId":"m","name":"M","source":"opencode-config","credentialEnvNames":[]})";
  struct Case {
    const char* name;
    std::function<void(zorva_test::FakeSidecarHost&)> script;
    const char* expected;
  };
  // The rows run in order as loads 2 to 11, and the diagnostics check below relies on that. The
  // long reply is one byte over 2 MiB. A host that exits without output is reported as
  // unavailable, not as a protocol error, and a complete line settles the call even if the host
  // keeps running.
  const std::vector<Case> cases = {
      {"unavailable",
       [](auto& r) {
         r.reply(
             R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"unavailable","reason":"local_provider_catalog_unavailable"})");
       },
       "local_provider_catalog_unavailable"},
      {"wrong requestId",
       [](auto& r) {
         r.reply(
             R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"provider-catalog-0","status":"ready"})");
       },
       "local_provider_catalog_protocol_invalid"},
      {"repeated key",
       [](auto& r) {
         r.reply(
             R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"ready","status":"ready"})");
       },
       "local_provider_catalog_protocol_invalid"},
      {"unknown model member",
       [&](auto& r) { r.reply(ready_reply("[" + model.substr(0, model.size() - 1) + R"(,"price":1}])")); },
       "local_provider_catalog_protocol_invalid"},
      {"repeated model value", [&](auto& r) { r.reply(ready_reply("[" + model + "," + model + "]")); },
       "local_provider_catalog_protocol_invalid"},
      {"1,001 models", [&](auto& r) { r.reply(ready_reply(thousand_and_one)); },
       "local_provider_catalog_protocol_invalid"},
      {"unknown status",
       [](auto& r) {
         r.reply(
             R"({"contractVersion":"zorva-local-provider-catalog-host.v1","requestId":"{{requestId}}","status":"partial"})");
       },
       "local_provider_catalog_protocol_invalid"},
      {"2,097,153 bytes without a line feed", [](auto& r) { r.bytes(2'097'153); },
       "local_provider_catalog_protocol_invalid"},
      {"nothing", [](auto& r) { r.exit_at_once(0); }, "local_provider_catalog_host_unavailable"},
      {"a line, then keeps running", [&](auto& r) { r.linger(ready_reply("[" + model + "]"), 60); }, "ok"},
  };
  for (const auto& c : cases) {
    // Earlier runs are dropped before the call, so the count of 1 below proves that this call
    // started exactly one host and did not retry after a refusal.
    recording.forget_runs();
    c.script(recording);
    EXPECT_EQ(result_of(outcome(h, "zorva_local_provider_catalog", no_handle)), c.expected) << c.name;
    runs = recording.runs();
    ASSERT_EQ(runs.size(), 1u) << c.name;
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means that it is
    // gone and has been reaped too, since a zombie would still be found. This matters most for the
    // case that keeps running.
    EXPECT_TRUE(::kill(runs[0]["pid"].get<int>(), 0) != 0 && errno == ESRCH) << c.name;
  }

  // A save while the host runs: the result no longer holds.
  recording.forget_runs();
  const fs::path release = home.root.path() / "release";
  recording.hold(ready_reply("[]"), release, 30);
  // Started without waiting for the settlement: the host holds its reply until the release file
  // appears, so a waiting call would block the save that has to come in between.
  const int catalog = h.start("zorva_local_provider_catalog", no_handle);
  // Polls for up to 10 seconds (2,000 times 5 ms) until the host has recorded its run. Only then
  // is the save certain to fall after the catalog took its view of the connections.
  for (int i = 0; i < 2000 && recording.runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(recording.runs().size(), 1u);
  EXPECT_EQ(
      result_of(outcome(h, "zorva_local_provider_connection_save", provider_commands_save_args({{"label", "During"}}))),
      "ok");
  std::ofstream(release) << "go";
  // The settlement is picked by its number. The trailing comma keeps 1 from matching 12.
  const std::string settled = h.wait_for("{\"id\":" + std::to_string(catalog) + ",");
  EXPECT_EQ(result_of(json::parse(settled, nullptr, false)), "local_provider_catalog_context_changed") << settled;
  h.finish();

  // Diagnostics: numbered loads, stages in their order.
  std::ifstream log(home.log_file());
  std::map<int, std::vector<std::string>> stages;
  const std::regex pattern("tamsel_zorva_provider_catalog invocation=([0-9]+) stage=([a-z_]+) elapsed_ms=[0-9]+");
  // A line counts only if the pattern matches all of it, so extra text in a diagnostic line would
  // lower the counts below. Stages are appended in file order under their load's number.
  for (std::string text; std::getline(log, text);) {
    std::smatch m;
    if (std::regex_match(text, m, pattern)) stages[std::stoi(m[1])].push_back(m[2]);
  }
  // One load for the full report, ten from the table and one interrupted by the save make 12. The
  // numbers start at 1.
  ASSERT_EQ(stages.size(), 12u);
  EXPECT_EQ(stages[1], (std::vector<std::string>{"started", "context_ready", "host_ready", "completed"}));
  // Load 2 is the "unavailable" row. A reply that reports failure ends in host_failed and has no
  // completed stage.
  EXPECT_EQ(stages[2], (std::vector<std::string>{"started", "context_ready", "host_failed"}));
  EXPECT_EQ(stages[11], (std::vector<std::string>{"started", "context_ready", "host_ready", "completed"}));
  // The last load got a good reply, hence host_ready, but the save had changed the connections, so
  // it never reached completed.
  EXPECT_EQ(stages[12], (std::vector<std::string>{"started", "context_ready", "host_ready"}));

  // The search covers the data and state homes instead of the whole root, because the scripted
  // host works under that root and its recorded runs contain the keys from its environment.
  for (const char* key : {kKeyA, kKeyB, kKeyC}) {
    EXPECT_EQ(files_holding(home.data_home(), key), std::vector<std::string>{}) << key;
    EXPECT_EQ(files_holding(home.state_home(), key), std::vector<std::string>{}) << key;
  }
  // The full report of the first load went back to the caller, so it is checked for keys as well
  // as the files.
  for (const char* key : {kKeyA, kKeyB, kKeyC}) EXPECT_EQ(line.find(key), std::string::npos);
}

}  // namespace
