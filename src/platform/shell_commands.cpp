/*
 * Answers a page's call to one of the shell's own commands and settles its resolver exactly once.
 * The entry point checks the permission first, then splits the key into area and command and
 * passes the call to the function for that area. That function returns an Outcome holding finished
 * JSON text, or no value when it does not know the command, which becomes a "not found" rejection.
 * Argument errors travel back as text and are encoded as JSON strings just before they are
 * returned.
 */
#include "platform/shell_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "platform/paths.hpp"

namespace platform::shell_commands {

namespace {

using shell::Invocation;
using shell::Shell;
namespace fs = std::filesystem;

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.value(text);
  return std::move(w).take();
}

// Reads the arguments of a shell command; the failure is the rejection text.
class Args {
 public:
  explicit Args(const Invocation& invocation) : invocation_(invocation) {}

  template <class T>
  base::Expected<T, std::string> get(std::string_view key) const {
    // A bytes payload has no keys to look up, so it is turned into a rejection here; the std::get
    // below would throw on it.
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invocation_.payload)) {
      (void)bytes;
      return base::unexpected(base::json::invalid_args_text(key, invocation_.command,
                                                            base::json::bytes_payload_text(invocation_.command, key)));
    }
    return base::json::read_arg<T>(std::get<nlohmann::json>(invocation_.payload), invocation_.command, key);
  }

  // Any JSON value under `key`, null when absent.
  nlohmann::json raw(std::string_view key) const {
    const auto* json = std::get_if<nlohmann::json>(&invocation_.payload);
    // Unlike get, this cannot fail: a bytes payload or JSON that is not an object also reads as
    // null.
    if (!json || !json->is_object()) return nullptr;
    const auto it = json->find(key);
    return it == json->end() ? nlohmann::json(nullptr) : *it;
  }

 private:
  // Held by reference, so an Args must not outlive the call it reads; the command functions keep
  // theirs on the stack.
  const Invocation& invocation_;
};

// A command's outcome: the reply's JSON text, or the rejection's.
struct Outcome {
  bool ok;
  // The WebKit shell pastes this text unparsed into its {"ok":...} envelope, so it must be one
  // complete JSON value.
  std::string json;
};
// reply and reject take text that is already JSON, such as null or 12; the _text forms quote and
// encode plain text first.
Outcome reply(std::string json) { return {true, std::move(json)}; }
Outcome reply_text(std::string_view text) { return {true, json_string(text)}; }
Outcome reject(std::string json) { return {false, std::move(json)}; }
Outcome reject_text(std::string_view text) { return {false, json_string(text)}; }
constexpr std::string_view kNull = "null";

// ---------------------------------------------------------------------------
// app

std::optional<Outcome> app_command(Shell& shell, std::string_view command) {
  const shell::ShellConfig& config = shell.config();
  if (command == "name") return reply_text(config.product_name);
  if (command == "version") return reply_text(config.product_version);
  if (command == "identifier") return reply_text(config.bundle_identifier);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// event

std::optional<Outcome> event_command(Shell& shell, const Invocation& invocation, std::string_view command) {
  // Names are checked before arguments, so an unknown command is answered as not found and not as
  // a missing "event".
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    return std::nullopt;
  }
  const Args args(invocation);
  auto event = args.get<std::string>("event");
  if (!event) return reject(json_string(event.error()));
  if (!is_valid_event_name(*event)) {
    return reject_text("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (command == "listen") {
    const std::uint64_t id = shell.add_listener(invocation.window, *event);
    // The id goes out as a bare JSON number; the page passes it back as "eventId" to unlisten.
    return reply(std::to_string(id));
  }
  if (command == "unlisten") {
    auto id = args.get<std::uint64_t>("eventId");
    if (!id) return reject(json_string(id.error()));
    shell.remove_listener(invocation.window, *event, *id);
    return reply(std::string(kNull));
  }
  // An absent payload is sent as null. The replace handler substitutes U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  const std::string payload = args.raw("payload").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (command == "emit") {
    if (!shell.emit(*event, payload)) return reject_text("The event could not be emitted.");
    return reply(std::string(kNull));
  }
  auto target = args.get<std::string>("target");
  if (!target) return reject(json_string(target.error()));
  // With the WebKit shell, a label that matches no window still counts as success; false means
  // only that the text was not valid UTF-8.
  if (!shell.emit_to(*target, *event, payload)) return reject_text("The event could not be emitted.");
  return reply(std::string(kNull));
}

// ---------------------------------------------------------------------------
// path

