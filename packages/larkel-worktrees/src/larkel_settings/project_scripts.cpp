/*
 * Loads a project's lifecycle scripts from the TOML file in its worktree and hands them out
 * trimmed. Loading reads the file, checks that it is UTF-8 and parses it; a failure at any of
 * these steps yields default settings, so callers get a usable value without an error to handle.
 * Only a parse failure is logged, and only where the diagnostics header is available.
 */
#include "larkel_settings/project_scripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <string_view>
#include <utility>

#include "larkel_git/expected.hpp"
#include "larkel_git/text.hpp"

// The package's diagnostics sink lives in larkel_core, built with the
// workspace store; without it the warning has nowhere to go.
#if __has_include("larkel_core/diagnostics.hpp")
#include "larkel_core/diagnostics.hpp"
// Lets the loader below compile its warning only when the sink was found.
#define LARKEL_SETTINGS_HAS_DIAGNOSTICS 1
#endif

namespace larkel_settings::project_scripts {
namespace {

namespace fs = std::filesystem;

// The whole file, or nothing when it cannot be read. Only a regular file is
// read: a FIFO or a device in a checkout must not hang or flood the caller.
std::optional<std::string> read_regular_file(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block right here, before its type
  // could be checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checking the open descriptor instead of the path makes sure that the file tested is the one
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

using Parsed = larkel_git::Expected<ProjectScripts, std::string>;

larkel_git::Unexpected<std::string> wrong_type(std::string_view key, std::string_view expected) {
  return larkel_git::unexpected("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// All or nothing: the first key with a wrong type rejects the whole file. Keys not looked up here
// are ignored, and absent ones leave the defaults in place.
Parsed parse(std::string_view text, const fs::path& path) {
  toml::table table;
  try {
    table = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return larkel_git::unexpected(std::string(e.description()) + " at line " + std::to_string(where.line) +
                                  ", column " + std::to_string(where.column));
  }
  ProjectScripts out;
  // Each key is paired with a pointer to its field in out, so one loop handles the three scripts
  // alike.
  for (auto [key, field] :
       {std::pair{"setup", &out.setup}, std::pair{"run", &out.run}, std::pair{"cleanup", &out.cleanup}}) {
    if (const toml::node* node = table.get(key)) {
      const auto* s = node->as_string();
      if (!s) return wrong_type(key, "a string");
      *field = s->get();
    }
  }
  if (const toml::node* node = table.get("auto_setup")) {
    const auto* b = node->as_boolean();
    if (!b) return wrong_type("auto_setup", "a boolean");
    out.auto_setup = b->get();
  }
  if (const toml::node* node = table.get("default_tabs")) {
    const auto* a = node->as_array();
    if (!a) return wrong_type("default_tabs", "an array of strings");
    for (const toml::node& item : *a) {
      const auto* s = item.as_string();
      // One item that is not a string, as in ["a", 1], rejects the file rather than being skipped.
      if (!s) return wrong_type("default_tabs", "an array of strings");
      out.default_tabs.push_back(s->get());
    }
  }
  return out;
}

}  // namespace

// A script made only of white space counts as not set, while "  make\n" gives "make".
std::optional<std::string> ProjectScripts::script(ScriptKind kind) const {
  const std::optional<std::string>& text = kind == ScriptKind::Setup ? setup : kind == ScriptKind::Run ? run : cleanup;
  if (!text) return std::nullopt;
  const std::string_view trimmed = larkel_git::text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ProjectScripts load_for_project(const fs::path& worktree) {
  const fs::path path = worktree / ".larkel" / "scripts.toml";
  const auto text = read_regular_file(path);
  // A missing file is the normal case for a project without scripts, so this path gives the
  // defaults silently.
  if (!text || larkel_git::text::utf8_error(*text)) return {};
  auto parsed = parse(*text, path);
  if (!parsed) {
#ifdef LARKEL_SETTINGS_HAS_DIAGNOSTICS
    // A native path may hold bytes that are not UTF-8, so it is decoded lossily for the log.
    larkel_core::diagnostics::warn("scripts.toml parse failed; ignoring per-project lifecycle scripts",
                                   {{"path", larkel_git::text::decode_lossy(path.native())}, {"err", parsed.error()}});
#endif
    return {};
  }
  return std::move(*parsed);
}

}  // namespace larkel_settings::project_scripts
