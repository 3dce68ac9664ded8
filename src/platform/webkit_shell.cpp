#include "platform/webkit_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "platform/page_call.hpp"
#include "platform/page_origin.hpp"
#include "platform/paths.hpp"

namespace platform::shell {

namespace {

// The name of the script message handler the page posts to.
constexpr const char* kBridgeName = "zorva";
// The action a second instance activates to hand its URLs over.
constexpr const char* kOpenUrlsAction = "open-urls";
// What the page's receiver is called with (frontend/README.md).
constexpr const char* kPushScript = "return globalThis.__zorvaIpcReceive?.(kind, target, data) ?? false;";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(work)), &delete_posted);
}

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

// One window with its web view. Never freed before the shell's state, so
// signal handlers and queued work can always look at it; `closed` tells
// whether it still exists.
struct ShellWindow {
  WebKitShell::State* state = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;  // shows the embedded front end and takes calls
  // An outside-page window: its decider and destroyed callback.
  bool outside = false;
  std::function<bool(const std::string&)> decide;
  std::function<void()> destroyed;
  bool closed = false;
  bool handed_to_automation = false;
  // Counts the pages the view has shown; channels and listeners belong to one.
  std::uint64_t page = 0;
  // The address of the page the view shows: the last one committed (not the
  // address of a navigation still under way, which a page may start itself).
  std::string committed_uri;
  // The page's event subscriptions: event name to listener ids.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
};

struct WebKitShell::State {
  WebKitShell* shell = nullptr;  // null once the shell is gone (main thread)
  std::weak_ptr<State> self;
  WebKitShell::Options options;
  std::string bundle_identifier;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::atomic<std::thread::id> main_thread;

  // Main thread only.
  std::vector<std::unique_ptr<ShellWindow>> windows;
  bool setup_ran = false;
  int exit_status = 0;
  bool accessory = false;
  std::function<void(std::string)> url_listener;
  std::vector<std::string> early_url_payloads;
  std::uint64_t next_listener_id = 1;
  // Events emitted with emit_or_keep while no page listened: event name to
  // the latest payload, until a page subscribes.
  std::map<std::string, std::string, std::less<>> kept_events;
  // The windows' icon at the sizes a desktop shows, made once the first
  // page has loaded (until then windows have none); owned.
  GList* icons = nullptr;
  // Whether a page has finished loading, and the work waiting for it.
  bool first_page_loaded = false;
  std::vector<std::function<void()>> after_first_page;

  ~State() { g_list_free_full(icons, g_object_unref); }

  // Any thread: the page each open window shows, for channel sends.
  std::mutex pages_mutex;
  std::map<std::string, std::uint64_t, std::less<>> live_pages;

  ShellWindow* find(std::string_view label) {
    for (auto& w : windows) {
      if (!w->closed && w->label == label) return w.get();
    }
    return nullptr;
  }

  void set_live_page(const ShellWindow& w) {
    std::lock_guard lock(pages_mutex);
    if (w.closed) {
      live_pages.erase(w.label);
    } else {
      live_pages[w.label] = w.page;
    }
  }

  // The shell's set-up step (main thread).
  bool run_setup() { return shell->run_setup_step(); }

  bool page_is_live(std::string_view label, std::uint64_t page) {
    std::lock_guard lock(pages_mutex);
    const auto it = live_pages.find(label);
    return it != live_pages.end() && it->second == page;
  }
};

