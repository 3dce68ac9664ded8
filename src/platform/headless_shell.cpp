/*
 * Runs the application's shell with nothing on screen: windows are entries in lists, while events,
 * channel messages and window changes go to callbacks from the options. Work for the main thread
 * passes through one queue, which run() drains until a quit or idleness ends it, unless a hold
 * keeps it waiting. Dialogs are answered from a script of queued answers and holds. One mutex
 * guards the queue, the hold count, the window lists, the URL listener and the script; callbacks
 * run after it is released, so they may call back into the shell.
 */
#include "platform/headless_shell.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "platform/paths.hpp"

namespace platform::shell {

namespace {

// A channel whose messages go to a callback under the channel's id. The callback runs with this
// channel's mutex held, so it must not send on the same channel from within itself: the mutex is
// not recursive.
class CallbackChannel final : public ChannelSink {
 public:
  CallbackChannel(std::uint64_t id, std::function<void(std::uint64_t, std::string_view)> deliver)
      : id_(id), deliver_(std::move(deliver)) {}

  bool send(std::string json_text) override {
    // One sender at a time, so messages of one channel keep their order.
    std::lock_guard lock(mutex_);
    // Without a callback the message is dropped and the sender told so.
    if (!deliver_) return false;
    deliver_(id_, json_text);
    return true;
  }

 private:
  std::uint64_t id_;
  std::function<void(std::uint64_t, std::string_view)> deliver_;
  std::mutex mutex_;
};

// An explicit folder wins, then the platform's own if allowed. With platform_paths false the
// platform is not even asked, so a run without overrides fails here instead of touching the user's
// real folders.
base::Expected<std::filesystem::path, std::string> folder(const std::optional<std::filesystem::path>& override_path,
                                                          bool platform_paths,
                                                          std::optional<std::filesystem::path> (*platform_folder)(),
                                                          std::string_view what) {
  if (override_path) return *override_path;
  if (platform_paths) {
    if (auto found = platform_folder()) return *found;
  }
  return base::unexpected("unknown path: the " + std::string(what) + " cannot be resolved");
}

// Fills the function parameter of folder() where no platform lookup exists.
std::optional<std::filesystem::path> no_folder() { return std::nullopt; }

}  // namespace

HeadlessShell::HeadlessShell(ShellParts parts, Options options)
    : Shell(std::move(parts)), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

// The runtime is stopped here because the base destructor runs only after this class's queue and
// mutex are gone. Resetting alive_ then turns the release of any remaining hold into a no-op.
HeadlessShell::~HeadlessShell() {
  stop_runtime();
  alive_.reset();
}

int HeadlessShell::run() {
  // The thread that runs the loop counts as the main one, even if another thread constructed the
  // shell.
  main_thread_.store(std::this_thread::get_id());
  if (!run_setup_step()) return kSetupFailedStatus;
  if (options_.on_ready) options_.on_ready(*this);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // A hold outweighs both reasons to end: with quit_when_idle and one hold, an empty queue
      // keeps waiting until the release brings holds_ to 0 and wakes the loop.
      const auto may_end = [&] { return (stop_ || options_.quit_when_idle) && holds_ == 0; };
      cv_.wait(lock, [&] { return !queue_.empty() || may_end(); });
      if (queue_.empty()) break;  // stopped or idle, and nothing holds the loop
      // Taken out under the lock but run without it, so that the job can post more work.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    std::lock_guard lock(mutex_);
    // Work queued behind a quit is left unrun: of A, quit, B only A runs when nothing is held. A
    // hold captured by the job itself still counts here, since the job is destroyed after this
    // lock is released; the next wait sees the lower count.
    if (stop_ && holds_ == 0) break;
  }
  return 0;
}

std::shared_ptr<void> HeadlessShell::hold() {
  {
    std::lock_guard lock(mutex_);
    ++holds_;
  }
  // A shared pointer runs its deleter even for a null pointer, so the result tests as empty yet
  // still counts. Copies share one hold, given back when the last of them goes.
  return std::shared_ptr<void>(nullptr, [alive = std::weak_ptr<HeadlessShell*>(alive_)](void*) {
    const auto self = alive.lock();
    if (!self) return;
    HeadlessShell& shell = **self;
    // Notified under the lock, as in post_to_main: once the loop may end,
    // the shell may go away.
    std::lock_guard lock(shell.mutex_);
    if (shell.holds_ > 0) --shell.holds_;
    shell.cv_.notify_one();
  });
}

