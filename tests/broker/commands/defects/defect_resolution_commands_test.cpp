// The defect-resolution commands end to end through zorva-harness: a real
// sign-in against the control-plane double (which also confirms the
// project's repository binding), a real git checkout picked as the
// repository, then prepare, find, status, remove and the run document as the
// page sees them.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "broker/commands/defects/resolution_run_store.hpp"
#include "broker/defects/defect_resolution.hpp"
#include "broker/git/worktree_catalog.hpp"
#include "broker/state/custodian.hpp"
#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/held_git.hpp"
#include "harness/sign_in_steps.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/http.hpp"
#include "support/repo_builder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = broker::defect_resolution;
namespace wc = broker::worktree_catalog;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDefectResolutionCommandsCompany = "co_1";
constexpr const char* kDefectResolutionCommandsResolveRoute = "/client/checkouts/resolve";
constexpr const char* kProject = "proj-1";
// The part after the prefix is 32 characters long, 31 zeros and one digit, so the two group ids
// differ in their last character alone.
const std::string kGroup = "grp_" + std::string(31, '0') + "1";
const std::string kGroup2 = "grp_" + std::string(31, '0') + "2";

// Parses without throwing: a line that is not JSON comes back as a discarded value, which fails
// the comparison in the test instead of ending it. The request id is dropped because it differs
// from call to call; without that, two answers could not be compared whole, as the two
// simultaneous prepares are.
json defect_resolution_commands_parsed(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_object()) j.erase("id");
  return j;
}
using zorva_test::refused;

// Fixture that owns one installation: a control-plane double, a home folder, a git checkout and
// the harness process. A test signs in, picks the checkout and confirms the binding, in that
// order, because pick takes the device that sign_in learns and confirm writes both the device and
// the picked handle into its scripted answer.
class DefectResolutionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one company the issuer offers is the one sign_in selects, so the two must name the same
    // id.
    double_.configure_issuer(
        {{"companies",
          json::array({{{"companyId", kDefectResolutionCommandsCompany}, {"name", "Company"}, {"role", "owner"}}})}});
    // The opener stands in for a browser: it writes its first argument, without a newline, to the
    // file that sign_in later reads the address from. The inner scope and the temporary stream
    // close the script before it can be run.
    const fs::path opener = home_.root.path() / "opener";
    { std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened_.string() << "\"\n"; }
    // Without the execute bit the harness could not start the script, and the sign-in would find
    // no address.
    fs::permissions(opener, fs::perms::owner_all);
    // Symlinks in the temporary root are resolved first, so checkout() hands out a path with none
    // above the checkout folder.
    repo_.emplace(fs::canonical(home_.root.path()) / "checkout");
    // Git refuses to commit without an identity. Linked worktrees share the repository's config,
    // so a commit made in the fix worktree finds this one too.
    repo_->git({"config", "user.name", "Test"});
    repo_->git({"config", "user.email", "test@example.invalid"});
    repo_->commit("a.txt", "one\n", "base");

    env_ = home_.environment();
    env_["TAMSEL_ZORVA_AUTH_ISSUER"] = double_.issuer();
    env_["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = double_.origin();
    env_["ZORVA_HARNESS_CA_FILE"] = double_.ca_file();
    env_["ZORVA_HARNESS_OPENER"] = opener.string();
    // Called from SetUp and not from a constructor, so an override in a derived fixture is reached
    // and that fixture's own members already exist. It has to come before restart, which copies
    // env_ for the process.
    add_environment(env_);
    restart();
  }

  // A fresh run of the installation with `extra` in its environment.
  void restart(const platform::process::Environment& extra = {}) {
    // The old harness is gone before the next one starts on the same home folder. The extra
    // variables go into a copy, so a later restart without them is back to env_. The assertion at
    // the end leaves just this function, which is why tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    h_.reset();
    auto env = env_;
    for (const auto& [name, value] : extra) env[name] = value;
    h_.emplace(env);
    ASSERT_TRUE(h_->started());
  }

  // What a fixture built on this one adds to the harness's environment.
  virtual void add_environment(platform::process::Environment& env) { (void)env; }

  fs::path checkout() const { return repo_->dir(); }
  fs::path state_dir() const { return home_.data_home() / "com.tamselzorva.app" / "state"; }
  // Sends a command, waits for its answer and strips the id. Commands that must overlap use start
  // and wait_for on the harness instead.
  json call(const std::string& cmd, const json& args) { return defect_resolution_commands_parsed(h_->call(cmd, args)); }

  // Signs in, selects the company and then reads the device id from the session. A fatal failure
  // returns from here but not from the test, so callers wrap it as they do restart.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(zorva_test::sign_in_through_opener(*h_, opened_, double_.ca_file()));
    ASSERT_EQ(call("zorva_native_company_select", {{"companyId", kDefectResolutionCommandsCompany}})["ok"], true);
    device_ = call("zorva_native_auth_session", json::object())["value"]["deviceId"];
  }

  // Binds the set-up context to the account and device, then picks the checkout under it. The
  // dialog's path is sent ahead of the pick, since call does not return until the pick is
  // answered. An answer without a handle gives an empty string, which callers assert against.
  std::string pick(const std::string& account, const std::string& device) {
    EXPECT_EQ(call("zorva_local_repository_setup_bind",
                   {{"request", {{"accountRef", account}, {"deviceRef", device}}}})["ok"],
              true);
    (void)h_->send({{"dialog", {{"path", checkout().string()}}}});
    return call("zorva_local_repository_pick", json::object())["value"].value("repositoryHandleId", "");
  }

  // Scripts the control plane's answer that the project is bound to this handle on the signed-in
  // device. The count matters: a test that prepares twice at once asks for two answers, and a
  // later prepare calls confirm again.
  void confirm(const std::string& handle, int times = 1) {
    double_.script({{"route", kDefectResolutionCommandsResolveRoute},
                    {"times", times},
                    {"body", json{{"status", "ready"},
                                  {"projectId", kProject},
                                  {"deviceId", device_},
                                  {"repositoryHandleId", handle},
                                  {"connectionId", "conn-1"}}
                                 .dump()}});
  }
  // Counts the binding requests the double has recorded, so a test can show that a refusal came
  // before the control plane was asked.
  int resolutions() {
    int n = 0;
    for (auto& r : double_.requests()) n += r.value("path", "") == kDefectResolutionCommandsResolveRoute ? 1 : 0;
    return n;
  }

  json prepare_args(const std::string& handle, const std::string& group = kGroup) const {
    return {{"projectId", kProject},       {"repositoryHandleId", handle},       {"groupId", group},
            {"defectIds", {"d-1", "d-2"}}, {"repositoryFullName", "owner/name"}, {"reviewId", nullptr}};
  }

  // The stored record's revision, or -1 when none.
  long long revision(const std::string& id) {
    // Reads the custodian directly through the harness and not through a command, so a test sees
    // what is stored whatever the commands report. A request that could not be sent gives -2,
    // which keeps a dead harness apart from a missing record. Revisions start at 0, so 0 means
    // stored once.
    if (!h_->send({{"custodianGet", {{"namespace", "workspace"}, {"key", dr::record_key(id)}}}})) return -2;
    const json answer = defect_resolution_commands_parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return -1;
    return answer["record"]["revision"].get<long long>();
  }

  // Collects the paths from git's porcelain list, where each entry opens with a line such as
  // "worktree /tmp/x"; the prefix is 9 characters, which leaves "/tmp/x". Git lists the main
  // worktree first, so with one fix prepared the list has two entries and index 1 is the fix
  // worktree.
  std::vector<std::string> worktrees() const {
    std::vector<std::string> paths;
    const std::string list = repo_->git({"worktree", "list", "--porcelain"});
    std::size_t at = 0;
    while ((at = list.find("worktree ", at)) != std::string::npos) {
      const auto end = list.find('\n', at);
      paths.push_back(list.substr(at + 9, end - at - 9));
      at = end;
    }
    return paths;
  }

  // Member order matters: opened_ is computed from home_, and h_ comes after both and after the
  // double, so the harness is destroyed while its folder and its server still exist.
  test_doubles::ControlPlaneDouble double_;
  zorva_test::HarnessHome home_;
  fs::path opened_ = home_.root.path() / "opened-url";
  platform::process::Environment env_;
  std::optional<larkel_test::RepoBuilder> repo_;
  std::optional<zorva_test::SteppedHarness> h_;
  std::string device_;
};

