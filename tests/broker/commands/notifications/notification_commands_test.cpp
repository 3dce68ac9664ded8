// The notification commands as the page sees them, through zorva-harness:
// the repository set-up context and planted documents come from the
// harness's seams, the desktop notification server from
// fake_notification_service on the run's session bus.

#include "broker/commands/notifications/notification_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/commands/auth/auth_commands.hpp"

#include "base/hash.hpp"
#include "broker/commands/shell_lifecycle/lifecycle_commands.hpp"
#include "broker/core/lifecycle.hpp"
#include "broker/core/service.hpp"
#include "harness/harness_client.hpp"
#include "notifications/custody.hpp"
#include "notifications/macos.hpp"
#include "notifications/macos/platform.hpp"
#include "platform/notification_bridge.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace custody = notifications::custody;
using nlohmann::json;

// One harness run driven a line at a time. With `fake_server`, the
// notification double owns the server name on the run's bus before the
// harness starts.
class NotificationCommandsHarness {
 public:
  // The program started is /bin/sh running with-keyring.sh, and what follows "--keep-home" is the
  // command that script is handed: the harness itself, or a second shell that brings up the double
  // first. A failed spawn is not reported here. It leaves child_ empty, and exchange then answers
  // null to everything.
  NotificationCommandsHarness(const zorva_test::HarnessHome& home, bool fake_server) {
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh", "--keep-home"};
    if (fake_server) {
      // The double runs in the background with stdin from /dev/null, so it cannot swallow lines
      // meant for the harness. The loop polls its output file for "ready" 200 times at 0.05 s,
      // about 10 s, and then gives up with status 70. The exec puts the harness in the shell's
      // place, so the test's pipe reaches it directly.
      const std::string script =
          "\"$1\" --stay </dev/null >\"$0\" 2>/dev/null &\n"
          "i=0; until grep -q ready \"$0\"; do i=$((i+1)); [ $i -gt 200 ] && exit 70; sleep 0.05; done\n"
          "exec \"$2\"\n";
      // After "-c script" the arguments fill $0, $1 and $2 in order: the output file, the double,
      // the harness. Reordering them breaks the script without any message from the shell's
      // parser.
      command.args.insert(
          command.args.end(),
          {"/bin/sh", "-c", script, (home.root.path() / "fake.out").string(),
           std::string(zorva_test::fixture_bin_dir()) + "/fake_notification_service", zorva_test::harness_binary()});
    } else {
      command.args.push_back(zorva_test::harness_binary());
    }
    // What the shell starts inherits this group unless it leaves it, which keeps it apart from the
    // test runner's own group.
    command.new_process_group = true;
    command.environment = home.environment();
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = platform::process::OutputSink::capture(0);
    auto child = platform::process::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  // Closing stdin asks the harness to end by itself. Only when it has not done so after 20 s is it
  // terminated, with another 5 s for that.
  ~NotificationCommandsHarness() {
    if (!child_) return;
    child_->close_stdin();
    if (!child_->wait(std::chrono::seconds(20))) (void)child_->terminate(std::chrono::seconds(5));
  }

  // The settlement of one call: {"ok":..,"value"|"error":..}; null when none came.
  json call(const std::string& cmd, const json& args = json::object()) {
    // Ids count up from 1 and are never reused within a run, so a late answer to an earlier call
    // cannot be taken for this one.
    const int id = ++next_id_;
    auto line = exchange(json{{"cmd", cmd}, {"args", args}, {"id", id}},
                         [&](const json& l) { return l.contains("id") && l["id"] == id; });
    // With the id gone, tests can compare the whole settlement with a literal.
    if (line.is_object()) line.erase("id");
    return line;
  }
  // Null also comes back when the command failed or did not answer, because indexing a null or a
  // missing key yields null. Where success itself matters, compare the whole result of call.
  json value(const std::string& cmd, const json& args = json::object()) { return call(cmd, args)["value"]; }
  // Works for errors that are objects. Some errors are plain text, such as the one for an unknown
  // field, and indexing a string by key throws; read those through call.
  json reason(const std::string& cmd, const json& args = json::object()) { return call(cmd, args)["error"]["reason"]; }
  // A seam line; its answer text.
  std::string seam(const json& line) {
    // Seam answers carry no id, so the first line with a "seam" key is taken as the answer. That
    // holds because the harness is driven one line at a time.
    auto answer = exchange(line, [](const json& l) { return l.contains("seam"); });
    return answer.is_object() ? answer["seam"].get<std::string>() : "no answer";
  }

 private:
  // Writes one JSON line, then reads until `match` accepts a line. Lines that are no JSON object,
  // and answers to something else, are dropped. Null stands for no child, a failed write, a read
  // error or a timeout alike.
  template <class Match>
  json exchange(const json& line, Match match) {
    if (!child_ || !child_->write_stdin(line.dump() + "\n", std::chrono::seconds(10))) return nullptr;
    // The deadline is looked at between lines, while each read has 60 s of its own. If an
    // unrelated line arrives at 59 s, the next read may still wait until about 119 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = child_->read_line(platform::process::Child::Stream::out, std::chrono::seconds(60), 4 << 20);
      if (!read) {
        // Only a timeout is reported to the watch. Other read errors just give null, and the
        // caller's expectation fails on that.
        if (read.error().kind == platform::process::ProcessError::Kind::timed_out) unsettled(line);
        return nullptr;
      }
      // With exceptions turned off, text that is not JSON parses to a discarded value, which
      // is_object refuses.
      auto parsed = json::parse(*read, nullptr, false);
      if (parsed.is_object() && match(parsed)) return parsed;
    }
    unsettled(line);
    return nullptr;
  }
  void unsettled(const json& line) {
    watch_.report(child_->pid(), "zorva-harness: no answer to " + line.dump() + " within 60 s");
  }

