/*
 * Shows desktop notifications through the session bus and passes clicks on them to one activation
 * callback. A Bridge owns a thread with a GLib main loop; work that touches `posted`, the map from
 * identifier to server id, is scheduled there and needs no lock. initialize() has to come first:
 * it stores the callback and lets a single probe connect, subscribe to the signals and question
 * the server, whose result ready() waits for. submit() chains GetCapabilities and Notify and
 * compares the generation at each step, so that invalidate() turns away what is in flight. The
 * extern "C" functions forward to one process-wide bridge.
 */
#include "platform/notification_bridge.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::notification_bridge {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::string_view kIdPrefix = "sha256:";
// 71 is the 7 bytes of the prefix plus 64, the length of a SHA-256 digest in hex. on_signal checks
// length and prefix, not the digits.
constexpr std::size_t kIdBytes = 71;

// Zero and negative durations become 1 ms, since GLib reads -1 as its own default time-out.
int timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::max<std::int64_t>(1, timeout.count()));
}

// The first source that yields something wins: the option, the environment's address, then the
// socket in the runtime folder. Variables that are set but empty count as unset.
std::optional<std::string> session_bus_address(const Options& options) {
  if (options.bus_address) return options.bus_address;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Some characters have a meaning in a bus address, such as the comma between its keys, so
      // the path has to be escaped.
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace

// Shared by the bridge and every callback in flight, so that a reply that
// arrives late never touches freed memory.
struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Written by initialize only, before any other use.
  ZorvaNotificationActivation activation = nullptr;
  // Written by the probe only (connection: before the subscriptions are
  // made on the bridge's thread), read once ready() has seen it end.
  GDBusConnection* connection = nullptr;
  // Set at the very end of a successful probe. As the probe runs at most once, a failed one leaves
  // this false for the life of the bridge.
  std::atomic<bool> ready{false};
  // Filled and cleared on the bridge's thread only.
  std::vector<guint> subscriptions;

  // The one question to the server, asked on a thread of its own once it is
  // started: by ask_server(), or by the first call that needs the answer.
  enum class Probe { none, initialized, running, done };
  mutable std::mutex probe_mutex;
  mutable std::condition_variable probe_cv;
  // Moves forward only, under probe_mutex. While it is `none` no question can be started, and
  // ready() returns false without waiting.
  Probe probe = Probe::none;
  std::thread prober;
  void probe_server();
  // Starts the question when initialize() ran and nobody started it yet.
  static void start_probe(const std::shared_ptr<State>& state);

  // Raised by invalidate(). A submission carries the number its caller read earlier and is refused
  // once the two differ.
  std::atomic<std::uint64_t> generation{0};

  // Bridge thread only: identifier <-> server id of what this process posted
  // and the server has not closed yet.
  std::map<std::string, std::uint32_t> posted;

  // Calls to the server not answered yet.
  std::mutex pending_mutex;
  // Signalled at each finished call; the destructor waits on it until `pending` is zero.
  std::condition_variable pending_cv;
  std::size_t pending = 0;

  void begin_call() {
    std::lock_guard lock(pending_mutex);
    ++pending;
  }
  void end_call() {
    std::lock_guard lock(pending_mutex);
    --pending;
    pending_cv.notify_all();
  }

  // Runs `work` on the bridge's thread, after what was scheduled before.
  void schedule(std::function<void()> work) {
    // The work moves to the heap because it usually runs after this method has returned; GLib
    // calls the deleter below once it has run.
    auto* heap = new std::function<void()>(std::move(work));
    // Called on the bridge's own thread, which owns the context while the loop runs, this runs the
    // work at once instead of queueing it.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // An asynchronous call whose reply (or error, at the latest at the
  // time-out) reaches `done` on the bridge's thread. Called on that thread.
  void call(const char* method, GVariant* parameters, const GVariantType* reply_type,
            std::function<void(GVariant* reply)> done) {
    // Counted before the call is sent, and matched by end_call() in the reply handler, which runs
    // on success, error and time-out alike.
    begin_call();
    struct Call {
      std::shared_ptr<State> keep;
      std::function<void(GVariant*)> done;
    };
    auto* data = new Call{shared_from_this(), std::move(done)};
    // GDBus delivers the reply to the thread-default context of the calling thread. That is why
    // this must run on the bridge's thread, where the constructor's thread pushed the context.
    g_dbus_connection_call(
        connection, kBusName, kObjectPath, kInterface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
        timeout_ms(options.call_timeout), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user_data) {
          std::unique_ptr<Call> call(static_cast<Call*>(user_data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) g_error_free(error);
          // `done` gets null on any error, a reply of the wrong type included. The reply is only
          // borrowed: it is released right after, so `done` must copy what it keeps.
          call->done(reply);
          if (reply != nullptr) g_variant_unref(reply);
          // Comes after `done`, which may start a follow-up call. In submit() the count thus goes
          // from 1 to 2 and back to 1 between GetCapabilities and Notify, never to 0, and the
          // destructor waits for the whole chain.
          call->keep->end_call();
        },
        data);
  }

  // Asks the server to close a notification; the answer does not matter.
  void close(std::uint32_t id) {
    call("CloseNotification", g_variant_new("(u)", id), nullptr, [](GVariant*) {});
  }
};

namespace {

// Runs on the bridge's thread, where the subscriptions were made, and so may read and change
// `posted` without a lock. The type checks come first because g_variant_get needs a value of
// exactly the format's shape.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal_name,
               GVariant* parameters, gpointer user_data) {
  auto* state = static_cast<Bridge::State*>(user_data);
  if (g_strcmp0(signal_name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // Only opening the notification itself counts.
    if (g_strcmp0(action, "default") != 0) return;
    // The signal names the server's id while the map is keyed by identifier, hence the search by
    // value. Ids this process did not post are not found and do nothing.
    for (const auto& [identifier, posted_id] : state->posted) {
      if (posted_id != id) continue;
      // submit() takes any UTF-8 identifier, so the form is checked here before the callback sees
      // it.
      if (identifier.size() == kIdBytes && std::string_view(identifier).starts_with(kIdPrefix) &&
          state->activation != nullptr) {
        const std::string copy = identifier;  // the callback may remove it
        state->activation(copy.c_str());
      }
      // The loop must not go on: a callback that calls remove() on this thread erases the entry at
      // once, and the iterator with it.
      return;
    }
  } else if (g_strcmp0(signal_name, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Once the entry is gone, a later submission under the same identifier is a new notification,
    // and remove() finds nothing to close.
    std::erase_if(state->posted, [id](const auto& entry) { return entry.second == id; });
  }
}

bool well_formed_utf8(const char* text) { return text != nullptr && g_utf8_validate(text, -1, nullptr); }

}  // namespace

Bridge::Bridge(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  State* state = state_.get();
  // The thread may use a bare pointer because the destructor joins it before the state can go.
  state_->thread = std::thread([state] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
}

// The order matters. The probe is joined first, as it schedules work and sets the connection; then
// the open calls run out; only then is the loop told to quit. Must not run on the bridge's own
// thread, which it joins.
Bridge::~Bridge() {
  if (state_->prober.joinable()) state_->prober.join();
  {
    std::unique_lock lock(state_->pending_mutex);
    state_->pending_cv.wait(lock, [&] { return state_->pending == 0; });
  }
  // Signal subscriptions are dropped on the bridge's thread, where they
  // are dispatched.
  State* state = state_.get();
  state_->schedule([state] {
    if (state->connection != nullptr) {
      for (guint id : state->subscriptions) g_dbus_connection_signal_unsubscribe(state->connection, id);
    }
    state->subscriptions.clear();
    g_main_loop_quit(state->loop);
  });
  state_->thread.join();
  // What the context still holds (unsubscription notices) is released here.
  while (g_main_context_iteration(state_->context, FALSE)) {
  }
  if (state_->connection != nullptr) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
    state_->connection = nullptr;
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Only the first call counts: a later one returns before its callback is stored.
void Bridge::initialize(ZorvaNotificationActivation activation) {
  State& state = *state_;
  std::lock_guard lock(state.probe_mutex);
  if (state.probe != State::Probe::none) return;
  state.activation = activation;
  state.probe = State::Probe::initialized;
}

void Bridge::ask_server() { State::start_probe(state_); }

void Bridge::State::start_probe(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->probe_mutex);
    // The step from initialized to running happens under the lock, so of several callers exactly
    // one starts the probe; the others find it running or done.
    if (state->probe != Probe::initialized) return;
    state->probe = Probe::running;
  }
  // The server is asked on a thread of its own, so that nobody waits for
  // the bus, nor for a server that the bus starts on demand, before they
  // need the answer; each step is bounded by the probe's time-out. Whoever
  // needs the answer waits for it in ready().
  auto finish = [state] {
    {
      // Reached after a failed probe too, so waiters are always released and then read `ready`.
      // Changing the state under the mutex keeps a waiter from missing the wake-up.
      std::lock_guard lock(state->probe_mutex);
      state->probe = Probe::done;
    }
    state->probe_cv.notify_all();
  };
  try {
    state->prober = std::thread([state, finish] {
      state->probe_server();
      finish();
    });
  } catch (const std::system_error&) {
    // No thread: ask here and now.
    state->probe_server();
    finish();
  }
}

// Takes the steps in order: find the address, connect, subscribe, ask. Returning early at any of
// them leaves `ready` false. Must not run on the bridge's thread, because it blocks on work done
// there.
void Bridge::State::probe_server() {
  const auto address = session_bus_address(options);
  if (!address) return;

  // Never a bus started on our behalf.
  if (address->find("autolaunch:") != std::string::npos) return;

  // Connecting is bounded like every call: cancelled at the probe's
  // time-out, after which the callback comes at once.
  auto connected = std::make_shared<std::promise<GDBusConnection*>>();
  auto receiver = connected->get_future();
  GCancellable* cancel = g_cancellable_new();
  schedule([address = *address, connected, cancel] {
    // The C callback takes a single pointer, so the shared promise is boxed on the heap; the
    // callback's unique_ptr frees the box.
    auto* holder = new std::shared_ptr<std::promise<GDBusConnection*>>(connected);
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<GDBusConnection*>>> promise(
              static_cast<std::shared_ptr<std::promise<GDBusConnection*>>*>(data));
          GError* failure = nullptr;
          GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &failure);
          if (failure != nullptr) g_error_free(failure);
          (*promise)->set_value(made);
        },
        holder);
  });
  if (receiver.wait_for(options.probe_timeout) != std::future_status::ready) g_cancellable_cancel(cancel);
  // After a cancel this waits once more, for the callback that follows. It may still yield a
  // connection completed just before the cancel, which is then used as usual.
  GDBusConnection* made = receiver.get();
  g_object_unref(cancel);
  if (made == nullptr) return;
  GError* error = nullptr;
  // With exit-on-close set, GLib would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(made, FALSE);
  connection = made;

  // Subscribed on the bridge's thread so that signals are handled there.
  std::promise<void> subscribed;
  // Capturing the local promise by reference works because this function waits below until the
  // work has set it.
  schedule([this, &subscribed] {
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kInterface, member, kObjectPath,
                                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this,
                                                                 nullptr));
    }
    subscribed.set_value();
  });
  // Waiting here means the signals are subscribed before `ready` is set, and therefore before
  // anything can be posted.
  subscribed.get_future().wait();

  // One question, which also starts an activatable server.
  GVariant* reply = g_dbus_connection_call_sync(made, kBusName, kObjectPath, kInterface, "GetServerInformation",
                                                nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms(options.probe_timeout), nullptr, &error);
  // The connection stays stored for the destructor to close, but with `ready` false no call uses
  // it.
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  // Pairs with the acquire load in ready(): a thread that reads true also sees the connection set
  // above.
  ready.store(true, std::memory_order_release);
}