namespace {

using State = WebKitShell::State;

// Pushes one message to a page's receiver (main thread).
bool push(ShellWindow& w, std::string_view kind, std::string_view target, std::string_view data) {
  if (w.closed || !w.bridge || !valid_utf8(target) || !valid_utf8(data)) return false;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "kind", g_variant_new_take_string(g_strndup(kind.data(), kind.size())));
  g_variant_dict_insert_value(&dict, "target", g_variant_new_take_string(g_strndup(target.data(), target.size())));
  g_variant_dict_insert_value(&dict, "data", g_variant_new_take_string(g_strndup(data.data(), data.size())));
  webkit_web_view_call_async_javascript_function(w.view, kPushScript, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  return true;
}

// True when the window's page listens to `event`.
bool listens(const ShellWindow& w, std::string_view event) {
  const auto it = w.listeners.find(event);
  return it != w.listeners.end() && !it->second.empty();
}

// Emits an event to the listeners of one window, or of every window.
bool emit_on_main(State& state, std::optional<std::string_view> target, std::string_view event,
                  std::string_view payload) {
  if (!valid_utf8(event) || !valid_utf8(payload)) return false;
  for (auto& w : state.windows) {
    if (w->closed || (target && w->label != *target) || !listens(*w, event)) continue;
    push(*w, "event", event, payload);
  }
  return true;
}

// Emits an event to every window's listeners or, while no page listens to
// it, keeps it (the latest payload only) for the first page that subscribes.
void emit_or_keep_on_main(State& state, std::string event, std::string payload) {
  for (auto& w : state.windows) {
    if (!w->closed && w->bridge && listens(*w, event)) {
      emit_on_main(state, std::nullopt, event, payload);
      return;
    }
  }
  state.kept_events.insert_or_assign(std::move(event), std::move(payload));
}

// ---------------------------------------------------------------------------
// Calls from the page.

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void settle_reply(const std::shared_ptr<PendingReply>& pending, Settlement outcome, const std::string& json_text) {
  std::string envelope = outcome == Settlement::resolved ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  envelope += json_text;
  envelope += '}';
  JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

gboolean on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* w = static_cast<ShellWindow*>(user_data);
  State& state = *w->state;
  if (auto refusal = page_call::page_refusal(state.shell && !w->closed && w->bridge, w->committed_uri)) {
    webkit_script_message_reply_return_error_message(reply, std::string(*refusal).c_str());
    return TRUE;
  }
  std::optional<std::string> text;
  if (jsc_value_is_string(message)) {
    // Read with its length: a C string would end at an embedded NUL and hand
    // on only the call before it, dropping the rest without a word.
    GBytes* bytes = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    text.emplace(data ? std::string(data, size) : std::string());
    if (bytes) g_bytes_unref(bytes);
  }
  auto call = page_call::read(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, std::string(call.error()).c_str());
    return TRUE;
  }

  auto pending =
      std::shared_ptr<PendingReply>(new PendingReply{webkit_script_message_reply_ref(reply),
                                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))},
                                    [](PendingReply* p) {
                                      webkit_script_message_reply_unref(p->reply);
                                      g_object_unref(p->context);
                                      delete p;
                                    });
  // The JavaScript objects may only be touched on the main thread: the
  // reply is settled, and its last reference dropped, there.
  Resolver resolver([pending, main = state.main_thread.load()](Settlement outcome, std::string json_text) mutable {
    if (std::this_thread::get_id() == main) {
      settle_reply(pending, outcome, json_text);
      pending.reset();
      return;
    }
    post([pending = std::move(pending), outcome, json_text = std::move(json_text)]() mutable {
      settle_reply(pending, outcome, json_text);
      pending.reset();
    });
  });

  Invocation invocation;
  invocation.command = std::move(call->command);
  invocation.payload = std::move(call->args);
  invocation.window = CallingWindow{w->label};
  invocation.resolver = std::move(resolver);
  state.shell->deliver(std::move(invocation));
  return TRUE;
}

// ---------------------------------------------------------------------------
// The private scheme.

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  base::Expected<PageResponse, std::string> response = base::unexpected(std::string("no such page"));
  if (state->shell && uri && page_origin::is_embedded_uri(uri) && state->shell->config().serve_page) {
    response = state->shell->config().serve_page(path ? path : "");
  }
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  if (response->policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------
// Windows.

void give_windows_icons(State& state);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  auto* w = static_cast<ShellWindow*>(user_data);
  if (w->closed) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: the old page's channels and subscriptions end with it.
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_uri = uri ? uri : "";
    ++w->page;
    w->listeners.clear();
    w->state->set_live_page(*w);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (w->state->options.on_page_loaded) w->state->options.on_page_loaded(w->label, view);
    // The work queued for the first page (the windows' icon first) waits
    // for it: the page need not wait for that work.
    if (!w->state->first_page_loaded) {
      w->state->first_page_loaded = true;
      if (auto* shell = w->state->shell) {
        for (auto& work : std::exchange(w->state->after_first_page, {})) shell->post_to_main(std::move(work));
      }
    }
  }
}

