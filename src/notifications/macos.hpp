#pragma once
// The queue of notification activations: when the user opens one of the
// application's notifications, its identifier is kept here (at most 32, each
// once, oldest dropped first) until the web front end takes or acknowledges
// it, and is handed at once to the activation sink, which the set-up step
// installs to emit "zorva-notification-activated" to the page.
//
// The queue lock is the innermost lock of the system: it is held only for one
// queue operation, and the sink is called after it is released.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.hpp"

namespace notifications::macos {

inline constexpr std::size_t kMaxActivations = 32;

using ActivationSink = std::function<void(std::string notification_id)>;

// One queue and one set-once sink. The process has one (ACTIVATIONS below);
// tests build their own.
class ActivationQueue {
 public:
  ActivationQueue() = default;
  ActivationQueue(const ActivationQueue&) = delete;
  ActivationQueue& operator=(const ActivationQueue&) = delete;

  // An opened notification's identifier: ignored unless it has the
  // identifier form; queued once (the oldest dropped when 32 are queued);
  // then the sink, if set, is called with it, also for a repeat.
  void activated(std::string_view notification_id);
  // Stores the sink when none is set; a later one is discarded.
  void set_sink(ActivationSink sink);
  // The sink is called no more (and none is stored later): returns once no
  // call of it is under way. For the end of what the sink reaches (the
  // shell), while activations may still arrive on the bridge's thread.
  void retire_sink();
  // Every queued identifier, oldest first; the queue is left empty.
  std::vector<std::string> take();
  // Removes the identifier; true when it was queued. The form is the
  // caller's to check.
  bool acknowledge(std::string_view notification_id);

 private:
  base::PoisonMutex<std::vector<std::string>> queue_;
  std::once_flag sink_once_;
  std::shared_ptr<const ActivationSink> sink_holder_;
  std::atomic<const ActivationSink*> sink_{nullptr};
  // Held shared by each call of the sink, exclusively by retire_sink().
  std::shared_mutex sink_calls_;
};

// The process's queue.
ActivationQueue& ACTIVATIONS();

// The process queue's operations.
void set_activation_sink(ActivationSink sink);
void retire_activation_sink();
std::vector<std::string> take_activations();
bool acknowledge_activation(std::string_view notification_id);

}  // namespace notifications::macos
