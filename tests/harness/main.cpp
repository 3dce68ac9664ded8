// zorva-harness: the application's real start-up sequence and command
// dispatcher under the headless shell, driven by JSON lines on standard
// input. The protocol is described in README.md beside this file.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deep_link.hpp"
#include "app/startup.hpp"
#include "base/crash_point.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/untrusted_git.hpp"
#include "platform/headless_shell.hpp"

namespace {

using platform::shell::HeadlessShell;
using Json = nlohmann::json;

// Standard output, one whole line per write.
class Output {
 public:
  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mutex_;
};

// Calls handed to the shell and not settled yet.
class Pending {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

struct Harness {
  Output out;
  Pending pending;
  HeadlessShell* shell = nullptr;
  std::thread reader;
};

void protocol_error(Harness& h, std::string_view message) {
  base::json::Writer w;
  w.begin_object();
  w.member("protocolError", message);
  w.end_object();
  h.out.line(std::move(w).take());
}

std::optional<std::string> string_member(const Json& object, std::string_view key, std::string& error) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) {
    error = "`" + std::string(key) + "` must be a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

void handle_dialog(Harness& h, const Json& value) {
  using Kind = platform::shell::DialogAnswer::Kind;
  platform::shell::DialogAnswer answer;
  if (value == "hold") {
    h.shell->queue_dialog_hold();
    return;
  }
  if (value == "cancel") {
    answer.kind = Kind::cancelled;
  } else if (value == "no_answer") {
    answer.kind = Kind::no_answer;
  } else if (value.is_object() && value.size() == 1 && value.contains("path") &&
             (value["path"].is_string() || value["path"].is_null())) {
    answer.kind = Kind::chosen;
    if (value["path"].is_string()) answer.path = value["path"].get<std::string>();
  } else {
    protocol_error(h, "`dialog` must be \"hold\", \"cancel\", \"no_answer\" or {\"path\": text or null}");
    return;
  }
  h.shell->queue_dialog_answer(std::move(answer));
}

// URLs opened while the application runs, as a second launch hands them
// over: the deep-link facility announces them as a JSON array of texts.
void handle_open_urls(Harness& h, const Json& value) {
  if (!value.is_array()) return protocol_error(h, "`openUrls` must be an array of texts");
  base::json::Writer w;
  w.begin_array();
  for (const Json& url : value) {
    if (!url.is_string()) return protocol_error(h, "`openUrls` must be an array of texts");
    w.value(url.get_ref<const std::string&>());
  }
  w.end_array();
  h.shell->open_urls(std::move(w).take());
}

// Test seams on the broker runtime state, answered with {"seam": "ok"} or
// {"seam": <failure text>}. They take the broker state mutex like a command
// and act at once, not in turn with the calls.
void handle_seam(Harness& h, std::string_view name, const Json& value) {
  auto answer = [&](std::string_view text) {
    base::json::Writer w;
    w.begin_object();
    w.member("seam", text);
    w.end_object();
    h.out.line(std::move(w).take());
  };
  auto state = h.shell->managed().get<broker::commands::BrokerStateMutex>();
  if (!state) return answer("no broker state");
  auto guard = state->lock();
  if (guard.poisoned()) return answer("broker_state_poisoned");
  if (name == "repositorySetup") {
    // The repository set-up context a set-up bind would leave (null: none).
    if (value.is_null()) {
      guard->repository_setup_context.reset();
      return answer("ok");
    }
    auto account = value.is_object() && value.size() == 2 ? value.find("accountRef") : value.end();
    auto device = value.is_object() && value.size() == 2 ? value.find("deviceRef") : value.end();
    if (account == value.end() || device == value.end() || !account->is_string() || !device->is_string()) {
      return answer("`repositorySetup` must be null or {\"accountRef\": text, \"deviceRef\": text}");
    }
    guard->repository_setup_context =
        broker::repository::RepositorySetupContext{account->get<std::string>(), device->get<std::string>()};
    return answer("ok");
  }
  if (name == "custodianGet") {
    // The stored record under {"namespace", "key"}, read as the commands read it.
    auto ns = value.is_object() && value.size() == 2 ? value.find("namespace") : value.end();
    auto key = value.is_object() && value.size() == 2 ? value.find("key") : value.end();
    if (ns == value.end() || key == value.end() || !ns->is_string() || !key->is_string()) {
      return answer("`custodianGet` must be {\"namespace\": text, \"key\": text}");
    }
    auto record = guard->custodian->get(ns->get<std::string>(), key->get<std::string>());
    if (!record) return answer(record.error().code());
    h.out.line("{\"seam\":\"ok\",\"record\":" + record->to_json() + "}");
    return;
  }
  // custodianPut: a stored record as another writer (or damage) left it.
  auto record = broker::custodian::EncryptedStoreRecord::from_json(value.dump());
  if (!record) return answer("`custodianPut` must be a stored record");
  if (auto removed = guard->custodian->remove(record->namespace_, record->key); !removed) {
    return answer(removed.error().code());
  }
  auto put = guard->custodian->put(*record);
  answer(put ? std::string_view("ok") : put.error().code());
}

// The page of an outside window navigates, or its user closes it: in turn
// with the calls, on the main thread. Each stays pending until the work it
// posts itself (a requested close) has run too, so that the end of input
// waits for it.
void handle_outside_window(Harness& h, bool navigate, const Json& value) {
  std::string label;
  std::string url;
  if (navigate) {
    if (!value.is_object() || value.size() != 2 || !value.contains("window") || !value.contains("url") ||
        !value["window"].is_string() || !value["url"].is_string()) {
      return protocol_error(h, "`navigate` must be {\"window\": text, \"url\": text}");
    }
    label = value["window"].get<std::string>();
    url = value["url"].get<std::string>();
  } else {
    if (!value.is_string()) return protocol_error(h, "`closeWindow` must be a window label");
    label = value.get<std::string>();
  }
  h.pending.add();
  h.shell->post_to_main([&h, navigate, label = std::move(label), url = std::move(url)] {
    // A closed window announces itself ({"windowClosed": label}).
    if (navigate || !h.shell->close_window(label)) {
      base::json::Writer w;
      w.begin_object();
      if (navigate) {
        const std::optional<bool> allowed = h.shell->navigate(label, url);
        w.key("navigation");
        w.begin_object();
        w.member("window", label);
        w.member("url", url);
        w.member("allowed", allowed);
        w.end_object();
      } else {
        w.member("windowMissing", label);
      }
      w.end_object();
      h.out.line(std::move(w).take());
    }
    h.shell->post_to_main([&h] { h.pending.done(); });
  });
}

void handle_line(Harness& h, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return protocol_error(h, parsed.error());
  const Json& line = *parsed;
  if (!line.is_object()) return protocol_error(h, "a line must be a JSON object");

  if (line.contains("dialog")) {
    if (line.size() != 1) return protocol_error(h, "a dialog line has only `dialog`");
    return handle_dialog(h, line["dialog"]);
  }

  for (const char* seam : {"repositorySetup", "custodianPut", "custodianGet"}) {
    if (!line.contains(seam)) continue;
    if (line.size() != 1) return protocol_error(h, std::string("a ") + seam + " line has only `" + seam + "`");
    return handle_seam(h, seam, line[seam]);
  }

  for (const char* key : {"navigate", "closeWindow"}) {
    if (!line.contains(key)) continue;
    if (line.size() != 1) return protocol_error(h, std::string("a ") + key + " line has only `" + key + "`");
    return handle_outside_window(h, std::string_view(key) == "navigate", line[key]);
  }

  if (line.contains("openUrls")) {
    if (line.size() != 1) return protocol_error(h, "an openUrls line has only `openUrls`");
    return handle_open_urls(h, line["openUrls"]);
  }

  for (const auto& [key, value] : line.items()) {
    if (key != "window" && key != "cmd" && key != "args" && key != "raw" && key != "id") {
      return protocol_error(h, "unknown key `" + key + "`");
    }
  }
  std::string error;
  const auto cmd = string_member(line, "cmd", error);
  const auto window = string_member(line, "window", error);
  const auto raw = string_member(line, "raw", error);
  if (!error.empty()) return protocol_error(h, error);
  if (!cmd) return protocol_error(h, "`cmd` is required");
  if (raw && line.contains("args")) return protocol_error(h, "`args` and `raw` exclude each other");

  platform::shell::Invocation inv;
  inv.command = *cmd;
  inv.window.label = window.value_or("main");
  if (raw) {
    auto bytes = base::base64_decode(*raw);
    if (!bytes) return protocol_error(h, "`raw` must be standard base64");
    inv.payload = std::move(*bytes);
  } else {
    inv.payload = line.contains("args") ? line["args"] : Json::object();
  }
  std::optional<Json> id;
  if (line.contains("id")) id = line["id"];

  h.pending.add();
  inv.resolver =
      platform::shell::Resolver([&h, id = std::move(id)](platform::shell::Settlement outcome, std::string json_text) {
        base::json::Writer w;
        w.begin_object();
        if (id) w.member("id", *id);
        const bool ok = outcome == platform::shell::Settlement::resolved;
        w.member("ok", ok);
        w.key(ok ? "value" : "error");
        w.raw(json_text);
        w.end_object();
        h.out.line(std::move(w).take());
        h.pending.done();
      });
  h.shell->call(std::move(inv));
}

void read_input(Harness& h) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_line(h, text);
  }
  // End of input: a dialog still held ends without an answer, every call
  // settles, then the event loop ends.
  h.shell->release_held_dialogs({platform::shell::DialogAnswer::Kind::no_answer, std::nullopt});
  h.pending.wait_for_none();
  h.shell->quit();
}