void HeadlessShell::post_to_main(std::function<void()> work) {
  // Notified under the lock: once the loop has seen the work it may end and
  // the shell may go away, so the poster must be done with it by then.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  cv_.notify_one();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

void HeadlessShell::call(Invocation invocation) {
  // std::function takes only copyable callables, so the invocation travels behind a shared pointer
  // and is moved out when it is delivered.
  post_to_main(
      [this, inv = std::make_shared<Invocation>(std::move(invocation))]() mutable { deliver(std::move(*inv)); });
}

void HeadlessShell::quit() {
  // Stopping is itself queued, so work posted earlier still runs first.
  post_to_main([this] {
    std::lock_guard lock(mutex_);
    stop_ = true;
  });
}

base::Expected<void, std::string> HeadlessShell::create_window(const WindowConfig& config) {
  if (options_.window_error) return base::unexpected(*options_.window_error);
  std::lock_guard lock(mutex_);
  windows_.push_back(config.label);
  return {};
}

base::Expected<void, std::string> HeadlessShell::open_outside_window(OutsideWindowConfig config) {
  // Checked before the lock below is taken, because has_window() locks the same mutex.
  if (has_window(config.label)) return base::unexpected("a window labelled " + config.label + " already exists");
  {
    std::lock_guard lock(mutex_);
    outside_windows_.push_back(config);
  }
  if (options_.on_outside_window_opened) options_.on_outside_window_opened(config);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w == label) return true;
  }
  for (const auto& w : outside_windows_) {
    if (w.label == label) return true;
  }
  return false;
}

bool HeadlessShell::focus_window(std::string_view label) {
  if (!has_window(label)) return false;
  // has_window() also finds configured windows, so focusing one of those is reported here too.
  if (options_.on_outside_window_change) options_.on_outside_window_change(label, "focused");
  return true;
}

bool HeadlessShell::close_window(std::string_view label) {
  // Only outside windows close here; the configured ones last as long as
  // the run.
  std::optional<OutsideWindowConfig> closed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = outside_windows_.begin(); it != outside_windows_.end(); ++it) {
      if (it->label == label) {
        // Moved out and erased under the lock, so the callbacks below already find the label free.
        closed.emplace(std::move(*it));
        outside_windows_.erase(it);
        break;
      }
    }
  }
  if (!closed) return false;
  if (options_.on_outside_window_change) options_.on_outside_window_change(closed->label, "closed");
  if (closed->destroyed) closed->destroyed();
  return true;
}

// None when no outside window has the label, which includes configured windows; a window without a
// decider refuses every address.
std::optional<bool> HeadlessShell::navigate(std::string_view label, const std::string& url) {
  std::function<bool(const std::string&)> decide;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(outside_windows_.begin(), outside_windows_.end(),
                           [&](const OutsideWindowConfig& w) { return w.label == label; });
    if (it == outside_windows_.end()) return std::nullopt;
    decide = it->decide;
  }
  // Called without the lock: a decider may post work to the main thread.
  return decide ? decide(url) : false;
}

void HeadlessShell::use_accessory_activation_policy() {
  std::lock_guard lock(mutex_);
  accessory_ = true;
}

bool HeadlessShell::emit(std::string_view event, std::string payload_json) {
  // No label stands for an event sent to no window in particular.
  if (options_.on_event) options_.on_event(std::nullopt, event, payload_json);
  return true;
}

bool HeadlessShell::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
  // The label is passed on without a check that such a window exists.
  if (options_.on_event) options_.on_event(window_label, event, payload_json);
  return true;
}