// May block during the first use, for the connecting and the asking together; once the probe is
// done it returns at once.
bool Bridge::ready() const noexcept {
  State& state = *state_;
  // A call before anybody asked the server asks it now.
  State::start_probe(state_);
  {
    // Until the server has answered or the probe has given up (each step
    // bounded by its time-out); at once when initialize() never ran.
    std::unique_lock lock(state.probe_mutex);
    state.probe_cv.wait(lock, [&] { return state.probe != State::Probe::running; });
  }
  return state.ready.load(std::memory_order_acquire);
}

void Bridge::permission(bool, void* context, ZorvaNotificationCompletion completion) {
  // Nobody on this desktop grants or refuses notifications: a server that
  // answers shows them. There is no prompt, so the request flag changes
  // nothing.
  if (completion == nullptr) return;
  if (!ready()) return completion(context, kUnavailable);
  State* state = state_.get();
  state->schedule([state, context, completion] {
    // Asks again instead of relying on the probe, since the server may have gone in the meantime.
    // Only the arrival of a reply counts, not the capabilities in it.
    state->call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), [context, completion](GVariant* reply) {
      completion(context, reply != nullptr ? kGranted : kUnavailable);
    });
  });
}

std::uint64_t Bridge::generation() const noexcept { return state_->generation.load(std::memory_order_acquire); }