// A device revocation while a prepare's git is still making the fix
// worktree stands once git ends: the prepare answers as one that came after
// it, its record is not written back, and no store is opened again in the
// erased state folder.
TEST_F(DefectResolutionCommands, ARevocationWhileTheWorktreeIsMadeStands) {
  const zorva_test::TempDir folder;
  // The hold applies to git runs matching "worktree add", so the prepare stops at the moment the
  // worktree is being made. The harness is restarted with that environment before the sign-in, as
  // the session under test has to live in the restarted process.
  const zorva_test::HeldGitRun git(folder.path());
  ASSERT_NO_FATAL_FAILURE(restart(git.environment("worktree add")));
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick(kDefectResolutionCommandsCompany, device_);
  ASSERT_FALSE(handle.empty());
  confirm(handle);
  // Started without waiting: the answer cannot come while git is held, and a plain call would
  // block here.
  const int preparing = h_->start("zorva_defect_resolution_prepare", prepare_args(handle));
  ASSERT_TRUE(git.held(*h_)) << "the prepare never reached git";
  // The revocation has to be answered in full while git is still held. Releasing git first would
  // let the prepare finish before it, and the test would no longer show which of the two wins.
  const json swept = call("zorva_local_shell_lifecycle", {{"event", "device_revoked"}});
  ASSERT_EQ(swept["ok"], true) << swept.dump();
  git.let_go();
  // The comma closes the number in the prefix, so id 1 does not match the answer to id 12.
  const json answer = defect_resolution_commands_parsed(h_->wait_for("{\"id\":" + std::to_string(preparing) + ","));
  EXPECT_EQ(answer, refused("defect_resolution_context_unavailable"));

  // Looks one level down in the state folder for a vault file, and lists names so that a failure
  // shows which store returned. The scan runs before revision, whose read goes through the
  // custodian itself.
  std::vector<std::string> vaults;
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    if (fs::exists(entry.path() / "state.vault")) {
      vaults.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(vaults, std::vector<std::string>{}) << "a store came back in the erased state folder";
  // The id follows from company, device, handle, project and group, so the record can be looked up
  // although the prepare never returned one. Expecting -1 and not -2 also shows that the harness
  // still answers.
  const std::string id = dr::resolution_id_for(kDefectResolutionCommandsCompany, device_, handle, kProject, kGroup);
  EXPECT_EQ(revision(id), -1) << "the erased record came back";
}

// Walks one fix through its whole life, each step building on the state left by the one before:
// refusals, creation, status, a kept change, a worktree on the wrong branch and removal.
TEST_F(DefectResolutionCommands, PrepareFindStatusAndRemove) {
  // Signed out: refused before any local state is read (there is no set-up
  // context yet) and before the control plane is asked.
  EXPECT_EQ(call("zorva_defect_resolution_prepare", prepare_args("repo_" + std::string(32, '0'))),
            refused("defect_resolution_sign_in_required"));
  EXPECT_EQ(
      call("zorva_defect_resolution_find", {{"projectId", kProject}, {"repositoryHandleId", "r"}, {"groupId", kGroup}}),
      refused("defect_resolution_sign_in_required"));
  // Neither refusal above reached the resolve route.
  EXPECT_EQ(resolutions(), 0);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick(kDefectResolutionCommandsCompany, device_);
  ASSERT_FALSE(handle.empty());

  // A repeated defect id makes the request invalid. No binding answer is scripted yet, and the
  // well-formed request that follows gets a different refusal, so the two causes stay apart.
  auto bad = prepare_args(handle);
  bad["defectIds"] = {"d-1", "d-1"};
  EXPECT_EQ(call("zorva_defect_resolution_prepare", bad), refused("defect_resolution_invalid_request"));
  // The control plane does not confirm the binding.
  EXPECT_EQ(call("zorva_defect_resolution_prepare", prepare_args(handle)),
            refused("defect_resolution_project_unbound"));

  // Two prepares at once: one worktree, one identifier.
  confirm(handle, 2);
  // Both are started before either answer is awaited, so they overlap. The second must give the
  // same answer as the first, which can be compared whole because the ids were stripped.
  const int first = h_->start("zorva_defect_resolution_prepare", prepare_args(handle));
  const int second = h_->start("zorva_defect_resolution_prepare", prepare_args(handle));
  const json a = defect_resolution_commands_parsed(h_->wait_for("{\"id\":" + std::to_string(first) + ","));
  const json b = defect_resolution_commands_parsed(h_->wait_for("{\"id\":" + std::to_string(second) + ","));
  ASSERT_EQ(a["ok"], true) << a.dump();
  ASSERT_EQ(b, a);
  const std::string id = a["value"]["resolutionId"];
  EXPECT_EQ(id, dr::resolution_id_for(kDefectResolutionCommandsCompany, device_, handle, kProject, kGroup));
  // The branch takes 12 characters of the id from position 5 on: an id of "dres_0123456789abcdef"
  // and so on would give "tamsel/fix-0123456789ab". The base is the checkout's head, which nothing
  // has moved since the first commit.
  EXPECT_EQ(
      a["value"],
      json({{"resolutionId", id},
            {"worktree",
             {{"worktreeId", id}, {"branch", "tamsel/fix-" + id.substr(5, 12)}, {"baseCommit", repo_->head()}}}}));
  // The checkout itself and one fix worktree; a third entry would mean the second prepare had made
  // its own.
  ASSERT_EQ(worktrees().size(), 2u);
  EXPECT_EQ(revision(id), 1);  // stored once by the first, refreshed by the second

  const json find_args = {{"projectId", kProject}, {"repositoryHandleId", handle}, {"groupId", kGroup}};
  EXPECT_EQ(call("zorva_defect_resolution_find", find_args), json({{"ok", true}, {"value", a["value"]}}));
  // The second group is asked for first but has no fix, and the expected answer leaves it out
  // instead of listing it as empty. The fix that is reported has no commits of its own yet, hence
  // ahead 0 and broughtIn true.
  const json status_args = {{"projectId", kProject}, {"repositoryHandleId", handle}, {"groupIds", {kGroup2, kGroup}}};
  EXPECT_EQ(call("zorva_defect_resolution_status", status_args),
            json::parse(R"({"ok":true,"value":{"fixes":[{"groupId":")" + kGroup + R"(","resolutionId":")" + id +
                        R"(","branch":"tamsel/fix-)" + id.substr(5, 12) + R"(","baseCommit":")" + repo_->head() +
                        R"(","uncommitted":false,"ahead":0,"broughtIn":true,"leftOut":[]}]}})"));

  // Keep and diff act on the verified worktree.
  const fs::path fix_worktree = worktrees()[1];
  EXPECT_EQ(call("zorva_defect_resolution_diff", {{"resolutionId", id}}),
            json::parse(R"({"ok":true,"value":{"files":[],"patch":"","truncated":false}})"));
  // With nothing changed, keep succeeds and says that it kept nothing; that is an answer and not
  // an error. A message of blanks is refused as invalid.
  EXPECT_EQ(call("zorva_defect_resolution_keep", {{"resolutionId", id}, {"message", "fix"}}),
            json::parse(R"({"ok":true,"value":{"kept":false}})"));
  EXPECT_EQ(call("zorva_defect_resolution_keep", {{"resolutionId", id}, {"message", " "}}),
            refused("defect_resolution_invalid_request"));
  // A new file git does not track yet must still show in the diff, with its one line as an
  // addition. The temporary stream is closed at the end of the statement, so the content is on
  // disk before the next call.
  std::ofstream(fix_worktree / "fixed.txt") << "fixed\n";
  EXPECT_EQ(call("zorva_defect_resolution_diff", {{"resolutionId", id}})["value"]["files"],
            json::parse(R"([{"path":"fixed.txt","additions":1,"deletions":0}])"));
  EXPECT_EQ(call("zorva_defect_resolution_keep", {{"resolutionId", id}, {"message", "fix"}}),
            json::parse(R"({"ok":true,"value":{"kept":true}})"));
  // The fast-forward works because main still stands at the fix's base, and it shows that keep
  // committed to the fix branch. Afterwards the branch holds no commit that main lacks, the state
  // in which the removal without discard goes through further down.
  repo_->git({"merge", "-q", "--ff-only", "tamsel/fix-" + id.substr(5, 12)});

  // The user switched the fix worktree to another branch: not reported, not
  // reused, not adopted, and nothing is written.
  larkel_test::RepoBuilder::existing(fix_worktree).git({"checkout", "-q", "-b", "mine"});
  EXPECT_EQ(call("zorva_defect_resolution_find", find_args), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("zorva_defect_resolution_diff", {{"resolutionId", id}}),
            refused("defect_resolution_worktree_unavailable"));
  // This prepare passes the binding check, so its refusal comes from the worktree and not from the
  // project.
  confirm(handle);
  EXPECT_EQ(call("zorva_defect_resolution_prepare", prepare_args(handle)),
            refused("defect_resolution_worktree_repair_required"));
  // Still the revision left by the two first prepares: the refused one did not touch the record.
  EXPECT_EQ(revision(id), 1);
  // Discard gives up unkept work but does not override the branch check. The refusal arrives as a
  // successful answer with a status and a reason, unlike the errors above.
  EXPECT_EQ(call("zorva_defect_resolution_remove", {{"resolutionId", id}, {"discard", true}}),
            json::parse(R"({"ok":true,"value":{"status":"refused","reason":"defect_resolution_worktree_moved"}})"));

  // Back on its branch and clean: removed, record and branch gone.
  larkel_test::RepoBuilder::existing(fix_worktree).git({"checkout", "-q", "tamsel/fix-" + id.substr(5, 12)});
  EXPECT_EQ(call("zorva_defect_resolution_remove", {{"resolutionId", id}, {"discard", false}}),
            json::parse(R"({"ok":true,"value":{"status":"removed"}})"));
  EXPECT_EQ(revision(id), -1);
  EXPECT_EQ(worktrees().size(), 1u);
  // A well-formed id with no record is not found, while a malformed one is an invalid request.
  EXPECT_EQ(call("zorva_defect_resolution_remove", {{"resolutionId", id}, {"discard", false}}),
            refused("defect_resolution_not_found"));
  EXPECT_EQ(call("zorva_defect_resolution_remove", {{"resolutionId", "dres_1"}, {"discard", false}}),
            refused("defect_resolution_invalid_request"));
}