std::string normal_text(const fs::path& p) {
  // Purely lexical: the disk is not consulted and symbolic links are not followed. "a/b/../c/"
  // becomes "a/c/" and then "a/c"; the size test below keeps the root "/" whole.
  fs::path normal = p.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

base::Expected<fs::path, std::string> joined(const Args& args) {
  auto parts = args.get<std::vector<std::string>>("paths");
  if (!parts) return base::unexpected(parts.error());
  fs::path out;
  // An absolute part discards what came before it: "a", "/b", "c" gives "/b/c". An empty list
  // leaves an empty path, which normal_text shows as ".".
  for (const std::string& part : *parts) out /= part;
  return out;
}

base::Expected<fs::path, std::string> base_directory(Shell& shell, std::string_view name) {
  // Adapts the lookups that return an optional, giving an empty one an error text that names the
  // folder.
  auto from = [](std::optional<fs::path> dir, std::string_view what) -> base::Expected<fs::path, std::string> {
    if (dir) return *dir;
    return base::unexpected("unknown path: the " + std::string(what) + " cannot be resolved");
  };
  if (name == "appData") return shell.app_data_dir();
  if (name == "appLog") return shell.app_log_dir();
  if (name == "resource") return shell.resource_dir();
  if (name == "appConfig") return from(platform::paths::config_dir(), "application configuration folder");
  if (name == "home") return from(platform::paths::home_dir(), "home folder");
  if (name == "temp") {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return base::unexpected(std::string("unknown path: the temporary folder cannot be resolved"));
    return temp;
  }
  return base::unexpected("unknown directory " + std::string(name));
}

std::optional<Outcome> path_command(Shell& shell, const Invocation& invocation, std::string_view command) {
  const Args args(invocation);
  if (command == "join" || command == "resolve") {
    auto path = joined(args);
    if (!path) return reject(json_string(path.error()));
    // Only a relative result needs the process's current folder: in "/work", the parts "docs" and
    // "../x" resolve to "/work/x".
    if (command == "resolve" && path->is_relative()) {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      if (ec) return reject_text("The current folder cannot be resolved.");
      *path = cwd / *path;
    }
    return reply_text(normal_text(*path));
  }
  if (command == "resolve_directory") {
    auto directory = args.get<std::string>("directory");
    if (!directory) return reject(json_string(directory.error()));
    auto sub = args.get<std::optional<std::string>>("path");
    if (!sub) return reject(json_string(sub.error()));
    auto base = base_directory(shell, *directory);
    if (!base) return reject(json_string(base.error()));
    fs::path out = *base;
    if (*sub && !(*sub)->empty()) out /= **sub;
    return reply_text(normal_text(out));
  }
  // The remaining commands all read "path", so other names are turned away before that argument is
  // asked for.
  if (command != "basename" && command != "dirname" && command != "extname" && command != "is_absolute" &&
      command != "normalize") {
    return std::nullopt;
  }
  auto text = args.get<std::string>("path");
  if (!text) return reject(json_string(text.error()));
  const fs::path path(*text);
  if (command == "is_absolute") return reply(path.is_absolute() ? "true" : "false");
  if (command == "normalize") return reply_text(normal_text(path));
  // The last component, ignoring trailing separators.
  const fs::path trimmed = fs::path(normal_text(path));
  if (command == "dirname") {
    const fs::path parent = trimmed.parent_path();
    // A single name such as "a" has an empty parent, and "/" is its own parent; both are rejected.
    if (parent.empty() || trimmed == parent) return reject_text("The path has no parent.");
    return reply_text(parent.string());
  }
  const std::string name = trimmed.filename().string();
  if (command == "extname") {
    const std::string ext = trimmed.extension().string();
    // "x.tar.gz" gives "gz". "a." has only the extension "." and ".profile" has none, so both are
    // rejected.
    if (ext.size() < 2) return reject_text("The path has no extension.");
    return reply_text(ext.substr(1));
  }
  // basename
  auto ext = args.get<std::optional<std::string>>("ext");
  if (!ext) return reject(json_string(ext.error()));
  if (name.empty() || name == "." || name == "..") return reject_text("The path has no file name.");
  std::string base = name;
  // The suffix is matched literally, dot included: "a.txt" without ".txt" is "a", but without
  // "txt" it is "a.". A name equal to the suffix is kept whole, so the result is never empty.
  if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext)) {
    base.resize(base.size() - (*ext)->size());
  }
  return reply_text(base);
}

}  // namespace

bool is_shell_command(std::string_view name) { return name.starts_with(kPrefix); }

std::string not_allowed(std::string_view key) {
  std::string text(key);
  text += " not allowed";
  return json_string(text);
}

bool is_valid_event_name(std::string_view event) {
  if (event.empty() || event.size() > 256) return false;
  for (char c : event) {
    // Explicit ASCII ranges do not depend on the locale, and they refuse every byte of a
    // multi-byte UTF-8 character.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void run(Shell& shell, Invocation& invocation) {
  // This view and those cut from it point into invocation.command, which must stay unchanged until
  // the call is settled.
  const std::string_view key = invocation.command;
  // Every shell this application builds delivers calls only from pages of
  // the embedded front end, so the page is local.
  const auto& permits = shell.config().permits;
  // Without a permission check installed, every command is refused.
  if (!permits || !permits(key, invocation.window.label, invocation.window.label, /*local_page=*/true)) {
    invocation.resolver.reject(not_allowed(key));
    return;
  }
  // The key must start with kPrefix, as is_shell_command tests; substr throws if the key is
  // shorter than that.
  const std::string_view rest = key.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  const std::string_view area = rest.substr(0, bar);
  // "plugin:path|join" gives area "path" and command "join". Without a bar the whole rest is the
  // area and the command is empty.
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  std::optional<Outcome> outcome;
  if (area == "app") {
    outcome = app_command(shell, command);
  } else if (area == "event") {
    outcome = event_command(shell, invocation, command);
  } else if (area == "path") {
    outcome = path_command(shell, invocation, command);
  } else if (area == "window" || area == "webview") {
    const auto* args = std::get_if<nlohmann::json>(&invocation.payload);
    static const nlohmann::json kNoArgs = nlohmann::json::object();
    // Two layers: an empty optional means the shell does not know the command, while the Expected
    // inside holds its value or error text. A bytes payload is passed as an empty object.
    if (auto result = shell.window_command(invocation.window, area, command, args ? *args : kNoArgs)) {
      outcome = *result ? reply(result->value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                        : reject(json_string(result->error()));
    }
  }
  // Reached for an unknown area as well as for an unknown command within a known one.
  if (!outcome) {
    invocation.resolver.reject(shell::command_not_found(key));
    return;
  }
  if (outcome->ok) {
    invocation.resolver.resolve(std::move(outcome->json));
  } else {
    invocation.resolver.reject(std::move(outcome->json));
  }
}

}  // namespace platform::shell_commands
