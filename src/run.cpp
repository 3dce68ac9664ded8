#include "run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "entry_mode.hpp"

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

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void run() {
  const std::vector<std::string> args = process_arguments();
  const entry_mode::EntryMode mode = entry_mode::EntryMode::parse(args);
  if (mode.refused()) {
    write_all(STDERR_FILENO, entry_mode::kRefusalLine);
    std::_Exit(entry_mode::kRefusedExitStatus);
  }
  // The rest of the start-up sequence follows the invocation check.
  (void)mode.callback_only();
}
