#include "broker/commands/support.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace broker::commands {

std::optional<std::string_view> left_out_reason(std::span<const untrusted_git::LeftOut> kinds) {
  const auto has = [&](untrusted_git::LeftOut kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  const bool link = has(untrusted_git::LeftOut::link_out);
  const bool ignored = has(untrusted_git::LeftOut::ignored_on_disk);
  if (link && ignored) return kLeftOutLinkAndIgnored;
  if (ignored) return kLeftOutIgnored;
  if (link) return kLeftOutLink;
  return std::nullopt;
}

bool reveal_in_file_manager(const std::filesystem::path& folder) {
  // Debian's `open` is openvt (it starts a program on a virtual console), so
  // the desktop's opener is named explicitly.
  platform::process::Command command;
  command.program = "xdg-open";
  command.args = {folder.string()};
  command.environment = platform::process::current_environment();
  command.stdout_sink = platform::process::OutputSink::inherit();
  command.stderr_sink = platform::process::OutputSink::inherit();
  auto ran = platform::process::run(command, kRevealTimeout);
  return !ran || ran->timed_out || !ran->status.success();
}

}  // namespace broker::commands
