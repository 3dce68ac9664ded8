// The tool-permission commands end to end through zorva-harness: a real
// sign-in against the control-plane double (which also answers the checkout
// resolution), a picked repository, a bound shell session, then the get and
// set commands as the page sees them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/grants/project_policy.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/sign_in_steps.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/http.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = broker::project_policy;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToolPermissionCommandsCompany = "co_1";
constexpr const char* kResolveRoute = "/client/checkouts/resolve";

using zorva_test::parsed;
using zorva_test::refused;

class ToolPermissionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.configure_issuer(
        {{"companies",
          json::array({{{"companyId", kToolPermissionCommandsCompany}, {"name", "Company"}, {"role", "owner"}}})}});
    const fs::path opener = home_.root.path() / "opener";
    { std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened_.string() << "\"\n"; }
    fs::permissions(opener, fs::perms::owner_all);
    checkout_ = fs::canonical(home_.root.path()) / "checkout";
    fs::create_directories(checkout_ / ".git");

    auto env = home_.environment();
    env["TAMSEL_ZORVA_AUTH_ISSUER"] = double_.issuer();
    env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = double_.origin();
    env["ZORVA_HARNESS_CA_FILE"] = double_.ca_file();
    env["ZORVA_HARNESS_OPENER"] = opener.string();
    h_.emplace(env);
    ASSERT_TRUE(h_->started());
  }

  json call(const std::string& cmd, const json& args) { return parsed(h_->settled(cmd, args)); }

  // Signs in through the double as the browser and the deep link would.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(zorva_test::sign_in_through_opener(*h_, opened_, double_.ca_file()));
    ASSERT_EQ(call("zorva_native_company_select", {{"companyId", kToolPermissionCommandsCompany}})["ok"], true);
    const json session = call("zorva_native_auth_session", json::object());
    device_ = session["value"]["deviceId"];
  }

  // A new handle for the checkout under the signed-in company and device.
  std::string pick() {
    EXPECT_EQ(call("zorva_local_repository_setup_bind",
                   {{"request", {{"accountRef", kToolPermissionCommandsCompany}, {"deviceRef", device_}}}})["ok"],
              true);
    (void)h_->send({{"dialog", {{"path", checkout_.string()}}}});
    const json picked = call("zorva_local_repository_pick", json::object());
    return picked["value"].value("repositoryHandleId", "");
  }

  void bind_shell_session() {
    const json bound = call(
        "zorva_local_shell_session_bind",
        {{"request",
          {{"accountRef", kToolPermissionCommandsCompany}, {"deviceRef", device_}, {"planWorkspaceRef", "ws-1"}}}});
    ASSERT_EQ(bound["ok"], true) << bound.dump();
  }

  // The control plane confirms the next checkout resolution of this project.
  void confirm(const std::string& project, const std::string& handle) {
    double_.script({{"route", kResolveRoute},
                    {"body", json{{"status", "ready"},
                                  {"projectId", project},
                                  {"deviceId", device_},
                                  {"repositoryHandleId", handle},
                                  {"connectionId", "conn-1"}}
                                 .dump()}});
  }
  // The checkout resolutions the double received since the last call.
  std::vector<json> resolutions() {
    std::vector<json> out;
    for (auto& r : double_.requests()) {
      if (r.value("path", "") == kResolveRoute)
        out.push_back(json::parse(test_doubles::ControlPlaneDouble::body_of(r)));
    }
    return out;
  }

  std::string get_text(const std::string& project, const std::string& handle) {
    return h_->settled("zorva_project_tool_permission_get",
                       {{"project_ref", project}, {"repository_handle_id", handle}});
  }
  json get(const std::string& project, const std::string& handle) { return parsed(get_text(project, handle)); }
  json set(const std::string& project, const std::string& handle, const std::string& mode) {
    return call("zorva_project_tool_permission_set",
                {{"project_ref", project}, {"repository_handle_id", handle}, {"mode", mode}});
  }
  json confirmed_get(const std::string& project, const std::string& handle) {
    confirm(project, handle);
    return get(project, handle);
  }
  json confirmed_set(const std::string& project, const std::string& handle, const std::string& mode) {
    confirm(project, handle);
    return set(project, handle, mode);
  }

  // The stored policy record of a project, through the harness.
  std::optional<broker::custodian::EncryptedStoreRecord> stored(const std::string& project) {
    if (!h_->send({{"custodianGet", {{"namespace", "account"}, {"key", "tool-permission-policy:" + project}}}})) {
      return std::nullopt;
    }
    const json answer = parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return std::nullopt;
    return broker::custodian::EncryptedStoreRecord::from_json(answer["record"].dump());
  }

  // The get (no mode) or set of `project` with the control plane's answer
  // held until `meanwhile` has run; the call's settlement without its id.
  json held_call(const std::string& mode, const std::string& project, const std::string& handle,
                 const std::function<void()>& meanwhile) {
    const std::string hold = "resolve-" + project;
    double_.hold_then_answer(kResolveRoute, "POST", hold,
                             json{{"status", "ready"},
                                  {"projectId", project},
                                  {"deviceId", device_},
                                  {"repositoryHandleId", handle},
                                  {"connectionId", "conn-1"}}
                                 .dump());
    json args = {{"project_ref", project}, {"repository_handle_id", handle}};
    if (!mode.empty()) args["mode"] = mode;
    const int id =
        h_->start(mode.empty() ? "zorva_project_tool_permission_get" : "zorva_project_tool_permission_set", args);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(double_.wait_held(hold));
    meanwhile();
    EXPECT_EQ(double_.release(hold), 1);
    json answer = parsed(h_->wait_for("{\"id\":" + std::to_string(id) + ","));
    if (answer.is_object()) answer.erase("id");
    return answer;
  }

  // The folders of the state folder that hold a store.
  std::vector<std::string> vaults() const {
    std::vector<std::string> found;
    const fs::path state_dir = home_.data_home() / "com.tamselzorva.app" / "state";
    for (const auto& entry : fs::directory_iterator(state_dir)) {
      if (fs::exists(entry.path() / "state.vault")) found.push_back(entry.path().filename().string());
    }
    return found;
  }

  json issue_grant(const std::string& repository) {
    return call("zorva_local_broker_issue_grant", {{"input",
                                                    {{"action", "repository_read"},
                                                     {"resourceScope", {{"kind", "repository"}, {"value", repository}}},
                                                     {"persistence", "session"},
                                                     {"issuedAt", "2024-01-01T00:00:00.000Z"},
                                                     {"expiresAt", "2099-01-01T00:00:00.000Z"}}}});
  }

  std::string revision(const std::string& project, const std::string& handle, pp::ProjectToolPermissionMode mode,
                       const std::string& time_text) const {
    return pp::policy_revision(kToolPermissionCommandsCompany, device_, project, handle, mode, time_text);
  }

  test_doubles::ControlPlaneDouble double_;
  zorva_test::HarnessHome home_;
  fs::path opened_ = home_.root.path() / "opened-url";
  fs::path checkout_;
  std::optional<zorva_test::SteppedHarness> h_;
  std::string device_;
};

