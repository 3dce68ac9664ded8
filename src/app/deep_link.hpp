#pragma once
// Deep links and the events the native side pushes to the page unasked.
//
// URLs of the application's scheme reach the process as launch URLs and as
// URLs opened while it runs. Each is routed: a phone pairing link goes whole
// to the page as the event "zorva://pairing-link"; every other URL (above all
// the sign-in callback) goes to the sign-in subsystem's deep-link dispatcher,
// which checks it. Notification activations reach the page as the event
// "zorva-notification-activated".

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "platform/shell.hpp"

namespace app::deep_link {

inline constexpr std::string_view kScheme = "tamsel-zorva";
inline constexpr std::string_view kPairingPrefix = "tamsel-zorva://pair#";
inline constexpr std::string_view kPairingLinkEvent = "zorva://pairing-link";
inline constexpr std::string_view kNotificationActivatedEvent = "zorva-notification-activated";

// The one filter of every way a URL reaches the process (the command line
// of a launch, and the URLs a second launch hands over while the
// application runs): only URLs of the application's scheme get through.
bool is_app_url(const base::url::Url& url);
// The text parsed, when it is a URL that passes is_app_url; none otherwise.
std::optional<base::url::Url> app_url(std::string_view text);

// The launch URLs a command line carries: the arguments that pass app_url,
// in order, as given.
std::vector<std::string> launch_urls_from_args(std::span<const std::string> args);

// The launch URLs as the set-up step reads them: each text that passes
// app_url, parsed once, in order. Whether the launch is callback-only and
// where each URL goes are both decided on these parsed URLs.
std::vector<base::url::Url> parse_launch_urls(const std::vector<std::string>& texts);

// Hands one non-pairing URL (its normalised text) to the sign-in dispatcher.
// Must not block: the dispatch runs as a task of its own.
using SignInDispatch = std::function<void(platform::shell::Shell&, std::string url_text)>;

// The application's dispatcher: starts the sign-in runtime's dispatch task
// (auth::dispatch_deep_link_then) on the shell's runtime and forgets it; the
// shell's event loop is held until the task ends, so a callback-only launch
// exits once its dispatch is done.
void dispatch_to_sign_in(platform::shell::Shell& shell, std::string url_text);

// If `normalized` is a pairing link, emits it to every window and listener
// and returns true (also when the emission failed); false otherwise, with
// nothing done. While no page listens to the event yet, the latest link is
// kept until one subscribes (Shell::emit_or_keep).
bool emit_pairing_link(platform::shell::Shell& shell, std::string_view normalized);

// Routes one URL by its normalised text (base::url::serialize): a pairing
// link to the page, anything else to `dispatch`.
void route_url(platform::shell::Shell& shell, const base::url::Url& url, const SignInDispatch& dispatch);

// Routes the launch URLs (parse_launch_urls) in order.
void route_launch_urls(platform::shell::Shell& shell, const std::vector<base::url::Url>& urls,
                       const SignInDispatch& dispatch);

// Routes the URLs of one "opened later" announcement: `payload_json` is a
// JSON array of URL texts. When it is not such an array, or any element is
// not a URL, the whole announcement is ignored. Of the others, only URLs
// that pass is_app_url are routed, as on the command line: whoever announces
// them (a second launch over the session bus) cannot send the dispatcher
// anything a launch could not.
void route_opened_urls(platform::shell::Shell& shell, std::string_view payload_json, const SignInDispatch& dispatch);

// The notification activation sink: emits each activated notification's
// identifier to every window and listener; a failed emission is dropped.
// The sink refers to `shell`, which must outlive it.
std::function<void(std::string notification_id)> activation_sink(platform::shell::Shell& shell);

}  // namespace app::deep_link
