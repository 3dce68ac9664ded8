#pragma once
// The application's identity, in one place: the folders of its data, state and
// configuration, the service of its keyring items and its name on the session
// bus are all named after it, so the platform layer holds it.

#include <string_view>

namespace platform::app_identity {

inline constexpr std::string_view kBundleIdentifier = "com.tamselzorva.app";

}  // namespace platform::app_identity