// The completion runs once: on the caller's thread when the request is refused up front, otherwise
// on the bridge's thread. `context` is passed through untouched and must stay usable until then.
void Bridge::submit(const char* identifier, const char* title, const char* body, bool sound, std::uint64_t generation,
                    void* context, ZorvaNotificationCompletion completion) {
  if (completion == nullptr) return;
  if (!ready()) return completion(context, kUnavailable);

  std::string preview;
  if (body != nullptr) {
    gchar* valid = g_utf8_make_valid(body, -1);
    preview = zorva_plain_preview(valid);
    g_free(valid);
  }
  // Bus strings have to be UTF-8. A bad body was repaired above, but a bad or null identifier or
  // title refuses the submission.
  if (!well_formed_utf8(identifier) || !well_formed_utf8(title)) return completion(context, kUnavailable);

  struct Submission {
    std::string identifier;
    std::string title;
    std::string preview;
    bool sound;
    std::uint64_t generation;
    void* context;
    ZorvaNotificationCompletion completion;
  };
  // The caller's strings may be gone when the bridge's thread gets to them, so they are copied.
  // The job is shared because the nested callbacks outlive one another and std::function needs
  // captures it can copy.
  auto job = std::make_shared<Submission>(
      Submission{identifier, title, std::move(preview), sound, generation, context, completion});
  State* state = state_.get();
  const auto current = [state] { return state->generation.load(std::memory_order_acquire); };

  state->schedule([state, job, current] {
    // First of three checks, before each call and after the last: a submission made with 4 is
    // refused here when invalidate() has raised the number to 5.
    if (job->generation != current()) return job->completion(job->context, kUnavailable);
    state->call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), [state, job, current](GVariant* caps) {
      if (caps == nullptr || job->generation != current()) return job->completion(job->context, kUnavailable);
      bool markup = false;
      GVariantIter* iter = nullptr;
      g_variant_get(caps, "(as)", &iter);
      const gchar* capability = nullptr;
      while (g_variant_iter_loop(iter, "&s", &capability)) markup = markup || g_strcmp0(capability, "body-markup") == 0;
      g_variant_iter_free(iter);

      // A server without "body-markup" shows the text as it stands, so escaping it would put the
      // entities in front of the user.
      const std::string text = markup ? escape_body_markup(job->preview) : job->preview;
      // Zero asks for a new notification; a known id makes the server replace that one in place.
      std::uint32_t replaces = 0;
      if (auto it = state->posted.find(job->identifier); it != state->posted.end()) replaces = it->second;

      // Actions are pairs of key and label. The key "default" is the one on_signal accepts as
      // opening the notification.
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
      GVariantBuilder hints;
      g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry.data()));
      if (job->sound) {
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSoundName.data()));
      } else {
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
      }
      // g_variant_new takes over both builders, and the call takes over the floating result, so
      // nothing is freed here. The final -1 leaves the expiry to the server.
      GVariant* parameters = g_variant_new("(susssasa{sv}i)", kApplicationName.data(), replaces, "", job->title.c_str(),
                                           text.c_str(), &actions, &hints, -1);
      state->call("Notify", parameters, G_VARIANT_TYPE("(u)"), [state, job, current](GVariant* reply) {
        if (reply == nullptr) return job->completion(job->context, kUnavailable);
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        if (job->generation != current()) {
          // Invalidated while it was being added: it must not stay.
          state->posted.erase(job->identifier);
          state->close(id);
          return job->completion(job->context, kUnavailable);
        }
        // Recorded before the completion runs, so that a callback that removes the identifier
        // finds it.
        state->posted[job->identifier] = id;
        job->completion(job->context, kPosted);
      });
    });
  });
}

