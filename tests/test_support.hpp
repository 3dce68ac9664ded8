// Small helpers that many test files share. One copy here: the test files are
// compiled several to a unit, where file-local copies under one name would
// meet (and, with different parameters, silently overload each other).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorva_test {

// One reply line as JSON; a line that is not JSON gives a discarded value.
inline nlohmann::json parsed(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

// The reply of a command refused for `reason`.
inline nlohmann::json refused(const std::string& reason) { return {{"ok", false}, {"error", {{"reason", reason}}}}; }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A file's whole content, byte for byte ("" when it cannot be read). A
// process's /proc entry can vanish between the open and the read, which then
// fails with ESRCH; the stream buffer throws that rather than report it, and
// such a file counts as one that cannot be read.
inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Writes `bytes` as the whole file, making its parent folders first.
inline void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace zorva_test