// Takes one prepared fix through the reports an agent can send: refused commits, blocked, already
// present and applied. The order is deliberate, as the first three must leave the worktree and
// record in place for the last, which removes them.
TEST_F(DefectResolutionCommands, AppliedReports) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick(kDefectResolutionCommandsCompany, device_);
  ASSERT_FALSE(handle.empty());
  confirm(handle);
  const json prepared = call("zorva_defect_resolution_prepare", prepare_args(handle));
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  const std::string id = prepared["value"]["resolutionId"];
  const std::string branch = "tamsel/fix-" + id.substr(5, 12);
  // Taken before the checkout gains any commits, so it stays the commit the fix started from.
  const std::string base = repo_->head();
  const fs::path fix_worktree = worktrees()[1];
  // Builds the agent's report and adds the commit member just when one is given, so the same
  // helper can also send the invalid report that lacks it.
  const auto applied = [&](const std::string& outcome, std::optional<std::string> commit = std::nullopt) {
    json request = {{"resolutionId", id}, {"outcome", outcome}, {"detail", "done"}};
    if (commit) request["commit"] = *commit;
    return call("zorva_kavri_resolve_applied", {{"request", request}});
  };
  // show-ref exits with 0 when the branch exists, so the exit status is the answer.
  const auto branch_exists = [&] {
    return repo_->git_status({"show-ref", "--verify", "--quiet", "refs/heads/" + branch}) == 0;
  };

  // The agent's fix, unkept in the fix worktree, beside a link leading out
  // of it.
  std::ofstream(fix_worktree / "a.txt") << "fixed\n";
  // The link shows up as link_out in the leftOut list of the answers below.
  fs::create_symlink("/etc", fix_worktree / "out");

  // Commits of the checkout that are not the fix: each refusal reaches the
  // agent as it is, and nothing is removed or reported.
  const std::string elsewhere = repo_->commit("docs/readme.md", "d\n", "docs only");
  // Git refuses a commit without changes unless told to allow it.
  repo_->git({"commit", "-q", "--allow-empty", "-m", "empty"});
  const std::string empty = repo_->head();
  // The link sits in the top folder beside a.txt, so its place does not rule the commit out; the
  // refusal has to come from where the link leads.
  fs::create_symlink("/etc", checkout() / "etc");
  repo_->git({"add", "etc"});
  repo_->git({"commit", "-q", "-m", "link out"});
  const std::string link = repo_->head();
  // Topic and main each gain a commit, and --no-ff asks for a merge commit in any case, so the
  // head afterwards has two parents.
  repo_->git({"checkout", "-q", "-b", "topic"});
  repo_->commit("topic.txt", "t\n", "topic");
  repo_->git({"checkout", "-q", "main"});
  repo_->commit("main.txt", "m\n", "main moves on");
  repo_->git({"merge", "-q", "--no-ff", "-m", "merge topic", "topic"});
  const std::string merge = repo_->head();
  // An orphan branch starts without a parent. Clearing the index and the files makes its first
  // commit hold stray.txt alone.
  repo_->git({"checkout", "-q", "--orphan", "stray"});
  repo_->git({"rm", "-rqf", "."});
  repo_->commit("stray.txt", "s\n", "unrelated root");
  const std::string root = repo_->head();
  repo_->git({"checkout", "-q", "-f", "main"});
  // Merging the stray branch puts the root commit into main's history, so it is refused for being
  // a root and not for being absent from the branch. Git needs the flag because the two histories
  // share no ancestor.
  repo_->git({"merge", "-q", "--no-edit", "--allow-unrelated-histories", "stray"});
  // Given in its short form on purpose: the refusal repeats the commit as the agent wrote it.
  const std::string base7 = base.substr(0, 7);
  // One row per refusal, with the full message the agent is to read. Rows that leave out the last
  // member are tried on main. A root gets the same text as a merge, since neither has exactly one
  // parent.
  const struct {
    const char* name;
    std::string commit;
    std::string message;
    bool detached = false;
  } refusals[] = {
      {"detached HEAD", merge,
       "The checkout isn't on a branch, so the commit can't be on its current branch. Report blocked and say so.",
       true},
      {"the base", base7,
       "Commit " + base7 +
           " was on main before the fix was made, so it isn't the fix. Report the "
           "commit you made."},
      {"a merge", merge, "Commit " + merge + " is a merge. Apply the fix as one ordinary commit of your own changes."},
      {"a root", root, "Commit " + root + " is a merge. Apply the fix as one ordinary commit of your own changes."},
      {"another folder", elsewhere,
       "Commit " + elsewhere +
           " changes none of the fix's files (a.txt) or anything beside them. Report the commit that applies this "
           "fix."},
      {"an empty commit", empty,
       "Commit " + empty +
           " changes none of the fix's files (a.txt) or anything beside them. Report the commit that applies this "
           "fix."},
      {"a link leading out", link,
       "Commit " + link +
           " adds etc, a link to a folder outside the checkout, and Tamsel never applies one. Don't undo the commit; "
           "report blocked and say so."},
  };
  // The detached case leaves the branch for one report and then returns to main; otherwise the
  // rows after it would get the detached refusal instead of their own.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    if (r.detached) repo_->git({"checkout", "-q", "--detach"});
    // A refused commit is a successful answer that carries a refusal for the agent. An applied
    // report without any commit is a malformed request and fails outright, as checked after the
    // loop.
    EXPECT_EQ(
        applied("applied", r.commit),
        (json{{"ok", true}, {"value", {{"refusal", {{"code", "defect_applied_refused"}, {"message", r.message}}}}}}));
    if (r.detached) repo_->git({"checkout", "-q", "main"});
  }
  EXPECT_EQ(applied("applied"), (json{{"ok", false}, {"error", "local_session_kavri_request_invalid"}}));
  EXPECT_TRUE(fs::exists(fix_worktree / "a.txt"));
  // Stored once by the prepare and not rewritten by any of the refused reports.
  EXPECT_EQ(revision(id), 0);

  // Blocked: nothing removed, nothing reported.
  EXPECT_EQ(applied("blocked"),
            json::parse(R"({"ok":true,"value":{"groupId":")" + kGroup +
                        R"(","outcome":"blocked","detail":"done","worktreeRemoved":false,"results":[],)"
                        R"("leftOut":["link_out"]}})"));
  // A blocked report is answered locally: the double has received no defect report.
  EXPECT_TRUE(double_.defect_requests().empty());

  // Already present as the user's own uncommitted change, with the agent's
  // work still unkept: the worktree and its branch stay, and the report goes
  // out for both defects (the answer for the second is not JSON: it is
  // skipped).
  std::ofstream(checkout() / "a.txt") << "fixed\n";
  // The answers are used in order: the first defect gets a proper one and the second gets text
  // that is not JSON. Both requests must go out, but the results hold d-1 alone.
  double_.defect("/defects/result", {{"recorded", true}, {"status", "fixed"}});
  double_.script({{"route", "/defects/result"}, {"method", "POST"}, {"body", "not json"}});
  // The user's change has no commit of its own, so the report names the current head and marks the
  // fix as uncommitted.
  const std::string head = repo_->head();
  // The reply as the page reads it, members in their order.
  std::string line =
      h_->call("zorva_kavri_resolve_applied",
               {{"request", {{"resolutionId", id}, {"outcome", "already_present"}, {"detail", "done"}}}});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Compared as text, because json equality ignores the order of members. The text starts after
  // the 8 characters of the "value": marker and runs to the end of the line, so the expected
  // string ends with the brace that closes the whole answer. Trailing line breaks were trimmed for
  // the same reason.
  ASSERT_NE(line.find(R"("value":)"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.find(R"("value":)") + 8),
            R"({"groupId":")" + kGroup +
                R"(","outcome":"already_present","detail":"done","worktreeRemoved":false,)"
                R"("removeRefusal":"defect_resolution_unkept_changes","results":[{"defectId":"d-1",)"
                R"("status":"fixed","fix":{"commitSha":")" +
                head + R"(","uncommitted":true}}],"leftOut":["link_out"]}})");
  EXPECT_TRUE(fs::exists(fix_worktree / "a.txt"));
  EXPECT_TRUE(branch_exists());
  EXPECT_EQ(revision(id), 0);
  // Two requests for the two defects, in the order the prepare named them, although one answer
  // could not be read.
  const auto sent = double_.defect_requests();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["defectCheck"], "ok");
    EXPECT_EQ(sent[i]["defectBody"], (json{{"commitSha", head},
                                           {"defectId", i == 0 ? "d-1" : "d-2"},
                                           {"result", "green_after_fix"},
                                           {"uncommitted", true}}));
  }

  // Applied as a commit of the checkout: verified, the worktree given up
  // with its unkept work, the branch and the record gone.
  repo_->git({"commit", "-q", "-am", "the fix"});
  const std::string fix = repo_->head();
  double_.defect("/defects/result", {{"recorded", true}, {"status", "fixed"}}, 2);
  // The agent may report an abbreviated commit, here 12 characters; the answer must hold the full
  // one.
  const json done = applied("applied", fix.substr(0, 12));
  ASSERT_EQ(done["ok"], true) << done.dump();
  // Git chooses the length of an abbreviation, so the test accepts any prefix of the commit with
  // at least 7 characters and puts that value into the expected answer.
  const std::string short_commit = done["value"].value("shortCommit", "");
  EXPECT_TRUE(short_commit.size() >= 7 && fix.starts_with(short_commit)) << short_commit;
  const json fixed = {{"commitSha", fix}, {"uncommitted", false}};
  EXPECT_EQ(done["value"], (json{{"groupId", kGroup},
                                 {"outcome", "applied"},
                                 {"commit", fix},
                                 {"shortCommit", short_commit},
                                 {"branch", "main"},
                                 {"detail", "done"},
                                 {"worktreeRemoved", true},
                                 {"results",
                                  {{{"defectId", "d-1"}, {"status", "fixed"}, {"fix", fixed}},
                                   {{"defectId", "d-2"}, {"status", "fixed"}, {"fix", fixed}}}},
                                 {"leftOut", {"link_out"}}}));
  // The agent's change in the worktree was still unkept, the condition that stopped the removal
  // above. A verified commit in the checkout lets the removal go ahead.
  EXPECT_FALSE(fs::exists(fix_worktree));
  EXPECT_FALSE(branch_exists());
  EXPECT_EQ(revision(id), -1);
  // With the record gone, even a blocked report, which needs no commit, has no fix to refer to.
  EXPECT_EQ(applied("blocked"), (json{{"ok", false}, {"error", "defect_resolution_not_found"}}));
}

