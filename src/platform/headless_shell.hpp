#pragma once
// A shell without windows or web views, for tests, benchmarks and the test
// harness: the thread that calls run() is the main thread and runs a plain
// work queue; calls come from call(); events and channel messages go to the
// callbacks of its options; dialogs answer from a scripted queue.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace platform::shell {

class HeadlessShell final : public Shell {
 public:
  struct Options {
    // Folder overrides; a folder without override comes from the platform's
    // per-user folders (platform/paths.hpp) when `platform_paths` is set and
    // is unresolvable otherwise.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::filesystem::path> resource_dir;
    bool platform_paths = true;

    // What the deep-link facility reports as launch URLs.
    std::vector<std::string> launch_urls;
    // When set, window creation fails with this text.
    std::optional<std::string> window_error;

    // Pushes to the page; called from any thread. `target` is the window
    // label of an event sent to one window, none for an event to all.
    std::function<void(std::optional<std::string_view> target, std::string_view event, std::string_view payload_json)>
        on_event;
    std::function<void(std::uint64_t channel, std::string_view message_json)> on_channel;
    // Called on the main thread once the set-up step has succeeded, before
    // any call is delivered.
    std::function<void(HeadlessShell&)> on_ready;
    // Outside-page windows (main thread): one opened, and one focused or
    // closed (`change` "focused" or "closed", called after the window is
    // gone and before its destroyed callback runs).
    std::function<void(const OutsideWindowConfig& window)> on_outside_window_opened;
    std::function<void(std::string_view label, std::string_view change)> on_outside_window_change;
    // Called (on the dialog's thread) when a dialog opens on a held answer
    // and stays open.
    std::function<void()> on_dialog_held;
    // End the event loop as soon as no work is queued (after set-up), instead
    // of waiting for quit(). Either way the loop runs on while a hold lives.
    bool quit_when_idle = false;
  };

  HeadlessShell(ShellParts parts, Options options);
  ~HeadlessShell() override;

  int run() override;
  void post_to_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  // While a token lives, neither quit() nor an idle queue ends the loop; it
  // ends once the last token is dropped (on any thread) and the work queued
  // by then has run.
  std::shared_ptr<void> hold() override;

  base::Expected<void, std::string> create_window(const WindowConfig& config) override;
  void use_accessory_activation_policy() override;

  bool emit(std::string_view event, std::string payload_json) override;
  bool emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;

  // A channel is named by a non-negative integer.
  base::Expected<Channel, std::string> channel_for(const CallingWindow& window, const nlohmann::json& value) override;

  std::vector<std::string> launch_urls() override;
  void listen_for_urls(std::function<void(std::string payload_json)> listener) override;

  // Answers from the scripted queue, the user cancelling when it is empty.
  // `done` runs before these return.
  void pick_folder(DialogDone done) override;
  void pick_file(DialogDone done) override;

  base::Expected<std::filesystem::path, std::string> app_data_dir() override;
  base::Expected<std::filesystem::path, std::string> app_log_dir() override;
  base::Expected<std::filesystem::path, std::string> resource_dir() override;

  // Outside-page windows are kept as their configuration; nothing is shown.
  base::Expected<void, std::string> open_outside_window(OutsideWindowConfig config) override;
  bool has_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  // A navigation of the outside window's page to `url` (main thread): the
  // window's decider's answer, none when no outside window has the label.
  std::optional<bool> navigate(std::string_view label, const std::string& url);

  // Delivers a call on the main thread (callable from any thread).
  void call(Invocation invocation);
  // Ends the event loop once the work queued before it has run (any thread).
  void quit();
  // Announces URLs opened while the application runs (`payload_json`, a
  // JSON array of URL texts) to the listener of listen_for_urls, as the
  // deep-link facility does: at once on the main thread, queued to it from
  // any other.
  void open_urls(std::string payload_json);
  // Adds the answer of the next dialog. While a dialog is held open, or a
  // held answer is queued, the answer releases the oldest of them instead.
  void queue_dialog_answer(DialogAnswer answer);
  // The next dialog stays open until a later answer releases it.
  void queue_dialog_hold();
  // Ends every held dialog, open or queued, with `answer`.
  void release_held_dialogs(const DialogAnswer& answer);

  // Labels of the windows created, in order, and whether the accessory
  // activation policy was chosen.
  std::vector<std::string> windows() const;
  bool accessory_policy() const;

 private:
  Options options_;
  std::atomic<std::thread::id> main_thread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::size_t holds_ = 0;
  // Reset once the runtime has stopped: a token dropped later finds no shell.
  std::shared_ptr<HeadlessShell*> alive_ = std::make_shared<HeadlessShell*>(this);
  std::vector<std::string> windows_;
  std::vector<OutsideWindowConfig> outside_windows_;
  bool accessory_ = false;
  // A queued answer; none: held until released.
  std::deque<std::optional<DialogAnswer>> dialog_answers_;
  std::deque<DialogDone> held_dialogs_;
  std::function<void(std::string)> url_listener_;
};

}  // namespace platform::shell