void on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                               gpointer user_data) {
  // The page is gone with its process.
  auto* w = static_cast<ShellWindow*>(user_data);
  if (w->closed) return;
  w->committed_uri.clear();
  ++w->page;
  w->listeners.clear();
  w->state->set_live_page(*w);
}

void on_window_destroyed(GtkWidget* /*widget*/, gpointer user_data) {
  auto* w = static_cast<ShellWindow*>(user_data);
  w->closed = true;
  w->view = nullptr;
  w->window = nullptr;
  w->listeners.clear();
  w->state->set_live_page(*w);
  w->decide = nullptr;
  // Told once, and only while the shell lives: windows destroyed by the
  // shell's own end have nobody left to tell.
  if (auto destroyed = std::exchange(w->destroyed, nullptr); destroyed && w->state->shell) destroyed();
}

// Every navigation of an outside page is put to the window's decider before
// it starts (WebKitGTK asks about the main frame's and, in the same way, a
// subframe's); a page's requests for new windows are refused. Responses are
// left to WebKit.
gboolean on_outside_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer user_data) {
  auto* w = static_cast<ShellWindow*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A copy: the decider may close the window, which drops the original.
  auto decide = w->decide;
  const bool allow = uri && !w->closed && w->state->shell && decide && decide(std::string(uri));
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The page (or the automation driver) asks to close its window: it closes
// as if its user had.
void on_outside_view_close(WebKitWebView* /*view*/, gpointer user_data) {
  auto* w = static_cast<ShellWindow*>(user_data);
  if (!w->closed && w->window) gtk_widget_destroy(w->window);
}

GdkPixbuf* icon_pixbuf(const IconPixels& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // The pixels stay the caller's.
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
}

// The default icon at the sizes a desktop shows a window's icon, largest
// first. Handing a window the full artwork instead would send all of it to
// the display server, and copy it twice over on the way, for a picture
// shown at 256 pixels at most.
void give_windows_icons(State& state) {
  if (state.icons == nullptr) {
    const auto& draw = state.shell->config().window_icon;
    if (!draw) return;
    // Drawn for this only, and let go once scaled.
    const IconPixels drawn = draw();
    GdkPixbuf* full = icon_pixbuf(drawn);
    if (full == nullptr) return;
    GdkPixbuf* from = full;
    for (const int size : {256, 128, 64, 48, 32, 24, 16}) {
      // Each from the next larger one: the same picture for a fraction of
      // the work.
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(from, size, size, GDK_INTERP_BILINEAR);
      if (scaled == nullptr) break;
      state.icons = g_list_append(state.icons, scaled);
      from = scaled;
    }
    g_object_unref(full);
  }
  for (auto& w : state.windows) {
    if (!w->closed && w->window) gtk_window_set_icon_list(GTK_WINDOW(w->window), state.icons);
  }
}

// ---------------------------------------------------------------------------
// The application.

void on_activate(GApplication* /*app*/, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  if (!state->shell) return;
  if (state->setup_ran) {
    // A second windowed launch without URLs: bring the window forward.
    if (ShellWindow* main = state->find("main")) gtk_window_present(GTK_WINDOW(main->window));
    return;
  }
  state->setup_ran = true;
  // Keep the application alive through the set-up step even while it has
  // no window yet.
  g_application_hold(G_APPLICATION(state->app));
  const bool ok = state->run_setup();
  g_application_release(G_APPLICATION(state->app));
  if (!ok) {
    state->exit_status = kSetupFailedStatus;
    g_application_quit(G_APPLICATION(state->app));
    return;
  }
  // URLs handed over while the set-up step had not installed its listener.
  if (state->url_listener) {
    for (std::string& payload : std::exchange(state->early_url_payloads, {})) state->url_listener(std::move(payload));
  }
}

void on_open_urls(GSimpleAction* /*action*/, GVariant* parameter, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  if (!state->shell || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING_ARRAY)) return;
  gsize count = 0;
  const gchar** urls = g_variant_get_strv(parameter, &count);
  base::json::Writer writer;
  writer.begin_array();
  for (gsize i = 0; i < count; ++i) writer.value(std::string_view(urls[i]));
  writer.end_array();
  g_free(urls);
  std::string payload = std::move(writer).take();
  if (state->url_listener && state->setup_ran) {
    state->url_listener(std::move(payload));
  } else {
    state->early_url_payloads.push_back(std::move(payload));
  }
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession* /*session*/, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  // The driver takes over the main window; it gets no other.
  ShellWindow* main = state->find("main");
  if (!main || main->handed_to_automation || !webkit_web_view_is_controlled_by_automation(main->view)) {
    return nullptr;
  }
  main->handed_to_automation = true;
  return main->view;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  if (state->shell) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    const ShellConfig& config = state->shell->config();
    webkit_application_info_set_name(info, config.product_name.c_str());
    webkit_application_info_set_version(info, config.version_major, config.version_minor, config.version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
  }
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), state);
}

