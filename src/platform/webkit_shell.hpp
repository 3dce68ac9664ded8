#pragma once
// The desktop shell on GTK 3 and WebKitGTK.
//
// - The application is a GtkApplication named after the bundle identifier.
//   A windowed launch is single-instance over the session bus: a second
//   windowed launch hands its URLs to the running instance (which routes them
//   as URLs opened later) or, without URLs, brings its window to the front,
//   and exits. A callback-only launch is a separate, windowless process that
//   ends once nothing holds it (see hold()).
// - The embedded front end is served from a private scheme
//   (platform/page_origin.hpp), each response as the shell's configuration
//   serves it, a page's policy as a response header.
// - Pages of that origin reach the native side through a script message
//   handler with reply named "zorva", registered only on views that show
//   the embedded front end; a call is accepted only while the page the
//   calling view has committed is of that origin. Events and channel
//   messages go to the page through the page's own receiver
//   (frontend/README.md), always on the main thread.
// - Automation (WebKitWebDriver) is allowed only when the process is started
//   for it (Options::allow_automation, the command-line flag "--automation"
//   of the application); never by default.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace platform::shell {

class WebKitShell final : public Shell {
 public:
  struct Options {
    // The URLs that launched the application (app::deep_link::launch_urls_from_args).
    std::vector<std::string> launch_urls;
    // A separate, windowless process: not single-instance.
    bool callback_only = false;
    // Lets WebKitWebDriver drive the application (tests only).
    bool allow_automation = false;
    // Called on the main thread each time a window's page has finished
    // loading (benchmarks and tests).
    std::function<void(std::string_view label, WebKitWebView* view)> on_page_loaded;
  };

  // Builds the shell: connects to the display and prepares the application,
  // its web context and the private scheme. The failure text says why (no
  // display, for one); nothing is shown to the user.
  static base::Expected<std::unique_ptr<WebKitShell>, std::string> create(ShellParts parts, Options options);

  ~WebKitShell() override;

  int run() override;
  void post_to_main(std::function<void()> work) override;
  bool on_main_thread() const override;

  base::Expected<void, std::string> create_window(const WindowConfig& config) override;
  // An outside page's window has no script message handler; the driver may
  // take it only under automation.
  base::Expected<void, std::string> open_outside_window(OutsideWindowConfig config) override;
  bool has_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  void use_accessory_activation_policy() override;

  bool emit(std::string_view event, std::string payload_json) override;
  bool emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;
  bool emit_or_keep(std::string_view event, std::string payload_json) override;

  // A channel is named by a non-negative integer that the page chose; it
  // stays usable as long as the page that made the call is shown.
  base::Expected<Channel, std::string> channel_for(const CallingWindow& window, const nlohmann::json& value) override;

  std::vector<std::string> launch_urls() override;
  void listen_for_urls(std::function<void(std::string payload_json)> listener) override;

  void pick_folder(DialogDone done) override;
  void pick_file(DialogDone done) override;

  base::Expected<std::filesystem::path, std::string> app_data_dir() override;
  base::Expected<std::filesystem::path, std::string> app_log_dir() override;
  base::Expected<std::filesystem::path, std::string> resource_dir() override;

  // The page's event subscriptions: events go only to the pages that
  // listen to them, and a page's subscriptions end with it.
  std::uint64_t add_listener(const CallingWindow& window, std::string_view event) override;
  void remove_listener(const CallingWindow& window, std::string_view event, std::uint64_t id) override;

  std::optional<base::Expected<nlohmann::json, std::string>> window_command(const CallingWindow& window,
                                                                            std::string_view area,
                                                                            std::string_view command,
                                                                            const nlohmann::json& args) override;

  // Holds the application open; released when the last copy of the token
  // is dropped (from any thread).
  std::shared_ptr<void> hold() override;
  void after_first_page(std::function<void()> work) override;

  struct State;

 protected:
  // The event loop turns while set-up work runs aside: the window's page
  // loads meanwhile.
  void serve_until(std::future<void>& finished) override;
  void wake_main_loop() override;

 private:
  WebKitShell(ShellParts parts, std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::shell
