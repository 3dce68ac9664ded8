#pragma once
// The application's entry: everything the process does happens inside run().

namespace app {

// Checks the invocation and starts the application. Returns only when the
// application ended normally; refused invocations and start-up failures end
// the process with their own exit status.
void run();

}  // namespace app
