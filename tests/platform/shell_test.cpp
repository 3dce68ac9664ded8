/*
 * Covers the typed state store, the resolver that settles a call once, and the life of a
 * HeadlessShell. run() performs the set-up step, calls on_ready, then works through posted tasks
 * until it is told to quit or, if so configured, runs out of work, and returns a status. Most
 * tests append to a list from inside the callbacks and compare the resulting order. Where a second
 * thread takes part, joins, promises or a mutex order its steps with the loop's.
 */
#include "platform/shell.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/headless_shell.hpp"

namespace {

using platform::shell::HeadlessShell;
using platform::shell::ManagedState;

// Two unrelated types are enough, as the store keeps one object per type and looks it up by type
// alone.
struct First {
  int value = 1;
};
struct Second {};

TEST(ManagedState, TypedOrderedAndAppendOnly) {
  ManagedState state;
  EXPECT_EQ(state.get<First>(), nullptr);
  auto first = std::make_shared<First>();
  EXPECT_TRUE(state.manage(first));
  EXPECT_TRUE(state.manage(std::make_shared<Second>()));
  EXPECT_FALSE(state.manage(std::make_shared<First>()));  // never replaced
  EXPECT_FALSE(state.manage(std::shared_ptr<Second>()));
  // Compares pointers, so this also shows that the refused second First did not take the place of
  // the original.
  EXPECT_EQ(state.get<First>(), first);
  // The types are listed in the order they were added, not in type_index order.
  EXPECT_THAT(state.types(), testing::ElementsAre(std::type_index(typeid(First)), std::type_index(typeid(Second))));
}

TEST(Resolver, SettlesOnce) {
  int calls = 0;
  std::string last;
  platform::shell::Resolver resolver([&](platform::shell::Settlement, std::string json) {
    ++calls;
    last = json;
  });
  auto moved = std::move(resolver);
  // Moving hands over the duty to settle, leaving the source with nothing pending.
  EXPECT_FALSE(resolver.pending());  // NOLINT(bugprone-use-after-move)
  // reject_text takes plain text and encodes it as a JSON string, adding the outer quotes and
  // escaping the inner ones. resolve below takes JSON that is ready to send, but comes second and
  // is ignored.
  moved.reject_text("a \"b\"");
  moved.resolve("null");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, R"("a \"b\"")");
}

TEST(HeadlessShell, RunsSetupThenQueuedWorkOnTheMainThreadUntilQuit) {
  std::vector<std::string> order;
  platform::shell::ShellParts parts;
  parts.setup = [&](platform::shell::Shell&) -> base::Expected<void, std::string> {
    order.push_back("setup");
    return {};
  };
  HeadlessShell::Options options;
  options.on_ready = [&](HeadlessShell&) { order.push_back("ready"); };
  HeadlessShell shell(std::move(parts), std::move(options));
  // Posting may happen before or during run(); the expected order holds either way, because queued
  // work waits for set-up and on_ready.
  std::thread poster([&] {
    shell.post_to_main([&] {
      // The main thread is the one calling run(), not the one that posted the work.
      EXPECT_TRUE(shell.on_main_thread());
      order.push_back("work");
    });
    // Work posted before quit() still runs, while work posted after it is dropped.
    shell.quit();
    shell.post_to_main([&] { order.push_back("after quit"); });
  });
  EXPECT_EQ(shell.run(), 0);
  poster.join();
  EXPECT_THAT(order, testing::ElementsAre("setup", "ready", "work"));
}

// A hold keeps the loop running past quit() and past an idle queue, also
// for work posted while only the hold keeps it; dropping the last hold on
// another thread ends it.
TEST(HeadlessShell, HoldKeepsTheLoopRunningUntilDropped) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "quit when idle" : "quit()");
    // Shared ownership lets the state outlive the test body: if the loop never ends, the detached
    // thread still uses the shell, the mutex and the list.
    struct Run {
      std::mutex mutex;
      std::vector<std::string> order;
      std::shared_ptr<void> token;
      std::unique_ptr<HeadlessShell> shell;
      void note(std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
      }
    };
    auto run = std::make_shared<Run>();
    HeadlessShell::Options options;
    options.quit_when_idle = idle;
    // A raw pointer, because the options end up inside the shell that Run owns; a shared_ptr here
    // would make Run keep itself alive.
    options.on_ready = [run = run.get(), idle](HeadlessShell& shell) {
      auto token = shell.hold();
      auto second = shell.hold();  // two holds: only the last drop counts
      if (!idle) shell.quit();
      // Work posted now runs only once the loop is past quit() (or has
      // drained its queue): from then on only the holds keep it running.
      auto past_end = std::make_shared<std::promise<void>>();
      shell.post_to_main([past_end] { past_end->set_value(); });
      // Both holds move into the thread, since they would otherwise be dropped when on_ready
      // returns and the loop could end at once.
      std::thread([run, &shell, past_end, token = std::move(token), second = std::move(second)]() mutable {
        // Giving up destroys the holds with the lambda, so the loop can still end, and the missing
        // notes then fail the order check.
        if (past_end->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        second.reset();
        auto ran = std::make_shared<std::promise<void>>();
        shell.post_to_main([run, ran] {
          run->note("while held");
          ran->set_value();
        });
        // Waiting for the posted work fixes the order of the two notes, "while held" before
        // "dropping".
        if (ran->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        run->note("dropping");
        token.reset();
      }).detach();
    };
    run->shell = std::make_unique<HeadlessShell>(platform::shell::ShellParts{}, std::move(options));
    // The future allows a wait with a time limit, which joining a thread does not. The task also
    // holds a reference to Run for as long as the loop runs.
    std::packaged_task<int()> task([run] { return run->shell->run(); });
    auto status = task.get_future();
    std::thread loop(std::move(task));
    if (status.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      loop.detach();  // the run never ended: leave it (and its shell) behind
      FAIL() << "the loop did not end once the hold was dropped";
    }
    loop.join();
    EXPECT_EQ(status.get(), 0);
    std::lock_guard lock(run->mutex);
    EXPECT_THAT(run->order, testing::ElementsAre("while held", "dropping"));
  }
}

