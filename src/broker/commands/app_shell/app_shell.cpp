/*
 * Turns a keep-awake request into a hold or a release on the shared state, and a render failure
 * report into a line of the log.
 */
#include "broker/commands/app_shell/app_shell.hpp"

#include <string>

namespace keep_awake {

base::Expected<KeepAwakeReply, KeepAwakeFailure> zorva_keep_awake_set(platform::shell::CallingWindow window,
                                                                      std::shared_ptr<KeepAwake> state,
                                                                      KeepAwakeRequest request) {
  // The label is tested before the shared state is touched, so a refused window changes nothing.
  if (window.label != "main") {
    return base::unexpected(KeepAwakeFailure{std::string(kNotAllowedCode), std::string(kNotAllowedMessage)});
  }
  KeepAwakeReply reply;
  reply.held = request.awake ? state->hold() : state->release();
  return reply;
}

}  // namespace keep_awake

namespace diagnostics {

void zorva_render_failure_log(RenderFailureReport report) { write_line(render_failure_line(report)); }

}  // namespace diagnostics