TEST_F(ToolPermissionCommands, ModesRevisionsAndRefusals) {
  using Mode = pp::ProjectToolPermissionMode;
  // Signed out: refused before anything local or remote is asked.
  EXPECT_EQ(get("proj-1", "repo_" + std::string(32, '0')), refused("project_tool_permission_binding_unavailable"));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick();
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(get("proj-1", handle), refused("project_tool_permission_context_unestablished"));
  ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  EXPECT_TRUE(resolutions().empty());

  // The default, exactly as the page receives it; the request the control
  // plane was asked.
  confirm("proj-1", handle);
  EXPECT_EQ(get_text("proj-1", handle),
            R"({"ok":true,"value":{"contractVersion":"zorva-local.tool-permission.v1","projectRef":"proj-1",)"
            R"("mode":"ask_every_time","policyRevision":")" +
                revision("proj-1", handle, Mode::ask_every_time, "default") + R"(","failClosed":false}})");
  const json asked = {{"deviceId", device_}, {"projectId", "proj-1"}, {"repositoryHandleId", handle}};
  EXPECT_EQ(resolutions(), std::vector<json>{asked});

  // The first change (another project's grant revoked with it) is stored at
  // revision 0, the next at 1.
  ASSERT_EQ(issue_grant("other/project")["ok"], true);
  const json full = confirmed_set("proj-1", handle, "full_access");
  ASSERT_EQ(full["ok"], true) << full.dump();
  EXPECT_EQ(full["value"]["changed"], true);
  EXPECT_EQ(full["value"]["revokedGrantCount"], 1);
  ASSERT_TRUE(stored("proj-1"));
  EXPECT_EQ(stored("proj-1")->revision, 0u);
  const json read_only = confirmed_set("proj-1", handle, "read_only");
  EXPECT_EQ(read_only["value"]["revokedGrantCount"], 0);
  EXPECT_EQ(stored("proj-1")->revision, 1u);
  const json again = confirmed_set("proj-1", handle, "read_only");
  EXPECT_EQ(again["value"]["changed"], false);
  EXPECT_EQ(again["value"]["policyRevision"], read_only["value"]["policyRevision"]);
  EXPECT_EQ(confirmed_get("proj-1", handle)["value"], (json{{"contractVersion", "zorva-local.tool-permission.v1"},
                                                            {"projectRef", "proj-1"},
                                                            {"mode", "read_only"},
                                                            {"policyRevision", read_only["value"]["policyRevision"]},
                                                            {"failClosed", false}}));

  // A mode in other letters is refused only once the control plane has
  // confirmed the binding; without that confirmation the binding fails first.
  (void)resolutions();
  EXPECT_EQ(set("proj-1", handle, "Full_Access"), refused("project_tool_permission_binding_unavailable"));
  EXPECT_EQ(resolutions().size(), 1u);
  EXPECT_EQ(confirmed_set("proj-1", handle, "Full_Access"), refused("project_tool_permission_mode_invalid"));
  EXPECT_EQ(resolutions().size(), 1u);

  // A reference of 234 bytes makes a key the store refuses: it reads as the
  // default but can never be set. One byte less is fine.
  const std::string long_ref(234, 'p');
  EXPECT_EQ(confirmed_get(long_ref, handle)["value"]["mode"], "ask_every_time");
  EXPECT_EQ(confirmed_set(long_ref, handle, "full_access"), refused("project_tool_permission_custody_unavailable"));
  EXPECT_EQ(confirmed_set(std::string(233, 'p'), handle, "full_access")["value"]["changed"], true);
}

