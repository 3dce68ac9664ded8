#pragma once
// Structured diagnostic events of the worktree library: a level, a fixed
// message and named fields. Events go to the one sink the host installs; with
// no sink installed (the application's case) they are dropped.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace larkel_core::diagnostics {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;

  bool operator==(const Field&) const = default;
};

struct Event {
  Level level = Level::Info;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field with this name, or nullptr.
  const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs the process-wide sink; an empty function removes it. Returns the
// sink that was installed before.
Sink set_sink(Sink sink);

// Sends one event to the installed sink, if any. Safe from any thread; the
// sink is called without any lock of this module held.
void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, message, fields);
}

}  // namespace larkel_core::diagnostics