void write_ready(Harness& h, HeadlessShell& shell) {
  base::json::Writer w;
  w.begin_object();
  w.key("ready");
  w.begin_object();
  w.member("windows", shell.windows());
  w.member("accessoryPolicy", shell.accessory_policy());
  w.end_object();
  w.end_object();
  h.out.line(std::move(w).take());
}

HeadlessShell::Options harness_options(Harness& h, const std::vector<std::string>& args) {
  HeadlessShell::Options options;
  if (const char* error = std::getenv("ZORVA_HARNESS_WINDOW_ERROR")) options.window_error = error;
  // ZORVA_HARNESS_RESOURCE_DIR: the application's resource folder (a shipped
  // runtime manifest in its "runtime" folder); unset: there is none.
  if (const char* resources = std::getenv("ZORVA_HARNESS_RESOURCE_DIR"); resources && *resources) {
    options.resource_dir = std::filesystem::path(resources);
  }
  if (const char* urls = std::getenv("ZORVA_HARNESS_LAUNCH_URLS")) {
    std::string_view rest = urls;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto url = rest.substr(0, end); !url.empty()) options.launch_urls.emplace_back(url);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    // As in the application: the links of the application's scheme on the
    // command line (the desktop starts it with one it was handed).
    options.launch_urls = app::deep_link::launch_urls_from_args(args);
  }
  options.on_event = [&h](std::optional<std::string_view> target, std::string_view event,
                          std::string_view payload_json) {
    base::json::Writer w;
    w.begin_object();
    w.member("event", event);
    if (target) w.member("target", *target);
    w.key("payload");
    w.raw(payload_json);
    w.end_object();
    h.out.line(std::move(w).take());
  };
  options.on_channel = [&h](std::uint64_t channel, std::string_view message_json) {
    base::json::Writer w;
    w.begin_object();
    w.member("channel", channel);
    w.key("message");
    w.raw(message_json);
    w.end_object();
    h.out.line(std::move(w).take());
  };
  options.on_outside_window_opened = [&h](const platform::shell::OutsideWindowConfig& window) {
    base::json::Writer w;
    w.begin_object();
    w.key("windowOpened");
    w.begin_object();
    w.member("label", window.label);
    w.member("url", window.url);
    w.member("title", window.title);
    w.member("width", window.width);
    w.member("height", window.height);
    w.end_object();
    w.end_object();
    h.out.line(std::move(w).take());
  };
  options.on_outside_window_change = [&h](std::string_view label, std::string_view change) {
    base::json::Writer w;
    w.begin_object();
    w.member(change == "focused" ? "windowFocused" : "windowClosed", label);
    w.end_object();
    h.out.line(std::move(w).take());
  };
  options.on_dialog_held = [&h] { h.out.line(R"({"dialogHeld":true})"); };
  options.on_ready = [&h](HeadlessShell& shell) {
    // ZORVA_HARNESS_HOST_DEADLINE_MS: how long one-shot sidecar host runs
    // wait for their reply line, in place of 30 seconds.
    if (const char* ms = std::getenv("ZORVA_HARNESS_HOST_DEADLINE_MS"); ms != nullptr && *ms != '\0') {
      if (auto state = shell.managed().get<broker::commands::BrokerStateMutex>()) {
        auto guard = state->lock();
        if (!guard.poisoned()) guard->one_shot_host_deadline = std::chrono::milliseconds(std::atol(ms));
      }
    }
    write_ready(h, shell);
    h.reader = std::thread([&h] { read_input(h); });
  };
  return options;
}