// ---------------------------------------------------------------------------
// Channels.

class PageChannelSink final : public ChannelSink {
 public:
  PageChannelSink(std::weak_ptr<State> state, std::string label, std::uint64_t page, std::uint64_t id)
      : state_(std::move(state)), label_(std::move(label)), page_(page), id_(std::to_string(id)) {}

  bool send(std::string json_text) override {
    auto state = state_.lock();
    if (!state || !state->page_is_live(label_, page_) || !valid_utf8(json_text)) return false;
    auto deliver = [weak = state_, label = label_, page = page_, id = id_, text = std::move(json_text)] {
      auto s = weak.lock();
      if (!s || !s->shell) return;
      ShellWindow* w = s->find(label);
      if (w && w->page == page) push(*w, "channel", id, text);
    };
    if (std::this_thread::get_id() == state->main_thread.load()) {
      deliver();
    } else {
      post(std::move(deliver));
    }
    return true;
  }

 private:
  std::weak_ptr<State> state_;
  std::string label_;
  std::uint64_t page_;
  std::string id_;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
  auto* done = static_cast<DialogDone*>(user_data);
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.kind = DialogAnswer::Kind::chosen;
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      if (gchar* path = g_file_get_path(file)) {
        answer.path = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  } else if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    answer.kind = DialogAnswer::Kind::cancelled;
  }
  (*done)(std::move(answer));
  delete done;
  g_object_unref(dialog);
}

}  // namespace

// ---------------------------------------------------------------------------

base::Expected<std::unique_ptr<WebKitShell>, std::string> WebKitShell::create(ShellParts parts, Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return base::unexpected(std::string("cannot open the display"));
  if (!g_application_id_is_valid(parts.config.bundle_identifier.c_str())) {
    return base::unexpected(std::string("invalid application identifier"));
  }
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->bundle_identifier = parts.config.bundle_identifier;
  state->main_thread.store(std::this_thread::get_id());

  const GApplicationFlags flags = state->options.callback_only ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  state->app = gtk_application_new(state->bundle_identifier.c_str(), flags);
  if (!state->app) return base::unexpected(std::string("cannot create the application"));
  g_signal_connect(state->app, "activate", G_CALLBACK(on_activate), state.get());
  GSimpleAction* open_urls = g_simple_action_new(kOpenUrlsAction, G_VARIANT_TYPE_STRING_ARRAY);
  g_signal_connect(open_urls, "activate", G_CALLBACK(on_open_urls), state.get());
  g_action_map_add_action(G_ACTION_MAP(state->app), G_ACTION(open_urls));
  g_object_unref(open_urls);

  state->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(state->context, std::string(page_origin::kScheme).c_str(), &serve_asset,
                                         state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_origin::kScheme).c_str());
  if (state->options.allow_automation) {
    webkit_web_context_set_automation_allowed(state->context, TRUE);
    g_signal_connect(state->context, "automation-started", G_CALLBACK(on_automation_started), state.get());
  }

  std::unique_ptr<WebKitShell> shell(new WebKitShell(std::move(parts), state));
  state->shell = shell.get();
  state->self = state;
  shell->after_first_page([weak = std::weak_ptr<State>(state)] {
    if (auto locked = weak.lock()) give_windows_icons(*locked);
  });
  return shell;
}

WebKitShell::WebKitShell(ShellParts parts, std::shared_ptr<State> state)
    : Shell(std::move(parts)), state_(std::move(state)) {}