  std::optional<platform::process::Child> child_;
  int next_id_ = 0;
  zorva_test::UnsettledWatch watch_;
};

// The smallest document the tests save. Every category flag is set to false here, so nothing
// depends on the defaults, and records and seen entries stay empty.
custody::Metadata document(std::uint64_t revision) {
  custody::Metadata m;
  m.contractVersion = std::string(custody::kContractVersion);
  m.revision = revision;
  for (auto& flag : m.preferences.categories.flags) flag = false;
  return m;
}

// Goes through the real serializer and is compared as parsed JSON, so the order of the keys does
// not matter.
json as_json(const custody::Metadata& m) { return json::parse(custody::to_json(m)); }
// `expected` is the revision the caller believes is stored, and 0 means that nothing is stored
// yet. The new revision travels inside the metadata.
json save_args(const custody::Metadata& m, std::uint64_t expected) {
  return {{"request", {{"metadata", as_json(m)}, {"expectedRevision", expected}}}};
}
// Puts a payload into the store without the save command and its checks. The key is made from
// "acct" and "dev", so the repository set-up must name the same two. The record's revision is
// separate from the one inside the payload, which lets a test plant a pair that disagrees.
json planted(const std::string& payload, std::uint64_t revision) {
  const std::string key = custody::metadata_key("acct", "dev").value();
  return {
      {"custodianPut",
       json::parse(broker::custodian::EncryptedStoreRecord::for_payload("account", key, payload, revision).to_json())}};
}
// A distinct, well-formed id for each number: the prefix and the 64 hex digits of the hash of its
// decimal text.
std::string seen_id(std::size_t n) { return "sha256:" + base::sha256_hex(std::to_string(n)); }