// ZORVA_HARNESS_SIDECAR_HOST names the shipped sidecar host in place of the
// look-up beside the running program (empty: there is none).
app::startup::SetupSeams harness_seams() {
  app::startup::SetupSeams seams;
  if (const char* host = std::getenv("ZORVA_HARNESS_SIDECAR_HOST")) {
    seams.sidecar_host.emplace();
    if (*host != '\0') *seams.sidecar_host = std::filesystem::path(host);
  }
  // ZORVA_HARNESS_CA_FILE: the only CA the sign-in runtime's HTTPS client
  // trusts (the test doubles' own).
  if (const char* ca = std::getenv("ZORVA_HARNESS_CA_FILE"); ca != nullptr && *ca != '\0') {
    seams.https_ca_file = std::string(ca);
  }
  // ZORVA_HARNESS_OPENER: the program that opens pages in the browser.
  if (const char* opener = std::getenv("ZORVA_HARNESS_OPENER"); opener != nullptr && *opener != '\0') {
    seams.browser_opener = std::string(opener);
  }
  // ZORVA_HARNESS_SIGN_IN_DEADLINE_MS: how long an agent sign-in may run.
  if (const char* ms = std::getenv("ZORVA_HARNESS_SIGN_IN_DEADLINE_MS"); ms != nullptr && *ms != '\0') {
    seams.agent_sign_in_deadline = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
  // ZORVA_HARNESS_BROWSER_CANDIDATES: the candidate browsers, a path a line.
  if (const char* candidates = std::getenv("ZORVA_HARNESS_BROWSER_CANDIDATES")) {
    auto& list = seams.browser_candidates.emplace();
    std::string_view rest = candidates;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto path = rest.substr(0, end); !path.empty()) list.emplace_back(std::string(path));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (const char* name = std::getenv("ZORVA_HARNESS_COMPUTER_NAME")) {
    seams.computer_name.emplace();
    if (*name != '\0') *seams.computer_name = std::string(name);
  }
  if (const char* clock = std::getenv("ZORVA_HARNESS_PHONE_CLOCK"); clock != nullptr && *clock != '\0') {
    const std::string_view text = clock;
    std::int64_t nanos = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nanos);
    if (error != std::errc() || end != text.data() + text.size()) {
      std::cerr << "ZORVA_HARNESS_PHONE_CLOCK: not a signed integer" << std::endl;
      std::exit(2);
    }
    seams.phone_clock_nanos = nanos;
  }
  // ZORVA_HARNESS_DETECTION: a JSON file with the user record and fixed
  // folders harness detection uses, so that no test searches the real home.
  // A file that cannot be read or parsed ends the run before start-up.
  if (const char* file = std::getenv("ZORVA_HARNESS_DETECTION"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sources = broker::harness_detection::sources_from_json(text);
    if (!in.good() && !in.eof()) sources = base::unexpected(std::string("cannot read ") + file);
    if (!sources) {
      std::cerr << "ZORVA_HARNESS_DETECTION: " << sources.error() << std::endl;
      std::exit(2);
    }
    seams.harness_detection = std::move(*sources);
  }
  return seams;
}

// ZORVA_HARNESS_CRASH_POINT=<point>:<count>: the process ends by SIGKILL,
// as in a crash, when it reaches the named crash point for the count-th time.
std::string crash_point_name;                     // NOLINT: read by the hook
std::uint64_t crash_point_count = 0;              // NOLINT
std::atomic<std::uint64_t> crash_points_seen{0};  // NOLINT

void crash_at_point(std::string_view point) noexcept {
  if (point != crash_point_name) return;
  if (crash_points_seen.fetch_add(1) + 1 == crash_point_count) {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
}

void install_crash_point() {
  const char* value = std::getenv("ZORVA_HARNESS_CRASH_POINT");
  if (value == nullptr || *value == '\0') return;
  const std::string_view text = value;
  const auto colon = text.rfind(':');
  std::uint64_t count = 0;
  const char* first = colon == std::string_view::npos ? text.data() + text.size() : text.data() + colon + 1;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), count);
  if (colon == std::string_view::npos || colon == 0 || error != std::errc() || end != text.data() + text.size() ||
      count == 0) {
    std::cerr << "ZORVA_HARNESS_CRASH_POINT: not <point>:<count>" << std::endl;
    std::exit(2);
  }
  crash_point_name = std::string(text.substr(0, colon));
  crash_point_count = count;
  base::crash_point::install(&crash_at_point);
}

