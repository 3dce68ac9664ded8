#include "broker/executables/process_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/fd.hpp"

namespace broker::process_facts {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > 8192) return std::nullopt;
      continue;
    }
    if (n == 0) return text;
    if (errno != EINTR) return std::nullopt;
  }
}

// Matches NUL-separated environment entries against one wanted entry as the
// bytes come, keeping no more than the wanted entry's length of any entry.
class EntryMatcher {
 public:
  explicit EntryMatcher(std::string wanted) : wanted_(std::move(wanted)) {}

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (found_) return;
      if (c == '\0') {
        end_entry();
        continue;
      }
      // Once an entry strays from the wanted one it cannot become it.
      if (matching_ && (matched_ == wanted_.size() || wanted_[matched_] != c)) matching_ = false;
      if (matching_) ++matched_;
    }
  }
  // Ends a last entry that had no NUL byte after it.
  void finish() {
    if (matched_ > 0 || !matching_) end_entry();
  }
  bool found() const { return found_; }

 private:
  void end_entry() {
    if (matching_ && matched_ == wanted_.size()) found_ = true;
    matching_ = true;
    matched_ = 0;
  }

  std::string wanted_;
  std::size_t matched_ = 0;
  bool matching_ = true;
  bool found_ = false;
};

std::string wanted_entry(std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  return entry;
}

}  // namespace

std::optional<Facts> parse(std::string_view text, uid_t owner) {
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  Facts facts;
  facts.owner = owner;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    ++field;
    if (field == 3) {
      facts.zombie = token == "Z" || token == "X" || token == "x";
    } else if (field == 4) {
      long long parent = 0;
      if (std::from_chars(token.data(), token.data() + token.size(), parent).ec != std::errc{}) {
        return std::nullopt;
      }
      facts.parent = static_cast<pid_t>(parent);
    } else if (field == 5) {
      long long group = 0;
      if (std::from_chars(token.data(), token.data() + token.size(), group).ec != std::errc{}) {
        return std::nullopt;
      }
      facts.group = static_cast<pid_t>(group);
    } else if (field == 22) {
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), facts.start_time);
      if (ec != std::errc{} || ptr != token.data() + token.size()) return std::nullopt;
      return facts;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<Facts> read(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  auto text = read_small_file(dir + "/stat");
  if (!text) return std::nullopt;
  return parse(*text, st.st_uid);
}

bool descends_from(pid_t pid, pid_t ancestor) {
  if (ancestor <= 0) return false;
  // Process ids in a chain are distinct, so a chain longer than this bound
  // can only come from ids being reused while it is read.
  constexpr int kMaxDepth = 4096;
  for (int depth = 0; depth < kMaxDepth && pid > 1; ++depth) {
    auto facts = read(pid);
    if (!facts) return false;
    if (facts->parent == ancestor) return true;
    pid = facts->parent;
  }
  return false;
}

EnvironmentEntry find_environment_entry(std::string_view environ_bytes, std::string_view name, std::string_view value) {
  EntryMatcher matcher(wanted_entry(name, value));
  matcher.feed(environ_bytes);
  matcher.finish();
  return matcher.found() ? EnvironmentEntry::present : EnvironmentEntry::absent;
}

EnvironmentEntry environment_entry(pid_t pid, std::string_view name, std::string_view value) {
  if (pid <= 0 || name.empty()) return EnvironmentEntry::unreadable;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  // Another user's process is refused here already (the open asks for the
  // right to inspect the process).
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return EnvironmentEntry::unreadable;
  EntryMatcher matcher(wanted_entry(name, value));
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      matcher.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (matcher.found()) return EnvironmentEntry::present;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A process that ended meanwhile reads as nothing or fails.
    return EnvironmentEntry::unreadable;
  }
  matcher.finish();
  return matcher.found() ? EnvironmentEntry::present : EnvironmentEntry::absent;
}

std::string boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

}  // namespace broker::process_facts
