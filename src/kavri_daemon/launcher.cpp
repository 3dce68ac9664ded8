#include "kavri_daemon/launcher.hpp"

#include <string>

#include "base/encoding.hpp"

namespace kavri_daemon::launcher {

std::filesystem::path plain_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= 6 && base::valid_utf8(text) && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

}  // namespace kavri_daemon::launcher
