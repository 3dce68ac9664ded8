#pragma once
// Per-user folders of the application, following the XDG base directories:
// each is the XDG folder (or its default under HOME) joined with the bundle
// identifier. HOME and XDG_* override them, which is how tests isolate.
// Nothing here touches the disk.

#include <filesystem>
#include <optional>

namespace platform::paths {

// $XDG_DATA_HOME/<bundle id>, default ~/.local/share/<bundle id>.
std::optional<std::filesystem::path> data_dir();

// $XDG_STATE_HOME/<bundle id>/logs, default ~/.local/state/<bundle id>/logs.
std::optional<std::filesystem::path> log_dir();

// $XDG_CONFIG_HOME/<bundle id>, default ~/.config/<bundle id>.
std::optional<std::filesystem::path> config_dir();

// The path without a leading extended-length prefix ("\\?\C:..." becomes
// "C:..."); every other path, and any path that is not UTF-8, comes back
// unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);

// The user's home folder: HOME when it is an absolute path, else the password
// database entry of the current user; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace platform::paths
