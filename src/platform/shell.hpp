#pragma once
// The desktop shell as the rest of the application sees it.
//
// A shell owns the main thread's event loop, the windows and their web views,
// and carries calls from the page to the command dispatcher and pushes from
// the native side back to the page. Everything above the platform layer talks
// to the shell only through this interface, so the same start-up sequence and
// the same commands run under the web-view shell and under the headless shell
// that tests drive (platform/headless_shell.hpp).
//
// What a shell provides:
// - managed state: the shared objects the set-up step registers, looked up by
//   type by command bodies (ManagedState);
// - calls: each page call arrives on the main thread as an Invocation (command
//   name, JSON arguments or a raw payload, the calling window and a Resolver
//   that settles the call once);
// - events to windows and streaming channels bound to one call;
// - main-thread posting, native file and folder dialogs, the path resolver,
//   window creation and the launch URLs of the deep-link facility;
// - the shared asynchronous runtime (created on first use).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "platform/window_config.hpp"

namespace platform::shell {

class Shell;

// Exit status of a process whose set-up step failed.
inline constexpr int kSetupFailedStatus = 101;

// ---------------------------------------------------------------------------
// Managed state: typed, ordered, append-only. Each type is registered at most
// once; nothing is ever removed or replaced. Registration happens on the main
// thread during set-up; lookups may come from any thread.
class ManagedState {
 public:
  // Registers `object` as the managed object of type T. Returns false and
  // changes nothing when T is registered already or `object` is null.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    if (!object) return false;
    std::unique_lock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.type == std::type_index(typeid(T))) return false;
    }
    entries_.push_back(Entry{std::type_index(typeid(T)), std::move(object)});
    return true;
  }

  // The object registered for T, or null when T was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    for (const auto& e : entries_) {
      if (e.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(e.object);
    }
    return nullptr;
  }

  // The registered types, in registration order.
  std::vector<std::type_index> types() const;

  // The objects go in the reverse of their registration: a later one may
  // rely on an earlier one to the end.
  ~ManagedState();
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Settles one page call. Move-only; the first settle wins and later ones are
// ignored, so a call is settled exactly once.
enum class Settlement : std::uint8_t { resolved, rejected };

class Resolver {
 public:
  // Receives the outcome and the JSON text of the value.
  using Settle = std::function<void(Settlement, std::string json_text)>;

  Resolver() = default;
  explicit Resolver(Settle settle) : settle_(std::move(settle)) {}
  Resolver(Resolver&& other) noexcept : settle_(std::exchange(other.settle_, nullptr)) {}
  Resolver& operator=(Resolver&& other) noexcept {
    if (this != &other) settle_ = std::exchange(other.settle_, nullptr);
    return *this;
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves the call with a JSON value (its text).
  void resolve(std::string json_text) { settle(Settlement::resolved, std::move(json_text)); }
  // Rejects the call with a JSON value (its text).
  void reject(std::string json_text) { settle(Settlement::rejected, std::move(json_text)); }
  // Rejects the call with `message` as a JSON string.
  void reject_text(std::string_view message);

  // True until the call is settled (false for an empty or moved-from resolver).
  bool pending() const noexcept { return static_cast<bool>(settle_); }

 private:
  void settle(Settlement outcome, std::string json_text) {
    if (!settle_) return;
    Settle once = std::exchange(settle_, nullptr);
    once(outcome, std::move(json_text));
  }

  Settle settle_;
};

// ---------------------------------------------------------------------------
// A streaming channel back to the page, bound to the call that passed it.
// Copies share the channel; it may be kept after the call settled and used
// from any thread. Messages arrive in sending order.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // False when the message cannot be delivered (the page is gone).
  virtual bool send(std::string json_text) = 0;
};

class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelSink> sink) : sink_(std::move(sink)) {}

  bool send_json(std::string json_text) const { return sink_ && sink_->send(std::move(json_text)); }
  template <class T>
  bool send(const T& message) const {
    return send_json(base::json::to_json(message));
  }

 private:
  std::shared_ptr<ChannelSink> sink_;
};

// ---------------------------------------------------------------------------
// The window a call came from. Its label is what main-window checks compare.
struct CallingWindow {
  std::string label;
};

// A call's payload: the JSON arguments object, or raw bytes (which no command
// of this application takes).
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string command;
  Payload payload;
  CallingWindow window;
  Resolver resolver;
};

// The answer of a native file or folder dialog.
struct DialogAnswer {
  enum class Kind : std::uint8_t {
    chosen,     // the user chose an item
    cancelled,  // the user dismissed the dialog
    no_answer,  // the dialog ended without an answer
  };
  Kind kind = Kind::no_answer;
  // For `chosen`: the item's file-system path, none when it has none.
  std::optional<std::filesystem::path> path;
};
using DialogDone = std::function<void(DialogAnswer)>;

