/*
 * Removes a leftover launch agent from a home folder and has launchctl unload it. run_at_launch
 * supplies the home path, clean_up decides and acts, and outcome_line turns the result into the
 * text for standard error. Unloading and deletion happen only after read_plist has returned the
 * file's text and names_label has found the expected label in it; otherwise the file stays as it
 * is.
 */
#include "chores/legacy_host_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "diagnostics/log.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace legacy_host_cleanup {

namespace {

constexpr int kLaunchctlChecks = 100;
constexpr std::chrono::milliseconds kLaunchctlInterval{50};

// The whole file when it is a regular file of at most 64 KiB of UTF-8 text.
std::optional<std::string> read_plist(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO without a writer from hanging the launch; the fstat below then turns such a file
  // away.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file being
  // read. A size of exactly 65536 passes, 65537 does not.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxPlistBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxPlistBytes) return std::nullopt;  // grew while read
  }
  // Valid UTF-8 throughout.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The size check in the loop keeps this at 65536 or less, so the narrowing cast cannot overflow.
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return std::nullopt;
  }
  return text;
}

// The text after the first label key, up to the next one, starts (after
// white space) with the label as its string.
bool names_label(std::string_view text) {
  const auto key = text.find(kLabelKey);
  if (key == std::string_view::npos) return false;
  std::string_view value = text.substr(key + kLabelKey.size());
  if (const auto next = value.find(kLabelKey); next != std::string_view::npos) value = value.substr(0, next);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::int32_t i = 0;
  while (i < length) {
    // `at` is a trial position: `i` moves only once the character proves to be white space. For
    // "\n  <string>" it goes from 0 to 3 and stays there, in front of the "<".
    std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = at;
  }
  value.remove_prefix(static_cast<std::size_t>(i));
  // Including the closing tag makes the match exact: a longer label that merely begins with kLabel
  // is refused.
  const std::string expected = "<string>" + std::string(kLabel) + "</string>";
  return value.starts_with(expected);
}

}  // namespace

std::string LegacyHostCleanup::debug() const {
  const std::string flag = unloaded ? "true" : "false";
  switch (kind) {
    case Kind::NotRegistered:
      return "NotRegistered";
    case Kind::LeftAlone:
      return "LeftAlone";
    case Kind::Removed:
      return "Removed { unloaded: " + flag + " }";
    case Kind::RemoveFailed:
      return "RemoveFailed { unloaded: " + flag + " }";
  }
  return "LeftAlone";
}

bool SystemLaunchctl::bootout(const std::string& target) {
  platform::process::Command command;
  command.program = program_;
  command.args = {"bootout", target};
  command.environment = platform::process::current_environment();
  auto child = platform::process::spawn(command);
  if (!child) return false;
  for (int check = 0; check < kLaunchctlChecks; ++check) {
    auto ended = child->try_wait();
    // The outer value is missing when the check itself failed, the inner one while the program
    // still runs. A failed check leaves the loop for the same kill and wait as running out of
    // checks.
    if (!ended) break;
    if (ended->has_value()) return (*ended)->success();
    std::this_thread::sleep_for(kLaunchctlInterval);
  }
  (void)child->kill();
  (void)child->wait(std::chrono::seconds(5));
  return false;
}

std::filesystem::path plist_path(const std::filesystem::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}

std::string launchctl_target() { return "gui/" + std::to_string(::geteuid()) + "/" + std::string(kLabel); }

LegacyHostCleanup clean_up(const std::filesystem::path& home, Launchctl& launchctl) {
  using Kind = LegacyHostCleanup::Kind;
  const std::filesystem::path path = plist_path(home);
  struct stat st {};
  // lstat looks at the link itself, so a dangling symbolic link counts as present and ends as
  // LeftAlone, because read_plist will not open it.
  if (::lstat(path.c_str(), &st) != 0) return {Kind::NotRegistered, false};
  const auto text = read_plist(path);
  if (!text || !names_label(*text)) return {Kind::LeftAlone, false};
  // The result is only reported and does not decide the deletion: with a failed boot-out the file
  // still goes, giving "Removed { unloaded: false }".
  const bool unloaded = launchctl.bootout(launchctl_target());
  const bool removed = ::unlink(path.c_str()) == 0;
  return {removed ? Kind::Removed : Kind::RemoveFailed, unloaded};
}

std::string outcome_line(const LegacyHostCleanup& outcome) {
  if (outcome.kind == LegacyHostCleanup::Kind::NotRegistered) return {};
  return std::string(kLinePrefix) + outcome.debug() + "\n";
}

void run_at_launch() {
  const char* home = std::getenv("HOME");
  // An empty HOME would make plist_path relative, and the clean-up would look below the current
  // directory.
  if (home == nullptr || *home == '\0') return;
  SystemLaunchctl launchctl;
  const std::string line = outcome_line(clean_up(home, launchctl));
  if (!line.empty()) diagnostics::write_stderr(line);
}

}  // namespace legacy_host_cleanup