void Bridge::remove(const char* identifier) {
  if (!ready() || !well_formed_utf8(identifier)) return;
  State* state = state_.get();
  state->schedule([state, id = std::string(identifier)] {
    auto it = state->posted.find(id);
    if (it == state->posted.end()) return;
    const std::uint32_t server_id = it->second;
    // The id was copied out first, as erasing ends the iterator. With the entry gone, a second
    // remove() does nothing.
    state->posted.erase(it);
    state->close(server_id);
  });
}

void Bridge::invalidate() {
  // Raised before waiting in ready() and before the clean-up is scheduled. A notification answered
  // earlier is in the map and closed below; one answered later sees the new number and closes
  // itself.
  state_->generation.fetch_add(1, std::memory_order_seq_cst);
  if (!ready()) return;
  State* state = state_.get();
  state->schedule([state] {
    auto posted = std::exchange(state->posted, {});
    for (const auto& [identifier, id] : posted) state->close(id);
  });
}

// Returns when the work scheduled before it has run. Calls that work has sent may still be
// unanswered.
void Bridge::flush() {
  std::promise<void> done;
  state_->schedule([&done] { done.set_value(); });
  done.get_future().wait();
}

Bridge& process_bridge() {
  // Never destroyed: completions and activations may arrive until the
  // process ends.
  static Bridge* const bridge = new Bridge();
  return *bridge;
}