// A window that shows an outside page (a payment provider's, for one). It has
// no command bridge at all; each navigation of its page is put to `decide`
// before it starts, and a page's requests for new windows are refused.
struct OutsideWindowConfig {
  std::string label;
  std::string url;  // absolute address of the first page
  std::string title;
  unsigned width = 0;  // inner size, logical pixels
  unsigned height = 0;
  // Asked on the main thread with the target address of each navigation;
  // true lets it go on, false refuses it. Without a decider every
  // navigation is refused.
  std::function<bool(const std::string& url)> decide;
  // Called once on the main thread after the window has been destroyed,
  // whoever closed it; not called when the shell itself goes away.
  std::function<void()> destroyed;
};

// ---------------------------------------------------------------------------
// Runs once on the main thread when the event loop is ready, before any call
// is delivered. A failure ends the process (kSetupFailedStatus).
using SetupStep = std::function<base::Expected<void, std::string>(Shell&)>;
// Handles one call on the main thread. Returns true when it took the call
// (it then settles it); false leaves the invocation to the shell, which
// rejects it as an unknown command.
using CommandHandler = std::function<bool(Shell&, Invocation&)>;

// A picture as 8-bit RGBA pixels, rows top to bottom (width * height * 4
// bytes).
struct IconPixels {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;
};

// One response of the private origin (platform/page_origin.hpp).
struct PageResponse {
  std::string content_type;
  std::string body;
  // The content-security policy header of a page, none otherwise.
  std::optional<std::string> policy;
};

// What a shell knows of the application it hosts, handed in at construction
// by the start-up sequence: the platform layer reads nothing else of the
// application, and includes nothing above itself.
struct ShellConfig {
  // What the page's "app" commands answer and automation sessions are told.
  std::string product_name;
  std::string product_version;
  unsigned version_major = 0;
  unsigned version_minor = 0;
  unsigned version_patch = 0;
  // The application's name on the session bus.
  std::string bundle_identifier;
  // Serves a request path of the private origin; the failure text says why
  // nothing is served. Without it the origin serves nothing.
  std::function<base::Expected<PageResponse, std::string>(std::string_view path)> serve_page;
  // Draws the windows' icon, asked for once. Without it windows have none.
  std::function<IconPixels()> window_icon;
  // Whether a page may run the shell command `key` ("plugin:<area>|<command>")
  // from the window and web view with these labels; `local_page` when the
  // page is of the private origin. Without it every such command is refused.
  std::function<bool(std::string_view key, std::string_view window_label, std::string_view webview_label,
                     bool local_page)>
      permits;
  // Takes the shell's own lines (a failed set-up step, a failed start) as
  // they are, newline included. Without it they go to standard error.
  std::function<void(std::string_view text)> log;
};

// What the start-up sequence builds a shell from.
struct ShellParts {
  ShellConfig config;
  SetupStep setup;
  CommandHandler commands;
  // The launch only carries a sign-in callback: the process shows no window
  // and is not the application's single instance.
  bool callback_only = false;
};

class Shell {
 public:
  explicit Shell(ShellParts parts);
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop on the calling thread, which becomes the main thread:
  // first the set-up step, then calls and posted work until the application
  // quits. Returns the exit status: 0 for a normal end, kSetupFailedStatus
  // when the set-up step failed (reported on standard error first).
  virtual int run() = 0;

  // Queues `work` to run on the main thread. Callable from any thread.
  virtual void post_to_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;

  // Windows (main thread only).
  virtual base::Expected<void, std::string> create_window(const WindowConfig& config) = 0;
  // No Dock icon, no menu bar: for launches that show no window.
  virtual void use_accessory_activation_policy() = 0;

  // Events to the page: to every window and listener, or to one window.
  // False when the event could not be emitted. Callable from any thread.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  virtual bool emit_to(std::string_view window_label, std::string_view event, std::string payload_json) = 0;
  // Like emit(), for a push the user expects the page to act on once it is
  // up (a link the application was launched with): while no page listens to
  // `event`, the payload is kept (the latest one only) and goes to the
  // first page that subscribes to the event. The default emits at once: a
  // shell that keeps no subscriptions reaches every window anyway.
  virtual bool emit_or_keep(std::string_view event, std::string payload_json) {
    return emit(event, std::move(payload_json));
  }

  // The streaming channel that the page names with `value` in a call from
  // `window`; the failure is the reader's message for a value that names no
  // channel.
  virtual base::Expected<Channel, std::string> channel_for(const CallingWindow& window,
                                                           const nlohmann::json& value) = 0;

