/*
 * Runs the agent sign-in commands of the page by starting a launcher program and passing on what
 * it answers. A sign-in first takes the single slot in ctx.sign_ins, then goes on as a spawned
 * task that sends frames to the page's channel, while the command itself returns the run's
 * identifier at once. Pasted codes and cancel requests reach that task through the slot, and only
 * when they carry the same identifier. The status and sign-out commands instead wait for one
 * launcher run on the blocking pool and parse its output. Sign-out is refused while the slot is
 * taken.
 */
#include "broker/commands/agent_login/agent_login_commands.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "auth/core.hpp"
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "platform/process.hpp"

// ---------------------------------------------------------------------------
// The commands.

namespace kavri_daemon::agent_login {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNotAllowedMessage = "This window can't run agents.";
// Sent as the final frame when run_sign_in ends by an exception and so leaves no frame of its own.
constexpr std::string_view kLostRunMessage = "The sign-in ended without saying whether it worked. Try again.";

KavriFailure not_allowed() { return KavriFailure::make("not_allowed", kNotAllowedMessage); }

// Exactly "main", byte for byte.
bool main_window(const platform::shell::CallingWindow& window) { return window.label == "main"; }

// The launcher's "sign-in" command as a child: its whole environment is
// the launcher's.
platform::process::Command child_command(const launcher::LauncherCommand& command) {
  platform::process::Command child;
  child.program = command.program.native();
  child.args = command.arguments;
  for (auto& [name, value] : launcher::launcher_env()) child.environment[name] = value;
  return child;
}

// One sign-in from its start to its final frame: the run, then the slots
// are cleared (so a new sign-in may start), a Claude Code sign-in that
// worked forgets every daemon (they must pick up the new sign-in), and the
// final frame goes to the page last.
asio::awaitable<void> sign_in_task(CommandContext ctx, SignInRun run, std::string id,
                                   platform::shell::Channel channel) {
  // Copied out first because `run` is moved into run_sign_in, and the provider is needed again
  // once the run is over.
  const AgentProvider provider = run.provider;
  std::optional<SignInFrame> outcome;
  try {
    // An exception from the run must not leave this coroutine: the steps after the try block free
    // the slot and send the page its last frame.
    SignInFrame frame = co_await run_sign_in(std::move(run), ctx.runtime.blocking());
    outcome.emplace(std::move(frame));
  } catch (...) {
    outcome.reset();
  }
  // A run that broke off still frees the slots, or no sign-in could ever
  // start again.
  if (!outcome) outcome.emplace(failed("sign_in_failed", kLostRunMessage));
  ctx.sign_ins->with([&](std::optional<Running>& running) {
    // The slot is emptied only if it still holds this run's identifier, so a run can't clear an
    // entry that belongs to another one.
    if (running && running->id == id) running.reset();
  });
  ctx.signing_in->set(std::nullopt);
  // Only a claude run that ended in a SignedInFrame gets here. A failed claude run, or a codex run
  // whatever its outcome, leaves the daemons as they are.
  if (provider == AgentProvider::claude && std::holds_alternative<SignedInFrame>(*outcome)) {
    ctx.daemons->forget_all(kSignedInReason);
  }
  (void)channel.send_json(to_json(*outcome));
}

}  // namespace

// Takes the command as a Result so that callers can hand over a failed build of it unchecked: the
// error comes back as it is and no job is started. Otherwise the launcher runs on a blocking
// thread, and the coroutine waits without holding up its own.
asio::awaitable<Result<std::string>> run_blocking(base::Runtime& runtime, Result<launcher::LauncherCommand> command) {
  if (!command) co_return base::unexpected(std::move(command).error());
  auto job = [command = std::move(*command)] { return launcher::run_launcher(command); };
  // Two layers of failure: an empty optional means the pool gave no result for the job and becomes
  // "start_failed", while a Result holding an error is the launcher's own failure and is passed on
  // unchanged.
  std::optional<Result<std::string>> output = co_await runtime.try_spawn_blocking(std::move(job));
  if (!output) co_return base::unexpected(KavriFailure::make("start_failed", launcher::kRunFailedMessage));
  co_return std::move(*output);
}

