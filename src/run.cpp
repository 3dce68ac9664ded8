#include "run.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/headless_shell.hpp"
#include "startup.hpp"

namespace {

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

// The application's shell. The web-view shell is not part of this build yet:
// the application runs its set-up step under the headless shell, whose event
// loop ends as soon as it is idle.
base::Expected<std::unique_ptr<platform::shell::Shell>, std::string> build_application_shell(
    platform::shell::ShellParts parts) {
  platform::shell::HeadlessShell::Options options;
  options.quit_when_idle = true;
  return std::unique_ptr<platform::shell::Shell>(
      std::make_unique<platform::shell::HeadlessShell>(std::move(parts), std::move(options)));
}

}  // namespace

void run() {
  const std::vector<std::string> args = process_arguments();
  const int status = startup::start(args, &build_application_shell);
  // Every status but a normal end ends the process here; its line is printed.
  if (status != 0) std::_Exit(status);
}
