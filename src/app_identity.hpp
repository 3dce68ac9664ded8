#pragma once
// The application's identity, in one place: the folders of its data, state and
// configuration and the service of its keyring items are named after it.

#include <string_view>

namespace zorva {

inline constexpr std::string_view kBundleIdentifier = "com.tamselzorva.app";

}  // namespace zorva
