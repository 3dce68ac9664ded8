#pragma once
// One window a shell creates (platform/shell.hpp: Shell::create_window). On
// its own so that the application's configuration can list its windows
// without the shell's heavier headers.

#include <string>

namespace platform::shell {

struct WindowConfig {
  std::string label;
  bool create = true;  // created by the set-up step of a windowed launch
  std::string url;     // page of the embedded front end
  std::string title;
  unsigned width = 0;  // inner size, logical pixels
  unsigned height = 0;
  bool center = false;
};

}  // namespace platform::shell
