#pragma once
// Removes the per-user launch agent that an older version of the application
// installed for its background host, at every launch, when and only when the
// file at its place is recognisably that agent's property list. The outcome
// goes to standard error (by then the diagnostic log) as one line.
//
// Linux has no launchctl: the program is absent, so the boot-out reports
// "not unloaded" and only the property list, if any, is deleted.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace legacy_host_cleanup {

inline constexpr std::string_view kLabel = "com.tamselzorva.app.host";
inline constexpr std::uintmax_t kMaxPlistBytes = 65536;
inline constexpr std::string_view kLabelKey = "<key>Label</key>";
inline constexpr std::string_view kDefaultLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kLinePrefix = "tamsel_zorva_legacy_host_launch_agent ";

struct LegacyHostCleanup {
  enum class Kind { NotRegistered, LeftAlone, Removed, RemoveFailed };
  Kind kind = Kind::NotRegistered;
  bool unloaded = false;  // Removed and RemoveFailed only

  // "NotRegistered", "LeftAlone", "Removed { unloaded: true }", ...
  std::string debug() const;
  bool operator==(const LegacyHostCleanup&) const = default;
};

class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Whether the service `target` was unloaded.
  virtual bool bootout(const std::string& target) = 0;
};

// Runs `program` "bootout" <target> with the null device for all three
// streams; true only when it exits with status 0 within 100 checks 50 ms
// apart (about 5 seconds); a program still running then is killed.
class SystemLaunchctl final : public Launchctl {
 public:
  explicit SystemLaunchctl(std::string program = std::string(kDefaultLaunchctl)) : program_(std::move(program)) {}
  bool bootout(const std::string& target) override;

 private:
  std::string program_;
};

// "<home>/Library/LaunchAgents/com.tamselzorva.app.host.plist".
std::filesystem::path plist_path(const std::filesystem::path& home);
// "gui/<effective user id>/com.tamselzorva.app.host".
std::string launchctl_target();

// Looks at the property list under `home` (never following a symbolic link,
// never blocking on a special file, judging the open file itself), boots the
// agent out and deletes the file when it names the label.
LegacyHostCleanup clean_up(const std::filesystem::path& home, Launchctl& launchctl);

// The line printed for an outcome ("" for NotRegistered, which prints nothing).
std::string outcome_line(const LegacyHostCleanup& outcome);

// The set-up step's call: HOME from the environment (unset or empty: nothing
// happens), the system launchctl, the outcome line on standard error.
void run_at_launch();

}  // namespace legacy_host_cleanup
