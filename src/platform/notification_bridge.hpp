#pragma once
// The desktop notification bridge: the only code that talks to the desktop's
// notification server (org.freedesktop.Notifications on the session bus).
//
// The rest of the system sees a flat interface (the zorva_notifications_*
// functions below) that drives one process-wide Bridge. A Bridge owns a
// thread running its own GLib main context: submissions, withdrawals and the
// server's signals are handled there, one after another, in the order they
// were scheduled. Every D-Bus call carries a finite time-out, so each
// completion fires exactly once even when the server stalls.
//
// Ready only when a notification server answered the bridge's one question
// (asked once). Initialization only stores the activation callback: the
// question, which also starts a server that the bus starts on demand, is
// asked on a thread of its own when ask_server() is called (the application
// does so once its first page has loaded) or by the first call that needs
// the answer, whichever comes first. ready(), and so every call that needs
// the answer, waits for it (each step of the question bounded by its
// time-out). A bridge that is not ready answers permission and submit with
// 2, removes nothing, and invalidation only advances the generation counter.
//
// Results: permission 0 (the server answers) or 2; submit 0 (posted and the
// generation never changed) or 2. 1 and 3 never occur on this desktop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_identity.hpp"

extern "C" {
// Receives each activated notification's identifier; the text is valid only
// during the call.
typedef void (*ZorvaNotificationActivation)(const char* notification_id);
// Receives the context given with the call and the result value, exactly once.
typedef void (*ZorvaNotificationCompletion)(void* context, std::uint8_t value);

// Main thread only, once, before anything else touches the bridge; a call
// from another thread stops the process.
void zorva_notifications_initialize(ZorvaNotificationActivation activation);
void zorva_notifications_permission(bool request_if_undetermined, void* context,
                                    ZorvaNotificationCompletion completion);
std::uint64_t zorva_notifications_generation();
void zorva_notifications_submit(const char* identifier, const char* title, const char* body, bool sound,
                                std::uint64_t generation, void* context, ZorvaNotificationCompletion completion);
void zorva_notifications_remove(const char* identifier);
void zorva_notifications_invalidate();
}

namespace platform::notification_bridge {

inline constexpr std::uint8_t kGranted = 0;
inline constexpr std::uint8_t kUnavailable = 2;
inline constexpr std::uint8_t kPosted = 0;

inline constexpr std::string_view kMainThreadAbortText =
    "Notification initialization must precede launch on the main thread";
// The desktop entry is named after the bundle identifier.
inline constexpr std::string_view kDesktopEntry = app_identity::kBundleIdentifier;
inline constexpr std::string_view kApplicationName = "Tamsel Zorva";
// The freedesktop sound name of a new message: the desktop's default sound.
inline constexpr std::string_view kDefaultSoundName = "message-new-instant";

struct Options {
  // Every call to the server; its completion fires by then at the latest.
  std::chrono::milliseconds call_timeout{5000};
  // Connecting to the bus, and the one GetServerInformation call of
  // initialization, each.
  std::chrono::milliseconds probe_timeout{2000};
  // The session bus address; none: DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus when that socket exists. Never autolaunched.
  std::optional<std::string> bus_address;
};

class Bridge {
 public:
  explicit Bridge(Options options = {});
  // Waits for the calls still in flight (each bounded by its time-out),
  // then stops the thread.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Stores the callback. Call once, before the other functions.
  void initialize(ZorvaNotificationActivation activation);
  // Starts the question to the server unless it was started already:
  // connect to the session bus when an address is known and ask the server
  // for its information once; ready when it answers. Returns without
  // waiting for either. Nothing happens before initialize().
  void ask_server();
  // Whether the server answered; starts the question when nobody has yet
  // and waits for it to end (false at once when initialize() never ran).
  bool ready() const noexcept;

  void permission(bool request_if_undetermined, void* context, ZorvaNotificationCompletion completion);
  std::uint64_t generation() const noexcept;
  void submit(const char* identifier, const char* title, const char* body, bool sound, std::uint64_t generation,
              void* context, ZorvaNotificationCompletion completion);
  void remove(const char* identifier);
  void invalidate();

  // Waits until everything scheduled on the bridge's thread before this
  // call has run (not the server's replies). For tests.
  void flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The bridge the flat functions drive; lives for the process.
Bridge& process_bridge();

// The plain, bounded preview of a notification body: markup-like spans,
// link targets, heading, quotation and list marks, emphasis characters,
// control and bidirectional characters removed; white space collapsed and
// trimmed; at most 240 user-perceived characters and 1,021 bytes, followed by
// "…" when cut. Bytes that are not well-formed UTF-8 are replaced first.
std::string zorva_plain_preview(std::string_view body);

// &, < and > as entities, for servers that read the body as markup.
std::string escape_body_markup(std::string_view text);

}  // namespace platform::notification_bridge