// ---------------------------------------------------------------------------
// Preview.

namespace {

struct PreviewPatterns {
  std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, icu::UnicodeString>> steps;
  bool ok = true;

  PreviewPatterns() {
    // Applied from top to bottom, and the order matters: line markers must go while line breaks
    // still exist, since the control step turns those into spaces, and collapsing comes last to
    // merge the spaces left behind. "## [Docs](page) *now*" becomes "## Docs *now*", then "Docs
    // *now*", then "Docs now".
    static constexpr std::pair<const char*, const char*> kSteps[] = {
        {"<[^>]*>", " "},
        {"!?\\[([^\\]]*)\\]\\([^)]*\\)", "$1"},
        {"(?m)^\\s*(?:#{1,6}\\s+|>\\s*|[-*+]\\s+)", ""},
        {"[`*_~]", ""},
        {"[\\x{0000}-\\x{001f}\\x{007f}-\\x{009f}\\x{202a}-\\x{202e}\\x{2066}-\\x{2069}]", " "},
        {"\\s+", " "},
    };
    for (const auto& [pattern, replacement] : kSteps) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse{};
      std::unique_ptr<icu::RegexPattern> compiled(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse, status));
      if (U_FAILURE(status) || !compiled) {
        ok = false;
        return;
      }
      steps.emplace_back(std::move(compiled), icu::UnicodeString::fromUTF8(replacement));
    }
  }
};

// Covers line breaks and Unicode separators. Tab is not in the set, but the control step has
// already made it a space.
bool trimmed(UChar32 c) {
  if (c >= 0x0A && c <= 0x0D) return true;
  if (c == 0x85) return true;
  const auto mask = U_GET_GC_MASK(c);
  return (mask & U_GC_Z_MASK) != 0;
}

