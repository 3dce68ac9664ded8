#pragma once
// The commands of the application shell that run on the main thread: keeping
// the computer awake (keep_awake.hpp) and logging a page's render failure
// (diagnostics.hpp).

#include <memory>

#include "base/expected.hpp"
#include "chores/keep_awake.hpp"
#include "diagnostics/log.hpp"
#include "platform/shell.hpp"

namespace keep_awake {

// The command body: refuses every window but "main", then holds or releases.
base::Expected<KeepAwakeReply, KeepAwakeFailure> zorva_keep_awake_set(platform::shell::CallingWindow window,
                                                                      std::shared_ptr<KeepAwake> state,
                                                                      KeepAwakeRequest request);

}  // namespace keep_awake

namespace diagnostics {

// Writes the report's line with write_line.
void zorva_render_failure_log(RenderFailureReport report);

}  // namespace diagnostics