WebKitShell::~WebKitShell() {
  stop_runtime();
  state_->shell = nullptr;
  for (auto& w : state_->windows) {
    if (!w->closed && w->window) gtk_widget_destroy(w->window);
  }
  if (state_->context) g_object_unref(state_->context);
  if (state_->app) g_object_unref(state_->app);
  state_->context = nullptr;
  state_->app = nullptr;
}

int WebKitShell::run() {
  State& state = *state_;
  state.main_thread.store(std::this_thread::get_id());
  GApplication* app = G_APPLICATION(state.app);
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    std::string line = "Tamsel Zorva could not register with the session: ";
    line += error ? error->message : "unknown error";
    line += '\n';
    log(line);
    if (error) g_error_free(error);
    return 1;
  }
  if (g_application_get_is_remote(app)) {
    // Another windowed instance runs: hand the URLs over (or bring it
    // forward) and end.
    if (!state.options.launch_urls.empty()) {
      std::vector<const gchar*> urls;
      for (const std::string& u : state.options.launch_urls) urls.push_back(u.c_str());
      urls.push_back(nullptr);
      g_action_group_activate_action(G_ACTION_GROUP(app), kOpenUrlsAction,
                                     g_variant_new_strv(urls.data(), static_cast<gssize>(urls.size() - 1)));
    } else {
      g_application_activate(app);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return 0;
  }
  const int status = g_application_run(app, 0, nullptr);
  return state.exit_status != 0 ? state.exit_status : status;
}

void WebKitShell::after_first_page(std::function<void()> work) {
  if (state_->first_page_loaded) {
    post_to_main(std::move(work));
  } else {
    state_->after_first_page.push_back(std::move(work));
  }
}

void WebKitShell::post_to_main(std::function<void()> work) {
  post([weak = std::weak_ptr<State>(state_), work = std::move(work)] {
    auto state = weak.lock();
    if (state && state->shell) work();
  });
}

bool WebKitShell::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread.load(); }

namespace {

struct WindowLook {
  std::string title;
  unsigned width = 0;
  unsigned height = 0;
  bool center = false;
};

// Builds the view and window of `w`, shows them and starts loading `uri`.
base::Expected<void, std::string> show_window(State& state, std::unique_ptr<ShellWindow> w, const std::string& uri,
                                              const WindowLook& look) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (w->bridge) {
    g_signal_connect(content, "script-message-with-reply-received::zorva", G_CALLBACK(on_bridge_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);
  }
  // The driver may take the application's own pages and outside pages, and
  // only when the process was started for it.
  const bool automation = state.options.allow_automation && (w->bridge || w->outside);
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager", content,
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (!view_widget) return base::unexpected("cannot create the web view of window " + w->label);
  w->view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* window = gtk_application_window_new(state.app);
  if (!window) {
    g_object_ref_sink(view_widget);
    g_object_unref(view_widget);
    return base::unexpected("cannot create window " + w->label);
  }
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
  if (look.width > 0 && look.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(look.width), static_cast<gint>(look.height));
  }
  if (look.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A window made once the icon is ready gets it at once; earlier ones get
  // it with the first page.
  if (state.icons != nullptr) gtk_window_set_icon_list(GTK_WINDOW(window), state.icons);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  if (w->outside) {
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_outside_decide_policy), w.get());
    g_signal_connect(view_widget, "close", G_CALLBACK(on_outside_view_close), w.get());
  }
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), w.get());

  ShellWindow& shown = *w;
  state.windows.push_back(std::move(w));
  state.set_live_page(shown);
  webkit_web_view_load_uri(shown.view, uri.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

}  // namespace

void WebKitShell::serve_until(std::future<void>& finished) {
  // Calls of the application's commands that arrive meanwhile wait for
  // the end of the set-up step (Shell::deliver).
  while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, TRUE);
  }
}

void WebKitShell::wake_main_loop() { g_main_context_wakeup(nullptr); }