TEST_F(ToolPermissionCommands, RecordsThatDoNotHoldForTheBinding) {
  using Mode = pp::ProjectToolPermissionMode;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string first = pick();
  ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  ASSERT_EQ(confirmed_set("proj-1", first, "full_access")["ok"], true);
  ASSERT_EQ(confirmed_set("proj-2", first, "full_access")["ok"], true);

  // A tampered record reads fail-closed and cannot be set over.
  auto record = stored("proj-1");
  ASSERT_TRUE(record);
  auto payload = base::base64_decode(record->ciphertext_base64);
  ASSERT_TRUE(payload);
  json policy = json::parse(std::string(payload->begin(), payload->end()));
  policy["mode"] = "ask_every_time";  // its revision no longer matches
  const auto tampered =
      broker::custodian::EncryptedStoreRecord::for_payload("account", record->key, policy.dump(), record->revision + 1);
  ASSERT_TRUE(h_->send({{"custodianPut", json::parse(tampered.to_json())}}));
  ASSERT_EQ(h_->wait_for(R"({"seam")"), R"({"seam":"ok"})");
  const json fail_closed = {{"contractVersion", "zorva-local.tool-permission.v1"},
                            {"projectRef", "proj-1"},
                            {"mode", "read_only"},
                            {"policyRevision", revision("proj-1", first, Mode::read_only, "fail_closed")},
                            {"failClosed", true}};
  EXPECT_EQ(confirmed_get("proj-1", first)["value"], fail_closed);
  EXPECT_EQ(confirmed_set("proj-1", first, "ask_every_time"), refused("project_tool_permission_record_fail_closed"));
  EXPECT_EQ(stored("proj-1")->revision, record->revision + 1);

  // Picking the repository again mints a new handle: the old record reads
  // fail-closed for it, but a confirmed set replaces it.
  const std::string second = pick();
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  const json repicked = confirmed_get("proj-2", second);
  EXPECT_EQ(repicked["value"]["failClosed"], true);
  EXPECT_EQ(repicked["value"]["policyRevision"], revision("proj-2", second, Mode::read_only, "fail_closed"));
  const json replaced = confirmed_set("proj-2", second, "ask_every_time");
  ASSERT_EQ(replaced["ok"], true) << replaced.dump();
  EXPECT_EQ(replaced["value"]["changed"], true);
  const json now = confirmed_get("proj-2", second)["value"];
  EXPECT_EQ(now["mode"], "ask_every_time");
  EXPECT_EQ(now["failClosed"], false);
  EXPECT_EQ(now["policyRevision"], replaced["value"]["policyRevision"]);
  EXPECT_EQ(confirmed_get("proj-2", first)["value"]["failClosed"], true);
}

}  // namespace

