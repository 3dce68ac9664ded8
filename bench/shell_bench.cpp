// The desktop shell against a bare WebKit window, measured in the same run:
//
//   invoke   1000 sequential calls of a trivial command from the page
//            ("plugin:app|version" through the bridge, the permission check
//            and the shell command), against a bare WebKit script message
//            handler that echoes each message back (target: at most 1.25x);
//   start    process start to the first page load of the main window, with
//            the whole start-up sequence, against a bare WebKit window
//            loading the same page (goal: at most 1.05x);
//   memory   resident memory of the UI process once the page has loaded,
//            against the bare window (goal: at most 10 MiB more);
//   vault    process start to the first page load when the home already
//            holds an installation whose store vault carries about 100 MB
//            of records, against the start in an empty home (goal: at most
//            1.2x). The vault is written before the clock starts, inside the
//            run's own bus, by this program through the application's own
//            store (a child of its own, so that the measured process starts
//            as any start does); its keys live in that run's keyring;
//   cold     the same home with the large vault, the page cache dropped
//            before each start (`sync`, then 3 into
//            /proc/sys/vm/drop_caches), from process start to the first
//            data: the first page has loaded and a first call from it has
//            been answered, which the application does only once its state
//            is built from the vaults. The floor is a bare window started
//            cold on the same home that, on a thread beside the window as
//            the application does it, reads the installation identity from
//            its vault (its key from the keyring), then answers one call
//            from its loaded page (goal: at most 1.3x): the large vault is
//            opened on its first use, which the first page does not make. The
//            two sides take turns at going first; a start whose cache could
//            not be dropped fails that benchmark instead of passing as cold.
//
// Each side runs in a fresh child process (this program, started again in
// a child mode) with its own HOME and XDG folders and the same display;
// without a display a virtual X server is started. Both sides run inside a
// private session bus whose Secret Service is a throw-away unlocked keyring
// (tests/fixtures/with-keyring.sh), as the application runs on a desktop:
// its vaults need the keyring, and it registers as the single instance on
// that bus. The clock of a run starts when the child is executed, after the
// bus and the keyring are up, so their start is counted on neither side.
// The figures are medians over several paired runs, reported as counters.
// A run that fails makes the program exit non-zero.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "app/web_assets.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/state/custodian.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/webkit_shell.hpp"
#include "storage/platform_root_secret.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFlag = "--shell-bench-child";
// Run inside the private bus: notes the time and executes the child mode.
constexpr const char* kExecFlag = "--shell-bench-exec";
// The monotonic clock, in nanoseconds, when the child was executed.
constexpr const char* kExecClockVariable = "ZORVA_SHELL_BENCH_EXEC_NS";
// Writes the large vault into the run's home (inside its bus) and exits.
constexpr const char* kSeedFlag = "--shell-bench-seed";
// The mode whose home holds the large vault; its child runs as "zorva".
constexpr const char* kVaultMode = "zorva-vault";
// The modes that start with the large vault and a dropped page cache: the
// application and the bare floor; each child runs in its mode with "cold".
constexpr const char* kColdMode = "zorva-cold";
constexpr const char* kBareColdMode = "bare-cold";
// The records of the large vault: 100 of 1,000,000 bytes.
constexpr int kVaultRecords = 100;
constexpr std::size_t kVaultRecordBytes = 1'000'000;
constexpr int kRounds = 5;
constexpr std::chrono::milliseconds kSettle{1000};

// The loop both pages run: the same JSON work per call on both sides.
constexpr const char* kZorvaLoop =
    "const m = await import('/assets/ipc.js');"
    "const t0 = performance.now();"
    "for (let i = 0; i < 1000; i++) await m.invoke('plugin:app|version', {});"
    "return performance.now() - t0;";
constexpr const char* kBareLoop =
    "const h = window.webkit.messageHandlers.zorva;"
    "const t0 = performance.now();"
    "for (let i = 0; i < 1000; i++) JSON.parse(await h.postMessage(JSON.stringify({cmd: 'plugin:app|version', args: "
    "{}})));"
    "return performance.now() - t0;";
// The first call of a cold start on each side: answered by the application
// once its set-up has returned, by the bare window at once.
constexpr const char* kZorvaFirstCall =
    "const m = await import('/assets/ipc.js');"
    "await m.invoke('plugin:app|version', {});"
    "return 0;";
