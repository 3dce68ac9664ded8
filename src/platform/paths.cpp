/*
 * Builds each folder path in layers: app_folder adds the bundle identifier to the base from
 * xdg_base, which turns to home_dir when the variable gives no absolute path. A missing home
 * passes up as nullopt, so callers must handle having no folder.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "platform/app_identity.hpp"

namespace platform::paths {

namespace {

// XDG base directories must be absolute: a relative value is ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails too, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_base(const char* variable, const char* home_relative) {
  if (auto set = absolute_env(variable)) return set;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / home_relative;
}

std::optional<std::filesystem::path> app_folder(const char* variable, const char* home_relative) {
  auto base = xdg_base(variable, home_relative);
  if (!base) return std::nullopt;
  return *base / std::string(platform::app_identity::kBundleIdentifier);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when it has no limit to suggest; 16384 bytes then serve.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives return value 0 with `found` null, so both are tested. The
  // entry's strings lie in `buffer`, which must outlive their use.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> data_dir() { return app_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> log_dir() {
  auto base = app_folder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<std::filesystem::path> config_dir() { return app_folder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path plain_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // The length test guards text[5]. In "\\?\C:\a" the colon is at index 5, leaving "C:\a";
  // "\\?\UNC\a" has "N" there and stays whole.
  if (text.size() >= 6 && base::valid_utf8(text) && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

}  // namespace platform::paths