// Runs the catalog's asynchronous create to its end on a private io_context and returns the
// result. The lambda is a named local because the coroutine reaches the captures through it until
// run returns.
wc::Result<wc::PlanWorktreePhysical> run_create(const wc::WorktreeCatalog& catalog, wc::PlanWorktreeCreateSpec spec) {
  boost::asio::io_context ctx;
  std::optional<wc::Result<wc::PlanWorktreePhysical>> out;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = catalog.create(std::move(spec));
    out = co_await std::move(op);
  };
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

// Recreates the state after a stop between making the worktree and storing its record, then
// expects the next prepare to take that worktree over.
TEST_F(DefectResolutionCommands, AnInterruptedCreateIsAdopted) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick(kDefectResolutionCommandsCompany, device_);
  ASSERT_FALSE(handle.empty());
  // The worktree was made, its record never stored.
  const std::string id = dr::resolution_id_for(kDefectResolutionCommandsCompany, device_, handle, kProject, kGroup2);
  // Works on the harness's own state folder, so the worktree lands where the command will look for
  // it. Its name and branch are built from the resolution id; the prepare computes the same id
  // from the same five values.
  const wc::WorktreeCatalog catalog(state_dir());
  auto made = run_create(catalog, {checkout().string(), "repository", "main", "Fix 00000000", "fix-" + id.substr(5),
                                   "tamsel/fix-" + id.substr(5, 12), repo_->head()});
  ASSERT_TRUE(made) << made.error().reason();
  ASSERT_EQ(revision(id), -1);

  confirm(handle);
  const json prepared = call("zorva_defect_resolution_prepare", prepare_args(handle, kGroup2));
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  EXPECT_EQ(prepared["value"]["resolutionId"], id);
  // Revision 0 shows that this prepare stored the record for the first time, and the unchanged
  // count of two worktrees shows that it adopted the existing one instead of making another.
  EXPECT_EQ(revision(id), 0);
  EXPECT_EQ(worktrees().size(), 2u);
  const json status = call("zorva_defect_resolution_status",
                           {{"projectId", kProject}, {"repositoryHandleId", handle}, {"groupIds", {kGroup2}}});
  ASSERT_EQ(status["value"]["fixes"].size(), 1u) << status.dump();
  // The context's device differs from the signed-in one.
  const std::string foreign = pick(kDefectResolutionCommandsCompany, "device_" + std::string(32, 'f'));
  ASSERT_FALSE(foreign.empty());
  EXPECT_EQ(call("zorva_defect_resolution_status",
                 {{"projectId", kProject}, {"repositoryHandleId", foreign}, {"groupIds", json::array()}}),
            refused("defect_resolution_context_unavailable"));
  EXPECT_EQ(call("zorva_defect_resolution_status",
                 {{"projectId", kProject}, {"repositoryHandleId", handle}, {"groupIds", json::array()}}),
            refused("defect_resolution_checkout_unavailable"));
}