// Does all its work without suspending and returns the new identifier while the run is still
// going. How the sign-in ended is told only by the final frame on `channel`, so a successful
// return means started, not signed in.
Result<SignInStarted> start_sign_in(CommandContext ctx, const platform::shell::CallingWindow& window,
                                    SignInRequest request, platform::shell::Channel channel) {
  if (!main_window(window)) return base::unexpected(not_allowed());
  // The home directory, the command and the identifier are all obtained before the slot is taken,
  // so a failure in any of them returns with nothing to undo.
  auto home = user_home();
  if (!home) return base::unexpected(std::move(home).error());
  auto command = launcher::agent_login_command(*home, "sign-in", provider_text(request.provider));
  if (!command) return base::unexpected(std::move(command).error());
  auto id = random_id("si_");
  if (!id) return base::unexpected(std::move(id).error());

  // The queue is shared between the two sides: the slot keeps it so that paste_code can send into
  // it, and the run holds its receiver. The cancel channel is split the same way, sender in the
  // slot and receiver in the run.
  auto codes = std::make_shared<CodeQueue>();
  auto cancel = CancelChannel::make();
  SignInRun run;
  run.codes = codes->receiver();
  run.cancel = std::move(cancel.receiver);

  // The busy test and the recording are one step under the slot's lock.
  const bool recorded = ctx.sign_ins->with([&](std::optional<Running>& running) {
    // A taken slot is left untouched, whichever provider it is for: with a codex run going, a
    // claude request gets "busy" too.
    if (running) return false;
    running.emplace(Running{std::move(cancel.sender), *id, codes});
    return true;
  });
  if (!recorded) return base::unexpected(KavriFailure::make("busy", kBusyMessage));
  // Set only after the slot is won, so a request refused as busy can't overwrite the provider that
  // sign_in_status reports for the run in progress.
  ctx.signing_in->set(request.provider);

  run.command = child_command(*command);
  run.provider = request.provider;
  run.opener = ctx.opener;
  // The lambda keeps its own copy of the channel. It has to be made before `channel` is moved into
  // the task, which sends the final frame through the other one.
  run.emit = [channel](const SignInFrame& frame) { (void)channel.send_json(to_json(frame)); };
  run.deadline = ctx.sign_ins->deadline();
  // Bound before `ctx` is moved into the task, since the runtime is still needed to spawn it.
  auto& runtime = ctx.runtime;
  // The task owns its arguments by value because it outlives this call. The identifier is copied
  // here and moved only into the reply below.
  auto task = sign_in_task(std::move(ctx), std::move(run), *id, std::move(channel));
  runtime.spawn(std::move(task));
  return SignInStarted{std::move(*id)};
}

// Hands a pasted code to the run that asked for it. The code is checked before the slot is looked
// at, so a malformed code is answered "invalid" even when no sign-in is running.
Result<void> paste_code(CommandContext& ctx, const platform::shell::CallingWindow& window, SignInCodeRequest request) {
  if (!main_window(window)) return base::unexpected(not_allowed());
  auto code = admit_code(request.code.bytes);
  if (!code) return base::unexpected(KavriFailure::make("invalid", kCodeRefused));
  const bool queued = ctx.sign_ins->with([&](std::optional<Running>& running) {
    // No run, a run with another identifier and a run without a queue all give the same
    // "not_running" answer as a send that fails. The code is moved only once these tests have
    // passed.
    if (!running || running->id != request.sign_in_id || !running->codes) return false;
    return running->codes->send(std::move(*code));
  });
  // A code that was not queued is wiped as `code` goes.
  if (!queued) return base::unexpected(KavriFailure::make("not_running", kEndedMessage));
  return {};
}

// Succeeds for the main window whether or not anything was cancelled. The slot stays taken after
// the signal until sign_in_task clears it, so a new sign-in is still "busy" until the cancelled
// run has wound up.
Result<void> cancel_sign_in(CommandContext& ctx, const platform::shell::CallingWindow& window,
                            const SignInCancelRequest& request) {
  if (!main_window(window)) return base::unexpected(not_allowed());
  std::optional<CancelSender> sender;
  ctx.sign_ins->with([&](std::optional<Running>& running) {
    // The swap leaves an empty optional in the slot, which is how a second request finds nothing
    // to fire. The signal itself is sent after the lock is released.
    if (running && running->id == request.sign_in_id) sender.swap(running->cancel);
  });
  // Only the first request for a run finds its sender; later ones, stale
  // identifiers and ended runs change nothing.
  if (sender) sender->fire();
  return {};
}

// Joins two sources: the launcher's answer for claude and codex, and this process's own record of
// a sign-in in progress.
asio::awaitable<Result<AgentSignInStatus>> sign_in_status(CommandContext ctx, platform::shell::CallingWindow window) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // Read before the launcher runs, so a sign-in that starts or ends during the wait doesn't show
  // in this reply.
  const std::optional<AgentProvider> signing_in = ctx.signing_in->get();
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  auto command = launcher::agent_login_command(*home, "sign-in-status", std::nullopt);
  auto output = co_await run_blocking(ctx.runtime, std::move(command));
  if (!output) co_return base::unexpected(std::move(output).error());
  auto wire = launcher::parse_answer<StatusWire>(*output, kStatusCodes);
  if (!wire) co_return base::unexpected(std::move(wire).error());
  co_return AgentSignInStatus{wire->claude, wire->codex, signing_in};
}

