#include "app/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "app/startup.hpp"
#include "platform/webkit_shell.hpp"

namespace {

// Started by WebKitWebDriver for automated tests: the only way automation
// is allowed.
constexpr std::string_view kAutomationFlag = "--automation";

// The process arguments after the program path, as raw bytes, straight from
// the operating system.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program path counts toward no limit
  return args;
}

}  // namespace

namespace app {

void run() {
  const std::vector<std::string> args = process_arguments();
  auto build_shell =
      [&args](
          platform::shell::ShellParts parts) -> base::Expected<std::unique_ptr<platform::shell::Shell>, std::string> {
    platform::shell::WebKitShell::Options options;
    options.launch_urls = deep_link::launch_urls_from_args(args);
    options.callback_only = parts.callback_only;
    options.allow_automation = std::find(args.begin(), args.end(), kAutomationFlag) != args.end();
    auto shell = platform::shell::WebKitShell::create(std::move(parts), std::move(options));
    if (!shell) return base::unexpected(std::move(shell).error());
    return std::unique_ptr<platform::shell::Shell>(std::move(*shell));
  };
  const int status = startup::start(args, build_shell);
  // Every status but a normal end ends the process here; its line is printed.
  if (status != 0) std::_Exit(status);
}

}  // namespace app