base::Expected<void, std::string> WebKitShell::create_window(const WindowConfig& config) {
  State& state = *state_;
  if (state.find(config.label)) return base::unexpected("a window labelled " + config.label + " already exists");
  auto w = std::make_unique<ShellWindow>();
  w->state = &state;
  w->label = config.label;
  // A page of the embedded front end is named relative to it; only such a
  // window gets the command bridge.
  const bool embedded = config.url.find("://") == std::string::npos && !config.url.starts_with("data:") &&
                        !config.url.starts_with("about:");
  w->bridge = embedded;
  const std::string uri = embedded ? page_origin::page_uri(config.url) : config.url;
  return show_window(state, std::move(w), uri, WindowLook{config.title, config.width, config.height, config.center});
}

base::Expected<void, std::string> WebKitShell::open_outside_window(OutsideWindowConfig config) {
  State& state = *state_;
  if (state.find(config.label)) return base::unexpected("a window labelled " + config.label + " already exists");
  auto w = std::make_unique<ShellWindow>();
  w->state = &state;
  w->label = config.label;
  w->outside = true;
  w->decide = std::move(config.decide);
  w->destroyed = std::move(config.destroyed);
  return show_window(state, std::move(w), config.url, WindowLook{config.title, config.width, config.height, false});
}

bool WebKitShell::has_window(std::string_view label) { return state_->find(label) != nullptr; }

bool WebKitShell::focus_window(std::string_view label) {
  ShellWindow* w = state_->find(label);
  if (!w || !w->window) return false;
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool WebKitShell::close_window(std::string_view label) {
  ShellWindow* w = state_->find(label);
  if (!w || !w->window) return false;
  gtk_window_close(GTK_WINDOW(w->window));
  return true;
}

void WebKitShell::use_accessory_activation_policy() {
  // A process without windows shows nothing in the desktop's task bar or
  // menus on Linux; there is no policy to switch.
  state_->accessory = true;
}

bool WebKitShell::emit(std::string_view event, std::string payload_json) {
  if (!valid_utf8(event) || !valid_utf8(payload_json)) return false;
  if (on_main_thread()) return emit_on_main(*state_, std::nullopt, event, payload_json);
  post_to_main([state = state_, event = std::string(event), payload = std::move(payload_json)] {
    emit_on_main(*state, std::nullopt, event, payload);
  });
  return true;
}

bool WebKitShell::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
  if (!valid_utf8(event) || !valid_utf8(payload_json)) return false;
  if (on_main_thread()) return emit_on_main(*state_, window_label, event, payload_json);
  post_to_main([state = state_, label = std::string(window_label), event = std::string(event),
                payload = std::move(payload_json)] { emit_on_main(*state, label, event, payload); });
  return true;
}

bool WebKitShell::emit_or_keep(std::string_view event, std::string payload_json) {
  if (!valid_utf8(event) || !valid_utf8(payload_json)) return false;
  if (on_main_thread()) {
    emit_or_keep_on_main(*state_, std::string(event), std::move(payload_json));
    return true;
  }
  post_to_main([state = state_, event = std::string(event), payload = std::move(payload_json)]() mutable {
    emit_or_keep_on_main(*state, std::move(event), std::move(payload));
  });
  return true;
}

base::Expected<Channel, std::string> WebKitShell::channel_for(const CallingWindow& window,
                                                              const nlohmann::json& value) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return base::unexpected(base::json::invalid_type(value, "a channel id"));
  }
  std::uint64_t page = 0;
  {
    std::lock_guard lock(state_->pages_mutex);
    const auto it = state_->live_pages.find(window.label);
    if (it == state_->live_pages.end()) return base::unexpected(std::string("the calling window is gone"));
    page = it->second;
  }
  return Channel(std::make_shared<PageChannelSink>(state_, window.label, page, value.get<std::uint64_t>()));
}

std::vector<std::string> WebKitShell::launch_urls() { return state_->options.launch_urls; }

void WebKitShell::listen_for_urls(std::function<void(std::string payload_json)> listener) {
  state_->url_listener = std::move(listener);
}

namespace {

void open_chooser(const std::shared_ptr<State>& state, GtkFileChooserAction action, DialogDone done) {
  GtkWindow* parent = nullptr;
  if (ShellWindow* main = state->find("main")) parent = GTK_WINDOW(main->window);
  const char* title = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a folder" : "Choose a file";
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent, action, "_Open", "_Cancel");
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), new DialogDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void WebKitShell::pick_folder(DialogDone done) {
  post_to_main([state = state_, done = std::move(done)]() mutable {
    open_chooser(state, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(done));
  });
}

