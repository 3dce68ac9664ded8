#pragma once
// The generated shell context: the configuration fixed when the application
// is built (identity and windows), handed to the shell at start-up. Nothing
// in it is read from a file, the environment or the command line.

#include <string>
#include <string_view>
#include <vector>

// One window of the configuration.
struct WindowConfig {
  std::string label;
  bool create = true;  // created by the set-up step of a windowed launch
  std::string url;     // page of the embedded front end
  std::string title;
  unsigned width = 0;  // inner size, logical pixels
  unsigned height = 0;
  bool center = false;
};

struct ShellContext {
  std::string product_name;
  std::string product_version;
  std::string bundle_identifier;
  std::vector<WindowConfig> windows;
};

inline constexpr std::string_view kProductName = "Tamsel Zorva";
inline constexpr std::string_view kProductVersion = "1.2.4";

// Builds the context. Straight-line construction of constants; it can only
// fail by throwing (memory exhausted), which the start-up sequence turns into
// the end of the process. (The builder is `run_inner` because `run` already
// names the entry function.)
ShellContext run_inner();
