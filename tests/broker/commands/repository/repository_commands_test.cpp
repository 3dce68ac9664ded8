// The repository commands end to end through zorva-harness: the set-up bind,
// the pick over the scripted folder dialog, and the inspect command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "notifications/custody.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using zorva_test::parsed;

// Both references sit inside one `request` object; the pick, by contrast, is called with an empty
// object.
json repository_commands_bind_args(const std::string& account, const std::string& device) {
  return {{"request", {{"accountRef", account}, {"deviceRef", device}}}};
}

using zorva_test::write_whole_file;

// Each test gets its own home directory, harness process and checkout. The pair bound in the
// harness lasts from one command to the next, so the order of binds within a test matters.
class RepositoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.started());
    // canonical() needs a path that exists, so it is applied to the root alone, before "My
    // Checkout" is created beneath it.
    checkout_ = fs::canonical(home_.root.path()) / "My Checkout";
    // The facts expected later come from these two files: the origin URL yields owner "Owner" and
    // name "Repo" with ".git" dropped, and Cargo.toml yields the language "rust".
    write_whole_file(checkout_ / ".git" / "config",
                     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@github.com:Owner/Repo.git\n");
    write_whole_file(checkout_ / "Cargo.toml", "[package]\n");
  }

  // Returns the reply as raw text, so callers compare it with the exact line and not with parsed
  // JSON.
  std::string bind(const std::string& account, const std::string& device) {
    return h_.settled("zorva_local_repository_setup_bind", repository_commands_bind_args(account, device));
  }
  // Picks with `answer` as the dialog's answer; the settlement, parsed.
  json pick(const json& answer) {
    // The answer is queued before the pick starts, because settled() returns only with the pick's
    // outcome. If sending fails, the null returned equals none of the expected replies.
    if (!h_.send({{"dialog", answer}})) return nullptr;
    return parsed(h_.settled("zorva_local_repository_pick", json::object()));
  }
  json call(const std::string& cmd, const json& args) { return parsed(h_.settled(cmd, args)); }

  // Declared before h_, which is built from it; members are destroyed in reverse, so the harness
  // goes before its home.
  zorva_test::HarnessHome home_;
  zorva_test::SteppedHarness h_{home_};
  fs::path checkout_;
};

TEST_F(RepositoryCommands, BindPickInspectAndTheDialogsOtherAnswers) {
  const std::string bound = R"({"ok":true,"value":{"status":"bound"}})";
  // With no pair bound yet, the pick is refused for want of a context, whatever the dialog would
  // answer.
  EXPECT_EQ(parsed(h_.settled("zorva_local_repository_pick", json::object())),
            (json{{"ok", false}, {"error", {{"reason", "repository_setup_context_unestablished"}}}}));
  ASSERT_EQ(bind("acct", "dev"), bound);

  // No answer queued: the user cancelled.
  EXPECT_EQ(h_.settled("zorva_local_repository_pick", json::object()), R"({"ok":true,"value":{"status":"cancelled"}})");

  // The exact reply, member order included.
  const std::string picked = [&] {
    (void)h_.send({{"dialog", {{"path", checkout_.string()}}}});
    return h_.settled("zorva_local_repository_pick", json::object());
  }();
  const json selected = parsed(picked);
  ASSERT_EQ(selected["ok"], true) << picked;
  // The handle differs from pick to pick, so it is read from the parsed reply and spliced into the
  // expected text below.
  const std::string id = selected["value"]["repositoryHandleId"];
  EXPECT_EQ(picked, R"({"ok":true,"value":{"status":"selected","repositoryHandleId":")" + id +
                        R"(","label":"My Checkout","origin":{"owner":"Owner","name":"Repo"},"languages":["rust"]}})");

  // The same folder again: another handle, both working.
  const json again = pick({{"path", (checkout_ / ".").string()}});
  const std::string id2 = again["value"]["repositoryHandleId"];
  EXPECT_NE(id, id2);
  // A braced list with a single string becomes a JSON array here, so {"rust"} stands for ["rust"],
  // not for the string.
  const json facts = {{"ok", true},
                      {"value", {{"origin", {{"owner", "Owner"}, {"name", "Repo"}}}, {"languages", {"rust"}}}}};
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", id}}), facts);
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", id2}}), facts);

  const auto refused = [](const std::string& reason) { return json{{"ok", false}, {"error", {{"reason", reason}}}}; };
  EXPECT_EQ(pick("cancel"), (json{{"ok", true}, {"value", {{"status", "cancelled"}}}}));
  EXPECT_EQ(pick("no_answer"), refused("repository_picker_unavailable"));
  // An answer whose path is null is an invalid selection, kept apart from a cancelled dialog,
  // which succeeds with the status "cancelled".
  EXPECT_EQ(pick({{"path", nullptr}}), refused("repository_selection_invalid"));
  fs::create_directories(home_.root.path() / "plain");
  EXPECT_EQ(pick({{"path", (home_.root.path() / "plain").string()}}), refused("repository_selection_not_git"));
  // Upper-case letters make the handle malformed, so it is refused by its form. The next one, with
  // 32 lower-case letters, is well formed but was never issued, and gets a different reason.
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", "repo_" + std::string(32, 'A')}}),
            refused("repository_handle_invalid"));
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", "repo_" + std::string(32, 'a')}}),
            refused("repository_custody_unavailable"));

  // Another pair: the first pair's handles no longer resolve.
  ASSERT_EQ(bind("acct", "dev2"), bound);
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", id}}),
            refused("repository_context_mismatch"));
  // Going back to the first pair makes its handle work again: binding another pair hides the
  // handles but does not delete them.
  ASSERT_EQ(bind("acct", "dev"), bound);
  EXPECT_EQ(call("zorva_local_repository_inspect", {{"repository_handle_id", id}}), facts);

  // A reference of 129 bytes (or with a blank inside) unbinds.
  for (const auto& [account, device] :
       {std::pair{std::string(129, 'a'), std::string("dev")}, std::pair{std::string("acct"), std::string("de v")},
        std::pair{std::string("\xC2\x85"
                              "acct"),
                  std::string("dev")}}) {
    // The third account starts with U+0085, a control character that counts as white space outside
    // ASCII, in its UTF-8 bytes C2 85. Its literal is split in two because a hex escape takes in
    // every hex digit that follows, and the "acc" of "acct" would be read as part of it.
    EXPECT_EQ(call("zorva_local_repository_setup_bind", repository_commands_bind_args(account, device)),
              refused("repository_setup_identity_invalid"));
    // The refused bind has also dropped the valid pair bound before it, so each round ends by
    // binding that pair again for the next one.
    EXPECT_EQ(parsed(h_.settled("zorva_local_repository_pick", json::object())),
              refused("repository_setup_context_unestablished"));
    ASSERT_EQ(bind("acct", "dev"), bound);
  }
  // The error is searched as dumped text, which works whether it is a string or an object.
  EXPECT_NE(call("zorva_local_repository_setup_bind", {{"request", {{"accountRef", "a"}}}})["error"].dump().find(
                "missing field `deviceRef`"),
            std::string::npos);
}

