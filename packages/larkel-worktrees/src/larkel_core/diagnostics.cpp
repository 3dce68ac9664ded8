/*
 * Passes diagnostic events to one process-wide sink, which set_sink swaps and emit calls on the
 * emitting thread.
 */
#include "larkel_core/diagnostics.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace larkel_core::diagnostics {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Shared so that emit can call the sink outside the lock while set_sink
// replaces it.
std::shared_ptr<const Sink>& installed() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

// With duplicate names the first field wins; the pointer is into this event's fields.
const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// An empty sink turns reporting off, and an empty result means none was installed.
Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  auto previous = std::exchange(installed(), std::move(next));
  return previous ? *previous : Sink{};
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  // This reference keeps a replaced sink alive, so it may still be running after set_sink returns.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = installed();
  }
  if (!sink) return;
  (*sink)(Event{level, std::string(message), std::vector<Field>(fields)});
}

}  // namespace larkel_core::diagnostics
