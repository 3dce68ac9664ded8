/*
 * Finds the node executable and the cli script through a manifest, builds the command lines for
 * daemon operations, runs them under a time and size limit, and turns the JSON they print into
 * typed results or a KavriFailure. A caller gets a LauncherCommand from one of the command
 * builders, passes it to run_launcher, and gives the returned text to the matching parse function.
 * Two process-wide settings, the shipped manifest and the agent mark, sit behind their own mutexes
 * and are read anew for each command or environment, so they must be set before the launches they
 * should affect.
 */
#include "kavri_daemon/launcher.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "auth/runtime/runtime.hpp"
#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kavri_daemon::launcher {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view op_name(DaemonOp op) {
  switch (op) {
    case DaemonOp::ensure:
      return "ensure";
    case DaemonOp::stop:
      return "stop";
    case DaemonOp::status:
      return "status";
  }
  // Reached only by a value outside the enumerators; status is the operation that neither starts
  // nor stops anything.
  return "status";
}

// ---------------------------------------------------------------------------
// The manifest.

namespace {

// Guards g_shipped, which is written once and then kept: use_shipped_runtime refuses to replace a
// selection.
std::mutex g_shipped_mutex;
std::optional<fs::path> g_shipped;

// Guards g_mark, which, unlike the shipped manifest, may be replaced or cleared at any time.
std::mutex g_mark_mutex;
std::optional<std::pair<std::string, std::string>> g_mark;

// Hands out a copy, so the caller can go on using one consistent name and value after the lock is
// released.
std::optional<std::pair<std::string, std::string>> agent_mark() {
  std::lock_guard lock(g_mark_mutex);
  return g_mark;
}

// One failure for every way the runtime lookup can go wrong: manifest absent, unreadable or
// malformed, or its files missing.
KavriFailure not_set_up() { return KavriFailure::make("runtime_missing", kNotSetUpMessage); }

// The error_code overload turns a permission or lookup error into false instead of an exception.
bool existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// Reads the bytes unchanged. An empty file gives an empty string, not nullopt; parse_manifest then
// rejects it as invalid JSON.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Checks shape only: both members must be strings, and other members are ignored. Whether the
// paths are absolute or exist is left to runtime_cli, which first has to resolve relative ones.
std::optional<Manifest> parse_manifest(const std::string& text) {
  if (!base::valid_utf8(text)) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto tamsel = doc.find("tamsel");
  if (tamsel == doc.end() || !tamsel->is_object()) return std::nullopt;
  const auto node = tamsel->find("node");
  const auto cli = tamsel->find("cli");
  if (node == tamsel->end() || !node->is_string() || cli == tamsel->end() || !cli->is_string()) {
    return std::nullopt;
  }
  return Manifest{{fs::path(node->get<std::string>()), fs::path(cli->get<std::string>())}};
}

}  // namespace

// The first successful call wins: a later one returns false even for the same folder. A relative
// path or missing file is refused before the lock is taken and leaves the selection open for
// another call.
bool use_shipped_runtime(const fs::path& resources) {
  const fs::path path = platform::paths::plain_path(resources / "runtime" / kManifestName);
  if (!path.is_absolute() || !existing_file(path)) return false;
  std::lock_guard lock(g_shipped_mutex);
  if (g_shipped) return false;
  g_shipped = path;
  return true;
}

std::optional<fs::path> shipped_manifest() {
  std::lock_guard lock(g_shipped_mutex);
  return g_shipped;
}

// Name and value change together under the lock, so launcher_env can't pair a new name with an old
// value.
void use_agent_mark(std::string name, std::string value) {
  std::lock_guard lock(g_mark_mutex);
  if (name.empty()) {
    g_mark.reset();
  } else {
    g_mark.emplace(std::move(name), std::move(value));
  }
}

void reset_shipped_runtime_for_testing() {
  std::lock_guard lock(g_shipped_mutex);
  g_shipped.reset();
}

