#pragma once
// The agent sign-in commands: each checks the calling window, then works
// with the sign-in state of the application (kavri_daemon/agent_login.hpp)
// and the runtime launcher.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "kavri_daemon/agent_login.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_daemon/launcher.hpp"
#include "platform/shell.hpp"

namespace kavri_daemon::agent_login {

// Refusal codes the launcher may pass on.
inline constexpr std::string_view kStatusCodes[] = {"runtime_missing"};
inline constexpr std::string_view kOwnStatusCodes[] = {"runtime_missing", "bad_usage"};
inline constexpr std::string_view kSignOutCodes[] = {"runtime_missing", "bad_usage"};

// Runs the launcher command on the blocking pool and waits for it: its
// standard output, the launcher's failure, or "start_failed" when the job
// could not be joined.
boost::asio::awaitable<Result<std::string>> run_blocking(base::Runtime& runtime,
                                                         Result<launcher::LauncherCommand> command);

// What the command bodies work with.
struct CommandContext {
  base::Runtime& runtime;
  std::shared_ptr<AgentSignIns> sign_ins;
  std::shared_ptr<SigningInProvider> signing_in;
  std::shared_ptr<KavriDaemons> daemons;
  // Opens an allowed link in the browser (called on the blocking pool).
  std::function<bool(const std::string&)> opener;
};

Result<SignInStarted> start_sign_in(CommandContext ctx, const platform::shell::CallingWindow& window,
                                    SignInRequest request, platform::shell::Channel channel);
Result<void> paste_code(CommandContext& ctx, const platform::shell::CallingWindow& window, SignInCodeRequest request);
Result<void> cancel_sign_in(CommandContext& ctx, const platform::shell::CallingWindow& window,
                            const SignInCancelRequest& request);
boost::asio::awaitable<Result<AgentSignInStatus>> sign_in_status(CommandContext ctx,
                                                                 platform::shell::CallingWindow window);
boost::asio::awaitable<Result<OwnSignInStatusReply>> own_sign_in_status(CommandContext ctx,
                                                                        platform::shell::CallingWindow window);
boost::asio::awaitable<Result<SignedOut>> sign_out(CommandContext ctx, platform::shell::CallingWindow window,
                                                   SignOutRequest request);

// The commands as the shell registers them, over managed state.
using App = std::reference_wrapper<platform::shell::Shell>;
boost::asio::awaitable<Result<SignInStarted>> zorva_kavri_agent_sign_in(App app, platform::shell::CallingWindow window,
                                                                        SignInRequest request,
                                                                        platform::shell::Channel channel);
boost::asio::awaitable<Result<void>> zorva_kavri_agent_sign_in_code(App app, platform::shell::CallingWindow window,
                                                                    SignInCodeRequest request);
boost::asio::awaitable<Result<void>> zorva_kavri_agent_sign_in_cancel(App app, platform::shell::CallingWindow window,
                                                                      SignInCancelRequest request);
boost::asio::awaitable<Result<AgentSignInStatus>> zorva_kavri_agent_sign_in_status(
    App app, platform::shell::CallingWindow window);
// The page passes only the window; the shell handle gives the runtime.
boost::asio::awaitable<Result<OwnSignInStatusReply>> zorva_kavri_own_agent_sign_in_status(
    App app, platform::shell::CallingWindow window);
boost::asio::awaitable<Result<SignedOut>> zorva_kavri_agent_sign_out(App app, platform::shell::CallingWindow window,
                                                                     SignOutRequest request);

}  // namespace kavri_daemon::agent_login