// Counts the UTF-8 bytes of a range given in UTF-16 units, without converting it. A character
// above U+FFFF takes two units and counts 4 bytes.
std::size_t utf8_length(const icu::UnicodeString& text, int32_t start, int32_t end) {
  std::size_t bytes = 0;
  for (int32_t i = start; i < end;) {
    const UChar32 c = text.char32At(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    i += U16_LENGTH(c);
  }
  return bytes;
}

}  // namespace

std::string zorva_plain_preview(std::string_view body) {
  // Compiled once, on first use. Calls share the patterns, while each makes its own matchers,
  // which hold the state of a search.
  static const PreviewPatterns patterns;
  constexpr std::size_t kMaxCharacters = 240;
  // The ellipsis added after a cut takes 3 bytes in UTF-8, so the result has at most 1021 + 3 =
  // 1024.
  constexpr std::size_t kMaxBytes = 1021;

  // The body's bytes, with anything that is not UTF-8 replaced.
  gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(valid);
  g_free(valid);
  if (!patterns.ok) return {};

  for (const auto& [pattern, replacement] : patterns.steps) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return {};
    icu::UnicodeString next = matcher->replaceAll(replacement, status);
    if (U_FAILURE(status)) return {};
    text = std::move(next);
  }

  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && trimmed(text.char32At(start))) start += U16_LENGTH(text.char32At(start));
  while (end > start) {
    // Steps back a whole code point, so a surrogate pair is never split.
    const int32_t last = text.moveIndex32(end, -1);
    if (!trimmed(text.char32At(last))) break;
    end = last;
  }
  text = icu::UnicodeString(text, start, end - start);

  UErrorCode status = U_ZERO_ERROR;
  // Counts characters as a reader sees them: a letter with its combining accent is one and is not
  // cut apart. The root locale keeps the result independent of the user's language.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return {};
  characters->setText(text);

  std::size_t taken = 0;
  std::size_t bytes = 0;
  int32_t cut_at = text.length();
  bool cut = false;
  for (int32_t from = characters->first(), to = characters->next(); to != icu::BreakIterator::DONE;
       from = to, to = characters->next()) {
    const std::size_t length = utf8_length(text, from, to);
    // Tested before the character is taken, so exactly 240 characters pass uncut and the 241st
    // causes the cut. With 1018 bytes taken, a 4-byte character would reach 1022 and is left out
    // whole.
    if (taken == kMaxCharacters || bytes + length > kMaxBytes) {
      cut = true;
      cut_at = from;
      break;
    }
    ++taken;
    bytes += length;
  }
  std::string out;
  icu::UnicodeString(text, 0, cut_at).toUTF8String(out);
  if (cut) out.append("\u2026");
  return out;
}

// Goes over the input once, so an ampersand it writes is not escaped again. "R&D" grows from 3 to
// 7 bytes; the reserved size is only the least needed.
std::string escape_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform::notification_bridge

// ---------------------------------------------------------------------------
// The flat interface.

using platform::notification_bridge::process_bridge;

extern "C" void zorva_notifications_initialize(ZorvaNotificationActivation activation) {
  // On Linux the thread id equals the process id in the main thread only. Any other thread prints
  // the text and aborts before the bridge is created.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) {
    const std::string line = std::string(platform::notification_bridge::kMainThreadAbortText) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::abort();
  }
  process_bridge().initialize(activation);
}

extern "C" void zorva_notifications_permission(bool request_if_undetermined, void* context,
                                               ZorvaNotificationCompletion completion) {
  process_bridge().permission(request_if_undetermined, context, completion);
}

// Read this before preparing a notification and pass it to zorva_notifications_submit; an
// invalidation in between then refuses the submission.
extern "C" std::uint64_t zorva_notifications_generation() { return process_bridge().generation(); }

extern "C" void zorva_notifications_submit(const char* identifier, const char* title, const char* body, bool sound,
                                           std::uint64_t generation, void* context,
                                           ZorvaNotificationCompletion completion) {
  process_bridge().submit(identifier, title, body, sound, generation, context, completion);
}

extern "C" void zorva_notifications_remove(const char* identifier) { process_bridge().remove(identifier); }

extern "C" void zorva_notifications_invalidate() { process_bridge().invalidate(); }