asio::awaitable<Result<OwnSignInStatusReply>> own_sign_in_status(CommandContext ctx,
                                                                 platform::shell::CallingWindow window) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  auto command = launcher::agent_login_command(*home, "own-sign-in-status", std::nullopt);
  auto output = co_await run_blocking(ctx.runtime, std::move(command));
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_answer<OwnSignInStatusReply>(*output, kOwnStatusCodes);
}

// Signs out of one provider or, for any scope other than claude and codex, of "all".
asio::awaitable<Result<SignedOut>> sign_out(CommandContext ctx, platform::shell::CallingWindow window,
                                            SignOutRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // The test ignores the provider: a running codex sign-in also blocks signing out of claude.
  const bool running = ctx.sign_ins->with([](std::optional<Running>& r) { return r.has_value(); });
  if (running) co_return base::unexpected(KavriFailure::make("busy", kBusyMessage));
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  const std::string_view scope = request.provider == SignOutScope::claude  ? "claude"
                                 : request.provider == SignOutScope::codex ? "codex"
                                                                           : "all";
  auto command = launcher::agent_login_command(*home, "sign-out", scope);
  // Checked here rather than left to run_blocking, so that a command that could not be built
  // returns before the daemons are forgotten.
  if (!command) co_return base::unexpected(std::move(command).error());
  auto output = co_await run_blocking(ctx.runtime, std::move(command));
  // Once the launcher has run, whatever it answered, no daemon is trusted
  // to hold the old sign-in.
  ctx.daemons->forget_all(kSignedOutReason);
  // Looked at only after forget_all, so a failed run reports its error with the daemons already
  // forgotten.
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_answer<SignedOut>(*output, kSignOutCodes);
}

// ---------------------------------------------------------------------------
// As registered.

namespace {

template <class T>
std::shared_ptr<T> registered(platform::shell::Shell& app) {
  auto object = app.managed().get<T>();
  // Registered by the set-up step before any call; its absence is a defect
  // of the build, which the runner reports as the command's fault.
  if (!object) throw std::logic_error("agent sign-in state was never registered");
  return object;
}

// Built afresh for each call from the shared registered objects, which is how separate commands
// come to see the same slot, provider record and daemons.
CommandContext app_context(platform::shell::Shell& app) {
  return CommandContext{app.runtime(), registered<AgentSignIns>(app), registered<SigningInProvider>(app),
                        registered<KavriDaemons>(app), [](const std::string& link) { return open_in_browser(link); }};
}

}  // namespace

// Replies as soon as the run has been spawned; it never waits for the sign-in itself.
asio::awaitable<Result<SignInStarted>> zorva_kavri_agent_sign_in(App app, platform::shell::CallingWindow window,
                                                                 SignInRequest request,
                                                                 platform::shell::Channel channel) {
  co_return start_sign_in(app_context(app.get()), window, request, std::move(channel));
}

asio::awaitable<Result<void>> zorva_kavri_agent_sign_in_code(App app, platform::shell::CallingWindow window,
                                                             SignInCodeRequest request) {
  CommandContext ctx = app_context(app.get());
  co_return paste_code(ctx, window, std::move(request));
}

asio::awaitable<Result<void>> zorva_kavri_agent_sign_in_cancel(App app, platform::shell::CallingWindow window,
                                                               SignInCancelRequest request) {
  CommandContext ctx = app_context(app.get());
  co_return cancel_sign_in(ctx, window, request);
}

asio::awaitable<Result<AgentSignInStatus>> zorva_kavri_agent_sign_in_status(App app,
                                                                            platform::shell::CallingWindow window) {
  CommandContext ctx = app_context(app.get());
  co_return co_await sign_in_status(std::move(ctx), std::move(window));
}

asio::awaitable<Result<OwnSignInStatusReply>> zorva_kavri_own_agent_sign_in_status(
    App app, platform::shell::CallingWindow window) {
  CommandContext ctx = app_context(app.get());
  co_return co_await own_sign_in_status(std::move(ctx), std::move(window));
}

asio::awaitable<Result<SignedOut>> zorva_kavri_agent_sign_out(App app, platform::shell::CallingWindow window,
                                                              SignOutRequest request) {
  CommandContext ctx = app_context(app.get());
  co_return co_await sign_out(std::move(ctx), std::move(window), request);
}

}  // namespace kavri_daemon::agent_login