// A shipped selection is final here: if its manifest or files have since gone, the lookup fails
// instead of falling back to the one under home.
Result<std::pair<fs::path, fs::path>> runtime_cli(const fs::path& home) {
  const auto shipped = shipped_manifest();
  const fs::path manifest_path = shipped ? *shipped : home / ".tamsel" / "tools" / kManifestName;
  const auto text = read_file(manifest_path);
  if (!text) return base::unexpected(not_set_up());
  auto manifest = parse_manifest(*text);
  if (!manifest) return base::unexpected(not_set_up());
  fs::path node = manifest->tamsel.node;
  fs::path cli = manifest->tamsel.cli;
  // Relative members count from the shipped manifest's own folder: "bin/node" in
  // /app/runtime/bundled-runtime.json becomes /app/runtime/bin/node. In the home manifest they
  // stay relative and are refused by the check below.
  if (shipped && manifest_path.has_parent_path()) {
    // An absolute member replaces the folder when joined.
    node = manifest_path.parent_path() / node;
    cli = manifest_path.parent_path() / cli;
  }
  if (!node.is_absolute() || !cli.is_absolute() || !existing_file(node) || !existing_file(cli)) {
    return base::unexpected(not_set_up());
  }
  return std::pair{std::move(node), std::move(cli)};
}

// ---------------------------------------------------------------------------
// Command lines.

namespace {

// Common start of every command: node as the program, then the cli script, "runtime-daemon" and
// `rest`. The manifest is read again on each call, so a runtime set up while the application runs
// is picked up.
Result<LauncherCommand> base_command(const fs::path& home, std::initializer_list<std::string_view> rest) {
  auto runtime = runtime_cli(home);
  if (!runtime) return base::unexpected(std::move(runtime).error());
  LauncherCommand command;
  command.program = std::move(runtime->first);
  command.arguments.push_back(runtime->second.native());
  command.arguments.emplace_back("runtime-daemon");
  for (const auto part : rest) command.arguments.emplace_back(part);
  return command;
}

}  // namespace

// For ensure on /work/app the arguments are the cli script, runtime-daemon, ensure, --project,
// /work/app, --json. The runtime is looked up first, so a missing runtime is reported ahead of a
// bad project path.
Result<LauncherCommand> launcher_command(const fs::path& home, DaemonOp op, const fs::path& project) {
  auto command = base_command(home, {});
  if (!command) return command;
  // Only the form of the path is judged; a folder that doesn't exist still yields a command.
  if (!project.is_absolute()) {
    return base::unexpected(KavriFailure::make("not_found", kProjectMissingMessage));
  }
  auto& args = command->arguments;
  args.emplace_back(op_name(op));
  args.emplace_back("--project");
  args.push_back(platform::paths::plain_path(project).native());
  args.emplace_back("--json");
  return command;
}

Result<LauncherCommand> set_mode_command(const fs::path& home, const fs::path& project, std::string_view mode) {
  auto command = base_command(home, {});
  if (!command) return command;
  // The mode is compared exactly, so "None" or an empty text is refused before anything is run.
  if ((mode != "os_sandbox" && mode != "none") || !project.is_absolute()) {
    return base::unexpected(KavriFailure::make("bad_usage", kBadChoiceMessage));
  }
  auto& args = command->arguments;
  args.emplace_back("set-mode");
  args.emplace_back("--project");
  args.push_back(platform::paths::plain_path(project).native());
  args.emplace_back("--mode");
  args.emplace_back(mode);
  args.emplace_back("--json");
  return command;
}

// `operation` goes in unchecked, directly after "runtime-daemon". Without a provider the flag is
// left out altogether; an empty but present provider is still passed on.
Result<LauncherCommand> agent_login_command(const fs::path& home, std::string_view operation,
                                            std::optional<std::string_view> provider) {
  auto command = base_command(home, {operation});
  if (!command) return command;
  if (provider) {
    command->arguments.emplace_back("--provider");
    command->arguments.emplace_back(*provider);
  }
  command->arguments.emplace_back("--json");
  return command;
}

Result<LauncherCommand> forget_passwords_command(const fs::path& home) {
  return base_command(home, {"forget-passwords", "--json"});
}

// ---------------------------------------------------------------------------
// Environment.

