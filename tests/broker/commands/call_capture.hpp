#pragma once
// Builds invocations whose settlement the test can wait for (bounded).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace zorva_test {

struct Settled {
  bool ok = false;
  nlohmann::json value;
  std::thread::id thread;
};

class CallCapture {
 public:
  platform::shell::Invocation invocation(std::string command, nlohmann::json args, std::string window = "main") {
    platform::shell::Invocation inv;
    inv.command = std::move(command);
    inv.payload = std::move(args);
    inv.window.label = std::move(window);
    inv.resolver =
        platform::shell::Resolver([state = state_](platform::shell::Settlement outcome, std::string json_text) {
          std::lock_guard lock(state->mutex);
          ++state->count;
          state->last = Settled{outcome == platform::shell::Settlement::resolved, nlohmann::json::parse(json_text),
                                std::this_thread::get_id()};
          state->cv.notify_all();
        });
    return inv;
  }

  // The settlement, waiting up to a minute for it; none when it never came.
  // The bound only catches a call that hangs: a loaded two-core machine runs
  // a sanitizer-built integration's dozen git runs in well over ten seconds.
  std::optional<Settled> wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state_->count > 0; });
    return state_->last;
  }

  int count() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    std::optional<Settled> last;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorva_test
