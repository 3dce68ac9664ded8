#pragma once
// The computer's user-visible name as a phone shows it: bidirectional
// controls dropped, other control characters as spaces, white space runs
// collapsed, at most 64 characters.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace phone_pairing::computer_name {

// The name cleaned as above; none when nothing is left.
std::optional<std::string> clean(std::string_view raw);

// The cleaned name of this computer; none when it has none.
std::optional<std::string> computer_name();

namespace platform {
// PRETTY_HOSTNAME of `machine_info` (a machine-info file, shell-style
// assignments) when it is set and not empty, else gethostname(); none when
// neither gives a name.
std::optional<std::string> raw_computer_name(const std::filesystem::path& machine_info = "/etc/machine-info");
}  // namespace platform

}  // namespace phone_pairing::computer_name