// ZORVA_HARNESS_GIT_DEADLINE_MS: how long one hardened git run on a user's
// checkout may take, in place of ten minutes. Set before start-up, so that
// every run of the process has it.
void install_git_deadline() {
  const char* value = std::getenv("ZORVA_HARNESS_GIT_DEADLINE_MS");
  if (value == nullptr || *value == '\0') return;
  const std::string_view text = value;
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms <= 0) {
    std::cerr << "ZORVA_HARNESS_GIT_DEADLINE_MS: not a positive number of milliseconds" << std::endl;
    std::exit(2);
  }
  broker::untrusted_git::set_run_bound(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The tests' watchdog attaches a debugger to a run whose call does not
  // settle (tests/harness/stack_dump.hpp). Where the kernel lets a process be
  // traced only by its ancestors (Yama), this run allows its user's other
  // processes as well; elsewhere the call fails and changes nothing.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  install_crash_point();
  install_git_deadline();
  Harness h;
  const int status = app::startup::start(
      args,
      [&h, &args](
          platform::shell::ShellParts parts) -> base::Expected<std::unique_ptr<platform::shell::Shell>, std::string> {
        auto shell = std::make_unique<HeadlessShell>(std::move(parts), harness_options(h, args));
        h.shell = shell.get();
        return std::unique_ptr<platform::shell::Shell>(std::move(shell));
      },
      harness_seams());
  if (h.reader.joinable()) h.reader.join();
  return status;
}