constexpr const char* kBareFirstCall =
    "await window.webkit.messageHandlers.zorva.postMessage(JSON.stringify({cmd: 'plugin:app|version', args: {}}));"
    "return 0;";

// ---------------------------------------------------------------------------
// Child side: report on standard output, one "key value" line each.

void report(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

void loop_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) {
    report(std::string("error ") + error->message);
    _exit(1);
  }
  report("invoke_ms " + std::to_string(jsc_value_to_double(value)));
  _exit(0);
}

struct Measure {
  WebKitWebView* view;
  const char* loop;
};

gboolean after_settle(gpointer data) {
  auto* m = static_cast<Measure*>(data);
  report("rss_kib " + std::to_string(resident_kib()));
  webkit_web_view_call_async_javascript_function(m->view, m->loop, -1, nullptr, nullptr, nullptr, nullptr, &loop_done,
                                                 nullptr);
  return G_SOURCE_REMOVE;
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Milliseconds since this process was executed (the variable is set by the
// step that executed it), or -1.
double since_exec_ms() {
  const char* exec_ns = std::getenv(kExecClockVariable);
  return exec_ns != nullptr ? static_cast<double>(monotonic_ns() - std::strtoll(exec_ns, nullptr, 10)) / 1e6 : -1;
}

void first_call_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error) {
    report(std::string("error ") + error->message);
    _exit(1);
  }
  g_object_unref(value);
  report("first_data " + std::to_string(since_exec_ms()));
  _exit(0);
}

// The cold modes: the first call from the page ends the run.
bool g_cold = false;

void page_loaded(WebKitWebView* view, const char* loop) {
  static bool once = false;
  if (once) return;
  once = true;
  report("loaded " + std::to_string(since_exec_ms()));
  if (g_cold) {
    const char* call = loop == kZorvaLoop ? kZorvaFirstCall : kBareFirstCall;
    webkit_web_view_call_async_javascript_function(view, call, -1, nullptr, nullptr, nullptr, nullptr, &first_call_done,
                                                   nullptr);
    return;
  }
  g_timeout_add(static_cast<guint>(kSettle.count()), &after_settle, new Measure{view, loop});
}

int child_zorva() {
  auto build =
      [](platform::shell::ShellParts parts) -> base::Expected<std::unique_ptr<platform::shell::Shell>, std::string> {
    platform::shell::WebKitShell::Options options;
    options.on_page_loaded = [](std::string_view label, WebKitWebView* view) {
      if (label == "main") page_loaded(view, kZorvaLoop);
    };
    auto shell = platform::shell::WebKitShell::create(std::move(parts), std::move(options));
    if (!shell) return base::unexpected(shell.error());
    return std::unique_ptr<platform::shell::Shell>(std::move(*shell));
  };
  const std::vector<std::string> args;
  return app::startup::start(args, build);
}

void serve_bare(WebKitURISchemeRequest* request, gpointer) {
  const app::web_assets::Asset* asset =
      app::web_assets::resolve(app::web_assets::embedded(), webkit_uri_scheme_request_get_path(request));
  auto bytes = asset ? app::web_assets::decompress(asset->brotli) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type = app::web_assets::content_type(asset->key, *bytes);
  auto* body = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

// The floor's reading of the vaults, on a thread beside the window.
std::thread g_identity_reader;
bool g_identity_read = false;

void bare_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The first data needs the identity read.
  if (g_identity_reader.joinable()) {
    g_identity_reader.join();
    if (!g_identity_read) {
      report("error the floor could not read the installation identity");
      _exit(1);
    }
  }
  page_loaded(view, kBareLoop);
}

// What the application's start reads from the vaults before its first
// data, by the plain steps: the installation identity from its vault (the
// keyring's key, the file). The installation's large vault is opened on its
// first use, which the first page does not make.
bool read_identity_plainly() {
  const auto data = platform::paths::data_dir();
  if (!data) return false;
  const auto state = *data / "state";
  auto store = [] { return std::make_unique<storage::platform_root_secret::PlatformRootSecretStore>(); };
  broker::custodian::EncryptedStateCustodian bootstrap(std::string(broker::custodian::kBootstrapOwner), state, store());
  return broker::custodian::ensure_installation_identity(bootstrap).has_value();
}

