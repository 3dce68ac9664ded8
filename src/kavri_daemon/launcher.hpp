#pragma once
// The agent runtime's launcher: how the application turns paths into the text
// it hands to the launcher and to other programs.

#include <filesystem>

namespace kavri_daemon::launcher {

// The path without a leading extended-length prefix ("\\?\C:..." becomes
// "C:..."); every other path, and any path that is not UTF-8, comes back
// unchanged.
std::filesystem::path plain_path(const std::filesystem::path& path);

}  // namespace kavri_daemon::launcher