// The run document needs no sign-in: a bound set-up context and a picked
// checkout.
TEST_F(DefectResolutionCommands, RunDocument) {
  // No context is bound yet, so even this made-up handle gets the context refusal and not the
  // checkout one.
  const json none = {{"projectId", kProject}, {"repositoryHandleId", "r"}};
  EXPECT_EQ(call("zorva_defect_resolution_run_load", none), refused("defect_resolution_context_unavailable"));
  const std::string handle = pick("acct", "dev");
  ASSERT_FALSE(handle.empty());
  const json key = {{"projectId", kProject}, {"repositoryHandleId", handle}};
  // Adds the run to the shared key as a string: the page hands over the document as text and gets
  // the same text back.
  const auto with_run = [&](const std::string& run) {
    json args = key;
    args["run"] = run;
    return args;
  };
  // Loading when nothing is stored gives null and clearing it succeeds, so a page need not know
  // whether a run exists.
  EXPECT_EQ(call("zorva_defect_resolution_run_load", key), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("zorva_defect_resolution_run_clear", key), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("zorva_defect_resolution_run_load", {{"projectId", "p.1"}, {"repositoryHandleId", handle}}),
            refused("defect_resolution_invalid_request"));
  EXPECT_EQ(call("zorva_defect_resolution_run_load", {{"projectId", kProject}, {"repositoryHandleId", "other"}}),
            refused("defect_resolution_checkout_unavailable"));

  // The wrapping takes 8 characters, 6 before the filler and 2 after, so the whole run is exactly
  // 786,432 bytes, the largest accepted.
  const std::string biggest = R"({"k":")" + std::string(786'432 - 8, 'x') + R"("})";
  EXPECT_EQ(call("zorva_defect_resolution_run_save", with_run(biggest)), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("zorva_defect_resolution_run_load", key), json({{"ok", true}, {"value", biggest}}));
  // One more character goes in at position 6, just inside the string, which keeps the document
  // valid JSON. At 786,433 bytes its size is the sole reason for the refusal.
  EXPECT_EQ(call("zorva_defect_resolution_run_save", with_run(biggest.substr(0, 6) + "x" + biggest.substr(6))),
            refused("defect_resolution_invalid_request"));
  EXPECT_EQ(call("zorva_defect_resolution_run_save", with_run("[]")), refused("defect_resolution_invalid_request"));

  // Within the rule, over the custodian's bound once escaped: the stored run
  // stays as it was.
  std::string quotes = R"({"k":")";
  while (quotes.size() + 4 <= 786'432) quotes += "\\\"";
  // The loop stops at 786,430 characters, so the closing two bring the run to exactly 786,432.
  // Stored as a string inside another document, each backslash and quote is escaped again, 2
  // characters becoming 4, which nearly doubles the size. The refusal is therefore unavailable,
  // from the store, and not invalid request.
  quotes += R"("})";
  EXPECT_EQ(call("zorva_defect_resolution_run_save", with_run(quotes)), refused("defect_resolution_unavailable"));
  EXPECT_EQ(call("zorva_defect_resolution_run_load", key), json({{"ok", true}, {"value", biggest}}));

  EXPECT_EQ(call("zorva_defect_resolution_run_clear", key), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(call("zorva_defect_resolution_run_load", key), json({{"ok", true}, {"value", nullptr}}));
}