// One long sequence over a single store, where each step relies on the revision the last one left:
// 1, 7, then 20 planted, 21 saved, 31 planted over a document of 30, and finally erased. A step
// put in between has to keep that chain intact.
TEST(NotificationCommands, DocumentStoreThroughThePage) {
  zorva_test::HarnessHome home;
  NotificationCommandsHarness h(home, false);

  // Without a broker context every command fails alike; erase then takes
  // and invalidates nothing.
  const std::string id = "sha256:" + std::string(64, 'c');
  // The ids are well-formed and the save is one that succeeds further down, so the refusals come
  // from the absent context and not from these arguments.
  const std::vector<std::pair<std::string, json>> commands = {
      {"zorva_notifications_load", json::object()},
      {"zorva_notifications_save", save_args(document(1), 0)},
      {"zorva_notifications_erase", json::object()},
      {"zorva_notifications_permission", {{"request_if_undetermined", true}}},
      {"zorva_notifications_submit", {{"notification_id", id}}},
      {"zorva_notifications_remove", {{"notification_ids", {id}}}},
      {"zorva_notifications_ack_activation", {{"notification_id", id}}},
      {"zorva_notifications_take_activations", json::object()},
      {"zorva_notifications_resolve_source", {{"request", {{"sessionId", "s"}, {"category", "review_ready"}}}}},
      {"zorva_notifications_resolve_navigation", {{"notification_id", id}}},
  };
  for (const auto& [cmd, args] : commands) {
    EXPECT_EQ(h.call(cmd, args), (json{{"ok", false}, {"error", {{"reason", "broker_context_unestablished"}}}})) << cmd;
  }
  // The same account and device as in planted and in the record id below, otherwise planted
  // documents would lie under another key.
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");

  // Compare-and-swap.
  EXPECT_EQ(h.call("zorva_notifications_load"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(h.value("zorva_notifications_save", save_args(document(1), 0)), true);
  // A lost swap is an ordinary answer of false, not an error. Revision 1 is stored by now, so
  // expecting 0 loses.
  EXPECT_EQ(h.value("zorva_notifications_save", save_args(document(1), 0)), false);
  // The expected revision is right this time, but the new one, 1, is not above the stored 1.
  EXPECT_EQ(h.value("zorva_notifications_save", save_args(document(1), 1)), false);
  // Revisions have to rise but may skip: 1 to 7 is accepted.
  EXPECT_EQ(h.value("zorva_notifications_save", save_args(document(7), 1)), true);
  EXPECT_EQ(h.value("zorva_notifications_load"), as_json(document(7)));

  // Records can only be kept, never added.
  custody::Record record;
  record.scope = {"repo", "session", "1"};
  record.category = custody::Category::work_completed;
  record.source = custody::Source{custody::ReceiptSource{"receipt", "rev"}};
  record.delivery = custody::Delivery::submitted;
  record.resolved = true;
  // Computed after the other fields are set, as the record goes into it. A later change of
  // delivery keeps the id: the denied save below is accepted without deriving a new one.
  record.id = custody::derived_record_id("acct", "dev", record);
  custody::Metadata with_record = document(8);
  with_record.records = {record};
  // Expecting 7 and offering 8 would win the swap, so the added record alone is what gets refused.
  EXPECT_EQ(h.reason("zorva_notifications_save", save_args(with_record, 7)), "custody_notification_source_unavailable");

  // Over 1 MiB (it breaks the seen bound too).
  custody::Metadata huge = document(8);
  // Each id has 71 characters, so 15,000 of them make 1,065,000 before quotes and commas, past the
  // 1,048,576 of 1 MiB.
  for (std::size_t n = 0; n < 15000; ++n) huge.seen.push_back(seen_id(n));
  // Guards the premise: if entries got shorter or the bound grew, the refusal below could come
  // from the seen bound alone.
  ASSERT_GT(custody::to_json(huge).size(), custody::kMaxDocumentBytes);
  EXPECT_EQ(h.reason("zorva_notifications_save", save_args(huge, 7)), "custody_invalid_record");

  // A stored document with a record and seen entries, planted.
  custody::Metadata stored = with_record;
  // Planting is how a record gets in at all here, since save refuses new ones. Payload and store
  // record must both say 20, or the document would count as corrupt.
  stored.revision = 20;
  stored.seen = {seen_id(1), seen_id(2)};
  stored.dedupeExhausted = true;
  ASSERT_EQ(h.seam(planted(custody::to_json(stored), 20)), "ok");
  // Each change undoes something that may only move forward. The name goes into the failure
  // message.
  struct Change {
    std::string name;
    std::function<void(custody::Metadata&)> apply;
  };
  for (const Change& change : std::vector<Change>{
           {"seen entry dropped", [](custody::Metadata& m) { m.seen.erase(m.seen.begin()); }},
           {"dedupeExhausted set back", [](custody::Metadata& m) { m.dedupeExhausted = false; }},
           {"resolved set back", [](custody::Metadata& m) { m.records[0].resolved = false; }},
           {"submitted to reserved", [](custody::Metadata& m) { m.records[0].delivery = custody::Delivery::reserved; }},
       }) {
    // A fresh copy per change, with the right expected revision and a higher new one, so that
    // single change is the only possible reason for the refusal.
    custody::Metadata next = stored;
    next.revision = 21;
    change.apply(next);
    EXPECT_EQ(h.reason("zorva_notifications_save", save_args(next, 20)), "custody_invalid_record") << change.name;
  }
  EXPECT_EQ(h.value("zorva_notifications_load"), as_json(stored)) << "unchanged";
  custody::Metadata denied = stored;
  denied.revision = 21;
  // Submitted may still become denied, unlike the step back to reserved that was refused above.
  denied.records[0].delivery = custody::Delivery::denied;
  EXPECT_EQ(h.value("zorva_notifications_save", save_args(denied, 20)), true);
  EXPECT_EQ(h.value("zorva_notifications_load"), as_json(denied));

  // Removal: only well-formed lists of at most 256, only seen notifications.
  json ids256 = json::array();
  // Only seen_id(1) and seen_id(2) are in the stored document. The other 254 ids are well-formed
  // but unseen, and they do not make the call fail.
  for (std::size_t n = 0; n < 256; ++n) ids256.push_back(seen_id(n));
  EXPECT_EQ(h.call("zorva_notifications_remove", {{"notification_ids", ids256}}),
            (json{{"ok", true}, {"value", nullptr}}));
  json ids257 = ids256;
  // The extra id is well-formed and not a duplicate, so the count of 257 is what gets refused.
  ids257.push_back(seen_id(300));
  EXPECT_EQ(h.reason("zorva_notifications_remove", {{"notification_ids", ids257}}), "custody_notification_id_invalid");
  // One malformed id refuses the whole list, although seen_id(1) is fine.
  EXPECT_EQ(h.reason("zorva_notifications_remove", {{"notification_ids", {seen_id(1), "sha256:ABC"}}}),
            "custody_notification_id_invalid");

  // The bridge-backed commands, on a bus without a notification server.
  EXPECT_EQ(h.value("zorva_notifications_permission", {{"request_if_undetermined", true}}), "unavailable");
  EXPECT_EQ(h.value("zorva_notifications_submit", {{"notification_id", record.id}, {"displayed_session_id", nullptr}}),
            "unavailable");
  // The length is right, but hex digits must be lower case.
  EXPECT_EQ(h.reason("zorva_notifications_submit", {{"notification_id", "sha256:" + std::string(64, 'C')}}),
            "custody_notification_id_invalid");
  // Acknowledging answers false for a malformed id, where submit and remove answer with an error.
  // The next line gets the same false for a well-formed id that has no queued activation.
  EXPECT_EQ(h.value("zorva_notifications_ack_activation", {{"notification_id", "not-an-id"}}), false);
  EXPECT_EQ(h.value("zorva_notifications_ack_activation", {{"notification_id", record.id}}), false);
  EXPECT_EQ(h.value("zorva_notifications_take_activations"), json::array());
  EXPECT_EQ(h.value("zorva_notifications_resolve_source",
                    {{"request", {{"sessionId", "s"}, {"category", "review_ready"}, {"source", nullptr}}}}),
            (json{{"status", "unavailable"}, {"reason", "recovery_pending"}}));
  // This error is plain text and not an object with a reason, hence call and a search in the
  // string.
  EXPECT_NE(h.call("zorva_notifications_resolve_source",
                   {{"request", {{"sessionId", "s"}, {"category", "review_ready"}, {"extra", 1}}}})["error"]
                .get<std::string>()
                .find("unknown field `extra`"),
            std::string::npos);
  // A well-formed id with nowhere to go is a success with null; only a malformed one is an error.
  EXPECT_EQ(h.call("zorva_notifications_resolve_navigation", {{"notification_id", record.id}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(h.reason("zorva_notifications_resolve_navigation", {{"notification_id", "x"}}),
            "custody_notification_id_invalid");

  // A record whose revision is not its document's: corrupt until erase.
  ASSERT_EQ(h.seam(planted(custody::to_json(document(30)), 31)), "ok");
  EXPECT_EQ(h.reason("zorva_notifications_load"), "custody_record_corrupt");
  // Expecting 31 matches the store record, yet save fails too: a corrupt document cannot be
  // overwritten, only erased.
  EXPECT_EQ(h.reason("zorva_notifications_save", save_args(document(32), 31)), "custody_record_corrupt");
  EXPECT_EQ(h.reason("zorva_notifications_submit", {{"notification_id", record.id}}), "custody_record_corrupt");
  // Even an empty list fails, so the document is read although there is nothing to remove.
  EXPECT_EQ(h.reason("zorva_notifications_remove", {{"notification_ids", json::array()}}), "custody_record_corrupt");
  EXPECT_EQ(h.call("zorva_notifications_erase"), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(h.value("zorva_notifications_load"), nullptr);
}

TEST(NotificationCommands, PermissionIsGrantedWhereAServerAnswers) {
  zorva_test::HarnessHome home;
  NotificationCommandsHarness h(home, true);
  ASSERT_EQ(h.seam({{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}), "ok");
  // Asked without permission to prompt, so "granted" comes from the server merely answering on the
  // bus.
  EXPECT_EQ(h.value("zorva_notifications_permission", {{"request_if_undetermined", false}}), "granted");
  // Nothing chooses a notification to post yet: submit answers
  // "unavailable" once its checks pass.
  EXPECT_EQ(h.value("zorva_notifications_submit", {{"notification_id", "sha256:" + std::string(64, 'd')}}),
            "unavailable");
}

// The lifecycle sweep runs under the lock the erase command would take, so
// it deletes the document itself: only when the account leaves the device.
TEST(NotificationLifecycleSweep, SignOutAndRevocationDeleteTheDocumentWorkspaceCloseKeepsIt) {
  zorva_test::HarnessHome home;
  NotificationCommandsHarness h(home, false);
  // Names the same account and device as the set-up below, so both lead to the same document.
  const json bind = {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
  const json setup = {{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}};
  // All cases run on one harness in this order, and `kept` depends on the event alone, not on the
  // shell binding.
  const struct {
    std::string event;
    bool shell_bound;  // the identity then asks for the plan workspace too
    bool kept;
  } cases[] = {
      {"workspace_closed", true, true}, {"signed_out", false, false},    {"workspace_closed", false, true},
      {"signed_out", true, false},      {"device_revoked", true, false},  // last: it erases the device
  };
  // Raised before each use, so the cases plant revisions 2 to 6. A document left by an earlier
  // case can then not pass for the one just planted.
  std::uint64_t revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + (c.shell_bound ? " with a shell session" : " without a shell session"));
    ASSERT_EQ(h.seam(setup), "ok");
    if (c.shell_bound) {
      ASSERT_EQ(h.call("zorva_local_shell_session_bind", bind)["ok"], true);
    }
    ++revision;
    ASSERT_EQ(h.seam(planted(custody::to_json(document(revision)), revision)), "ok");
    // Shows that the document was readable before the sweep, so a null afterwards means it was
    // deleted.
    ASSERT_EQ(h.value("zorva_notifications_load"), as_json(document(revision)));

    const json swept = h.call("zorva_local_shell_lifecycle", {{"event", c.event}});
    EXPECT_EQ(swept["ok"], true) << swept;
    // The sweep forgot the contexts: the document is looked at again under
    // the same account and device.
    EXPECT_EQ(h.reason("zorva_notifications_load"), "broker_context_unestablished");
    ASSERT_EQ(h.seam(setup), "ok");
    EXPECT_EQ(h.value("zorva_notifications_load"), c.kept ? as_json(document(revision)) : json(nullptr));
  }
}

// No identity needed: whatever the event, queued activations are dropped and
// the bridge's generation moves on, so what it posted is withdrawn and
// submissions in flight come back unposted.
TEST(NotificationLifecycleSweep, QueuedActivationsAreDroppedAndTheBridgeInvalidated) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  // The factory may be called more than once. Each store it makes works over the one keyring, so
  // they all see the same secrets.
  auto built = broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, [keyring] {
    return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
  });
  ASSERT_TRUE(built) << built.error().code();
  (void)notifications::macos::take_activations();
  // The activation queue and the generation belong to the process and not to `built`. That is why
  // the queue was emptied first, and why the generation is compared with an earlier reading and
  // not with a fixed number.
  for (const auto event :
       {broker::lifecycle::LifecycleEvent::workspace_close, broker::lifecycle::LifecycleEvent::sign_out}) {
    for (const char digit : {'a', 'b'}) {
      notifications::macos::platform::activated(("sha256:" + std::string(64, digit)).c_str());
    }
    // Read after the activations were queued, so the rise seen below comes from the sweep.
    const std::uint64_t generation = zorva_notifications_generation();

    auto swept = broker::commands::service::shell_lifecycle(**built, event, 10);
    ASSERT_TRUE(swept) << swept.error().reason;
    EXPECT_EQ(notifications::macos::take_activations(), std::vector<std::string>{});
    EXPECT_GT(zorva_notifications_generation(), generation);
  }
}

// Sign-out clears what the account left on the device: its notification
// document (through the erase and the sweep), queued activations and the
// bridge's notifications, also when nobody is signed in.
TEST(NotificationLifecycleSweep, SignOutRemovesTheDocument) {
  zorva_test::HarnessHome home;
  NotificationCommandsHarness h(home, false);
  const json bind = {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}, {"planWorkspaceRef", "plan"}}}};
  const json setup = {{"repositorySetup", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}};
  ASSERT_EQ(h.seam(setup), "ok");
  ASSERT_EQ(h.call("zorva_local_shell_session_bind", bind)["ok"], true);
  ASSERT_EQ(h.seam(planted(custody::to_json(document(2)), 2)), "ok");
  // Without this check the null at the end could also mean that planting had missed the key.
  ASSERT_EQ(h.value("zorva_notifications_load"), as_json(document(2)));
  EXPECT_EQ(h.call("zorva_native_auth_sign_out"), (json{{"ok", true}, {"value", nullptr}}));
  // Looks again under the same account and device, which tells a deleted document from one that is
  // merely out of reach without a context.
  ASSERT_EQ(h.seam(setup), "ok");
  EXPECT_EQ(h.value("zorva_notifications_load"), json(nullptr));
}

TEST(NotificationLifecycleSweep, SignOutDropsQueuedActivations) {
  zorva_test::TempDir dir;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  auto built = broker::commands::build_shared_runtime_state(dir.path() / "state", std::nullopt, [keyring] {
    return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
  });
  ASSERT_TRUE(built) << built.error().code();
  // Declared before `auth`, which is built with it, and so destroyed after it.
  base::Runtime runtime(base::Runtime::Options{1, {}});
  auto auth = auth::runtime::build_native_auth_runtime(
      std::nullopt, std::nullopt, dir.path() / "state", "0123456789abcdef0123456789abcdef",
      std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring), runtime);
  ASSERT_TRUE(auth);
  (void)notifications::macos::take_activations();
  notifications::macos::platform::activated(("sha256:" + std::string(64, 'c')).c_str());
  const std::uint64_t generation = zorva_notifications_generation();
  // Nothing stored and no context: no request, and the erase's
  // "broker_context_unestablished" is no failure of the sign-out.
  auto out = runtime.block_on(auth::commands::native_auth_sign_out(*auth, *built));
  EXPECT_TRUE(out) << out.error().reason;
  EXPECT_EQ(notifications::macos::take_activations(), std::vector<std::string>{});
  EXPECT_GT(zorva_notifications_generation(), generation);
}

}  // namespace