void WebKitShell::pick_file(DialogDone done) {
  post_to_main([state = state_, done = std::move(done)]() mutable {
    open_chooser(state, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
  });
}

base::Expected<std::filesystem::path, std::string> WebKitShell::app_data_dir() {
  if (auto dir = platform::paths::data_dir()) return *dir;
  return base::unexpected(std::string("unknown path: the application data folder cannot be resolved"));
}

base::Expected<std::filesystem::path, std::string> WebKitShell::app_log_dir() {
  if (auto dir = platform::paths::log_dir()) return *dir;
  return base::unexpected(std::string("unknown path: the application log folder cannot be resolved"));
}

base::Expected<std::filesystem::path, std::string> WebKitShell::resource_dir() {
  // Installed resources live in "share/tamsel-zorva" beside the folder of
  // the executable ("bin").
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path dir = exe.parent_path().parent_path() / "share" / "tamsel-zorva";
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return base::unexpected(std::string("unknown path: the resource folder cannot be resolved"));
}

}  // namespace platform::shell

// ---------------------------------------------------------------------------
// Shell commands of the page.

namespace platform::shell {

namespace {

nlohmann::json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
nlohmann::json point_json(int x, int y) { return {{"x", x}, {"y", y}}; }

nlohmann::json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
          {"position", point_json(geometry.x, geometry.y)},
          {"size", size_json(geometry.width, geometry.height)},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

GdkDevice* pointer_device(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

bool has_state(GtkWidget* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

std::string theme_of(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark;
  if (theme) {
    const std::string_view name(theme);
    dark = dark || name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("-Dark");
    g_free(theme);
  }
  return dark ? "dark" : "light";
}

}  // namespace

std::uint64_t WebKitShell::add_listener(const CallingWindow& window, std::string_view event) {
  const std::uint64_t id = state_->next_listener_id++;
  ShellWindow* w = state_->find(window.label);
  if (!w) return id;
  w->listeners[std::string(event)].insert(id);
  // A kept event goes to this subscriber. The page takes up its handler
  // only once it has the answer to this call, so the event is queued behind
  // that answer; should the page have moved on by then, it is kept again
  // (unless a newer one has come meanwhile).
  if (auto kept = state_->kept_events.find(event); kept != state_->kept_events.end()) {
    post([weak = std::weak_ptr<State>(state_), label = window.label, page = w->page, event = kept->first,
          payload = std::move(kept->second)]() mutable {
      auto state = weak.lock();
      if (!state || !state->shell) return;
      ShellWindow* target = state->find(label);
      if (target && target->page == page && listens(*target, event)) {
        push(*target, "event", event, payload);
      } else {
        state->kept_events.try_emplace(std::move(event), std::move(payload));
      }
    });
    state_->kept_events.erase(kept);
  }
  return id;
}

void WebKitShell::remove_listener(const CallingWindow& window, std::string_view event, std::uint64_t id) {
  ShellWindow* w = state_->find(window.label);
  if (!w) return;
  const auto it = w->listeners.find(event);
  if (it == w->listeners.end()) return;
  it->second.erase(id);
  if (it->second.empty()) w->listeners.erase(it);
}

std::shared_ptr<void> WebKitShell::hold() {
  auto hold_once = [weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock(); s && s->app) g_application_hold(G_APPLICATION(s->app));
  };
  if (on_main_thread()) {
    hold_once();
  } else {
    post(hold_once);
  }
  // The release is always queued, so that it never runs inside the caller's
  // own work on the main thread.
  return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<State>(state_)](void*) {
    post([weak] {
      if (auto s = weak.lock(); s && s->app) g_application_release(G_APPLICATION(s->app));
    });
  });
}

