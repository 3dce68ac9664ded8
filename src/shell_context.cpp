/*
 * Fills the shell context from compile-time constants, with one window, "main", that the set-up
 * step creates centred at 1440 by 960 logical pixels.
 */
#include "shell_context.hpp"

#include "app_identity.hpp"

ShellContext run_inner() {
  ShellContext context;
  context.product_name = std::string(kProductName);
  context.product_version = std::string(kProductVersion);
  context.bundle_identifier = std::string(zorva::kBundleIdentifier);
  context.windows.push_back(WindowConfig{
      .label = "main",
      .create = true,
      .url = "index.html",
      .title = std::string(kProductName),
      .width = 1440,
      .height = 960,
      .center = true,
  });
  return context;
}