int child_bare() {
  if (g_cold) g_identity_reader = std::thread([] { g_identity_read = read_identity_plainly(); });
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "zorva-app", &serve_bare, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zorva-app");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::zorva", G_CALLBACK(echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zorva", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(bare_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zorva-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Builds the installation in the run's home as a first start would, then
// puts the large records into its store, each put made durable as the
// application makes it.
int seed_vault() {
  const auto data = platform::paths::data_dir();
  if (!data) return 1;
  auto state = broker::commands::build_shared_runtime_state(*data / "state", std::nullopt);
  if (!state) return 1;
  auto guard = (*state)->lock();
  if (guard.poisoned()) return 1;
  for (int i = 0; i < kVaultRecords; ++i) {
    std::string payload = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
    payload.append(kVaultRecordBytes - payload.size() - 2, static_cast<char>('a' + i % 26));
    payload += "\"}";
    const auto record =
        broker::custodian::EncryptedStoreRecord::for_payload("workspace", "bench-" + std::to_string(i), payload, 1);
    if (!guard->custodian->put(record)) return 1;
  }
  return 0;
}

// Flushes every written page to disk, then drops the page cache; false when
// it could not be dropped.
bool drop_page_cache() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "3\n", 2) == 2;
  return ::close(fd) == 0 && ok;
}

// Runs this program in seed mode and waits for it; false when it failed.
bool run_seed(char* self) {
  char* args[] = {self, const_cast<char*>(kSeedFlag), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// Parent side.

struct Run {
  double start_ms = 0;
  double first_data_ms = 0;
  double invoke_ms = 0;
  double rss_mib = 0;
};

struct Figures {
  std::vector<Run> zorva;
  std::vector<Run> bare;
  std::vector<Run> vault;  // zorva with the large vault in its home
  std::string error;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The last line of the application's log under a run's folders, if any.
std::string last_log_line(const fs::path& home) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "tamsel-zorva.log") continue;
    std::ifstream in(it->path());
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    return last;
  }
  return {};
}