std::optional<base::Expected<nlohmann::json, std::string>> WebKitShell::window_command(const CallingWindow& window,
                                                                                       std::string_view area,
                                                                                       std::string_view command,
                                                                                       const nlohmann::json& args) {
  using Result = base::Expected<nlohmann::json, std::string>;
  ShellWindow* w = state_->find(window.label);
  if (!w) return Result(base::unexpected(std::string("the calling window is gone")));
  GtkWindow* gtk_window = GTK_WINDOW(w->window);
  GtkWidget* view = GTK_WIDGET(w->view);

  auto all_labels = [&] {
    nlohmann::json labels = nlohmann::json::array();
    for (auto& other : state_->windows) {
      if (!other->closed) labels.push_back(other->label);
    }
    return labels;
  };
  auto view_size = [&] {
    return size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  };
  auto view_position = [&] {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(view)) gdk_window_get_origin(gdk, &x, &y);
    return point_json(x, y);
  };

  if (area == "webview") {
    if (command == "get_all_webviews") return Result(all_labels());
    if (command == "webview_size") return Result(view_size());
    if (command == "webview_position") return Result(view_position());
    return std::nullopt;
  }

  if (command == "title") {
    const char* title = gtk_window_get_title(gtk_window);
    return Result(nlohmann::json(title ? title : ""));
  }
  if (command == "inner_size") return Result(view_size());
  if (command == "inner_position") return Result(view_position());
  if (command == "outer_size" || command == "outer_position") {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_get_frame_extents(gdk, &frame);
    return Result(command == "outer_size" ? size_json(frame.width, frame.height) : point_json(frame.x, frame.y));
  }
  if (command == "is_maximized") return Result(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
  if (command == "is_minimized") return Result(has_state(w->window, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "is_fullscreen") return Result(has_state(w->window, GDK_WINDOW_STATE_FULLSCREEN));
  if (command == "is_always_on_top") return Result(has_state(w->window, GDK_WINDOW_STATE_ABOVE));
  if (command == "is_focused") return Result(static_cast<bool>(gtk_window_is_active(gtk_window)));
  if (command == "is_visible") return Result(static_cast<bool>(gtk_widget_is_visible(w->window)));
  if (command == "is_enabled") return Result(static_cast<bool>(gtk_widget_is_sensitive(w->window)));
  if (command == "is_decorated") return Result(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
  if (command == "is_resizable" || command == "is_maximizable") {
    return Result(static_cast<bool>(gtk_window_get_resizable(gtk_window)));
  }
  if (command == "is_minimizable") return Result(true);
  if (command == "is_closable") return Result(static_cast<bool>(gtk_window_get_deletable(gtk_window)));
  if (command == "scale_factor") return Result(gtk_widget_get_scale_factor(w->window));
  if (command == "theme") return Result(theme_of(w->window));
  if (command == "get_all_windows") return Result(all_labels());
  if (command == "cursor_position") {
    int x = 0, y = 0;
    if (GdkDevice* pointer = pointer_device(w->window)) gdk_device_get_position(pointer, nullptr, &x, &y);
    return Result(point_json(x, y));
  }
  GdkDisplay* display = gtk_widget_get_display(w->window);
  if (command == "current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return Result(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
  }
  if (command == "primary_monitor") return Result(monitor_json(gdk_display_get_primary_monitor(display)));
  if (command == "available_monitors") {
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return Result(std::move(monitors));
  }
  if (command == "monitor_from_point") {
    auto x = base::json::read_arg<double>(args, "plugin:window|monitor_from_point", "x");
    if (!x) return Result(base::unexpected(x.error()));
    auto y = base::json::read_arg<double>(args, "plugin:window|monitor_from_point", "y");
    if (!y) return Result(base::unexpected(y.error()));
    // The monitor whose area holds the point; none when it is off every one.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      if (*x >= g.x && *x < g.x + g.width && *y >= g.y && *y < g.y + g.height) return Result(monitor_json(monitor));
    }
    return Result(nlohmann::json(nullptr));
  }
  if (command == "start_dragging") {
    // Called while the page's mouse button is down: move the window with
    // the pointer from where it is now.
    int x = 0, y = 0;
    if (GdkDevice* pointer = pointer_device(w->window)) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk_window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return Result(nlohmann::json(nullptr));
  }
  if (command == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(gtk_window)) {
      if (gtk_window_is_maximized(gtk_window)) {
        gtk_window_unmaximize(gtk_window);
      } else {
        gtk_window_maximize(gtk_window);
      }
    }
    return Result(nlohmann::json(nullptr));
  }
  return std::nullopt;
}

}  // namespace platform::shell
