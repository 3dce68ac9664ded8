/*
 * Passes opened-notification identifiers from the thread they arrive on to two consumers: a
 * bounded list that is polled, and a callback that is told at once. An activation is queued first
 * and announced after the queue lock is released, so a sink that calls take() can already find it
 * there. The list sits under a poisonable mutex, while the sink is published through an atomic
 * pointer whose calls are fenced by a shared mutex. The free functions forward to one process-wide
 * instance.
 */
#include "notifications/macos.hpp"

#include <algorithm>
#include <utility>

#include "notifications/custody.hpp"

namespace notifications::macos {

void ActivationQueue::activated(std::string_view notification_id) {
  if (!custody::valid_record_id(notification_id)) return;
  {
    auto queue = queue_.lock();
    // A queue whose earlier holder failed is not trusted any more; the sink
    // still hears of the activation.
    if (!queue.poisoned()) {
      if (std::find(queue->begin(), queue->end(), notification_id) == queue->end()) {
        // New identifiers go to the back, so the front is the oldest; a repeat keeps its earlier
        // place.
        if (queue->size() >= kMaxActivations) queue->erase(queue->begin());
        queue->emplace_back(notification_id);
      }
    }
  }
  // Taken before the pointer is read, so retire_sink() cannot finish between the load and the
  // call. The sink must not call retire_sink() itself: that would wait for its own shared lock.
  std::shared_lock calls(sink_calls_);
  if (const ActivationSink* sink = sink_.load(std::memory_order_acquire)) (*sink)(std::string(notification_id));
}

void ActivationQueue::retire_sink() {
  // Spends the once flag, so a later set_sink() does nothing; one already running is waited for,
  // which keeps the null store below last.
  std::call_once(sink_once_, [] {});
  std::unique_lock calls(sink_calls_);
  sink_.store(nullptr, std::memory_order_release);
}

void ActivationQueue::set_sink(ActivationSink sink) {
  std::call_once(sink_once_, [&] {
    // The holder keeps the function alive behind the raw pointer, and is filled before that
    // pointer is published.
    sink_holder_ = std::make_shared<const ActivationSink>(std::move(sink));
    sink_.store(sink_holder_.get(), std::memory_order_release);
  });
}

std::vector<std::string> ActivationQueue::take() {
  auto queue = queue_.lock();
  // A poisoned queue answers the same as an empty one.
  if (queue.poisoned()) return {};
  return std::exchange(*queue, {});
}

bool ActivationQueue::acknowledge(std::string_view notification_id) {
  auto queue = queue_.lock();
  if (queue.poisoned()) return false;
  const auto before = queue->size();
  std::erase_if(*queue, [&](const std::string& id) { return id == notification_id; });
  return queue->size() != before;
}

ActivationQueue& ACTIVATIONS() {
  // Never destroyed: activations may arrive on the bridge's thread until the
  // process ends.
  static ActivationQueue* const queue = new ActivationQueue();
  return *queue;
}

void set_activation_sink(ActivationSink sink) { ACTIVATIONS().set_sink(std::move(sink)); }
void retire_activation_sink() { ACTIVATIONS().retire_sink(); }
std::vector<std::string> take_activations() { return ACTIVATIONS().take(); }
bool acknowledge_activation(std::string_view notification_id) { return ACTIVATIONS().acknowledge(notification_id); }

}  // namespace notifications::macos