base::Expected<Channel, std::string> HeadlessShell::channel_for(const CallingWindow& /*window*/,
                                                                const nlohmann::json& value) {
  std::uint64_t id = 0;
  // A parsed 7 is stored as unsigned, but one built from a signed int is not and takes the second
  // branch. Negative numbers, fractions and 7.0 are refused.
  if (value.is_number_unsigned()) {
    id = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return base::unexpected(base::json::invalid_type(value, "a channel id"));
  }
  std::function<void(std::uint64_t, std::string_view)> deliver;
  if (options_.on_channel) deliver = options_.on_channel;
  return Channel(std::make_shared<CallbackChannel>(id, std::move(deliver)));
}

std::vector<std::string> HeadlessShell::launch_urls() { return options_.launch_urls; }

void HeadlessShell::listen_for_urls(std::function<void(std::string payload_json)> listener) {
  std::lock_guard lock(mutex_);
  url_listener_ = std::move(listener);
}

void HeadlessShell::open_urls(std::string payload_json) {
  auto announce = [this, payload = std::move(payload_json)]() mutable {
    std::function<void(std::string)> listener;
    {
      std::lock_guard lock(mutex_);
      // Looked up when the announcement runs, so a listener set after posting still gets the
      // payload; with none set it is dropped.
      listener = url_listener_;
    }
    if (listener) listener(std::move(payload));
  };
  // On the main thread the listener is called at once, ahead of work already queued.
  if (on_main_thread()) {
    announce();
  } else {
    post_to_main(std::move(announce));
  }
}

void HeadlessShell::pick_folder(DialogDone done) {
  // The answer when the script is empty.
  DialogAnswer answer{DialogAnswer::Kind::cancelled, std::nullopt};
  {
    std::lock_guard lock(mutex_);
    if (!dialog_answers_.empty()) {
      std::optional<DialogAnswer> next = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      // An empty entry is a scripted hold: the dialog stays open until an answer is queued or the
      // held dialogs are released.
      if (!next) {
        held_dialogs_.push_back(std::move(done));
        // A moved-from function has an unspecified state; null marks the dialog as held for the
        // check below.
        done = nullptr;
      } else {
        answer = std::move(*next);
      }
    }
  }
  if (!done) {
    if (options_.on_dialog_held) options_.on_dialog_held();
    return;
  }
  done(std::move(answer));
}

void HeadlessShell::pick_file(DialogDone done) { pick_folder(std::move(done)); }

// Goes to the longest-held dialog if there is one, else replaces the first hold still in the
// script, else joins its end. With X, hold queued, answering Y gives X, Y, so the second dialog no
// longer waits.
void HeadlessShell::queue_dialog_answer(DialogAnswer answer) {
  DialogDone held;
  {
    std::lock_guard lock(mutex_);
    if (!held_dialogs_.empty()) {
      held = std::move(held_dialogs_.front());
      held_dialogs_.pop_front();
    } else {
      for (auto& queued : dialog_answers_) {
        if (!queued) {
          queued = std::move(answer);
          return;
        }
      }
      dialog_answers_.emplace_back(std::move(answer));
      return;
    }
  }
  held(std::move(answer));
}

void HeadlessShell::queue_dialog_hold() {
  std::lock_guard lock(mutex_);
  dialog_answers_.emplace_back(std::nullopt);
}

void HeadlessShell::release_held_dialogs(const DialogAnswer& answer) {
  std::deque<DialogDone> held;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the completions run unlocked and may open further dialogs.
    held.swap(held_dialogs_);
    // Holds that no dialog has reached yet are answered as well, so later dialogs do not get stuck
    // on them.
    for (auto& queued : dialog_answers_) {
      if (!queued) queued = answer;
    }
  }
  for (auto& done : held) done(answer);
}

base::Expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
  return folder(options_.data_dir, options_.platform_paths, &platform::paths::data_dir, "application data folder");
}

base::Expected<std::filesystem::path, std::string> HeadlessShell::app_log_dir() {
  return folder(options_.log_dir, options_.platform_paths, &platform::paths::log_dir, "application log folder");
}

base::Expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() {
  // A headless run has no installed resources unless a folder is given.
  return folder(options_.resource_dir, false, &no_folder, "resource folder");
}

// A copy of the configured windows' labels; outside windows are not included.
std::vector<std::string> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

bool HeadlessShell::accessory_policy() const {
  std::lock_guard lock(mutex_);
  return accessory_;
}

}  // namespace platform::shell