// Removals whose git runs are held at the branch deletion, after the fix
// worktree itself is gone: meanwhile the record can be written again.
class DefectResolutionHeldRemoval : public DefectResolutionCommands {
 protected:
  // Runs during the base SetUp, before the harness starts, so the hold on git's branch command is
  // in force from the beginning.
  void add_environment(platform::process::Environment& env) override {
    for (const auto& [name, value] : held_.environment("branch")) env[name] = value;
  }

  // The number of git runs held so far, waiting (bounded, only against a
  // hang) until there are at least `count`.
  std::size_t held_runs(std::size_t count) const {
    // The log is read again from the start on each pass, so the count starts from zero each time.
    // If the deadline passes, the last count is returned and the caller's comparison fails instead
    // of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    std::size_t blocked = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      blocked = 0;
      std::ifstream in(home_.root.path() / "git.log");
      for (std::string line; std::getline(in, line);) blocked += line.starts_with("blocked ") ? 1 : 0;
      if (blocked >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return blocked;
  }

  // Writes the stored record again, changed by `change`, as another writer
  // would have: true once stored.
  template <class F>
  bool rewrite(const std::string& id, F change) {
    // Reads the record through the harness, decodes its payload, lets the caller change the JSON
    // and puts it back one revision higher, so a record at 0 is stored as 1. A step that fails
    // returns false before anything is written, except the last, which requires the custodian's
    // plain ok.
    const std::string key = dr::record_key(id);
    if (!h_->send({{"custodianGet", {{"namespace", "workspace"}, {"key", key}}}})) return false;
    const json answer = defect_resolution_commands_parsed(h_->wait_for(R"({"seam")"));
    if (answer["seam"] != "ok") return false;
    auto stored = broker::custodian::EncryptedStoreRecord::from_json(answer["record"].dump());
    if (!stored) return false;
    auto payload = base::base64_decode(stored->ciphertext_base64);
    if (!payload) return false;
    json record = json::parse(std::string(payload->begin(), payload->end()));
    change(record);
    const auto replaced =
        broker::custodian::EncryptedStoreRecord::for_payload("workspace", key, record.dump(), stored->revision + 1);
    if (!h_->send({{"custodianPut", json::parse(replaced.to_json())}})) return false;
    return h_->wait_for(R"({"seam")") == R"({"seam":"ok"})";
  }

  // Given the home's root, the folder where held_runs reads git.log. It is built after the base
  // fixture's members, which it needs, and before SetUp, which uses it.
  zorva_test::HeldGitRun held_{home_.root.path()};
};

// A record replaced by one naming another worktree is not the removed
// worktree's record and stays; a record of the same worktree written again
// (other defects) goes with it.
TEST_F(DefectResolutionHeldRemoval, OnlyTheRecordOfTheRemovedWorktreeGoes) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string handle = pick(kDefectResolutionCommandsCompany, device_);
  ASSERT_FALSE(handle.empty());
  // The change is a plain function pointer, which the lambdas below convert to because they
  // capture nothing.
  struct Case {
    const char* name;
    std::string group;
    void (*change)(json&);
    long long revision_after;  // -1: deleted
  };
  const Case cases[] = {
      {"another worktree", kGroup,
       [](json& r) {
         // Flips the last character, '0' to '1' and anything else to '0', so the id differs from
         // the original but keeps its length. The reference points into the record, so the edit
         // lands there directly.
         std::string& id = r["catalogWorkspaceId"].get_ref<std::string&>();
         id.back() = id.back() == '0' ? '1' : '0';
       },
       1},
      {"the same worktree", kGroup2, [](json& r) { r["defectIds"] = {"d-3"}; }, -1},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    confirm(handle);
    const json prepared = call("zorva_defect_resolution_prepare", prepare_args(handle, c.group));
    ASSERT_EQ(prepared["ok"], true) << c.name << ": " << prepared.dump();
    ids.push_back(prepared["value"]["resolutionId"]);
    ASSERT_EQ(revision(ids.back()), 0) << c.name;
  }
  // Both removals are started before either is awaited, as each stops at its branch deletion and
  // would block a plain call.
  std::vector<int> removals;
  for (const auto& id : ids)
    removals.push_back(h_->start("zorva_defect_resolution_remove", {{"resolutionId", id}, {"discard", true}}));
  // The rewrites must happen while both removals are held: earlier, a removal could read the
  // changed record at its start; later, the record might already be deleted.
  ASSERT_EQ(held_runs(ids.size()), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(rewrite(ids[i], cases[i].change)) << cases[i].name;
  held_.let_go();

  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Both removals report success, since the worktree is gone either way; what differs is the
    // record. The one naming another worktree stays at revision 1, while the one with new defects
    // is deleted.
    EXPECT_EQ(defect_resolution_commands_parsed(h_->wait_for("{\"id\":" + std::to_string(removals[i]) + ",")),
              json::parse(R"({"ok":true,"value":{"status":"removed"}})"));
    EXPECT_EQ(revision(ids[i]), cases[i].revision_after);
  }
}

}  // namespace