TEST_F(RepositoryCommands, ABindWhileTheDialogIsOpenDecidesThePick) {
  const std::string bound = R"({"ok":true,"value":{"status":"bound"}})";
  ASSERT_EQ(bind("acct", "dev"), bound);
  const struct {
    std::string name;
    json rebind;  // the bind made while the dialog is open
    json answer;
    // The expected replies show the rule: the pair in force when the dialog closes is compared by
    // value with the one the pick began under. A changed pair wins even over a cancelled dialog,
    // while binding the same pair again leaves the pick undisturbed.
    json reply;
  } cases[] = {
      {"another pair",
       repository_commands_bind_args("acct", "dev2"),
       {{"path", checkout_.string()}},
       {{"ok", false}, {"error", {{"reason", "repository_setup_context_changed"}}}}},
      {"another pair, cancelled",
       repository_commands_bind_args("acct", "dev2"),
       "cancel",
       {{"ok", false}, {"error", {{"reason", "repository_setup_context_changed"}}}}},
      {"an invalid reference",
       repository_commands_bind_args("acct", " dev"),
       {{"path", checkout_.string()}},
       {{"ok", false}, {"error", {{"reason", "repository_setup_context_unestablished"}}}}},
      {"the same pair",
       repository_commands_bind_args("acct", "dev"),
       "cancel",
       {{"ok", true}, {"value", {{"status", "cancelled"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h_.send({{"dialog", "hold"}}));
    // Starts the pick without waiting for it; its reply is matched by this id later.
    const int id = h_.start("zorva_local_repository_pick", json::object());
    // Waiting for this line ensures the pick is already under way before the bind is sent. Without
    // it the bind could come first, and the pick would simply run under the new pair.
    ASSERT_EQ(h_.wait_for(R"({"dialogHeld")"), R"({"dialogHeld":true})");
    (void)h_.settled("zorva_local_repository_setup_bind", c.rebind);
    ASSERT_TRUE(h_.send({{"dialog", c.answer}}));
    // The trailing comma ends the number, so waiting for id 7 cannot match a reply with id 70.
    const std::string line = h_.wait_for("{\"id\":" + std::to_string(id) + ",");
    json reply = parsed(line);
    reply.erase("id");
    EXPECT_EQ(reply, c.reply) << line;
    // Nothing was stored for the pair bound now: its handles resolve only
    // from its own picks.
    ASSERT_EQ(bind("acct", "dev"), bound);
  }
}

// The notification document belongs to the pair: binding another pair
// deletes the previous pair's document, binding the same pair keeps it.
TEST_F(RepositoryCommands, AnotherPairForgetsThePreviousPairsNotifications) {
  const std::string bound = R"({"ok":true,"value":{"status":"bound"}})";
  ASSERT_EQ(bind("acct", "dev"), bound);
  namespace custody = notifications::custody;
  custody::Metadata document;
  document.contractVersion = std::string(custody::kContractVersion);
  // A first save goes from expected revision 0, with nothing stored, to a document of revision 1.
  document.revision = 1;
  for (auto& flag : document.preferences.categories.flags) flag = false;
  // The same JSON serves as the payload to save and as the value expected back from the load.
  const json stored = json::parse(custody::to_json(document));
  const json save = {{"request", {{"metadata", stored}, {"expectedRevision", 0}}}};
  ASSERT_EQ(call("zorva_notifications_save", save), (json{{"ok", true}, {"value", true}}));

  ASSERT_EQ(bind("acct", "dev"), bound);
  EXPECT_EQ(call("zorva_notifications_load", json::object()), (json{{"ok", true}, {"value", stored}}));
  ASSERT_EQ(bind("acct", "dev2"), bound);
  // Having no document is a successful load of null, not an error.
  EXPECT_EQ(call("zorva_notifications_load", json::object()), (json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(bind("acct", "dev"), bound);
  // Returning to the first pair tells deletion from hiding: repository handles come back after
  // such a return, the document does not.
  EXPECT_EQ(call("zorva_notifications_load", json::object()), (json{{"ok", true}, {"value", nullptr}}))
      << "the previous pair's document was deleted";
}

}  // namespace