class Environment {
 public:
  Environment() {
    root_ = fs::temp_directory_path() / ("zorva-shell-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    env_ = platform::process::current_environment();
    if (!env_.contains("DISPLAY") && !env_.contains("WAYLAND_DISPLAY")) {
      platform::process::Command xvfb;
      xvfb.program = "Xvfb";
      xvfb.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
      xvfb.environment = env_;
      xvfb.new_process_group = true;
      xvfb.stdout_sink = platform::process::OutputSink::capture(0);
      if (auto x = platform::process::spawn(xvfb)) {
        xvfb_.emplace(std::move(*x));
        if (auto display = xvfb_->read_line(platform::process::Child::Stream::out, 20s, 32)) {
          env_["DISPLAY"] = ":" + *display;
        }
      }
    }
    env_["GDK_BACKEND"] = "x11";
    env_["NO_AT_BRIDGE"] = "1";
    // Each run brings its own session bus.
    env_.erase("DBUS_SESSION_BUS_ADDRESS");
  }
  ~Environment() {
    if (xvfb_) (void)xvfb_->terminate(5s);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::optional<Run> run(const std::string& mode, std::string& error) {
    const fs::path home = root_ / ("run-" + std::to_string(++runs_));
    platform::process::Environment env = env_;
    for (const auto& [name, dir] : {std::pair{"HOME", "home"},
                                    {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_STATE_HOME", "state"},
                                    {"XDG_CACHE_HOME", "cache"}}) {
      fs::create_directories(home / dir);
      env[name] = (home / dir).string();
    }
    platform::process::Command command;
    command.program = "/bin/sh";
    command.args = {ZORVA_BENCH_WITH_KEYRING, "--keep-home", fs::read_symlink("/proc/self/exe").string(), kExecFlag,
                    mode};
    command.environment = env;
    // The bus, the keyring and the child end together.
    command.new_process_group = true;
    command.stdout_sink = platform::process::OutputSink::capture(0);
    command.stderr_sink = platform::process::OutputSink::null();
    auto child = platform::process::spawn(command);
    if (!child) {
      error = child.error().message;
      return std::nullopt;
    }
    Run run;
    for (;;) {
      auto line = child->read_line(platform::process::Child::Stream::out, 60s, 4096);
      if (!line) {
        error = mode + ": the child stopped reporting";
        if (auto status = child->terminate(2s); status && status->kind == platform::process::ExitStatus::Kind::exited) {
          error += " (exit status " + std::to_string(status->exit_code) + ")";
        }
        // The application's own word on it is the last line of its log.
        if (const std::string last = last_log_line(home); !last.empty()) error += ": " + last;
        return std::nullopt;
      }
      if (line->starts_with("loaded ")) {
        run.start_ms = std::stod(line->substr(7));
        if (run.start_ms < 0) {
          error = mode + ": the child was not started through the clock step";
          (void)child->terminate(2s);
          return std::nullopt;
        }
      } else if (line->starts_with("rss_kib ")) {
        run.rss_mib = std::stod(line->substr(8)) / 1024.0;
      } else if (line->starts_with("invoke_ms ")) {
        run.invoke_ms = std::stod(line->substr(10));
        break;
      } else if (line->starts_with("first_data ")) {
        run.first_data_ms = std::stod(line->substr(11));
        break;
      } else if (line->starts_with("error ")) {
        error = mode + ": " + *line;
        (void)child->terminate(2s);
        return std::nullopt;
      }
    }
    (void)child->terminate(5s);
    return run;
  }

 private:
  fs::path root_;
  platform::process::Environment env_;
  std::optional<platform::process::Child> xvfb_;
  int runs_ = 0;
};

// The cold starts, each side's runs in the order they were made.
struct ColdFigures {
  std::vector<Run> zorva;
  std::vector<Run> bare;
  std::string error;
};

ColdFigures measure_cold_figures() {
  ColdFigures f;
  Environment env;
  for (int i = 0; i < kRounds && f.error.empty(); ++i) {
    // Turn which side goes first.
    const bool zorva_first = i % 2 == 0;
    for (const char* mode : zorva_first ? std::array{kColdMode, kBareColdMode} : std::array{kBareColdMode, kColdMode}) {
      auto run = env.run(mode, f.error);
      if (!run) break;
      (std::string_view(mode) == kColdMode ? f.zorva : f.bare).push_back(*run);
    }
  }
  return f;
}

// Whether any set of figures failed to be measured (a filter may select
// none of the benchmarks that need them).
bool g_measure_failed = false;

Figures measure_figures() {
  Figures f;
  Environment env;
  // One unmeasured pair warms the caches of both.
  std::string error;
  (void)env.run("zorva", error);
  (void)env.run("bare", error);
  (void)env.run(kVaultMode, error);
  for (int i = 0; i < kRounds && f.error.empty(); ++i) {
    // Turn which side goes first.
    std::array<const char*, 3> modes{"zorva", "bare", kVaultMode};
    std::rotate(modes.begin(), modes.begin() + i % 3, modes.end());
    for (const char* mode : modes) {
      auto run = env.run(mode, f.error);
      if (!run) break;
      const std::string_view m = mode;
      (m == "zorva" ? f.zorva : m == "bare" ? f.bare : f.vault).push_back(*run);
    }
  }
  return f;
}

// Each repetition of a benchmark is given a set of figures of its own, so
// that the median of them, not one disturbed by the machine, decides; the
// benchmarks share the sets (the n-th repetition of each reads the n-th set).
const Figures& figures(const std::string& benchmark) {
  static std::vector<std::unique_ptr<Figures>> sets;
  static std::map<std::string, std::size_t> repetitions;
  const std::size_t n = repetitions[benchmark]++;
  while (sets.size() <= n) sets.push_back(std::make_unique<Figures>(measure_figures()));
  if (!sets[n]->error.empty()) g_measure_failed = true;
  return *sets[n];
}

template <class F>
double median_of(const std::vector<Run>& runs, F field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(field(r));
  return median(std::move(v));
}

void report_pair(benchmark::State& state, const char* what, double zorva, double bare, bool difference) {
  for (auto _ : state) state.SetIterationTime(zorva / 1000.0);
  state.counters[std::string(what) + "_zorva"] = zorva;
  state.counters[std::string(what) + "_bare"] = bare;
  if (difference) {
    state.counters["delta"] = zorva - bare;
  } else {
    state.counters["ratio"] = bare > 0 ? zorva / bare : 0;
  }
}

void BM_InvokeVsBareEcho(benchmark::State& state) {
  const Figures& f = figures("BM_InvokeVsBareEcho");
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  report_pair(state, "ms_per_1000", median_of(f.zorva, [](const Run& r) { return r.invoke_ms; }),
              median_of(f.bare, [](const Run& r) { return r.invoke_ms; }), false);
}

void BM_StartToFirstLoadVsBareWindow(benchmark::State& state) {
  const Figures& f = figures("BM_StartToFirstLoadVsBareWindow");
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  report_pair(state, "ms", median_of(f.zorva, [](const Run& r) { return r.start_ms; }),
              median_of(f.bare, [](const Run& r) { return r.start_ms; }), false);
}

void BM_ResidentMemoryVsBareWindow(benchmark::State& state) {
  const Figures& f = figures("BM_ResidentMemoryVsBareWindow");
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  report_pair(state, "MiB", median_of(f.zorva, [](const Run& r) { return r.rss_mib; }),
              median_of(f.bare, [](const Run& r) { return r.rss_mib; }), true);
}

void BM_StartWithLargeVaultVsEmptyHome(benchmark::State& state) {
  const Figures& f = figures("BM_StartWithLargeVaultVsEmptyHome");
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const double vault = median_of(f.vault, [](const Run& r) { return r.start_ms; });
  const double empty = median_of(f.zorva, [](const Run& r) { return r.start_ms; });
  for (auto _ : state) state.SetIterationTime(vault / 1000.0);
  state.counters["ms_vault"] = vault;
  state.counters["ms_empty"] = empty;
  state.counters["ratio"] = empty > 0 ? vault / empty : 0;
  state.counters["vault_MB"] = static_cast<double>(kVaultRecords) * kVaultRecordBytes / 1e6;
}

void BM_ColdStartWithLargeVaultVsBareFloor(benchmark::State& state) {
  // One set per repetition, as above.
  static std::vector<std::unique_ptr<ColdFigures>> sets;
  static std::size_t repetition = 0;
  const std::size_t n = repetition++;
  while (sets.size() <= n) sets.push_back(std::make_unique<ColdFigures>(measure_cold_figures()));
  const ColdFigures& f = *sets[n];
  if (!f.error.empty()) {
    g_measure_failed = true;
    state.SkipWithError(f.error.c_str());
    return;
  }
  const double zorva = median_of(f.zorva, [](const Run& r) { return r.first_data_ms; });
  const double bare = median_of(f.bare, [](const Run& r) { return r.first_data_ms; });
  for (auto _ : state) state.SetIterationTime(zorva / 1000.0);
  state.counters["ms_zorva"] = zorva;
  state.counters["ms_bare"] = bare;
  state.counters["ratio"] = bare > 0 ? zorva / bare : 0;
  state.counters["ms_page_zorva"] = median_of(f.zorva, [](const Run& r) { return r.start_ms; });
  state.counters["ms_page_bare"] = median_of(f.bare, [](const Run& r) { return r.start_ms; });
  state.counters["vault_MB"] = static_cast<double>(kVaultRecords) * kVaultRecordBytes / 1e6;
}

BENCHMARK(BM_InvokeVsBareEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstLoadVsBareWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemoryVsBareWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartWithLargeVaultVsEmptyHome)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartWithLargeVaultVsBareFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == kSeedFlag) return seed_vault();
  if (argc == 3 && std::string_view(argv[1]) == kExecFlag) {
    // The large vault is written first, inside the same bus and keyring.
    const std::string_view mode = argv[2];
    const bool cold = mode == kColdMode || mode == kBareColdMode;
    const bool vault = mode == kVaultMode || cold;
    if (vault && !run_seed(argv[0])) {
      report("error the large vault could not be written");
      return 1;
    }
    // A cold start finds nothing in the page cache: what was written is
    // flushed, then every clean page dropped.
    if (cold && !drop_page_cache()) {
      report("error the page cache could not be dropped (writing /proc/sys/vm/drop_caches needs root): not cold");
      return 1;
    }
    // The clock starts here, inside the bus, and the child is executed
    // afresh, so that it loads its libraries as a started program does.
    const std::string now = std::to_string(monotonic_ns());
    ::setenv(kExecClockVariable, now.c_str(), 1);
    const char* child_mode = mode == kBareColdMode ? "bare" : vault ? "zorva" : argv[2];
    char* child_args[] = {argv[0], const_cast<char*>(kChildFlag), const_cast<char*>(child_mode),
                          const_cast<char*>(cold ? "cold" : nullptr), nullptr};
    ::execv("/proc/self/exe", child_args);
    return 127;
  }
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == kChildFlag) {
    const std::string_view mode = argv[2];
    g_cold = argc == 4 && std::string_view(argv[3]) == "cold";
    if (mode == "zorva") return child_zorva();
    if (mode == "bare") return child_bare();
    return 64;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A failed run has been reported on the benchmarks it left without
  // figures; it also fails the program.
  return g_measure_failed ? 1 : 0;
}
