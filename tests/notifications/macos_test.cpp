// The activation queue, on an instance of its own (the process's queue keeps
// the sink the first set-up step gave it).

#include "notifications/macos.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "notifications/macos/platform.hpp"

namespace {

using notifications::macos::ActivationQueue;

std::string id(std::size_t n) { return "sha256:" + base::sha256_hex(std::to_string(n)); }

struct MacosSink {
  std::mutex mutex;
  std::vector<std::string> heard;
  notifications::macos::ActivationSink make() {
    return [this](std::string notification_id) {
      std::lock_guard lock(mutex);
      heard.push_back(std::move(notification_id));
    };
  }
};

TEST(ActivationQueue, KeepsTheLast32OnceEachAndCallsTheSinkEveryTime) {
  ActivationQueue queue;
  queue.activated(id(0));  // before any sink: only queued
  MacosSink sink;
  MacosSink second;
  queue.set_sink(sink.make());
  queue.set_sink(second.make());  // ignored

  for (std::size_t n = 1; n <= 32; ++n) queue.activated(id(n));
  queue.activated(id(5));  // a repeat in a full queue drops nothing
  std::vector<std::string> expected;
  for (std::size_t n = 1; n <= 32; ++n) expected.push_back(id(n));
  EXPECT_EQ(queue.take(), expected) << "33 activations keep the last 32, oldest first";
  EXPECT_TRUE(queue.take().empty());

  std::vector<std::string> heard = expected;
  heard.push_back(id(5));
  EXPECT_EQ(sink.heard, heard) << "the repeat reaches the sink again";
  EXPECT_TRUE(second.heard.empty());

  // Malformed identifiers: nothing queued, no sink call.
  const std::string good = id(99);
  for (const std::string& bad :
       {"sha256:" + std::string(64, 'A'), good.substr(0, 70), good + "0", "sha512:" + good.substr(7), std::string()}) {
    queue.activated(bad);
  }
  EXPECT_TRUE(queue.take().empty());
  EXPECT_EQ(sink.heard.size(), heard.size());

  // Acknowledge removes one and keeps the order of the others.
  for (std::size_t n : {1, 2, 3}) queue.activated(id(n));
  EXPECT_FALSE(queue.acknowledge(id(7)));
  EXPECT_TRUE(queue.acknowledge(id(2)));
  EXPECT_FALSE(queue.acknowledge(id(2)));
  EXPECT_EQ(queue.take(), (std::vector<std::string>{id(1), id(3)}));
}

// Retiring the sink waits for a call under way on another thread, and no
// call comes after it, nor from a sink set later.
TEST(ActivationQueue, ARetiredSinkIsCalledNoMore) {
  ActivationQueue queue;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> retired{false};
  std::atomic<int> calls{0};
  std::atomic<bool> called_after_retired{false};
  queue.set_sink([&](std::string) {
    if (retired.load()) called_after_retired.store(true);
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread bridge([&] { queue.activated(id(1)); });
  entered.get_future().wait();
  auto retiring = std::async(std::launch::async, [&] {
    queue.retire_sink();
    retired.store(true);
  });
  EXPECT_EQ(retiring.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "retired while the sink was still running";
  release.set_value();
  retiring.get();
  bridge.join();

  MacosSink later;
  queue.set_sink(later.make());
  queue.activated(id(2));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(called_after_retired.load());
  EXPECT_TRUE(later.heard.empty());
  EXPECT_EQ(queue.take(), (std::vector<std::string>{id(1), id(2)})) << "the queue itself still keeps them";
}

TEST(ActivationQueue, TheBridgeCallbackDropsWhatIsNotAnIdentifier) {
  // Null, malformed UTF-8 and other forms never reach the process's queue.
  notifications::macos::platform::activated(nullptr);
  notifications::macos::platform::activated("\xff\xfe");
  notifications::macos::platform::activated(("sha256:" + std::string(64, 'F')).c_str());
  EXPECT_TRUE(notifications::macos::take_activations().empty());
}

}  // namespace