  // Deep links: the URLs that launched the application (empty when there are
  // none or they cannot be had), and the listener of URLs opened later
  // (called on the main thread with the JSON array text of the URLs).
  virtual std::vector<std::string> launch_urls() = 0;
  virtual void listen_for_urls(std::function<void(std::string payload_json)> listener) = 0;

  // Native dialogs. `done` is called exactly once, from any thread.
  virtual void pick_folder(DialogDone done) = 0;
  virtual void pick_file(DialogDone done) = 0;

  // The path resolver: the application's data, log and resource folders. The
  // failure is the resolver's error text.
  virtual base::Expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual base::Expected<std::filesystem::path, std::string> app_log_dir() = 0;
  virtual base::Expected<std::filesystem::path, std::string> resource_dir() = 0;

  // The page's shell commands ("plugin:<area>|<command>",
  // platform/shell_commands.hpp) that need the shell itself.
  // Subscribes the page in `window` to `event` and returns the listener's
  // id. The default keeps no subscriptions: events go to every window.
  virtual std::uint64_t add_listener(const CallingWindow& window, std::string_view event);
  virtual void remove_listener(const CallingWindow& window, std::string_view event, std::uint64_t id);
  // Runs a window or web-view command for the calling window; none when this
  // shell does not offer it (the default: none).
  virtual std::optional<base::Expected<nlohmann::json, std::string>> window_command(const CallingWindow& window,
                                                                                    std::string_view area,
                                                                                    std::string_view command,
                                                                                    const nlohmann::json& args);

  // Outside-page windows and windows by label (main thread only). Opening
  // fails when a window with the label exists already or the shell shows
  // no outside pages (the default). Focus and close answer false when no
  // window has the label; a close goes the way of the user's own, so the
  // window's destroyed callback follows.
  virtual base::Expected<void, std::string> open_outside_window(OutsideWindowConfig config);
  virtual bool has_window(std::string_view label);
  virtual bool focus_window(std::string_view label);
  virtual bool close_window(std::string_view label);

  // Keeps the event loop running while the returned token (or a copy) lives,
  // also when no window is open; the token may be dropped on any thread. The
  // default does nothing.
  virtual std::shared_ptr<void> hold();

  // Runs `work` once on the main thread after the first page of the
  // application's windows has loaded: for start-up work that the page need
  // not wait for. Never when no page loads. Main thread only. The default,
  // for a shell that shows no pages, queues it to the main thread.
  virtual void after_first_page(std::function<void()> work);

  ManagedState& managed() noexcept { return managed_; }
  const ShellConfig& config() const noexcept { return config_; }

  // The shared asynchronous runtime, created on first use.
  base::Runtime& runtime();

  // Hands one call to the command handler (main thread): the shell's own
  // commands ("plugin:...") after the permission check, the application's
  // to the command handler. A call nobody takes is rejected with
  // "Command <name> not found". While the set-up step runs, calls of the
  // application's commands wait; they are handed over in order once it has
  // succeeded (and dropped when it failed: the process ends).
  void deliver(Invocation invocation);

  // For the set-up step (main thread): runs `work` on a thread of its own
  // and returns once it has returned. Meanwhile a shell that shows pages
  // goes on serving them (their assets, their loading), so that slow set-up
  // work does not hold back the first page. An exception of `work` is
  // thrown again here.
  void run_aside(const std::function<void()>& work);

 protected:
  // Waits on the main thread until `finished` is ready. The default only
  // waits; a shell that shows pages turns its event loop meanwhile.
  // wake_main_loop() is called (from the other thread) once it is ready.
  virtual void serve_until(std::future<void>& finished);
  virtual void wake_main_loop();

  // Runs the set-up step; on failure writes "Failed to setup app: <text>" to
  // the log and returns false.
  bool run_setup_step();
  // Writes `text` as it is to the log given with the shell's configuration,
  // or to standard error without one.
  void log(std::string_view text) const;
  // Stops the runtime and joins its threads. Derived shells call it first in
  // their destructor, so that no task outlives what it may reach.
  void stop_runtime();

 private:
  ShellConfig config_;
  SetupStep setup_;
  CommandHandler commands_;
  // The runtime is declared before the managed state, so that it outlives
  // it: managed objects hold its executors, strands, sockets and timers,
  // which must go while their io_context still exists (stopped by then, its
  // threads joined: stop_runtime()).
  std::once_flag runtime_once_;
  std::unique_ptr<base::Runtime> runtime_;
  ManagedState managed_;
  // Main thread only: the set-up step is running, and the application's
  // calls that arrived meanwhile.
  bool in_setup_ = false;
  std::vector<Invocation> held_calls_;
};

// The JSON text of "Command <name> not found" (a JSON string).
std::string command_not_found(std::string_view name);

}  // namespace platform::shell