// The failure's line goes to the log the shell was given, or to standard
// error when it was given none.
TEST(HeadlessShell, FailedSetupDeliversNothing) {
  for (const bool given_log : {false, true}) {
    SCOPED_TRACE(given_log ? "log given" : "no log");
    std::string logged;
    platform::shell::ShellParts parts;
    parts.setup = [](platform::shell::Shell&) -> base::Expected<void, std::string> {
      return base::unexpected(std::string("no window"));
    };
    if (given_log) parts.config.log = [&logged](std::string_view text) { logged.append(text); };
    bool ready = false;
    HeadlessShell::Options options;
    options.on_ready = [&](HeadlessShell&) { ready = true; };
    HeadlessShell shell(std::move(parts), std::move(options));
    // Captured in both rounds, so the round with a log can show that nothing went to standard
    // error as well.
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell.run(), platform::shell::kSetupFailedStatus);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(given_log ? logged : err, "Failed to setup app: no window\n");
    EXPECT_EQ(given_log ? err : logged, "");
    EXPECT_FALSE(ready);
  }
}

TEST(Shell, CallsOfTheApplicationWaitForTheEndOfTheSetupStep) {
  // As a page's calls arrive while the set-up step has work running aside:
  // the shell's own commands are answered at once, the application's wait
  // and are handed over in order once the step has succeeded, and never when
  // it failed.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    std::vector<std::string> order;
    // A default id stands for no thread, so the check for it at the end proves that the work aside
    // really ran.
    std::thread::id aside_thread;
    platform::shell::ShellParts parts;
    parts.commands = [&](platform::shell::Shell&, platform::shell::Invocation& call) {
      order.push_back("command " + call.command);
      call.resolver.resolve("null");
      return true;
    };
    parts.setup = [&](platform::shell::Shell& shell) -> base::Expected<void, std::string> {
      auto call = [&](const std::string& name) {
        platform::shell::Invocation invocation;
        invocation.command = name;
        invocation.payload = nlohmann::json::object();
        invocation.window = {"main"};
        // The name is copied because the application's calls settle after this helper has
        // returned.
        invocation.resolver = platform::shell::Resolver(
            [&order, name](platform::shell::Settlement, std::string) { order.push_back("settled " + name); });
        shell.deliver(std::move(invocation));
      };
      // The list needs no lock: run_aside returns only when the work has finished, so "aside"
      // always comes first.
      shell.run_aside([&] {
        aside_thread = std::this_thread::get_id();
        order.push_back("aside");
      });
      call("zorva_first");
      call("plugin:app|version");
      call("zorva_second");
      order.push_back("set-up returns");
      if (fails) return base::unexpected(std::string("broker state unavailable"));
      return {};
    };
    HeadlessShell::Options options;
    // Nothing calls quit() here, so an empty queue has to end the successful run.
    options.quit_when_idle = true;
    HeadlessShell shell(std::move(parts), std::move(options));
    testing::internal::CaptureStderr();
    const int status = shell.run();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_NE(aside_thread, std::this_thread::get_id());
    EXPECT_NE(aside_thread, std::thread::id());
    if (fails) {
      EXPECT_EQ(status, platform::shell::kSetupFailedStatus);
      // The two application calls leave no trace at all after a failed set-up: they are neither
      // handed to the command handler nor settled.
      EXPECT_THAT(order, testing::ElementsAre("aside", "settled plugin:app|version", "set-up returns"));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_THAT(order,
                  testing::ElementsAre("aside", "settled plugin:app|version", "set-up returns", "command zorva_first",
                                       "settled zorva_first", "command zorva_second", "settled zorva_second"));
    }
  }
  // What the work aside throws is thrown again on the calling thread.
  HeadlessShell shell(platform::shell::ShellParts{}, {});
  EXPECT_THROW(shell.run_aside([] { throw std::runtime_error("aside"); }), std::runtime_error);
}

TEST(HeadlessShell, DialogsAnswerFromTheScriptThenCancel) {
  HeadlessShell shell(platform::shell::ShellParts{}, {});
  // One answer for two dialogs: the folder dialog uses it up, and the file dialog finds the script
  // empty and reports a cancel.
  shell.queue_dialog_answer({platform::shell::DialogAnswer::Kind::chosen, std::filesystem::path("/x")});
  std::vector<platform::shell::DialogAnswer> answers;
  auto keep = [&](platform::shell::DialogAnswer a) { answers.push_back(std::move(a)); };
  shell.pick_folder(keep);
  shell.pick_file(keep);
  // Both callbacks have run by the time the pick calls return, so the count can be checked without
  // running the loop. It is fatal because the lines below index the list.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].kind, platform::shell::DialogAnswer::Kind::chosen);
  EXPECT_EQ(answers[0].path, std::filesystem::path("/x"));
  EXPECT_EQ(answers[1].kind, platform::shell::DialogAnswer::Kind::cancelled);
}

}  // namespace
