/*
 * Drives run_sign_in end to end against a scripted node tool and compares the frames it emits on
 * the way, then the single final frame it returns. start wires a Page, an opener, a code queue and
 * a cancel channel into a SignInRun and blocks on it from a second thread, which leaves the test
 * body free to send codes, cancel or wait for frames meanwhile. final_of takes the result; a page
 * read after it is complete, because the run has returned by then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "kavri_daemon/agent_login.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"

// A namespace of its own: the using-directive below must not reach the
// other test files compiled in the same unit.
namespace kavri_daemon_agent_login_run_test {
namespace {

using namespace kavri_daemon::agent_login;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Has no trailing slash, so that a case can append either a port or a path.
const std::string kClaudeLink = "https://" + std::string(sign_in_host(AgentProvider::claude));

// Frames the page got, and a way to wait for them.
class Page {
 public:
  // Runs on the run's side while the test thread may be reading, hence the lock. Frames are kept
  // as JSON text to compare with literals.
  void add(const SignInFrame& f) {
    std::lock_guard lock(mutex_);
    frames_.push_back(to_json(f));
    cv_.notify_all();
  }
  // True once n frames have come since the run began, not since this call: the predicate is
  // checked first, so a frame that arrived earlier is not missed.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  // Gives a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

// The page and the counter are shared with the run's callbacks, which must stay valid when this
// object is moved out of start. final_frame stays the last member: it is destroyed first, and the
// future of std::async blocks there until the run is over, so a test that leaves early still waits
// for its run.
struct Started {
  std::shared_ptr<Page> page = std::make_shared<Page>();
  CodeSender codes = std::make_shared<CodeQueue>();
  std::optional<CancelSender> cancel;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::future<std::string> final_frame;
};

// The steps travel as JSON in SIGN_IN_STEPS; the rest of the environment is the test's own.
platform::process::Command tool(const nlohmann::json& steps) {
  platform::process::Command c;
  c.program = "node";
  c.args = {std::string(zorva_test::fixture_src_dir()) + "/sign_in_tool.js"};
  c.environment = platform::process::current_environment();
  c.environment["SIGN_IN_STEPS"] = steps.dump();
  return c;
}

// The runtime must outlive the result, so each test declares it before the Started. An opener
// given here replaces the counting one, and opened then stays 0.
Started start(base::Runtime& rt, platform::process::Command command, std::chrono::milliseconds deadline = 20s,
              std::function<bool(const std::string&)> opener = {}) {
  Started s;
  auto channel = CancelChannel::make();
  s.cancel.emplace(std::move(channel.sender));
  SignInRun run;
  run.command = std::move(command);
  run.provider = AgentProvider::claude;
  run.codes = s.codes->receiver();
  run.cancel = std::move(channel.receiver);
  auto count = s.opened;
  run.opener = opener ? opener : [count](const std::string&) {
    ++*count;
    return true;
  };
  run.emit = [page = s.page](const SignInFrame& f) { page->add(f); };
  run.deadline = deadline;
  // The lambda captures nothing on purpose: a coroutine keeps its parameters in its own frame, but
  // captures live in the lambda object, which is gone once start returns.
  auto task = [](SignInRun r, base::BlockingPool& pool) -> boost::asio::awaitable<std::string> {
    auto frame = co_await run_sign_in(std::move(r), pool);
    co_return to_json(frame);
  };
  auto awaitable = task(std::move(run), rt.blocking());
  // launch::async forces a real thread; a deferred task would not start until the test asked for
  // the result.
  s.final_frame =
      std::async(std::launch::async, [&rt, a = std::move(awaitable)]() mutable { return rt.block_on(std::move(a)); });
  return s;
}

// Call it once per run, since get empties the future. The time limit turns a hang into a readable
// mismatch.
std::string final_of(Started& s) {
  if (s.final_frame.wait_for(20s) != std::future_status::ready) return "(no final frame)";
  return s.final_frame.get();
}

// A tool line is a JSON string inside the JSON steps, so it is serialized once here and again in
// tool.
std::string out(const nlohmann::json& j) { return j.dump(); }

TEST(AgentSignInRun, LinesBecomeFramesThenOneFinalFrame) {
  const std::string failed_x = R"({"kind":"failed","code":"cli_missing","message":"x"})";
  // Expected when the tool exits without a result line, as in the links case.
  const std::string no_result =
      R"({"kind":"failed","code":"sign_in_failed","message":"The sign-in ended without saying whether it worked. Try again."})";
  const struct {
    const char* name;
    nlohmann::json steps;
    std::vector<std::string> frames;
    std::string final_frame;
    // Calls of the opener. The links case sends the same address twice, once with :443; both come
    // to one link, so there is one frame and one opening, and the refused links open nothing.
    int opened;
  } cases[] = {
      {"signed in", {{{"out", R"({"ok":true,"signedIn":true})"}}, {{"exit", 0}}}, {}, R"({"kind":"signedIn"})", 0},
      {"the last result counts, junk is ignored",
       {{{"out", R"({"ok":true,"signedIn":true})"}},
        {{"out", "not json"}},
        {{"out", R"({"event":"other"})"}},
        {{"big", 70000}},
        {{"out", R"({"ok":false,"code":"cli_missing","message":"x"})"}},
        {{"exit", 3}}},
       {},
       failed_x,
       0},
      {"a last line without a line feed",
       {{{"raw", R"({"ok":false,"code":"cli_missing","message":"x"})"}}, {{"exit", 0}}},
       {},
       failed_x,
       0},
      {"links",
       {{{"out", out({{"event", "url"}, {"url", kClaudeLink + ":443/oauth?x=1"}})}},
        {{"out", out({{"event", "url"}, {"url", kClaudeLink + "/oauth?x=1"}})}},
        {{"out",
          out({{"event", "url"}, {"url", "https://" + std::string(sign_in_host(AgentProvider::codex)) + "/a"}})}},
        {{"out", out({{"event", "url"}})}},
        {{"out", out({{"event", "output"}, {"text", "\x1b[1mOpen\x1b[0m the link\r"}})}},
        {{"exit", 0}}},
       {R"({"kind":"link","url":")" + kClaudeLink + R"(/oauth?x=1","opened":true})",
        R"({"kind":"refusedLink","host":")" + std::string(sign_in_host(AgentProvider::codex)) + R"("})",
        R"({"kind":"refusedLink","host":null})", R"({"kind":"output","text":"Open the link"})"},
       no_result,
       1},
  };
  base::Runtime rt;
  for (const auto& c : cases) {
    auto s = start(rt, tool(c.steps));
    EXPECT_EQ(final_of(s), c.final_frame) << c.name;
    EXPECT_EQ(s.page->frames(), c.frames) << c.name;
    EXPECT_EQ(s.opened->load(), c.opened) << c.name;
  }
}

TEST(AgentSignInRun, PastedCodesReachTheToolAndAreMaskedAfterwards) {
  base::Runtime rt;
  auto s = start(rt, tool({{{"read", true}},
                           {{"read", true}},
                           {{"out", R"({"event":"output","text":"you typed abcd, right?"})"}},
                           {{"out", R"({"ok":false,"message":"abcd was refused"})"}},
                           {{"exit", 0}}}));
  for (const char* pasted : {" xyz ", "\tabcd\n"}) {
    auto given = base::SecretBytes::from_string(pasted);
    auto admitted = admit_code(given);
    ASSERT_TRUE(admitted);
    // Nothing waits for the tool to ask first, so the queue has to hold both codes until they are
    // read.
    ASSERT_TRUE(s.codes->send(std::move(*admitted)));
  }
  EXPECT_EQ(final_of(s), R"({"kind":"failed","code":"sign_in_failed","message":"•••• was refused"})");
  // A code of three characters is not masked; the tool got each code and one line feed.
  EXPECT_EQ(s.page->frames(),
            (std::vector<std::string>{R"({"kind":"output","text":"got xyz"})", R"({"kind":"output","text":"got ••••"})",
                                      R"({"kind":"output","text":"you typed ••••, right?"})"}));
  // The run has let go of its queue.
  EXPECT_FALSE(s.codes->send(base::SecretBytes::from_string("late")));
}

TEST(AgentSignInRun, CancelStopsTheWholeGroup) {
  const fs::path pid_file = fs::temp_directory_path() / ("zorva-grandchild-" + std::to_string(::getpid()));
  base::Runtime rt;
  auto s = start(rt, tool({{{"grandchild", pid_file.string()}}, {{"out", R"({"event":"output","text":"ready"})"}}}));
  // The ready line is scripted after the grandchild step, so its frame shows that this step was
  // reached before the cancel.
  ASSERT_TRUE(s.page->wait(1));
  s.cancel->fire();
  EXPECT_EQ(final_of(s), R"({"kind":"cancelled"})");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // A missing or empty file leaves 0 here, which would make the check below meaningless.
  ASSERT_GT(grandchild, 1);
  // The grandchild is not this process's child and cannot be waited for, so it is polled; it may
  // vanish slightly after the final frame.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (platform::process::is_alive(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(platform::process::is_alive(grandchild));
  fs::remove(pid_file);
}

TEST(AgentSignInRun, TheDeadlineStopsTheRun) {
  base::Runtime rt;
  // Output still open: the time-out failure.
  auto silent = start(rt, tool({{{"sleep", 60000}}}), 300ms);
  EXPECT_EQ(
      final_of(silent),
      R"({"kind":"failed","code":"sign_in_failed","message":"The sign-in took too long, so it was stopped. Try again."})");
  // Output closed after a result, the tool still running: killed, its result sent.
  // (long enough for the sanitizer-built tool to start and write on a loaded
  // machine: 3 s was not, at load 19 on eight cores)
  auto lingering = start(rt, tool({{{"out", R"({"ok":true,"signedIn":true})"}}, {{"close", true}}}), 10s);
  // The 20 s in final_of must stay above this run's 10 s deadline.
  EXPECT_EQ(final_of(lingering), R"({"kind":"signedIn"})");
}

TEST(AgentSignInRun, AnOpenerThatHangsLeavesCancelLive) {
  base::Runtime rt;
  std::promise<void> release;
  // std::function needs a copyable callable, hence a shared future here and a shared pointer
  // around the move-only promise below.
  auto released = release.get_future().share();
  auto opening = std::make_shared<std::promise<void>>();
  auto opened = opening->get_future();
  auto s = start(rt, tool({{{"out", out({{"event", "url"}, {"url", kClaudeLink + "/a"}})}}, {{"sleep", 60000}}}), 20s,
                 [released, opening](const std::string&) {
                   opening->set_value();
                   // Bounded, so that the opener returns by itself if an assertion ends the test
                   // before the release.
                   released.wait_for(10s);
                   return true;
                 });
  // Makes sure that the opener is already blocking when the cancel is fired.
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  s.cancel->fire();
  EXPECT_EQ(final_of(s), R"({"kind":"cancelled"})");
  // A link frame says whether the link was opened, which is unknown until the opener returns, so
  // none was sent.
  EXPECT_TRUE(s.page->frames().empty());
  release.set_value();
}

// A failed spawn ends in an ordinary final frame, not in an exception out of the future.
TEST(AgentSignInRun, AToolThatCannotStart) {
  base::Runtime rt;
  platform::process::Command missing;
  missing.program = "/nonexistent/launcher";
  auto s = start(rt, missing);
  EXPECT_EQ(
      final_of(s),
      R"({"kind":"failed","code":"runtime_missing","message":"Tamsel's agent runtime couldn't be run. Run \"tamsel setup runtime\" to set it up again."})");
}

}  // namespace
}  // namespace kavri_daemon_agent_login_run_test