namespace {

// Unset and not valid UTF-8 look the same to the caller; a variable set to nothing gives an empty
// string. The copy matters because getenv's buffer can change with the environment.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Changes ASCII letters only, so the result doesn't depend on the locale and bytes of multibyte
// characters stay as they are.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Compares in upper case, so "node_options" is dropped as well. The three TAMSEL names are dropped
// because launcher_env adds its own values for them, and an inherited one must not survive when it
// has none to add.
bool filtered_out(std::string_view name) {
  const std::string upper = ascii_upper(base::lossy_utf8(name));
  return upper.starts_with("KAVRI_") || upper.starts_with("TSX_") || upper.starts_with("TS_NODE_") ||
         upper == "NODE_OPTIONS" || upper == "TAMSEL_RUNTIME_MANIFEST" || upper == "TAMSEL_ZORVA_RELAY_ENDPOINT" ||
         upper == "TAMSEL_ZORVA_RELAY_TLS";
}

// Refusing colons and brackets rules out IPv6 literals: "[::1]:443" splits at the last colon into
// host "[::1]", which fails here.
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<RelayConfig> configured_relay() {
  const auto override_value = utf8_env("TAMSEL_ZORVA_RELAY_ENDPOINT");
  const auto tls_value = utf8_env("TAMSEL_ZORVA_RELAY_TLS");
  // An override that is chosen but malformed ends in nullopt below; the built-in endpoint isn't
  // tried in its place.
  const auto chosen = auth::runtime::select_configured_endpoint(override_value, build_config::kDefaultRelayEndpoint);
  if (!chosen) return std::nullopt;
  const std::string_view endpoint = base::trim_white_space(*chosen);
  // Measured after trimming, so at most 259 bytes of host, colon and port pass.
  if (endpoint.size() >= 260) return std::nullopt;
  // Splitting at the last colon leaves any earlier one in the host, where plain_host refuses it:
  // "a:1:2" gives host "a:1" and no relay.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = endpoint.substr(0, colon);
  const std::string_view port = endpoint.substr(colon + 1);
  if (!plain_host(host) || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Only "0" switches TLS off; unset, empty or "false" leaves it on. This applies to the built-in
  // endpoint too.
  const bool tls = !(tls_value && base::trim_white_space(*tls_value) == "0");
  return RelayConfig{std::string(endpoint), tls};
}

std::vector<std::pair<std::string, std::string>> launcher_env() {
  // Taken once, so the name filtered out below and the entry added afterwards belong to the same
  // mark even if another thread changes it meanwhile.
  const auto mark = agent_mark();
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [name, value] : platform::process::current_environment()) {
    // The mark's name is matched exactly, whereas filtered_out ignores case.
    if (filtered_out(name) || (mark && name == mark->first)) continue;
    env.emplace_back(name, value);
  }
  if (mark) env.push_back(*mark);
  if (const auto shipped = shipped_manifest()) {
    env.emplace_back("TAMSEL_RUNTIME_MANIFEST", shipped->native());
  }
  if (const auto relay = configured_relay()) {
    env.emplace_back("TAMSEL_ZORVA_RELAY_ENDPOINT", relay->endpoint);
    env.emplace_back("TAMSEL_ZORVA_RELAY_TLS", relay->tls ? "1" : "0");
  }
  return env;
}

// ---------------------------------------------------------------------------
// Running.

Result<std::string> run_launcher(const LauncherCommand& command, std::chrono::milliseconds time_bound) {
  namespace process = platform::process;
  using Clock = std::chrono::steady_clock;
  process::Command spec;
  spec.program = command.program.native();
  spec.args = command.arguments;
  // Assigning by name means a later pair replaces an earlier one of the same name.
  for (auto& [name, value] : launcher_env()) spec.environment[name] = value;
  spec.new_process_group = true;
  spec.stdin_mode = process::Input::null();
  spec.stdout_sink = process::OutputSink::capture(kMaxLauncherOutput);
  spec.stderr_sink = process::OutputSink::null();

  auto child = process::spawn(spec);
  if (!child) return base::unexpected(KavriFailure::make("runtime_missing", kCannotRunMessage));

  // One deadline covers reading and waiting together: with a bound of 300 s and output that ends
  // after 299 s, the wait gets about 1 s.
  const auto deadline = Clock::now() + time_bound;
  // Clamped at zero and cut to whole milliseconds, so less than one millisecond left already
  // counts as expired.
  const auto remaining = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  // The whole group goes: a launcher cut short must leave nothing behind.
  const auto give_up = [&](std::string_view message) -> Result<std::string> {
    (void)child->terminate(std::chrono::milliseconds(0));
    return base::unexpected(KavriFailure::make("start_failed", message));
  };

  std::string output;
  for (;;) {
    const auto left = remaining();
    if (left.count() == 0) return give_up(kRunFailedMessage);
    auto chunk = child->read_chunk(process::Child::Stream::out, left);
    if (!chunk) {
      // End of stream is the one way out of the loop that keeps the output; a run cut short
      // returns no partial text.
      if (chunk.error().kind == process::ProcessError::Kind::end_of_stream) break;
      if (chunk.error().kind == process::ProcessError::Kind::timed_out) return give_up(kRunFailedMessage);
      return give_up(kUnreadableMessage);
    }
    output.append(*chunk);
    // Exactly kMaxLauncherOutput bytes still pass. The text is wiped because an ensure answer
    // carries the daemon's password.
    if (output.size() > kMaxLauncherOutput) {
      base::wipe(output);
      return give_up(kUnreadableMessage);
    }
  }
  // A closed output doesn't mean the process has exited, so it is waited for within the time left.
  // Failing to wait fails the run; the exit status itself isn't examined.
  auto status = child->wait(remaining());
  if (!status) {
    base::wipe(output);
    return give_up(kRunFailedMessage);
  }
  return output;
}

// ---------------------------------------------------------------------------
// Answers.

namespace {

KavriFailure unreadable() { return KavriFailure::make("start_failed", kUnreadableMessage); }

// Nesting deeper than this is no answer.
constexpr std::size_t kMaxAnswerDepth = 128;

// Steps shared by every reader: UTF-8, one JSON value once trimmed. A
// member named twice keeps its last value.
std::optional<json> parse_value(std::string_view output) {
  if (!base::valid_utf8(output)) return std::nullopt;
  const std::string_view text = base::trim_white_space(output);
  auto value = base::json::parse_keeping_last(text, kMaxAnswerDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

using base::json::member;

// Missing, null and wrongly typed members all return false and leave `out` untouched.
bool read_string(const json& object, std::string_view name, std::string& out) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_bool(const json& object, std::string_view name, bool& out) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

// An optional member that is a string or null.
bool read_optional_string(const json& object, std::string_view name, std::optional<std::string>& out) {
  const json* value = member(object, name);
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  // A wrong type isn't treated as absent: a number here makes the whole answer unreadable.
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// "mode_refused" with "executionMode" null means no mode was ever chosen.
Result<json> daemon_answer(std::string_view output) {
  auto object = answer_object(output, kDaemonCodes);
  if (!object && object.error().code == "mode_refused") {
    // The failure holds just a code and a message, so the output is parsed again to see
    // "executionMode". A missing member leaves "mode_refused" as it is; only an explicit null
    // changes it.
    if (const auto value = parse_value(output); value && value->is_object()) {
      const json* mode = member(*value, "executionMode");
      if (mode != nullptr && mode->is_null()) object.error().code = "mode_unchosen";
    }
  }
  return object;
}

}  // namespace

Result<json> answer_object(std::string_view output, std::span<const std::string_view> accepted,
                           std::string_view default_code) {
  auto value = parse_value(output);
  if (!value || !value->is_object()) return base::unexpected(unreadable());
  const json* ok = member(*value, "ok");
  if (ok == nullptr || !ok->is_boolean()) return base::unexpected(unreadable());
  // On success the whole object is returned, "ok" included, and any "code" or "message" is left
  // for the caller to interpret.
  if (ok->get<bool>()) return std::move(*value);

  std::string code(default_code);
  if (const json* given = member(*value, "code"); given != nullptr && given->is_string()) {
    const auto& text = given->get_ref<const std::string&>();
    // An unlisted code is replaced but its message is kept: {"ok":false,"code":"odd","message":"No
    // disk"} with the usual default gives start_failed and "No disk".
    if (std::find(accepted.begin(), accepted.end(), text) != accepted.end()) code = text;
  }
  std::string message(kSilentRefusalMessage);
  if (const json* given = member(*value, "message"); given != nullptr && given->is_string()) {
    const std::string_view trimmed = base::trim_white_space(given->get_ref<const std::string&>());
    if (!trimmed.empty()) message = std::string(trimmed);
  }
  return base::unexpected(KavriFailure{std::move(code), std::move(message)});
}

// The mode stays free text here, so an unknown one is passed along, while parse_ensured rejects
// it.
std::optional<Status> Status::from_answer(const json& answer) {
  Status status;
  if (!read_bool(answer, "running", status.running) ||
      !read_optional_string(answer, "executionMode", status.execution_mode) ||
      !read_optional_string(answer, "startedAt", status.started_at)) {
    return std::nullopt;
  }
  return status;
}

void json_write(base::json::Writer& w, const Status& status) {
  w.begin_object();
  w.member("running", status.running);
  w.member("executionMode", status.execution_mode);
  if (status.started_at) w.member("startedAt", *status.started_at);
  w.end_object();
}

std::optional<Stopped> Stopped::from_answer(const json& answer) {
  Stopped stopped;
  if (!read_bool(answer, "stopped", stopped.stopped)) return std::nullopt;
  return stopped;
}

// Both members are required, so a null "executionMode" fails here although Status accepts it.
std::optional<ModeReply> ModeReply::from_answer(const json& answer) {
  ModeReply reply;
  if (!read_string(answer, "executionMode", reply.execution_mode) || !read_bool(answer, "chosen", reply.chosen)) {
    return std::nullopt;
  }
  return reply;
}

std::optional<ForgottenReply> ForgottenReply::from_answer(const json& answer) {
  const json* value = member(answer, "forgotten");
  // Negative numbers, fractions and numbers in quotes are refused, including 3.0.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto count = value->get<std::uint64_t>();
  // Checked at 64 bits before narrowing: 4294967296 would otherwise turn into 0.
  if (count > 0xFFFFFFFFu) return std::nullopt;
  return ForgottenReply{static_cast<std::uint32_t>(count)};
}

// Checks run from shape to meaning: wrong members or an unknown mode are an unreadable answer,
// while unacceptable values get the not-loopback failure.
Result<Ensured> parse_ensured(std::string_view output) {
  auto object = daemon_answer(output);
  if (!object) return base::unexpected(std::move(object).error());
  json& answer = *object;

  Ensured ensured;
  std::string clients;
  std::string mode;
  json* password = nullptr;
  // Points into the document instead of using read_string, which would leave a second copy of the
  // password to wipe. The pointer holds as long as `answer` isn't restructured.
  if (auto it = answer.find("password"); it != answer.end() && it->is_string()) password = &*it;
  if (password == nullptr || !read_string(answer, "listen", ensured.listen) ||
      !read_string(answer, "startedAt", ensured.started_at) || !read_bool(answer, "started", ensured.started) ||
      !read_string(answer, "executionMode", mode) || !read_string(answer, "clients", clients) ||
      !read_optional_string(answer, "notice", ensured.notice) ||
      !read_optional_string(answer, "warning", ensured.warning)) {
    return base::unexpected(unreadable());
  }
  if (mode == "none") {
    ensured.execution_mode = ExecutionMode::none;
  } else if (mode == "os_sandbox") {
    ensured.execution_mode = ExecutionMode::os_sandbox;
  } else {
    return base::unexpected(unreadable());
  }
  // The password leaves the parsed document for a wiped buffer.
  auto& password_text = password->get_ref<std::string&>();
  // The secret has to be built before the next line wipes its source.
  ensured.password = base::SecretBytes::from_string(password_text);
  base::wipe(password_text);
  ensured.clients = fs::path(clients);

  for (auto* text : {&ensured.notice, &ensured.warning}) {
    if (*text && base::is_blank(**text)) text->reset();
  }
  // The same failure also covers an empty password and a relative clients path, so its message
  // alone doesn't tell which check failed.
  if (!loopback_ws_url(ensured.listen) || ensured.password.empty() || !ensured.clients.is_absolute()) {
    return base::unexpected(KavriFailure::make("start_failed", kNotLoopbackMessage));
  }
  return ensured;
}

// Goes through daemon_answer and not the parse_answer template, so that a refusal can become
// "mode_unchosen"; parse_stopped does the same.
Result<Status> parse_status(std::string_view output) {
  auto object = daemon_answer(output);
  if (!object) return base::unexpected(std::move(object).error());
  auto status = Status::from_answer(*object);
  if (!status) return base::unexpected(unreadable());
  return std::move(*status);
}

Result<Stopped> parse_stopped(std::string_view output) {
  auto object = daemon_answer(output);
  if (!object) return base::unexpected(std::move(object).error());
  auto stopped = Stopped::from_answer(*object);
  if (!stopped) return base::unexpected(unreadable());
  return *stopped;
}

}  // namespace kavri_daemon::launcher
