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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "platform/shell.hpp"

namespace deep_link {

inline constexpr std::string_view kScheme = "tamsel-zorva";
inline constexpr std::string_view kPairingPrefix = "tamsel-zorva://pair#";
inline constexpr std::string_view kPairingLinkEvent = "zorva://pairing-link";
inline constexpr std::string_view kNotificationActivatedEvent = "zorva-notification-activated";

// The launch URLs a command line carries: the arguments that parse as URLs
// of the application's scheme, in order, as given.
std::vector<std::string> launch_urls_from_args(std::span<const std::string> args);

// The URL's normalised text: what the URL parser serialises (scheme lower
// case, dot segments resolved, special schemes' hosts and ports normalised).
std::string serialize(const base::url::Url& url);

// Hands one non-pairing URL (its normalised text) to the sign-in dispatcher.
// Must not block: the dispatch runs as a task of its own.
using SignInDispatch = std::function<void(platform::shell::Shell&, std::string url_text)>;

// The application's dispatcher: starts a task on the shell's runtime and
// forgets it. Until the sign-in subsystem provides its dispatcher the task
// writes one event line (never the URL, which may carry a sign-in code) and
// ends.
void dispatch_to_sign_in(platform::shell::Shell& shell, std::string url_text);

// If `normalized` is a pairing link, emits it to every window and listener
// and returns true (also when the emission failed); false otherwise, with
// nothing done.
bool emit_pairing_link(platform::shell::Shell& shell, std::string_view normalized);

// Routes one URL: a pairing link to the page, anything else to `dispatch`.
void route_url(platform::shell::Shell& shell, const base::url::Url& url, const SignInDispatch& dispatch);

// Routes the launch URLs in order; a text that is not a URL is skipped.
void route_launch_urls(platform::shell::Shell& shell, const std::vector<std::string>& urls,
                       const SignInDispatch& dispatch);

// Routes the URLs of one "opened later" announcement: `payload_json` is a
// JSON array of URL texts. When it is not such an array, or any element is
// not a URL, the whole announcement is ignored.
void route_opened_urls(platform::shell::Shell& shell, std::string_view payload_json,
                       const SignInDispatch& dispatch);

// The notification activation sink: emits each activated notification's
// identifier to every window and listener; a failed emission is dropped.
// The sink refers to `shell`, which must outlive it.
std::function<void(std::string notification_id)> activation_sink(platform::shell::Shell& shell);

}  // namespace deep_link
