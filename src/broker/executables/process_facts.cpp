#include "broker/executables/process_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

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

std::optional<FileIdentity> file_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<FileIdentity> executable_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return file_at("/proc/" + std::to_string(pid) + "/exe");
}

std::string boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

}  // namespace broker::process_facts