// The control plane is asked without the broker state lock. Whatever shell
// session bind comes meanwhile, the call acts on the project bound before
// it, as if it had come first: the record is the first binding's (its
// account and device), and the mode is in force for it.
TEST_F(ToolPermissionCommands, ABindWhileTheControlPlaneAnswersLeavesTheCallOnItsProject) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick();
  ASSERT_FALSE(handle.empty());
  struct Case {
    const char* name;
    const char* command;  // "get" or "set"
    const char* rebound_account;
  };
  const Case cases[] = {
      {"set, rebound to another account", "set", "co_2"},
      {"get, rebound to another account", "get", "co_2"},
      {"set, rebound to another plan workspace", "set", kToolPermissionCommandsCompany},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "proj-held-" + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(bind_shell_session());
    const bool set_mode = std::string(c.command) == "set";
    const json answer = held_call(set_mode ? "full_access" : "", project, handle, [&] {
      const json rebound = call(
          "zorva_local_shell_session_bind",
          {{"request", {{"accountRef", c.rebound_account}, {"deviceRef", device_}, {"planWorkspaceRef", "ws-2"}}}});
      ASSERT_EQ(rebound["ok"], true) << rebound.dump();
    });
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    if (!set_mode) {
      EXPECT_EQ(answer["value"]["mode"], "ask_every_time");
      EXPECT_EQ(answer["value"]["policyRevision"],
                revision(project, handle, pp::ProjectToolPermissionMode::ask_every_time, "default"));
      continue;
    }
    EXPECT_EQ(answer["value"]["mode"], "full_access");
    EXPECT_EQ(answer["value"]["changed"], true);
    const auto record = stored(project);
    ASSERT_TRUE(record);
    const auto payload = base::base64_decode(record->ciphertext_base64);
    ASSERT_TRUE(payload);
    const json policy = json::parse(std::string(payload->begin(), payload->end()));
    EXPECT_EQ(policy["accountRef"], kToolPermissionCommandsCompany);
    EXPECT_EQ(policy["deviceRef"], device_);
    EXPECT_EQ(policy["projectRef"], project);
    EXPECT_EQ(policy["repositoryHandleId"], handle);
    EXPECT_EQ(policy["mode"], "full_access");
    EXPECT_EQ(policy["policyRevision"], answer["value"]["policyRevision"]);
  }
  // Bound again as before, the first project reads the mode it was given.
  ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  EXPECT_EQ(confirmed_get("proj-held-1", handle)["value"]["mode"], "full_access");
}

// A device revocation while the control plane answers erased the
// installation the project was bound in: the set is refused, stores no
// policy and opens no store again in the erased state folder, also when
// the page binds a session again before the answer comes.
TEST_F(ToolPermissionCommands, ADeviceRevocationWhileTheControlPlaneAnswersEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick();
  ASSERT_FALSE(handle.empty());
  ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  const json answer = held_call("full_access", "proj-held", handle, [&] {
    const json revoked = call("zorva_local_shell_lifecycle", {{"event", "device_revoked"}});
    ASSERT_EQ(revoked["ok"], true) << revoked.dump();
  });
  EXPECT_EQ(answer, refused("project_tool_permission_context_unestablished"));
  EXPECT_EQ(vaults(), std::vector<std::string>{}) << "a store came back in the erased state folder";
  EXPECT_FALSE(stored("proj-held"));
}

TEST_F(ToolPermissionCommands, ADeviceRevocationAndANewBindWhileTheControlPlaneAnswersEndTheCall) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick();
  ASSERT_FALSE(handle.empty());
  ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  const json answer = held_call("full_access", "proj-held", handle, [&] {
    const json revoked = call("zorva_local_shell_lifecycle", {{"event", "device_revoked"}});
    ASSERT_EQ(revoked["ok"], true) << revoked.dump();
    ASSERT_NO_FATAL_FAILURE(bind_shell_session());
  });
  EXPECT_EQ(answer, refused("project_tool_permission_context_unestablished"));
  EXPECT_FALSE(stored("proj-held"));
}
